// The thread's stack bounds, from the C library's record of the thread.
#include "native_stack.hpp"

#include <pthread.h>

namespace vorpex {

StackBounds thread_stack_bounds() {
    // The lambda runs once per thread and its result is kept, so a failed query stays 0 and 0 for
    // that thread.
    thread_local const StackBounds bounds = [] {
        StackBounds found;
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return found;
        void* low = nullptr;
        std::size_t size = 0;
        if (pthread_attr_getstack(&attr, &low, &size) == 0) {
            found.low = reinterpret_cast<std::uintptr_t>(low);
            found.high = found.low + size;
        }
        // Runs even when pthread_attr_getstack fails, to release what pthread_getattr_np set up.
        pthread_attr_destroy(&attr);
        return found;
    }();
    return bounds;
}

std::size_t stack_left_below(const void* frame) {
    const StackBounds bounds = thread_stack_bounds();
    const auto address = reinterpret_cast<std::uintptr_t>(frame);
    // With low 0x1000, a frame at 0x1800 has 0x800 bytes left; unknown bounds contain no address.
    return bounds.contains(address) ? address - bounds.low : 0;
}

}  // namespace vorpex
