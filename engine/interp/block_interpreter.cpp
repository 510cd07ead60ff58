#include <immintrin.h>

#include <algorithm>
#include <cstring>
#include <type_traits>
#include <vector>

#include "../program/kernels.hpp"
#include "../program/messages.hpp"
#include "column_kernels.hpp"
#include "interpreter.hpp"

namespace vorpex {

namespace {

using namespace columns;

thread_local std::vector<double> column_scratch_buffer;
thread_local std::vector<double> element_values;

// What decides a program's path, found in one pass over its code: whether it jumps,
// and whether some instruction makes one C library call per element (a call of such a
// function, or % with fmod).
struct ProgramShape {
    bool jumps = false;
    bool calls_c_library = false;
};

ProgramShape shape_of(const Program& program) {
    ProgramShape shape;
    for (const Instruction& in : program.code) {
        shape.jumps |= is_jump(in.op);
        shape.calls_c_library |= in.op == static_cast<std::uint32_t>(OpCode::Mod) ||
                                 (in.op == static_cast<std::uint32_t>(OpCode::Call) &&
                                  columns::calls_c_library(call_function(in.operand)));
    }
    return shape;
}

enum class Fault { None, DivisionByZero, ModuloByZero };

[[noreturn]] void fail(Fault fault) {
    vorpex::fail(fault == Fault::DivisionByZero ? messages::DIVISION_BY_ZERO : messages::MODULO_BY_ZERO);
}

// The column stack of one block: MAX_STACK_VALUES operand entries over the thread's
// scratch buffer, in which the entry at depth k, when computed, is scratch column k.
class ColumnStack {
public:
    explicit ColumnStack(std::size_t n) : n_(n) {
        std::vector<double>& scratch = column_scratch_buffer;
        if (scratch.size() < n * MAX_STACK_VALUES) {
            scratch.reserve(n * MAX_STACK_VALUES);  // exactly that much: resize alone may double
            scratch.resize(n * MAX_STACK_VALUES);
        }
        base_ = scratch.data();
    }

    double* column(std::size_t depth) const { return base_ + depth * n_; }
    bool is_scratch(const double* p) const { return p >= base_ && p < base_ + MAX_STACK_VALUES * n_; }

    // Broadcasts a constant entry into its own column, for code that needs columns.
    [[gnu::always_inline]] void materialise(std::size_t depth) {
        if (entries[depth].column != nullptr) return;
        fill(column(depth), n_, entries[depth].value);
        entries[depth].column = column(depth);
    }

