// Explanations of a failed compilation for the person who wrote the text: where it
// failed, which name was unknown, and a hint for the usual slips. Computed only after
// compile_expression has failed, by lexing and parsing the text again.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vorpex {

// The note lines for a compilation of text over names that failed with message, in
// the order to show them; the names in them are as given, every other byte is printable
// ASCII or tab. When the text lexes and parses again to the same message, the notes
// show the line of the text with carets under the token the error is about (or say
// that the text is blank), and name the unknown function or variable. A text holding
// "^" always gets a note on what "^" means.
// Where the error cannot be found again (it arose after parsing, or is not the
// compiler's), only that note can be given. Throws only when memory runs out.
std::vector<std::string> compile_error_notes(std::string_view text, std::span<const std::string_view> names,
                                             std::string_view message);

}  // namespace vorpex
