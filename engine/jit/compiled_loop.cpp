// The code of a CompiledLoop, assembled with Xbyak for the AVX2 or the AVX-512 tier.
// Stack depth k lives in vector register k (ymm, four lanes; zmm, eight); an operand
// that is a variable or a constant is read where it lies (the input column, or a
// register that holds the constant for the whole call) until an instruction needs it in
// a register. A comparison or logical result stays a lane mask while only Not, &&, ||
// and the condition of a select read it, and becomes 1.0 or +0.0 when anything else
// does: at AVX2 a vector of all ones where true, at AVX-512 an opmask register. Every
// KERNEL row of opcodes.def has one Lowering row below, which either gives its
// instructions or leaves the row to the interpreter. Both tiers' loops apply the same
// IEEE operations to each element, so their values, errors and handed-back blocks are
// the same bits.
#include "compiled_loop.hpp"

#include <xbyak/xbyak.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <vector>

#include "../program/scalar_operations.hpp"

namespace vorpex {

namespace {

using Xbyak::Opmask;
using Xbyak::Operand;
using Xbyak::Reg64;
using Xbyak::Xmm;
using Xbyak::Ymm;
using Xbyak::Zmm;

// The instruction sets the loops are assembled for.
enum class LoopIsa : std::uint8_t { Avx2, Avx512 };

// The loop's instruction set at a processor tier, or none: below AVX2 the interpreter
// runs every program.
std::optional<LoopIsa> loop_isa(simd::Tier tier) {
    switch (tier) {
        case simd::Tier::baseline: return std::nullopt;
        case simd::Tier::avx2: return LoopIsa::Avx2;
        case simd::Tier::avx512: return LoopIsa::Avx512;
    }
    __builtin_unreachable();
}

// The vector registers of a loop: the stack and what the plan puts above it (constants,
// repeated variables, held results) take 0..stack-1; an instruction's operands 0..2,
// when loaded, take first_scratch..+2, the last of which (temp) is also a row's own
// temporary; one and zero hold 1.0 (the value of true) and +0.0 in every lane.
struct RegisterLayout {
    int stack;
    int first_scratch;
    int temp;
    int one;
    int zero;
    int lanes;  // of the vector bodies
};
constexpr RegisterLayout AVX2_LAYOUT{10, 10, 12, 14, 15, 4};  // ymm13: the handed-back lanes
constexpr RegisterLayout AVX512_LAYOUT{27, 27, 29, 30, 31, 8};

const RegisterLayout& layout_of(LoopIsa isa) { return isa == LoopIsa::Avx512 ? AVX512_LAYOUT : AVX2_LAYOUT; }

// AVX2: the lanes the interpreter must compute, accumulated as a vector mask.
constexpr int HANDED_BACK = 13;

// AVX-512's opmask registers. k0 cannot mask an instruction, so it only receives
// comparisons that another mask instruction reads.
const Opmask VALID_LANES(1);     // the lanes of the body that are elements: all but in the tail
const Opmask HANDED_BACK_LANES(7);  // accumulated by korb, as ymm13 is at AVX2
const Opmask TRUTH_TEMP(6);      // a condition's truth, or the left operand's of && and ||
const Opmask COMPARE_TEMP(0);    // a handed-back test's lanes, or the right operand's truth
constexpr int FIRST_STACK_MASK = 2;  // k2..k5 hold the stack's masks
constexpr int LAST_STACK_MASK = 5;

// Comparison predicates of vcmppd: the ordered ones are false on NaN, NEQ_UQ is true.
constexpr std::uint8_t EQ_OQ = 0x00;
constexpr std::uint8_t LT_OQ = 0x11;
constexpr std::uint8_t LE_OQ = 0x12;
constexpr std::uint8_t NEQ_UQ = 0x04;
constexpr std::uint8_t NLT_UQ = 0x05;
constexpr std::uint8_t GE_OQ = 0x1D;
constexpr std::uint8_t GT_OQ = 0x1E;

// Integer registers: the entry's arguments, the element index, the last index a full
// group of vectors starts at, and the column pointers held for the whole call.
const Reg64& OUT = Xbyak::util::rdi;
const Reg64& COLUMNS = Xbyak::util::rsi;
const Reg64& COUNT = Xbyak::util::rdx;
const Reg64& CONSTANTS = Xbyak::util::rcx;
const Reg64& INDEX = Xbyak::util::r8;
const Reg64& LAST_GROUP = Xbyak::util::r9;
const Reg64& LOADED_COLUMN = Xbyak::util::rax;  // a column pointer not held in a register
const std::array<Reg64, 8> HELD_COLUMN_REGISTERS = {Xbyak::util::r10, Xbyak::util::r11, Xbyak::util::rbx,
                                                    Xbyak::util::rbp, Xbyak::util::r12, Xbyak::util::r13,
                                                    Xbyak::util::r14, Xbyak::util::r15};
constexpr std::size_t CALLER_SAVED_HELD = 2;  // r10 and r11 need no saving

// The main loop's iteration: four vector bodies, of lanes() elements each.
constexpr int GROUP_BODIES = 4;

class LoopAssembler;

// One row per KERNEL row of opcodes.def, by its kernel: COMPILED, and emit, which
// writes the result into d from the operands (the last one may be a column in memory;
// d may be the first operand's register but no other's). A row whose result is a lane
// mask says so in GIVES_MASK; TRUTH_OPERANDS has bit k set where the row reads operand k
// only for its truth, so that a mask reaches it as it is. A row without a
// specialisation fails the build.
template <class K>
struct Lowering;

struct LeftToInterpreter {
    static constexpr bool COMPILED = false;
};

template <bool gives_mask, unsigned truth_operands>
struct CompiledRow {
    static constexpr bool COMPILED = true;
    static constexpr bool GIVES_MASK = gives_mask;
    static constexpr unsigned TRUTH_OPERANDS = truth_operands;
};
using ValueRow = CompiledRow<false, 0>;
template <unsigned truth_operands>
using MaskRow = CompiledRow<true, truth_operands>;
using ConditionRow = CompiledRow<false, 0b001>;  // a value chosen by a condition's truth
// &, | and ^, a value; but of two masks, whose values are 1.0 or +0.0, the mask of the
// same operation on the masks, whose value is the same bits.
template <kernels::BitOp op>
struct BitwiseRow : ValueRow {
    static constexpr kernels::BitOp MASKS_COMBINE_BY = op;
};

#define UNARY_ROW(kernel, kind, ...)                                                  \
    template <>                                                                       \
    struct Lowering<kernels::kernel> : kind {                                         \
        static void emit(LoopAssembler& a, const Xmm& d, const Operand& x) { __VA_ARGS__; } \
    };
#define BINARY_ROW(kernel, kind, ...)                                                                \
    template <>                                                                                      \
    struct Lowering<kernels::kernel> : kind {                                                        \
        static void emit(LoopAssembler& a, const Xmm& d, const Xmm& l, const Operand& r) { __VA_ARGS__; } \
    };
#define TERNARY_ROW(kernel, kind, ...)                                                                             \
    template <>                                                                                                    \
    struct Lowering<kernels::kernel> : kind {                                                                      \
        static void emit(LoopAssembler& a, const Xmm& d, const Xmm& c, const Xmm& x, const Operand& y) { __VA_ARGS__; } \
    };
#define INTERPRETED_ROW(kernel)   \
    template <>                   \
    struct Lowering<kernels::kernel> : LeftToInterpreter {};

class LoopAssembler : public Xbyak::CodeGenerator {
public:
    // Assembles the program's loop for isa into buffer[0..max_size), which starts on a
    // CodeArena::GRANULE boundary; throws Xbyak::Error when it does not fit.
    LoopAssembler(const Program& program, LoopIsa isa, std::uint8_t* buffer, std::size_t max_size);