    Operand entries[MAX_STACK_VALUES];
    std::size_t depth = 0;

private:
    std::size_t n_;
    double* base_;
};

// Runs one instruction other than a jump or End over all n lanes. A result goes to the
// scratch column of the depth at which it will stand, or straight into out when it is
// the program's final value. A zero divisor in a lane that is on (all lanes when on is
// null) is returned as a fault before anything is written. ScalarRule converts the
// right operand of &, | and ^ as the scalar interpreter does; V is the vector width of
// the explicitly vectorised kernels.
template <bool ScalarRule, class V>
[[gnu::always_inline]] inline Fault execute(const Program& program, const Instruction* ip, ColumnStack& s, double* out,
              const double* const* columns, const Lanes* on, std::size_t n) {
    const Instruction in = *ip;
    std::size_t& d = s.depth;
    const bool final_value = ip[1].op == static_cast<std::uint32_t>(OpCode::End);
    const bool unary = in.op == static_cast<std::uint32_t>(OpCode::Not) || in.op == static_cast<std::uint32_t>(OpCode::BitNot);
    // The result's column. A push or a call at depth 0 or 1 has no such depth, and a
    // pointer before the scratch buffer may not even be formed.
    const std::size_t operands = unary ? 1 : 2;
    double* const dst = final_value ? out : d >= operands ? s.column(d - operands) : nullptr;
    const Operand l = d >= 2 ? s.entries[d - 2] : Operand{};
    const Operand r = d >= 1 ? s.entries[d - 1] : Operand{};
    constexpr auto bitwise = [](auto kernel) {
        if constexpr (ScalarRule) return unsigned_right_operand<decltype(kernel)::value>;
        else return signed_operands<decltype(kernel)::value>;
    };
    using And = std::integral_constant<double (*)(std::uint64_t, std::uint64_t), bit_and>;
    using Or = std::integral_constant<double (*)(std::uint64_t, std::uint64_t), bit_or>;
    using Xor = std::integral_constant<double (*)(std::uint64_t, std::uint64_t), bit_xor>;

    switch (static_cast<OpCode>(in.op)) {
        case OpCode::PushConst: s.entries[d++] = Operand{nullptr, program.constants[in.operand]}; return Fault::None;
        case OpCode::PushVar: s.entries[d++] = Operand{columns[in.operand], 0.0}; return Fault::None;
        case OpCode::Add: apply_binary(dst, l, r, n, [](double a, double b) { return a + b; }); break;
        case OpCode::Sub: apply_binary(dst, l, r, n, [](double a, double b) { return a - b; }); break;
        case OpCode::Mul: apply_binary(dst, l, r, n, [](double a, double b) { return a * b; }); break;
        case OpCode::Div:
            if (divisor_has_zero<V>(r, on, n)) return Fault::DivisionByZero;
            apply_binary(dst, l, r, n, [](double a, double b) { return a / b; });
            break;
        case OpCode::Mod:
            if (divisor_has_zero<V>(r, on, n)) return Fault::ModuloByZero;
            apply_binary(dst, l, r, n, [](double a, double b) { return std::fmod(a, b); });
            break;
        case OpCode::BitAnd: bitwise_columns<V>(dst, l, r, n, V::and_bits, bitwise(And{})); break;
        case OpCode::BitOr: bitwise_columns<V>(dst, l, r, n, V::or_bits, bitwise(Or{})); break;
        case OpCode::BitXor: bitwise_columns<V>(dst, l, r, n, V::xor_bits, bitwise(Xor{})); break;
        case OpCode::Shl: apply_binary(dst, l, r, n, signed_operands<shift_left>); break;
        case OpCode::Shr: apply_binary(dst, l, r, n, signed_operands<shift_right>); break;
        case OpCode::Eq: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a == b); }); break;
        case OpCode::Ne: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a != b); }); break;
        case OpCode::Lt: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a < b); }); break;
        case OpCode::Le: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a <= b); }); break;
        case OpCode::Gt: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a > b); }); break;
        case OpCode::Ge: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a >= b); }); break;
        case OpCode::Not:
            s.materialise(d - 1);
            map_unary(dst, s.entries[d - 1].column, n, logical_not);
            s.entries[d - 1] = Operand{dst, 0.0};
            return Fault::None;
        case OpCode::BitNot:
            s.materialise(d - 1);
            map_unary(dst, s.entries[d - 1].column, n, bit_not);
            s.entries[d - 1] = Operand{dst, 0.0};
            return Fault::None;
        case OpCode::Call: {
            const std::uint32_t argc = call_argc(in.operand);
            const std::size_t first = d - argc;
            const double* args[MAX_CALL_ARGS];
            for (std::uint32_t k = 0; k < argc; ++k) {
                s.materialise(first + k);
                args[k] = s.entries[first + k].column;
            }
            double* const result = final_value ? out : s.column(first);
            call_column<V>(call_function(in.operand), result, args, argc, n);
            s.entries[first] = Operand{result, 0.0};
            d = first + 1;
            return Fault::None;
        }
        case OpCode::JumpIfZero:
        case OpCode::Jump:
        case OpCode::End: return Fault::None;  // handled by the callers
    }
    // A binary code: its result replaces both operands.
    s.entries[d - 2] = Operand{dst, 0.0};
    --d;
    return Fault::None;
}

[[gnu::always_inline]] inline void finish(const ColumnStack& s, double* out, std::size_t n) {
    if (s.depth == 0) fill(out, n, 0.0);
    else if (s.entries[s.depth - 1].column == nullptr) fill(out, n, s.entries[s.depth - 1].value);
    else if (s.entries[s.depth - 1].column != out) std::memmove(out, s.entries[s.depth - 1].column, n * sizeof(double));
}

// Straight-line programs: one dispatch per instruction per block.
template <class V>
[[gnu::always_inline]] inline void run_columns(const Program& program, std::size_t n, double* out,
                                               const double* const* columns) {
    ColumnStack s(n);
    const Instruction* ip = program.code.data();
    for (; ip->op != static_cast<std::uint32_t>(OpCode::End); ++ip) {
        const Fault fault = execute<false, V>(program, ip, s, out, columns, nullptr, n);
        if (fault != Fault::None) fail(fault);
    }
    finish(s, out, n);
}

