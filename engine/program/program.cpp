#include "program.hpp"

#include <sstream>

namespace vorpex {

namespace {

constexpr std::string_view OPCODE_NAMES[OPCODE_COUNT] = {
#define OPCODE(name, pops, pushes) #name,
#include "opcodes.def"
#undef OPCODE
};

constexpr std::string_view BUILTIN_NAMES[BUILTIN_COUNT] = {
#define BUILTIN(enumerator, name, min_args, max_args, message) name,
#include "builtins.def"
#undef BUILTIN
};

}  // namespace

std::string_view opcode_name(OpCode op) { return OPCODE_NAMES[static_cast<std::size_t>(op)]; }
std::string_view builtin_name(BuiltinFunction id) { return BUILTIN_NAMES[static_cast<std::size_t>(id)]; }

std::string disassemble(const Program& program) {
    std::ostringstream out;
    out.precision(17);
    for (std::size_t i = 0; i < program.code.size(); ++i) {
        const Instruction& in = program.code[i];
        const auto op = static_cast<OpCode>(in.op);
        out << i << ' ' << opcode_name(op);
        switch (op) {
            case OpCode::PushConst: out << ' ' << in.operand << " (" << program.constants[in.operand] << ')'; break;
            case OpCode::PushVar: out << ' ' << in.operand << " (" << program.variable_names[in.operand] << ')'; break;
            case OpCode::JumpIfZero:
            case OpCode::Jump: out << ' ' << in.operand; break;
            case OpCode::Call: out << ' ' << builtin_name(call_function(in.operand)) << '/' << call_argc(in.operand); break;
            default: break;
        }
        out << '\n';
    }
    return out.str();
}

}  // namespace vorpex
