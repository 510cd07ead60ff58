// Evaluation into a result array of any layout: each block is evaluated into a
// contiguous column, in place when the result allows it, and stored to the result's
// own strides, element type and byte order.
#include "array_evaluation.hpp"

#include <array>
#include <bit>
#include <cstring>
#include <memory_resource>

#include "array_columns.hpp"
#include "interp/interpreter.hpp"
#include "parallel_evaluation.hpp"
#include "runtime_kernels.hpp"

namespace vorpex {

namespace {

// Float64 values to dst, stride bytes apart, in the result's byte order.
void store_float64s(std::byte* dst, std::int64_t stride, const double* values, std::size_t count, bool swapped) {
    for (std::size_t i = 0; i < count; ++i) {
        std::uint64_t bits = std::bit_cast<std::uint64_t>(values[i]);
        if (swapped) bits = __builtin_bswap64(bits);
        std::memcpy(dst + static_cast<std::int64_t>(i) * stride, &bits, sizeof bits);
    }
}

// Each value rounded once to float32 by the conversion instruction, in this thread's
// rounding mode (the caller's), as astype(float32) rounds it. The native contiguous
// case is a loop of its own, which the compiler vectorises.
void store_float32s(std::byte* dst, std::int64_t stride, const double* values, std::size_t count, bool swapped) {
    if (!swapped && stride == static_cast<std::int64_t>(sizeof(float))) {
        for (std::size_t i = 0; i < count; ++i) {
            const float rounded = static_cast<float>(values[i]);
            std::memcpy(dst + i * sizeof(float), &rounded, sizeof rounded);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t bits = std::bit_cast<std::uint32_t>(static_cast<float>(values[i]));
        if (swapped) bits = __builtin_bswap32(bits);
        std::memcpy(dst + static_cast<std::int64_t>(i) * stride, &bits, sizeof bits);
    }
}

// Bools by the truth rule: NaN compares unequal to zero, so it is true.
void store_bools(std::byte* dst, std::int64_t stride, const double* values, std::size_t count) {
    for (std::size_t i = 0; i < count; ++i) dst[static_cast<std::int64_t>(i) * stride] = std::byte{values[i] != 0.0};
}

// count values to dst, stride bytes apart, as the result's type holds them.
void store_run(std::byte* dst, std::int64_t stride, const double* values, std::size_t count, const ArrayResult& result) {
    switch (result.type) {
        case ResultType::Float64: store_float64s(dst, stride, values, count, result.byte_swapped); return;
        case ResultType::Float32: store_float32s(dst, stride, values, count, result.byte_swapped); return;
        case ResultType::Bool: store_bools(dst, stride, values, count); return;
    }
}

// How a block's values reach the result.
enum class ResultWrite : std::uint8_t {
    InPlace,          // native contiguous float64 that overlaps no input: the interpreter writes it
    Streamed,         // as InPlace, larger than the last-level cache: copied with non-temporal stores
    StreamedFloat32,  // native contiguous float32 larger than the last-level cache: rounded and streamed
    Stored,           // any other: through the strides, as the result's type holds them
};

class ResultBlocks final : public BlockWork {
public:
    ResultBlocks(const Program& program, const Layout& layout, const BlockColumns& columns, const ArrayResult& result,
                 ResultWrite write)
        : program_(program), layout_(layout), columns_(columns), result_(result), write_(write) {}

    void evaluate(std::int64_t start, std::size_t count) const override {
        const double* const* columns = columns_.for_block(start, count);
        if (write_ == ResultWrite::InPlace) {
            BlockInterpreter::run(program_, count, reinterpret_cast<double*>(result_.data) + start, columns);
            return;
        }
        double* const values = block_values_of_this_thread();
        BlockInterpreter::run(program_, count, values, columns, FailedBlockOut::Unspecified);
        if (write_ == ResultWrite::Streamed) runtime_kernels().stream_copy(reinterpret_cast<double*>(result_.data) + start, values, count);
        else if (write_ == ResultWrite::StreamedFloat32) runtime_kernels().stream_as_float32(result_.data + start * sizeof(float), values, count);
        else store(start, count, values);
    }

    // Into this thread's own values: the result keeps the blocks that were complete.
    void evaluate_again(std::int64_t start, std::size_t count) const override {
        BlockInterpreter::run(program_, count, block_values_of_this_thread(), columns_.for_block(start, count));
    }

private:
    void store(std::int64_t start, std::size_t count, const double* values) const {
        const auto& strides = layout_.strides.back();
        const std::int64_t inner = strides.back();
        for_each_run(layout_.extents, strides, start, count, [&](std::int64_t offset, std::size_t length, std::size_t at) {
            store_run(result_.data + offset, inner, values + at, length, result_);
        });
    }

    const Program& program_;
    const Layout& layout_;
    const BlockColumns& columns_;
    const ArrayResult& result_;
    ResultWrite write_;
};

// Streaming pays where the result would otherwise push the inputs out of the
// last-level cache, whose size streaming_min_elements counts in doubles.
ResultWrite write_of(const ArrayResult& result, const Layout& layout, const BlockColumns& columns, std::size_t inputs) {
    const auto item = static_cast<std::int64_t>(element_size(element_type_of(result.type)));
    const bool larger_than_cache =
        layout.elements() * item >= streaming_min_elements() * static_cast<std::int64_t>(sizeof(double));
    if (result.byte_swapped || columns.overlaps_result()) return ResultWrite::Stored;
    if (result.type == ResultType::Float64 && is_flat(layout, inputs, sizeof(double)))
        return larger_than_cache ? ResultWrite::Streamed : ResultWrite::InPlace;
    if (result.type == ResultType::Float32 && is_flat(layout, inputs, sizeof(float)) && larger_than_cache)
        return ResultWrite::StreamedFloat32;
    return ResultWrite::Stored;
}

}  // namespace

ElementType element_type_of(ResultType type) {
    switch (type) {
        case ResultType::Float64: return ElementType::Float64;
        case ResultType::Float32: return ElementType::Float32;
        case ResultType::Bool: return ElementType::Bool;
    }
    __builtin_unreachable();
}

void evaluate_arrays(const Program& program, std::span<const std::int64_t> shape, std::span<const ArrayInput> inputs,
                     const ArrayResult& result, StopCheck stop) {
    // The call's own records, for the usual handful of variables and dimensions, live in
    // this frame; more, and the columns of constants of large calls, spill to the heap.
    std::array<std::byte, 4096> frame_memory;
    std::pmr::monotonic_buffer_resource arena(frame_memory.data(), frame_memory.size());
    const std::span<const std::int64_t> result_strides[] = {result.strides};
    const Layout layout = coalesced(shape, inputs, result_strides, &arena);
    const std::int64_t n = layout.elements();
    if (n == 0) return;
    const std::span<const std::int64_t> strides_of_result = layout.strides.back();
    const ResultFootprint footprint{
        byte_span(result.data, element_size(element_type_of(result.type)), layout.extents, strides_of_result), result.data,
        strides_of_result, element_type_of(result.type), result.byte_swapped};
    const BlockColumns columns(layout, inputs, &footprint, &arena);
    const ResultWrite write = write_of(result, layout, columns, inputs.size());
    const bool interpreter_writes = write == ResultWrite::InPlace || write == ResultWrite::Streamed;
    const double extra_cost_ns = columns.gather_cost_ns() + (interpreter_writes ? 0.0 : GATHER_NS);
    const ResultBlocks work(program, layout, columns, result, write);
    evaluate_in_blocks(program, n, work, extra_cost_ns, stop);
}

}  // namespace vorpex
