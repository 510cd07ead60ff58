#include "program.hpp"

#include <sstream>

namespace vorpex {

namespace {

constexpr std::string_view OPCODE_NAMES[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) #name,
#define KERNEL(name, pops, pushes, kernel, work) #name,
#include "opcodes.def"
#undef KERNEL
#undef CONTROL
};

constexpr std::string_view BUILTIN_NAMES[BUILTIN_COUNT] = {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, calls_c_library) name,
#include "builtins.def"
#undef BUILTIN
};

}  // namespace

std::string_view opcode_name(OpCode op) { return OPCODE_NAMES[static_cast<std::size_t>(op)]; }
std::string_view builtin_name(BuiltinFunction id) { return BUILTIN_NAMES[static_cast<std::size_t>(id)]; }

ProgramShape shape_of(const std::vector<Instruction>& code) {
    ProgramShape shape;
    for (const Instruction& in : code) {
        shape.has_jumps |= is_jump(in.op);
        shape.branch_free_conditionals += in.op == static_cast<std::uint32_t>(OpCode::Select) ||
                                          in.op == static_cast<std::uint32_t>(OpCode::LogicalAnd) ||
                                          in.op == static_cast<std::uint32_t>(OpCode::LogicalOr);
        shape.calls_c_library |= OPCODE_WORK[in.op] == ElementWork::Library ||
                                 (in.op == static_cast<std::uint32_t>(OpCode::Call) &&
                                  calls_c_library(call_function(in.operand)));
    }
    return shape;
}

std::string disassemble(const Program& program) {
    std::ostringstream out;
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