    // The operations of the rows, at the width of the body being emitted: all lanes, or
    // at AVX2 the low lane alone (the tail), whose other lanes are never stored.
    void add_values(const Xmm& d, const Xmm& l, const Operand& r) { scalar_ ? vaddsd(d, l, r) : vaddpd(d, l, r); }
    void subtract_values(const Xmm& d, const Xmm& l, const Operand& r) { scalar_ ? vsubsd(d, l, r) : vsubpd(d, l, r); }
    void multiply_values(const Xmm& d, const Xmm& l, const Operand& r) { scalar_ ? vmulsd(d, l, r) : vmulpd(d, l, r); }
    void divide_values(const Xmm& d, const Xmm& l, const Operand& r) { scalar_ ? vdivsd(d, l, r) : vdivpd(d, l, r); }
    // A comparison row's mask, into d (AVX2) or the opmask emit_kernel claimed for it.
    void compare(const Xmm& d, const Xmm& l, const Operand& r, std::uint8_t predicate) {
        if (avx512_) return vcmppd(result_mask_, l, r, predicate);
        compare_lanes(d, l, r, predicate);
    }
    // The mask of the lanes where x is zero (NaN is not zero); a mask reads as its truth.
    void logical_not(const Xmm& d, const Operand& x) {
        if (!avx512_) return compare_lanes(d, zero(), x, EQ_OQ);  // a mask's ones are a NaN
        if (!x.isMEM() && holds_mask(reg(x.getIdx()))) return knotb(result_mask_, mask_of(x));
        vcmppd(result_mask_, zero(), x, EQ_OQ);
    }
    // The mask of the lanes where l and r (or, with `either`, l or r) are not zero.
    void both_tested(const Xmm& d, const Xmm& l, const Operand& r, bool either) {
        if (avx512_) {
            const Opmask right = truth_of(COMPARE_TEMP, r);
            const Opmask left = truth_of(TRUTH_TEMP, l);
            return either ? korb(result_mask_, left, right) : kandb(result_mask_, left, right);
        }
        const Xmm right = truth_mask(temp(), r);
        const Xmm left = truth_mask(d, l);
        either ? vorpd(d, left, right) : vandpd(d, left, right);
    }
    // d = y where c is zero, x elsewhere (NaN is not zero).
    void select(const Xmm& d, const Xmm& c, const Xmm& x, const Operand& y) {
        if (avx512_) return select_by_opmask(d, c, x, y);
        if (!holds_mask(c)) {
            compare_lanes(d, c, zero(), EQ_OQ);
            vblendvpd(d, x, y, d);
            return;
        }
        // x where the mask is set; the blend reads y from a register.
        if (!y.isMEM()) return vblendvpd(d, reg(y.getIdx()), x, c);
        scalar_ ? vmovsd(temp(), y.getAddress()) : vmovupd(temp(), y.getAddress());
        vblendvpd(d, temp(), x, c);
    }
    // Hands the lanes whose divisor is zero back to the interpreter, which reports the
    // error, unless the divisor is a non-zero constant. AVX2's narrow tail compare takes
    // its upper lane from ZERO.
    void note_zero_divisors(const Operand& r) {
        if (divisor_is_nonzero_constant_) return;
        can_fail_ = true;
        if (avx512_) {
            vcmppd(COMPARE_TEMP | VALID_LANES, zero(), r, EQ_OQ);
            return korb(HANDED_BACK_LANES, HANDED_BACK_LANES, COMPARE_TEMP);
        }
        compare_lanes(temp(), zero(), r, EQ_OQ);
        hand_back_temp();
    }
    // &, | and ^ where both operands lie within +-2^51, with the column interpreter's
    // values; lanes outside that range (NaN included) are handed back to the
    // interpreter. There truncation toward zero and the 64-bit conversion are exact, and
    // so is the way back, which gives +0.0 for a zero. AVX2 converts through the 2^52 +
    // 2^51 offset, whose subtraction would give -0.0 when rounding down unless
    // corrected; AVX-512 has the conversions themselves.
    void bitwise(const Xmm& d, const Xmm& l, const Operand& r, kernels::BitOp op) {
        hand_back_out_of_range(l);
        hand_back_out_of_range(r);
        if (avx512_) {
            vcvttpd2qq(temp(), r);
            vcvttpd2qq(d, l);
            if (op == kernels::BitOp::And) vpandq(d, d, temp());
            else if (op == kernels::BitOp::Or) vporq(d, d, temp());
            else vpxorq(d, d, temp());
            return vcvtqq2pd(d, d);
        }
        to_offset_integer(temp(), r);
        to_offset_integer(d, l);
        if (op == kernels::BitOp::And) vpand(d, d, temp());
        else if (op == kernels::BitOp::Or) vpor(d, d, temp());
        else vpxor(d, d, temp());
        vpaddq(d, d, mask(OFFSET));
        subtract_values(d, d, mask(OFFSET));
        compare_lanes(temp(), d, zero(), EQ_OQ);  // a zero is +0.0, whatever the rounding mode
        vandnpd(d, temp(), d);
    }

