// The reductions' kernels and partial results: exact sums, extremes by an ordered
// integer key of each double, and counts of true values, over blocks and over tiles of
// columns, combined in any order with the same bits.
#include "array_reduction.hpp"

#include <array>
#include <atomic>
#include <bit>
#include <cmath>
#include <deque>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <vector>

#include "array_columns.hpp"
#include "interp/interpreter.hpp"
#include "parallel_evaluation.hpp"
#include "runtime_kernels.hpp"

namespace vorpex {

namespace {

// The way back from ordered_key: value() uses it to turn the winning key into the double it came
// from.
double value_of_key(std::int64_t key) { return std::bit_cast<double>(flip_negative(key)); }

// The extremes of a column of a tile, one element a row (rows of `width` values).
template <Reduction reduction>
Extreme extreme_of_column(const double* tile, std::size_t width, std::size_t rows, std::int64_t key) {
    // Covers only these rows, whereas key comes in as the column's extreme so far. The caller
    // therefore has to combine this flag with the one it already holds; with no rows, key goes
    // back unchanged.
    bool saw_nan = false;
    for (std::size_t i = 0; i < rows; ++i) {
        const double value = tile[i * width];
        saw_nan = saw_nan || std::isnan(value);
        // A NaN's key competes like any other and may win. That does no harm, because value()
        // looks at the NaN flag before it reads the key.
        const std::int64_t candidate = ordered_key(value);
        if (reduction == Reduction::Min ? candidate < key : candidate > key) key = candidate;
    }
    return {key, saw_nan};
}

std::int64_t true_count_of_column(const double* tile, std::size_t width, std::size_t rows) {
    std::int64_t found = 0;
    // The comparison adds 0 or 1. Both zeros equal 0.0 and add nothing, while a NaN is unequal to
    // it and counts.
    for (std::size_t i = 0; i < rows; ++i) found += tile[i * width] != 0.0;
    return found;
}

// This thread's second column: the remainders of the exact sum's block path.
double* sum_scratch_of_this_thread() {
    // Must be separate from the thread's block values: values_of_block may return those, and the
    // sum then reads them while it uses this scratch. It is allocated once per thread and holds
    // one full block.
    thread_local std::vector<double> scratch(EVAL_BLOCK_SIZE);
    return scratch.data();
}

// Distinguishes calls, so that a thread's partial is never one of an earlier call that
// happened to lie at the same address.
std::atomic<std::uint64_t> call_serials{0};

// Evaluates blocks on whichever threads run them and reduces each into the running thread's
// partial, so that threads share nothing while they add. The partials are mutable because evaluate
// is const.
class ReducingBlocks final : public BlockWork {
public:
    ReducingBlocks(const Program& program, const BlockColumns& columns, Reduction reduction)
        : program_(program), columns_(columns), reduction_(reduction),
          serial_(call_serials.fetch_add(1, std::memory_order_relaxed) + 1) {}

    void evaluate(std::int64_t start, std::size_t count) const override {
        partial_of_this_thread().add_block(values_of_block(program_, columns_, start, count), count,
                                           sum_scratch_of_this_thread());
    }

    // Only the evaluation is repeated: the values go to this thread's block values and no partial
    // is touched, so no element is reduced twice.
    void evaluate_again(std::int64_t start, std::size_t count) const override {
        BlockInterpreter::run(program_, count, block_values_of_this_thread(), columns_.for_block(start, count));
    }

    // The partials combined; called once no block is in progress.
    ReductionPartial combined() const {
        // Starts from the partial of no element, so threads that took no block need no special
        // case. It reads partials_ without the lock, which is why no block may still be running.
        ReductionPartial all(reduction_);
        for (const ReductionPartial& partial : partials_) all.merge(partial);
        return all;
    }

private:
    // Each thread of the call reduces into a partial of its own, found without a lock
    // after its first block.
    ReductionPartial& partial_of_this_thread() const {
        // One slot per thread, shared by all calls. Serials start at 1, so the initial 0 matches
        // no call. If a thread turns to another call and comes back, the serial differs and it
        // gets a further partial; combined() merges that one too.
        thread_local struct {
            std::uint64_t serial = 0;
            ReductionPartial* partial = nullptr;
        } mine;
        if (mine.serial != serial_) {
            // The lock guards only the growth of the deque. The partial is then written by this
            // thread alone, and later emplace_back calls do not move it.
            const std::lock_guard lock(mutex_);
            mine.partial = &partials_.emplace_back(reduction_);
            mine.serial = serial_;
        }
        return *mine.partial;
    }

