// The flat syntax tree that the parser builds and the code generator walks: one
// vector of fixed-size nodes referring to each other by 32-bit index. Operands are
// always appended before the node that combines them, so every stored index is
// smaller than its holder's; folding may leave unreachable nodes behind.
#pragma once

#include <array>
#include <cstdint>

#include "../program/program.hpp"
#include "lexer.hpp"

namespace vorpex {

enum class NodeKind : std::uint32_t {
    Constant = 0,  // value
    Variable = 1,  // child0 = variable slot
    Unary = 2,     // op, child0
    Binary = 3,    // op, child0 (left), child1 (right)
    Ternary = 4,   // op = TokenKind::Question, child0 (condition), child1 (then), child2 (else)
    Call = 5,      // func, argc, args[0..argc)
};

// Built from an all-zero record: every field that the kind does not use is zero.
struct Node {
    NodeKind kind;
    double value;
    std::uint32_t op;  // a TokenKind number
    std::uint32_t child0;
    std::uint32_t child1;
    std::uint32_t child2;
    std::uint32_t func;  // a BuiltinFunction id
    std::uint8_t argc;
    std::array<std::uint32_t, MAX_CALL_ARGS> args;
};

// The code of a Binary node's operator (its TokenKind number). "&&" and "||" have
// none: they become jumps.
inline OpCode binary_opcode(std::uint32_t op) {
    switch (static_cast<TokenKind>(op)) {
        case TokenKind::Plus: return OpCode::Add;
        case TokenKind::Minus: return OpCode::Sub;
        case TokenKind::Star: return OpCode::Mul;
        case TokenKind::Slash: return OpCode::Div;
        case TokenKind::Percent: return OpCode::Mod;
        case TokenKind::Amp: return OpCode::BitAnd;
        case TokenKind::Pipe: return OpCode::BitOr;
        case TokenKind::Caret: return OpCode::BitXor;
        case TokenKind::ShiftLeft: return OpCode::Shl;
        case TokenKind::ShiftRight: return OpCode::Shr;
        case TokenKind::EqualEqual: return OpCode::Eq;
        case TokenKind::NotEqual: return OpCode::Ne;
        case TokenKind::Less: return OpCode::Lt;
        case TokenKind::LessEqual: return OpCode::Le;
        case TokenKind::Greater: return OpCode::Gt;
        default: return OpCode::Ge;
    }
}

}  // namespace vorpex
