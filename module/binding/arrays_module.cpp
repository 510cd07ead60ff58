// The _zelvar_arrays extension module: zelvar.evaluate, which shares the program cache
// and the worker pool of _zelvar through the runtime library both load. Its entry point
// refuses processors without AVX2 and BMI2 first, as _zelvar's does; compiled without
// AVX2 for the same reason.
#include <Python.h>

#include "evaluate.hpp"
#include "processor_check.hpp"

namespace {

// The signature in CPython's form for builtins, which inspect and help() read, then
// the documentation of the stub, zelvar/_zelvar_arrays.pyi, which type checkers read.
constexpr const char* EVALUATE_DOC =
    "evaluate(expr, local_dict=None, global_dict=None, *, out=None, dtype=None)\n--\n\n"
#include "evaluate_doc.inc"
    ;

// evaluate as a plain builtin of the module: CPython parses its arguments and help()
// presents it as the module's function. Errors leave as pybind11 would raise them.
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
    try {
        auto borrowed = [](PyObject* object) { return py::reinterpret_borrow<py::object>(object); };
        return vorpex::evaluate(borrowed(expr), borrowed(local_dict), borrowed(global_dict), borrowed(out),
                                borrowed(dtype))
            .release()
            .ptr();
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

PyMethodDef evaluate_definition = {"evaluate", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&evaluate_function)),
                                   METH_VARARGS | METH_KEYWORDS, EVALUATE_DOC};

}  // namespace

#define PyInit__zelvar_arrays pybind11_module_entry

// No GIL-free slot, no sub-interpreters: as _zelvar.
PYBIND11_MODULE(_zelvar_arrays, module, py::multiple_interpreters::not_supported()) {
    const auto function = py::reinterpret_steal<py::object>(PyCFunction_NewEx(&evaluate_definition, module.ptr(), nullptr));
    if (!function) throw py::error_already_set();
    module.add_object("evaluate", function);
}

#undef PyInit__zelvar_arrays

extern "C" PYBIND11_EXPORT PyObject* PyInit__zelvar_arrays() {
    if (!vorpex::supports_avx2_and_bmi2(vorpex::this_processor())) {
        PyErr_SetString(PyExc_ImportError, "zelvar needs an x86-64 processor with AVX2 and BMI2");
        return nullptr;
    }
    return pybind11_module_entry();
}
