/*
 * Computes a program's value for each element of a call and writes it to the result array,
 * whatever its strides, byte order or type. The call is first reduced to a merged layout, from
 * which the input columns and the way of writing are settled once, before any block runs. Blocks
 * then go through evaluate_in_blocks, which calls back into a work object holding only references
 * to the caller's frame. Each block is computed either straight into the result or into the
 * thread's own column, then copied out.
 */
#include "array_evaluation.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <memory_resource>

#include "array_columns.hpp"
#include "interp/interpreter.hpp"
#include "parallel_evaluation.hpp"
#include "stream_copy.hpp"

namespace vorpex {

namespace {

// count values to dst, stride bytes apart: float64 in the result's byte order, or bools
// by the truth rule (NaN compares unequal to zero, so it is true).
void store_run(std::byte* dst, std::int64_t stride, const double* values, std::size_t count, bool boolean,
               bool swapped) {
    if (boolean) {
        for (std::size_t i = 0; i < count; ++i)
            dst[static_cast<std::int64_t>(i) * stride] = std::byte{values[i] != 0.0};
        return;
    }
    // The index turns signed before the product, so a negative stride steps backwards from dst.
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(values[i]);
        if (swapped) bits = __builtin_bswap64(bits);
        // A strided element may lie at an address not aligned for a double, so its bytes are
        // copied rather than assigned through a double pointer.
        std::memcpy(dst + static_cast<std::int64_t>(i) * stride, &bits, sizeof bits);
    }
}

class ResultBlocks final : public BlockWork {
public:
    ResultBlocks(const Program& program, const Layout& layout, const BlockColumns& columns, const ArrayResult& result,
                 bool result_in_place, bool streaming)
        : program_(program),
          layout_(layout),
          columns_(columns),
          result_(result),
          result_in_place_(result_in_place),
          streaming_(streaming) {}

    void evaluate(std::int64_t start, std::size_t count) const override {
        const double* const* columns = columns_.for_block(start, count);
        // In place implies a flat result, so element start lies exactly start doubles after data.
        if (result_in_place_ && !streaming_) {
            BlockInterpreter::run(program_, count, reinterpret_cast<double*>(result_.data) + start, columns);
            return;
        }
        double* const values = block_values_of_this_thread();
        BlockInterpreter::run(program_, count, values, columns, FailedBlockOut::Unspecified);
        if (result_in_place_) stream_copy(reinterpret_cast<double*>(result_.data) + start, values, count);
        else store(start, count, values);
    }

    // Into this thread's own values: the result keeps the blocks that were complete.
    void evaluate_again(std::int64_t start, std::size_t count) const override {
        BlockInterpreter::run(program_, count, block_values_of_this_thread(), columns_.for_block(start, count));
    }

private:
    // With extents (2, 3) and result strides (32, 8), start 2 and count 3 give two runs: one value
    // at offset 16, then two from offset 32, taken from values + 1.
    void store(std::int64_t start, std::size_t count, const double* values) const {
        const auto& strides = layout_.strides.back();
        const std::int64_t inner = strides.back();
        for_each_run(layout_.extents, strides, start, count, [&](std::int64_t offset, std::size_t length, std::size_t at) {
            store_run(result_.data + offset, inner, values + at, length, result_.boolean, result_.byte_swapped);
        });
    }

    const Program& program_;
    const Layout& layout_;
    const BlockColumns& columns_;
    const ArrayResult& result_;
    bool result_in_place_;  // native contiguous float64 that overlaps no input
    bool streaming_;
};

}  // namespace

void evaluate_arrays(const Program& program, std::span<const std::int64_t> shape, std::span<const ArrayInput> inputs,
                     const ArrayResult& result, StopCheck stop) {
    // The call's own records, for the usual handful of variables and dimensions, live in
    // this frame; more, and the columns of constants of large calls, spill to the heap.
    std::array<std::byte, 4096> frame_memory;
    // Declared before the layout and the columns, which allocate from it, so it is destroyed after
    // them.
    std::pmr::monotonic_buffer_resource arena(frame_memory.data(), frame_memory.size());
    const std::span<const std::int64_t> result_strides[] = {result.strides};
    const Layout layout = coalesced(shape, inputs, result_strides, &arena);
    const std::int64_t n = layout.elements();
    if (n == 0) return;
    const std::span<const std::int64_t> strides_of_result = layout.strides.back();
    const ResultFootprint footprint{
        byte_span(result.data, result.boolean ? 1 : sizeof(double), layout.extents, strides_of_result), result.data,
        strides_of_result, !result.boolean && !result.byte_swapped};
    const BlockColumns columns(layout, inputs, &footprint, &arena);
    // The result's strides follow those of the inputs, hence the index inputs.size(). Any overlap,
    // even an input that is the result itself, rules out direct writing: the block's values are
    // then complete in the thread's column before one is stored.
    const bool result_in_place = footprint.native_float64 && !columns.overlaps_result() &&
                                 is_flat(layout, inputs.size(), sizeof(double));
    const double extra_cost_ns = columns.gather_cost_ns() + (result_in_place ? 0.0 : GATHER_NS);
    // Decided by the size of the whole call, not of a block, so all its blocks are written the
    // same way.
    const bool streaming = result_in_place && n >= streaming_min_elements();
    const ResultBlocks work(program, layout, columns, result, result_in_place, streaming);
    evaluate_in_blocks(program, n, work, extra_cost_ns, stop);
}

}  // namespace vorpex
