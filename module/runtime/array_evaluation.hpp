// Evaluation over arrays as NumPy lays them out: any real element type in either byte
// order, any strides, broadcast dimensions of stride 0, and a float64 or boolean result
// with strides of its own. Values are converted block by block into the columns the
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
