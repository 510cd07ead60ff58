// Reductions along axes. The call's dimensions are reordered so that each output
// element's values are either consecutive (rows: the innermost dimension is reduced,
// element e = o·R + r) or one per row of consecutive outputs (columns: the innermost
// dimension is kept, e = r·O + o), O output elements of R values each. Rows add each
// output's run to its own partial; columns fill a tile of rows × outputs and reduce it
// down its columns, the sum with one extraction for the whole tile. The work is cut into
// tasks fixed by the shape alone; partials of an output that several tasks share are
// merged once every task is done.
#include "axis_reduction.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <deque>
#include <limits>
#include <memory_resource>
#include <mutex>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "array_columns.hpp"
#include "first_failure.hpp"
#include "floating_point_mode.hpp"
#include "parallel_evaluation.hpp"

namespace vorpex {

namespace {

// Outputs per column tile, and values per tile: 512 KiB, which stays in a core's
// second-level cache while it is reduced. A tile as wide as the outputs (up to
// TILE_WIDTH) is evaluated in whole blocks, and the narrower the tile, the more rows
// share each output's one pass over its level sums.
constexpr std::int64_t TILE_WIDTH = 1024;
constexpr std::int64_t TILE_ELEMENTS = 65536;

// Elements per task: about TASKS_WANTED tasks, each between the bounds, so that every
// core of a large machine gets several and a task's dispatch stays negligible.
constexpr std::int64_t MIN_TASK_ELEMENTS = std::int64_t{1} << 14;
constexpr std::int64_t MAX_TASK_ELEMENTS = std::int64_t{1} << 17;
constexpr std::int64_t TASKS_WANTED = 64;

std::int64_t task_elements_for(std::int64_t n) {
    return std::clamp(n / TASKS_WANTED, MIN_TASK_ELEMENTS, MAX_TASK_ELEMENTS);
}

void store(const AxisResults& results, std::int64_t output, const ReductionPartial& partial) {
    if (partial.reduction() == Reduction::Count) {
        results.counts[output] = partial.count();
    } else {
        results.values[output] = partial.value();
    }
}

// The call's shape and inputs with the dimensions reordered for the kernel that reads
// them best: the kept ones first when the innermost dimension is reduced (rows), the
// reduced ones first otherwise (columns), each group in its own order.
struct AxisOrder {
    std::int64_t outputs = 1;
    std::int64_t reduced = 1;
    bool rows = false;
    std::vector<std::int64_t> shape;
    std::vector<std::vector<std::int64_t>> strides;  // per input
    std::vector<ArrayInput> inputs;

    AxisOrder(std::span<const std::int64_t> call_shape, std::span<const ArrayInput> call_inputs,
              std::span<const std::size_t> reduced_dims) {
        std::vector<std::size_t> kept_dims;
        std::vector<std::size_t> reduced_order;
        for (std::size_t d = 0; d < call_shape.size(); ++d) {
            const bool is_reduced = std::ranges::binary_search(reduced_dims, d);
            (is_reduced ? reduced_order : kept_dims).push_back(d);
            (is_reduced ? reduced : outputs) *= call_shape[d];
            if (call_shape[d] != 1) rows = is_reduced;
        }
        std::vector<std::size_t> order = rows ? kept_dims : reduced_order;
        order.insert(order.end(), (rows ? reduced_order : kept_dims).begin(), (rows ? reduced_order : kept_dims).end());
        for (const std::size_t d : order) shape.push_back(call_shape[d]);
        strides.resize(call_inputs.size());
        for (std::size_t j = 0; j < call_inputs.size(); ++j) {
            for (const std::size_t d : order) strides[j].push_back(call_inputs[j].strides[d]);
            inputs.push_back({call_inputs[j].data, call_inputs[j].type, call_inputs[j].byte_swapped, strides[j]});
        }
    }
};

// The work of one call, cut into tasks [0, tasks()).
class AxisWork {
public:
    virtual std::int64_t tasks() const = 0;
    virtual void run_task(std::int64_t task) const = 0;
    // Stores the outputs that several tasks shared; called once every task is done.
    virtual void store_shared_outputs() const = 0;

protected:
    ~AxisWork() = default;
};

struct AxisCall {
    const AxisWork& work;
    FirstFailure& failure;

