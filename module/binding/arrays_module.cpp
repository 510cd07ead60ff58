// The _zelvar_arrays extension module's declaration: zelvar.evaluate and the
// reductions, which share the program cache and the worker pool of _zelvar through the
// runtime library both load, and the package's documented query, which calls _zelvar's.
// Its entry point (entry_point.cpp) refuses processors without AVX2 and BMI2 first, as
// _zelvar's does.
#include <Python.h>

#include <string>

#include "build_info.hpp"
#include "evaluate.hpp"
#include "reduce.hpp"

namespace {

// Each function's signature in CPython's form for builtins, which inspect and help()
// read, then the documentation of the stub, zelvar/_zelvar_arrays.pyi, which type
// checkers read.
constexpr const char* EVALUATE_DOC =
    "evaluate(expr, local_dict=None, global_dict=None, *, out=None, dtype=None)\n--\n\n"
#include "evaluate_doc.inc"
    ;
#define ZELVAR_REDUCTION_DOC(name) \
    #name "(expr, local_dict=None, global_dict=None, *, axis=None, keepdims=False)\n--\n\n"
constexpr const char* SUM_DOC = ZELVAR_REDUCTION_DOC(sum)
#include "sum_doc.inc"
    ;
constexpr const char* MIN_DOC = ZELVAR_REDUCTION_DOC(min)
#include "min_doc.inc"
    ;
constexpr const char* MAX_DOC = ZELVAR_REDUCTION_DOC(max)
#include "max_doc.inc"
    ;
constexpr const char* COUNT_DOC = ZELVAR_REDUCTION_DOC(count)
#include "count_doc.inc"
    ;
constexpr const char* ANY_DOC = ZELVAR_REDUCTION_DOC(any)
#include "any_doc.inc"
    ;
constexpr const char* ALL_DOC = ZELVAR_REDUCTION_DOC(all)
#include "all_doc.inc"
    ;
#undef ZELVAR_REDUCTION_DOC
constexpr const char* QUERY_DOC = "query(expr, **kwargs)\n--\n\n"
#include "query_doc.inc"
    ;
constexpr const char* BUILD_INFO_DOC = "build_info()\n--\n\n"
#include "build_info_doc.inc"
    ;

// _zelvar.query, the strict contract, which carries no documentation of its own.
PyObject* strict_query = nullptr;

constexpr const char* EXPRESSION_ERROR_DOC =
    "An expression text that does not compile, as zelvar.evaluate, the reductions and the pandas and Dask\n"
    "forms raise it: \"Expression failed to compile: <expr> \u2014 <message>\", with notes on where the\n"
    "text failed. A RuntimeError, which zelvar.query raises for the same text.";

py::object borrowed(PyObject* object) { return py::reinterpret_borrow<py::object>(object); }

// The function's value as a new reference, or null with its error raised as pybind11
// would raise it.
template <class Function>
PyObject* guarded(Function&& function) {
    try {
        return function().release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (const py::builtin_exception& error) {
        error.set_error();
    } catch (const std::bad_alloc&) {
        PyErr_NoMemory();
    } catch (const std::exception& error) {
        PyErr_SetString(PyExc_RuntimeError, error.what());
    }
    return nullptr;
}

// The functions are plain builtins of the module: CPython parses their arguments and
// help() presents them as the module's functions.
PyObject* evaluate_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"expr", "local_dict", "global_dict", "out", "dtype", nullptr};
    PyObject* expr = nullptr;
    PyObject* local_dict = Py_None;
    PyObject* global_dict = Py_None;
    PyObject* out = Py_None;
    PyObject* dtype = Py_None;
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|OO$OO:evaluate", const_cast<char**>(keywords), &expr,
                                     &local_dict, &global_dict, &out, &dtype))
        return nullptr;
    return guarded([&] {
        return vorpex::evaluate(borrowed(expr), borrowed(local_dict), borrowed(global_dict), borrowed(out),
                                borrowed(dtype));
    });
}

