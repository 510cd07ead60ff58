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
//
// "?:", "&&" and "||" are emitted without jumps (Select, LogicalAnd, LogicalOr) when
// evaluating their lazy operands for every element can be observed in nothing but
// time: each such operand (both sides of "?:", the right side of "&&" and "||") is
// quiet, emitted in at most MAX_BRANCH_FREE_SIDE instructions, and the stack has room
// for the extra values. Quiet code cannot fail and makes no C library call: no "/" but
// by a non-zero constant, no "%", no call of a function that calls the C library, and
// no conditional that keeps its jumps. The condition of "?:" and the left side of "&&"
// and "||" are evaluated in either form. The values are those of the lazy form, bit for
// bit.
class CodeGenerator {
public:
    CodeGenerator(const std::vector<Node>& nodes, Program& program) : nodes_(nodes), program_(program) {}

    // Appends code that leaves exactly one more value, the subtree's, on the stack.
    void generate(std::uint32_t root);

    // The largest number of stack values the code emitted so far needs.
    std::uint32_t max_depth() const { return max_depth_; }

    // Instructions a lazy operand may take in the branch-free form. Measured on one
    // thread over blocks of 4096 uniform [-1, 1) inputs, "x > t ? s : s + 1" with s a
    // chain of k additions and multiplications (ns per element, jumps / branch-free):
    //   sides of 1 and 3:   x > 0   2.1 / 0.8    x > -2 (true for a whole block)  1.6 / 0.8
    //   sides of 5 and 7:           2.8 / 2.3                                     2.0 / 2.4
    //   sides of 7 and 9:           3.3 / 3.3                                     2.4 / 3.1
    //   sides of 13 and 15:         5.5 / 5.2                                     3.1 / 5.0
    // The jumps cost about a column operation per side and then some, so where the
    // condition varies the branch-free form wins up to long sides; where it holds for
    // whole blocks the jumping form skips a side, and wins from about 6 instructions a
    // side on. At 8 the loss there stays within about a quarter.
    static constexpr std::uint32_t MAX_BRANCH_FREE_SIDE = 8;

private:
    struct Task;
    // What the bottom-up pass finds for one node, in the form it plans for the node.
    struct Plan {
        std::uint32_t size;  // instructions, saturating at MAX_BRANCH_FREE_SIDE + 1
        std::uint32_t peak;  // stack values needed above the depth it starts at
        bool quiet;          // cannot fail, no C library call, no jump
        bool branch_free;    // a conditional emitted without jumps, room permitting
    };

    void plan_nodes(std::uint32_t root);
    Plan plan_of(const Node& node) const;

    std::uint32_t emit(OpCode op, std::uint32_t operand = 0);
    std::uint32_t emit_jump(OpCode op);
    void emit_prefix(const PrefixOperator& prefix);
    void push_constant(double value);
    void patch(std::uint32_t jump);
    void step(std::vector<Task>& tasks);

    const std::vector<Node>& nodes_;
    Program& program_;
    std::vector<Plan> plans_;
    std::uint32_t depth_ = 0;
    std::uint32_t max_depth_ = 0;
};

// Compiles an expression over the given variable names (name k is slot k). Throws
// std::runtime_error with the lexer's, the parser's or the limit's message. Constants
// are folded in the default floating-point environment (round to nearest, exceptions
// masked), whatever the calling thread's, and its environment is the same afterwards.
Program compile_expression(std::string_view text, const std::vector<std::string_view>& names);

}  // namespace vorpex
