// The straight-line path at 256 bits for programs whose conditionals were emitted
// without jumps (see straight_line.hpp), apart from straight_line_256.cpp so that the
// two halves of the path compile in parallel.
#include "straight_line.hpp"

namespace vorpex {

void run_straight_line_256_branch_free(const Program& program, std::size_t n, double* out,
                                       const double* const* columns) {
    straight_line::run_straight_line<columns::WideVectors, true>(program, n, out, columns);
}

}  // namespace vorpex
