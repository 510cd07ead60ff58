// Releasing and retaking the interpreter lock around an evaluation, and the stop
// check that lets a signal's Python handler end a long call on the main thread.
#include "interpreter_lock.hpp"

#include <cxxabi.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <exception>

namespace vorpex {

namespace {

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

}  // namespace

void run_without_interpreter_lock(void (*evaluate)(void* context, StopCheck stop), void* context) {
    PyThreadState* state = PyEval_SaveThread();
    const StopCheck stop = on_main_thread() ? StopCheck{&python_signal_handler_raised, &state} : StopCheck{};
    std::exception_ptr error;
    try {
        evaluate(context, stop);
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

}  // namespace vorpex
