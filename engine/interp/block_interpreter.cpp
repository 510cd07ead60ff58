// BlockInterpreter::run: picks a block's path from the shape its Program recorded when
// it was built, and the column paths of the processor tier the process runs at; owns
// the per-thread buffers of the column and element paths.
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

std::size_t scratch_capacity_of_this_thread() { return column_scratch_buffer.capacity; }

}  // namespace vorpex
