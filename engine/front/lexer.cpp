// The lexer: one left-to-right pass over the bytes, at most two bytes of lookahead,
// number literals converted by fast_float, and the first lexical error thrown.
#include "lexer.hpp"

#include <fast_float/fast_float.h>

#include <cctype>
#include <cmath>

#include "../program/messages.hpp"

namespace vorpex {

namespace {

constexpr std::string_view SPELLINGS[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) spelling,
#include "token_kinds.def"
#undef TOKEN_KIND
};

constexpr std::string_view WORDS[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) word,
#include "token_kinds.def"
#undef TOKEN_KIND
};

constexpr std::string_view KIND_NAMES[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) #name,
#include "token_kinds.def"
#undef TOKEN_KIND
};

// The lexer looks at most two bytes ahead.
static_assert([] {
    for (std::string_view spelling : SPELLINGS)
        if (spelling.size() > 2) return false;
    return true;
}());

bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// fast_float 3.9 returns infinity for an overflowing literal and 0.0 for an
// underflowing one without reporting an error, so both are detected here too:
// a literal underflowed when its value is zero although a mantissa digit is not.
bool out_of_double_range(double value, const char* first, const char* last) {
    if (std::isinf(value)) return true;
    if (value != 0.0) return false;
    for (const char* p = first; p != last && *p != 'e' && *p != 'E'; ++p)
        if (*p >= '1' && *p <= '9') return true;
    return false;
}

}  // namespace

std::string_view token_spelling(TokenKind kind) { return SPELLINGS[static_cast<std::size_t>(kind)]; }
std::string_view token_kind_name(TokenKind kind) { return KIND_NAMES[static_cast<std::size_t>(kind)]; }

bool names_match(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

bool Lexer::match(std::string_view two_chars) {
    if (text_.size() - pos_ < 2 || text_.substr(pos_, 2) != two_chars) return false;
    pos_ += 2;
    return true;
}

bool Lexer::at_digit() const {
    return pos_ < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[pos_]));
}

std::vector<Token> Lexer::tokenize() {
    // Every token but End takes at least one byte, but reserving for that bound would
    // set aside 40 bytes per byte of text. Spaces, names and numbers of more than one
    // character keep most texts to one token per two bytes or fewer; a denser text
    // grows the vector once.
    std::vector<Token> tokens;
    tokens.reserve(text_.size() / 2 + 2);
    while (pos_ < text_.size()) {
        const auto c = static_cast<unsigned char>(text_[pos_]);
        if (std::isspace(c)) {
            ++pos_;
        } else if (is_ascii_digit(c) ||
                   (c == '.' && pos_ + 1 < text_.size() && is_ascii_digit(static_cast<unsigned char>(text_[pos_ + 1])))) {
            scan_number(tokens);
        } else if (std::isalpha(c) || c == '_') {
            scan_word(tokens);
        } else {
            scan_operator(tokens);
        }
    }
    tokens.push_back(Token{TokenKind::End, {}, 0.0, pos_});
    return tokens;
}

// Extent: ["."] digits ["." digits] [("e"|"E") ["+"|"-"] digits]. The conversion
// reads the longest valid prefix; the rest of the extent stays in the text unread.
void Lexer::scan_number(std::vector<Token>& tokens) {
    const std::uint64_t start = pos_;
    if (text_[pos_] == '.') ++pos_;
    while (at_digit()) ++pos_;
    if (pos_ < text_.size() && text_[pos_] == '.') {
        ++pos_;
        while (at_digit()) ++pos_;
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
        ++pos_;
        if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
        while (at_digit()) ++pos_;
    }
    const char* first = text_.data() + start;
    const char* last = text_.data() + pos_;
    double value = 0.0;
    const auto result = fast_float::from_chars(first, last, value);
    if (result.ec != std::errc() || out_of_double_range(value, first, result.ptr)) {
        pos_ = start;
        fail(messages::INVALID_NUMBER);
    }
    tokens.push_back(Token{TokenKind::Number, text_.substr(start, pos_ - start), value, start});
}

void Lexer::scan_word(std::vector<Token>& tokens) {
    const std::uint64_t start = pos_;
    ++pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
        ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    TokenKind kind = TokenKind::Identifier;
    for (std::size_t k = 0; k < TOKEN_KIND_COUNT; ++k)
        if (!WORDS[k].empty() && names_match(word, WORDS[k])) kind = static_cast<TokenKind>(k);
    tokens.push_back(Token{kind, word, 0.0, start});
}

void Lexer::emit_fixed(std::vector<Token>& tokens, TokenKind kind, std::uint64_t start) {
    tokens.push_back(Token{kind, token_spelling(kind), 0.0, start});
}

// Longest spelling wins: a kind spelled by the two bytes at the position, else one
// spelled by the byte alone. A lone "=" starts no spelling; it has a message of its own.
void Lexer::scan_operator(std::vector<Token>& tokens) {
    const std::uint64_t start = pos_;
    for (std::size_t k = 0; k < TOKEN_KIND_COUNT; ++k)
        if (SPELLINGS[k].size() == 2 && match(SPELLINGS[k])) return emit_fixed(tokens, static_cast<TokenKind>(k), start);
    const char c = text_[pos_];
    for (std::size_t k = 0; k < TOKEN_KIND_COUNT; ++k) {
        if (SPELLINGS[k].size() == 1 && SPELLINGS[k][0] == c) {
            ++pos_;
            return emit_fixed(tokens, static_cast<TokenKind>(k), start);
        }
    }
    fail(c == '=' ? messages::SINGLE_EQUALS : messages::UNKNOWN_CHARACTER);
}

}  // namespace vorpex