    static void run(const void* context, std::int64_t task) {
        const auto& call = *static_cast<const AxisCall*>(context);
        call.failure.run_recording(task, [&] { call.work.run_task(task); });
    }
};

void run_tasks(const AxisWork& work, int threads, StopCheck stop) {
    FirstFailure failure;
    const AxisCall call{work, failure};
    const int helpers = static_cast<int>(std::min<std::int64_t>(threads, work.tasks())) - 1;
    WorkerPool::process().run(work.tasks(), helpers, BlockTask{&AxisCall::run, &call}, stop);
    failure.raise();
    work.store_shared_outputs();
}

// This thread's scratch for the exact sum's remainders, and its tile of values.
double* axis_scratch_of_this_thread() {
    thread_local std::vector<double> scratch(std::max<std::int64_t>(EVAL_BLOCK_SIZE, ExactSum::COLUMN_ROWS_LIMIT));
    return scratch.data();
}

double* tile_of_this_thread() {
    thread_local std::vector<double> tile(TILE_ELEMENTS);
    return tile.data();
}

// Tasks are runs of task_elements consecutive elements; an output whose run a task
// holds whole is stored by that task, the partials of the others are kept for the end.
class RowsWork final : public AxisWork {
public:
    RowsWork(const Program& program, const BlockColumns& columns, Reduction reduction, const AxisOrder& order,
             AxisResults results)
        : program_(program), columns_(columns), reduction_(reduction), reduced_(order.reduced),
          n_(order.outputs * order.reduced), task_elements_(task_elements_for(n_)), results_(results) {}

    std::int64_t tasks() const override { return (n_ + task_elements_ - 1) / task_elements_; }

    void run_task(std::int64_t task) const override {
        const std::int64_t first = task * task_elements_;
        const std::int64_t end = std::min(first + task_elements_, n_);
        ReductionPartial partial(reduction_);
        for (std::int64_t block = first; block < end; block += EVAL_BLOCK_SIZE) {
            const std::int64_t block_end = std::min(block + EVAL_BLOCK_SIZE, end);
            const double* const values = values_of_block(program_, columns_, block, static_cast<std::size_t>(block_end - block));
            for (std::int64_t at = block; at < block_end;) {
                const std::int64_t output = at / reduced_;
                const std::int64_t output_end = (output + 1) * reduced_;
                const std::int64_t run_end = std::min(output_end, block_end);
                partial.add_block(values + (at - block), static_cast<std::size_t>(run_end - at), axis_scratch_of_this_thread());
                if (run_end == output_end) {
                    finish(output, partial, output * reduced_ >= first);
                    partial = ReductionPartial(reduction_);
                }
                at = run_end;
            }
        }
        if (partial.elements() > 0) finish((end - 1) / reduced_, partial, false);
    }

    void store_shared_outputs() const override {
        std::vector<const std::pair<std::int64_t, ReductionPartial>*> shared;
        for (const auto& entry : shared_) shared.push_back(&entry);
        std::ranges::sort(shared, {}, [](const auto* entry) { return entry->first; });
        for (std::size_t i = 0; i < shared.size();) {
            ReductionPartial all(reduction_);
            const std::int64_t output = shared[i]->first;
            for (; i < shared.size() && shared[i]->first == output; ++i) all.merge(shared[i]->second);
            store(results_, output, all);
        }
    }

private:
    void finish(std::int64_t output, const ReductionPartial& partial, bool whole) const {
        if (whole) {
            store(results_, output, partial);
            return;
        }
        const std::lock_guard lock(mutex_);
        shared_.emplace_back(output, partial);
    }

