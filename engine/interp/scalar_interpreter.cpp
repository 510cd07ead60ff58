#include "../program/kernels.hpp"
#include "../program/messages.hpp"
#include "interpreter.hpp"

namespace vorpex {

// Each handler ends by jumping straight to the next instruction's handler through a
// table of label addresses indexed by opcode (no central loop, no range check: the
// compiler guarantees every code, index, slot, jump target and the stack depth).
double ScalarInterpreter::run(const Program& program, const double* values) {
    static const void* const DISPATCH[OPCODE_COUNT] = {
#define OPCODE(name, pops, pushes) &&op_##name,
#include "../program/opcodes.def"
#undef OPCODE
    };

    const Instruction* ip = program.code.data();
    const double* const constants = program.constants.data();
    double stack[MAX_STACK_VALUES];
    double* sp = stack;  // one past the top value

#define NEXT()                    \
    do {                          \
        ++ip;                     \
        goto* DISPATCH[ip->op];   \
    } while (0)
#define BINARY(expression)         \
    do {                           \
        const double r = *--sp;    \
        const double l = sp[-1];   \
        sp[-1] = (expression);     \
        NEXT();                    \
    } while (0)
// The right operand of the integer codes converts as unsigned, which differs from
// the left operand's conversion only at 2^63 and above.
#define INTEGER(kernel) BINARY(kernel(static_cast<std::uint64_t>(to_signed64(l)), to_unsigned64(r)))

    goto* DISPATCH[ip->op];

op_PushConst:
    *sp++ = constants[ip->operand];
    NEXT();
op_PushVar:
    *sp++ = values[ip->operand];
    NEXT();
op_Add:
    BINARY(l + r);
op_Sub:
    BINARY(l - r);
op_Mul:
    BINARY(l * r);
op_Div:
    if (is_zero(sp[-1])) fail(messages::DIVISION_BY_ZERO);
    BINARY(l / r);
op_Mod:
    if (is_zero(sp[-1])) fail(messages::MODULO_BY_ZERO);
    BINARY(std::fmod(l, r));
op_BitAnd:
    INTEGER(bit_and);
op_BitOr:
    INTEGER(bit_or);
op_BitXor:
    INTEGER(bit_xor);
op_Shl:
    INTEGER(shift_left);
op_Shr:
    INTEGER(shift_right);
op_Eq:
    BINARY(truth(l == r));
op_Ne:
    BINARY(truth(l != r));
op_Lt:
    BINARY(truth(l < r));
op_Le:
    BINARY(truth(l <= r));
op_Gt:
    BINARY(truth(l > r));
op_Ge:
    BINARY(truth(l >= r));
op_Not:
    sp[-1] = logical_not(sp[-1]);
    NEXT();
op_BitNot:
    sp[-1] = bit_not(sp[-1]);
    NEXT();
op_JumpIfZero:
    if (is_zero(*--sp)) {
        ip += ip->operand;
        goto* DISPATCH[ip->op];
    }
    NEXT();
op_Jump:
    ip += ip->operand;
    goto* DISPATCH[ip->op];
op_Call: {
    const std::uint32_t argc = call_argc(ip->operand);
    sp -= argc;
    *sp = call_builtin(call_function(ip->operand), sp, argc);
    ++sp;
    NEXT();
}
op_End:
    return sp == stack ? 0.0 : sp[-1];

#undef INTEGER
#undef BINARY
#undef NEXT
}

}  // namespace vorpex
