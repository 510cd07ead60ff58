// The block interpreter against the scalar interpreter: the column path must give the
// scalar results bit for bit (the bitwise right-operand rule aside), and the element
// path must evaluate only what each element reaches.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <thread>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"

namespace {

using vorpex::BlockInterpreter;
using vorpex::Program;
using vorpex::ScalarInterpreter;

const std::vector<std::string_view> NAMES{"x", "y", "z"};

const std::vector<double> SPECIAL_VALUES{
    0.0, -0.0, 1.0, -1.0, 2.5, -2.5, 0.5, 3.0, 7.0, -8.0, 63.0, 64.0, 1e19, -1e19,
    9223372036854775808.0, 18446744073709551616.0, 4.9406564584124654e-324, -2.2250738585072014e-308,
    std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    std::numeric_limits<double>::quiet_NaN(), 0.49999999999999994, 1e300, 123.456,
};

bool has_jump(const Program& program) {
    for (const auto& in : program.code)
        if (vorpex::is_jump(in.op)) return true;
    return false;
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

// Three columns that pair the special values in many combinations.
struct Columns {
    explicit Columns(std::size_t count) {
        for (std::size_t k = 0; k < NAMES.size(); ++k) {
            data[k].resize(count);
            for (std::size_t i = 0; i < count; ++i)
                data[k][i] = SPECIAL_VALUES[(i * (k + 1) + i / SPECIAL_VALUES.size() * k) % SPECIAL_VALUES.size()];
            pointers[k] = data[k].data();
        }
    }
    std::vector<double> row(std::size_t i) const { return {data[0][i], data[1][i], data[2][i]}; }

    std::vector<double> data[3];
    const double* pointers[3];
};

struct Outcome {
    bool failed = false;
    std::string message;  // of the first failing element, in element order
    std::vector<double> values;
};

Outcome run_block(const Program& program, const Columns& columns, std::size_t count) {
    Outcome outcome;
    outcome.values.assign(count, 0.0);
    try {
        BlockInterpreter::run(program, count, outcome.values.data(), columns.pointers);
    } catch (const std::runtime_error& e) {
        outcome.failed = true;
        outcome.message = e.what();
    }
    return outcome;
}

Outcome run_scalar(const Program& program, const Columns& columns, std::size_t count) {
    Outcome outcome;
    for (std::size_t i = 0; i < count; ++i) {
        try {
            outcome.values.push_back(ScalarInterpreter::run(program, columns.row(i).data()));
        } catch (const std::runtime_error& e) {
            if (!outcome.failed) outcome.message = e.what();
            outcome.failed = true;
            outcome.values.push_back(0.0);
        }
    }
    return outcome;
}

void expect_paths_agree(const Program& program, std::size_t count) {
    const Columns columns(count);
    const Outcome block = run_block(program, columns, count);
    const Outcome scalar = run_scalar(program, columns, count);
    // A block fails exactly when some element divides by zero. With jumps the error is
    // that of the first failing element; straight-line code reports the first failing
    // instruction over the whole block instead.
    ASSERT_EQ(block.failed, scalar.failed);
    if (block.failed) {
        if (has_jump(program)) {
            EXPECT_EQ(block.message, scalar.message);
        }
        return;
    }
    for (std::size_t i = 0; i < count; ++i)
        ASSERT_TRUE(same(block.values[i], scalar.values[i]))
            << "element " << i << ": column " << block.values[i] << " scalar " << scalar.values[i];
}

void expect_paths_agree(const std::string& expression, std::size_t count) {
    SCOPED_TRACE(expression);
    expect_paths_agree(vorpex::compile_expression(expression, NAMES), count);
}

TEST(ColumnPath, AgreesWithScalarOnEveryOperation) {
    const char* expressions[] = {
        "x*2+y", "x-y", "x*y", "x/(y*y+1)", "x%3", "x % (abs(y)+1)", "x&3", "x|min(y,1e18)", "x^min(y,1e18)",
        "x<<y", "x>>y", "x<<3", "-8>>x", "~x", "!x", "-x", "+x", "x==y", "x!=y", "x<y", "x<=y", "x>y", "x>=y",
        "sin(x)", "cos(x)", "tan(x)", "asin(x)", "acos(x)", "atan(x)", "sqrt(x)", "pow(x,y)", "log(x)",
        "log10(x)", "exp(x)", "abs(x)", "floor(x)", "ceil(x)", "round(x)", "min(x)", "max(x)", "min(x,y)",
        "max(x,y)", "min(x,y,z,1,x,y,z,-1)", "max(z,y,x,0,-0)", "pow(min(x,y,z), max(x,2))", "x",
        "7", "sqrt(x*x+y*y)", "(x<y)&(y<z)", "~~x + !!y", "x*y+z*x-y",
    };
    // pow(e, 1) is e itself, and its C library call moves the whole program to the
    // 128-bit kernels.
    for (const char* expression : expressions)
        for (const std::string& text : {std::string(expression), "pow(" + std::string(expression) + ", 1)"})
            for (std::size_t count : {std::size_t{1}, std::size_t{5}, std::size_t{97}}) expect_paths_agree(text, count);
}

// Random straight-line expressions: every operator and function, nested at random.
// The right operand of &, | and ^ is kept below 2^63, where both paths agree.
class ExpressionMaker {
public:
    ExpressionMaker(std::uint64_t seed, bool branching) : rng_(seed), branching_(branching) {}

    std::string make(int depth) {
        if (depth == 0 || pick(4) == 0) return leaf();
        static const char* binary[] = {"+", "-", "*", "/", "%", "<<", ">>", "==", "!=", "<", "<=", ">", ">="};
        static const char* bitwise[] = {"&", "|", "^"};
        static const char* unary[] = {"-", "!", "~", "+"};
        static const char* functions[] = {"sin", "cos", "tan", "asin", "acos", "atan", "sqrt",
                                          "log", "log10", "exp", "abs", "floor", "ceil", "round"};
        std::string text;
        if (branching_ && pick(3) == 0) {
            static const char* logical[] = {"&&", "||", " and ", " or "};
            if (pick(2) == 0) join(text, {"(", make(depth - 1), "?", make(depth - 1), ":", make(depth - 1), ")"});
            else join(text, {"(", make(depth - 1), logical[pick(4)], make(depth - 1), ")"});
            return text;
        }
        switch (pick(6)) {
            case 0:
            case 1: join(text, {"(", make(depth - 1), binary[pick(13)], make(depth - 1), ")"}); break;
            case 2: join(text, {"(", make(depth - 1), bitwise[pick(3)], "min(", make(depth - 1), ",1e18))"}); break;
            case 3: join(text, {unary[pick(4)], "(", make(depth - 1), ")"}); break;
            case 4: join(text, {functions[pick(14)], "(", make(depth - 1), ")"}); break;
            default: {
                const char* name = pick(3) == 0 ? "pow" : pick(2) == 0 ? "min" : "max";
                const int argc = name[0] == 'p' ? 2 : 1 + pick(8);
                join(text, {name, "(", make(depth - 1)});
                for (int k = 1; k < argc; ++k) join(text, {",", make(depth - 1)});
                text.append(")");
            }
        }
        return text;
    }

private:
    int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::string leaf() {
        static const char* leaves[] = {"x", "y", "z", "0", "1", "2.5", "3", "1e19", "0.5"};
        return leaves[pick(9)];
    }
    static void join(std::string& text, std::initializer_list<std::string> parts) {
        for (const std::string& part : parts) text.append(part);
    }
    std::mt19937_64 rng_;
    bool branching_;
};

void expect_random_programs_agree(bool branching) {
    ExpressionMaker maker(20261218, branching);
    int compiled = 0;
    for (int i = 0; i < 400; ++i) {
        const std::string expression = maker.make(5);
        SCOPED_TRACE(expression);
        try {
            const Program program = vorpex::compile_expression(expression, NAMES);
            ++compiled;
            expect_paths_agree(program, 61);
        } catch (const std::runtime_error&) {
            // Constant sub-expressions may divide by zero at compile time.
        }
    }
    EXPECT_GT(compiled, 300);
}

TEST(ColumnPath, AgreesWithScalarOnRandomPrograms) { expect_random_programs_agree(false); }

TEST(ElementPath, AgreesWithScalarOnRandomProgramsWithJumps) { expect_random_programs_agree(true); }

TEST(ColumnPath, BitwiseRightOperandAtOrAbove2To63ConvertsAsSigned) {
    const Program program = vorpex::compile_expression("x & y", NAMES);
    const double x[] = {-1.0, -1.0, -1.0};
    const double y[] = {18446744073709551616.0, 9223372036854775808.0, 1e19};
    const double* columns[] = {x, y, y};
    double out[3];
    BlockInterpreter::run(program, 3, out, columns);
    // Column path: every out-of-range right operand becomes -2^63.
    EXPECT_EQ(out[0], -9223372036854775808.0);
    EXPECT_EQ(out[1], -9223372036854775808.0);
    EXPECT_EQ(out[2], -9223372036854775808.0);
    // Scalar rule: 2^64 and above give 0, [2^63, 2^64) converts as unsigned.
    const double scalar_values[][3] = {{x[0], y[0], 0}, {x[1], y[1], 0}, {x[2], y[2], 0}};
    EXPECT_EQ(ScalarInterpreter::run(program, scalar_values[0]), 0.0);
    EXPECT_EQ(ScalarInterpreter::run(program, scalar_values[1]), -9223372036854775808.0);
    EXPECT_EQ(ScalarInterpreter::run(program, scalar_values[2]), 1e19 - 18446744073709551616.0);

    // The element path, taken for any program with a jump, follows the scalar rule.
    const Program with_jump = vorpex::compile_expression("z ? x & y : 0", NAMES);
    const double z[] = {1.0, 1.0, 1.0};
    const double* jump_columns[] = {x, y, z};
    BlockInterpreter::run(with_jump, 3, out, jump_columns);
    EXPECT_EQ(out[0], 0.0);
    EXPECT_EQ(out[1], -9223372036854775808.0);
    EXPECT_EQ(out[2], 1e19 - 18446744073709551616.0);
}

// Flags and small integers take a vector path; values at and past +-2^51 and NaN
// sit among them so that groups of four mix both kinds.
TEST(ColumnPath, BitwiseOnSmallIntegersAgreesWithScalar) {
    const double limit = 2251799813685248.0;  // 2^51
    std::mt19937_64 rng(7);
    std::uniform_real_distribution<double> wide(-limit * 1.001, limit * 1.001);
    std::uniform_int_distribution<int> small(-9, 9);
    std::vector<double> x(1003), y(1003);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = i % 3 == 0 ? wide(rng) : small(rng) + (i % 5) * 0.25;
        y[i] = i % 7 == 0 ? wide(rng) : small(rng);
    }
    const double specials[] = {limit, -limit, limit - 1, -limit + 1, -0.0, std::nan(""), 1e19};
    for (std::size_t k = 0; k < std::size(specials); ++k) {
        x[100 * k + 1] = specials[k];
        y[100 * k + 50] = specials[k];
    }
    const double* columns[] = {x.data(), y.data(), y.data()};
    std::vector<double> out(x.size());
    for (const char* expression : {"x & y", "x | y", "x ^ y", "x & 6", "-3 | y", "(x < y) & (y < 1)",
                                   "pow(x & y, 1)", "pow(x | y, 1)", "pow(x ^ y, 1)"}) {
        SCOPED_TRACE(expression);
        const Program program = vorpex::compile_expression(expression, NAMES);
        BlockInterpreter::run(program, x.size(), out.data(), columns);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const double values[] = {x[i], y[i], y[i]};
            const double expected = y[i] >= 9223372036854775808.0 ? out[i] : ScalarInterpreter::run(program, values);
            ASSERT_TRUE(same(out[i], expected)) << "element " << i << ": " << x[i] << ", " << y[i];
        }
    }
}