    const Program& program_;
    const BlockColumns& columns_;
    Reduction reduction_;
    std::int64_t reduced_;
    std::int64_t n_;
    std::int64_t task_elements_;
    AxisResults results_;
    mutable std::mutex mutex_;
    mutable std::deque<std::pair<std::int64_t, ReductionPartial>> shared_;
};

// Distinguishes calls, so that a thread's partials are never those of an earlier call
// that happened to lie at the same address.
std::atomic<std::uint64_t> axis_call_serials{0};

// Tasks are a tile of outputs (TILE_WIDTH of them) over a chunk of rows, tile after tile.
// When one chunk holds every row, a task stores its tile's outputs; otherwise each
// thread keeps a partial per output of the tiles it worked on, and the partials of all
// threads are merged at the end.
class ColumnsWork final : public AxisWork {
public:
    ColumnsWork(const Program& program, const BlockColumns& columns, Reduction reduction, const AxisOrder& order,
                AxisResults results)
        : program_(program), columns_(columns), reduction_(reduction), outputs_(order.outputs),
          reduced_(order.reduced), width_(std::min(outputs_, TILE_WIDTH)),
          tile_rows_(std::min({reduced_, TILE_ELEMENTS / width_, static_cast<std::int64_t>(ExactSum::COLUMN_ROWS_LIMIT)})),
          tiles_((outputs_ + width_ - 1) / width_), chunk_rows_(rows_per_task()),
          chunks_((reduced_ + chunk_rows_ - 1) / chunk_rows_),
          serial_(axis_call_serials.fetch_add(1, std::memory_order_relaxed) + 1), results_(results) {}

    std::int64_t tasks() const override { return tiles_ * chunks_; }

    void run_task(std::int64_t task) const override {
        const std::int64_t tile = task / chunks_;
        const std::int64_t first_output = tile * width_;
        const std::int64_t width = std::min(width_, outputs_ - first_output);
        const std::int64_t first_row = task % chunks_ * chunk_rows_;
        const std::int64_t end_row = std::min(first_row + chunk_rows_, reduced_);
        const std::span<ReductionPartial> partials = partials_for(tile, static_cast<std::size_t>(width));
        double* const values = tile_of_this_thread();
        for (std::int64_t row = first_row; row < end_row; row += tile_rows_) {
            const std::int64_t rows = std::min(tile_rows_, end_row - row);
            if (width == outputs_) {
                values_into(row * outputs_, rows * outputs_, values);
            } else {
                for (std::int64_t i = 0; i < rows; ++i)
                    values_into((row + i) * outputs_ + first_output, width, values + i * width);
            }
            ReductionPartial::add_columns(partials, values, static_cast<std::size_t>(rows), axis_scratch_of_this_thread());
        }
        if (chunks_ == 1)
            for (std::int64_t c = 0; c < width; ++c) store(results_, first_output + c, partials[c]);
    }

    void store_shared_outputs() const override {
        if (chunks_ == 1) return;
        std::vector<ReductionPartial> all;
        for (std::int64_t tile = 0; tile < tiles_; ++tile) {
            const std::int64_t first_output = tile * width_;
            all.assign(static_cast<std::size_t>(std::min(width_, outputs_ - first_output)), ReductionPartial(reduction_));
            for (const std::deque<TilePartials>& thread : threads_)
                for (const TilePartials& kept : thread)
                    if (kept.tile == tile)
                        for (std::size_t c = 0; c < all.size(); ++c) all[c].merge(kept.partials[c]);
            for (std::size_t c = 0; c < all.size(); ++c) store(results_, first_output + static_cast<std::int64_t>(c), all[c]);
        }
    }

private:
    // Every row, unless the tiles are too few for the tasks wanted: then chunks of
    // whole tiles' rows, as many as the tasks wanted need.
    std::int64_t rows_per_task() const {
        const std::int64_t tasks_wanted = (outputs_ * reduced_ + task_elements_for(outputs_ * reduced_) - 1) /
                                          task_elements_for(outputs_ * reduced_);
        if (tiles_ >= tasks_wanted) return reduced_;
        const std::int64_t chunks = (tasks_wanted + tiles_ - 1) / tiles_;
        const std::int64_t rows = (reduced_ + chunks - 1) / chunks;
        return (rows + tile_rows_ - 1) / tile_rows_ * tile_rows_;
    }