template <vorpex::PythonReduction reduction>
PyObject* reduction_function(PyObject*, PyObject* args, PyObject* kwargs) {
    static const char* keywords[] = {"expr", "local_dict", "global_dict", "axis", "keepdims", nullptr};
    PyObject* expr = nullptr;
    PyObject* local_dict = Py_None;
    PyObject* global_dict = Py_None;
    PyObject* axis = Py_None;
    int keepdims = 0;  // any object, by its truth, as NumPy takes it
    static const std::string format = std::string("O|OO$Op:") + vorpex::name_of(reduction);
    if (!PyArg_ParseTupleAndKeywords(args, kwargs, format.c_str(), const_cast<char**>(keywords), &expr, &local_dict,
                                     &global_dict, &axis, &keepdims))
        return nullptr;
    return guarded([&] { return vorpex::reduce(reduction, expr, local_dict, global_dict, axis, keepdims != 0); });
}

// zelvar.dask's sums in parts; private to the package.
PyObject* sum_partial_function(PyObject*, PyObject* args) {
    PyObject* expr = nullptr;
    PyObject* local_dict = nullptr;
    if (!PyArg_ParseTuple(args, "OO:_sum_partial", &expr, &local_dict)) return nullptr;
    return guarded([&] { return vorpex::sum_partial(expr, local_dict); });
}

PyObject* merged_sums_function(PyObject*, PyObject* partials) {
    return guarded([&] { return vorpex::merged_sums(partials); });
}

PyObject* rounded_sum_function(PyObject*, PyObject* partial) {
    return guarded([&] { return vorpex::rounded_sum(partial); });
}

PyObject* build_info_function(PyObject*, PyObject*) {
    return guarded([] { return vorpex::build_info(); });
}

// The package's query: _zelvar.query with its documentation, called on the same
// arguments, so that its checks, errors and results are _zelvar.query's own.
PyObject* query_function(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    return PyObject_Vectorcall(strict_query, args, static_cast<std::size_t>(nargs), kwnames);
}

template <auto function>
PyCFunction with_keywords() {
    return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

using enum vorpex::PythonReduction;
constexpr int CALL = METH_VARARGS | METH_KEYWORDS;
PyMethodDef functions[] = {
    {"evaluate", with_keywords<&evaluate_function>(), CALL, EVALUATE_DOC},
    {"query", with_keywords<&query_function>(), METH_FASTCALL | METH_KEYWORDS, QUERY_DOC},
    {"sum", with_keywords<&reduction_function<Sum>>(), CALL, SUM_DOC},
    {"min", with_keywords<&reduction_function<Min>>(), CALL, MIN_DOC},
    {"max", with_keywords<&reduction_function<Max>>(), CALL, MAX_DOC},
    {"count", with_keywords<&reduction_function<Count>>(), CALL, COUNT_DOC},
    {"any", with_keywords<&reduction_function<Any>>(), CALL, ANY_DOC},
    {"all", with_keywords<&reduction_function<All>>(), CALL, ALL_DOC},
    {"build_info", &build_info_function, METH_NOARGS, BUILD_INFO_DOC},
    {"_sum_partial", &sum_partial_function, METH_VARARGS, nullptr},
    {"_merged_sums", &merged_sums_function, METH_O, nullptr},
    {"_rounded_sum", &rounded_sum_function, METH_O, nullptr},
};

}  // namespace

#define PyInit__zelvar_arrays pybind11_module_entry

// No GIL-free slot, no sub-interpreters: as _zelvar.
PYBIND11_MODULE(_zelvar_arrays, module, py::multiple_interpreters::not_supported()) {
    strict_query = py::object(py::module_::import("zelvar._zelvar").attr("query")).release().ptr();  // kept for the process
    vorpex::expression_error =
        PyErr_NewExceptionWithDoc("zelvar.ExpressionError", EXPRESSION_ERROR_DOC, PyExc_RuntimeError, nullptr);
    if (vorpex::expression_error == nullptr) throw py::error_already_set();
    module.add_object("ExpressionError", py::reinterpret_borrow<py::object>(vorpex::expression_error));  // kept for the process
    const py::object name = module.attr("__name__");
    for (PyMethodDef& definition : functions) {
        const auto function =
            py::reinterpret_steal<py::object>(PyCFunction_NewEx(&definition, module.ptr(), name.ptr()));
        if (!function) throw py::error_already_set();
        module.add_object(definition.ml_name, function);
    }
}

#undef PyInit__zelvar_arrays
