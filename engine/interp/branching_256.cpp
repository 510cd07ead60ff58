// The path of programs with jumps at 256 bits, for programs that do not call the C
// library. A file of its own, beside branching_128.cpp, so that the two widths'
// instantiations of the path's templates compile in parallel.
#include "branching.hpp"

namespace vorpex {

bool run_branching_256(const Program& program, std::size_t n, double* out, const double* const* columns) {
    return branching::BranchingBlock<columns::WideVectors>(program, n, out, columns).run();
}

}  // namespace vorpex