TEST(ColumnPath, ZeroDivisorAnywhereFailsBeforeWriting) {
    struct Case {
        const char* expression;
        const char* message;
        double first_value;
    };
    // % and pow call the C library, so those cases run on the 128-bit kernels.
    const Case cases[] = {{"x / y", "Division by zero", 0.5},
                          {"x % y", "Modulo by zero", 1.0},
                          {"pow(x / y, 1)", "Division by zero", 0.5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        const Program program = vorpex::compile_expression(c.expression, NAMES);
        std::vector<double> x(4096, 1.0), y(4096, 2.0);
        y[4095] = -0.0;
        const double* columns[] = {x.data(), y.data(), y.data()};
        std::vector<double> out(4096, 42.0);
        try {
            BlockInterpreter::run(program, 4096, out.data(), columns);
            FAIL() << "no error";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
        for (double v : out) ASSERT_EQ(v, 42.0);
        // A NaN divisor is not zero.
        y[4095] = std::numeric_limits<double>::quiet_NaN();
        BlockInterpreter::run(program, 4096, out.data(), columns);
        EXPECT_TRUE(std::isnan(out[4095]));
        EXPECT_EQ(out[0], c.first_value);
    }
}

TEST(ColumnPath, ConstantAndVariableProgramsFillTheOutput) {
    const double x[] = {1.5, -0.0, 3.0};
    const double* columns[] = {x, x, x};
    double out[3];
    BlockInterpreter::run(vorpex::compile_expression("2*3", NAMES), 3, out, columns);
    for (double v : out) EXPECT_EQ(v, 6.0);
    BlockInterpreter::run(vorpex::compile_expression("x", NAMES), 3, out, columns);
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(same(out[i], x[i]));
    BlockInterpreter::run(vorpex::compile_expression("1+2", {}), 1, out, nullptr);
    EXPECT_EQ(out[0], 3.0);
}

// A call's constant operands are read from columns that the thread keeps filled from
// block to block: each program must read its own constants at every length, whatever
// constants and lengths came before; a block with more constants than are kept, and a
// block longer than a kept column or too short for one, fill their own. pow(min(x, -0.0), -1) and
// pow(min(x, 0.0), -1) differ where x is positive (-inf and inf), so a column kept for
// the one must not serve the other.
TEST(ColumnPath, ConstantOperandsOfCallsAtEveryLengthAndOrder) {
    const std::vector<std::pair<std::string, std::size_t>> steps = {
        {"pow(x, 2.5)", 300},
        {"pow(x, 2.5)", 4096},
        {"pow(x, 2.5)", 3},
        {"pow(min(x, -0.0), -1)", 4096},
        {"pow(min(x, 0.0), -1)", 4096},
        {"pow(min(x, -0.0), -1)", 17},
        {"pow(min(x, -0.0), -1)", 257},
        {"pow(y, 1.5) + pow(z, 3.5)", 4096},
        {"max(x, 4.5, y, 5.5)", 4096},
        {"pow(x, 2.5)", 4096},
        {"min(x, 1, y, 5, 4, 3, 6, z)", 4096},  // five constants at once, one more than are kept
        {"max(z, 6, 5, 4, 3, 2, 1)", 1000},
        {"pow(x, 2.5) - min(y, 0.5)", 20000},
        {"pow(x, 2.5)", 4096},
    };
    std::thread([&] {
        for (const auto& [expression, count] : steps) {
            SCOPED_TRACE(testing::Message() << expression << " over " << count);
            Program program = vorpex::compile_expression(expression, NAMES);
            program.compiled_loop = nullptr;  // the interpreter's columns: a compiled loop reads constants itself
            expect_paths_agree(program, count);
        }
    }).join();
}

// x + (y + (z + (x + ...))) over `values` operands needs all of them on the stack at
// once; with a condition in front it takes the branching path.
std::string right_nested_sum(int values) {
    static const char* const TERMS[] = {"x", "y", "z"};
    std::string text;
    for (int k = 0; k + 1 < values; ++k) text += std::string(TERMS[k % 3]) + " + (";
    text += TERMS[(values - 1) % 3];
    return text + std::string(static_cast<std::size_t>(values - 1), ')');
}

// The buffer holds the columns the deepest program so far needed at its block's
// length, and no more; a fresh thread starts with none.
TEST(ColumnPath, ScratchBufferGrowsToTheDepthTheProgramsNeed) {
    struct Step {
        const char* expression;
        std::size_t count;
        std::size_t capacity_after;
    };
    const std::vector<std::vector<Step>> threads = {
        {{"x*2+y", 4096, 4096 * 2},  // depth 2
         {"x*2+y", 904, 4096 * 2},
         {"x + (y + (z + x))", 4096, 4096 * 4},
         {"x > 0 ? x + (y + (z + (x + y))) : 1", 4096, 4096 * 5},
         {"x*2+y", 4096, 4096 * 5}},
        {{"x + (y + (z + x))", 5, 5 * 4}, {"x*2+y", 9, 5 * 4}, {"x*2+y", 11, 11 * 2}},
        {{"sin(x)", 4096, 4096 * 1}, {"2*3", 4096, 4096 * 1}},
    };
    for (const std::vector<Step>& steps : threads) {
        std::thread([&steps] {
            EXPECT_EQ(vorpex::scratch_capacity_of_this_thread(), 0u);
            const Columns columns(4096);
            std::vector<double> out(4096);
            for (const Step& step : steps) {
                SCOPED_TRACE(testing::Message() << step.expression << " over " << step.count);
                // The interpreter's own buffer: a compiled loop uses none.
                Program program = vorpex::compile_expression(step.expression, NAMES);
                program.compiled_loop = nullptr;
                BlockInterpreter::run(program, step.count, out.data(), columns.pointers);
                EXPECT_EQ(vorpex::scratch_capacity_of_this_thread(), step.capacity_after);
            }
        }).join();
    }
}

// The scratch buffer is never cleared: a program must read only the columns it wrote
// in this block, whatever earlier programs left in the buffer or in the columns past
// its own depth. Each program runs on one thread after others of other depths and
// lengths, whose values stand at other places in the buffer.
TEST(ColumnPath, DeepProgramsAfterShallowOnesOnOneThread) {
    const std::vector<std::string> expressions = {
        "x*2+y",
        right_nested_sum(200),
        "sin(x) + cos(y)",
        "max(x, 2, y) - min(1, " + right_nested_sum(100) + ", -1)",  // constants broadcast into columns
        "x > y ? " + right_nested_sum(120) + " : y - (" + right_nested_sum(90) + ")",
        right_nested_sum(256),
        "z ? (x && y) : (x || " + right_nested_sum(60) + ")",
        "x",
    };
    std::thread([&] {
        for (std::size_t count : {std::size_t{3}, std::size_t{4096}, std::size_t{1000}, std::size_t{4095}})
            for (const std::string& expression : expressions) expect_paths_agree(expression, count);
    }).join();
}

TEST(ElementPath, UntakenBranchesDoNotFail) {
    const Program program = vorpex::compile_expression("x > 0 ? 1 / x : 0", NAMES);
    const double x[] = {2.0, 0.0, -0.0, -4.0, 4.0};
    const double* columns[] = {x, x, x};
    double out[5];
    BlockInterpreter::run(program, 5, out, columns);
    const double expected[] = {0.5, 0.0, 0.0, 0.0, 0.25};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], expected[i]);

    const Program guarded = vorpex::compile_expression("x != 0 && 1 % x", NAMES);
    BlockInterpreter::run(guarded, 5, out, columns);
    const double truth[] = {1.0, 0.0, 0.0, 1.0, 1.0};
    for (int i = 0; i < 5; ++i) EXPECT_EQ(out[i], truth[i]);
}

TEST(ElementPath, ReachedZeroDivisorFailsAtTheFirstSuchElement) {
    const Program program = vorpex::compile_expression("y > 0 ? x / y : x % y", NAMES);
    const double x[] = {1.0, 2.0, 3.0, 4.0};
    const double y[] = {2.0, 4.0, 0.0, 0.0};
    const double* columns[] = {x, y, y};
    double out[4] = {-1.0, -1.0, -1.0, -1.0};
    try {
        BlockInterpreter::run(program, 4, out, columns);
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Modulo by zero");
    }
    // The elements before the failing one are already written; the rest are not.
    EXPECT_EQ(out[0], 0.5);
    EXPECT_EQ(out[1], 0.5);
    EXPECT_EQ(out[2], -1.0);
    EXPECT_EQ(out[3], -1.0);
}

TEST(ElementPath, AgreesWithScalarOnConditionals) {
    for (const char* expression : {"x > 0 ? x : -x", "x && y || z", "x ? y ? 1 : 2 : z ? 3 : 4", "not x or y and z",
                                   "(x < y ? x : y) + (x || 0) * 2"})
        expect_paths_agree(expression, 50);
}

}  // namespace
