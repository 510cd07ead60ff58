// The names of the opcodes and built-in functions, derived from their tables, the
// shape of a program's code, and its listing (disassemble).
#include "program.hpp"

#include <algorithm>
#include <sstream>

namespace vorpex {

namespace {

// Turns the opcode and built-in tables into name strings, summarizes finished code into a
// ProgramShape, and prints a program as text. The name arrays expand the same .def rows as the
// enums, so an enumerator's value is its index. shape_of and disassemble each walk the code once
// in index order, looking up each instruction's traits by opcode and unpacking the operands of
// calls.
constexpr std::string_view OPCODE_NAMES[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) #name,
#define KERNEL(name, pops, pushes, kernel, work) #name,
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
};

constexpr std::string_view BUILTIN_NAMES[BUILTIN_COUNT] = {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) #name,
#include "builtins.def"
#undef BUILTIN
};

}  // namespace

std::string_view opcode_name(OpCode op) { return OPCODE_NAMES[static_cast<std::size_t>(op)]; }
std::string_view builtin_name(BuiltinFunction id) { return BUILTIN_NAMES[static_cast<std::size_t>(id)]; }

ProgramShape shape_of(const std::vector<Instruction>& code) {
    ProgramShape shape;
    // Jumps go forward only, so one pass sees every jump to an instruction before it.
    // arriving[i] is the depth the jumps to instruction i carry, -1 while none has.
    std::vector<std::int64_t> arriving(code.size() + 1, -1);
    std::int64_t depth = 0;
    std::int64_t deepest = 0;
    bool after_jump = false;
    for (std::size_t i = 0; i < code.size(); ++i) {
        const Instruction& in = code[i];
        // Only code after a Jump takes its depth from arriving; elsewhere the fall-through depth
        // stands. With depth 1 at the Jump and 0 carried by an earlier jump to here, counting
        // resumes at 0, so the two branches' values are not added together.
        if (after_jump) depth = arriving[i] >= 0 ? arriving[i] : std::max<std::int64_t>(depth - 1, 0);
        const StackEffect effect = STACK_EFFECTS[in.op];
        const std::int64_t pops = in.op == static_cast<std::uint32_t>(OpCode::Call) ? call_argc(in.operand) : effect.pops;
        // Clamping at zero before the pushes keeps the depth from going negative when an
        // instruction pops more than is there.
        depth = std::max<std::int64_t>(depth - pops, 0) + effect.pushes;
        deepest = std::max(deepest, depth);
        after_jump = in.op == static_cast<std::uint32_t>(OpCode::Jump);
        if (is_jump(in.op)) {
            // The distance counts from the jump itself: index 3 with operand 2 lands on 5. The cap
            // matches the extra last element of arriving.
            const std::size_t target = std::min(i + in.operand, code.size());
            // When several jumps meet, the deepest wins, since the result sizes scratch.
            arriving[target] = std::max(arriving[target], depth);
        }
        shape.has_jumps |= is_jump(in.op);
        shape.branch_free_conditionals += in.op == static_cast<std::uint32_t>(OpCode::Select) ||
                                          in.op == static_cast<std::uint32_t>(OpCode::LogicalAnd) ||
                                          in.op == static_cast<std::uint32_t>(OpCode::LogicalOr);
        // The function id is decoded only for Call, as other operands hold no id.
        shape.calls_c_library |= OPCODE_WORK[in.op] == ElementWork::Library ||
                                 (in.op == static_cast<std::uint32_t>(OpCode::Call) &&
                                  calls_c_library(call_function(in.operand)));
    }
    shape.stack_depth = static_cast<std::uint32_t>(deepest);
    return shape;
}

std::string disassemble(const Program& program) {
    std::ostringstream out;
    // Seventeen significant digits identify a double exactly, so 0.1 prints as
    // 0.10000000000000001.
    out.precision(17);
    for (std::size_t i = 0; i < program.code.size(); ++i) {
        const Instruction& in = program.code[i];
        const auto op = static_cast<OpCode>(in.op);
        out << i << ' ' << opcode_name(op);
        switch (OPERAND_KINDS[in.op]) {
            case OperandKind::None: break;
            case OperandKind::ConstantIndex: out << ' ' << in.operand << " (" << program.constants[in.operand] << ')'; break;
            case OperandKind::Slot: out << ' ' << in.operand << " (" << program.variable_names[in.operand] << ')'; break;
            case OperandKind::Distance: out << ' ' << in.operand; break;
            case OperandKind::Call: out << ' ' << builtin_name(call_function(in.operand)) << '/' << call_argc(in.operand); break;
        }
        out << '\n';
    }
    return out.str();
}

}  // namespace vorpex
