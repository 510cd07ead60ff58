// The parser: recursive descent for primaries, prefixes, calls and conditionals,
// operator precedence with a pending stack for the infix levels; names resolved to
// slots and functions as they are read, and operations on constants folded.
#include "parser.hpp"

#include <cstddef>

#include "../program/scalar_operations.hpp"
#include "../program/messages.hpp"
#include "native_stack.hpp"
#include "operators.hpp"

namespace vorpex {

namespace {

struct FunctionRow {
    std::string_view name;
    BuiltinFunction id;
    std::uint32_t min_args;
    std::uint32_t max_args;
    const char* arity_message;
};

constexpr FunctionRow FUNCTION_TABLE[BUILTIN_COUNT] = {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) \
    {#name, BuiltinFunction::enumerator, min_args, max_args, messages::message},
#include "../program/builtins.def"
#undef BUILTIN
};

const FunctionRow* find_function(std::string_view name) {
    for (const FunctionRow& row : FUNCTION_TABLE)
        if (names_match(row.name, name)) return &row;
    return nullptr;
}

// "&&" and "||" keep a zero operand's own value, so -0.0 can survive; NaN is true.
double fold_logical(TokenKind op, double l, double r) {
    if (op == TokenKind::AndAnd) {
        if (is_zero(l)) return l;
        if (is_zero(r)) return r;
        return 1.0;
    }
    if (!is_zero(l) || !is_zero(r)) return 1.0;
    return r;
}

// A kernel row's value over constants. Both sides of every integer operation convert
// with to_signed64 here (apply, not apply_unsigned_right).
template <class K>
double fold_binary(double l, double r) {
    if constexpr (kernels::ChecksDivisor<K>)
        if (is_zero(r)) fail(K::ZERO_DIVISOR);
    return K::apply(l, r);
}

template <class K>
double fold_unary(double x) {
    return K::apply(x);
}

using BinaryFold = double (*)(double, double);
using UnaryFold = double (*)(double);

template <class K>
constexpr BinaryFold binary_fold() {
    if constexpr (kernels::Binary<K>) return fold_binary<K>;
    else return nullptr;
}

template <class K>
constexpr UnaryFold unary_fold() {
    if constexpr (kernels::Unary<K>) return fold_unary<K>;
    else return nullptr;
}

// By code: the folds of the kernel rows, null for the other codes.
constexpr BinaryFold BINARY_FOLDS[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) nullptr,
#define KERNEL(name, pops, pushes, kernel, work) binary_fold<kernels::kernel>(),
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
};

constexpr UnaryFold UNARY_FOLDS[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) nullptr,
#define KERNEL(name, pops, pushes, kernel, work) unary_fold<kernels::kernel>(),
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
};

// Every code that an operator row names has a fold: a binary kernel for an infix
// use, a unary one for a prefix use.
constexpr bool HAS_BINARY_KERNEL[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) false,
#define KERNEL(name, pops, pushes, kernel, work) kernels::Binary<kernels::kernel>,
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
};

constexpr bool HAS_UNARY_KERNEL[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) false,
#define KERNEL(name, pops, pushes, kernel, work) kernels::Unary<kernels::kernel>,
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
};

static_assert([] {
    for (std::size_t k = 0; k < TOKEN_KIND_COUNT; ++k) {
        const InfixOperator infix = INFIX_OPERATORS[k];
        const PrefixOperator prefix = PREFIX_OPERATORS[k];
        if (infix.form == InfixForm::Code && !HAS_BINARY_KERNEL[static_cast<std::size_t>(infix.code)]) return false;
        if (prefix.form == PrefixForm::Code && !HAS_UNARY_KERNEL[static_cast<std::size_t>(prefix.code)]) return false;
    }
    return true;
}(), "token_kinds.def: an operator names a code without a kernel of its arity");

double fold_infix(TokenKind op, double l, double r) {
    const InfixOperator& infix = infix_operator(op);
    if (infix.form == InfixForm::Jumps) return fold_logical(op, l, r);
    return BINARY_FOLDS[static_cast<std::size_t>(infix.code)](l, r);
}

// "-" flips the sign bit, so -0 is -0.0.
double fold_prefix(TokenKind op, double x) {
    const PrefixOperator& prefix = prefix_operator(op);
    switch (prefix.form) {
        case PrefixForm::None:
        case PrefixForm::Identity: return x;
        case PrefixForm::Negate: return -x;
        case PrefixForm::Code: return UNARY_FOLDS[static_cast<std::size_t>(prefix.code)](x);
    }
    __builtin_unreachable();
}

Node make_node(NodeKind kind) {
    Node node{};
    node.kind = kind;
    return node;
}

// The lowest frame address a nesting level may have on this thread's stack. Code
// running on a stack of its own (a coroutine's, a signal stack) is outside the
// thread's bounds: there the guard stays off and only the fixed limit applies.
std::uintptr_t stack_floor() {
    const StackBounds bounds = thread_stack_bounds();
    if (!bounds.contains(reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0)))) return 0;
    return bounds.low + stack_safety_margin(bounds.size());
}

}  // namespace

