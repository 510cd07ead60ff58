// The layout of a call's arrays and the columns each block reads: dimensions merged
// where the strides allow, inputs read in place, constants filled once, and other
// element types converted block by block on the thread that evaluates the block.
#include "array_columns.hpp"

#include <bit>
#include <cstring>
#include <memory>

#include "parallel_evaluation.hpp"
#include "runtime_kernels.hpp"

namespace vorpex {

namespace {

// Reverses the byte order of a 2-, 4- or 8-byte pattern. A one-byte type would fall into the
// 64-bit branch and lose its value in the narrowing, so load_bits must not call it for one.
template <class Bits>
Bits swapped_bytes(Bits bits) {
    if constexpr (sizeof(Bits) == 2) return __builtin_bswap16(bits);
    else if constexpr (sizeof(Bits) == 4) return __builtin_bswap32(bits);
    else return __builtin_bswap64(bits);
}

template <class Bits>
Bits load_bits(const std::byte* p, bool swapped) {
    Bits bits;
    // Copied rather than dereferenced, because an element at an arbitrary byte stride need not be
    // aligned for Bits.
    std::memcpy(&bits, p, sizeof bits);
    if constexpr (sizeof(Bits) > 1)
        if (swapped) bits = swapped_bytes(bits);
    return bits;
}

// IEEE binary16 to double, exactly: a subnormal is its significand times 2^-24, and a
// NaN keeps its payload in the top bits of the double's.
double half_to_double(std::uint16_t h) {
    const std::uint64_t sign = static_cast<std::uint64_t>(h >> 15) << 63;
    const unsigned exponent = (h >> 10) & 0x1F;
    const std::uint64_t significand = h & 0x3FF;
    // Zero takes this path too. The sign is applied by negation, so 0x8000 gives -0.0, and 0x0001
    // gives 2^-24.
    if (exponent == 0) {
        const double magnitude = static_cast<double>(significand) * 0x1p-24;
        return sign != 0 ? -magnitude : magnitude;
    }
    // Rebiases from 15 to 1023: 0x3C00 has exponent 15, which becomes 1023, and so gives 1.0. For
    // exponents below 15 the unsigned subtraction wraps and the addition wraps it back. All ones
    // stays all ones, which keeps infinities and NaNs.
    const std::uint64_t biased = exponent == 0x1F ? 0x7FF : exponent - 15 + 1023;
    return std::bit_cast<double>(sign | biased << 52 | significand << 42);
}

// Maps an element type to Bits, the unsigned pattern it is loaded and byte-swapped as, and value,
// which reads that pattern as a double. The primary template has no definition, so a type without
// a specialisation fails to compile.
template <ElementType>
struct Element;
template <> struct Element<ElementType::Bool> { using Bits = std::uint8_t; static double value(Bits b) { return b != 0 ? 1.0 : 0.0; } };
// The pattern is unsigned, so the cast back to the signed type restores the sign: 0xFF becomes
// -1.0.
template <> struct Element<ElementType::Int8> { using Bits = std::uint8_t; static double value(Bits b) { return static_cast<std::int8_t>(b); } };
template <> struct Element<ElementType::Int16> { using Bits = std::uint16_t; static double value(Bits b) { return static_cast<std::int16_t>(b); } };
template <> struct Element<ElementType::Int32> { using Bits = std::uint32_t; static double value(Bits b) { return static_cast<std::int32_t>(b); } };
// Beyond 2^53 in magnitude not every integer has a double, so 64-bit values, signed or unsigned,
// may be rounded here; the narrower integers convert exactly.
template <> struct Element<ElementType::Int64> { using Bits = std::uint64_t; static double value(Bits b) { return static_cast<double>(static_cast<std::int64_t>(b)); } };
template <> struct Element<ElementType::UInt8> { using Bits = std::uint8_t; static double value(Bits b) { return b; } };
template <> struct Element<ElementType::UInt16> { using Bits = std::uint16_t; static double value(Bits b) { return b; } };
template <> struct Element<ElementType::UInt32> { using Bits = std::uint32_t; static double value(Bits b) { return b; } };
template <> struct Element<ElementType::UInt64> { using Bits = std::uint64_t; static double value(Bits b) { return static_cast<double>(b); } };
template <> struct Element<ElementType::Float16> { using Bits = std::uint16_t; static double value(Bits b) { return half_to_double(b); } };
template <> struct Element<ElementType::Float32> { using Bits = std::uint32_t; static double value(Bits b) { return std::bit_cast<float>(b); } };
template <> struct Element<ElementType::Float64> { using Bits = std::uint64_t; static double value(Bits b) { return std::bit_cast<double>(b); } };

// dst[0..count) from count elements at src, stride bytes apart. A broadcast run
// (stride 0) is one conversion and a fill; the native contiguous case is a loop of its
// own, which the compiler vectorises (int64, which has no vector conversion, is the
// tier's kernel).
template <ElementType T>
void convert_run(double* dst, const std::byte* src, std::int64_t stride, std::size_t count, bool swapped) {
    using E = Element<T>;
    using Bits = typename E::Bits;
    if (stride == 0) {
        std::fill_n(dst, count, E::value(load_bits<Bits>(src, swapped)));
        return;
    }
    if (!swapped && stride == static_cast<std::int64_t>(sizeof(Bits))) {
        if constexpr (T == ElementType::Int64) return runtime_kernels().convert_int64_run(dst, src, count);
        for (std::size_t i = 0; i < count; ++i) dst[i] = E::value(load_bits<Bits>(src + i * sizeof(Bits), false));
        return;
    }
    // Handles swapped, strided and reversed runs. The index is made signed so that a negative
    // stride steps backwards: with stride -8, element 2 is read at src - 16.
    for (std::size_t i = 0; i < count; ++i) dst[i] = E::value(load_bits<Bits>(src + static_cast<std::int64_t>(i) * stride, swapped));
}

using ConvertRun = void (*)(double*, const std::byte*, std::int64_t, std::size_t, bool);

// Resolves the element type once per slot, so that a block pays one indirect call per run instead
// of a switch. There is no default: a new enumerator needs a case here, in element_size and in
// Element, since falling out of the switch is undefined.
ConvertRun converter_of(ElementType type) {
    switch (type) {
        case ElementType::Bool: return &convert_run<ElementType::Bool>;
        case ElementType::Int8: return &convert_run<ElementType::Int8>;
        case ElementType::Int16: return &convert_run<ElementType::Int16>;
        case ElementType::Int32: return &convert_run<ElementType::Int32>;
        case ElementType::Int64: return &convert_run<ElementType::Int64>;
        case ElementType::UInt8: return &convert_run<ElementType::UInt8>;
        case ElementType::UInt16: return &convert_run<ElementType::UInt16>;
        case ElementType::UInt32: return &convert_run<ElementType::UInt32>;
        case ElementType::UInt64: return &convert_run<ElementType::UInt64>;
        case ElementType::Float16: return &convert_run<ElementType::Float16>;
        case ElementType::Float32: return &convert_run<ElementType::Float32>;
        case ElementType::Float64: return &convert_run<ElementType::Float64>;
    }
    __builtin_unreachable();
}

bool all_zero(std::span<const std::int64_t> strides) {
    return std::all_of(strides.begin(), strides.end(), [](std::int64_t s) { return s == 0; });
}

// Per thread: the gathered columns, EVAL_BLOCK_SIZE doubles per slot up to the last
// gathered one (uninitialised: a block reads only what its gather wrote), the column
// pointers handed to the interpreter, and a block's values.
struct GatheredColumns {
    std::unique_ptr<double[]> data;
    std::size_t capacity = 0;

