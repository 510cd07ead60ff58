// The path of programs with jumps at 128 bits, for programs that call the C library, as
// on the straight-line path (straight_line_narrow.cpp says why). Each width's
// instantiation is a file of its own so that the path's templates compile in parallel.
#include "branching.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

ZELVAR_NARROW_LOOPS bool run_branching_narrow(const Program& program, std::size_t n,
                                                                     double* out, const double* const* columns) {
    return branching::BranchingBlock<columns::Narrow>(program, n, out, columns).run();
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
