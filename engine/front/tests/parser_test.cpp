// The parser's node vectors, operator precedence and associativity, constant folding
// (signed zeros, NaN, the 64-bit integer conversion) and every parser error.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "front/lexer.hpp"
#include "front/parser.hpp"

namespace {

using vorpex::BuiltinFunction;
using vorpex::Lexer;
using vorpex::Node;
using vorpex::NodeKind;
using vorpex::Parser;
using vorpex::TokenKind;

// Lexes and parses small texts and compares the nodes, the stop position or the error message with
// hand-written expectations. Constructing a Parsed runs both stages and keeps the parser with the
// strings it views, so a test reads root, nodes and pos afterwards; a refused text makes the
// constructor throw, and parse_error turns that into a message. Tree tests compare whole nodes
// with records made by small builder functions, while fold tests look at the root constant alone.
// NaN, INF and TWO63 serve as expected values in the fold tables.
const double NaN = std::numeric_limits<double>::quiet_NaN();
const double INF = std::numeric_limits<double>::infinity();
// One more than the largest signed 64-bit integer. 2^63 - 1 has no exact double and rounds up to
// this, which is why "~1e30" is expected to give TWO63: 1e30 converts to -2^63, and its complement
// is 2^63 - 1.
constexpr double TWO63 = 9223372036854775808.0;

// Separates -0.0 from 0.0, which == treats as equal. Two NaNs may differ in their bits, so
// expect_folds handles an expected NaN apart.
std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }

// Parses one expression; the parser views the text and the names, so both live here.
struct Parsed {
    // The lexer gets the member text, not the parameter, so the token texts point into this
    // object. Copying or moving a Parsed could leave those views on the other object's strings;
    // the tests construct each one in place.
    Parsed(std::string text_, std::vector<std::string> names_ = {"x", "y"})
        : text(std::move(text_)), names(std::move(names_)), parser(Lexer(text).tokenize(), views()) {
        // Trailing tokens cause no exception here: "x y" parses as x and leaves pos at 1. A test
        // that needs the whole text consumed has to check pos itself.
        root = parser.parse_expression();
    }
    // The returned vector is temporary in the constructor, but its elements point into names, so
    // names must not change while the parser is in use.
    std::vector<std::string_view> views() const { return {names.begin(), names.end()}; }
    const Node& root_node() const { return parser.nodes[root]; }

    // Declaration order is also initialisation order: text and names have to stand before parser,
    // whose initialiser reads both.
    std::string text;
    std::vector<std::string> names;
    Parser parser;
    // An index into parser.nodes, and not necessarily the last one: after "1+2" the root is 0
    // although node 1 still exists.
    std::uint32_t root = 0;
};

// Node::op stores the token kind as a plain 32-bit number, so expectations need this conversion
// before they can be compared.
std::uint32_t op(TokenKind kind) { return static_cast<std::uint32_t>(kind); }

// Node{} zeroes the whole record. The builders below set just the fields their kind uses, and
// expect_same_node then requires zero in the rest.
Node constant(double value) {
    Node node{};
    node.kind = NodeKind::Constant;
    node.value = value;
    return node;
}
// Here child0 is a position in the list of names, whereas in the other kinds the children are node
// indexes.
Node variable(std::uint32_t slot) {
    Node node{};
    node.kind = NodeKind::Variable;
    node.child0 = slot;
    return node;
}
Node unary(TokenKind kind, std::uint32_t operand) {
    Node node{};
    node.kind = NodeKind::Unary;
    node.op = op(kind);
    node.child0 = operand;
    return node;
}
Node binary(TokenKind kind, std::uint32_t left, std::uint32_t right) {
    Node node{};
    node.kind = NodeKind::Binary;
    node.op = op(kind);
    node.child0 = left;
    node.child1 = right;
    return node;
}
// The op field is filled in although the kind alone identifies the node, because the parser stores
// Question there and every field is compared.
Node ternary(std::uint32_t condition, std::uint32_t then_branch, std::uint32_t else_branch) {
    Node node{};
    node.kind = NodeKind::Ternary;
    node.op = op(TokenKind::Question);
    node.child0 = condition;
    node.child1 = then_branch;
    node.child2 = else_branch;
    return node;
}
// The arguments are node indexes in call order. There may be at most MAX_CALL_ARGS of them, the
// size of the array they are copied into; slots past argc stay zero.
Node call(BuiltinFunction id, std::initializer_list<std::uint32_t> args) {
    Node node{};
    node.kind = NodeKind::Call;
    node.func = static_cast<std::uint32_t>(id);
    node.argc = static_cast<std::uint8_t>(args.size());
    std::size_t k = 0;
    for (std::uint32_t arg : args) node.args[k++] = arg;
    return node;
}

