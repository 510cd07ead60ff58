/*
 * Lexes the whole text, then filters its identifier tokens in one pass with one token of
 * lookahead.
 */
#include "variable_names.hpp"

#include <algorithm>

#include "lexer.hpp"

namespace vorpex {

std::vector<std::string_view> variable_names_in(std::string_view text) {
    const std::vector<Token> tokens = Lexer(text).tokenize();
    std::vector<std::string_view> names;
    // The last token is End, so every identifier has a successor.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        // In "sin(x) + SIN" the first name is skipped as a call; SIN, followed by End, is kept.
        if (tokens[i].kind != TokenKind::Identifier || tokens[i + 1].kind == TokenKind::LeftParen) continue;
        const std::string_view name = tokens[i].text;
        // For "X + x", x matches the kept X and is dropped.
        if (std::none_of(names.begin(), names.end(), [&](std::string_view seen) { return names_match(seen, name); }))
            names.push_back(name);
    }
    return names;
}

}  // namespace vorpex