    const Program& program_;
    const BlockColumns& columns_;
    Reduction reduction_;
    std::uint64_t serial_;
    mutable std::mutex mutex_;
    mutable std::deque<ReductionPartial> partials_;  // stable addresses
};

}  // namespace

// reduce_arrays adds this to the cost of gathering the inputs. For 1,000,000 elements a sum adds
// an estimated 0.5 ms, any other reduction 0.2 ms.
double reduction_cost_ns(Reduction reduction) {
    constexpr double EXACT_SUM_NS = 0.5;
    constexpr double SCAN_NS = 0.2;
    return reduction == Reduction::Sum ? EXACT_SUM_NS : SCAN_NS;
}

// The key of no element: above every double's for a minimum, below for a maximum.
ReductionPartial::ReductionPartial(Reduction reduction)
    : reduction_(reduction),
      extreme_key_(reduction == Reduction::Min ? std::numeric_limits<std::int64_t>::max()
                                               : std::numeric_limits<std::int64_t>::min()) {}

void ReductionPartial::add_block(const double* values, std::size_t count, double* scratch) {
    elements_ += static_cast<std::int64_t>(count);
    // The key is replaced without a comparison because the kernel was given the extreme so far as
    // its start. The NaN flag is not passed in, so it has to be accumulated here.
    const auto take = [this](const Extreme& extreme) {
        extreme_key_ = extreme.key;
        saw_nan_ = saw_nan_ || extreme.saw_nan;
    };
    switch (reduction_) {
        case Reduction::Sum: sum_.add_block(values, count, scratch); return;
        case Reduction::Min: take(runtime_kernels().min_of_block(values, count, extreme_key_)); return;
        case Reduction::Max: take(runtime_kernels().max_of_block(values, count, extreme_key_)); return;
        case Reduction::Count: count_ += runtime_kernels().true_count_of_block(values, count); return;
    }
}

void ReductionPartial::add_columns(std::span<ReductionPartial> partials, const double* tile, std::size_t rows,
                                   double* scratch) {
    if (partials.empty()) return;
    const std::size_t width = partials.size();
    // Each column has one value per row, so every partial grows by rows, not by rows times width.
    for (ReductionPartial& partial : partials) partial.elements_ += static_cast<std::int64_t>(rows);
    switch (partials.front().reduction_) {
        case Reduction::Sum: {
            // Kept between calls to save an allocation per tile. The pointers of an earlier tile
            // may dangle, but all width entries are overwritten before use.
            thread_local std::vector<ExactSum*> sums;
            sums.resize(width);
            for (std::size_t c = 0; c < width; ++c) sums[c] = &partials[c].sum_;
            ExactSum::add_columns(sums, tile, rows, scratch);
            return;
        }
        case Reduction::Min: add_extremes_of_columns<Reduction::Min>(partials, tile, rows); return;
        case Reduction::Max: add_extremes_of_columns<Reduction::Max>(partials, tile, rows); return;
        case Reduction::Count: add_true_counts_of_columns(partials, tile, rows); return;
    }
}

// Takes four columns at a time, then the rest singly: with 10 columns, c is 0 and 4 in the first
// loop and 8 and 9 in the second.
template <Reduction reduction>
void ReductionPartial::add_extremes_of_columns(std::span<ReductionPartial> partials, const double* tile,
                                               std::size_t rows) {
    const std::size_t width = partials.size();
    const auto take = [](ReductionPartial& partial, const Extreme& extreme) {
        partial.extreme_key_ = extreme.key;
        // Overwrites the flag, so both callers must include the old one: the loop by fours passes
        // it in through extremes, the single-column loop combines it itself.
        partial.saw_nan_ = extreme.saw_nan;
    };
    std::size_t c = 0;
    for (; c + 4 <= width; c += 4) {
        Extreme extremes[4];
        for (int lane = 0; lane < 4; ++lane) extremes[lane] = {partials[c + lane].extreme_key_, partials[c + lane].saw_nan_};
        if constexpr (reduction == Reduction::Min) runtime_kernels().min_of_four_columns(tile + c, width, rows, extremes);
        else runtime_kernels().max_of_four_columns(tile + c, width, rows, extremes);
        for (int lane = 0; lane < 4; ++lane) take(partials[c + lane], extremes[lane]);
    }
    for (; c < width; ++c) {
        const Extreme extreme = extreme_of_column<reduction>(tile + c, width, rows, partials[c].extreme_key_);
        take(partials[c], {extreme.key, partials[c].saw_nan_ || extreme.saw_nan});
    }
}

void ReductionPartial::add_true_counts_of_columns(std::span<ReductionPartial> partials, const double* tile,
                                                  std::size_t rows) {
    const std::size_t width = partials.size();
    std::size_t c = 0;
    for (; c + 4 <= width; c += 4) {
        // Handed over uninitialised, so the kernel must assign all four counts and not add to
        // them.
        std::int64_t counts[4];
        runtime_kernels().true_counts_of_four_columns(tile + c, width, rows, counts);
        for (int lane = 0; lane < 4; ++lane) partials[c + lane].count_ += counts[lane];
    }
    for (; c < width; ++c) partials[c].count_ += true_count_of_column(tile + c, width, rows);
}

// Both partials must be of the same reduction, since only this one's is consulted. Merging a
// partial of no element changes nothing: for a minimum its key is the largest int64, which
// std::min never prefers to a smaller one.
void ReductionPartial::merge(const ReductionPartial& other) {
    switch (reduction_) {
        case Reduction::Sum: sum_.merge(other.sum_); break;
        case Reduction::Min: extreme_key_ = std::min(extreme_key_, other.extreme_key_); break;
        case Reduction::Max: extreme_key_ = std::max(extreme_key_, other.extreme_key_); break;
        case Reduction::Count: count_ += other.count_; break;
    }
    saw_nan_ = saw_nan_ || other.saw_nan_;
    elements_ += other.elements_;
}

double ReductionPartial::value() const {
    switch (reduction_) {
        case Reduction::Sum: return sum_.rounded();
        case Reduction::Min:
        case Reduction::Max:
            // The NaN returned is a fixed one, not one of the elements, so its bits do not depend
            // on which NaN was met or in what order.
            return saw_nan_ ? std::numeric_limits<double>::quiet_NaN() : value_of_key(extreme_key_);
        // Exact up to 2^53 true elements; count() gives the integer itself.
        case Reduction::Count: return static_cast<double>(count_);
    }
    __builtin_unreachable();
}

// A program that only reads a variable reduces its column as it is, uncopied.
const double* values_of_block(const Program& program, const BlockColumns& columns, std::int64_t start,
                           std::size_t count) {
    const double* const* const column = columns.for_block(start, count);
    // The operand is the variable's slot, which indexes the columns. The interpreter is not run,
    // and callers must treat the result as read-only input.
    if (program.code.size() == 2 && program.code[0].op == static_cast<std::uint32_t>(OpCode::PushVar))
        return column[program.code[0].operand];
    double* const computed = block_values_of_this_thread();
    BlockInterpreter::run(program, count, computed, column, FailedBlockOut::Unspecified);
    return computed;
}

ReductionPartial reduce_arrays(const Program& program, std::span<const std::int64_t> shape,
                               std::span<const ArrayInput> inputs, Reduction reduction, StopCheck stop) {
    // The call's records live in this frame, as evaluate_arrays keeps its own.
    std::array<std::byte, 4096> frame_memory;
    // Declared before the layout and the columns that allocate from it, and after the buffer it
    // hands out: destruction runs in reverse, so neither memory goes before its users.
    std::pmr::monotonic_buffer_resource arena(frame_memory.data(), frame_memory.size());
    const Layout layout = coalesced(shape, inputs, {}, &arena);
    const std::int64_t n = layout.elements();
    // The result has elements() equal to 0. Its sum or count can be used, but a caller must check
    // elements() before asking a minimum or maximum for its value.
    if (n == 0) return ReductionPartial(reduction);
    const BlockColumns columns(layout, inputs, nullptr, &arena);
    const ReducingBlocks work(program, columns, reduction);
    // The partials may be combined only after this returns, when every block has been reduced. An
    // exception leaves from here, so partial results are never returned.
    evaluate_in_blocks(program, n, work, columns.gather_cost_ns() + reduction_cost_ns(reduction), stop);
    return work.combined();
}

}  // namespace vorpex
