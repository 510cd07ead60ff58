#include <immintrin.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "../compiler/kernels.hpp"
#include "interpreter.hpp"

namespace vorpex {

namespace {

thread_local std::vector<double> column_scratch_buffer;
thread_local std::vector<double> element_values;

[[noreturn, gnu::cold, gnu::noinline]] void fail(const char* message) { throw std::runtime_error(message); }

bool has_jumps(const Program& program) {
    for (const Instruction& in : program.code)
        if (is_jump(in.op)) return true;
    return false;
}

// The elementwise loops. A destination may be its left operand's column (in place,
// element for element) but never overlaps any other operand, so iterations are
// independent and ivdep lets them vectorise without alias checks.
template <class F>
void map_binary(double* dst, const double* l, const double* r, std::size_t n, F f) {
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(l[i], r[i]);
}

template <class F>
void map_unary(double* dst, const double* x, std::size_t n, F f) {
#pragma GCC ivdep
    for (std::size_t i = 0; i < n; ++i) dst[i] = f(x[i]);
}

// A separate pass, so that the arithmetic loop after it has no branch.
bool any_zero(const double* x, std::size_t n) {
    const __m256d zero = _mm256_setzero_pd();
    __m256d found = zero;
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) found = _mm256_or_pd(found, _mm256_cmp_pd(_mm256_loadu_pd(x + i), zero, _CMP_EQ_OQ));
    bool tail = false;
    for (; i < n; ++i) tail |= x[i] == 0.0;
    return tail || _mm256_movemask_pd(found) != 0;
}

void sqrt_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) _mm256_storeu_pd(dst + i, _mm256_sqrt_pd(_mm256_loadu_pd(x + i)));
    for (; i < n; ++i) _mm_store_sd(dst + i, _mm_sqrt_sd(_mm_setzero_pd(), _mm_load_sd(x + i)));
}

template <int Mode>
void round_column(double* dst, const double* x, std::size_t n) {
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4)
        _mm256_storeu_pd(dst + i, _mm256_round_pd(_mm256_loadu_pd(x + i), Mode | _MM_FROUND_NO_EXC));
    for (; i < n; ++i) {
        const __m128d v = _mm_load_sd(x + i);
        _mm_store_sd(dst + i, _mm_round_sd(v, v, Mode | _MM_FROUND_NO_EXC));
    }
}

// trunc(x + copysign(JUST_BELOW_HALF, x)), four lanes at a time.
void round_half_away_column(double* dst, const double* x, std::size_t n) {
    const __m256d sign_mask = _mm256_set1_pd(-0.0);
    const __m256d below_half = _mm256_set1_pd(JUST_BELOW_HALF);
    std::size_t i = 0;
    for (; i + 4 <= n; i += 4) {
        const __m256d v = _mm256_loadu_pd(x + i);
        const __m256d offset = _mm256_or_pd(_mm256_and_pd(v, sign_mask), below_half);
        _mm256_storeu_pd(dst + i, _mm256_round_pd(_mm256_add_pd(v, offset), _MM_FROUND_TO_ZERO | _MM_FROUND_NO_EXC));
    }
    for (; i < n; ++i) dst[i] = round_half_away(x[i]);
}

template <class Step>
void fold_columns(double* dst, const double* const* args, std::uint32_t argc, std::size_t n, Step step) {
    if (argc == 1) {
        std::memmove(dst, args[0], n * sizeof(double));
        return;
    }
    map_binary(dst, args[0], args[1], n, step);
    for (std::uint32_t k = 2; k < argc; ++k) map_binary(dst, dst, args[k], n, step);
}

template <double (*F)(double)>
void libm_column(double* dst, const double* x, std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = F(x[i]);
}

double c_sin(double x) { return std::sin(x); }
double c_cos(double x) { return std::cos(x); }
double c_tan(double x) { return std::tan(x); }
double c_asin(double x) { return std::asin(x); }
double c_acos(double x) { return std::acos(x); }
double c_atan(double x) { return std::atan(x); }
double c_log(double x) { return std::log(x); }
double c_log10(double x) { return std::log10(x); }
double c_exp(double x) { return std::exp(x); }