// Every field, unused ones included: they must be zero.
void expect_same_node(const Node& actual, const Node& expected) {
    EXPECT_EQ(actual.kind, expected.kind);
    // By bits, so a folded -0.0 does not match 0.0, and a node that is no constant must hold
    // exactly +0.0.
    EXPECT_EQ(bits(actual.value), bits(expected.value));
    EXPECT_EQ(actual.op, expected.op);
    EXPECT_EQ(actual.child0, expected.child0);
    EXPECT_EQ(actual.child1, expected.child1);
    EXPECT_EQ(actual.child2, expected.child2);
    EXPECT_EQ(actual.func, expected.func);
    EXPECT_EQ(actual.argc, expected.argc);
    // Compares the full array, including the slots past argc.
    EXPECT_EQ(actual.args, expected.args);
}

// The nodes are listed in the order in which the parser appends them, and root is the index that
// parse_expression returns.
struct TreeCase {
    std::string text;
    std::vector<std::string> names;
    std::vector<Node> nodes;
    std::uint32_t root;
};

// Fixes the layout of the tree as well as its meaning: appending nodes in another order, or
// storing a folded result elsewhere, fails here even if the expression still has the same value.
TEST(ParserTree, NodeVectorsAndRoots) {
    using enum TokenKind;
    const std::vector<std::string> xy = {"x", "y"};
    // Indexes follow the order of appending, and each use of a variable gets its own node. "x + y
    // * x" appends x, y and x as 0 to 2, then the product of 1 and 2 as 3, then the sum of 0 and 3
    // as 4. In "x + 2 * 3" the fold writes 6.0 into node 1 and leaves the 3 at node 2, so the sum
    // refers to 0 and 1 but is itself node 3.
    const std::vector<TreeCase> cases = {
        // The fold lands in the left operand's node; the right one stays behind.
        {"1+2", xy, {constant(3.0), constant(2.0)}, 0},
        {"y", xy, {variable(1)}, 0},
        {"-x", xy, {variable(0), unary(Minus, 0)}, 1},
        {"+x", xy, {variable(0), unary(Plus, 0)}, 1},
        {"!x", xy, {variable(0), unary(Bang, 0)}, 1},
        {"not x", xy, {variable(0), unary(Bang, 0)}, 1},
        {"~x", xy, {variable(0), unary(Tilde, 0)}, 1},
        {"+5", xy, {constant(5.0)}, 0},
        {"-(5)", xy, {constant(-5.0)}, 0},
        {"x ? y : 2", xy, {variable(0), variable(1), constant(2.0), ternary(0, 1, 2)}, 3},
        {"max(x, 1)", xy, {variable(0), constant(1.0), call(BuiltinFunction::Max, {0, 1})}, 2},
        {"min(x)", xy, {variable(0), call(BuiltinFunction::Min, {0})}, 1},
        {"pow(y, x)", xy, {variable(1), variable(0), call(BuiltinFunction::Pow, {0, 1})}, 2},
        // A folded call appends a new node; its argument stays behind.
        {"sqrt(4)", xy, {constant(4.0), constant(2.0)}, 1},
        {"max(1, 2, 3)", xy, {constant(1.0), constant(2.0), constant(3.0), constant(3.0)}, 3},
        // A constant condition selects its branch without a Ternary node.
        {"0 ? x : y", xy, {constant(0.0), variable(0), variable(1)}, 2},
        {"a ? b : c ? d : e",
         {"a", "b", "c", "d", "e"},
         {variable(0), variable(1), variable(2), variable(3), variable(4), ternary(2, 3, 4), ternary(0, 1, 5)},
         6},
        {"a ? b ? c : d : e",
         {"a", "b", "c", "d", "e"},
         {variable(0), variable(1), variable(2), variable(3), ternary(1, 2, 3), variable(4), ternary(0, 4, 5)},
         6},
        // No folding unless both operands are constants.
        {"0 && x", xy, {constant(0.0), variable(0), binary(AndAnd, 0, 1)}, 2},
        {"x * 0", xy, {variable(0), constant(0.0), binary(Star, 0, 1)}, 2},
        {"x / 0", xy, {variable(0), constant(0.0), binary(Slash, 0, 1)}, 2},
        // Left-associative chains and precedence.
        {"x - y - x", xy, {variable(0), variable(1), binary(Minus, 0, 1), variable(0), binary(Minus, 2, 3)}, 4},
        {"x + y * x", xy, {variable(0), variable(1), variable(0), binary(Star, 1, 2), binary(Plus, 0, 3)}, 4},
        {"x * y + x", xy, {variable(0), variable(1), binary(Star, 0, 1), variable(0), binary(Plus, 2, 3)}, 4},
        {"x || y && x", xy, {variable(0), variable(1), variable(0), binary(AndAnd, 1, 2), binary(OrOr, 0, 3)}, 4},
        {"x or y and x", xy, {variable(0), variable(1), variable(0), binary(AndAnd, 1, 2), binary(OrOr, 0, 3)}, 4},
        {"-x * y", xy, {variable(0), unary(Minus, 0), variable(1), binary(Star, 1, 2)}, 3},
        // Constant sub-expressions fold inside a non-constant tree.
        {"x + 2 * 3", xy, {variable(0), constant(6.0), constant(3.0), binary(Plus, 0, 1)}, 3},
        // Names match without regard to case; the first matching slot wins.
        {"x", {"X", "x"}, {variable(0)}, 0},
        {"RATE + rate", {"Rate"}, {variable(0), variable(0), binary(Plus, 0, 1)}, 2},
        {"sin(sin)", {"sin"}, {variable(0), call(BuiltinFunction::Sin, {0})}, 1},
        {"SIN (x)", xy, {variable(0), call(BuiltinFunction::Sin, {0})}, 1},
        {"inf", {"INF"}, {variable(0)}, 0},
    };
    for (const TreeCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed parsed(c.text, c.names);
        // Without this check, a parser that stopped early could pass with a correct tree for just
        // the beginning of the text.
        EXPECT_EQ(parsed.parser.tokens[parsed.parser.pos].kind, End);
        EXPECT_EQ(parsed.root, c.root);
        // Guards the indexing below and also catches leftover nodes that the row does not list. It
        // is fatal in the test body, so the rows after a mismatch do not run.
        ASSERT_EQ(parsed.parser.nodes.size(), c.nodes.size());
        for (std::size_t i = 0; i < c.nodes.size(); ++i) {
            SCOPED_TRACE("node " + std::to_string(i));
            expect_same_node(parsed.parser.nodes[i], c.nodes[i]);
        }
    }
}

