// The _zelvar_arrays extension module: zelvar.evaluate, which shares the program cache
// and the worker pool of _zelvar through the runtime library both load. Its entry point
// refuses processors without AVX2 and BMI2 first, as _zelvar's does; compiled without
// AVX2 for the same reason.
#include <Python.h>

#include "evaluate.hpp"
#include "processor_check.hpp"

namespace {

// The first lines are the signature in CPython's form for builtins, which inspect and
// help() read; zelvar/_zelvar_arrays.pyi holds the same text for type checkers.
constexpr const char* EVALUATE_DOC = R"(evaluate(expr, local_dict=None, global_dict=None, *, out=None, dtype=None)
--

Evaluates an expression over NumPy arrays and numbers, by NumPy's conventions.

Args:
    expr: The expression text, in the language of ``zelvar.query``: numbers,
        variables, the operators ``?: || or && and | ^ & == != < <= > >= << >> + - *
        / %`` and prefix ``+ - ~ ! not``, and the functions ``sin cos tan asin acos
        atan sqrt pow log log10 exp abs floor ceil round min max``. Only zero is
        false; ``^`` is exclusive or on 64-bit integers (use ``pow`` for powers).
    local_dict: A mapping of names to values. Without one, the variables are looked
        up in the caller's locals, then its globals.
    global_dict: Looked up after local_dict, or after the caller's locals in place of
        its globals.
    out: A writable array of the result's shape and dtype (float64, or bool with
        ``dtype=bool``), with any strides; the result is written into it and it is
        returned. It may be one of the inputs. After an evaluation error it holds
        whatever blocks were written.
    dtype: None or float64 for float64 results; bool for a mask by the truth rule
        (only zero is false, NaN is true), written without a float64 array between.

Only the names the text uses (identifiers not followed by "(") are looked up, in
any letter case. Values may be NumPy arrays of bool, signed or unsigned integers,
float16, float32 or float64, in either byte order, with any strides and number of
dimensions; Python and NumPy scalars; or anything ``numpy.asarray`` turns into one of
these. They are converted as ``astype(float64)`` converts them, block by block,
without copying whole arrays, and broadcast together by NumPy's rules.

Returns:
    A new C-order array of the broadcast shape (0-d when every value is a scalar),
    float64 or bool; or out.

Raises:
    RuntimeError: The compile and evaluation errors of ``zelvar.query``, with the
        same texts ("Expression failed to compile: ...", "Division by zero", ...).
    TypeError: A value of another dtype (complex, object, str, datetime, ...); an out
        that is no array or has the wrong dtype; a dtype other than float64 or bool.
    ValueError: Shapes that do not broadcast; an out of another shape, or read-only.
)";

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
