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

}  // namespace vorpex
