// Third stage and the one entry into compilation: the code generator turns the
// parser's syntax tree into instructions and constants, and compile_expression runs
// lexer, parser and generator in turn to produce a finished, self-owning Program.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "../front/operators.hpp"
#include "../front/syntax_tree.hpp"
#include "../program/program.hpp"

namespace vorpex {

// Appends the code of a syntax tree to a Program. The walk is iterative, so a tree
// of any depth costs no native stack, and it tracks the stack depth that the emitted
// code reaches along every path.
class CodeGenerator {
public:
    CodeGenerator(const std::vector<Node>& nodes, Program& program) : nodes_(nodes), program_(program) {}

    // Appends code that leaves exactly one more value, the subtree's, on the stack.
    void generate(std::uint32_t root);

    // The largest number of stack values the code emitted so far needs.
    std::uint32_t max_depth() const { return max_depth_; }

private:
    struct Task;

    std::uint32_t emit(OpCode op, std::uint32_t operand = 0);
    std::uint32_t emit_jump(OpCode op);
    void emit_prefix(const PrefixOperator& prefix);
    void push_constant(double value);
    void patch(std::uint32_t jump);
    void step(std::vector<Task>& tasks);

    const std::vector<Node>& nodes_;
    Program& program_;
    std::uint32_t depth_ = 0;
    std::uint32_t max_depth_ = 0;
};

// Compiles an expression over the given variable names (name k is slot k). Throws
// std::runtime_error with the lexer's, the parser's or the limit's message. Constants
// are folded in the default floating-point environment (round to nearest, exceptions
// masked), whatever the calling thread's, and its environment is the same afterwards.
Program compile_expression(std::string_view text, const std::vector<std::string_view>& names);

}  // namespace vorpex
