// Reductions along chosen axes of a call's broadcast shape: one reduced value for each
// element of the kept dimensions, every one exact and independent of the order of its
// elements, so the results have the same bits on any thread count. Knows nothing of
// Python.
#pragma once

#include <cstdint>
#include <span>

#include "array_inputs.hpp"
#include "array_reduction.hpp"
#include "program/program.hpp"
#include "worker_pool.hpp"

namespace vorpex {

// Where reduce_along_axes puts the value of each output element, in C order of the kept
// dimensions: values for Sum, Min and Max, true counts for Count.
struct AxisResults {
    double* values = nullptr;
    std::int64_t* counts = nullptr;
};

// Reduces the program's values over the dimensions of shape listed in reduced (in
// increasing order), for each element of the others; slot j reads inputs[j]. Min and Max need at least one
// element to reduce when there is an output element. Floating-point modes and stops as
// for evaluate_in_blocks; an evaluation error is that of the first failing part of the
// work in an order fixed by the shape alone, the same on every thread count.
void reduce_along_axes(const Program& program, std::span<const std::int64_t> shape,
                       std::span<const ArrayInput> inputs, Reduction reduction, std::span<const std::size_t> reduced,
                       AxisResults results, StopCheck stop = {});

}  // namespace vorpex
