#include "lexer.hpp"

#include <fast_float/fast_float.h>

#include <cctype>
#include <cmath>

#include "../program/messages.hpp"

namespace vorpex {

namespace {

constexpr std::string_view SPELLINGS[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling) spelling,
#include "token_kinds.def"
#undef TOKEN_KIND
};

constexpr std::string_view KIND_NAMES[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling) #name,
#include "token_kinds.def"
#undef TOKEN_KIND
};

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
    if (result.ec != std::errc() || out_of_double_range(value, first, result.ptr))
        fail(messages::INVALID_NUMBER);
    tokens.push_back(Token{TokenKind::Number, text_.substr(start, pos_ - start), value, start});
}

void Lexer::scan_word(std::vector<Token>& tokens) {
    const std::uint64_t start = pos_;
    ++pos_;
    while (pos_ < text_.size() && (std::isalnum(static_cast<unsigned char>(text_[pos_])) || text_[pos_] == '_'))
        ++pos_;
    const std::string_view word = text_.substr(start, pos_ - start);
    TokenKind kind = TokenKind::Identifier;
    if (names_match(word, "and")) kind = TokenKind::AndAnd;
    else if (names_match(word, "not")) kind = TokenKind::Bang;
    else if (names_match(word, "or")) kind = TokenKind::OrOr;
    tokens.push_back(Token{kind, word, 0.0, start});
}

void Lexer::emit_fixed(std::vector<Token>& tokens, TokenKind kind, std::uint64_t start) {
    tokens.push_back(Token{kind, token_spelling(kind), 0.0, start});
}

// Longest spelling wins, looking at most two bytes ahead.
void Lexer::scan_operator(std::vector<Token>& tokens) {
    const std::uint64_t start = pos_;
    const char c = text_[pos_];
    TokenKind kind;
    switch (c) {
        case '+': kind = TokenKind::Plus; break;
        case '-': kind = TokenKind::Minus; break;
        case '*': kind = TokenKind::Star; break;
        case '/': kind = TokenKind::Slash; break;
        case '%': kind = TokenKind::Percent; break;
        case '^': kind = TokenKind::Caret; break;
        case '~': kind = TokenKind::Tilde; break;
        case '?': kind = TokenKind::Question; break;
        case ':': kind = TokenKind::Colon; break;
        case '(': kind = TokenKind::LeftParen; break;
        case ')': kind = TokenKind::RightParen; break;
        case ',': kind = TokenKind::Comma; break;
        case '!':
            if (match("!=")) return emit_fixed(tokens, TokenKind::NotEqual, start);
            kind = TokenKind::Bang;
            break;
        case '&':
            if (match("&&")) return emit_fixed(tokens, TokenKind::AndAnd, start);
            kind = TokenKind::Amp;
            break;
        case '|':
            if (match("||")) return emit_fixed(tokens, TokenKind::OrOr, start);
            kind = TokenKind::Pipe;
            break;
        case '<':
            if (match("<<")) return emit_fixed(tokens, TokenKind::ShiftLeft, start);
            if (match("<=")) return emit_fixed(tokens, TokenKind::LessEqual, start);
            kind = TokenKind::Less;
            break;
        case '>':
            if (match(">>")) return emit_fixed(tokens, TokenKind::ShiftRight, start);
            if (match(">=")) return emit_fixed(tokens, TokenKind::GreaterEqual, start);
            kind = TokenKind::Greater;
            break;
        case '=':
            if (match("==")) return emit_fixed(tokens, TokenKind::EqualEqual, start);
            fail(messages::SINGLE_EQUALS);
        default:
            fail(messages::UNKNOWN_CHARACTER);
    }
    ++pos_;
    emit_fixed(tokens, kind, start);
}

}  // namespace vorpex