// Columns of n lane masks or saved values for the branching path, handed out by slot
// number (pointers move when the pool grows) and reused across blocks.
template <class T>
class SlotPool {
public:
    void reset(std::size_t n) {
        n_ = n;
        if (storage_.size() < slots_ * n) storage_.resize(slots_ * n);
        free_.clear();
        for (std::size_t k = 0; k < slots_; ++k) free_.push_back(k);
    }
    std::size_t take() {
        if (free_.empty()) {
            storage_.resize(++slots_ * n_ > storage_.size() ? slots_ * n_ : storage_.size());
            return slots_ - 1;
        }
        const std::size_t slot = free_.back();
        free_.pop_back();
        return slot;
    }
    void release(std::size_t slot) { free_.push_back(slot); }
    T* at(std::size_t slot) { return storage_.data() + slot * n_; }

private:
    std::vector<T> storage_;
    std::vector<std::size_t> free_;
    std::size_t slots_ = 0;
    std::size_t n_ = 0;
};

// Lanes waiting to resume at a later instruction: after a JumpIfZero (no value of
// their own on the stack) or after a Jump (carrying the value their path computed).
struct Arrival {
    std::size_t target;
    std::size_t depth;
    std::size_t lanes;  // slot in the lane pool
    Coverage coverage;
    bool carries_value;
    Operand value;  // an input column or a constant; otherwise the copy in value_slot
    std::size_t value_slot;
    bool value_saved;
};

constexpr std::size_t NO_SLOT = ~std::size_t{0};

struct BranchingState {
    SlotPool<Lanes> lanes;
    SlotPool<double> values;
    std::vector<Arrival> pending;
};
thread_local BranchingState branching_state;

// Programs with jumps, over columns: every lane follows its own path through the code,
// the instructions run over the whole block, and where paths join the value each lane
// computed is blended in. Only the lanes that reach a division have their divisor
// tested. Returns false, leaving out unspecified, when a lane that reaches a division
// finds a zero divisor: the element path then reproduces the exact error.
template <class V>
[[gnu::always_inline]] inline bool run_branching(const Program& program, std::size_t n, double* out,
                                                 const double* const* columns) {
    ColumnStack s(n);
    BranchingState& state = branching_state;
    state.lanes.reset(n);
    state.values.reset(n);
    state.pending.clear();
    const Instruction* const code = program.code.data();
    std::size_t ip = 0;
    // The lanes on the current path: all (slot NO_SLOT, covered), some, or none.
    Coverage covered = Coverage::All;
    std::size_t on = NO_SLOT;
    auto on_lanes = [&]() __attribute__((always_inline)) -> const Lanes* {
        return covered == Coverage::All ? nullptr : state.lanes.at(on);
    };
    auto set_on = [&](std::size_t slot, Coverage c) __attribute__((always_inline)) {
        if (on != NO_SLOT && on != slot) state.lanes.release(on);
        if (c != Coverage::Some && slot != NO_SLOT) {
            state.lanes.release(slot);
            slot = NO_SLOT;
        }
        on = slot;
        covered = c;
    };
    // Adds lanes that arrive here to the current path.
    auto unite = [&](std::size_t slot, Coverage c) __attribute__((always_inline)) {
        if (covered == Coverage::None) return set_on(slot, c);
        if (covered == Coverage::Some && c != Coverage::None) {
            const Coverage united = unite_lanes(state.lanes.at(on), state.lanes.at(slot), n);
            state.lanes.release(slot);
            return set_on(on, united);
        }
        state.lanes.release(slot);
    };
    auto arrive = [&](const Arrival& a) __attribute__((always_inline)) {
        if (a.carries_value) {
            const Operand value = a.value_saved ? Operand{state.values.at(a.value_slot), 0.0} : a.value;
            Operand& top = s.entries[a.depth - 1];
            if (covered == Coverage::None) {
                s.depth = a.depth;
                top = value;
                if (a.value_saved) {
                    std::memcpy(s.column(a.depth - 1), value.column, n * sizeof(double));
                    top = Operand{s.column(a.depth - 1), 0.0};
                }
            } else {
                // Values joining at End are the result: blend them straight into out.
                const bool at_end = code[ip].op == static_cast<std::uint32_t>(OpCode::End);
                double* dst = top.column == out || at_end ? out : s.column(a.depth - 1);
                blend(dst, state.lanes.at(a.lanes), value, top, n);
                top = Operand{dst, 0.0};
            }
            if (a.value_saved) state.values.release(a.value_slot);
        } else {
            s.depth = a.depth;
        }
        unite(a.lanes, a.coverage);
    };

    for (;;) {
        for (std::size_t k = 0; k < state.pending.size();) {
            if (state.pending[k].target != ip) {
                ++k;
                continue;
            }
            const Arrival a = state.pending[k];
            state.pending[k] = state.pending.back();
            state.pending.pop_back();
            arrive(a);
        }
        if (covered == Coverage::None) {
            // No lane runs the code up to the nearest waiting target: skip it.
            std::size_t next = program.code.size();
            for (const Arrival& a : state.pending) next = std::min(next, a.target);
            ip = next;
            continue;
        }
        const Instruction in = code[ip];
        if (in.op == static_cast<std::uint32_t>(OpCode::End)) break;
        if (in.op == static_cast<std::uint32_t>(OpCode::JumpIfZero)) {
            const Operand condition = s.entries[--s.depth];
            const std::size_t taken = state.lanes.take();
            const std::size_t kept = on != NO_SLOT ? on : state.lanes.take();
            const SplitCoverage split = split_lanes(on_lanes(), condition, n, state.lanes.at(taken), state.lanes.at(kept));
            if (split.taken == Coverage::None) state.lanes.release(taken);
            else state.pending.push_back(Arrival{ip + in.operand, s.depth, taken, split.taken, false, {}, NO_SLOT, false});
            on = kept;
            set_on(kept, split.kept);
        } else if (in.op == static_cast<std::uint32_t>(OpCode::Jump)) {
            Arrival a{ip + in.operand, s.depth, on, covered, true, s.entries[s.depth - 1], NO_SLOT, false};
            if (covered == Coverage::All) {
                a.lanes = state.lanes.take();
                std::fill_n(state.lanes.at(a.lanes), n, ON);
            }
            if (a.value.column != nullptr && s.is_scratch(a.value.column)) {
                a.value_slot = state.values.take();
                std::memcpy(state.values.at(a.value_slot), a.value.column, n * sizeof(double));
                a.value_saved = true;
            }
            state.pending.push_back(a);
            on = NO_SLOT;
            covered = Coverage::None;
        } else if (execute<true, V>(program, code + ip, s, out, columns, on_lanes(), n) != Fault::None) {
            return false;
        }
        ++ip;
    }
    finish(s, out, n);
    return true;
}

