// The inputs of an evaluation over arrays as NumPy lays them out: any real element
// type in either byte order, any strides, broadcast dimensions of stride 0. Knows
// nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace vorpex {

// The element types an input may have. Each becomes a double as NumPy's astype(float64)
// makes it: integers rounded to nearest in the caller's rounding mode, bool as 0 or 1,
// float16 and float32 exactly.
enum class ElementType : std::uint8_t {
    Bool,
    Int8,
    Int16,
    Int32,
    Int64,
    UInt8,
    UInt16,
    UInt32,
    UInt64,
    Float16,
    Float32,
    Float64,
};

// Bytes of one element of the type.
std::size_t element_size(ElementType type);

// An input over the call's shape: its first element, and one stride per dimension of
// the shape in bytes (0 along the dimensions it is broadcast over). byte_swapped: the
// elements are stored in the other byte order.
struct ArrayInput {
    const std::byte* data;
    ElementType type;
    bool byte_swapped;
    std::span<const std::int64_t> strides;
};

}  // namespace vorpex
