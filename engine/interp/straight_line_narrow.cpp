// The straight-line path at 128 bits, for programs that call the C library: after wider
// arithmetic some processors (Skylake server cores, for one) run for a while at a lower
// clock, which slowed the C library's scalar code between the vector loops by about a
// quarter. The compiler's vectorised loops follow the target option; the explicit
// kernels follow the width argument. Each width's instantiation is a file of its own so
// that the path's templates compile in parallel.
#include "straight_line.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

ZELVAR_NARROW_LOOPS void run_straight_line_narrow(const Program& program, std::size_t n,
                                                                         double* out, const double* const* columns) {
    straight_line::run_straight_line<columns::Narrow>(program, n, out, columns);
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
