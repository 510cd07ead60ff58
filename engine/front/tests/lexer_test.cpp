// Token lists produced by the lexer: kind, spelling, value and byte offset of every
// token, longest-match operator scanning, number extents and the three errors.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "front/lexer.hpp"

namespace {

using vorpex::Lexer;
using vorpex::Token;
using vorpex::TokenKind;
using enum vorpex::TokenKind;

// Runs the lexer over literal inputs and compares the token list, or the message of the exception,
// with expectations written out by hand. Table tests pass each row to expect_tokens, which lexes
// the text anew, so rows share no state; error rows go through lexer_error, which turns a
// std::runtime_error into its message. A row lists kind, text, byte offset and value in that
// order, and the value defaults to 0.0, which tokens other than numbers must carry. Each expected
// list closes with an End token whose text is empty and whose position equals the input's length.
struct ExpectedToken {
    TokenKind kind;
    std::string_view text;
    std::uint64_t position;
    double value = 0.0;
};

// Serves only the failure trace. std::to_string may show a tiny value such as 3e-324 as 0.000000,
// so the printed value can look equal to the expected one although the bit comparison in
// expect_tokens fails.
std::string describe(const Token& token) {
    return std::string(vorpex::token_kind_name(token.kind)) + " '" + std::string(token.text) + "' @" +
           std::to_string(token.position) + " = " + std::to_string(token.value);
}

void expect_tokens(std::string_view input, const std::vector<ExpectedToken>& expected) {
    SCOPED_TRACE(std::string("input: \"") + std::string(input) + "\"");
    const std::vector<Token> tokens = Lexer(input).tokenize();
    // Fatal, because the loop below indexes both vectors with the same i. A mismatch leaves this
    // function but not the calling test, so the later rows of a table still run.
    ASSERT_EQ(tokens.size(), expected.size());
    for (std::size_t i = 0; i < tokens.size(); ++i) {
        SCOPED_TRACE("token " + std::to_string(i) + ": " + describe(tokens[i]));
        EXPECT_EQ(tokens[i].kind, expected[i].kind);
        // string_view compares contents, not addresses; whether a text views the input or a fixed
        // spelling is checked in OperatorTextsOutliveTheInputWordTextsViewIt.
        EXPECT_EQ(tokens[i].text, expected[i].text);
        EXPECT_EQ(tokens[i].position, expected[i].position);
        // With ==, a value of -0.0 would pass for the expected 0.0; equal bits rule that out.
        EXPECT_EQ(std::bit_cast<std::uint64_t>(tokens[i].value), std::bit_cast<std::uint64_t>(expected[i].value));
    }
}

// An input that lexes without an exception yields "(no error)", which matches no expected message,
// so a missing error shows up as a mismatch. Exceptions of other types are not caught here and
// reach the test framework.
std::string lexer_error(std::string_view input) {
    try {
        Lexer(input).tokenize();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

// The row holds a view, not a copy; the tables fill it from string literals, which live as long as
// the program, so the view stays valid.
struct TokensCase {
    std::string_view input;
    std::vector<ExpectedToken> tokens;
};

TEST(LexerTokens, SeparatorsWordsAndPositions) {
    // The offset of End counts trailing separators: in "a\t+\nb\r\v\f" the b sits at 4, three
    // separators follow it, and End lands at 8. Word operators share the kind of their symbol but
    // keep the spelling of the input as text, so "AND" gives AndAnd with text "AND". The words inf
    // and nan are plain identifiers, not numbers.
    const std::vector<TokensCase> cases = {
        {"", {{End, "", 0}}},
        {"   ", {{End, "", 3}}},
        {"a  +  b", {{Identifier, "a", 0}, {Plus, "+", 3}, {Identifier, "b", 6}, {End, "", 7}}},
        {"a\t+\nb\r\v\f", {{Identifier, "a", 0}, {Plus, "+", 2}, {Identifier, "b", 4}, {End, "", 8}}},
        {"x AND NOT y Or z",
         {{Identifier, "x", 0},
          {AndAnd, "AND", 2},
          {Bang, "NOT", 6},
          {Identifier, "y", 10},
          {OrOr, "Or", 12},
          {Identifier, "z", 15},
          {End, "", 16}}},
        {"and oR nOt",
         {{AndAnd, "and", 0}, {OrOr, "oR", 4}, {Bang, "nOt", 7}, {End, "", 10}}},
        // Only the whole words are operators.
        {"android nothing order an o _and",
         {{Identifier, "android", 0},
          {Identifier, "nothing", 8},
          {Identifier, "order", 16},
          {Identifier, "an", 22},
          {Identifier, "o", 25},
          {Identifier, "_and", 27},
          {End, "", 31}}},
        {"Rate_2 _ inf nan",
         {{Identifier, "Rate_2", 0}, {Identifier, "_", 7}, {Identifier, "inf", 9}, {Identifier, "nan", 13}, {End, "", 16}}},
        {"sin (x)",
         {{Identifier, "sin", 0}, {LeftParen, "(", 4}, {Identifier, "x", 5}, {RightParen, ")", 6}, {End, "", 7}}},
        // A word ends at the first byte that is neither alphanumeric nor "_".
        {"a1b-c", {{Identifier, "a1b", 0}, {Minus, "-", 3}, {Identifier, "c", 4}, {End, "", 5}}},
    };
    for (const TokensCase& c : cases) expect_tokens(c.input, c.tokens);
}

TEST(LexerTokens, EveryOperatorSpelling) {
    // Covers the symbol spellings; the words and, or and not are in the test above. With one space
    // between tokens, an offset grows by two after a one-byte spelling and by three after a
    // two-byte one: "<<" at 18 puts ">>" at 21, while "~" at 16 puts "<<" at 18.
    expect_tokens("+ - * / % & | ^ ~ << >> == != < <= > >= && || ! ? : ( ) ,",
                  {{Plus, "+", 0},        {Minus, "-", 2},        {Star, "*", 4},        {Slash, "/", 6},
                   {Percent, "%", 8},     {Amp, "&", 10},         {Pipe, "|", 12},       {Caret, "^", 14},
                   {Tilde, "~", 16},      {ShiftLeft, "<<", 18},  {ShiftRight, ">>", 21}, {EqualEqual, "==", 24},
                   {NotEqual, "!=", 27},  {Less, "<", 30},        {LessEqual, "<=", 32}, {Greater, ">", 35},
                   {GreaterEqual, ">=", 37}, {AndAnd, "&&", 40},  {OrOr, "||", 43},      {Bang, "!", 46},
                   {Question, "?", 48},   {Colon, ":", 50},       {LeftParen, "(", 52},  {RightParen, ")", 54},
                   {Comma, ",", 56},      {End, "", 57}});
}

// Longest spelling first, never more than two bytes ahead.
TEST(LexerTokens, LongestMatchWithoutSpaces) {
    // After a match the scan restarts behind it, so ">>>=" splits into ">>" at 0 and ">=" at 2.
    // "!!" is no operator, so "!!=" gives "!" and then "!=" at 1. A minus sign is not part of a
    // number: "-5" is Minus followed by Number 5.0, and applying the sign is left to the parser.
    const std::vector<TokensCase> cases = {
        {"a<=b", {{Identifier, "a", 0}, {LessEqual, "<=", 1}, {Identifier, "b", 3}, {End, "", 4}}},
        {"a<<b", {{Identifier, "a", 0}, {ShiftLeft, "<<", 1}, {Identifier, "b", 3}, {End, "", 4}}},
        {"a<b", {{Identifier, "a", 0}, {Less, "<", 1}, {Identifier, "b", 2}, {End, "", 3}}},
        {"<>", {{Less, "<", 0}, {Greater, ">", 1}, {End, "", 2}}},
        {"&&&", {{AndAnd, "&&", 0}, {Amp, "&", 2}, {End, "", 3}}},
        {"|||", {{OrOr, "||", 0}, {Pipe, "|", 2}, {End, "", 3}}},
        {"!!=", {{Bang, "!", 0}, {NotEqual, "!=", 1}, {End, "", 3}}},
        {">>>=", {{ShiftRight, ">>", 0}, {GreaterEqual, ">=", 2}, {End, "", 4}}},
        {"!x", {{Bang, "!", 0}, {Identifier, "x", 1}, {End, "", 2}}},
        // A one-byte operator at the very end of the text.
        {"x<", {{Identifier, "x", 0}, {Less, "<", 1}, {End, "", 2}}},
        {"x!", {{Identifier, "x", 0}, {Bang, "!", 1}, {End, "", 2}}},
        {"x|", {{Identifier, "x", 0}, {Pipe, "|", 1}, {End, "", 2}}},
        {"-5", {{Minus, "-", 0}, {Number, "5", 1, 5.0}, {End, "", 2}}},
        {"2--3", {{Number, "2", 0, 2.0}, {Minus, "-", 1}, {Minus, "-", 2}, {Number, "3", 3, 3.0}, {End, "", 4}}},
    };
    for (const TokensCase& c : cases) expect_tokens(c.input, c.tokens);
}

// Operator texts view the fixed spellings, not the input: they stay readable after
// the input is gone. Word and number texts view the input itself.
TEST(LexerTokens, OperatorTextsOutliveTheInputWordTextsViewIt) {
    // A std::string rather than a literal, because the bytes that the tokens view are overwritten
    // below. The number starts at offset 6: two bytes of name, a space, two bytes of operator, a
    // space.
    std::string input = "x1 <= 25";
    const std::vector<Token> tokens = Lexer(input).tokenize();
    ASSERT_EQ(tokens.size(), 4u);
    EXPECT_EQ(tokens[0].text.data(), input.data());
    EXPECT_EQ(tokens[2].text.data(), input.data() + 6);
    const char* const op_text = tokens[1].text.data();
    EXPECT_FALSE(op_text >= input.data() && op_text < input.data() + input.size());
    // The new contents have the same length and replace the old bytes in place, so an operator
    // text that viewed the input would now read "##" instead of "<=".
    input.assign(input.size(), '#');
    EXPECT_EQ(tokens[1].text, "<=");
    EXPECT_EQ(tokens[3].text.size(), 0u);
}

TEST(LexerNumbers, ExtentsAndValues) {
    // The literal 3e-324 must round up to this value, about 4.94e-324, because it lies above half
    // of it, about 2.47e-324. The literal 2e-324 lies below that half, would round to zero, and is
    // therefore a row of the error table instead. Zero digits with a huge exponent, as in 0e999 or
    // 0.000e-999, are exactly zero and no range error.
    const double smallest_subnormal = std::numeric_limits<double>::denorm_min();
    const std::vector<TokensCase> cases = {
        {".5", {{Number, ".5", 0, 0.5}, {End, "", 2}}},
        {"5.", {{Number, "5.", 0, 5.0}, {End, "", 2}}},
        {"007", {{Number, "007", 0, 7.0}, {End, "", 3}}},
        {"1E3", {{Number, "1E3", 0, 1000.0}, {End, "", 3}}},
        {"1e-3", {{Number, "1e-3", 0, 0.001}, {End, "", 4}}},
        {"2.5e+2", {{Number, "2.5e+2", 0, 250.0}, {End, "", 6}}},
        {"0", {{Number, "0", 0, 0.0}, {End, "", 1}}},
        // An exponent letter without digits stays in the text but not in the value.
        {"1e", {{Number, "1e", 0, 1.0}, {End, "", 2}}},
        {"2E+", {{Number, "2E+", 0, 2.0}, {End, "", 3}}},
        {"3e-", {{Number, "3e-", 0, 3.0}, {End, "", 3}}},
        {"3e-x", {{Number, "3e-", 0, 3.0}, {Identifier, "x", 3}, {End, "", 4}}},
        // A leading "." and a later "." are independent steps of one extent.
        {".5.25", {{Number, ".5.25", 0, 0.5}, {End, "", 5}}},
        {"1.5.25", {{Number, "1.5", 0, 1.5}, {Number, ".25", 3, 0.25}, {End, "", 6}}},
        {"0x1F", {{Number, "0", 0, 0.0}, {Identifier, "x1F", 1}, {End, "", 4}}},
        {"12ab", {{Number, "12", 0, 12.0}, {Identifier, "ab", 2}, {End, "", 4}}},
        {"0e999", {{Number, "0e999", 0, 0.0}, {End, "", 5}}},
        {"0.000e-999", {{Number, "0.000e-999", 0, 0.0}, {End, "", 10}}},
        {"3e-324", {{Number, "3e-324", 0, smallest_subnormal}, {End, "", 6}}},
        {"1.7976931348623158e308",
         {{Number, "1.7976931348623158e308", 0, std::numeric_limits<double>::max()}, {End, "", 22}}},
        {"x+.5", {{Identifier, "x", 0}, {Plus, "+", 1}, {Number, ".5", 2, 0.5}, {End, "", 4}}},
    };
    for (const TokensCase& c : cases) expect_tokens(c.input, c.tokens);
}

// Every digit of a long literal takes part in the rounding. Near 2.0 doubles are
// 2^-51 apart; the first literal is the exact midpoint (ties to even: 2.0), the
// others differ from it only after the 50th significant digit.
TEST(LexerNumbers, LongLiteralsAreCorrectlyRounded) {
    // The next double above 2.0 is 2 + 2^-51, which makes the midpoint 2 + 2^-52. The integer rows
    // show the same rule at 2^53, where doubles are 2 apart: 9007199254740993 is a midpoint and
    // goes to the even neighbour ending in 992, while the tiny fraction in the next row tips it to
    // the one ending in 994.
    const double above_two = std::nextafter(2.0, 3.0);
    const std::vector<std::pair<std::string_view, double>> cases = {
        {"2.0000000000000002220446049250313080847263336181640625", 2.0},
        {"2.00000000000000022204460492503130808472633361816406250000000001", above_two},
        {"2.00000000000000022204460492503130808472633361816406249999999999", 2.0},
        {"9007199254740993", 9007199254740992.0},
        {"9007199254740993.0000000000000000001", 9007199254740994.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
    };
    for (const auto& [input, value] : cases) {
        const std::vector<Token> tokens = Lexer(input).tokenize();
        // Two tokens mean that the whole literal became one number followed by End. This check is
        // fatal in the test body itself, so a failure also skips the remaining literals.
        ASSERT_EQ(tokens.size(), 2u) << input;
        EXPECT_EQ(tokens[0].text, input);
        EXPECT_EQ(std::bit_cast<std::uint64_t>(tokens[0].value), std::bit_cast<std::uint64_t>(value)) << input;
    }
}

// The parser tests define an ErrorCase with other members; the unnamed namespace keeps the two
// types apart even if both files are linked into one program.
struct ErrorCase {
    std::string_view input;
    std::string_view message;
};

TEST(LexerErrors, EachMessage) {
    using namespace std::string_view_literals;
    constexpr std::string_view unknown = "Lexer error: Unknown character";
    constexpr std::string_view single = "Lexer error: Single '=' not supported, use '=='";
    constexpr std::string_view number = "Lexer error: Invalid number format";
    // Rows holding a NUL byte need the sv suffix: a view made from a plain char pointer ends at
    // the first NUL, so "\0" would become the empty input, which is no error. Among the numbers,
    // 1.7976931348623159e308 lies beyond the point halfway past the largest double and overflows,
    // whereas the literal ending in 158 still rounds down to that maximum. A nonzero literal that
    // would round to zero, such as 1e-400, is refused too.
    const std::vector<ErrorCase> cases = {
        {".", unknown},
        {"1 + .", unknown},
        {"a.b", unknown},
        {"$x", unknown},
        {"5 # c", unknown},
        {"'a'", unknown},
        {"\"a\"", unknown},
        {"`a`", unknown},
        {"a;b", unknown},
        {"a@b", unknown},
        {"a\\b", unknown},
        {"[a]", unknown},
        {"{a}", unknown},
        {"\0"sv, unknown},
        {"x\0+1"sv, unknown},
        {"x+1\0"sv, unknown},
        {"\x01", unknown},
        {"\x7f", unknown},
        {"caf\xc3\xa9", unknown},  // bytes above 127 are no letters in the C locale
        {"a = b", single},
        {"a === b", single},
        {"a <<= b", single},
        {"a =< b", single},
        {"a !== b", single},
        {"a>>=b", single},
        {"a< =b", single},
        {"x=", single},
        {"=", single},
        {"1e309", number},
        {"2e308", number},
        {"1.7976931348623159e308", number},
        {"1e-400", number},
        {"1e-330", number},
        {"2e-324", number},
        {"0.0001e-400", number},
        {"x + 1e99999", number},
    };
    // A failure identifies the input by its byte count, since some rows contain NUL and other
    // bytes that do not print.
    for (const ErrorCase& c : cases)
        EXPECT_EQ(lexer_error(c.input), c.message) << "input bytes: " << std::string(c.input).size();
}

// The first error ends the scan even when a different error follows it.
TEST(LexerErrors, FirstErrorWins) {
    // In "a = $" the "=" at offset 2 precedes the "$" at 4. The last row shows that a number is
    // converted as soon as it is scanned, not after the whole text has been split into tokens.
    EXPECT_EQ(lexer_error("a = $"), "Lexer error: Single '=' not supported, use '=='");
    EXPECT_EQ(lexer_error("$ = a"), "Lexer error: Unknown character");
    EXPECT_EQ(lexer_error("1e999 $"), "Lexer error: Invalid number format");
}

}  // namespace
