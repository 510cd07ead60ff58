// How an entry runs an evaluation: with the interpreter lock released unless the call
// is very small, and, on the main thread, stopped within a tenth of a second of a signal
// whose Python handler raises.
#pragma once

#include <cstdint>
#include <utility>

#include <pybind11/pybind11.h>

#include "runtime/worker_pool.hpp"

namespace py = pybind11;

namespace vorpex {

// Calls evaluate(stop) for a call of n elements. Below RELEASE_MIN_ELEMENTS it runs
// holding the lock, never stopped: such a call takes less time than releasing the lock
// and taking it back. Otherwise the lock is released around it; its errors leave once
// the lock is back, and a stop leaves as the Python exception the handler raised.
template <class Evaluate>
void run_evaluation(std::int64_t n, Evaluate&& evaluate);

inline constexpr std::int64_t RELEASE_MIN_ELEMENTS = 256;

// The released half of run_evaluation: evaluate(context, stop) without the lock.
void run_without_interpreter_lock(void (*evaluate)(void* context, StopCheck stop), void* context);

template <class Evaluate>
void run_evaluation(std::int64_t n, Evaluate&& evaluate) {
    if (n < RELEASE_MIN_ELEMENTS) return evaluate(StopCheck{});
    run_without_interpreter_lock(
        [](void* context, StopCheck stop) { (*static_cast<std::remove_reference_t<Evaluate>*>(context))(stop); },
        &evaluate);
}

}  // namespace vorpex
