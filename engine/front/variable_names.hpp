// The variables an expression text names, found without compiling it: for an entry
// that looks its variables up by name, such as in the caller's frame.
#pragma once

#include <string_view>
#include <vector>

namespace vorpex {

// The identifiers of text that the parser reads as variables (those not followed by
// "("), each once: the first spelling of names that match without regard to case, in
// order of first appearance. The views are into text. Throws the lexer's error for a
// text that does not lex.
std::vector<std::string_view> variable_names_in(std::string_view text);

}  // namespace vorpex
