// What each token kind means as an operator, taken from the level, infix and prefix
// columns of token_kinds.def: the parser reads the binding levels and folds with the
// codes' kernels, the code generator emits the codes.
#pragma once

#include <cstddef>

#include "../program/program.hpp"
#include "lexer.hpp"

namespace vorpex {

enum class InfixForm : std::uint8_t { None, Code, Jumps };

struct InfixOperator {
    int level;  // 2 (loosest) to 11; 0 for a kind that is no infix operator
    InfixForm form;
    OpCode code;  // for InfixForm::Code
};

enum class PrefixForm : std::uint8_t { None, Identity, Negate, Code };

struct PrefixOperator {
    PrefixForm form;
    OpCode code;  // for PrefixForm::Code: a unary code
};

// The words of the infix and prefix columns: an opcode, or one of the forms below.
namespace operator_column {
using enum OpCode;
inline constexpr struct NoneColumn {} None;
inline constexpr struct JumpsColumn {} Jumps;
inline constexpr struct IdentityColumn {} Identity;
inline constexpr struct NegateColumn {} Negate;

constexpr InfixOperator infix_row(int level, OpCode code) { return {level, InfixForm::Code, code}; }
constexpr InfixOperator infix_row(int level, JumpsColumn) { return {level, InfixForm::Jumps, OpCode::End}; }
constexpr InfixOperator infix_row(int level, NoneColumn) { return {level, InfixForm::None, OpCode::End}; }

constexpr PrefixOperator prefix_row(OpCode code) { return {PrefixForm::Code, code}; }
constexpr PrefixOperator prefix_row(IdentityColumn) { return {PrefixForm::Identity, OpCode::End}; }
constexpr PrefixOperator prefix_row(NegateColumn) { return {PrefixForm::Negate, OpCode::End}; }
constexpr PrefixOperator prefix_row(NoneColumn) { return {PrefixForm::None, OpCode::End}; }
}  // namespace operator_column

inline constexpr InfixOperator INFIX_OPERATORS[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) \
    operator_column::infix_row(level, operator_column::infix),
#include "token_kinds.def"
#undef TOKEN_KIND
};

inline constexpr PrefixOperator PREFIX_OPERATORS[TOKEN_KIND_COUNT] = {
#define TOKEN_KIND(name, spelling, word, level, infix, prefix) operator_column::prefix_row(operator_column::prefix),
#include "token_kinds.def"
#undef TOKEN_KIND
};

inline constexpr const InfixOperator& infix_operator(TokenKind kind) {
    return INFIX_OPERATORS[static_cast<std::size_t>(kind)];
}
inline constexpr const PrefixOperator& prefix_operator(TokenKind kind) {
    return PREFIX_OPERATORS[static_cast<std::size_t>(kind)];
}

// The span of the infix levels, which bounds the operators waiting in the parser's
// precedence loop.
inline constexpr int INFIX_LEVELS = [] {
    int lowest = 0, highest = 0;
    for (const InfixOperator& op : INFIX_OPERATORS) {
        if (op.level == 0) continue;
        if (lowest == 0 || op.level < lowest) lowest = op.level;
        if (op.level > highest) highest = op.level;
    }
    return highest - lowest + 1;
}();

// Each row is consistent: an infix form exactly where there is a level, a kernel row's
// code where a code is named, a unary code for a prefix code.
inline constexpr bool OPERATOR_ROWS_CONSISTENT = [] {
    for (std::size_t k = 0; k < TOKEN_KIND_COUNT; ++k) {
        const InfixOperator infix = INFIX_OPERATORS[k];
        if ((infix.level == 0) != (infix.form == InfixForm::None)) return false;
        const StackEffect binary = STACK_EFFECTS[static_cast<std::size_t>(infix.code)];
        if (infix.form == InfixForm::Code && (binary.pops != 2 || binary.pushes != 1)) return false;
        const PrefixOperator prefix = PREFIX_OPERATORS[k];
        const StackEffect unary = STACK_EFFECTS[static_cast<std::size_t>(prefix.code)];
        if (prefix.form == PrefixForm::Code && (unary.pops != 1 || unary.pushes != 1)) return false;
    }
    return true;
}();
static_assert(OPERATOR_ROWS_CONSISTENT, "token_kinds.def: a level without an infix code, or a code of the wrong arity");

}  // namespace vorpex
