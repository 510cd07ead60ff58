// Evaluation over arrays as NumPy lays them out: any real element type in either byte
// order, any strides, broadcast dimensions of stride 0, and a float64 or boolean result
// with strides of its own. Values are converted block by block into the columns the
// block interpreter reads; no whole array is copied, except an input that overlaps the
// result in another layout. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "program/program.hpp"
#include "worker_pool.hpp"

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

// The result over the call's shape: float64 values, or bools (one byte, 0 or 1, by the
// truth rule: only zero is false).
struct ArrayResult {
    std::byte* data;
    bool boolean;
    bool byte_swapped;  // float64 only
    std::span<const std::int64_t> strides;
};

// Writes the program's value for every element of shape (C order) into result; slot j
// reads inputs[j]. Threads, floating-point modes, errors and stops as for
// evaluate_in_blocks. The result may alias an input, element for element (in-place
// work), or overlap one in any other way: every value is computed from the inputs as
// they were when the call began. After an evaluation error the result holds whatever
// blocks were written before it.
void evaluate_arrays(const Program& program, std::span<const std::int64_t> shape, std::span<const ArrayInput> inputs,
                     const ArrayResult& result, StopCheck stop = {});

}  // namespace vorpex
