// The one-element interpreter: threaded dispatch over a stack of doubles, with the
// handlers of the kernel rows of opcodes.def generated from their kernels.
#include "../program/scalar_operations.hpp"
#include "../program/messages.hpp"
#include "interpreter.hpp"

namespace vorpex {

namespace {

// A kernel row's handler on the stack whose top is sp[-1]; returns the new top. The
// right operand of &, | and ^ converts with to_unsigned64 on this path.
template <class K>
[[gnu::always_inline]] inline double* apply_kernel(double* sp) {
    if constexpr (kernels::Unary<K>) {
        sp[-1] = K::apply(sp[-1]);
        return sp;
    } else if constexpr (kernels::Ternary<K>) {
        sp[-3] = K::apply(sp[-3], sp[-2], sp[-1]);
        return sp - 2;
    } else {
        const double r = sp[-1];
        const double l = sp[-2];
        if constexpr (kernels::ChecksDivisor<K>)
            if (is_zero(r)) fail(K::ZERO_DIVISOR);
        if constexpr (kernels::Bitwise<K>) sp[-2] = K::apply_unsigned_right(l, r);
        else sp[-2] = K::apply(l, r);
        return sp - 1;
    }
}

}  // namespace

// Each handler ends by jumping straight to the next instruction's handler through a
// table of label addresses indexed by opcode (no central loop, no range check: the
// compiler guarantees every code, index, slot, jump target and the stack depth).
double ScalarInterpreter::run(const Program& program, const double* values) {
    static const void* const DISPATCH[OPCODE_COUNT] = {
#define CONTROL(name, pops, pushes, operand, work) &&op_##name,
#define KERNEL(name, pops, pushes, kernel, work) &&op_##name,
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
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

    goto* DISPATCH[ip->op];

#define CONTROL(name, pops, pushes, operand, work)
#define KERNEL(name, pops, pushes, kernel, work) \
    op_##name:                                    \
    sp = apply_kernel<kernels::kernel>(sp);       \
    NEXT();
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL

op_PushConst:
    *sp++ = constants[ip->operand];
    NEXT();
op_PushVar:
    *sp++ = values[ip->operand];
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

#undef NEXT
}

}  // namespace vorpex
