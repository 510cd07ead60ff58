// Finding a failed compilation's error again, the way compile_expression met it, and
// putting its place and cause into words.
#include "compile_error_notes.hpp"

#include <algorithm>
#include <cstddef>
#include <stdexcept>

#include "../front/lexer.hpp"
#include "../front/parser.hpp"
#include "../program/default_floating_point.hpp"
#include "../program/messages.hpp"
#include "../program/program.hpp"
#include "function_hints.hpp"

namespace vorpex {

namespace {

// Bytes of the failing line shown before the error's start, and from it on; the rest
// of a longer line is cut, with "..." where it goes on.
constexpr std::size_t EXCERPT_CONTEXT = 40;
// Before both lines of the excerpt, so that they stand apart from the other notes.
constexpr std::string_view EXCERPT_INDENT = "    ";
// Names listed for an unknown variable; a frame's many columns are counted instead.
constexpr std::size_t MAX_LISTED_VARIABLES = 20;

constexpr std::string_view CARET_HINT =
    "'^' is exclusive or of 64-bit integers, not a power; write a power as pow(a, b)";
constexpr std::string_view DOUBLE_STAR_HINT = "'**' is no operator; write a power as pow(a, b)";
constexpr std::string_view SINGLE_EQUALS_HINT = "there is no assignment; write '==' to compare";
constexpr std::string_view INVALID_NUMBER_HINT =
    "the literal is outside the range of a double: it would round to infinity or to zero";
constexpr std::string_view INCOMPLETE_HINT = "the text ends before the expression is complete";
constexpr std::string_view BLANK_HINT = "the text holds no expression";

// A byte as the excerpt shows it: printable ASCII and tab as themselves, any other byte
// (control, non-ASCII, each byte of a UTF-8 character) as \xNN, so that every column
// is one byte's and invisible characters such as a no-break space can be seen.
std::string shown_byte(char c) {
    const auto byte = static_cast<unsigned char>(c);
    if ((byte >= 0x20 && byte < 0x7F) || byte == '\t') return std::string(1, c);
    constexpr std::string_view HEX = "0123456789abcdef";
    return {'\\', 'x', HEX[byte >> 4], HEX[byte & 0xF]};
}

// Two notes: the line of text holding [start, start + length), and under it a line of
// carets under that extent (one caret after the text for an empty one, the end).
// Tabs before the extent are copied into the caret line, so the two align at any tab
// width.
void add_excerpt(std::vector<std::string>& notes, std::string_view text, std::size_t start, std::size_t length) {
    const std::size_t newline_before = text.substr(0, start).rfind('\n');
    const std::size_t line_begin = newline_before == std::string_view::npos ? 0 : newline_before + 1;
    const std::size_t line_end = std::min(text.find('\n', start), text.size());
    const std::size_t shown_begin = std::max(line_begin, start - std::min(start, EXCERPT_CONTEXT));
    const std::size_t shown_end = std::min(line_end, start + EXCERPT_CONTEXT);
    const std::size_t marked_end = std::min(start + length, shown_end);

    std::string line(EXCERPT_INDENT);
    std::string marker(EXCERPT_INDENT);
    if (shown_begin > line_begin) {
        line += "...";
        marker += "   ";
    }
    for (std::size_t i = shown_begin; i < shown_end; ++i) {
        const std::string shown = shown_byte(text[i]);
        line += shown;
        if (i < start) marker += text[i] == '\t' ? shown : std::string(shown.size(), ' ');
        else if (i < marked_end) marker.append(shown.size(), '^');
    }
    if (marked_end == start) marker += '^';
    if (shown_end < line_end) line += "...";
    notes.push_back(std::move(line));
    notes.push_back(std::move(marker));
}

std::string variable_list(std::span<const std::string_view> names) {
    if (names.empty()) return "no variables were passed";
    std::string list = "variables: ";
    const std::size_t listed = std::min(names.size(), MAX_LISTED_VARIABLES);
    for (std::size_t k = 0; k < listed; ++k) {
        if (k > 0) list += ", ";
        list += names[k];
    }
    if (names.size() > listed) list += " and " + std::to_string(names.size() - listed) + " more";
    return list;
}

// Every built-in function, in the order of builtins.def.
std::string function_list() {
    std::string list = "functions: ";
    for (std::size_t id = 0; id < BUILTIN_COUNT; ++id) {
        if (id > 0) list += ", ";
        list += builtin_name(static_cast<BuiltinFunction>(id));
    }
    return list;
}

bool is_function_name(std::string_view name) {
    for (std::size_t id = 0; id < BUILTIN_COUNT; ++id)
        if (names_match(name, builtin_name(static_cast<BuiltinFunction>(id)))) return true;
    return false;
}

std::string quoted(std::string_view name) { return "'" + std::string(name) + "'"; }

void explain_lexer_error(std::vector<std::string>& notes, std::string_view text, std::size_t start,
                         std::string_view message) {
    add_excerpt(notes, text, start, 1);
    if (message == messages::SINGLE_EQUALS) notes.emplace_back(SINGLE_EQUALS_HINT);
    if (message == messages::INVALID_NUMBER) notes.emplace_back(INVALID_NUMBER_HINT);
}

// Folding and the nesting guard fail at no one token, so their errors get no excerpt.
bool arises_at_a_token(std::string_view message) {
    return message != messages::DIVISION_BY_ZERO && message != messages::MODULO_BY_ZERO &&
           message != messages::NESTED_TOO_DEEPLY;
}

// The hint for the call whose name is the unknown function at tokens[name], from the
// texts of its arguments: the parser read the whole call, each argument a complete
// expression, before it found the name unknown.
void add_function_hint(std::vector<std::string>& notes, std::string_view text, const std::vector<Token>& tokens,
                       std::size_t name) {
    std::vector<std::string_view> arguments;
    std::size_t depth = 0;
    std::size_t first = name + 2;  // the first token of the current argument
    std::size_t at = first;
    const auto take_argument = [&] {
        if (at == first) return;  // the empty argument list
        const Token& last = tokens[at - 1];
        arguments.push_back(text.substr(tokens[first].position, last.position + last.text.size() - tokens[first].position));
    };
    for (;; ++at) {
        const TokenKind kind = tokens[at].kind;
        if (kind == TokenKind::LeftParen) ++depth;
        if (kind == TokenKind::RightParen && depth-- == 0) break;
        if (kind == TokenKind::Comma && depth == 0) {
            take_argument();
            first = at + 1;
        }
    }
    take_argument();
    const bool whole_text = name == 0 && tokens[at + 1].kind == TokenKind::End;
    std::string hint = function_hint(tokens[name].text, arguments, whole_text);
    if (!hint.empty()) notes.push_back(std::move(hint));
}

// "**" lexes as two stars, the second of which starts no operand.
bool is_double_star(const Parser& parser) {
    const Token& token = parser.tokens[parser.pos];
    return token.kind == TokenKind::Star && parser.pos > 0 && parser.tokens[parser.pos - 1].kind == TokenKind::Star &&
           parser.tokens[parser.pos - 1].position + 1 == token.position;
}

void explain_parser_error(std::vector<std::string>& notes, std::string_view text, const Parser& parser,
                          std::span<const std::string_view> names, std::string_view message) {
    if (!arises_at_a_token(message)) return;
    const Token& token = parser.tokens[parser.pos];
    if (parser.tokens.size() == 1) {
        notes.emplace_back(BLANK_HINT);
        return;
    }
    add_excerpt(notes, text, token.position, token.text.size());
    if (message == messages::UNKNOWN_VARIABLE) {
        notes.push_back("unknown variable " + quoted(token.text) + "; " + variable_list(names));
        if (is_function_name(token.text))
            notes.push_back(quoted(token.text) + " is a function; call it as " + std::string(token.text) + "(...)");
    } else if (message == messages::UNKNOWN_FUNCTION) {
        notes.push_back("unknown function " + quoted(token.text) + "; " + function_list());
        add_function_hint(notes, text, parser.tokens, parser.pos);
    } else if (message == messages::TOO_MANY_ARGUMENTS) {
        notes.push_back("a call takes at most " + std::to_string(MAX_CALL_ARGS) + " arguments");
    } else if (message == messages::PARSE_ERROR) {
        if (token.kind == TokenKind::End) notes.emplace_back(INCOMPLETE_HINT);
        if (is_double_star(parser)) notes.emplace_back(DOUBLE_STAR_HINT);
    }
}

// Lexes and parses as compile_expression does, in the same floating-point environment
// (folding again must not trap either), and explains the error if it is message again.
void explain_front_end_error(std::vector<std::string>& notes, std::string_view text,
                             std::span<const std::string_view> names, std::string_view message) {
    const DefaultFloatingPointEnvironment environment;
    Lexer lexer(text);
    std::vector<Token> tokens;
    try {
        tokens = lexer.tokenize();
    } catch (const std::runtime_error& error) {
        if (error.what() == message) explain_lexer_error(notes, text, lexer.position(), message);
        return;
    }
    Parser parser(std::move(tokens), std::vector<std::string_view>(names.begin(), names.end()));
    try {
        parser.parse_expression();
        if (parser.tokens[parser.pos].kind != TokenKind::End) fail(messages::PARSE_ERROR);
    } catch (const std::runtime_error& error) {
        if (error.what() == message) explain_parser_error(notes, text, parser, names, message);
    }
}

}  // namespace

std::vector<std::string> compile_error_notes(std::string_view text, std::span<const std::string_view> names,
                                             std::string_view message) {
    std::vector<std::string> notes;
    explain_front_end_error(notes, text, names, message);
    if (text.find('^') != std::string_view::npos) notes.emplace_back(CARET_HINT);
    return notes;
}

}  // namespace vorpex