    // The constants after the code, four lanes each, by their index in masks_; AVX-512
    // broadcasts the first lane.
    enum Mask { MAGNITUDE, SIGN, JUST_BELOW_A_HALF, INTEGER_LIMIT, OFFSET };
    Xbyak::Address mask(Mask k) {
        const int offset = 32 * static_cast<int>(k);
        return avx512_ ? ptr_b[rip + masks_ + offset] : ptr[rip + masks_ + offset];
    }

    Xmm zero() const { return reg(layout_.zero); }
    Xmm one() const { return reg(layout_.one); }
    Xmm temp() const { return reg(layout_.temp); }

    // Whether some element can find a zero divisor: the code divides by something other
    // than a non-zero constant.
    bool can_fail() const { return can_fail_; }

private:
    // Where a stack entry's value is: computed into its depth's register (as a value, or
    // as a lane mask), a constant of the pool, or a variable's column.
    struct StackEntry {
        enum class Kind : std::uint8_t { Computed, Mask, Constant, Variable } kind;
        std::uint32_t index;  // the constant's index, the variable's slot, or a mask's opmask at AVX-512
    };

    // Vector register k at the width of the body being emitted.
    Xmm reg(int k) const { return scalar_ ? Xmm(k) : whole(k); }
    Ymm whole(int k) const { return avx512_ ? Ymm(Zmm(k)) : Ymm(k); }
    int lanes() const { return layout_.lanes; }
    // Whether x is a stack register holding a lane mask.
    bool holds_mask(const Xmm& x) const {
        const auto k = static_cast<std::size_t>(x.getIdx());
        return k < depth_ && entries_[k].kind == StackEntry::Kind::Mask;
    }
    // The opmask of the stack register x, which holds a mask (AVX-512).
    Opmask mask_of(const Operand& x) const { return Opmask(static_cast<int>(entries_[x.getIdx()].index)); }
    // Turns the lane mask at depth into 1.0 and +0.0, if it is one.
    void as_value(std::size_t depth) {
        if (entries_[depth].kind != StackEntry::Kind::Mask) return;
        const Xmm value = reg(static_cast<int>(depth));
        if (avx512_) vmovapd(value | mask_of(value) | T_z, one());
        else vandpd(value, value, one());
        entries_[depth] = StackEntry{StackEntry::Kind::Computed, 0};
    }
    void compare_lanes(const Xmm& d, const Xmm& l, const Operand& r, std::uint8_t predicate) {
        scalar_ ? vcmpsd(d, l, r, predicate) : vcmppd(d, l, r, predicate);
    }
    // The register of a lane mask that is x's truth: x itself when it is a mask, else the
    // comparison of x with zero, written into scratch (AVX2).
    Xmm truth_mask(const Xmm& scratch, const Operand& x) {
        if (!x.isMEM() && holds_mask(reg(x.getIdx()))) return reg(x.getIdx());
        compare_lanes(scratch, zero(), x, NEQ_UQ);
        return scratch;
    }
    // The opmask that is x's truth, likewise (AVX-512).
    Opmask truth_of(const Opmask& scratch, const Operand& x) {
        if (!x.isMEM() && holds_mask(reg(x.getIdx()))) return mask_of(x);
        vcmppd(scratch, zero(), x, NEQ_UQ);
        return scratch;
    }
    void select_by_opmask(const Xmm& d, const Xmm& c, const Xmm& x, const Operand& y);
    void combine_masks(std::size_t base, kernels::BitOp op);
    Opmask claim_mask(std::size_t base);
    Xbyak::Address element_of(std::uint32_t slot);
    Xbyak::Address result_element() { return ptr[OUT + INDEX * 8 + 8 * element_offset_]; }
    Xbyak::Address constant(std::uint32_t index) { return ptr[CONSTANTS + 8 * index]; }
    void load_element(const Xmm& d, const Xbyak::Address& element);
    void store_result(const Xmm& result);
    Xmm in_register(std::size_t depth, int operand);
    template <class F>
    void with_source(std::size_t depth, int operand, F use);

    void plan(const Program& program);
    void prologue(const Program& program);
    void avx2_loops(const Program& program);
    void avx512_loops(const Program& program);
    void masked_head(const Program& program);
    // The main loop: GROUP_BODIES bodies an iteration, whose loads and stores overlap in
    // flight, from INDEX while a whole group remains. Leaves INDEX where it stopped.
    void group_loop(const Program& program);
    // Where a body leaves its result: a spare register (held_result >= 0), stored later by
    // store_held_results; the register it was computed in, for the caller to store; or
    // out, at once. Returns the register the result was computed in.
    static constexpr int KEEP_IN_PLACE = -2;
    static constexpr int STORE_AT_ONCE = -1;
    int body(const Program& program, int element_offset, int held_result = STORE_AT_ONCE);
    void store_held_results(int last_result);
    // Adds TEMP's set lanes to those handed back (AVX2); in the tail, TEMP's other lanes
    // must be clear.
    void hand_back_temp() {
        vorpd(Ymm(HANDED_BACK), Ymm(HANDED_BACK), Ymm(layout_.temp));
    }
    void hand_back_out_of_range(const Operand& x);
    void to_offset_integer(const Xmm& d, const Operand& x);
    template <class K>
    void emit_kernel(std::size_t pops);
    void emit_call(BuiltinFunction id, std::uint32_t argc);
    void round_to(const Xmm& d, const Xmm& x, std::uint8_t mode);
    void fold(const Xmm& d, std::size_t base, std::uint32_t argc, bool maximum);
    void epilogue();

