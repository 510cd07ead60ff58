// Instruction listings and constant pools of the code generator, the stack depth it
// measures, and the jump layouts evaluated over every truth combination.
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compiler.hpp"
#include "front/lexer.hpp"
#include "front/parser.hpp"
#include "interp/interpreter.hpp"

namespace {

using vorpex::BuiltinFunction;
using vorpex::CodeGenerator;
using vorpex::Instruction;
using vorpex::Node;
using vorpex::NodeKind;
using vorpex::OpCode;
using vorpex::Program;
using vorpex::TokenKind;
using enum vorpex::OpCode;

const std::vector<std::string_view> XY = {"x", "y"};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

struct Op {
    OpCode code;
    std::uint32_t operand = 0;
};

std::uint32_t call_of(BuiltinFunction id, std::uint32_t argc) { return (static_cast<std::uint32_t>(id) << 16) | argc; }

struct ListingCase {
    std::string_view text;
    std::vector<Op> code;
    std::vector<double> constants;
};

void expect_listing(const Program& program, const std::vector<Op>& code, const std::vector<double>& constants) {
    SCOPED_TRACE("got:\n" + vorpex::disassemble(program));
    ASSERT_EQ(program.code.size(), code.size());
    for (std::size_t i = 0; i < code.size(); ++i) {
        EXPECT_EQ(program.code[i].op, static_cast<std::uint32_t>(code[i].code)) << "instruction " << i;
        EXPECT_EQ(program.code[i].operand, code[i].operand) << "instruction " << i;
    }
    ASSERT_EQ(program.constants.size(), constants.size());
    for (std::size_t i = 0; i < constants.size(); ++i)
        EXPECT_EQ(bits(program.constants[i]), bits(constants[i])) << "constant " << i;
}

TEST(CodeGeneratorListing, ExpressionsOverXAndY) {
    const std::vector<ListingCase> cases = {
        {"x + 1", {{PushVar, 0}, {PushConst, 0}, {Add}, {End}}, {1.0}},
        {"x * 2 + 1", {{PushVar, 0}, {PushConst, 0}, {Mul}, {PushConst, 1}, {Add}, {End}}, {2.0, 1.0}},
        // Constants are not shared, even when equal.
        {"x*2 + y*2", {{PushVar, 0}, {PushConst, 0}, {Mul}, {PushVar, 1}, {PushConst, 1}, {Mul}, {Add}, {End}},
         {2.0, 2.0}},
        {"y", {{PushVar, 1}, {End}}, {}},
        {"1 + 2", {{PushConst, 0}, {End}}, {3.0}},
        {"-0", {{PushConst, 0}, {End}}, {-0.0}},
        {"(1 + 2) * x", {{PushConst, 0}, {PushVar, 0}, {Mul}, {End}}, {3.0}},
        {"0 ? x : y", {{PushVar, 1}, {End}}, {}},
        // Prefix operators; negation multiplies by -1.
        {"-x", {{PushVar, 0}, {PushConst, 0}, {Mul}, {End}}, {-1.0}},
        {"+x", {{PushVar, 0}, {End}}, {}},
        {"!x", {{PushVar, 0}, {Not}, {End}}, {}},
        {"~x", {{PushVar, 0}, {BitNot}, {End}}, {}},
        {"-~!x", {{PushVar, 0}, {Not}, {BitNot}, {PushConst, 0}, {Mul}, {End}}, {-1.0}},
        // Calls: operands in source order, then id << 16 | argc.
        {"sin(x)", {{PushVar, 0}, {Call, 1}, {End}}, {}},
        {"pow(x, y)", {{PushVar, 0}, {PushVar, 1}, {Call, call_of(BuiltinFunction::Pow, 2)}, {End}}, {}},
        {"min(x, y, 1)",
         {{PushVar, 0}, {PushVar, 1}, {PushConst, 0}, {Call, call_of(BuiltinFunction::Min, 3)}, {End}},
         {1.0}},
        {"max(x, 1, y)",
         {{PushVar, 0}, {PushConst, 0}, {PushVar, 1}, {Call, (16u << 16) | 3u}, {End}},
         {1.0}},
        // Jumps, kept where a lazy side calls the C library: relative forward
        // distances from the jump itself.
        {"x && sin(y)",
         {{PushVar, 0}, {JumpIfZero, 6}, {PushVar, 1}, {Call, 1}, {JumpIfZero, 3}, {PushConst, 0}, {Jump, 2},
          {PushConst, 1}, {End}},
         {1.0, 0.0}},
        {"x || sin(y)",
         {{PushVar, 0}, {JumpIfZero, 3}, {PushConst, 0}, {Jump, 7}, {PushVar, 1}, {Call, 1}, {JumpIfZero, 3},
          {PushConst, 1}, {Jump, 2}, {PushConst, 2}, {End}},
         {1.0, 1.0, 0.0}},
        {"x ? sin(y) : 2",
         {{PushVar, 0}, {JumpIfZero, 4}, {PushVar, 1}, {Call, 1}, {Jump, 2}, {PushConst, 0}, {End}},
         {2.0}},
        {"x > 0 ? x : y / x",
         {{PushVar, 0}, {PushConst, 0}, {Gt}, {JumpIfZero, 3}, {PushVar, 0}, {Jump, 4}, {PushVar, 1}, {PushVar, 0},
          {Div}, {End}},
         {0.0}},
        // Nested jumps are patched to their own ends.
        {"x ? (y ? sin(x) : 2) : 3",
         {{PushVar, 0}, {JumpIfZero, 8}, {PushVar, 1}, {JumpIfZero, 4}, {PushVar, 0}, {Call, 1}, {Jump, 2},
          {PushConst, 0}, {Jump, 2}, {PushConst, 1}, {End}},
         {2.0, 3.0}},
        // Quiet sides: no jumps, the operands in source order, then the code.
        {"x && y", {{PushVar, 0}, {PushVar, 1}, {LogicalAnd}, {End}}, {}},
        {"x || y", {{PushVar, 0}, {PushVar, 1}, {LogicalOr}, {End}}, {}},
        {"x ? y : 2", {{PushVar, 0}, {PushVar, 1}, {PushConst, 0}, {Select}, {End}}, {2.0}},
        {"x > 0 ? x : -x",
         {{PushVar, 0}, {PushConst, 0}, {Gt}, {PushVar, 0}, {PushVar, 0}, {PushConst, 1}, {Mul}, {Select}, {End}},
         {0.0, -1.0}},
        {"x ? (y ? 1 : 2) : 3",
         {{PushVar, 0}, {PushVar, 1}, {PushConst, 0}, {PushConst, 1}, {Select}, {PushConst, 2}, {Select}, {End}},
         {1.0, 2.0, 3.0}},
        // A lazy side inside a quiet one's condition changes nothing outside it.
        {"(x ? sin(y) : 2) ? x : y",
         {{PushVar, 0}, {JumpIfZero, 4}, {PushVar, 1}, {Call, 1}, {Jump, 2}, {PushConst, 0}, {PushVar, 0},
          {PushVar, 1}, {Select}, {End}},
         {2.0}},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = vorpex::compile_expression(c.text, XY);
        expect_listing(program, c.code, c.constants);
    }
}

TEST(CodeGeneratorListing, EveryInfixOperatorLeftOperandFirst) {
    const std::vector<std::pair<std::string_view, OpCode>> cases = {
        {"+", Add},  {"-", Sub},  {"*", Mul},  {"/", Div},  {"%", Mod},  {"&", BitAnd},
        {"|", BitOr}, {"^", BitXor}, {"<<", Shl}, {">>", Shr}, {"==", Eq}, {"!=", Ne},
        {"<", Lt},   {"<=", Le},  {">", Gt},   {">=", Ge},
    };
    for (const auto& [spelling, code] : cases) {
        SCOPED_TRACE(std::string(spelling));
        const Program program = vorpex::compile_expression("y " + std::string(spelling) + " x", XY);
        expect_listing(program, {{PushVar, 1}, {PushVar, 0}, {code}, {End}}, {});
    }
}

// Trees the parser never builds (it folds a prefix operator over a constant), given
// straight to the generator, which appends no End of its own.
TEST(CodeGeneratorListing, HandBuiltTreeWithoutFolding) {
    std::vector<Node> nodes(3);
    nodes[0].kind = NodeKind::Constant;
    nodes[0].value = 2.0;
    nodes[1].kind = NodeKind::Unary;
    nodes[1].op = static_cast<std::uint32_t>(TokenKind::Minus);
    nodes[1].child0 = 0;
    nodes[2].kind = NodeKind::Unary;
    nodes[2].op = static_cast<std::uint32_t>(TokenKind::Plus);
    nodes[2].child0 = 1;
    Program program;
    CodeGenerator generator(nodes, program);
    generator.generate(2);
    expect_listing(program, {{PushConst, 0}, {PushConst, 1}, {Mul}}, {2.0, -1.0});
    EXPECT_EQ(generator.max_depth(), 2u);
}

std::uint32_t max_depth_of(std::string_view text) {
    vorpex::Parser parser(vorpex::Lexer(text).tokenize(), XY);
    const std::uint32_t root = parser.parse_expression();
    Program program;
    CodeGenerator generator(parser.nodes, program);
    generator.generate(root);
    return generator.max_depth();
}

// The measured depth must be exact: the driver refuses programs by it. Each jump
// form leaves one value on every path, so chains of them must not drift upwards.
TEST(CodeGeneratorDepth, MaximumAlongEveryPath) {
    const std::vector<std::pair<std::string_view, std::uint32_t>> cases = {
        {"1", 1},
        {"x", 1},
        {"-x", 2},
        {"x + y", 2},
        {"x + y + x + y", 2},
        {"x + (y + (x + y))", 4},
        {"x * y + x * y", 3},
        {"sin(x)", 1},
        {"max(x, y, x, y, x, y, x, y)", 8},
        {"max(x, y, x, y, x, y, x, y) + x", 8},
        {"x + max(x, y, x, y, x, y, x, y)", 9},
        {"x + max(x, y + (x + y))", 5},
        // Jumps: every side calls the C library (sin(y) needs as much as y).
        {"x ? sin(y) : x", 1},
        {"x ? y + (x + sin(y)) : x", 3},
        {"x ? sin(y) : x + (y + x)", 3},
        {"(x + y) ? sin(y) : x", 2},
        {"(x ? sin(y) : x) + (x ? sin(y) : x) + (x ? sin(y) : x) + (x ? sin(y) : x)", 2},
        {"x && sin(y)", 1},
        {"x || sin(y)", 1},
        {"(x && sin(y)) + (x || sin(y)) + (x && sin(y)) + (x || sin(y))", 2},
        {"x + (y + (x && sin(y)))", 3},
        {"x + (y + (x || (sin(y) + x)))", 4},
        {"x ? (y ? (x ? sin(y) : x) : x) : x", 1},
        // Without jumps the condition and the first side stay on the stack.
        {"x ? y : x", 3},
        {"x ? y + (x + y) : x", 4},
        {"x ? y : x + (y + x)", 5},
        {"(x ? y : x) + (x ? y : x) + (x ? y : x)", 4},
        {"x && y", 2},
        {"x + (y + (x || (y + x)))", 5},
        {"x ? (y ? 1 : 2) : 3", 4},
        {"x ? 3 : (y ? 1 : 2)", 5},
    };
    // The program records the same depth, found again from its code (shape_of), which
    // sizes the column path's scratch.
    for (const auto& [text, depth] : cases) {
        EXPECT_EQ(max_depth_of(text), depth) << text;
        EXPECT_EQ(vorpex::compile_expression(text, XY).shape.stack_depth, depth) << text;
    }
}

// The jump layouts and the branch-free forms, nested in each other, evaluate like the
// C++ operators over every truth combination, NaN and -0.0 included (NaN is true, -0.0
// false). Each text is compiled as written, where every side is quiet and no jump is
// left, and with each variable v read as pow(v, 1), which is v bit for bit but calls
// the C library, so that every conditional with a variable in a lazy side keeps its jumps.
TEST(CodeGeneratorJumps, NestedLayoutsEvaluateLikeTheOperators) {
    auto t = [](double v) { return v != 0.0; };
    auto b = [](bool v) { return v ? 1.0 : 0.0; };
    struct Case {
        std::string_view text;
        std::function<double(double, double)> value;
    };
    const std::vector<Case> cases = {
        {"x && y", [&](double x, double y) { return b(t(x) && t(y)); }},
        {"x || y", [&](double x, double y) { return b(t(x) || t(y)); }},
        {"x ? y : 7", [&](double x, double y) { return t(x) ? y : 7.0; }},
        {"x && y || x", [&](double x, double y) { return b((t(x) && t(y)) || t(x)); }},
        {"!x || y && x", [&](double x, double y) { return b(!t(x) || (t(y) && t(x))); }},
        {"(x || y) && !(x && y)", [&](double x, double y) { return b((t(x) || t(y)) && !(t(x) && t(y))); }},
        {"x ? (y ? 1 : 2) : (y ? 3 : 4)", [&](double x, double y) { return t(x) ? (t(y) ? 1.0 : 2.0) : (t(y) ? 3.0 : 4.0); }},
        {"x ? 5 : y ? 6 : 8", [&](double x, double y) { return t(x) ? 5.0 : (t(y) ? 6.0 : 8.0); }},
        {"(x && y ? x || y : y || x) + 10 * (x ? y && x : 3)",
         [&](double x, double y) {
             return (t(x) && t(y) ? b(t(x) || t(y)) : b(t(y) || t(x))) + 10.0 * (t(x) ? b(t(y) && t(x)) : 3.0);
         }},
        {"max(x && y, x || y, x ? 2 : 3) - min(y ? x : 4, 5)",
         [&](double x, double y) {
             const double m = std::max({b(t(x) && t(y)), b(t(x) || t(y)), t(x) ? 2.0 : 3.0});
             return m - std::min(t(y) ? x : 4.0, 5.0);
         }},
    };
    const double NaN = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> values = {0.0, -0.0, 1.0, -2.5, NaN};
    auto through_pow = [](std::string_view text) {
        auto letter = [&](std::size_t i) { return i < text.size() && std::isalpha(static_cast<unsigned char>(text[i])); };
        std::string lazy;
        for (std::size_t i = 0; i < text.size(); ++i) {
            const bool variable = (text[i] == 'x' || text[i] == 'y') && !letter(i - 1) && !letter(i + 1);
            lazy += variable ? std::string("pow(") + text[i] + ", 1)" : std::string(1, text[i]);
        }
        return lazy;
    };
    for (const Case& c : cases) {
      for (const bool lazy : {false, true}) {
        const std::string text = lazy ? through_pow(c.text) : std::string(c.text);
        SCOPED_TRACE(text);
        const Program program = vorpex::compile_expression(text, XY);
        ASSERT_EQ(program.shape.has_jumps, lazy);
        if (!lazy) {
            ASSERT_GT(program.shape.branch_free_conditionals, 0u);
        }
        for (double x : values) {
            for (double y : values) {
                const double inputs[2] = {x, y};
                const double got = vorpex::ScalarInterpreter::run(program, inputs);
                const double want = c.value(x, y);
                if (std::isnan(want))
                    EXPECT_TRUE(std::isnan(got)) << "x=" << x << " y=" << y;
                else
                    EXPECT_EQ(bits(got), bits(want)) << "x=" << x << " y=" << y << " got " << got;
            }
        }
      }
    }
}

}  // namespace

