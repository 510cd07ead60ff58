// ScalarInterpreter::run on hand-assembled programs: every opcode, the 64-bit integer
// conversions, NaN and signed zeros, both errors, jumps and calls.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "program/scalar_operations.hpp"
#include "program/program.hpp"
#include "interp/interpreter.hpp"

namespace {

using vorpex::BuiltinFunction;
using vorpex::Instruction;
using vorpex::OpCode;
using vorpex::Program;
using vorpex::ScalarInterpreter;
using enum vorpex::OpCode;

const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
// 2^63 and 2^64 are powers of two, so both are exact doubles and expectations such as 1e19 - TWO64
// come out exact. They are the first values past the signed and the unsigned 64-bit range.
constexpr double TWO63 = 9223372036854775808.0;
constexpr double TWO64 = 18446744073709551616.0;
// The one result that to_signed64 gives for NaN and for everything outside the signed range, as
// the conversion table below checks.
constexpr std::int64_t INT64_LOWEST = std::numeric_limits<std::int64_t>::min();

// Comparing the representation tells 0.0 from -0.0, which == treats as equal.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Same double, bit for bit; any NaN matches any NaN.
::testing::AssertionResult same_double(double got, double want) {
    // NaNs are accepted before the bits are compared, so neither sign nor payload of a NaN matters
    // here. Signed zeros are still told apart.
    if ((std::isnan(got) && std::isnan(want)) || bits(got) == bits(want)) return ::testing::AssertionSuccess();
    // std::hex stays set on the stream, so the second bit pattern prints in hexadecimal too; it
    // does not change how the doubles print.
    return ::testing::AssertionFailure() << "got " << got << " (0x" << std::hex << bits(got) << "), want " << want
                                         << " (0x" << bits(want) << ")";
}

// Builds a program instruction by instruction; every constant gets its own entry.
class Assembler {
public:
    // The value is appended first, so size() - 1 is its own index: the third constant gets operand
    // 2 even if it equals an earlier one.
    Assembler& constant(double value) {
        program_.constants.push_back(value);
        return emit(PushConst, static_cast<std::uint32_t>(program_.constants.size() - 1));
    }
    // The slot indexes the values given to run(), so a program using slot 2 needs at least three
    // of them.
    Assembler& variable(std::uint32_t slot) { return emit(PushVar, slot); }
    // Nothing is checked here: the test itself must keep the stack balanced and the jump distances
    // right. Instructions without an operand carry 0.
    Assembler& emit(OpCode op, std::uint32_t operand = 0) {
        program_.code.push_back(Instruction{static_cast<std::uint32_t>(op), operand});
        return *this;
    }
    // The function id goes into the upper 16 bits and the argument count into the lower 16, so
    // argc must stay below 65536 or it would change the id. The arguments must already have been
    // pushed, the first one deepest.
    Assembler& call(BuiltinFunction id, std::uint32_t argc) {
        return emit(Call, (static_cast<std::uint32_t>(id) << 16) | argc);
    }
    // Finishes the program. End is appended before shape_of runs, so the shape describes the
    // complete code. Call it once, as the last step of a chain: a second call would append another
    // End.
    Program end() {
        emit(End);
        program_.shape = vorpex::shape_of(program_.code);
        return program_;
    }

private:
    Program program_;
};

// Only the pointer is passed on, not the number of values, so the caller must supply a value for
// every slot the program reads. The empty default suits programs without PushVar.
double run(const Program& program, const std::vector<double>& values = {}) {
    return ScalarInterpreter::run(program, values.data());
}

// Turns the outcome into a string, so one comparison checks both that the program failed and with
// which message. A program that succeeds gives a text that matches no expected message, and an
// exception of another type escapes and fails the test.
std::string run_error(const Program& program, const std::vector<double>& values = {}) {
    try {
        run(program, values);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(ScalarInterpreterBasics, EndPushConstAndPushVar) {
    // End on an empty stack delivers +0.0; the bitwise comparison would reject -0.0.
    EXPECT_TRUE(same_double(run(Assembler().end()), 0.0));
    EXPECT_TRUE(same_double(run(Assembler().constant(2.5).end()), 2.5));
    // The sign of zero must survive both the constant table and the stack.
    EXPECT_TRUE(same_double(run(Assembler().constant(-0.0).end()), -0.0));
    EXPECT_TRUE(same_double(run(Assembler().variable(2).end(), {1.0, 2.0, 3.0}), 3.0));
    // End delivers the top value, whatever lies below it.
    EXPECT_TRUE(same_double(run(Assembler().variable(0).constant(7.0).end(), {1.0}), 7.0));
}

// All 256 stack values are usable: push 256 distinct values, then fold them with Sub
// from the top, which would give a different result if any value were lost.
TEST(ScalarInterpreterBasics, FullStackOf256Values) {
    Assembler assembler;
    for (int k = 0; k < 256; ++k) assembler.constant(k + 1);
    // Each Sub takes its right operand from the top: 255 - 256 = -1, then 254 - (-1) = 255, then
    // 253 - 255 = -2. After 255 of them one value is left, and every step is exact because the
    // numbers are small integers.
    for (int k = 0; k < 255; ++k) assembler.emit(Sub);
    // 1 - (2 - (3 - ... - 256)) = -128
    EXPECT_TRUE(same_double(run(assembler.end()), -128.0));
}

// One operator applied to two operands, with the result expected bit for bit, or any NaN where NaN
// is expected.
struct BinaryCase {
    OpCode op;
    double left;
    double right;
    double result;
};

// Runs every case as its own small program. The left operand is pushed first and so lies below the
// right one; swapping them would break Sub, Div, Mod, the shifts and the ordered comparisons. A
// failing case is reported by operator and operands, and the rest still run.
void expect_binary(const std::vector<BinaryCase>& cases) {
    for (const BinaryCase& c : cases) {
        const Program program = Assembler().constant(c.left).constant(c.right).emit(c.op).end();
        EXPECT_TRUE(same_double(run(program), c.result))
            << vorpex::opcode_name(c.op) << "(" << c.left << ", " << c.right << ")";
    }
}

TEST(ScalarInterpreterOpcodes, Arithmetic) {
    // The signs of zero results are part of the expectation: -0.0 + 0.0 is +0.0, but -0.0 - 0.0
    // stays -0.0. A divisor of NaN or infinity is no error; only zero divisors fail, and
    // ZeroDivisors covers those.
    expect_binary({
        {Add, 1.5, 2.25, 3.75},
        {Add, -0.0, -0.0, -0.0},
        {Add, -0.0, 0.0, 0.0},
        {Add, INF, -INF, NaN},
        {Sub, 5.0, 3.0, 2.0},
        {Sub, 0.0, 0.0, 0.0},
        {Sub, -0.0, 0.0, -0.0},
        {Mul, 4.0, -2.5, -10.0},
        {Mul, 0.0, -1.0, -0.0},
        {Mul, 0.0, INF, NaN},
        {Div, 6.0, 3.0, 2.0},
        {Div, 1.0, 3.0, 1.0 / 3.0},
        {Div, 1.0, NaN, NaN},
        {Div, 1.0, INF, 0.0},
        {Div, -1.0, INF, -0.0},
        {Div, NaN, 2.0, NaN},
        // fmod: the sign of the left operand, a magnitude below the right one.
        {Mod, -7.0, 3.0, -1.0},
        {Mod, 7.0, -3.0, 1.0},
        {Mod, 5.5, 2.0, 1.5},
        {Mod, -6.0, 3.0, -0.0},
        {Mod, 5.0, INF, 5.0},
        {Mod, INF, 2.0, NaN},
        {Mod, 5.0, NaN, NaN},
    });
}

// IEEE comparisons: +0 equals -0, NaN compares false except with Ne.
TEST(ScalarInterpreterOpcodes, Comparisons) {
    // The results must be exactly 1.0 or +0.0, as a false that came out as -0.0 would not match.
    // Each operator has a true case, a false one and one with NaN.
    expect_binary({
        {Eq, 0.0, -0.0, 1.0}, {Eq, 1.0, 2.0, 0.0},  {Eq, NaN, NaN, 0.0},  {Eq, 1.0, NaN, 0.0},
        {Ne, 0.0, -0.0, 0.0}, {Ne, 1.0, 2.0, 1.0},  {Ne, NaN, NaN, 1.0},  {Ne, NaN, 1.0, 1.0},
        {Lt, 1.0, 2.0, 1.0},  {Lt, 2.0, 1.0, 0.0},  {Lt, -0.0, 0.0, 0.0}, {Lt, NaN, 1.0, 0.0},
        {Le, 2.0, 2.0, 1.0},  {Le, 3.0, 2.0, 0.0},  {Le, -0.0, 0.0, 1.0}, {Le, 1.0, NaN, 0.0},
        {Gt, 2.0, 1.0, 1.0},  {Gt, 1.0, 2.0, 0.0},  {Gt, INF, 1e308, 1.0}, {Gt, NaN, 1.0, 0.0},
        {Ge, 2.0, 2.0, 1.0},  {Ge, 1.0, 2.0, 0.0},  {Ge, 0.0, -0.0, 1.0}, {Ge, NaN, NaN, 0.0},
    });
}

// The left operand converts with to_signed64, the right one of And, Or and Xor with
// to_unsigned64, the shift count by its low six bits; results round to nearest.
TEST(ScalarInterpreterOpcodes, IntegerOperations) {
    // This is 2^64 - 2048. As an unsigned integer its bits are 0xFFFFFFFFFFFFF800, which read as
    // signed give the -2048 expected below.
    const double largest_below_two64 = 18446744073709549568.0;
    // The two sides differ from 2^63 on: 1e19 on the right keeps its bits and reads back as 1e19 -
    // 2^64, while on the left it becomes -2^63. From 2^64 on the right operand is 0, so 5 | 2e19
    // is 5. A count of -1 shifts by 63 and 65 by 1. Shr copies the sign, so NaN, converted to
    // -2^63, shifted by 62 gives -2. Doubles near 2^60 lie 256 apart, so 2^60 + 384 is halfway
    // between + 256 and + 512 and goes to the even + 512.
    expect_binary({
        {BitAnd, 6.9, 3.9, 2.0},
        {BitAnd, -1.0, 12.0, 12.0},
        {BitAnd, 5.0, NaN, 0.0},
        {BitAnd, -1.0, TWO63, -TWO63},
        {BitOr, -1.5, 0.0, -1.0},
        {BitOr, 0.0, 1e19, 1e19 - TWO64},
        {BitOr, 1e19, 0.0, -TWO63},
        {BitOr, 5.0, 2e19, 5.0},
        {BitOr, 5.0, TWO64, 5.0},
        {BitOr, 5.0, INF, 5.0},
        {BitOr, 0.0, TWO63, -TWO63},
        {BitOr, 0.0, largest_below_two64, -2048.0},
        {BitOr, 0.0, -INF, -TWO63},
        {BitOr, 0.0, -1e19, -TWO63},
        {BitOr, -0.0, -0.0, 0.0},
        {BitOr, 1152921504606846976.0, 1.0, 1152921504606846976.0},
        {BitOr, 1152921504606846976.0, 384.0, 1152921504606847488.0},  // tie, to even
        {BitXor, 5.0, 3.0, 6.0},
        {BitXor, -1.0, 0.0, -1.0},
        {BitXor, 0.0, 1e19, 1e19 - TWO64},
        {BitXor, 1e19, 1e19, 1e19 - TWO63},  // only the sign bit differs
        {Shl, 1.0, 3.0, 8.0},
        {Shl, 1.0, 63.0, -TWO63},
        {Shl, 1.0, 64.0, 1.0},
        {Shl, 1.0, -1.0, -TWO63},
        {Shl, 3.0, 62.0, -TWO63 + 4611686018427387904.0},
        {Shl, 1.0, 3.9, 8.0},
        {Shl, 3.0, NaN, 3.0},
        {Shl, 3.0, TWO63 + 8192.0, 3.0},
        {Shl, 3.0, 1e19, 3.0},
        {Shl, 1.0, 18446744073709549568.0, 1.0},
        {Shr, -8.0, 1.0, -4.0},
        {Shr, -1.0, 63.0, -1.0},
        {Shr, -TWO63, 63.0, -1.0},
        {Shr, 1024.0, 65.0, 512.0},
        {Shr, 7.0, 0.0, 7.0},
        {Shr, NaN, 62.0, -2.0},
    });
}

TEST(ScalarInterpreterOpcodes, NotAndBitNot) {
    // Only the two zeros give 1.0. A tiny subnormal and NaN both count as true, so Not gives 0.0
    // for them.
    const std::vector<std::pair<double, double>> not_cases = {
        {0.0, 1.0}, {-0.0, 1.0}, {5.0, 0.0}, {-1e-320, 0.0}, {NaN, 0.0}, {INF, 0.0},
    };
    for (const auto& [x, want] : not_cases)
        EXPECT_TRUE(same_double(run(Assembler().constant(x).emit(Not).end()), want)) << "Not " << x;
    // The operand is truncated toward zero first, and then ~v equals -v - 1: 1.7 becomes 1 and
    // gives -2, while -1.7 becomes -1 and gives 0. Values out of range become -2^63 and so end at
    // 2^63 like NaN. For 2^63 - 1024 the exact result ends in 785 and rounds to the neighbouring
    // double ending in 784.
    const std::vector<std::pair<double, double>> bitnot_cases = {
        {0.0, -1.0}, {-0.0, -1.0}, {1.7, -2.0}, {-1.7, 0.0}, {-1.0, 0.0},
        {NaN, TWO63},  // ~(-2^63) = 2^63 - 1, which rounds to 2^63
        {1e30, TWO63}, {-TWO63, TWO63}, {INF, TWO63}, {TWO63 - 1024.0, -9223372036854774784.0},
    };
    for (const auto& [x, want] : bitnot_cases)
        EXPECT_TRUE(same_double(run(Assembler().constant(x).emit(BitNot).end()), want)) << "BitNot " << x;
}

TEST(ScalarInterpreterConversions, Signed64AndUnsigned64) {
    // One input with the result of both conversions, so that the table shows where they part.
    struct Case {
        double x;
        std::int64_t as_signed;
        std::uint64_t as_unsigned;
    };
    // The bits of INT64_LOWEST read as unsigned.
    const std::uint64_t lowest_bits = 0x8000000000000000ull;
    // Below 2^63, and for NaN, the unsigned result is the signed one's bits: -1.9 truncates to -1,
    // which is all ones. From 2^63 up to 2^64 it is the value itself, and from 2^64 on it is 0,
    // while the signed result stays at INT64_LOWEST.
    const std::vector<Case> cases = {
        {0.0, 0, 0},
        {-0.0, 0, 0},
        {1.9, 1, 1},
        {-1.9, -1, 0xFFFFFFFFFFFFFFFFull},
        {0.999, 0, 0},
        {-0.999, 0, 0},
        {4.9406564584124654e-324, 0, 0},
        {9223372036854774784.0, 9223372036854774784, 9223372036854774784ull},  // largest below 2^63
        {-TWO63, INT64_LOWEST, lowest_bits},
        {-9223372036854777856.0, INT64_LOWEST, lowest_bits},  // next below -2^63
        {TWO63, INT64_LOWEST, lowest_bits},
        {1e19, INT64_LOWEST, 10000000000000000000ull},
        {18446744073709549568.0, INT64_LOWEST, 0xFFFFFFFFFFFFF800ull},  // largest below 2^64
        {TWO64, INT64_LOWEST, 0},
        {1e300, INT64_LOWEST, 0},
        {INF, INT64_LOWEST, 0},
        {-1e19, INT64_LOWEST, lowest_bits},
        {-INF, INT64_LOWEST, lowest_bits},
        {NaN, INT64_LOWEST, lowest_bits},
        {-NaN, INT64_LOWEST, lowest_bits},
    };
    for (const Case& c : cases) {
        // The conversions are called directly, without a program, so the integers are compared
        // before any rounding back to double.
        EXPECT_EQ(vorpex::to_signed64(c.x), c.as_signed) << c.x;
        EXPECT_EQ(vorpex::to_unsigned64(c.x), c.as_unsigned) << c.x;
    }
}

TEST(ScalarInterpreterErrors, ZeroDivisors) {
    struct Case {
        OpCode op;
        double left;
        double right;
        std::string message;
    };
    // A zero divisor of either sign fails whatever the left operand is, even where IEEE arithmetic
    // would give NaN, as for 0 / 0 or NaN / 0.
    const std::vector<Case> cases = {
        {Div, 1.0, 0.0, "Division by zero"},  {Div, 1.0, -0.0, "Division by zero"},
        {Div, 0.0, 0.0, "Division by zero"},  {Div, NaN, 0.0, "Division by zero"},
        {Mod, 1.0, 0.0, "Modulo by zero"},    {Mod, 1.0, -0.0, "Modulo by zero"},
        {Mod, INF, 0.0, "Modulo by zero"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(run_error(Assembler().constant(c.left).constant(c.right).emit(c.op).end()), c.message)
            << vorpex::opcode_name(c.op) << "(" << c.left << ", " << c.right << ")";
    // A tiny divisor is not zero.
    EXPECT_EQ(run_error(Assembler().constant(1.0).constant(4.9406564584124654e-324).emit(Div).end()), "(no error)");
}

// The first zero divisor in execution order decides; one on a path not taken is
// never reached.
TEST(ScalarInterpreterErrors, OnlyExecutedInstructionsFail) {
    // Computes (x % y) / y. With y = 0 both operators have a zero divisor, so the message shows
    // which of them ran first.
    const Program mod_then_div = Assembler()
                                     .variable(0)
                                     .variable(1)
                                     .emit(Mod)
                                     .variable(1)
                                     .emit(Div)
                                     .end();
    EXPECT_EQ(run_error(mod_then_div, {1.0, 0.0}), "Modulo by zero");
    // 0 x; 1 JumpIfZero 5 (to 6); 2 1; 3 0; 4 Div; 5 Jump 2 (to 7); 6 2; 7 End
    const Program guarded = Assembler()
                                .variable(0)
                                .emit(JumpIfZero, 5)
                                .constant(1.0)
                                .constant(0.0)
                                .emit(Div)
                                .emit(Jump, 2)
                                .constant(2.0)
                                .end();
    // With x = 0 the jump goes from 1 to 6, past the Div, and 2 is the result. With x = 1
    // execution falls through to 1 / 0.
    EXPECT_TRUE(same_double(run(guarded, {0.0}), 2.0));
    EXPECT_EQ(run_error(guarded, {1.0}), "Division by zero");
}

// JumpIfZero pops its condition on both outcomes and jumps on either zero only.
// 0 7; 1 cond; 2 JumpIfZero 3 (to 5); 3 100; 4 Add; 5 End
TEST(ScalarInterpreterJumps, JumpIfZeroPopsAndTestsForZeroOnly) {
    const std::vector<std::pair<double, double>> cases = {
        {0.0, 7.0}, {-0.0, 7.0}, {1.0, 107.0}, {NaN, 107.0}, {-INF, 107.0}, {1e-320, 107.0},
    };
    for (const auto& [condition, want] : cases) {
        // The 7 below the condition reveals a missing pop. If the condition stayed on the stack, a
        // taken jump would deliver the zero instead of 7, and for condition 1 the Add would give 1
        // + 100 = 101 instead of 107.
        const Program program =
            Assembler().constant(7.0).variable(0).emit(JumpIfZero, 3).constant(100.0).emit(Add).end();
        EXPECT_TRUE(same_double(run(program, {condition}), want)) << condition;
    }
}

// Distances count from the jump itself: 0 5; 1 Jump 2 (to 3); 2 1; 3 End.
TEST(ScalarInterpreterJumps, JumpDistanceIsFromTheJump) {
    // Distance 2 skips one instruction and distance 1 skips none. Counted from the instruction
    // after the jump, 2 would land beyond End here, and the 1 in the next check would skip the
    // push and give 5.
    EXPECT_TRUE(same_double(run(Assembler().constant(5.0).emit(Jump, 2).constant(1.0).end()), 5.0));
    EXPECT_TRUE(same_double(run(Assembler().constant(5.0).emit(Jump, 1).constant(1.0).end()), 1.0));
    // A jump may land on the final End.
    EXPECT_TRUE(same_double(run(Assembler().constant(5.0).variable(0).emit(JumpIfZero, 2).constant(1.0).end(), {0.0}),
                            5.0));
}

// The listing of «x > 0 ? x : -x»: NaN takes the else branch, -0 gives +0.
TEST(ScalarInterpreterJumps, ConditionalListing) {
    // By index: 0 x; 1 0; 2 Gt; 3 JumpIfZero 3 (to 6); 4 x; 5 Jump 4 (to 9); 6 x; 7 -1; 8 Mul; 9
    // End. Inserting an instruction between a jump and its target means changing that jump's
    // distance.
    const Program program = Assembler()
                                .variable(0)
                                .constant(0.0)
                                .emit(Gt)
                                .emit(JumpIfZero, 3)
                                .variable(0)
                                .emit(Jump, 4)
                                .variable(0)
                                .constant(-1.0)
                                .emit(Mul)
                                .end();
    // Negation is a multiplication by -1, and 0 is not greater than 0, so an input of +0.0 also
    // takes the else branch and comes out as -0.0.
    const std::vector<std::pair<double, double>> cases = {
        {3.0, 3.0}, {-3.0, 3.0}, {-0.0, 0.0}, {0.0, -0.0}, {NaN, NaN}, {-INF, INF},
    };
    for (const auto& [x, want] : cases) EXPECT_TRUE(same_double(run(program, {x}), want)) << x;
}

// A call with its arguments in source order and the expected result. call_program does not read
// the result.
struct CallCase {
    BuiltinFunction id;
    std::vector<double> args;
    double result;
};

// Pushes the arguments from first to last and takes the count from the same vector, so the call's
// argument count always matches what was pushed.
Program call_program(const CallCase& c) {
    Assembler assembler;
    for (double a : c.args) assembler.constant(a);
    return assembler.call(c.id, static_cast<std::uint32_t>(c.args.size())).end();
}

TEST(ScalarInterpreterCalls, EveryFunction) {
    using enum BuiltinFunction;
    // Where the expectation is itself a library call, such as std::sin(0.5), the match must still
    // be bit for bit, so an implementation that rounds differently in the last place fails here.
    // Invalid arguments, such as the square root of -1, give NaN and not an error.
    const std::vector<CallCase> cases = {
        {Sin, {0.5}, std::sin(0.5)},
        {Sin, {-0.0}, -0.0},
        {Cos, {0.5}, std::cos(0.5)},
        {Tan, {0.5}, std::tan(0.5)},
        {Asin, {0.5}, std::asin(0.5)},
        {Asin, {2.0}, NaN},
        {Acos, {0.5}, std::acos(0.5)},
        {Atan, {-3.0}, std::atan(-3.0)},
        {Sqrt, {2.0}, std::sqrt(2.0)},
        {Sqrt, {-1.0}, NaN},
        {Sqrt, {-0.0}, -0.0},
        {Pow, {2.0, 10.0}, 1024.0},
        {Pow, {2.0, 3.0}, 8.0},  // first argument is the base
        {Pow, {3.0, 2.0}, 9.0},
        {Pow, {-8.0, 1.0 / 3.0}, NaN},
        {Log, {10.0}, std::log(10.0)},
        {Log, {0.0}, -INF},
        {Log, {-1.0}, NaN},
        {Log10, {1000.0}, 3.0},
        {Exp, {1.0}, std::exp(1.0)},
        {Exp, {1000.0}, INF},
        {Abs, {-3.5}, 3.5},
        {Abs, {-0.0}, 0.0},
        {Abs, {-INF}, INF},
        {Abs, {NaN}, NaN},
        {Floor, {-1.5}, -2.0},
        {Floor, {-0.0}, -0.0},
        {Ceil, {-1.5}, -1.0},
        {Ceil, {-0.5}, -0.0},
        {Round, {2.5}, 3.0},
        {Round, {-2.5}, -3.0},
        {Round, {0.49999999999999994}, 0.0},
        {Round, {-0.4}, -0.0},
        {Round, {4503599627370497.0}, 4503599627370497.0},  // 2^52 + 1
        // Strict comparisons from the left: NaN first wins, a later NaN is skipped,
        // the earlier of equal values stays.
        {Min, {NaN, 1.0}, NaN},
        {Min, {1.0, NaN}, 1.0},
        {Min, {0.0, -0.0}, 0.0},
        {Min, {-0.0, 0.0}, -0.0},
        {Max, {0.0, -0.0}, 0.0},
        {Max, {-0.0, 0.0}, -0.0},
        {Max, {NaN, 1.0}, NaN},
        {Max, {1.0, NaN, 3.0}, 3.0},
        {Min, {4.0}, 4.0},
        {Min, {8.0, 7.0, 6.0, 5.0, 4.0, 3.0, 2.0, 1.0}, 1.0},
        {Min, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}, 1.0},
        {Max, {1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0}, 8.0},
        {Max, {8.0, 7.0, 6.0, 5.0, 9.0, 3.0, 2.0, 1.0}, 9.0},
    };
    // The failure message reads args[0], so every case needs at least one argument.
    for (const CallCase& c : cases)
        EXPECT_TRUE(same_double(run(call_program(c)), c.result))
            << vorpex::builtin_name(c.id) << " of " << c.args.size() << " argument(s), first " << c.args[0];
}

// Round is round-half-away-from-zero for every double, like the C library's round.
TEST(ScalarInterpreterCalls, RoundAgreesWithTheCLibrary) {
    // These are the values where rounding by adding 0.5 and taking the floor goes wrong:
    // 0.49999999999999994 + 0.5 rounds up to 1.0, although the answer is 0. 4503599627370495.5 is
    // 2^52 - 0.5, and from 2^52 on doubles have no fraction left.
    std::vector<double> values = {0.5, -0.5, 1.5, -1.5, 0.49999999999999994, -0.49999999999999994,
                                  4503599627370495.5, -4503599627370495.5, 4503599627370496.0, 9007199254740991.0,
                                  1e300, -1e-300, 4.9406564584124654e-324, INF, -INF, 0.0, -0.0};
    // A step of 0.125 is exact in binary, so the loop meets every half between -6 and 6 precisely
    // and includes 6 itself.
    for (double v = -6.0; v <= 6.0; v += 0.125) values.push_back(v);
    for (double v : values)
        EXPECT_TRUE(same_double(run(call_program({BuiltinFunction::Round, {v}, 0.0})), std::round(v))) << v;
    EXPECT_TRUE(std::isnan(run(call_program({BuiltinFunction::Round, {NaN}, 0.0}))));
}

// A call takes exactly its argument count off the stack and leaves its result where
// the first argument was.
TEST(ScalarInterpreterCalls, PopsExactlyItsArguments) {
    // 7, pow(1, 2), Add: 8
    const Program pow_then_add =
        Assembler().constant(7.0).constant(1.0).constant(2.0).call(BuiltinFunction::Pow, 2).emit(Add).end();
    // If the call removed only one argument, the 1 would remain under the result and Add would
    // give 1 + 1 = 2.
    EXPECT_TRUE(same_double(run(pow_then_add), 8.0));
    // 100 - min(5, 3, 9) = 97, the call's operands read as (id << 16) | argc
    const Program min_then_sub = Assembler()
                                     .constant(100.0)
                                     .constant(5.0)
                                     .constant(3.0)
                                     .constant(9.0)
                                     .call(BuiltinFunction::Min, 3)
                                     .emit(Sub)
                                     .end();
    // A call that took only two arguments would compute min(3, 9) and leave the 5 below it, giving
    // 5 - 3 = 2.
    EXPECT_TRUE(same_double(run(min_then_sub), 97.0));
    // One-argument functions read only the top value.
    const Program sqrt_then_sub =
        Assembler().constant(10.0).constant(16.0).call(BuiltinFunction::Sqrt, 1).emit(Sub).end();
    // sqrt(16) = 4 replaces the 16, and the 10 below is untouched: 10 - 4 = 6.
    EXPECT_TRUE(same_double(run(sqrt_then_sub), 6.0));
}

}  // namespace
