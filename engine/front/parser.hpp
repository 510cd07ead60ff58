// Second stage of compilation: tokens to the flat syntax tree, by recursive descent,
// resolving every name and folding every operation whose operands are all constants
// as it goes. A successful parse refers only to known functions with valid argument
// counts and to valid variable slots.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "syntax_tree.hpp"

namespace vorpex {

// Levels of nesting (parenthesised sub-expression, prefix operand, call argument,
// conditional branch) the parser accepts. A level costs 32 to 160 bytes of native
// stack in an optimised build (the deepest accepted expression takes about 100 KiB
// in all), so it fits a 256 KiB thread stack with the guard's margin below. On a
// thread with less stack left the guard refuses deeper nesting, with the same error,
// before the stack runs out; the runtime compiles on a thread with room instead.
inline constexpr std::uint32_t MAX_NESTING_DEPTH = 1000;

// Native stack that every level of nesting leaves free on the calling thread: room for
// the deepest work below a level that does not recurse (folding with the C library's
// functions, a vector's growth) and for throwing the refusal and unwinding it, which
// take about 2 KiB (under 8 KiB even in sanitizer builds). A quarter of the thread's
// stack, within these bounds, so that a small stack still holds shallow nesting.
inline constexpr std::size_t STACK_SAFETY_MARGIN = 64 * 1024;
inline constexpr std::size_t MIN_STACK_SAFETY_MARGIN = 8 * 1024;

constexpr std::size_t stack_safety_margin(std::size_t stack_size) {
    return std::clamp(stack_size / 4, MIN_STACK_SAFETY_MARGIN, STACK_SAFETY_MARGIN);
}

class Parser {
public:
    // Reserves the node vector: every token but End makes at most one node.
    Parser(std::vector<Token> tokens, std::vector<std::string_view> names);

    // Parses one expression at the current token and returns its node index; stops at
    // the first token that cannot continue it. Nesting deeper than MAX_NESTING_DEPTH,
    // or deeper than the calling thread's stack has room for, throws "Expression
    // nested too deeply". After a syntax, name or call error, pos is the token that the
    // error is about: the one that could not be used (for "Too many arguments", the
    // token after the eighth comma), the unknown name, or the function whose argument
    // count is wrong.
    std::uint32_t parse_expression();

    std::vector<Token> tokens;
    std::uint64_t pos = 0;
    std::vector<Node> nodes;
    std::vector<std::string_view> names;

private:
    friend class NestingLevel;

    // The recursive descent. Every level of nesting passes through two or three of
    // these frames, so they keep only what must survive the recursive call. The work
    // that does not recurse is done by the out-of-line functions below, whose locals
    // therefore never enlarge a recursive frame.
    std::uint32_t parse_conditional();
    std::uint32_t parse_nested();
    [[gnu::noinline]] std::uint32_t parse_branches(std::uint32_t condition);
    [[gnu::noinline]] std::uint32_t parse_operators(std::uint32_t left);
    std::uint32_t parse_prefix();
    [[gnu::noinline]] std::uint32_t parse_call();

    // Node building, folding and name resolution; none of them recurses.
    [[gnu::noinline]] std::uint32_t make_conditional(std::uint32_t condition, std::uint32_t then_branch,
                                                     std::uint32_t else_branch);
    [[gnu::noinline]] std::uint32_t combine_binary(TokenKind op, std::uint32_t left, std::uint32_t right);
    [[gnu::noinline]] std::uint32_t apply_prefix(TokenKind op, std::uint32_t operand);
    [[gnu::noinline]] std::uint32_t make_call(std::uint64_t name, const std::uint32_t* args, std::uint32_t argc);
    [[gnu::noinline]] std::uint32_t append_constant(double value);
    [[gnu::noinline]] std::uint32_t resolve_variable();

    std::uint32_t append(const Node& node);
    bool is_constant(std::uint32_t index) const { return nodes[index].kind == NodeKind::Constant; }
    TokenKind current() const { return tokens[pos].kind; }
    void expect(TokenKind kind);

    std::uint32_t depth_ = 0;
    // Nesting levels must not go below this address on the native stack; 0 when the
    // stack of the thread parsing is unknown.
    std::uintptr_t stack_floor_ = 0;
};

}  // namespace vorpex