    const RegisterLayout& layout_;
    const bool avx512_;
    std::vector<bool> nonzero_constant_;     // by constant index
    std::vector<int> constant_register_;     // by constant index; -1: read from the pool
    std::vector<int> column_register_;       // by slot: its held column register; -1: loaded when used
    std::vector<int> value_register_;        // by slot: the register of its element; -1: none
    std::vector<std::uint32_t> loaded_slots_;  // the slots with a value register
    std::vector<std::uint32_t> held_slots_;  // in register order
    std::vector<StackEntry> entries_;
    std::size_t depth_ = 0;
    bool scalar_ = false;  // AVX2's tail: one element, in the low lane
    bool masked_ = false;  // AVX-512's tail: the elements of VALID_LANES
    int element_offset_ = 0;  // of the body being emitted, from INDEX
    int first_spare_register_ = 0;  // above the stack, constants and values
    int held_bodies_ = 0;  // the main loop's first bodies whose results wait in spare registers
    bool divisor_is_nonzero_constant_ = false;
    bool can_fail_ = false;
    Opmask result_mask_;  // where the row being emitted puts its mask (AVX-512)
    Xbyak::Label masks_;
};

// The rows. Comparisons give masks whose value is 1.0 or +0.0, as the kernels give;
// Not, LogicalAnd, LogicalOr and Select test against zero as JumpIfZero does (NaN is
// true), and a mask, all ones where true, has the truth of its value.
BINARY_ROW(add, ValueRow, a.add_values(d, l, r))
BINARY_ROW(subtract, ValueRow, a.subtract_values(d, l, r))
BINARY_ROW(multiply, ValueRow, a.multiply_values(d, l, r))
BINARY_ROW(divide, ValueRow, a.note_zero_divisors(r); a.divide_values(d, l, r))
INTERPRETED_ROW(modulo)  // one C library call per element (fmod)
BINARY_ROW(bit_and, BitwiseRow<kernels::BitOp::And>, a.bitwise(d, l, r, kernels::BitOp::And))
BINARY_ROW(bit_or, BitwiseRow<kernels::BitOp::Or>, a.bitwise(d, l, r, kernels::BitOp::Or))
BINARY_ROW(bit_xor, BitwiseRow<kernels::BitOp::Xor>, a.bitwise(d, l, r, kernels::BitOp::Xor))
INTERPRETED_ROW(shift_left)   // the interpreter converts each element to a 64-bit integer
INTERPRETED_ROW(shift_right)
BINARY_ROW(equal, MaskRow<0>, a.compare(d, l, r, EQ_OQ))
BINARY_ROW(not_equal, MaskRow<0>, a.compare(d, l, r, NEQ_UQ))
BINARY_ROW(less, MaskRow<0>, a.compare(d, l, r, LT_OQ))
BINARY_ROW(less_equal, MaskRow<0>, a.compare(d, l, r, LE_OQ))
BINARY_ROW(greater, MaskRow<0>, a.compare(d, l, r, GT_OQ))
BINARY_ROW(greater_equal, MaskRow<0>, a.compare(d, l, r, GE_OQ))
UNARY_ROW(logical_not, MaskRow<0b1>, a.logical_not(d, x))
INTERPRETED_ROW(bit_not)
BINARY_ROW(logical_and, MaskRow<0b11>, a.both_tested(d, l, r, false))
BINARY_ROW(logical_or, MaskRow<0b11>, a.both_tested(d, l, r, true))
TERNARY_ROW(select, ConditionRow, a.select(d, c, x, y))

#undef UNARY_ROW
#undef BINARY_ROW
#undef TERNARY_ROW
#undef INTERPRETED_ROW

// Whether the loop computes the code; the rest keep the program on the interpreter.
bool compiles(OpCode op) {
    switch (op) {
#define CONTROL(name, pops, pushes, operand, work)
#define KERNEL(name, pops, pushes, kernel, work) \
    case OpCode::name: return Lowering<kernels::kernel>::COMPILED;
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
        case OpCode::PushConst:
        case OpCode::PushVar:
        case OpCode::End: return true;
        case OpCode::JumpIfZero:
        case OpCode::Jump: return false;
        case OpCode::Call: return true;  // as far as its function compiles (call_compiles)
    }
    __builtin_unreachable();
}

// The built-ins the loop computes in registers: the BUILTIN rows of builtins.def, each a
// case of emit_call. The LIBRARY rows keep their columns, engine/vecmath's.
bool call_compiles(BuiltinFunction id) { return !calls_c_library(id); }

// Room for the prologue and, per instruction, the few instructions of each body: four
// in the main loop, one vector body and one tail, and at AVX-512 one head, in EVEX
// encodings, which are the longer.
std::size_t code_size_for(const Program& program, LoopIsa isa) {
    const std::size_t per_instruction = isa == LoopIsa::Avx512 ? 7 * 128 : 6 * 96;
    return 1024 + per_instruction * program.code.size();
}

LoopAssembler::LoopAssembler(const Program& program, LoopIsa isa, std::uint8_t* buffer, std::size_t max_size)
    : Xbyak::CodeGenerator(max_size, buffer),
      layout_(layout_of(isa)),
      avx512_(isa == LoopIsa::Avx512),
      entries_(program.shape.stack_depth) {
    plan(program);
    prologue(program);
    avx512_ ? avx512_loops(program) : avx2_loops(program);
    epilogue();
}

// Sixteen elements an iteration, then four at a time, then one at a time; eax is left
// non-zero when some lane was handed back. The tail runs only when no lane has been.
void LoopAssembler::avx2_loops(const Program& program) {
    Xbyak::Label vector_loop, tail, tail_loop, done, leave;
    xor_(INDEX.cvt32(), INDEX.cvt32());
    group_loop(program);
    lea(rax, ptr[INDEX + 4]);
    cmp(rax, COUNT);
    ja(tail, T_NEAR);
    L(vector_loop);
    body(program, 0);
    add(INDEX, 4);
    lea(rax, ptr[INDEX + 4]);
    cmp(rax, COUNT);
    jbe(vector_loop, T_NEAR);
    L(tail);
    // The tail's narrow instructions clear the upper lanes of what they write.
    vmovmskpd(eax, Ymm(HANDED_BACK));
    test(eax, eax);
    jnz(leave, T_NEAR);
    cmp(INDEX, COUNT);
    jae(done, T_NEAR);
    L(tail_loop);
    scalar_ = true;
    body(program, 0);
    inc(INDEX);
    cmp(INDEX, COUNT);
    jb(tail_loop, T_NEAR);
    L(done);
    vmovmskpd(eax, Ymm(HANDED_BACK));
    L(leave);
}

// First the elements before the first held column's next 64-byte boundary, then
// thirty-two elements an iteration, then eight at a time, then the last one to seven.
// The first and the last run as one body under VALID_LANES: its loads read only those
// elements (masked lanes neither read nor fault), its store writes only them, and its
// hand-back tests see only them; the other lanes compute on +0.0 and are dropped. eax
// is left non-zero when some lane was handed back.
//
// Columns of the same alignment then load whole cache lines: NumPy's large arrays all
// start 16 bytes past a page, and a zmm load that crosses a line made streaming loops
// from memory a tenth slower than AVX2's.
void LoopAssembler::avx512_loops(const Program& program) {
    Xbyak::Label vector_loop, tail, finished;
    xor_(INDEX.cvt32(), INDEX.cvt32());
    if (!held_slots_.empty()) masked_head(program);
    group_loop(program);
    lea(rax, ptr[INDEX + 8]);
    cmp(rax, COUNT);
    ja(tail, T_NEAR);
    L(vector_loop);
    body(program, 0);
    add(INDEX, 8);
    lea(rax, ptr[INDEX + 8]);
    cmp(rax, COUNT);
    jbe(vector_loop, T_NEAR);
    L(tail);
    mov(rax, COUNT);
    sub(rax, INDEX);  // the elements left, 0 to 7
    jz(finished, T_NEAR);
    mov(LAST_GROUP.cvt32(), -1);
    bzhi(LAST_GROUP.cvt32(), LAST_GROUP.cvt32(), eax);
    kmovb(VALID_LANES, LAST_GROUP.cvt32());
    masked_ = true;
    body(program, 0);
    masked_ = false;
    L(finished);
    kmovb(eax, HANDED_BACK_LANES);
}

// The elements from 0 up to the first held column's next 64-byte boundary, at most
// seven, under VALID_LANES; INDEX is left after them and VALID_LANES all set. A block
// shorter than a group, which the main loop would not reach, keeps its start: there
// the second masked body cost more than the lines it saved.
void LoopAssembler::masked_head(const Program& program) {
    // The count is kept in LAST_GROUP, which no body uses (a body loads the columns it
    // holds no register for into rax).
    const Xbyak::Reg32 head = LAST_GROUP.cvt32();
    Xbyak::Label aligned;
    cmp(COUNT, GROUP_BODIES * lanes());
    jb(aligned, T_NEAR);
    mov(head, HELD_COLUMN_REGISTERS[0].cvt32());
    neg(head);
    and_(head, 63);
    shr(head, 3);  // whole elements to the boundary; a column not 8-byte aligned gets some 0 to 7
    test(head, head);
    jz(aligned, T_NEAR);
    mov(eax, -1);
    bzhi(eax, eax, head);
    kmovb(VALID_LANES, eax);
    masked_ = true;
    body(program, 0);
    masked_ = false;
    mov(INDEX, LAST_GROUP);
    kxnorb(VALID_LANES, VALID_LANES, VALID_LANES);
    L(aligned);
}

void LoopAssembler::group_loop(const Program& program) {
    const int group = GROUP_BODIES * lanes();
    Xbyak::Label loop, after;
    lea(rax, ptr[INDEX + group]);
    cmp(rax, COUNT);
    ja(after, T_NEAR);
    lea(LAST_GROUP, ptr[COUNT - group]);
    align(16);
    L(loop);
    // The results go out in address order once the group's loads are issued.
    int last_result = STORE_AT_ONCE;
    for (int k = 0; k < GROUP_BODIES; ++k) {
        const bool deferred = k == GROUP_BODIES - 1 && held_bodies_ > 0;
        const int held_result = k < held_bodies_ ? first_spare_register_ + k : deferred ? KEEP_IN_PLACE : STORE_AT_ONCE;
        const int result = body(program, lanes() * k, held_result);
        if (deferred) last_result = result;
    }
    store_held_results(last_result);
    add(INDEX, group);
    cmp(INDEX, LAST_GROUP);
    jbe(loop, T_NEAR);
    L(after);
}

// Constants go to the registers above the stack, then the elements of variables read
// more than once; column pointers go to the held registers; each in order of first use
// while registers last.
void LoopAssembler::plan(const Program& program) {
    const int registers = layout_.stack;
    for (const double c : program.constants) nonzero_constant_.push_back(c != 0.0);
    constant_register_.assign(program.constants.size(), -1);
    column_register_.assign(program.variable_names.size(), -1);
    value_register_.assign(program.variable_names.size(), -1);
    std::vector<std::size_t> uses(program.variable_names.size(), 0);
    int next_free = static_cast<int>(program.shape.stack_depth);
    for (const Instruction& in : program.code) {
        if (in.op == static_cast<std::uint32_t>(OpCode::PushConst) && constant_register_[in.operand] < 0 &&
            next_free < registers)
            constant_register_[in.operand] = next_free++;
        if (in.op != static_cast<std::uint32_t>(OpCode::PushVar)) continue;
        ++uses[in.operand];
        if (column_register_[in.operand] < 0 && held_slots_.size() < HELD_COLUMN_REGISTERS.size()) {
            column_register_[in.operand] = static_cast<int>(held_slots_.size());
            held_slots_.push_back(in.operand);
        }
    }
    // A variable read more than once keeps its element in a register for the iteration.
    for (std::uint32_t slot = 0; slot < uses.size(); ++slot) {
        if (uses[slot] < 2 || next_free >= registers) continue;
        value_register_[slot] = next_free++;
        loaded_slots_.push_back(slot);
    }
    // The main loop stores its results after the iteration's last loads where spare
    // registers allow: a load whose address matches an earlier store's in its low twelve
    // bits waits for that store, and where the result lies a few elements ahead of an
    // input in those bits (a large fresh result starts 64 bytes past a page boundary,
    // NumPy's large arrays 16 bytes past one), storing each result at once made every
    // load wait, halving the loop's speed in cache.
    first_spare_register_ = next_free;
    held_bodies_ = std::min(GROUP_BODIES - 1, registers - next_free);
}

void LoopAssembler::prologue(const Program& program) {
    for (std::size_t k = CALLER_SAVED_HELD; k < held_slots_.size(); ++k) push(HELD_COLUMN_REGISTERS[k]);
    for (std::size_t k = 0; k < held_slots_.size(); ++k)
        mov(HELD_COLUMN_REGISTERS[k], ptr[COLUMNS + 8 * held_slots_[k]]);
    vxorpd(whole(layout_.zero), whole(layout_.zero), whole(layout_.zero));
    mov(rax, std::bit_cast<std::uint64_t>(1.0));
    if (avx512_) {
        vpbroadcastq(Zmm(layout_.one), rax);
        kxnorb(VALID_LANES, VALID_LANES, VALID_LANES);
        kxorb(HANDED_BACK_LANES, HANDED_BACK_LANES, HANDED_BACK_LANES);
    } else {
        vmovq(Xmm(layout_.one), rax);
        vbroadcastsd(Ymm(layout_.one), Xmm(layout_.one));
        vxorpd(Ymm(HANDED_BACK), Ymm(HANDED_BACK), Ymm(HANDED_BACK));
    }
    for (std::size_t index = 0; index < program.constants.size(); ++index)
        if (constant_register_[index] >= 0)
            vbroadcastsd(whole(constant_register_[index]), constant(static_cast<std::uint32_t>(index)));
}

void LoopAssembler::epilogue() {
    vzeroupper();
    for (std::size_t k = held_slots_.size(); k > CALLER_SAVED_HELD; --k) pop(HELD_COLUMN_REGISTERS[k - 1]);
    ret();
    align(32);
    L(masks_);
    const std::array<std::uint64_t, 5> lanes = {0x7FFFFFFFFFFFFFFFull, 0x8000000000000000ull,
                                                std::bit_cast<std::uint64_t>(JUST_BELOW_HALF),
                                                std::bit_cast<std::uint64_t>(0x1p51),
                                                std::bit_cast<std::uint64_t>(0x1p52 + 0x1p51)};
    for (const std::uint64_t lane : lanes)
        for (int k = 0; k < 4; ++k) dq(lane);
}

// d = the truth of c ? x : y, by opmask: a mask's own opmask picks x, a value's
// comparison with zero picks y (NaN is not zero).
void LoopAssembler::select_by_opmask(const Xmm& d, const Xmm& c, const Xmm& x, const Operand& y) {
    if (!holds_mask(c)) {
        vcmppd(TRUTH_TEMP, c, zero(), EQ_OQ);
        vblendmpd(d | TRUTH_TEMP, x, y);
        return;
    }
    if (!y.isMEM()) return vblendmpd(d | mask_of(c), reg(y.getIdx()), x);
    vmovupd(temp(), y);
    vblendmpd(d | mask_of(c), temp(), x);
}

// The masks at base and base + 1 become the one at base, by op.
void LoopAssembler::combine_masks(std::size_t base, kernels::BitOp op) {
    const Xmm l = reg(static_cast<int>(base));
    const Xmm r = reg(static_cast<int>(base + 1));
    if (avx512_) {
        const Opmask d = claim_mask(base);
        if (op == kernels::BitOp::And) kandb(d, mask_of(l), mask_of(r));
        else if (op == kernels::BitOp::Or) korb(d, mask_of(l), mask_of(r));
        else kxorb(d, mask_of(l), mask_of(r));
        entries_[base] = StackEntry{StackEntry::Kind::Mask, static_cast<std::uint32_t>(d.getIdx())};
    } else {
        if (op == kernels::BitOp::And) vandpd(l, l, r);
        else if (op == kernels::BitOp::Or) vorpd(l, l, r);
        else vxorpd(l, l, r);
    }
    depth_ = base + 1;
}

// An opmask for the mask a row leaves at depth base: one that no entry below base
// holds. When all of them are held, the lowest such entry becomes a value, whose truth
// is the same, and gives up its own.
Opmask LoopAssembler::claim_mask(std::size_t base) {
    for (int k = FIRST_STACK_MASK; k <= LAST_STACK_MASK; ++k) {
        const auto holds_k = [k](const StackEntry& e) {
            return e.kind == StackEntry::Kind::Mask && e.index == static_cast<std::uint32_t>(k);
        };
        if (std::none_of(entries_.begin(), entries_.begin() + static_cast<std::ptrdiff_t>(base), holds_k))
            return Opmask(k);
    }
    for (std::size_t depth = 0;; ++depth) {
        if (entries_[depth].kind != StackEntry::Kind::Mask) continue;
        const Opmask freed = mask_of(reg(static_cast<int>(depth)));
        as_value(depth);
        return freed;
    }
}

// Hands back the lanes where |x| is not below 2^51 (or x is NaN).
void LoopAssembler::hand_back_out_of_range(const Operand& x) {
    if (avx512_) {
        if (x.isMEM()) {
            vmovupd(temp(), x);
            vandpd(temp(), temp(), mask(MAGNITUDE));
        } else {
            vandpd(temp(), reg(x.getIdx()), mask(MAGNITUDE));
        }
        vcmppd(COMPARE_TEMP | VALID_LANES, temp(), mask(INTEGER_LIMIT), NLT_UQ);
        korb(HANDED_BACK_LANES, HANDED_BACK_LANES, COMPARE_TEMP);
        return;
    }
    vmovupd(temp(), x);
    vandpd(temp(), temp(), mask(MAGNITUDE));
    compare_lanes(temp(), temp(), mask(INTEGER_LIMIT), NLT_UQ);  // not less, or unordered
    if (scalar_) vmovq(temp(), temp());                         // the tail's lane alone
    hand_back_temp();
}

// d = the bits of trunc(x) + 2^52 + 2^51, less the offset's bits: trunc(x) as a 64-bit
// integer, for |x| < 2^51 (AVX2).
void LoopAssembler::to_offset_integer(const Xmm& d, const Operand& x) {
    scalar_ ? vroundsd(d, zero(), x, 3 | 8) : vroundpd(d, x, 3 | 8);  // toward zero, no exception
    add_values(d, d, mask(OFFSET));
    vpsubq(d, d, mask(OFFSET));
}

// vroundsd takes the upper lanes from its second operand; ZERO's are never stored.
// vrndscalepd, AVX-512's, takes the same mode bits (scale 0).
void LoopAssembler::round_to(const Xmm& d, const Xmm& x, std::uint8_t mode) {
    const std::uint8_t immediate = mode | 8;  // 8: no precision exception
    if (avx512_) vrndscalepd(d, x, immediate);
    else scalar_ ? vroundsd(d, zero(), x, immediate) : vroundpd(d, x, immediate);
}
// min and max: d = the arguments at base.. folded from the left, each step by the
// instruction the kernels compile to, vminpd or vmaxpd with the argument first, which
// gives the current value on ties and NaNs (and under denormals-are-zero, its zeroed
// value, as the interpreters do).
void LoopAssembler::fold(const Xmm& d, std::size_t base, std::uint32_t argc, bool maximum) {
    auto step = [&](const Xmm& a, const Operand& current) {
        if (maximum) scalar_ ? vmaxsd(d, a, current) : vmaxpd(d, a, current);
        else scalar_ ? vminsd(d, a, current) : vminpd(d, a, current);
    };
    if (argc == 1) {
        const Xmm x = in_register(base, 0);
        if (x.getIdx() != d.getIdx()) vmovapd(d, x);
        return;
    }
    const Xmm second = in_register(base + 1, 1);
    with_source(base, 0, [&](const Operand& first) { step(second, first); });
    for (std::uint32_t k = 2; k < argc; ++k) step(in_register(base + k, 1), d);
}

// A call of a built-in that call_compiles, with the column kernels' values: sqrt
// correctly rounded, abs the sign cleared, floor and ceil by the rounding instruction,
// round as trunc(x + copysign(JUST_BELOW_HALF, x)).
void LoopAssembler::emit_call(BuiltinFunction id, std::uint32_t argc) {
    const std::size_t base = depth_ - argc;
    for (std::size_t k = base; k < depth_; ++k) as_value(k);
    const Xmm d = reg(static_cast<int>(base));
    switch (id) {
        case BuiltinFunction::Sqrt: {
            const Xmm x = in_register(base, 0);
            scalar_ ? vsqrtsd(d, zero(), x) : vsqrtpd(d, x);
            break;
        }
        case BuiltinFunction::Abs: vandpd(d, in_register(base, 0), mask(MAGNITUDE)); break;
        case BuiltinFunction::Floor: round_to(d, in_register(base, 0), 1); break;
        case BuiltinFunction::Ceil: round_to(d, in_register(base, 0), 2); break;
        case BuiltinFunction::Round: {
            const Xmm x = in_register(base, 0);
            vandpd(temp(), x, mask(SIGN));
            vorpd(temp(), temp(), mask(JUST_BELOW_A_HALF));
            add_values(temp(), x, temp());
            round_to(d, temp(), 3);
            break;
        }
        case BuiltinFunction::Min: fold(d, base, argc, false); break;
        case BuiltinFunction::Max: fold(d, base, argc, true); break;
#define LIBRARY(enumerator, name, args, message, ns_per_element) case BuiltinFunction::enumerator:
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element)
#include "../program/builtins.def"
#undef BUILTIN
#undef LIBRARY
            __builtin_unreachable();  // the C library's functions: refused (call_compiles)
    }
    entries_[base] = StackEntry{StackEntry::Kind::Computed, 0};
    depth_ = base + 1;
}

// The current element (lanes() of them in a vector body) of a variable's column.
Xbyak::Address LoopAssembler::element_of(std::uint32_t slot) {
    const int offset = 8 * element_offset_;
    if (column_register_[slot] >= 0) return ptr[HELD_COLUMN_REGISTERS[column_register_[slot]] + INDEX * 8 + offset];
    mov(LOADED_COLUMN, ptr[COLUMNS + 8 * slot]);
    return ptr[LOADED_COLUMN + INDEX * 8 + offset];
}

// The register holding the entry at `depth`, loading it into the operand's scratch
// register when it has none.
Xmm LoopAssembler::in_register(std::size_t depth, int operand) {
    const StackEntry e = entries_[depth];
    if (e.kind == StackEntry::Kind::Computed || e.kind == StackEntry::Kind::Mask) return reg(static_cast<int>(depth));
    if (e.kind == StackEntry::Kind::Constant && constant_register_[e.index] >= 0) return reg(constant_register_[e.index]);
    if (e.kind == StackEntry::Kind::Variable && value_register_[e.index] >= 0) return reg(value_register_[e.index]);
    const Xmm scratch = reg(layout_.first_scratch + operand);
    if (e.kind != StackEntry::Kind::Constant) load_element(scratch, element_of(e.index));
    else if (scalar_) vmovsd(scratch, constant(e.index));
    else vbroadcastsd(whole(scratch.getIdx()), constant(e.index));
    return scratch;
}

// The body's elements at element into d: one (AVX2's tail), those of VALID_LANES with
// +0.0 in the others (AVX-512's tail), or all lanes.
void LoopAssembler::load_element(const Xmm& d, const Xbyak::Address& element) {
    if (scalar_) vmovsd(d, element);
    else if (masked_) vmovupd(d | VALID_LANES | T_z, element);
    else vmovupd(d, element);
}

// The body's result into out, as many elements as load_element reads.
void LoopAssembler::store_result(const Xmm& result) {
    if (scalar_) vmovsd(result_element(), result);
    else if (masked_) vmovupd(result_element() | VALID_LANES, result);
    else vmovupd(result_element(), result);
}

// Calls use with the entry as an instruction's last operand: a variable's elements are
// read from memory by a full vector body (the tails load theirs into a register, reading
// only the tail's elements).
template <class F>
void LoopAssembler::with_source(std::size_t depth, int operand, F use) {
    const StackEntry e = entries_[depth];
    const bool full_vector = !scalar_ && !masked_;
    if (full_vector && e.kind == StackEntry::Kind::Variable && value_register_[e.index] < 0) use(element_of(e.index));
    else use(in_register(depth, operand));
}

template <class K>
void LoopAssembler::emit_kernel(std::size_t pops) {
    using Row = Lowering<K>;
    if constexpr (Row::COMPILED) {
        const std::size_t base = depth_ - pops;
        if constexpr (requires { Row::MASKS_COMBINE_BY; }) {
            if (entries_[base].kind == StackEntry::Kind::Mask && entries_[base + 1].kind == StackEntry::Kind::Mask)
                return combine_masks(base, Row::MASKS_COMBINE_BY);
        }
        for (std::size_t k = 0; k < pops; ++k)
            if (!(Row::TRUTH_OPERANDS >> k & 1u)) as_value(base + k);
        const Xmm d = reg(static_cast<int>(base));
        if (avx512_ && Row::GIVES_MASK) result_mask_ = claim_mask(base);
        if constexpr (kernels::Unary<K>) {
            with_source(base, 0, [&](const Operand& x) { Row::emit(*this, d, x); });
        } else if constexpr (kernels::Ternary<K>) {
            const Xmm c = in_register(base, 0);
            const Xmm x = in_register(base + 1, 1);
            with_source(base + 2, 2, [&](const Operand& y) { Row::emit(*this, d, c, x, y); });
        } else {
            const StackEntry r = entries_[base + 1];
            const Xmm l = in_register(base, 0);
            divisor_is_nonzero_constant_ = false;
            if (r.kind == StackEntry::Kind::Constant) divisor_is_nonzero_constant_ = nonzero_constant_[r.index];
            with_source(base + 1, 1, [&](const Operand& y) { Row::emit(*this, d, l, y); });
        }
        entries_[base] = Row::GIVES_MASK
                             ? StackEntry{StackEntry::Kind::Mask, static_cast<std::uint32_t>(result_mask_.getIdx())}
                             : StackEntry{StackEntry::Kind::Computed, 0};
        depth_ = base + 1;
    }
}

// The results that the main loop's first bodies left in spare registers, into out,
// then the last body's, left in last_result (unless that body stored its own).
void LoopAssembler::store_held_results(int last_result) {
    for (int k = 0; k < held_bodies_; ++k) {
        element_offset_ = lanes() * k;
        vmovupd(result_element(), whole(first_spare_register_ + k));
    }
    if (last_result < 0) return;
    element_offset_ = lanes() * (GROUP_BODIES - 1);
    vmovupd(result_element(), whole(last_result));
}

// One body of the program (one element, or a vector of them), element_offset after
// INDEX, its result placed as held_result says.
int LoopAssembler::body(const Program& program, int element_offset, int held_result) {
    depth_ = 0;
    element_offset_ = element_offset;
    for (const std::uint32_t slot : loaded_slots_) {
        load_element(reg(value_register_[slot]), element_of(slot));
    }
    for (const Instruction& in : program.code) {
        switch (static_cast<OpCode>(in.op)) {
#define CONTROL(name, pops, pushes, operand, work)
#define KERNEL(name, pops, pushes, k, work) \
    case OpCode::name: emit_kernel<kernels::k>(pops); break;
#include "../program/opcodes.def"
#undef KERNEL
#undef CONTROL
            case OpCode::PushConst: entries_[depth_++] = StackEntry{StackEntry::Kind::Constant, in.operand}; break;
            case OpCode::PushVar: entries_[depth_++] = StackEntry{StackEntry::Kind::Variable, in.operand}; break;
            case OpCode::End: {
                if (depth_ > 0) as_value(depth_ - 1);
                const Xmm result = depth_ == 0 ? zero() : in_register(depth_ - 1, 0);
                if (held_result >= 0) vmovapd(whole(held_result), whole(result.getIdx()));
                else if (held_result == STORE_AT_ONCE) store_result(result);
                return result.getIdx();
            }
            case OpCode::Call: emit_call(call_function(in.operand), call_argc(in.operand)); break;
            case OpCode::JumpIfZero:
            case OpCode::Jump: __builtin_unreachable();  // refused by loop_refusal_of
        }
    }
    __builtin_unreachable();  // every program ends in End
}

// Room to assemble a loop in, uninitialised, on the arenas' alignment.
constexpr std::align_val_t GRANULE_ALIGNED{CodeArena::GRANULE};
struct FreeAligned {
    void operator()(std::uint8_t* p) const { ::operator delete[](p, GRANULE_ALIGNED); }
};
using AssemblyBuffer = std::unique_ptr<std::uint8_t[], FreeAligned>;

// This thread's room to assemble loops in, at least `bytes` of it, or null when there is
// no memory for it. It is kept between compilations and only ever grows: an aligned
// allocation made and freed for every program leaves holes between the cache's
// long-lived entries, and the heap grew by four times the cache's size.
std::uint8_t* assembly_room(std::size_t bytes) {
    thread_local AssemblyBuffer room;
    thread_local std::size_t room_bytes = 0;
    if (room_bytes < bytes) {
        room.reset(new (GRANULE_ALIGNED, std::nothrow) std::uint8_t[bytes]);
        room_bytes = room != nullptr ? bytes : 0;
    }
    return room.get();
}

}  // namespace

