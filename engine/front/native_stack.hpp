// The calling thread's native stack: where it lies and how much of it is left below a
// frame. The parser's nesting guard and the runtime's choice of a compiling thread use it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace vorpex {

// The stack grows down from high to low. Both are 0 when the C library cannot tell.
struct StackBounds {
    std::uintptr_t low = 0;
    std::uintptr_t high = 0;

    std::size_t size() const { return high - low; }
    bool contains(std::uintptr_t address) const { return address >= low && address < high; }
};

// The calling thread's stack. For the main thread pthread_getattr_np reads
// /proc/self/maps, so each thread asks only once.
StackBounds thread_stack_bounds();

// The bytes of the calling thread's stack below frame, a frame address of that thread
// (__builtin_frame_address: AddressSanitizer may move locals to a heap-allocated fake
// stack, so a local's address will not do). 0 when frame is not on the thread's stack,
// as on a coroutine's or a signal stack, or the bounds are unknown.
std::size_t stack_left_below(const void* frame);

}  // namespace vorpex
