// The query entry: checks every keyword array, settles the element count, takes the
// compiled Program from the process-wide cache and lets the parallel evaluation fill a
// new float64 array with the interpreter lock released. On the main thread a long call
// stops within a tenth of a second of a signal whose Python handler raises.
#include "query.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <memory_resource>
#include <stdexcept>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.hpp"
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

// Very small inputs keep the interpreter lock: their evaluation takes less time than
// releasing and taking it back.
constexpr std::int64_t RELEASE_MIN_ELEMENTS = 256;

// Takes the interpreter lock back. CPython ends a thread that asks for it while the
// interpreter is finalising (a daemon thread at exit) with pthread_exit, whose forced
// unwind would drop Python references on the way out without holding the lock. The
// thread instead waits here for the process to end, holding nothing.
void take_interpreter_lock_back(PyThreadState* state) {
    try {
        PyEval_RestoreThread(state);
    } catch (abi::__forced_unwind&) {
        for (;;) pause();
    }
}

// Grows by one in every child made by fork, where the forking thread becomes the main one.
std::atomic<unsigned> process_generation{0};
void count_fork_in_child() { process_generation.fetch_add(1, std::memory_order_relaxed); }
[[maybe_unused]] const int fork_counter_registered = pthread_atfork(nullptr, nullptr, count_fork_in_child);

// Signals reach Python handlers on the main thread only, which on Linux is the thread
// whose id is the process id. Asked once per thread and process: both ids are system calls.
bool on_main_thread() {
    thread_local unsigned checked_generation = ~0u;
    thread_local bool main_thread = false;
    const unsigned generation = process_generation.load(std::memory_order_relaxed);
    if (checked_generation != generation) {
        main_thread = gettid() == getpid();
        checked_generation = generation;
    }
    return main_thread;
}

// The stop check of a call on the main thread: takes the lock briefly and runs the
// Python handlers of the signals received since; a handler that raised (Ctrl-C's
// KeyboardInterrupt) stops the call, its exception left set for the caller to raise.
bool python_signal_handler_raised(void* released_state) {
    auto& state = *static_cast<PyThreadState**>(released_state);
    take_interpreter_lock_back(state);
    const bool raised = PyErr_CheckSignals() != 0;
    state = PyEval_SaveThread();
    return raised;
}

// Evaluates with the interpreter lock released; any error leaves once the lock is back.
void evaluate_without_interpreter_lock(const Program& program, std::int64_t n, std::span<const double* const> inputs,
                                       double* out) {
    PyThreadState* state = PyEval_SaveThread();
    const StopCheck stop = on_main_thread() ? StopCheck{&python_signal_handler_raised, &state} : StopCheck{};
    std::exception_ptr error;
    try {
        evaluate_parallel(program, n, inputs, out, stop);
    } catch (...) {
        error = std::current_exception();
    }
    take_interpreter_lock_back(state);
    if (!error) return;
    try {
        std::rethrow_exception(error);
    } catch (const CallStopped&) {
        throw py::error_already_set();
    }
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
    if (n < RELEASE_MIN_ELEMENTS) evaluate_parallel(*program, n, inputs, out);
    else evaluate_without_interpreter_lock(*program, n, inputs, out);
    return result;
}

}  // namespace vorpex
