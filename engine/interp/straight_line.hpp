// The column path for programs without jumps: each instruction runs once over the
// whole block, one dispatch per instruction per block. Included by the tiered entry
// points of the path, one for each vector width (straight_line_wide.cpp,
// straight_line_narrow.cpp; straight_line_wide_branch_free.cpp holds a half of the
// first), which compile in parallel.
#pragma once

#include "../program/messages.hpp"
#include "column_evaluation.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

void run_straight_line_wide_branch_free(const Program& program, std::size_t n, double* out,
                                        const double* const* columns);

namespace straight_line {

template <class V, bool UnsignedRight>
[[gnu::always_inline]] inline void run_straight_line(const Program& program, std::size_t n, double* out,
                                                     const double* const* columns) {
    ColumnStack s(program, n);
    for (const Instruction* ip = program.code.data(); ip->op != static_cast<std::uint32_t>(OpCode::End); ++ip)
        if (const char* fault = execute<UnsignedRight, V>(program, ip, s, out, columns, nullptr, n)) fail(fault);
    finish(s, out, n);
}

// A program whose conditionals were emitted without jumps keeps the one-element
// interpreter's conversion of the right operand of &, | and ^, which the same program
// with jumps would follow on the branching path.
template <class V>
[[gnu::always_inline]] inline void run_straight_line(const Program& program, std::size_t n, double* out,
                                                     const double* const* columns) {
    if (program.shape.branch_free_conditionals != 0) run_straight_line<V, true>(program, n, out, columns);
    else run_straight_line<V, false>(program, n, out, columns);
}

}  // namespace straight_line

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
