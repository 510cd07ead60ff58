// The query entry: checks every keyword array, settles the element count, takes the
// compiled Program from the process-wide cache and lets the parallel evaluation fill a
// new float64 array with the interpreter lock released. On the main thread a long call
// stops within a tenth of a second of a signal whose Python handler raises.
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

#include "errors.hpp"
#include "interpreter_lock.hpp"
#include "numpy_arrays.hpp"
#include "parallel_evaluation.hpp"
#include "program_cache.hpp"

namespace vorpex {

namespace {

// The UTF-8 bytes of a keyword name, from the str's cached UTF-8 form. A lone surrogate
// has none and raises UnicodeEncodeError, where pybind11's conversion would raise an
// unexplained "Unable to cast" RuntimeError.
std::string utf8_name(py::handle name) {
    py::ssize_t size = 0;
    const char* const data = PyUnicode_AsUTF8AndSize(name.ptr(), &size);
    if (data == nullptr) throw py::error_already_set();
    return std::string(data, static_cast<std::size_t>(size));
}

// value as a native-order float64 ndarray. The checks run in this order and the first
// failure names the variable; the byte order is not checked, so an array of the other
// byte order reaches the conversion and comes back as a native copy. A native array
// comes back as itself, so its buffer is read where it lies.
Float64Array validate_variable(py::handle value, const std::string& name) {
    if (is_native_float64_array(value)) return py::reinterpret_borrow<Float64Array>(value);
    if (!py::isinstance<py::array>(value)) throw_runtime_error("Variable '" + name + "' is not a numpy array");
    const auto array = py::reinterpret_borrow<py::array>(value);
    const py::dtype dtype = array.dtype();
    if (dtype.kind() != 'f' || dtype.itemsize() != 8)
        throw_runtime_error("Variable '" + name + "' must be float64 (got " + py::str(dtype).cast<std::string>() +
                            ")");
    if (!(array.flags() & py::array::c_style)) throw_runtime_error("Variable '" + name + "' must be C-contiguous");
    // NumPy's any-object conversion with ENSUREARRAY | FORCECAST; throws with NumPy's error set.
    return Float64Array(array);
}

}  // namespace

Float64Array query(std::string expr, py::kwargs kwargs) {
    const std::size_t k = kwargs.size();
    // The per-call vectors live in this frame for the usual handful of variables; more
    // spill to the heap.
    std::array<std::byte, 2048> frame_memory;
    std::pmr::monotonic_buffer_resource arena(frame_memory.data(), frame_memory.size());
    // Position j of the vectors is variable slot j.
    std::pmr::vector<std::string> names(&arena);
    std::pmr::vector<std::string_view> name_views(&arena);
    std::pmr::vector<const double*> inputs(&arena);
    // Keep every input buffer alive, also while the interpreter lock is released.
    std::pmr::vector<Float64Array> arrays(&arena);
    names.reserve(k);
    name_views.reserve(k);
    inputs.reserve(k);
    arrays.reserve(k);

    // The keyword dictionary yields its entries in call order.
    for (const auto& [key, value] : kwargs) {
        std::string name = utf8_name(key);
        Float64Array array = validate_variable(value, name);
        inputs.push_back(array.data());
        arrays.push_back(std::move(array));
        names.push_back(std::move(name));
    }

    const std::int64_t n = arrays.empty() ? 1 : static_cast<std::int64_t>(arrays[0].size());
    // Only element counts must agree; the result pairs elements in flat C order.
    for (std::size_t i = 1; i < k; ++i) {
        const auto m = static_cast<std::int64_t>(arrays[i].size());
        if (m != n)
            throw_runtime_error("Array size mismatch: '" + names[0] + "' has " + std::to_string(n) +
                                " elements but '" + names[i] + "' has " + std::to_string(m));
    }

    for (const std::string& name : names) name_views.push_back(name);
    std::shared_ptr<const Program> program;
    try {
        program = ProgramCache::instance().get_or_compile(expr, name_views);
    } catch (const std::exception& error) {
        throw_compile_error(expr, name_views, error);
    }

    // Uninitialised: the evaluation writes every element exactly once.
    Float64Array result = allocate_result(static_cast<py::ssize_t>(n));
    double* const out = result.mutable_data();
    run_evaluation(n, [&](StopCheck stop) { evaluate_parallel(*program, n, inputs, out, stop); });
    return result;
}

}  // namespace vorpex
