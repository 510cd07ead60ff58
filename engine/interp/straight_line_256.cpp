// The straight-line path at 256 bits, for programs that do not call the C library.
#include "straight_line.hpp"

namespace vorpex {

void run_straight_line_256(const Program& program, std::size_t n, double* out, const double* const* columns) {
    straight_line::run_straight_line<columns::Ymm>(program, n, out, columns);
}

}  // namespace vorpex