std::string_view refusal_name(LoopRefusal refusal) {
    switch (refusal) {
        case LoopRefusal::Compiled: return "compiled";
        case LoopRefusal::BelowAvx2: return "below AVX2";
        case LoopRefusal::HasJumps: return "has jumps";
        case LoopRefusal::Interpreted: return "interpreted code";
        case LoopRefusal::TooDeep: return "too deep";
    }
    __builtin_unreachable();
}

LoopRefusal loop_refusal_of(const Program& program, simd::Tier tier) {
    const std::optional<LoopIsa> isa = loop_isa(tier);
    if (!isa) return LoopRefusal::BelowAvx2;
    if (program.shape.has_jumps) return LoopRefusal::HasJumps;
    for (const Instruction& in : program.code) {
        if (!compiles(static_cast<OpCode>(in.op))) return LoopRefusal::Interpreted;
        if (in.op == static_cast<std::uint32_t>(OpCode::Call) && !call_compiles(call_function(in.operand)))
            return LoopRefusal::Interpreted;
    }
    if (program.shape.stack_depth > static_cast<std::size_t>(layout_of(*isa).stack)) return LoopRefusal::TooDeep;
    return LoopRefusal::Compiled;
}

std::shared_ptr<const CompiledLoop> CompiledLoop::compile(const Program& program) {
    return compile(program, simd::active_tier());
}

