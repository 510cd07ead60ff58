// Compilation that every thread can afford, so that the fixed nesting limit alone
// decides what compiles: a caller whose stack is too short for the deepest accepted
// expression compiles on a short-lived thread with a stack of known size.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "program/program.hpp"

namespace vorpex {

// The native stack that compiling the deepest accepted expression takes, with room to
// spare: about 100 KiB in an optimised build and 520 KiB under AddressSanitizer, plus
// the parser guard's margin of at most 64 KiB.
inline constexpr std::size_t COMPILE_STACK_NEEDED = 1024 * 1024;

// A compiling thread's stack. Its pages are committed only as the compilation
// touches them.
inline constexpr std::size_t COMPILE_THREAD_STACK = 4 * 1024 * 1024;

// compile_expression(text, names), on the calling thread when it has
// COMPILE_STACK_NEEDED left, else on a thread of its own with every signal blocked.
// That thread's errors are thrown again on the caller as fresh exceptions with the same
// message (std::runtime_error; std::bad_alloc stays itself), so no exception object is
// shared between threads.
Program compile_with_stack_room(std::string_view text, const std::vector<std::string_view>& names);

}  // namespace vorpex
