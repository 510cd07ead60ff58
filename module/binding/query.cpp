// The query entry: checks every keyword array, settles the element count, takes the
// compiled Program from the process-wide cache and lets the parallel evaluation fill a
// new float64 array with the interpreter lock released. On the main thread a long call
// stops within a tenth of a second of a signal whose Python handler raises. The usual
// call reads its keywords where the caller's vectorcall put them.
#include "query.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <memory_resource>
#include <stdexcept>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <cxxabi.h>

#include <pybind11/detail/exception_translation.h>

#include "errors.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "runtime/parallel_evaluation.hpp"
#include "runtime/program_cache.hpp"

namespace vorpex {

namespace {

// The UTF-8 bytes of a keyword name, from the str's cached UTF-8 form, which lives as
// long as the name. A lone surrogate has none and raises UnicodeEncodeError, where
// pybind11's conversion would raise an unexplained "Unable to cast" RuntimeError.
std::string_view utf8_name(PyObject* name) {
    py::ssize_t size = 0;
    const char* const data = PyUnicode_AsUTF8AndSize(name, &size);
    if (data == nullptr) throw py::error_already_set();
    return {data, static_cast<std::size_t>(size)};
}

// value as a native-order float64 ndarray. The checks run in this order and the first
// failure names the variable; the byte order is not checked, so an array of the other
// byte order reaches the conversion and comes back as a native copy. A native array
// comes back as itself, so its buffer is read where it lies.
Float64Array validate_variable(py::handle value, std::string_view name) {
    if (is_native_float64_array(value)) return py::reinterpret_borrow<Float64Array>(value);
    const std::string quoted = "Variable '" + std::string(name) + "'";
    if (!py::isinstance<py::array>(value)) throw_runtime_error(quoted + " is not a numpy array");
    const auto array = py::reinterpret_borrow<py::array>(value);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'f' || dtype.itemsize() != 8)
        throw_runtime_error(quoted + " must be float64 (got " + py::str(dtype).cast<std::string>() + ")");
    if (!(array.flags() & py::array::c_style)) throw_runtime_error(quoted + " must be C-contiguous");
    // NumPy's any-object conversion with ENSUREARRAY | FORCECAST; throws with NumPy's error set.
    return Float64Array(array);
}

// A call's keyword arguments in the vectorcall form: the names, a tuple of str in call
// order (null for none), and values[j] the value of name j. Borrowed from the call.
struct Keywords {
    PyObject* names;
    PyObject* const* values;

