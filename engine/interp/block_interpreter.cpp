// BlockInterpreter::run: picks a block's path from the shape its Program recorded when
// it was built, and the column paths of the processor tier the process runs at; owns
// the per-thread buffers of the column and element paths.
#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "../jit/compiled_loop.hpp"
#include "column_paths.hpp"
#include "interpreter.hpp"

namespace vorpex {

namespace {

// Left uninitialised: the column paths write each scratch column before they read it,
// so a thread's first call touches (and faults in) only the columns its program uses.
struct ScratchBuffer {
    std::unique_ptr<double[]> data;
    std::size_t capacity = 0;
};
thread_local ScratchBuffer column_scratch_buffer;
thread_local std::vector<double> element_values;

// The constants' columns of this thread (constant_column): a constant operand of a
// call, which needs its values as a column (pow(a, 2.5)), is filled once for all the
// blocks of a call, and of the calls after, instead of once per block, where its
// stores cost pow(a, 2.5) a tenth of its time. A column holds up to four blocks of
// the runtime's 4096 elements; longer blocks fill their own, and so do blocks shorter
// than 256 elements, whose few stores cost less than finding a kept column (about 25 ns
// a call of one element).
constexpr std::size_t KEPT_CONSTANT_COLUMNS = 4;
constexpr std::size_t KEPT_CONSTANT_LENGTH = std::size_t{1} << 14;
constexpr std::size_t KEPT_CONSTANT_SHORTEST = 256;
struct ConstantColumn {
    std::uint64_t value_bits = 0;
    std::size_t length = 0;  // how far data holds the value
    std::unique_ptr<double[]> data;  // KEPT_CONSTANT_LENGTH doubles once used
};
struct ConstantColumns {
    ConstantColumn kept[KEPT_CONSTANT_COLUMNS];
    unsigned next = 0;  // where the next new constant goes, in turn among those not in use
};
thread_local ConstantColumns constant_columns;

void run_elements(const Program& program, std::size_t n, double* out, const double* const* columns) {
    std::vector<double>& values = element_values;
    const std::size_t slots = program.variable_names.size();
    values.resize(slots);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < slots; ++k) values[k] = columns[k][i];
        out[i] = ScalarInterpreter::run(program, values.data());
    }
}

// The program's compiled loop over the block; false when it handed the block back to
// the interpreter. Where out must stay unwritten by a failing block, a loop that can
// meet a zero divisor writes into the scratch buffer and copies the values out once it
// has not, so that out is left untouched for the interpreter to report the error, as
// its column path leaves it; a block handed back for its integer operands is written
// whole by the interpreter.
bool run_program_loop(const Program& program, std::size_t n, double* out, const double* const* columns,
                      FailedBlockOut failed) {
    const CompiledLoop& loop = *program.compiled_loop;
    if (!loop.can_fail() || failed == FailedBlockOut::Unspecified)
        return loop.run(out, columns, n, program.constants.data());
    double* const values = scratch_columns(n, 1);
    if (!loop.run(values, columns, n, program.constants.data())) return false;
    std::memcpy(out, values, n * sizeof(double));
    return true;
}

// The column paths of the tier chosen for the process, looked up once.
const ColumnPaths& active_column_paths() {
    static const ColumnPaths paths = column_paths_of(simd::active_tier());
    return paths;
}

}  // namespace

double* scratch_columns(std::size_t n, std::size_t depth) {
    ScratchBuffer& scratch = column_scratch_buffer;
    const std::size_t needed = n * depth;
    if (scratch.capacity < needed) {
        // Nothing in it outlives a block, so the old contents are not copied.
        scratch.data.reset();
        scratch.data.reset(new double[needed]);
        scratch.capacity = needed;
    }
    return scratch.data.get();
}

bool BlockInterpreter::run_compiled_loop(const Program& program, std::size_t count, double* out,
                                         const double* const* columns) {
    return program.compiled_loop != nullptr &&
           run_program_loop(program, count, out, columns, FailedBlockOut::Unspecified);
}

void BlockInterpreter::run(const Program& program, std::size_t count, double* out, const double* const* columns,
                           FailedBlockOut failed) {
    if (program.compiled_loop != nullptr && run_program_loop(program, count, out, columns, failed)) return;
    const ProgramShape shape = program.shape;
    const ColumnPaths& paths = active_column_paths();
    if (!shape.has_jumps) {
        return shape.calls_c_library ? paths.straight_line_narrow(program, count, out, columns)
                                     : paths.straight_line_wide(program, count, out, columns);
    }
    const bool done = shape.calls_c_library ? paths.branching_narrow(program, count, out, columns)
                                            : paths.branching_wide(program, count, out, columns);
    if (!done) run_elements(program, count, out, columns);
}

const double* constant_column(double value, std::size_t n, unsigned& in_use) {
    if (n < KEPT_CONSTANT_SHORTEST || n > KEPT_CONSTANT_LENGTH) return nullptr;
    ConstantColumns& columns = constant_columns;
    const auto bits = std::bit_cast<std::uint64_t>(value);
    // Filled as far as asked, so that a short call with a new constant fills no more
    // than its own block would have.
    auto filled = [&](unsigned k) {
        ConstantColumn& column = columns.kept[k];
        if (column.length < n) std::fill(column.data.get() + column.length, column.data.get() + n, value);
        column.length = std::max(column.length, n);
        in_use |= 1u << k;
        return column.data.get();
    };
    for (unsigned k = 0; k < KEPT_CONSTANT_COLUMNS; ++k)
        if (columns.kept[k].data != nullptr && columns.kept[k].value_bits == bits) return filled(k);
    for (unsigned tried = 0; tried < KEPT_CONSTANT_COLUMNS; ++tried) {
        const unsigned k = (columns.next + tried) % KEPT_CONSTANT_COLUMNS;
        if ((in_use >> k) & 1) continue;
        ConstantColumn& column = columns.kept[k];
        if (column.data == nullptr) column.data.reset(new double[KEPT_CONSTANT_LENGTH]);
        column.value_bits = bits;
        column.length = 0;
        columns.next = (k + 1) % KEPT_CONSTANT_COLUMNS;
        return filled(k);
    }
    return nullptr;
}

std::size_t scratch_capacity_of_this_thread() { return column_scratch_buffer.capacity; }

}  // namespace vorpex