    // Returns the column of a slot, growing the buffer when it is too short; slot 2 needs three
    // blocks of doubles. Growth drops the old contents and invalidates pointers handed out
    // earlier, so the highest slot has to be requested first.
    double* column(std::size_t slot) {
        const std::size_t needed = (slot + 1) * EVAL_BLOCK_SIZE;
        if (capacity < needed) {
            // Called between blocks only: no column of the block being gathered is lost.
            data.reset(new double[needed]);
            capacity = needed;
        }
        return data.get() + slot * EVAL_BLOCK_SIZE;
    }
};
// These buffers belong to the thread, not to a BlockColumns object: a second object used on the
// same thread overwrites the columns and pointers of the first.
thread_local GatheredColumns gathered_columns;
thread_local std::vector<const double*> column_pointers;
thread_local std::vector<double> block_values;

}  // namespace

std::size_t element_size(ElementType type) {
    switch (type) {
        case ElementType::Bool:
        case ElementType::Int8:
        case ElementType::UInt8: return 1;
        case ElementType::Int16:
        case ElementType::UInt16:
        case ElementType::Float16: return 2;
        case ElementType::Int32:
        case ElementType::UInt32:
        case ElementType::Float32: return 4;
        case ElementType::Int64:
        case ElementType::UInt64:
        case ElementType::Float64: return 8;
    }
    __builtin_unreachable();
}

// Walks the dimensions from outermost to innermost, extending the last kept one where possible.
// Shape (2, 3) with strides (24, 8) becomes extent 6 with stride 8, because 24 = 8 * 3. If another
// array has strides (0, 8), both dimensions stay, since 0 is not 24.
Layout coalesced(std::span<const std::int64_t> shape, std::span<const ArrayInput> inputs,
                 std::span<const std::span<const std::int64_t>> others, std::pmr::memory_resource* memory) {
    const std::size_t arrays = inputs.size() + others.size();
    auto stride_of = [&](std::size_t a, std::size_t d) {
        return a < inputs.size() ? inputs[a].strides[d] : others[a - inputs.size()][d];
    };
    Layout layout(memory);
    layout.strides.resize(arrays);
    for (std::size_t d = 0; d < shape.size(); ++d) {
        // A dimension of extent 1 is never stepped through, so its stride means nothing and must
        // not prevent its neighbours from merging.
        if (shape[d] == 1) continue;
        const bool merges = !layout.extents.empty() && [&] {
            for (std::size_t a = 0; a < arrays; ++a)
                if (layout.strides[a].back() != stride_of(a, d) * shape[d]) return false;
            return true;
        }();
        if (merges) {
            // The merged dimension takes the inner stride, the distance between consecutive
            // elements, which is what the next dimension is compared with.
            layout.extents.back() *= shape[d];
            for (std::size_t a = 0; a < arrays; ++a) layout.strides[a].back() = stride_of(a, d);
        } else {
            layout.extents.push_back(shape[d]);
            for (std::size_t a = 0; a < arrays; ++a) layout.strides[a].push_back(stride_of(a, d));
        }
    }
    if (layout.extents.empty()) {
        layout.extents.push_back(1);
        for (auto& s : layout.strides) s.push_back(0);
    }
    return layout;
}

std::pair<const std::byte*, const std::byte*> byte_span(const std::byte* data, std::size_t item,
                                                        std::span<const std::int64_t> extents,
                                                        std::span<const std::int64_t> strides) {
    // Negative strides extend the span below data, positive ones above it. Four doubles with
    // stride -8 reach -24, giving [data - 24, data + 8). Gaps between strided elements count as
    // occupied. Extents must be at least 1.
    std::int64_t low = 0;
    std::int64_t high = 0;
    for (std::size_t d = 0; d < extents.size(); ++d) {
        const std::int64_t reach = strides[d] * (extents[d] - 1);
        (reach < 0 ? low : high) += reach;
    }
    return {data + low, data + high + static_cast<std::int64_t>(item)};
}


BlockColumns::BlockColumns(const Layout& layout, std::span<const ArrayInput> inputs, const ResultFootprint* result,
                           std::pmr::memory_resource* memory)
    : layout_(layout), slots_(memory), owned_columns_(memory) {
    const std::int64_t n = layout.elements();
    slots_.reserve(inputs.size());
    // At most one column is added per input, so this vector does not reallocate while slots hold
    // pointers into its columns.
    owned_columns_.reserve(inputs.size());
    for (std::size_t j = 0; j < inputs.size(); ++j) {
        const ArrayInput& input = inputs[j];
        const auto& strides = layout.strides[j];
        Slot slot{Source::Gathered, input.data, converter_of(input.type), input.byte_swapped, j, nullptr};
        const bool native_float64 = input.type == ElementType::Float64 && !input.byte_swapped;
        // The single value is read now, before any result is written, so this case comes ahead of
        // the overlap test and does not set overlaps_result_.
        if (all_zero(strides)) {
            double value = 0.0;
            slot.convert(&value, input.data, 0, 1, input.byte_swapped);
            // One block's worth is enough, as for_block hands out the same column for every block;
            // a call of 10 elements fills only 10, if a block is larger.
            owned_columns_.emplace_back(static_cast<std::size_t>(std::min(n, EVAL_BLOCK_SIZE)), value);
            slot.source = Source::Constant;
            slot.column = owned_columns_.back().data();
            slots_.push_back(slot);
            continue;
        }
        const auto bytes = byte_span(input.data, element_size(input.type), layout.extents, strides);
        // Both spans are half-open, so arrays that merely touch do not overlap.
        const bool overlaps = result != nullptr && bytes.first < result->bytes.second && result->bytes.first < bytes.second;
        const bool same_elements = overlaps && input.data == result->data && input.type == result->element &&
                                   input.byte_swapped == result->byte_swapped &&
                                   std::ranges::equal(strides, result->strides);
        overlaps_result_ = overlaps_result_ || overlaps;
        if (overlaps && !same_elements) {
            // Element i of the result could overwrite an element that another block
            // still reads: the input is read whole before anything is written.
            auto& copy = owned_columns_.emplace_back(static_cast<std::size_t>(n));
            // The copy is written in element order as native doubles, whatever the input's
            // strides, type or byte order, so it can afterwards be indexed by element number like
            // a contiguous input.
            for_each_run(layout.extents, strides, 0, static_cast<std::size_t>(n),
                         [&](std::int64_t offset, std::size_t length, std::size_t at) {
                             slot.convert(copy.data() + at, input.data + offset, strides.back(), length,
                                          input.byte_swapped);
                         });
            slot.source = Source::InPlace;
            slot.column = copy.data();
        } else if (native_float64 && is_flat(layout, j, sizeof(double))) {
            // With one dimension and a stride of 8 bytes, element i lies at column + i, which is
            // what for_block relies on when it adds start.
            slot.source = Source::InPlace;
            slot.column = reinterpret_cast<const double*>(input.data);
        } else {
            gather_cost_ns_ += GATHER_NS;
        }
        slots_.push_back(slot);
    }
}

// Const and callable from several threads at once, because it writes only thread-local buffers.
// Count must not exceed EVAL_BLOCK_SIZE, the room that gathered and constant columns have.
const double* const* BlockColumns::for_block(std::int64_t start, std::size_t count) const {
    const std::size_t k = slots_.size();
    if (k == 0) return nullptr;
    if (column_pointers.size() < k) column_pointers.resize(k);
    // Grown before any column of this block is gathered, for its last gathered slot.
    std::size_t last_gathered = k;
    // With slots 0 and 2 gathered, asking for column 2 first makes room for three, so the later
    // request for column 0 cannot move the buffer.
    for (std::size_t j = 0; j < k; ++j)
        if (slots_[j].source == Source::Gathered) last_gathered = j;
    if (last_gathered < k) gathered_columns.column(last_gathered);
    for (std::size_t j = 0; j < k; ++j) {
        const Slot& slot = slots_[j];
        switch (slot.source) {
            case Source::InPlace: column_pointers[j] = slot.column + start; break;
            // Start is not added: the column is no longer than a block and holds the same value
            // throughout.
            case Source::Constant: column_pointers[j] = slot.column; break;
            case Source::Gathered: {
                double* const column = gathered_columns.column(j);
                gather(slot, start, count, column);
                column_pointers[j] = column;
                break;
            }
        }
    }
    return column_pointers.data();
}

void BlockColumns::gather(const Slot& slot, std::int64_t start, std::size_t count, double* column) const {
    const auto& strides = layout_.strides[slot.layout_index];
    const std::int64_t inner = strides.back();
    // A block may begin and end inside a row. With extents (3, 4), strides (64, 8), start 2 and
    // count 6, the runs are 2 elements at offset 16 and then 4 at offset 64, stored at positions 0
    // and 2.
    for_each_run(layout_.extents, strides, start, count, [&](std::int64_t offset, std::size_t length, std::size_t at) {
        slot.convert(column + at, slot.data + offset, inner, length, slot.swapped);
    });
}

double* block_values_of_this_thread() {
    // Sized once per thread and not resized here again, so later calls return the same buffer,
    // still holding the previous block's values.
    if (block_values.empty()) block_values.resize(EVAL_BLOCK_SIZE);
    return block_values.data();
}

}  // namespace vorpex