// One level of nesting for as long as it lives. It refuses to go past the fixed
// limit, and also, so that no input can overflow the native stack of a thread with a
// small one, when the calling frame is within the safety margin of the stack's end.
// With 256 KiB of stack left when parsing starts, the fixed limit is reached first in
// an optimised build.
class NestingLevel {
public:
    explicit NestingLevel(Parser& parser) : depth_(parser.depth_) {
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        if (depth_ == MAX_NESTING_DEPTH || here < parser.stack_floor_) fail(messages::NESTED_TOO_DEEPLY);
        ++depth_;
    }
    ~NestingLevel() { --depth_; }
    NestingLevel(const NestingLevel&) = delete;
    NestingLevel& operator=(const NestingLevel&) = delete;

private:
    std::uint32_t& depth_;
};

Parser::Parser(std::vector<Token> tokens_, std::vector<std::string_view> names_)
    : tokens(std::move(tokens_)), names(std::move(names_)) {
    nodes.reserve(tokens.size());
}

std::uint32_t Parser::append(const Node& node) {
    nodes.push_back(node);
    return static_cast<std::uint32_t>(nodes.size() - 1);
}

void Parser::expect(TokenKind kind) {
    if (current() != kind) fail(messages::PARSE_ERROR);
    ++pos;
}

std::uint32_t Parser::parse_expression() {
    stack_floor_ = stack_floor();
    return parse_conditional();
}

// conditional := logical_or [ "?" conditional ":" conditional ]
// logical_or := prefix { infix-operator prefix }, the infix levels 2 to 11.
std::uint32_t Parser::parse_conditional() {
    std::uint32_t operand = parse_prefix();
    if (infix_operator(current()).level != 0) operand = parse_operators(operand);
    if (current() != TokenKind::Question) return operand;
    return parse_branches(operand);
}

// Inline, so that a level of nesting adds no frame of its own.
inline std::uint32_t Parser::parse_nested() {
    NestingLevel level(*this);
    return parse_conditional();
}

// Both branches are parsed in full before a constant condition selects one.
std::uint32_t Parser::parse_branches(std::uint32_t condition) {
    ++pos;
    const std::uint32_t then_branch = parse_nested();
    expect(TokenKind::Colon);
    const std::uint32_t else_branch = parse_nested();
    return make_conditional(condition, then_branch, else_branch);
}

std::uint32_t Parser::make_conditional(std::uint32_t condition, std::uint32_t then_branch,
                                       std::uint32_t else_branch) {
    if (is_constant(condition)) return is_zero(nodes[condition].value) ? else_branch : then_branch;
    Node node = make_node(NodeKind::Ternary);
    node.op = static_cast<std::uint32_t>(TokenKind::Question);
    node.child0 = condition;
    node.child1 = then_branch;
    node.child2 = else_branch;
    return append(node);
}

namespace {

// Bits of one pending operator's kind in parse_operators' word. They cap the language
// at MAX_TOKEN_KINDS rows of token_kinds.def; a kind beyond that needs a wider field,
// and then a second word once PENDING_KIND_BITS * INFIX_LEVELS passes 64.
constexpr int PENDING_KIND_BITS = 5;
constexpr std::uint64_t PENDING_KIND_MASK = (std::uint64_t{1} << PENDING_KIND_BITS) - 1;
constexpr std::size_t MAX_TOKEN_KINDS = std::size_t{1} << PENDING_KIND_BITS;
static_assert(TOKEN_KIND_COUNT <= MAX_TOKEN_KINDS,
              "token_kinds.def: more kinds than parse_operators packs in PENDING_KIND_BITS");
static_assert(PENDING_KIND_BITS * INFIX_LEVELS <= 64,
              "token_kinds.def: more infix levels than parse_operators' one word holds");
static_assert(infix_operator(TokenKind{0}).level == 0,
              "token_kinds.def: kind 0 marks an empty pending word and must be no infix operator");

}  // namespace

// Operator precedence parsing with a pending stack gives the trees, node order and
// folds of one recursive function per level, without recursing once per level: the
// pending operators have strictly increasing levels, so at most INFIX_LEVELS wait.
// This frame is on the recursion's path, so the pending kinds are packed
// PENDING_KIND_BITS each into one word, the latest in the lowest bits; kind 0 is no
// infix operator, so 0 is empty.
std::uint32_t Parser::parse_operators(std::uint32_t right) {
    std::uint64_t ops = 0;
    std::uint32_t lefts[INFIX_LEVELS];
    std::uint32_t* next_left = lefts;
    for (;;) {
        const TokenKind op = current();
        const int level = infix_operator(op).level;
        while (ops != 0 && infix_operator(static_cast<TokenKind>(ops & PENDING_KIND_MASK)).level >= level) {
            right = combine_binary(static_cast<TokenKind>(ops & PENDING_KIND_MASK), *--next_left, right);
            ops >>= PENDING_KIND_BITS;
        }
        if (level == 0) return right;
        ops = ops << PENDING_KIND_BITS | static_cast<std::uint64_t>(op);
        *next_left++ = right;
        ++pos;
        right = parse_prefix();
    }
}

