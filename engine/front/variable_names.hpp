// The variables an expression text names, found without compiling it: for an entry
// that looks its variables up by name, such as in the caller's frame.
#pragma once

#include <string_view>
#include <vector>

namespace vorpex {

// The identifiers of text that the parser reads as variables (those not followed by
// "("), each spelling once, in order of first appearance: "x + X" names both "x" and
// "X", which the parser reads as one variable, so that an entry that looks variables
// up by name can check that every spelling finds the same value. The views are into text. Throws the lexer's error for a
// text that does not lex.
std::vector<std::string_view> variable_names_in(std::string_view text);

}  // namespace vorpex
