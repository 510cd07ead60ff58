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
        // Jumps: relative forward distances from the jump itself.
        {"x && y",
         {{PushVar, 0}, {JumpIfZero, 5}, {PushVar, 1}, {JumpIfZero, 3}, {PushConst, 0}, {Jump, 2}, {PushConst, 1},
          {End}},
         {1.0, 0.0}},
        {"x || y",
         {{PushVar, 0}, {JumpIfZero, 3}, {PushConst, 0}, {Jump, 6}, {PushVar, 1}, {JumpIfZero, 3}, {PushConst, 1},
          {Jump, 2}, {PushConst, 2}, {End}},
         {1.0, 1.0, 0.0}},
        {"x ? y : 2", {{PushVar, 0}, {JumpIfZero, 3}, {PushVar, 1}, {Jump, 2}, {PushConst, 0}, {End}}, {2.0}},
        {"x > 0 ? x : -x",
         {{PushVar, 0}, {PushConst, 0}, {Gt}, {JumpIfZero, 3}, {PushVar, 0}, {Jump, 4}, {PushVar, 0}, {PushConst, 1},
          {Mul}, {End}},
         {0.0, -1.0}},
        // Nested jumps are patched to their own ends.
        {"x ? (y ? 1 : 2) : 3",
         {{PushVar, 0}, {JumpIfZero, 7}, {PushVar, 1}, {JumpIfZero, 3}, {PushConst, 0}, {Jump, 2}, {PushConst, 1},
          {Jump, 2}, {PushConst, 2}, {End}},
         {1.0, 2.0, 3.0}},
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
        {"x ? y : x", 1},
        {"x ? y + (x + y) : x", 3},
        {"x ? y : x + (y + x)", 3},
        {"(x + y) ? y : x", 2},
        {"(x ? y : x) + (x ? y : x) + (x ? y : x) + (x ? y : x)", 2},
        {"x && y", 1},
        {"x || y", 1},
        {"(x && y) + (x || y) + (x && y) + (x || y)", 2},
        {"x + (y + (x && y))", 3},
        {"x + (y + (x || (y + x)))", 4},
        {"x ? (y ? (x ? y : x) : x) : x", 1},
    };
    // The program records the same depth, found again from its code (shape_of), which
    // sizes the column path's scratch.
    for (const auto& [text, depth] : cases) {
        EXPECT_EQ(max_depth_of(text), depth) << text;
        EXPECT_EQ(vorpex::compile_expression(text, XY).shape.stack_depth, depth) << text;
    }
}

// The jump layouts, nested in each other, evaluate like the C++ operators over every
// truth combination, NaN and -0.0 included (NaN is true, -0.0 false).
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
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = vorpex::compile_expression(c.text, XY);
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

}  // namespace
