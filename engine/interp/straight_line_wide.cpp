// The straight-line path at the tier's full width, for programs that do not call the C
// library. The path's longest compile, so programs with branch-free conditionals have
// their instantiation in a file of their own (straight_line_wide_branch_free.cpp),
// compiled in parallel with this one.
#include "straight_line.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

void run_straight_line_wide(const Program& program, std::size_t n, double* out, const double* const* columns) {
    if (program.shape.branch_free_conditionals != 0) run_straight_line_wide_branch_free(program, n, out, columns);
    else straight_line::run_straight_line<columns::Wide, false>(program, n, out, columns);
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
