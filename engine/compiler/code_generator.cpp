// The code generator: one pass over the syntax tree in index order, children before
// their holders, emitting each node's instructions and constants, with the jumps of
// conditionals and of && and || where their form needs them.
#include <algorithm>

#include "../program/scalar_operations.hpp"
#include "compiler.hpp"

namespace vorpex {

namespace {

// By code: whether its kernel fails on a zero right operand.
constexpr bool CHECKS_DIVISOR[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) false,
#define KERNEL(name, pops, pushes, kernel, work) kernels::ChecksDivisor<kernels::kernel>,
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
};

bool is_logical(const Node& node) {
    return node.kind == NodeKind::Binary && infix_operator(static_cast<TokenKind>(node.op)).form == InfixForm::Jumps;
}

}  // namespace

// One node being emitted: stage counts the operands already emitted; the jumps are
// those still waiting for their target. A conditional decides its form at stage 0.
struct CodeGenerator::Task {
    std::uint32_t node;
    std::uint32_t stage;
    std::uint32_t jump_a;
    std::uint32_t jump_b;
    bool branch_free;
};

// Children are stored before the nodes that hold them, so one pass in index order
// finds every child's plan before its holder's.
void CodeGenerator::plan_nodes(std::uint32_t root) {
    plans_.resize(nodes_.size());
    for (std::uint32_t i = 0; i <= root; ++i) plans_[i] = plan_of(nodes_[i]);
}

CodeGenerator::Plan CodeGenerator::plan_of(const Node& node) const {
    static constexpr std::uint32_t SIZE_CAP = MAX_BRANCH_FREE_SIDE + 1;
    auto sum = [](std::uint32_t a, std::uint32_t b) { return std::min(a + b, SIZE_CAP); };
    auto short_and_quiet = [&](std::uint32_t side) { return plans_[side].quiet && plans_[side].size <= MAX_BRANCH_FREE_SIDE; };
    switch (node.kind) {
        case NodeKind::Constant:
        case NodeKind::Variable: return {1, 1, true, false};
        case NodeKind::Unary: {
            const Plan& x = plans_[node.child0];
            const PrefixOperator prefix = prefix_operator(static_cast<TokenKind>(node.op));
            if (prefix.form == PrefixForm::Negate) return {sum(x.size, 2), std::max(x.peak, 2u), x.quiet, false};
            return {sum(x.size, prefix.form == PrefixForm::Code ? 1 : 0), x.peak, x.quiet, false};
        }
        case NodeKind::Call: {
            Plan plan{1, 1, !calls_c_library(static_cast<BuiltinFunction>(node.func)), false};
            for (std::uint32_t k = 0; k < node.argc; ++k) {
                const Plan& arg = plans_[node.args[k]];
                plan.size = sum(plan.size, arg.size);
                plan.peak = std::max(plan.peak, k + arg.peak);
                plan.quiet = plan.quiet && arg.quiet;
            }
            return plan;
        }
        case NodeKind::Ternary: {
            const Plan& c = plans_[node.child0];
            const Plan& x = plans_[node.child1];
            const Plan& y = plans_[node.child2];
            const bool branch_free = short_and_quiet(node.child1) && short_and_quiet(node.child2);
            // Lazy: c JumpIfZero x Jump y, each side from the depth before c.
            if (!branch_free) return {sum(sum(c.size, x.size), sum(y.size, 2)), std::max({c.peak, x.peak, y.peak}), false, false};
            return {sum(sum(c.size, x.size), sum(y.size, 1)), std::max({c.peak, 1 + x.peak, 2 + y.peak}), c.quiet, true};
        }
        case NodeKind::Binary: {
            const Plan& l = plans_[node.child0];
            const Plan& r = plans_[node.child1];
            if (is_logical(node)) {
                // The lazy layouts are in step(); their size no longer matters, as no
                // code with jumps is quiet.
                if (!short_and_quiet(node.child1)) return {SIZE_CAP, std::max({l.peak, r.peak, 1u}), false, false};
                return {sum(sum(l.size, r.size), 1), std::max(l.peak, 1 + r.peak), l.quiet, true};
            }
            const OpCode code = infix_operator(static_cast<TokenKind>(node.op)).code;
            const Node& divisor = nodes_[node.child1];
            const bool fails = CHECKS_DIVISOR[static_cast<std::size_t>(code)] &&
                               !(divisor.kind == NodeKind::Constant && !is_zero(divisor.value));
            const bool quiet = l.quiet && r.quiet && !fails && OPCODE_WORK[static_cast<std::size_t>(code)] != ElementWork::Library;
            return {sum(sum(l.size, r.size), 1), std::max(l.peak, 1 + r.peak), quiet, false};
        }
    }
    __builtin_unreachable();
}

std::uint32_t CodeGenerator::emit(OpCode op, std::uint32_t operand) {
    const StackEffect effect = STACK_EFFECTS[static_cast<std::size_t>(op)];
    const std::uint32_t pops = op == OpCode::Call ? call_argc(operand) : effect.pops;
    depth_ = depth_ - pops + effect.pushes;
    if (depth_ > max_depth_) max_depth_ = depth_;
    program_.code.push_back(Instruction{static_cast<std::uint32_t>(op), operand});
    return static_cast<std::uint32_t>(program_.code.size() - 1);
}