std::shared_ptr<const CompiledLoop> CompiledLoop::compile(const Program& program, simd::Tier tier) {
    if (loop_refusal_of(program, tier) != LoopRefusal::Compiled) return nullptr;
    const LoopIsa isa = *loop_isa(tier);
    try {
        // The code refers to itself only by relative addresses (its jumps and its
        // constants after the code), so it runs wherever it is copied to, as long as the
        // copy keeps its alignment to the granule.
        const std::size_t max_size = code_size_for(program, isa);
        std::uint8_t* const room = assembly_room(max_size);
        if (room == nullptr) return nullptr;  // no memory to assemble it in: the interpreter runs it
        const LoopAssembler assembler(program, isa, room, max_size);
        std::optional<PlacedCode> code = PlacedCode::place({assembler.getCode(), assembler.getSize()});
        if (!code) return nullptr;
        return std::shared_ptr<const CompiledLoop>(new CompiledLoop(std::move(*code), assembler.can_fail()));
    } catch (const Xbyak::Error&) {
        return nullptr;  // a program too long for its room: likewise
    }
}

bool CompiledLoop::run(double* out, const double* const* columns, std::size_t n, const double* constants) const {
    // The code's bytes are read only; the address becomes the function that they are.
    const auto entry = std::bit_cast<Entry>(code_.start());
    return entry(out, columns, n, constants) == 0;
}

}  // namespace vorpex
