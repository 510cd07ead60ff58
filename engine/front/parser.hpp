// Second stage of compilation: tokens to the flat syntax tree, by recursive descent,
// resolving every name and folding every operation whose operands are all constants
// as it goes. A successful parse refers only to known functions with valid argument
// counts and to valid variable slots.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "lexer.hpp"
#include "syntax_tree.hpp"

namespace vorpex {

// Levels of nesting (parenthesised sub-expression, prefix operand, call argument,
// conditional branch) the parser accepts. Each level costs a few native stack frames;
// this bound keeps the deepest accepted expression well inside a 1 MiB thread stack.
inline constexpr std::uint32_t MAX_NESTING_DEPTH = 1000;

class Parser {
public:
    Parser(std::vector<Token> tokens, std::vector<std::string_view> names)
        : tokens(std::move(tokens)), names(std::move(names)) {}

    // Parses one expression at the current token and returns its node index; stops at
    // the first token that cannot continue it.
    std::uint32_t parse_expression();

    std::vector<Token> tokens;
    std::uint64_t pos = 0;
    std::vector<Node> nodes;
    std::vector<std::string_view> names;

private:
    friend class NestingLevel;

    std::uint32_t parse_conditional();
    std::uint32_t parse_binary();
    std::uint32_t parse_prefix();
    std::uint32_t parse_nested_expression();
    std::uint32_t parse_prefix_operand(TokenKind op);
    std::uint32_t parse_parenthesised();
    std::uint32_t parse_call();
    std::uint32_t resolve_variable();

    std::uint32_t combine_binary(TokenKind op, std::uint32_t left, std::uint32_t right);
    std::uint32_t append(const Node& node);
    bool is_constant(std::uint32_t index) const { return nodes[index].kind == NodeKind::Constant; }
    TokenKind current() const { return tokens[pos].kind; }
    void expect(TokenKind kind);

    std::uint32_t depth_ = 0;
};

}  // namespace vorpex
