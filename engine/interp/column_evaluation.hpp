// What the two column paths of the block interpreter share: the column stack of one
// block and the execution of one instruction over it. A tiered header, compiled into
// each tier's straight-line path (straight_line.hpp) and branching path (branching.hpp).
#pragma once

#include <cstddef>
#include <cstring>

#include "../program/scalar_operations.hpp"
#include "column_loops.hpp"
#include "column_paths.hpp"

namespace vorpex::ZELVAR_TIER_NAMESPACE {

// The column stack of one block: operand entries over the thread's scratch buffer,
// one column per value the program's stack holds at most, in which the entry at depth
// k, when computed, is scratch column k. A scratch column is read only through an
// entry that points to it, and an entry points to it only once it has been written.
class ColumnStack {
public:
    ColumnStack(const Program& program, std::size_t n)
        : n_(n), depth_limit_(program.shape.stack_depth), base_(scratch_columns(n, depth_limit_)) {}

    double* column(std::size_t depth) const { return base_ + depth * n_; }
    bool is_scratch(const double* p) const {
        return depth_limit_ > 0 && p >= base_ && p < base_ + depth_limit_ * n_;
    }

    // Gives a constant entry a column of its value, for code that needs columns: the
    // thread's kept column of the constant (constant_column), or its own column,
    // filled, where none is kept.
    [[gnu::always_inline]] void materialise(std::size_t depth) {
        if (entries[depth].column != nullptr) return;
        if (const double* kept = constant_column(entries[depth].value, n_, constants_in_use_)) {
            entries[depth].column = kept;
            return;
        }
        columns::fill(column(depth), n_, entries[depth].value);
        entries[depth].column = column(depth);
    }

    columns::Operand entries[MAX_STACK_VALUES];
    std::size_t depth = 0;

private:
    std::size_t n_;
    std::size_t depth_limit_;
    double* base_;
    unsigned constants_in_use_ = 0;
};

// A kernel row over all n lanes (one, two or three operands): its result replaces its
// operands, in dst. A zero
// divisor in a lane that is on (all lanes when on is null) is returned as its message
// before anything is written.
template <class K, bool UnsignedRight, class V>
[[gnu::always_inline]] inline const char* execute_kernel(ColumnStack& s, double* dst, const columns::Lanes* on,
                                                         std::size_t n) {
    using columns::Operand;
    std::size_t& d = s.depth;
    if constexpr (kernels::Unary<K>) {
        s.materialise(d - 1);
        columns::map_unary(dst, s.entries[d - 1].column, n, [](double x) { return K::apply(x); });
        s.entries[d - 1] = Operand{dst, 0.0};
    } else if constexpr (kernels::Ternary<K>) {
        static_assert(!kernels::ChecksDivisor<K> && !kernels::Bitwise<K>, "a three-operand kernel checks nothing");
        columns::apply_ternary(dst, s.entries[d - 3], s.entries[d - 2], s.entries[d - 1], n,
                               [](double a, double b, double c) { return K::apply(a, b, c); });
        s.entries[d - 3] = Operand{dst, 0.0};
        d -= 2;
    } else {
        const Operand l = s.entries[d - 2];
        const Operand r = s.entries[d - 1];
        if constexpr (kernels::ChecksDivisor<K>)
            if (columns::divisor_has_zero<V>(r, on, n)) return K::ZERO_DIVISOR;
        if constexpr (kernels::Bitwise<K>)
            columns::bitwise_columns<V, K, UnsignedRight>(dst, l, r, n);
        else
            columns::apply_binary(dst, l, r, n, [](double a, double b) { return K::apply(a, b); });
        s.entries[d - 2] = Operand{dst, 0.0};
        --d;
    }
    return nullptr;
}

// Runs one instruction other than a jump or End over all n lanes. A result goes to the
// scratch column of the depth at which it will stand, or straight into out when it is
// the program's final value. Returns the message of a zero divisor in a lane that is
// on, found before anything is written, or null. UnsignedRight converts the right
// operand of &, | and ^ as the scalar interpreter does; V is the vector width of the
// explicitly vectorised kernels.
template <bool UnsignedRight, class V>
[[gnu::always_inline]] inline const char* execute(const Program& program, const Instruction* ip, ColumnStack& s,
                                                  double* out, const double* const* columns,
                                                  const columns::Lanes* on, std::size_t n) {
    using columns::Operand;
    const Instruction in = *ip;
    std::size_t& d = s.depth;
    const bool final_value = ip[1].op == static_cast<std::uint32_t>(OpCode::End);
    // The result's column; a kernel row finds its operands on the stack.
    auto destination = [&](std::size_t operands) { return final_value ? out : s.column(d - operands); };

    switch (static_cast<OpCode>(in.op)) {
#define CONTROL(name, pops, pushes, operand, work)
#define KERNEL(name, pops, pushes, kernel, work) \
    case OpCode::name:                            \
        return execute_kernel<kernels::kernel, UnsignedRight, V>(s, destination(pops), on, n);
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
        case OpCode::PushConst: s.entries[d++] = Operand{nullptr, program.constants[in.operand]}; return nullptr;
        case OpCode::PushVar: s.entries[d++] = Operand{columns[in.operand], 0.0}; return nullptr;
        case OpCode::Call: {
            const std::uint32_t argc = call_argc(in.operand);
            const std::size_t first = d - argc;
            const double* args[MAX_CALL_ARGS];
            for (std::uint32_t k = 0; k < argc; ++k) {
                s.materialise(first + k);
                args[k] = s.entries[first + k].column;
            }
            double* const result = final_value ? out : s.column(first);
            columns::call_column<V>(call_function(in.operand), result, args, argc, n);
            s.entries[first] = Operand{result, 0.0};
            d = first + 1;
            return nullptr;
        }
        case OpCode::JumpIfZero:
        case OpCode::Jump:
        case OpCode::End: return nullptr;  // handled by the callers
    }
    return nullptr;
}

// The program's value from the stack at End: the top entry, or 0.0 on an empty stack.
[[gnu::always_inline]] inline void finish(const ColumnStack& s, double* out, std::size_t n) {
    if (s.depth == 0) columns::fill(out, n, 0.0);
    else if (s.entries[s.depth - 1].column == nullptr) columns::fill(out, n, s.entries[s.depth - 1].value);
    else if (s.entries[s.depth - 1].column != out) std::memmove(out, s.entries[s.depth - 1].column, n * sizeof(double));
}

}  // namespace vorpex::ZELVAR_TIER_NAMESPACE
