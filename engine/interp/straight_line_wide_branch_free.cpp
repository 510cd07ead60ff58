// The straight-line path at the tier's full width for programs whose conditionals were
// emitted without jumps (see straight_line.hpp), apart from straight_line_wide.cpp so
// that the two halves of the path compile in parallel.
#include "straight_line.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

void run_straight_line_wide_branch_free(const Program& program, std::size_t n, double* out,
                                        const double* const* columns) {
    straight_line::run_straight_line<columns::Wide, true>(program, n, out, columns);
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
