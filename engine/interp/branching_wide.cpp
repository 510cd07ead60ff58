// The path of programs with jumps at the tier's full width, for programs that do not
// call the C library. A file of its own, beside branching_narrow.cpp, so that the two
// widths' instantiations of the path's templates compile in parallel.
#include "branching.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

bool run_branching_wide(const Program& program, std::size_t n, double* out, const double* const* columns) {
    return branching::BranchingBlock<columns::Wide>(program, n, out, columns).run();
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