// One operator of every infix level, loosest first, waits at once in the precedence
// loop's packed word; the last "||" then unwinds them all. The tree must be that of the
// fully parenthesised text, kinds up to OrOr's included.
TEST(ParserTree, EveryInfixLevelWaitingAtOnce) {
    // Twelve distinct variables, so a swapped operand shows up in a slot number, and no constants,
    // so nothing folds. Both texts come to 12 Variable and 11 Binary nodes.
    const std::vector<std::string> names{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"};
    // Once k has been read, ten operators from "||" to "*" are waiting. The second "||" binds no
    // tighter than any of them, so they combine from "*" back to the first "||", and that result
    // becomes the left operand of the last one.
    const Parsed bare("a || b && c | d ^ e & f == g < h << i + j * k || l", names);
    // Parentheses leave no nodes of their own, which is why the two vectors can be compared index
    // by index.
    const Parsed grouped("(a || (b && (c | (d ^ (e & (f == (g < (h << (i + (j * k)))))))))) || l", names);
    EXPECT_EQ(bare.parser.tokens[bare.parser.pos].kind, TokenKind::End);
    EXPECT_EQ(bare.root, grouped.root);
    ASSERT_EQ(bare.parser.nodes.size(), grouped.parser.nodes.size());
    for (std::size_t i = 0; i < bare.parser.nodes.size(); ++i) {
        SCOPED_TRACE("node " + std::to_string(i));
        expect_same_node(bare.parser.nodes[i], grouped.parser.nodes[i]);
    }
    EXPECT_EQ(bare.root_node().op, op(TokenKind::OrOr));
}

TEST(ParserTree, StopsAtTheFirstTokenThatCannotContinue) {
    // The numbers are token indexes, not byte offsets. In "x ? y : x y" the tokens up to the
    // second x are 0 to 4, so parsing stops at 5; in "(1))" the unmatched parenthesis is token 3.
    const std::vector<std::pair<std::string, std::uint64_t>> cases = {
        {"x y", 1}, {"1)", 1}, {"(1))", 3}, {"x ? y : x y", 5}, {"sin(x) 2", 4},
    };
    for (const auto& [text, pos] : cases) {
        const Parsed parsed(text);
        EXPECT_EQ(parsed.parser.pos, pos) << text;
    }
}

struct FoldCase {
    std::string text;
    double value;
};

// Demands that the root itself is a Constant, so an operation left unfolded fails before its value
// is read. That check is fatal for this function and skips the rest of the table.
void expect_folds(const std::vector<FoldCase>& cases) {
    for (const FoldCase& c : cases) {
        SCOPED_TRACE(c.text);
        const Parsed parsed(c.text);
        ASSERT_EQ(parsed.root_node().kind, NodeKind::Constant);
        const double value = parsed.root_node().value;
        // Any NaN satisfies an expected NaN, whatever its sign and payload bits; other values must
        // match bit for bit.
        if (std::isnan(c.value))
            EXPECT_TRUE(std::isnan(value)) << value;
        else
            EXPECT_EQ(bits(value), bits(c.value)) << value << " expected " << c.value;
    }
}

// Each row separates two neighbouring levels or shows the associativity of one: the
// other reading gives a different value.
TEST(ParserFolding, PrecedenceAndAssociativity) {
    // The "^" operator is exclusive or, not a power: 2^3 is binary 10 xor 11, which is 1. In "1 <<
    // 2 < 3" the shift comes first, and 4 < 3 gives 0; the other grouping would shift 1 by 1 and
    // give 2. In "2 & 2 == 2" the comparison comes first, leaving 2 & 1, which is 0. In "1 | 2 ^ 3
    // & 4" the steps are 3 & 4 = 0, 2 ^ 0 = 2 and 1 | 2 = 3.
    expect_folds({
        {"2+3*4", 14.0},
        {"(2+3)*4", 20.0},
        {"2-3-4", -5.0},
        {"1-2+3", 2.0},
        {"8/4/2", 1.0},
        {"7 % 4 % 2", 1.0},
        {"64 >> 2 >> 1", 8.0},
        {"1 == 2 == 0", 1.0},
        {"3 < 2 < 1", 1.0},
        {"2^3", 1.0},
        {"1 << 3 + 1", 16.0},
        {"1 << 2 < 3", 0.0},
        {"1 < 2 == 1", 1.0},
        {"2 & 2 == 2", 0.0},
        {"6 ^ 3 & 1", 7.0},
        {"1 | 2 ^ 3", 1.0},
        {"1 | 2 ^ 3 & 4", 3.0},
        {"0 && 0 | 1", 0.0},
        {"1 || 0 && 0", 1.0},
        {"1 or 0 and 0", 1.0},
        {"0 || 0 ? 5 : 6", 6.0},
        {"1 ? 2 : 0 ? 3 : 4", 2.0},
        {"0 ? 1 : 0 ? 3 : 4", 4.0},
        {"1 ? 0 ? 5 : 6 : 7", 6.0},
        {"0 ? 1 : 0 || 2", 1.0},
        {"-2*3", -6.0},
        {"!0*5", 5.0},
        {"not 0 * 5", 5.0},
        {"~0*2", -2.0},
        {"!2 == 0", 1.0},
        {"- -2", 2.0},
        {"--2", 2.0},
        {"-+-2", 2.0},
        {"!!3", 1.0},
    });
}

TEST(ParserFolding, SignedZerosAndNaN) {
    // A constant NaN is written as sqrt(-1). Infinity comes from an overflowing product, since 1/0
    // is an error: 1e10 times 1e300 overflows, and -1 divided by it gives -0. For the logical
    // operators, "&&" returns its first zero operand, so "-0 && 0" is -0, while "||" with two
    // zeros returns the right one, so "-0 || 0" is +0. Any other outcome is 1.
    expect_folds({
        {"-0", -0.0},
        {"-(1-1)", -0.0},
        {"0*-1", -0.0},
        {"-0 + 0", 0.0},
        {"-0 - 0", -0.0},
        {"- -0", 0.0},
        {"+-0", -0.0},
        {"!0", 1.0},
        {"!-0", 1.0},
        {"!5", 0.0},
        {"!sqrt(-1)", 0.0},
        {"sqrt(-1)", NaN},
        {"1/sqrt(-1)", NaN},
        {"5 % sqrt(-1)", NaN},
        {"-1 / (1/0.0000000001 * 1e300 * 1e300)", -0.0},
        // Comparisons with NaN are false, "!=" is true; +0 equals -0.
        {"sqrt(-1) == sqrt(-1)", 0.0},
        {"sqrt(-1) != sqrt(-1)", 1.0},
        {"sqrt(-1) < 1", 0.0},
        {"sqrt(-1) <= 1", 0.0},
        {"sqrt(-1) > 1", 0.0},
        {"sqrt(-1) >= 1", 0.0},
        {"0 == -0", 1.0},
        {"0 < -0", 0.0},
        {"0 <= -0", 1.0},
        // "&&" and "||" keep a zero operand's own value; NaN is true.
        {"1 && 2", 1.0},
        {"-0 && 1", -0.0},
        {"2 && -0", -0.0},
        {"-0 && 0", -0.0},
        {"0 || 0", 0.0},
        {"0 || -0", -0.0},
        {"-0 || 0", 0.0},
        {"3 || 0", 1.0},
        {"0 || 3", 1.0},
        {"sqrt(-1) || 0", 1.0},
        {"sqrt(-1) && sqrt(-1)", 1.0},
        {"-0 and 1", -0.0},
        {"0 or -0", -0.0},
        // A NaN condition is true, a -0 condition false.
        {"sqrt(-1) ? 1 : 2", 1.0},
        {"-0 ? 1 : 2", 2.0},
        {"(1 ? -0 : 1)", -0.0},
    });
}

// Integer operations convert both operands by truncation toward zero, NaN and values
// outside the signed 64-bit range becoming -2^63, and shift by the count's low 6 bits.
TEST(ParserFolding, IntegerConversions) {
    // Worked shifts: 65.9 truncates to 65, whose low six bits are 1, so "1 << 65.9" is 2; a count
    // of -1 has low bits 63 and yields -2^63; 70 becomes 6, and the right shift copies the sign,
    // so -1 stays -1. For the last row, doubles near 2^60 are 256 apart, so 2^60 + 384 is a tie
    // between +256 and +512 and goes to the even one, +512.
    expect_folds({
        {"~0", -1.0},
        {"~1.7", -2.0},
        {"~-1.7", 0.0},
        {"~1e30", TWO63},
        {"~sqrt(-1)", TWO63},
        {"~(0-9223372036854775808)", TWO63},
        {"6.9 & 3.9", 2.0},
        {"-1.5 | 0", -1.0},
        {"5 ^ 1", 4.0},
        {"-1 ^ 0", -1.0},
        {"1 << 3", 8.0},
        {"1 << 63", -TWO63},
        {"1 << 64", 1.0},
        {"1 << 65.9", 2.0},
        {"1 << -1", -TWO63},
        {"-8 >> 1", -4.0},
        {"-1 >> 63", -1.0},
        {"-1 >> 70", -1.0},
        {"3 >> 0.5", 3.0},
        {"1e30 & 1", 0.0},
        {"1e19 | 0", -TWO63},
        // The right operand converts as signed too, unlike the scalar interpreter's.
        {"0 | 1e19", -TWO63},
        {"0 | 9223372036854775808", -TWO63},
        {"5 & 2e19", 0.0},
        {"5 & sqrt(-1)", 0.0},
        {"-0 | 0", 0.0},
        {"1 << 1e19", 1.0},  // -2^63 has zero low bits
        // The integer result rounds to the nearest double, ties to even.
        {"1152921504606846976 | 1", 1152921504606846976.0},
        {"1152921504606846976 | 384", 1152921504606847488.0},
    });
}

TEST(ParserFolding, ArithmeticAndFunctions) {
    // The remainder takes the sign of the left operand: -7 % 3 is -1 and 7 % -3 is 1. Halves round
    // away from zero, but 0.49999999999999994, the largest double below 0.5, must give 0; adding
    // 0.5 and taking the floor would give 1, because that sum rounds to 1.0. An overflowing
    // product folds to infinity, although the lexer refuses a literal as large as 1e309. The rows
    // written with std:: functions expect exactly the bits that the C library returns in this
    // program.
    expect_folds({
        {"7 % 3", 1.0},
        {"-7 % 3", -1.0},
        {"7 % -3", 1.0},
        {"5.5 % 2", 1.5},
        {"0.1 + 0.2", 0.1 + 0.2},
        {"1 / 3", 1.0 / 3.0},
        {"1e308 * 10", INF},
        {"round(2.5)", 3.0},
        {"round(-2.5)", -3.0},
        {"round(0.49999999999999994)", 0.0},
        {"round(-0.4)", -0.0},
        {"abs(-0)", 0.0},
        {"abs(-3)", 3.0},
        {"floor(-1.5)", -2.0},
        {"ceil(-1.5)", -1.0},
        {"ceil(-0.5)", -0.0},
        {"sqrt(-0)", -0.0},
        {"sqrt(2)", std::sqrt(2.0)},
        {"pow(2, 10)", 1024.0},
        {"pow(10, -1)", std::pow(10.0, -1.0)},
        {"sin(1)", std::sin(1.0)},
        {"cos(1)", std::cos(1.0)},
        {"tan(1)", std::tan(1.0)},
        {"asin(0.5)", std::asin(0.5)},
        {"acos(0.5)", std::acos(0.5)},
        {"atan(2)", std::atan(2.0)},
        {"asin(2)", NaN},
        {"log(10)", std::log(10.0)},
        {"log(0)", -INF},
        {"log(-1)", NaN},
        {"log10(1000)", 3.0},
        {"exp(1)", std::exp(1.0)},
        {"exp(1000)", INF},
        {"SIN(0)", 0.0},
        {"Max(1)", 1.0},
        {"LoG10(100)", 2.0},
        // Strict comparisons from the left: a NaN first argument wins, a later one is
        // skipped, the earlier of equal values stays.
        {"max(1,2,3,4,5,6,7,8)", 8.0},
        {"min(8,7,6,5,4,3,2,1)", 1.0},
        {"max(sqrt(-1), 1)", NaN},
        {"max(1, sqrt(-1))", 1.0},
        {"min(1, sqrt(-1), 0)", 0.0},
        {"min(0, -0)", 0.0},
        {"min(-0, 0)", -0.0},
        {"max(0, -0)", 0.0},
        {"max(-0, 0)", -0.0},
        {"min(5)", 5.0},
    });
}

// With the default names, z is an unknown name. A third field replaces the list: {} leaves no
// variables at all, and {"not"} shows that an operator word stays an operator even when a variable
// has that name.
struct ErrorCase {
    std::string text;
    std::string message;
    std::vector<std::string> names = {"x", "y"};
};

// The exception leaves the constructor of Parsed, which runs the lexer as well, so a lexer error
// would come back here too; its different message then fails the comparison.
std::string parse_error(const ErrorCase& c) {
    try {
        const Parsed parsed(c.text, c.names);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

TEST(ParserErrors, EachMessage) {
    const std::string parse = "Parse error";
    const std::string division = "Division by zero";
    // The ninth argument is refused at the eighth comma, before it is parsed, so the row ending in
    // z reports too many arguments and not an unknown name. A zero divisor fails wherever both
    // operands are constants, even in a branch that is not selected or behind "0 &&", because the
    // fold happens while that part is being parsed. With a variable on the left, as in "x / 0" in
    // the tree test, the division is kept as a node.
    const std::vector<ErrorCase> cases = {
        // Nothing can start an operand here.
        {"", parse},
        {"()", parse},
        {"(1", parse},
        {"1 +", parse},
        {"*2", parse},
        {")", parse},
        {",", parse},
        {"?", parse},
        {":", parse},
        {"x ? : y", parse},
        {"1 ? 2", parse},
        {"1 ? 2 3", parse},
        {"x ? y , x", parse},
        {"-", parse},
        {"!", parse},
        {"max(1,)", parse},
        {"max(1 2)", parse},
        {"sin(x", parse},
        {"sin(,)", parse},
        {"(x y)", parse},
        {"not", parse, {"not"}},
        {"and", parse, {"and"}},
        {"x && && y", parse},
        // Calls.
        {"max(1,2,3,4,5,6,7,8,9)", "Too many arguments"},
        {"max(1,2,3,4,5,6,7,8,)", "Too many arguments"},
        {"max(x,x,x,x,x,x,x,x,z)", "Too many arguments"},
        {"foo(1)", "Unknown func"},
        {"sinh(1)", "Unknown func"},
        {"x(1)", "Unknown func"},
        {"foo(1/0)", division},
        {"foo(z)", "Unknown id/variable"},
        {"pow(2)", "pow expects 2 arguments"},
        {"pow(1, 2, 3)", "pow expects 2 arguments"},
        {"pow()", "pow expects 2 arguments"},
        {"max()", "min/max expect at least 1 argument"},
        {"MIN()", "min/max expect at least 1 argument"},
        {"sin()", "Function expects 1 argument"},
        {"sin(1, 2)", "Function expects 1 argument"},
        {"round(x, y)", "Function expects 1 argument"},
        {"log10()", "Function expects 1 argument"},
        // Names.
        {"z", "Unknown id/variable"},
        {"sin", "Unknown id/variable"},
        {"inf", "Unknown id/variable"},
        {"nan", "Unknown id/variable"},
        {"x", "Unknown id/variable", {}},
        {"xy", "Unknown id/variable"},
        // Zero divisors that are constants when parsed, in every position.
        {"1/0", division},
        {"1/-0", division},
        {"0/0", division},
        {"1/(2-2)", division},
        {"x + 1/0", division},
        {"0 && 1/0", division},
        {"1 || 1/0", division},
        {"1 ? 2 : 1/0", division},
        {"0 ? 1/0 : 2", division},
        {"sin(1/0)", division},
        {"1 % 0", "Modulo by zero"},
        {"1 % -0", "Modulo by zero"},
        {"x % (1 % 0)", "Modulo by zero"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c), c.message) << c.text;
}

// Errors come in the order of the text: within a call the arguments are parsed
// before the name is looked up, and a fold fails before a later token is read.
TEST(ParserErrors, FirstErrorInTextOrder) {
    // In "1 + 2/0 * )" the "*" makes the parser combine 2/0 first, which throws before the ")" is
    // tried as an operand. In "(1 % 0" the end of the text triggers the fold, so the modulo error
    // comes before the missing parenthesis is noticed. In "foo(1, z)" the z is resolved while foo
    // is still waiting to be looked up.
    const std::vector<ErrorCase> cases = {
        {"foo(1, z)", "Unknown id/variable"},
        {"pow(1/0)", "Division by zero"},
        {"1/0 + )", "Division by zero"},
        {"1 + 2/0 * )", "Division by zero"},
        {"z + 1/0", "Unknown id/variable"},
        {"(1 % 0", "Modulo by zero"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(parse_error(c), c.message) << c.text;
}

}  // namespace
