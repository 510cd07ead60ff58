// The compiled loops where there are none: on processors other than x86-64 every program
// stays on the block interpreter. The compiler and the interpreter ask the same interface
// as the loops' own build (compiled_loop.cpp), and a CompiledLoop is never made.
#include "compiled_loop.hpp"

namespace vorpex {

std::shared_ptr<const CompiledLoop> CompiledLoop::compile(const Program&) { return nullptr; }

// No loop exists to run: the block goes back to the interpreter.
bool CompiledLoop::run(double*, const double* const*, std::size_t, const double*) const { return false; }

}  // namespace vorpex