// The column paths at both vector widths. Programs that call the C library take the
// 128-bit one: after 256-bit arithmetic some processors (Skylake server cores, for
// one) run for a while at a lower clock, which slowed the C library's scalar code
// between the vector loops by about a quarter. The compiler's vectorised loops follow
// the target option; the explicit kernels follow V.
void run_columns_256(const Program& program, std::size_t n, double* out, const double* const* columns) {
    run_columns<Ymm>(program, n, out, columns);
}

[[gnu::target("prefer-vector-width=128")]] void run_columns_128(const Program& program, std::size_t n, double* out,
                                                                const double* const* columns) {
    run_columns<Xmm>(program, n, out, columns);
}

bool run_branching_256(const Program& program, std::size_t n, double* out, const double* const* columns) {
    return run_branching<Ymm>(program, n, out, columns);
}

[[gnu::target("prefer-vector-width=128")]] bool run_branching_128(const Program& program, std::size_t n, double* out,
                                                                  const double* const* columns) {
    return run_branching<Xmm>(program, n, out, columns);
}

void run_elements(const Program& program, std::size_t n, double* out, const double* const* columns) {
    std::vector<double>& values = element_values;
    const std::size_t slots = program.variable_names.size();
    values.resize(slots);
    for (std::size_t i = 0; i < n; ++i) {
        for (std::size_t k = 0; k < slots; ++k) values[k] = columns[k][i];
        out[i] = ScalarInterpreter::run(program, values.data());
    }
}

}  // namespace

void BlockInterpreter::run(const Program& program, std::size_t count, double* out, const double* const* columns) {
    const ProgramShape shape = shape_of(program);
    if (!shape.jumps) {
        return shape.calls_c_library ? run_columns_128(program, count, out, columns)
                                     : run_columns_256(program, count, out, columns);
    }
    const bool done = shape.calls_c_library ? run_branching_128(program, count, out, columns)
                                            : run_branching_256(program, count, out, columns);
    if (!done) run_elements(program, count, out, columns);
}

std::size_t scratch_capacity_of_this_thread() { return column_scratch_buffer.capacity(); }

}  // namespace vorpex