// Every unconditional jump follows the value its path computed; the code after it
// starts from the depth before that value, since it is reached only by other paths.
std::uint32_t CodeGenerator::emit_jump(OpCode op) {
    const std::uint32_t index = emit(op);
    if (op == OpCode::Jump) --depth_;
    return index;
}

// Constants are never shared: each push appends its own pool entry.
void CodeGenerator::push_constant(double value) {
    program_.constants.push_back(value);
    emit(OpCode::PushConst, static_cast<std::uint32_t>(program_.constants.size() - 1));
}

// A Unary node has a prefix operator's kind; "-x" has no code of its own.
void CodeGenerator::emit_prefix(const PrefixOperator& prefix) {
    switch (prefix.form) {
        case PrefixForm::None:
        case PrefixForm::Identity: return;
        case PrefixForm::Negate:
            push_constant(-1.0);
            emit(OpCode::Mul);
            return;
        case PrefixForm::Code: emit(prefix.code); return;
    }
}

void CodeGenerator::patch(std::uint32_t jump) {
    program_.code[jump].operand = static_cast<std::uint32_t>(program_.code.size()) - jump;
}

void CodeGenerator::generate(std::uint32_t root) {
    plan_nodes(root);
    std::vector<Task> tasks{Task{root, 0, 0, 0, false}};
    while (!tasks.empty()) step(tasks);
}

// Advances the innermost task by one stage: emits what is due and either schedules
// the next operand or finishes the node. Layouts of the jumping forms:
//   a && b      a JZ F  b JZ F  1 Jump E  F: 0  E:
//   a || b      a JZ R  1 Jump E  R: b JZ F  1 Jump E  F: 0  E:
//   c ? t : e   c JZ F  t Jump E  F: e  E:
// and of the branch-free ones, which give the same values:
//   a && b      a b LogicalAnd
//   a || b      a b LogicalOr
//   c ? t : e   c t e Select
// A conditional planned branch-free keeps its jumps when its extra values would take
// the stack past MAX_STACK_VALUES; its operands are quiet, so either form is exact.
void CodeGenerator::step(std::vector<Task>& tasks) {
    const std::size_t top = tasks.size() - 1;
    const Node& node = nodes_[tasks[top].node];
    const std::uint32_t stage = tasks[top].stage++;
    auto operand = [&](std::uint32_t index) { tasks.push_back(Task{index, 0, 0, 0, false}); };
    if (stage == 0 && plans_[tasks[top].node].branch_free)
        tasks[top].branch_free = depth_ + plans_[tasks[top].node].peak <= MAX_STACK_VALUES;

    switch (node.kind) {
        case NodeKind::Constant:
            push_constant(node.value);
            break;
        case NodeKind::Variable:
            emit(OpCode::PushVar, node.child0);
            break;
        case NodeKind::Unary:
            if (stage == 0) return operand(node.child0);
            emit_prefix(prefix_operator(static_cast<TokenKind>(node.op)));
            break;
        case NodeKind::Call:
            if (stage < node.argc) return operand(node.args[stage]);
            emit(OpCode::Call, call_operand(static_cast<BuiltinFunction>(node.func), node.argc));
            break;
        case NodeKind::Ternary:
            if (tasks[top].branch_free) {
                if (stage < 3) return operand(stage == 0 ? node.child0 : stage == 1 ? node.child1 : node.child2);
                emit(OpCode::Select);
                break;
            }
            if (stage == 0) return operand(node.child0);
            if (stage == 1) {
                tasks[top].jump_a = emit_jump(OpCode::JumpIfZero);
                return operand(node.child1);
            }
            if (stage == 2) {
                tasks[top].jump_b = emit_jump(OpCode::Jump);
                patch(tasks[top].jump_a);
                return operand(node.child2);
            }
            patch(tasks[top].jump_b);
            break;
        case NodeKind::Binary:
            if (stage == 0) return operand(node.child0);
            if (tasks[top].branch_free) {
                if (stage == 1) return operand(node.child1);
                emit(node.op == static_cast<std::uint32_t>(TokenKind::AndAnd) ? OpCode::LogicalAnd : OpCode::LogicalOr);
            } else if (node.op == static_cast<std::uint32_t>(TokenKind::AndAnd)) {
                if (stage == 1) {
                    tasks[top].jump_a = emit_jump(OpCode::JumpIfZero);
                    return operand(node.child1);
                }
                const std::uint32_t second_test = emit_jump(OpCode::JumpIfZero);
                push_constant(1.0);
                const std::uint32_t to_end = emit_jump(OpCode::Jump);
                patch(tasks[top].jump_a);
                patch(second_test);
                push_constant(0.0);
                patch(to_end);
            } else if (node.op == static_cast<std::uint32_t>(TokenKind::OrOr)) {
                if (stage == 1) {
                    tasks[top].jump_a = emit_jump(OpCode::JumpIfZero);
                    push_constant(1.0);
                    tasks[top].jump_b = emit_jump(OpCode::Jump);
                    patch(tasks[top].jump_a);
                    return operand(node.child1);
                }
                const std::uint32_t second_test = emit_jump(OpCode::JumpIfZero);
                push_constant(1.0);
                const std::uint32_t to_end = emit_jump(OpCode::Jump);
                patch(second_test);
                push_constant(0.0);
                patch(tasks[top].jump_b);
                patch(to_end);
            } else {
                if (stage == 1) return operand(node.child1);
                emit(infix_operator(static_cast<TokenKind>(node.op)).code);
            }
            break;
    }
    tasks.pop_back();
}

}  // namespace vorpex
