// Reductions of a program's values over arrays as evaluate_arrays reads them: the
// blocks of a call reduce on the threads that evaluate them, into one partial result
// per thread, and the partials combine once every block is done. Every reduction here
// is exact and independent of the order of its elements, so the result has the same
// bits on any thread count and any split of the work. Knows nothing of Python.
#pragma once

#include <cstdint>
#include <span>

#include "array_columns.hpp"
#include "array_inputs.hpp"
#include "exact_sum.hpp"
#include "program/program.hpp"
#include "worker_pool.hpp"

namespace vorpex {

enum class Reduction : std::uint8_t {
    Sum,    // the correctly rounded sum
    Min,    // IEEE 754 minimum: NaN if any element is NaN, and -0 below +0
    Max,    // IEEE 754 maximum: NaN if any element is NaN, and +0 above -0
    Count,  // the true elements by the truth rule: all but zeros (NaN is true)
};

// What some elements reduce to; partials of any elements combine with merge, in any
// order and grouping, into the partial of all of them.
class ReductionPartial {
public:
    explicit ReductionPartial(Reduction reduction);

    void add_block(const double* values, std::size_t count, double* scratch);
    // Adds column c of a tile of rows × partials.size() values, row after row, to
    // partials[c], every partial of one reduction; rows at most
    // ExactSum::COLUMN_ROWS_LIMIT, scratch with room for rows doubles.
    static void add_columns(std::span<ReductionPartial> partials, const double* tile, std::size_t rows,
                            double* scratch);
    void merge(const ReductionPartial& other);

    Reduction reduction() const { return reduction_; }
    const ExactSum& sum() const { return sum_; }
    // Sum: the correctly rounded sum; Min, Max: the extreme value, NaN if any element was
    // NaN (elements() must not be 0); Count: the count, as a double.
    double value() const;
    // Count: the true elements; any other: the elements reduced.
    std::int64_t count() const { return count_; }
    std::int64_t elements() const { return elements_; }

private:
    template <Reduction reduction>
    static void add_extremes_of_columns(std::span<ReductionPartial> partials, const double* tile, std::size_t rows);
    static void add_true_counts_of_columns(std::span<ReductionPartial> partials, const double* tile, std::size_t rows);

    Reduction reduction_;
    ExactSum sum_;
    std::int64_t extreme_key_;  // Min, Max: the extreme's ordered key (see the .cpp)
    bool saw_nan_ = false;
    std::int64_t count_ = 0;
    std::int64_t elements_ = 0;
};

// Estimated cost per element of reducing values that are in the cache, in nanoseconds.
double reduction_cost_ns(Reduction reduction);

// The program's values for the elements [start, start + count) of the columns' layout,
// count at most EVAL_BLOCK_SIZE: the column itself for a program that only reads a
// variable, else this thread's block values. Valid until this thread's next block.
const double* values_of_block(const Program& program, const BlockColumns& columns, std::int64_t start,
                           std::size_t count);

// Reduces the program's value for every element of shape (C order); slot j reads
// inputs[j]. Threads, floating-point modes, errors and stops as for evaluate_in_blocks:
// after an error nothing is returned.
ReductionPartial reduce_arrays(const Program& program, std::span<const std::int64_t> shape,
                               std::span<const ArrayInput> inputs, Reduction reduction, StopCheck stop = {});

}  // namespace vorpex
