#include "compiler.hpp"

namespace vorpex {

// One node being emitted: stage counts the operands already emitted; the jumps are
// those still waiting for their target.
struct CodeGenerator::Task {
    std::uint32_t node;
    std::uint32_t stage;
    std::uint32_t jump_a;
    std::uint32_t jump_b;
};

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
    std::vector<Task> tasks{Task{root, 0, 0, 0}};
    while (!tasks.empty()) step(tasks);
}

// Advances the innermost task by one stage: emits what is due and either schedules
// the next operand or finishes the node. Layouts of the jumping forms:
//   a && b      a JZ F  b JZ F  1 Jump E  F: 0  E:
//   a || b      a JZ R  1 Jump E  R: b JZ F  1 Jump E  F: 0  E:
//   c ? t : e   c JZ F  t Jump E  F: e  E:
void CodeGenerator::step(std::vector<Task>& tasks) {
    const std::size_t top = tasks.size() - 1;
    const Node& node = nodes_[tasks[top].node];
    const std::uint32_t stage = tasks[top].stage++;
    auto operand = [&](std::uint32_t index) { tasks.push_back(Task{index, 0, 0, 0}); };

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
            if (node.op == static_cast<std::uint32_t>(TokenKind::AndAnd)) {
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