std::uint32_t Parser::combine_binary(TokenKind op, std::uint32_t left, std::uint32_t right) {
    if (is_constant(left) && is_constant(right)) {
        const double l = nodes[left].value;
        const double r = nodes[right].value;
        nodes[left].value = fold_infix(op, l, r);
        return left;
    }
    Node node = make_node(NodeKind::Binary);
    node.op = static_cast<std::uint32_t>(op);
    node.child0 = left;
    node.child1 = right;
    return append(node);
}

// prefix := prefix-operator prefix | number | "(" conditional ")" | call | variable
// The prefix operators are the kinds with a prefix column: "+", "-", "~", "!".
std::uint32_t Parser::parse_prefix() {
    const TokenKind kind = current();
    if (kind == TokenKind::Number) {
        ++pos;
        return append_constant(tokens[pos - 1].value);
    }
    if (kind == TokenKind::LeftParen) {
        ++pos;
        const std::uint32_t inner = parse_nested();
        expect(TokenKind::RightParen);
        return inner;
    }
    if (kind == TokenKind::Identifier)
        return tokens[pos + 1].kind == TokenKind::LeftParen ? parse_call() : resolve_variable();
    if (prefix_operator(kind).form == PrefixForm::None) fail(messages::PARSE_ERROR);
    ++pos;
    std::uint32_t operand;
    {
        NestingLevel level(*this);
        operand = parse_prefix();
    }
    return apply_prefix(kind, operand);
}

std::uint32_t Parser::append_constant(double value) {
    Node node = make_node(NodeKind::Constant);
    node.value = value;
    return append(node);
}

// A constant operand is rewritten in place.
std::uint32_t Parser::apply_prefix(TokenKind op, std::uint32_t operand) {
    if (is_constant(operand)) {
        nodes[operand].value = fold_prefix(op, nodes[operand].value);
        return operand;
    }
    Node node = make_node(NodeKind::Unary);
    node.op = static_cast<std::uint32_t>(op);
    node.child0 = operand;
    return append(node);
}

// call := identifier "(" [ conditional { "," conditional } ] ")"
// Arguments are parsed before the name is looked up, so their errors come first.
std::uint32_t Parser::parse_call() {
    const std::uint64_t name = pos;
    pos += 2;
    std::uint32_t args[MAX_CALL_ARGS];
    std::uint32_t argc = 0;
    if (current() == TokenKind::RightParen) {
        ++pos;
    } else {
        for (;;) {
            args[argc] = parse_nested();
            if (current() == TokenKind::Comma) {
                ++pos;
                if (++argc == MAX_CALL_ARGS) fail(messages::TOO_MANY_ARGUMENTS);
            } else if (current() == TokenKind::RightParen) {
                ++pos;
                ++argc;
                break;
            } else {
                fail(messages::PARSE_ERROR);
            }
        }
    }
    return make_call(name, args, argc);
}

// name is the index of the function's name token; an error leaves pos there.
std::uint32_t Parser::make_call(std::uint64_t name, const std::uint32_t* args, std::uint32_t argc) {
    const FunctionRow* function = find_function(tokens[name].text);
    if (function == nullptr || argc < function->min_args || argc > function->max_args) {
        pos = name;
        fail(function == nullptr ? messages::UNKNOWN_FUNCTION : function->arity_message);
    }

    bool all_constant = true;
    for (std::uint32_t k = 0; k < argc; ++k) all_constant = all_constant && is_constant(args[k]);
    if (all_constant) {
        double values[MAX_CALL_ARGS];
        for (std::uint32_t k = 0; k < argc; ++k) values[k] = nodes[args[k]].value;
        return append_constant(call_builtin(function->id, values, argc));
    }
    Node node = make_node(NodeKind::Call);
    node.func = static_cast<std::uint32_t>(function->id);
    node.argc = static_cast<std::uint8_t>(argc);
    for (std::uint32_t k = 0; k < argc; ++k) node.args[k] = args[k];
    return append(node);
}

// The first declared name that matches without regard to case gives the slot. An
// unknown name leaves pos at its token.
std::uint32_t Parser::resolve_variable() {
    const std::string_view name = tokens[pos].text;
    for (std::size_t slot = 0; slot < names.size(); ++slot) {
        if (names_match(names[slot], name)) {
            ++pos;
            Node node = make_node(NodeKind::Variable);
            node.child0 = static_cast<std::uint32_t>(slot);
            return append(node);
        }
    }
    fail(messages::UNKNOWN_VARIABLE);
}

}  // namespace vorpex