namespace {

// Which conditionals lose their jumps: those whose lazy operands are quiet and short.
// The condition and the left side of && and || never matter.
TEST(CodeGeneratorForm, QuietShortSidesLoseTheirJumps) {
    const std::vector<std::string_view> ABC = {"a", "b", "c", "x"};
    struct Case {
        std::string_view text;
        bool jumps;
        std::uint32_t branch_free;
    };
    const std::vector<Case> cases = {
        {"a > 0.5 ? a : -a", false, 1},
        {"a > b && b > c", false, 1},
        {"a < 0.25 || b > 0.75", false, 1},
        {"x == 0 ? 0 : 1/x", true, 0},        // a division by a variable
        {"b != 0 && a/b > 1", true, 0},
        {"c ? a / 2 : b", false, 1},          // by a non-zero constant
        {"c ? a / 0.5e-300 : b", false, 1},
        {"c ? a % 2 : b", true, 0},           // fmod, a C library call
        {"c ? sin(a) : b", true, 0},
        {"c ? b : pow(a, 2)", true, 0},
        {"c ? sqrt(a) + min(abs(a), round(b)) : b", false, 1},
        {"c ? (a & 7) << 2 : ~b ^ c", false, 1},
        {"a / b > 1 ? a : b", false, 1},      // the condition may fail
        {"sin(a) > 0 && b", false, 1},        // so may the left side
        {"a || b / c", true, 0},
        {"c ? (a ? b : c) : (b ? a : c)", false, 3},
        {"c ? (a ? b / c : c) : b", true, 0},  // the inner one keeps its jumps
        {"c ? (a && b / c) : b", true, 0},
        {"(a ? b / c : c) ? a : b", true, 1},  // inside a condition it does not matter
        // Eight instructions a side (a b Mul c a Mul Add Not); nine are too many.
        {"c ? !(a * b + c * a) : b", false, 1},
        {"c ? b : a * b + c * a + b", true, 0},
        {"a && !(a * b + c * a)", false, 1},
        {"a && a * b + c * a + b", true, 0},
        {"c ? -a * -b : b", false, 1},         // -x takes two instructions
        {"c ? -a * -b * -c : b", true, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = vorpex::compile_expression(c.text, ABC);
        EXPECT_EQ(program.shape.has_jumps, c.jumps);
        EXPECT_EQ(program.shape.branch_free_conditionals, c.branch_free);
    }
}

// A conditional that would take the stack past its limit without jumps keeps them, so
// every text that compiled with jumps still compiles.
TEST(CodeGeneratorForm, NoRoomOnTheStackKeepsTheJumps) {
    auto nested = [](std::size_t pending) {
        std::string text;
        for (std::size_t k = 0; k < pending; ++k) text += "x + (";
        text += "x ? y : x";
        text += std::string(pending, ')');
        return text;
    };
    // At depth d the jumping form needs d + 1 values, the branch-free one d + 3.
    const Program fits = vorpex::compile_expression(nested(vorpex::MAX_STACK_VALUES - 3), XY);
    EXPECT_FALSE(fits.shape.has_jumps);
    EXPECT_EQ(max_depth_of(nested(vorpex::MAX_STACK_VALUES - 3)), vorpex::MAX_STACK_VALUES);
    const Program kept = vorpex::compile_expression(nested(vorpex::MAX_STACK_VALUES - 1), XY);
    EXPECT_TRUE(kept.shape.has_jumps);
    EXPECT_EQ(kept.shape.branch_free_conditionals, 0u);
    EXPECT_EQ(max_depth_of(nested(vorpex::MAX_STACK_VALUES - 1)), vorpex::MAX_STACK_VALUES);
}

}  // namespace
