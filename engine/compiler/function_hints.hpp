// What to write instead of a call that names no built-in function but a function of
// NumPy, numexpr or the C library: one table of those names, read by the compile error
// notes once a compilation has failed.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vorpex {

// The hint for a call of name, an unknown function, with arguments (the text of each,
// as written): the built-in that is the same function, the reduction to call instead,
// the same value written with operators, or that the language lacks the function.
// Empty when the table has no such name; names match without regard to letter case, as
// function names do. whole_text: the call is the whole expression, so a rewrite needs
// no parentheses around it.
std::string function_hint(std::string_view name, std::span<const std::string_view> arguments, bool whole_text);

}  // namespace vorpex
