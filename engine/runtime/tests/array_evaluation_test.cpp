// evaluate_arrays over strided, broadcast and converted inputs, results with strides,
// float32 results in each rounding mode, bools, and results that overlap their inputs,
// across block and thread boundaries.
#include <gtest/gtest.h>

#include <bit>
#include <cfenv>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "runtime/array_evaluation.hpp"
#include "compiler/compiler.hpp"

namespace {

// Strides of one dimension: a stride-0 broadcast, a run of bytes, doubles.
const std::int64_t BROADCAST[] = {0};
const std::int64_t BYTES[] = {1};
const std::int64_t DOUBLES[] = {8};

using vorpex::ArrayInput;
using vorpex::ArrayResult;
using vorpex::ElementType;
using vorpex::ResultType;
using vorpex::Program;

const std::byte* bytes(const void* p) { return static_cast<const std::byte*>(p); }

// Rows of 4099: a block of 4096 ends inside a row, and the call takes several threads.
constexpr std::int64_t ROWS = 9;
constexpr std::int64_t COLUMNS = 4099;

TEST(EvaluateArrays, ConvertsStridedAndBroadcastInputsIntoAStridedResult) {
    const Program program = vorpex::compile_expression("a * 2 + b + c", std::vector<std::string_view>{"a", "b", "c"});
    // a: int32 in Fortran order; b: one float32 per row, broadcast along it; c: a
    // big-endian int16 scalar.
    std::vector<std::int32_t> a(ROWS * COLUMNS);
    for (std::size_t i = 0; i < a.size(); ++i) a[i] = static_cast<std::int32_t>(i * 7919 % 100003) - 50000;
    std::vector<float> b(ROWS);
    for (std::int64_t r = 0; r < ROWS; ++r) b[r] = 0.1f * static_cast<float>(r);
    const std::uint16_t c = 0x0300;  // 3, bytes swapped
    // The result every other element of rows twice as long.
    std::vector<double> out(ROWS * COLUMNS * 2, -1.0);
    const std::vector<std::int64_t> shape{ROWS, COLUMNS};
    const std::int64_t a_strides[] = {4, 4 * ROWS}, b_strides[] = {4, 0}, c_strides[] = {0, 0};
    const std::int64_t out_strides[] = {16 * COLUMNS, 16};
    const std::vector<ArrayInput> inputs{
        {bytes(a.data()), ElementType::Int32, false, a_strides},
        {bytes(b.data()), ElementType::Float32, false, b_strides},
        {bytes(&c), ElementType::Int16, true, c_strides},
    };
    const ArrayResult result{reinterpret_cast<std::byte*>(out.data()), ResultType::Float64, false, out_strides};
    vorpex::evaluate_arrays(program, shape, inputs, result);
    for (std::int64_t r = 0; r < ROWS; ++r)
        for (std::int64_t k = 0; k < COLUMNS; ++k) {
            const double expected = static_cast<double>(a[k * ROWS + r]) * 2 + static_cast<double>(b[r]) + 3.0;
            ASSERT_EQ(out[(r * COLUMNS + k) * 2], expected) << r << ", " << k;
            ASSERT_EQ(out[(r * COLUMNS + k) * 2 + 1], -1.0) << "wrote between the elements";
        }
}

TEST(EvaluateArrays, ConvertsEveryElementTypeAsACastWould) {
    const Program program = vorpex::compile_expression("v", std::vector<std::string_view>{"v"});
    const std::uint64_t wide = std::numeric_limits<std::uint64_t>::max();
    const std::int64_t narrow = std::numeric_limits<std::int64_t>::min() + 1;
    const std::uint16_t half_third = 0x3555;  // 0.333251953125
    const std::uint16_t half_subnormal = 0x0001;  // 2^-24
    struct Case {
        const void* value;
        ElementType type;
        double expected;
    };
    const std::uint8_t two = 2;
    const float tenth = 0.1f;
    for (const Case& c : std::vector<Case>{{&wide, ElementType::UInt64, static_cast<double>(wide)},
                                           {&narrow, ElementType::Int64, static_cast<double>(narrow)},
                                           {&half_third, ElementType::Float16, 0.333251953125},
                                           {&half_subnormal, ElementType::Float16, 0x1p-24},
                                           {&two, ElementType::Bool, 1.0},
                                           {&tenth, ElementType::Float32, static_cast<double>(tenth)}}) {
        // A column of 4100 copies read with stride 0 and, separately, a single element.
        std::vector<double> out(4100);
        const std::vector<std::int64_t> shape{4100};
        const std::vector<ArrayInput> inputs{{bytes(c.value), c.type, false, BROADCAST}};
        vorpex::evaluate_arrays(program, shape, inputs, ArrayResult{reinterpret_cast<std::byte*>(out.data()), ResultType::Float64, false, DOUBLES});
        for (const double value : out) ASSERT_EQ(value, c.expected);
    }
}

TEST(EvaluateArrays, WritesBoolsByTheTruthRule) {
    const Program program = vorpex::compile_expression("v", std::vector<std::string_view>{"v"});
    const std::vector<double> v{0.0, -0.0, std::nan(""), 1.0, -3.0};
    std::vector<std::uint8_t> out(v.size(), 7);
    const std::vector<std::int64_t> shape{5};
    const std::vector<ArrayInput> inputs{{bytes(v.data()), ElementType::Float64, false, DOUBLES}};
    vorpex::evaluate_arrays(program, shape, inputs, ArrayResult{reinterpret_cast<std::byte*>(out.data()), ResultType::Bool, false, BYTES});
    EXPECT_EQ(out, (std::vector<std::uint8_t>{0, 0, 1, 1, 1}));
}

// Doubles near float32's ties, beyond its range and below its subnormals, each mode's
// result rounded once from the double value, native and byte-swapped every other
// element, across blocks and threads.
TEST(EvaluateArrays, RoundsFloat32ResultsOnceInTheCallersRoundingMode) {
    const Program program = vorpex::compile_expression("v * 3", std::vector<std::string_view>{"v"});
    std::vector<double> v(3 * 4096 + 5);
    for (std::size_t i = 0; i < v.size(); ++i) v[i] = std::ldexp(1.0 + static_cast<double>(i) * 0x1p-26, static_cast<int>(i % 300) - 150);
    v[1] = (1.0 + 0x1p-24) / 3;  // its triple is a tie between two floats
    v[2] = 1e39;
    v[3] = -1e-50;
    v[4] = std::nan("");
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(v.size())};
    const std::vector<ArrayInput> inputs{{bytes(v.data()), ElementType::Float64, false, DOUBLES}};
    const std::int64_t floats[] = {4}, every_other_float[] = {8};
    for (const int mode : {FE_TONEAREST, FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO}) {
        std::vector<float> native(v.size());
        std::vector<std::uint32_t> swapped(2 * v.size(), 7);
        std::fesetround(mode);
        vorpex::evaluate_arrays(program, shape, inputs, ArrayResult{reinterpret_cast<std::byte*>(native.data()), ResultType::Float32, false, floats});
        vorpex::evaluate_arrays(program, shape, inputs, ArrayResult{reinterpret_cast<std::byte*>(swapped.data()), ResultType::Float32, true, every_other_float});
        std::vector<float> expected(v.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            volatile double tripled = v[i] * 3;
            expected[i] = static_cast<float>(tripled);
        }
        std::fesetround(FE_TONEAREST);
        for (std::size_t i = 0; i < v.size(); ++i) {
            const std::uint32_t bits = std::bit_cast<std::uint32_t>(expected[i]);
            ASSERT_EQ(std::bit_cast<std::uint32_t>(native[i]), bits) << mode << ", " << i;
            ASSERT_EQ(swapped[2 * i], __builtin_bswap32(bits)) << mode << ", " << i;
            ASSERT_EQ(swapped[2 * i + 1], 7u) << "wrote between the elements";
        }
    }
}

