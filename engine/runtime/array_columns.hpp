// How the block interpreter reads arrays as NumPy lays them out: the call's shape with
// its dimensions merged where the strides allow, and for each block the column of each
// slot, read in place, filled with a constant once per call, or converted from its
// element type by this thread. Shared by the evaluations that write an array and those
// that reduce. Knows nothing of Python.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory_resource>
#include <span>
#include <utility>
#include <vector>

#include "array_inputs.hpp"

namespace vorpex {

// The shape with its dimensions of extent 1 dropped, and each dimension merged into the
// next where every array steps through both as through one (stride[d] equals
// stride[d+1] * extent[d+1] for all of them). Most calls end with one dimension. At
// least one dimension is kept, so a call of one element is a shape (1) of stride 0.
struct Layout {
    explicit Layout(std::pmr::memory_resource* memory) : extents(memory), strides(memory) {}

    std::pmr::vector<std::int64_t> extents;
    std::pmr::vector<std::pmr::vector<std::int64_t>> strides;  // per array: the inputs, then any others

    std::int64_t elements() const {
        std::int64_t n = 1;
        for (const std::int64_t e : extents) n *= e;
        return n;
    }
};

// The layout of the inputs and of the further arrays of a call (a result), each with
// one stride per dimension of shape.
Layout coalesced(std::span<const std::int64_t> shape, std::span<const ArrayInput> inputs,
                 std::span<const std::span<const std::int64_t>> others, std::pmr::memory_resource* memory);

// Calls run(offset, run_length, first) for the runs of consecutive elements of
// [start, start + count) along the last dimension: offset in bytes from the array's
// first element, first the run's position in [0, count).
template <class Run>
void for_each_run(std::span<const std::int64_t> extents, std::span<const std::int64_t> strides,
                  std::int64_t start, std::size_t count, Run run) {
    const std::size_t dims = extents.size();
    std::int64_t index[64];  // NumPy's arrays have at most 64 dimensions
    std::int64_t rest = start;
    for (std::size_t d = dims; d-- > 0;) {
        index[d] = rest % extents[d];
        rest /= extents[d];
    }
    std::size_t done = 0;
    while (done < count) {
        const std::int64_t last = extents[dims - 1];
        const auto length = static_cast<std::size_t>(std::min<std::int64_t>(last - index[dims - 1],
                                                                            static_cast<std::int64_t>(count - done)));
        std::int64_t offset = 0;
        for (std::size_t d = 0; d < dims; ++d) offset += index[d] * strides[d];
        run(offset, length, done);
        done += length;
        index[dims - 1] += static_cast<std::int64_t>(length);
        for (std::size_t d = dims - 1; d > 0 && index[d] == extents[d]; --d) {
            index[d] = 0;
            ++index[d - 1];
        }
    }
}

// The bytes [first, last) that an array's elements occupy.
std::pair<const std::byte*, const std::byte*> byte_span(const std::byte* data, std::size_t item,
                                                        std::span<const std::int64_t> extents,
                                                        std::span<const std::int64_t> strides);

// Where a call's result lies, for the inputs that overlap it: the same elements as an
// input (of its element type and byte order, at the same place with the same strides)
// can be read in place block by block, since each element of the result is written
// after its block has read it; any other overlap is copied whole first.
struct ResultFootprint {
    std::pair<const std::byte*, const std::byte*> bytes;
    const std::byte* data;
    std::span<const std::int64_t> strides;  // in the layout
    ElementType element;
    bool byte_swapped;
};

// The columns of one call's slots, block by block. Built on the calling thread, with
// the call's records in memory; used by any thread of the call.
class BlockColumns {
public:
    BlockColumns(const Layout& layout, std::span<const ArrayInput> inputs, const ResultFootprint* result,
                 std::pmr::memory_resource* memory);

    // The column of each slot for the elements [start, start + count); valid on this
    // thread until its next call. Null when there are no slots.
    const double* const* for_block(std::int64_t start, std::size_t count) const;

    // Estimated nanoseconds per element of the conversions, for the thread count.
    double gather_cost_ns() const { return gather_cost_ns_; }
    // Whether any input overlaps the result.
    bool overlaps_result() const { return overlaps_result_; }

private:
    enum class Source : std::uint8_t {
        InPlace,   // native contiguous float64 (or a whole copy): the input itself
        Constant,  // one value for every element: a column filled once per call
        Gathered,  // converted block by block into a per-thread column
    };
    using ConvertRun = void (*)(double*, const std::byte*, std::int64_t, std::size_t, bool);
    struct Slot {
        Source source;
        const std::byte* data;
        ConvertRun convert;
        bool swapped;
        std::size_t layout_index;  // its strides in the layout
        const double* column;      // InPlace: the whole input; Constant: the filled column
    };

    void gather(const Slot& slot, std::int64_t start, std::size_t count, double* column) const;

    const Layout& layout_;
    std::pmr::vector<Slot> slots_;
    std::pmr::vector<std::pmr::vector<double>> owned_columns_;  // constants, and copies
    double gather_cost_ns_ = 0.0;
    bool overlaps_result_ = false;
};

// Estimated cost per element of gathering one column or storing the result through
// strides, in nanoseconds: a conversion loop over a column that stays in the cache.
inline constexpr double GATHER_NS = 0.4;

// This thread's column of EVAL_BLOCK_SIZE doubles for a block's values.
double* block_values_of_this_thread();

// Whether an array of the layout is one run of elements item bytes apart.
inline bool is_flat(const Layout& layout, std::size_t array, std::int64_t item) {
    return layout.extents.size() == 1 && layout.strides[array][0] == item;
}

}  // namespace vorpex