void call_column(BuiltinFunction id, double* dst, const double* const* args, std::uint32_t argc, std::size_t n) {
    const double* x = args[0];
    switch (id) {
        case BuiltinFunction::Sin: return libm_column<c_sin>(dst, x, n);
        case BuiltinFunction::Cos: return libm_column<c_cos>(dst, x, n);
        case BuiltinFunction::Tan: return libm_column<c_tan>(dst, x, n);
        case BuiltinFunction::Asin: return libm_column<c_asin>(dst, x, n);
        case BuiltinFunction::Acos: return libm_column<c_acos>(dst, x, n);
        case BuiltinFunction::Atan: return libm_column<c_atan>(dst, x, n);
        case BuiltinFunction::Log: return libm_column<c_log>(dst, x, n);
        case BuiltinFunction::Log10: return libm_column<c_log10>(dst, x, n);
        case BuiltinFunction::Exp: return libm_column<c_exp>(dst, x, n);
        case BuiltinFunction::Pow:
            for (std::size_t i = 0; i < n; ++i) dst[i] = std::pow(x[i], args[1][i]);
            return;
        case BuiltinFunction::Sqrt: return sqrt_column(dst, x, n);
        case BuiltinFunction::Abs: return map_unary(dst, x, n, abs_value);
        case BuiltinFunction::Floor: return round_column<_MM_FROUND_TO_NEG_INF>(dst, x, n);
        case BuiltinFunction::Ceil: return round_column<_MM_FROUND_TO_POS_INF>(dst, x, n);
        case BuiltinFunction::Round: return round_half_away_column(dst, x, n);
        case BuiltinFunction::Min: return fold_columns(dst, args, argc, n, min_step);
        case BuiltinFunction::Max: return fold_columns(dst, args, argc, n, max_step);
    }
}

// A column-stack entry: an input or scratch column, or a constant not yet broadcast
// (column == nullptr), which the loops read as a scalar instead of a filled column.
struct Operand {
    const double* column;
    double value;
};

void fill(double* dst, std::size_t n, double value) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = value;
}

template <class F>
void apply_binary(double* dst, Operand l, Operand r, std::size_t n, F f) {
    if (l.column != nullptr && r.column != nullptr) {
        map_binary(dst, l.column, r.column, n, f);
    } else if (l.column != nullptr) {
        const double c = r.value;
        map_unary(dst, l.column, n, [f, c](double a) { return f(a, c); });
    } else if (r.column != nullptr) {
        const double c = l.value;
        map_unary(dst, r.column, n, [f, c](double b) { return f(c, b); });
    } else {
        fill(dst, n, f(l.value, r.value));
    }
}

// Both operands of every integer code convert with to_signed64 on this path.
template <double (*F)(std::uint64_t, std::uint64_t)>
double signed_operands(double a, double b) {
    return F(static_cast<std::uint64_t>(to_signed64(a)), static_cast<std::uint64_t>(to_signed64(b)));
}

bool divisor_has_zero(Operand r, std::size_t n) {
    return r.column == nullptr ? is_zero(r.value) : any_zero(r.column, n);
}