    std::size_t size() const { return names == nullptr ? 0 : static_cast<std::size_t>(PyTuple_GET_SIZE(names)); }
    PyObject* name(std::size_t j) const { return PyTuple_GET_ITEM(names, static_cast<py::ssize_t>(j)); }
};

Float64Array evaluate_query(std::string_view expr, Keywords keywords) {
    const std::size_t k = keywords.size();
    // The per-call vectors live in this frame for the usual handful of variables; more
    // spill to the heap.
    std::array<std::byte, 1024> frame_memory;
    std::pmr::monotonic_buffer_resource arena(frame_memory.data(), frame_memory.size());
    // Position j of the vectors is variable slot j.
    std::pmr::vector<std::string_view> names(&arena);
    std::pmr::vector<const double*> inputs(&arena);
    // Keep every input buffer alive, also while the interpreter lock is released.
    std::pmr::vector<Float64Array> arrays(&arena);
    names.reserve(k);
    inputs.reserve(k);
    arrays.reserve(k);

    for (std::size_t j = 0; j < k; ++j) {
        const std::string_view name = utf8_name(keywords.name(j));
        Float64Array array = validate_variable(keywords.values[j], name);
        inputs.push_back(array.data());
        arrays.push_back(std::move(array));
        names.push_back(name);
    }

    const std::int64_t n = arrays.empty() ? 1 : static_cast<std::int64_t>(arrays[0].size());
    // Only element counts must agree; the result pairs elements in flat C order.
    for (std::size_t i = 1; i < k; ++i) {
        const auto m = static_cast<std::int64_t>(arrays[i].size());
        if (m != n)
            throw_runtime_error("Array size mismatch: '" + std::string(names[0]) + "' has " + std::to_string(n) +
                                " elements but '" + std::string(names[i]) + "' has " + std::to_string(m));
    }

    std::shared_ptr<const Program> program;
    try {
        program = ProgramCache::instance().get_or_compile(expr, names);
    } catch (const std::exception& error) {
        throw_compile_error(PyExc_RuntimeError, std::string(expr), names, error);
    }

    // Uninitialised: the evaluation writes every element exactly once.
    Float64Array result = allocate_result(static_cast<py::ssize_t>(n));
    double* const out = result.mutable_data();
    run_evaluation(n, [&](StopCheck stop) { evaluate_parallel(*program, n, inputs, out, stop); });
    return result;
}

// query bound by pybind11, for the calls that query_vectorcall does not take itself;
// kept for the process.
PyObject* query_bound = nullptr;

// Whether one of the keyword names is "expr", which pybind11 rejects as a second expr.
bool names_expr(PyObject* names) {
    const py::ssize_t k = names == nullptr ? 0 : PyTuple_GET_SIZE(names);
    for (py::ssize_t j = 0; j < k; ++j)
        if (PyUnicode_CompareWithASCIIString(PyTuple_GET_ITEM(names, j), "expr") == 0) return true;
    return false;
}

// Errors are raised as pybind11's dispatcher raises them.
PyObject* query_vectorcall(PyObject*, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    py::ssize_t size = 0;
    const char* const expr = nargs == 1 && PyUnicode_Check(args[0]) ? PyUnicode_AsUTF8AndSize(args[0], &size) : nullptr;
    if (expr == nullptr || names_expr(kwnames)) {
        // A str without UTF-8 form (a lone surrogate) is pybind11's to refuse.
        PyErr_Clear();
        return PyObject_Vectorcall(query_bound, args, static_cast<std::size_t>(nargs), kwnames);
    }
    try {
        return evaluate_query({expr, static_cast<std::size_t>(size)}, Keywords{kwnames, args + 1}).release().ptr();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (abi::__forced_unwind&) {
        throw;
    } catch (...) {
        py::detail::try_translate_exceptions();
    }
    return nullptr;
}

// The keyword dictionary pybind11 made, in the vectorcall form.
Float64Array query(std::string expr, py::kwargs kwargs) {
    std::vector<PyObject*> values;
    values.reserve(kwargs.size());
    const py::tuple names(kwargs.size());
    std::size_t j = 0;
    // The keyword dictionary yields its entries in call order.
    for (const auto& [name, value] : kwargs) {
        PyTuple_SET_ITEM(names.ptr(), static_cast<py::ssize_t>(j++), name.inc_ref().ptr());
        values.push_back(value.ptr());
    }
    return evaluate_query(expr, Keywords{names.ptr(), values.data()});
}

}  // namespace

void add_query(py::module_& module) {
    // Made once per process, since every function made from the definition keeps pointing
    // to it; the module's code runs again if it is imported anew after its removal from
    // sys.modules. The documentation is pybind11's signature line for the bound query.
    static const PyMethodDef* const definition = [] {
        const py::cpp_function bound(&query, py::name("query"), py::arg("expr"));
        const auto* const signature = new std::string(py::str(bound.attr("__doc__")).cast<std::string>());
        query_bound = bound.inc_ref().ptr();
        return new PyMethodDef{"query", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&query_vectorcall)),
                               METH_FASTCALL | METH_KEYWORDS, signature->c_str()};
    }();
    const py::object name = module.attr("__name__");
    const auto function = py::reinterpret_steal<py::object>(
        PyCFunction_NewEx(const_cast<PyMethodDef*>(definition), module.ptr(), name.ptr()));
    if (!function) throw py::error_already_set();
    module.add_object("query", function);
}

}  // namespace vorpex
