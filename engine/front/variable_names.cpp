// Lists the variables of an expression text from its tokens alone, for the entries that
// look variables up by name before anything is compiled.
#include "variable_names.hpp"

#include <algorithm>

#include "lexer.hpp"

namespace vorpex {

std::vector<std::string_view> variable_names_in(std::string_view text) {
    const std::vector<Token> tokens = Lexer(text).tokenize();
    std::vector<std::string_view> names;
    // The last token is End, so every identifier has a successor.
    for (std::size_t i = 0; i + 1 < tokens.size(); ++i) {
        if (tokens[i].kind != TokenKind::Identifier || tokens[i + 1].kind == TokenKind::LeftParen) continue;
        const std::string_view name = tokens[i].text;
        if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
    return names;
}

}  // namespace vorpex