// In place, element for element, and shifted by one, where a block's result lands on
// inputs that the next block reads: both see the inputs as they were (read as they are
// written, the shifted doubling would give zeros from element 0 on).
TEST(EvaluateArrays, ResultsThatOverlapTheirInputsSeeTheInputsAsTheyWere) {
    const Program program = vorpex::compile_expression("a * 2", std::vector<std::string_view>{"a"});
    constexpr std::int64_t N = 50'001;
    std::vector<double> data(N + 1);
    for (std::int64_t i = 0; i <= N; ++i) data[i] = static_cast<double>(i);
    const std::vector<std::int64_t> shape{N};
    auto* const base = reinterpret_cast<std::byte*>(data.data());
    vorpex::evaluate_arrays(program, shape, std::vector<ArrayInput>{{base, ElementType::Float64, false, DOUBLES}},
                            ArrayResult{base, ResultType::Float64, false, DOUBLES});
    vorpex::evaluate_arrays(program, shape, std::vector<ArrayInput>{{base, ElementType::Float64, false, DOUBLES}},
                            ArrayResult{base + 8, ResultType::Float64, false, DOUBLES});
    EXPECT_EQ(data[0], 0.0);
    for (std::int64_t i = 1; i <= N; ++i) ASSERT_EQ(data[i], 4.0 * static_cast<double>(i - 1)) << i;
}

TEST(EvaluateArrays, RaisesTheFirstFailingElementsError) {
    const Program program = vorpex::compile_expression("1 / a", std::vector<std::string_view>{"a"});
    std::vector<std::int8_t> a(20'000, 1);
    a[12'345] = 0;
    std::vector<double> out(a.size());
    const std::vector<std::int64_t> shape{static_cast<std::int64_t>(a.size())};
    const std::vector<ArrayInput> inputs{{bytes(a.data()), ElementType::Int8, false, BYTES}};
    try {
        vorpex::evaluate_arrays(program, shape, inputs, ArrayResult{reinterpret_cast<std::byte*>(out.data()), ResultType::Float64, false, DOUBLES});
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "Division by zero");
    }
}

}  // namespace