    struct TilePartials {
        std::int64_t tile;
        std::vector<ReductionPartial> partials;
    };

    // Fresh partials for a task that stores its outputs; else this thread's partials of
    // the tile, which a thread's consecutive tasks share (each thread takes a
    // contiguous share of the tasks, so it keeps partials for a few tiles).
    std::span<ReductionPartial> partials_for(std::int64_t tile, std::size_t width) const {
        if (chunks_ == 1) {
            thread_local std::vector<ReductionPartial> fresh;
            fresh.assign(width, ReductionPartial(reduction_));
            return fresh;
        }
        thread_local struct {
            std::uint64_t serial = 0;
            std::deque<TilePartials>* kept = nullptr;
        } mine;
        if (mine.serial != serial_) {
            const std::lock_guard lock(mutex_);
            mine.kept = &threads_.emplace_back();
            mine.serial = serial_;
        }
        if (mine.kept->empty() || mine.kept->back().tile != tile)
            mine.kept->push_back({tile, std::vector<ReductionPartial>(width, ReductionPartial(reduction_))});
        return mine.kept->back().partials;
    }

    // The values of the elements [start, start + count) into out, block by block.
    void values_into(std::int64_t start, std::int64_t count, double* out) const {
        for (std::int64_t done = 0; done < count; done += EVAL_BLOCK_SIZE) {
            const auto length = static_cast<std::size_t>(std::min(EVAL_BLOCK_SIZE, count - done));
            std::memcpy(out + done, values_of_block(program_, columns_, start + done, length), length * sizeof(double));
        }
    }

    const Program& program_;
    const BlockColumns& columns_;
    Reduction reduction_;
    std::int64_t outputs_;
    std::int64_t reduced_;
    std::int64_t width_;       // outputs per tile, the last tile's fewer
    std::int64_t tile_rows_;   // rows per tile reduction
    std::int64_t tiles_;
    std::int64_t chunk_rows_;  // rows per task: all, or a multiple of tile_rows_
    std::int64_t chunks_;
    std::uint64_t serial_;
    AxisResults results_;
    mutable std::mutex mutex_;
    mutable std::deque<std::deque<TilePartials>> threads_;  // stable addresses
};

// The outputs of a call that reduces no element: the identities.
void store_identities(Reduction reduction, std::int64_t outputs, const AxisResults& results) {
    for (std::int64_t o = 0; o < outputs; ++o) store(results, o, ReductionPartial(reduction));
}

}  // namespace

void reduce_along_axes(const Program& program, std::span<const std::int64_t> shape,
                       std::span<const ArrayInput> inputs, Reduction reduction, std::span<const std::size_t> reduced,
                       AxisResults results, StopCheck stop) {
    const AxisOrder order(shape, inputs, reduced);
    if (order.outputs == 0) return;
    if (order.reduced == 0) {
        store_identities(reduction, order.outputs, results);
        return;
    }
    if (order.outputs == 1) {
        store(results, 0, reduce_arrays(program, shape, inputs, reduction, stop));
        return;
    }
    const MaskedFloatingPointExceptions masked;
    std::array<std::byte, 4096> frame_memory;
    std::pmr::monotonic_buffer_resource arena(frame_memory.data(), frame_memory.size());
    const Layout layout = coalesced(order.shape, order.inputs, {}, &arena);
    const BlockColumns columns(layout, order.inputs, nullptr, &arena);
    const int threads = threads_worth(program, layout.elements(), columns.gather_cost_ns() + reduction_cost_ns(reduction));
    try {
        if (order.rows) {
            run_tasks(RowsWork(program, columns, reduction, order, results), threads, stop);
        } else {
            run_tasks(ColumnsWork(program, columns, reduction, order, results), threads, stop);
        }
    } catch (const std::runtime_error&) {
        // The tasks run the dimensions in their own order, and a call reports the error
        // of its first failing block of EVAL_BLOCK_SIZE in its own element order: the
        // values are evaluated again in that order, up to that block, which raises it.
        reduce_arrays(program, shape, inputs, Reduction::Count, stop);
        throw;
    }
}

}  // namespace vorpex