// Straight-line programs: one dispatch per instruction per block. A result goes to
// the scratch column of the depth at which it will stand, or straight into out when
// it is the program's final value, so no copy is needed at End.
void run_columns(const Program& program, std::size_t n, double* out, const double* const* columns) {
    std::vector<double>& scratch = column_scratch_buffer;
    if (scratch.size() < n * MAX_STACK_VALUES) {
        scratch.reserve(n * MAX_STACK_VALUES);  // exactly that much: resize alone may double
        scratch.resize(n * MAX_STACK_VALUES);
    }
    double* const base = scratch.data();
    Operand stack[MAX_STACK_VALUES];
    std::size_t d = 0;
    auto column = [base, n](std::size_t depth) { return base + depth * n; };
    // Broadcasts a constant entry into its own scratch column, for code that needs columns.
    auto materialise = [&](std::size_t depth) {
        if (stack[depth].column != nullptr) return;
        fill(column(depth), n, stack[depth].value);
        stack[depth].column = column(depth);
    };

    const Instruction* const code = program.code.data();
    for (std::size_t ip = 0;; ++ip) {
        const Instruction in = code[ip];
        const bool final_value = code[ip + 1].op == static_cast<std::uint32_t>(OpCode::End);
        const std::size_t result_depth = in.op == static_cast<std::uint32_t>(OpCode::Not) ||
                                                 in.op == static_cast<std::uint32_t>(OpCode::BitNot)
                                             ? d - 1
                                             : d - 2;
        double* const dst = final_value ? out : column(result_depth);
        const Operand l = d >= 2 ? stack[d - 2] : Operand{};
        const Operand r = d >= 1 ? stack[d - 1] : Operand{};
        switch (static_cast<OpCode>(in.op)) {
            case OpCode::PushConst: stack[d++] = Operand{nullptr, program.constants[in.operand]}; continue;
            case OpCode::PushVar: stack[d++] = Operand{columns[in.operand], 0.0}; continue;
            case OpCode::Add: apply_binary(dst, l, r, n, [](double a, double b) { return a + b; }); break;
            case OpCode::Sub: apply_binary(dst, l, r, n, [](double a, double b) { return a - b; }); break;
            case OpCode::Mul: apply_binary(dst, l, r, n, [](double a, double b) { return a * b; }); break;
            case OpCode::Div:
                if (divisor_has_zero(r, n)) fail("Division by zero");
                apply_binary(dst, l, r, n, [](double a, double b) { return a / b; });
                break;
            case OpCode::Mod:
                if (divisor_has_zero(r, n)) fail("Modulo by zero");
                apply_binary(dst, l, r, n, [](double a, double b) { return std::fmod(a, b); });
                break;
            case OpCode::BitAnd: apply_binary(dst, l, r, n, signed_operands<bit_and>); break;
            case OpCode::BitOr: apply_binary(dst, l, r, n, signed_operands<bit_or>); break;
            case OpCode::BitXor: apply_binary(dst, l, r, n, signed_operands<bit_xor>); break;
            case OpCode::Shl: apply_binary(dst, l, r, n, signed_operands<shift_left>); break;
            case OpCode::Shr: apply_binary(dst, l, r, n, signed_operands<shift_right>); break;
            case OpCode::Eq: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a == b); }); break;
            case OpCode::Ne: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a != b); }); break;
            case OpCode::Lt: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a < b); }); break;
            case OpCode::Le: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a <= b); }); break;
            case OpCode::Gt: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a > b); }); break;
            case OpCode::Ge: apply_binary(dst, l, r, n, [](double a, double b) { return truth(a >= b); }); break;
            case OpCode::Not:
                materialise(d - 1);
                map_unary(dst, stack[d - 1].column, n, logical_not);
                stack[d - 1] = Operand{dst, 0.0};
                continue;
            case OpCode::BitNot:
                materialise(d - 1);
                map_unary(dst, stack[d - 1].column, n, bit_not);
                stack[d - 1] = Operand{dst, 0.0};
                continue;
            case OpCode::Call: {
                const std::uint32_t argc = call_argc(in.operand);
                const std::size_t first = d - argc;
                const double* args[MAX_CALL_ARGS];
                for (std::uint32_t k = 0; k < argc; ++k) {
                    materialise(first + k);
                    args[k] = stack[first + k].column;
                }
                double* const result = final_value ? out : column(first);
                call_column(call_function(in.operand), result, args, argc, n);
                stack[first] = Operand{result, 0.0};
                d = first + 1;
                continue;
            }
            case OpCode::End:
                if (d == 0) fill(out, n, 0.0);
                else if (stack[d - 1].column == nullptr) fill(out, n, stack[d - 1].value);
                else if (stack[d - 1].column != out) std::memmove(out, stack[d - 1].column, n * sizeof(double));
                return;
            case OpCode::JumpIfZero:
            case OpCode::Jump: continue;  // never present on this path
        }
        // A binary code: its result replaces both operands.
        stack[d - 2] = Operand{dst, 0.0};
        --d;
    }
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
    if (has_jumps(program)) run_elements(program, count, out, columns);
    else run_columns(program, count, out, columns);
}

std::size_t scratch_capacity_of_this_thread() { return column_scratch_buffer.capacity(); }

}  // namespace vorpex
