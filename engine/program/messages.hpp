// Every message text of the engine, in one place: each error is a std::runtime_error
// with one of these texts and nothing else (no position, no character). The documentation's
// table of errors (docs/errors.md) lists the same texts.
#pragma once

namespace vorpex::messages {

// The lexer.
inline constexpr const char* UNKNOWN_CHARACTER = "Lexer error: Unknown character";
inline constexpr const char* SINGLE_EQUALS = "Lexer error: Single '=' not supported, use '=='";
inline constexpr const char* INVALID_NUMBER = "Lexer error: Invalid number format";

// The parser and the compile driver.
inline constexpr const char* PARSE_ERROR = "Parse error";
inline constexpr const char* TOO_MANY_ARGUMENTS = "Too many arguments";
inline constexpr const char* UNKNOWN_FUNCTION = "Unknown func";
inline constexpr const char* POW_ARITY = "pow expects 2 arguments";
inline constexpr const char* MIN_MAX_ARITY = "min/max expect at least 1 argument";
inline constexpr const char* ONE_ARGUMENT = "Function expects 1 argument";
inline constexpr const char* UNKNOWN_VARIABLE = "Unknown id/variable";
inline constexpr const char* NESTED_TOO_DEEPLY = "Expression nested too deeply";
inline constexpr const char* TOO_MANY_STACK_VALUES = "Expression needs more than 256 stack values";

// Constant folding and both interpreters.
inline constexpr const char* DIVISION_BY_ZERO = "Division by zero";
inline constexpr const char* MODULO_BY_ZERO = "Modulo by zero";

}  // namespace vorpex::messages

namespace vorpex {

// Throws std::runtime_error with one of the messages above. Out of line and cold, so
// that the paths that may fail keep no exception construction of their own.
[[noreturn, gnu::cold, gnu::noinline]] void fail(const char* message);

}  // namespace vorpex
