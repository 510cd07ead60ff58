// Evaluation over arrays as NumPy lays them out: any real element type in either byte
// order, any strides, broadcast dimensions of stride 0, and a float64, float32 or
// boolean result with strides of its own. Values are converted block by block into the columns the
// block interpreter reads; no whole array is copied, except an input that overlaps the
// result in another layout. Knows nothing of Python.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "array_inputs.hpp"
#include "program/program.hpp"
#include "worker_pool.hpp"

namespace vorpex {

// What a result holds: the float64 values; the same values each rounded once to
// float32, in the current rounding mode, as a conversion of the float64 result would
// round them; or bools (one byte, 0 or 1, by the truth rule: only zero is false).
enum class ResultType : std::uint8_t { Float64, Float32, Bool };

// The element type that holds a result of the type, as an input would read it.
ElementType element_type_of(ResultType type);

// The result over the call's shape.
struct ArrayResult {
    std::byte* data;
    ResultType type;
    bool byte_swapped;  // the elements are stored in the other byte order (not for bools)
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
