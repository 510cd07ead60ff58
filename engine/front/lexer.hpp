// First stage of compilation: expression bytes to a vector of tokens ending in one
// End token. Judges single tokens only; what may follow what is the parser's concern.
// Token texts view either the input (numbers, words) or static spellings (operators).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

namespace vorpex {

enum class TokenKind : std::uint32_t {
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) name,
#include "token_kinds.def"
#undef TOKEN_KIND
};

inline constexpr std::size_t TOKEN_KIND_COUNT = 0
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) +1
#include "token_kinds.def"
#undef TOKEN_KIND
    ;
static_assert(TOKEN_KIND_COUNT == 28);
static_assert(static_cast<std::uint32_t>(TokenKind::Plus) == 3);
static_assert(static_cast<std::uint32_t>(TokenKind::Caret) == 10);
static_assert(static_cast<std::uint32_t>(TokenKind::Question) == 23);
static_assert(static_cast<std::uint32_t>(TokenKind::Comma) == 27);

// The fixed spelling of an operator or punctuation kind; empty for End, Number, Identifier.
std::string_view token_spelling(TokenKind kind);
std::string_view token_kind_name(TokenKind kind);

struct Token {
    TokenKind kind;
    std::string_view text;
    double value;            // the literal's value for Number (never negative), else 0.0
    std::uint64_t position;  // byte offset of the first character; text length for End
};

class Lexer {
public:
    // The text is viewed, not copied: it must outlive the tokens. Any bytes, NUL included.
    explicit Lexer(std::string_view text) : text_(text) {}

    // Throws std::runtime_error on the first byte sequence that starts no token.
    std::vector<Token> tokenize();

    // The scan position; after tokenize has thrown, the offset of the first byte of the
    // token that failed (the bad byte, the lone "=", the out-of-range literal).
    std::uint64_t position() const { return pos_; }

    // Consumes the two-character spelling at the position if it is there.
    bool match(std::string_view two_chars);

private:
    void scan_number(std::vector<Token>& tokens);
    void scan_word(std::vector<Token>& tokens);
    void scan_operator(std::vector<Token>& tokens);
    void emit_fixed(std::vector<Token>& tokens, TokenKind kind, std::uint64_t start);
    bool at_digit() const;

    std::string_view text_;
    std::uint64_t pos_ = 0;
};

// Case-insensitive name equality: same length and equal bytes after tolower.
bool names_match(std::string_view a, std::string_view b);

}  // namespace vorpex
