// libFuzzer target over the whole engine: every input is an expression over x, y, z.
// Whatever compiles must be a well-formed Program, and the block interpreter must give
// the scalar interpreter's results and errors, bit for bit, on blocks of special values.
// A compiled loop must give the interpreters' bits. Whatever fails must be explained
// without fault by the notes of its error.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compile_error_notes.hpp"
#include "compiler/compiler.hpp"
#include "program/messages.hpp"
#include "interp/interpreter.hpp"

namespace {

using namespace vorpex;

const std::vector<std::string_view> NAMES{"x", "y", "z"};

constexpr double INF = std::numeric_limits<double>::infinity();

// Signed zeros, NaN, infinities, halves, the integer conversion limits (2^63 and 2^64
// and the doubles next to them), the edges of the vectorised integer range (2^51),
// subnormals, shift counts and small integers.
const double SPECIAL_VALUES[] = {
    0.0, -0.0, std::numeric_limits<double>::quiet_NaN(), INF, -INF, 2.5, -2.5, 0.5, 0.49999999999999994,
    1.0, -1.0, 2.0, 3.0, 7.0, -8.0, 63.0, 64.0, 1e19, -1e19, 0x1p63, -0x1p63, 0x1p64, 0x1.fffffffffffffp62,
    0x1p51, -0x1p51, 0x1.fffffffffffffp50, 0x1p52 + 1, -0x1.8p51,
    std::numeric_limits<double>::denorm_min(), -0x1p-1030, 0x1p-1022, 1e308, -123.456,
};
constexpr std::size_t VALUE_COUNT = std::size(SPECIAL_VALUES);

// Every (x, y) pair of special values once; z runs through them with another stride.
constexpr std::size_t BLOCK = VALUE_COUNT * VALUE_COUNT;

// Sub-block lengths of the second pass: every vector tail length, and blocks short
// enough that most of them hold no zero divisor even when the whole block does.
constexpr std::size_t SUB_BLOCKS[] = {1, 2, 3, 4, 5, 7};

// Bytes that mark an output element the block interpreter has not written.
constexpr std::uint64_t UNWRITTEN = 0x7ff4dead0000beefull;

[[noreturn]] void fail(const char* what, std::string_view text) {
    std::fprintf(stderr, "compile_eval_fuzzer: %s\nexpression: %.*s\n", what, static_cast<int>(text.size()),
                 text.data());
    std::abort();
}

bool same(double a, double b) {
    return (std::isnan(a) && std::isnan(b)) || std::bit_cast<std::uint64_t>(a) == std::bit_cast<std::uint64_t>(b);
}

bool is_op(const Instruction& in, OpCode op) { return in.op == static_cast<std::uint32_t>(op); }

bool has_jump(const Program& program) {
    for (const Instruction& in : program.code)
        if (is_jump(in.op)) return true;
    return false;
}

// The compile errors the engine may report; anything else is a fault.
bool known_compile_error(std::string_view message) {
    using namespace vorpex::messages;
    static const std::string_view KNOWN[] = {
        UNKNOWN_CHARACTER, SINGLE_EQUALS,      INVALID_NUMBER,   PARSE_ERROR,       TOO_MANY_ARGUMENTS,
        UNKNOWN_FUNCTION,  POW_ARITY,          MIN_MAX_ARITY,    ONE_ARGUMENT,      UNKNOWN_VARIABLE,
        DIVISION_BY_ZERO,  MODULO_BY_ZERO,     TOO_MANY_STACK_VALUES, NESTED_TOO_DEEPLY,
    };
    for (std::string_view known : KNOWN)
        if (message == known) return true;
    return false;
}

struct Arity {
    std::uint32_t min;
    std::uint32_t max;
};
constexpr Arity ARITIES[BUILTIN_COUNT] = {
#define BUILTIN(enumerator, name, min_args, max_args, message, kernel, ns_per_element) {min_args, max_args},
#include "program/builtins.def"
#undef BUILTIN
};

// Checks every invariant an interpreter trusts without checking: codes, operands,
// forward jumps inside the code, one End at the end, and a stack depth that is the
// same on every path into an instruction, never short of operands, never above
// MAX_STACK_VALUES, exactly 1 at End, and at most the recorded stack depth, which it
// reaches.
bool verify(const Program& program) {
    const std::vector<Instruction>& code = program.code;
    if (code.empty() || !is_op(code.back(), OpCode::End)) return false;
    std::vector<long> depth_at(code.size(), -1);
    depth_at[0] = 0;
    long deepest = 0;
    auto reach = [&](std::size_t target, long depth) {
        if (depth_at[target] < 0) depth_at[target] = depth;
        return depth_at[target] == depth;
    };
    for (std::size_t i = 0; i < code.size(); ++i) {
        const Instruction& in = code[i];
        if (in.op >= OPCODE_COUNT) return false;
        if (is_op(in, OpCode::End) && i + 1 != code.size()) return false;
        if (is_op(in, OpCode::PushConst) && in.operand >= program.constants.size()) return false;
        if (is_op(in, OpCode::PushVar) && in.operand >= program.variable_names.size()) return false;
        std::uint32_t pops = STACK_EFFECTS[in.op].pops;
        if (is_op(in, OpCode::Call)) {
            const auto id = static_cast<std::uint32_t>(call_function(in.operand));
            pops = call_argc(in.operand);
            if (id >= BUILTIN_COUNT || pops < ARITIES[id].min || pops > ARITIES[id].max) return false;
        }
        if (is_jump(in.op) && (in.operand == 0 || i + in.operand >= code.size())) return false;

        const long depth = depth_at[i];
        if (depth < 0) continue;  // reached by no path
        if (depth < static_cast<long>(pops)) return false;
        const long after = depth - static_cast<long>(pops) + STACK_EFFECTS[in.op].pushes;
        if (after > static_cast<long>(MAX_STACK_VALUES)) return false;
        deepest = std::max(deepest, after);
        if (is_op(in, OpCode::End)) {
            if (depth != 1) return false;
            continue;
        }
        if (is_jump(in.op) && !reach(i + in.operand, after)) return false;
        if (!is_op(in, OpCode::Jump) && !reach(i + 1, after)) return false;
    }
    return deepest == static_cast<long>(program.shape.stack_depth);
}

// The column path converts the right operand of &, | and ^ with to_signed64, the
// scalar interpreter with to_unsigned64; they differ when it is 2^63 or more. This
// copy of a straight-line program passes each such operand through "| 0" first, which
// the scalar interpreter evaluates as exactly to_signed64 (an integral double below
// 2^63 converts the same both ways), so its scalar results follow the column rule.
Program with_column_bitwise_rule(const Program& program) {
    Program copy;
    copy.constants = program.constants;
    copy.variable_names = program.variable_names;
    std::uint32_t zero = 0;
    bool zero_added = false;
    for (const Instruction& in : program.code) {
        if (is_op(in, OpCode::BitAnd) || is_op(in, OpCode::BitOr) || is_op(in, OpCode::BitXor)) {
            if (!zero_added) {
                zero = static_cast<std::uint32_t>(copy.constants.size());
                copy.constants.push_back(0.0);
                zero_added = true;
            }
            copy.code.push_back(Instruction{static_cast<std::uint32_t>(OpCode::PushConst), zero});
            copy.code.push_back(Instruction{static_cast<std::uint32_t>(OpCode::BitOr), 0});
        }
        copy.code.push_back(in);
    }
    copy.shape = vorpex::shape_of(copy.code);
    return copy;
}

struct Inputs {
    Inputs() {
        for (std::size_t k = 0; k < NAMES.size(); ++k) data[k].resize(BLOCK);
        for (std::size_t i = 0; i < BLOCK; ++i) {
            data[0][i] = SPECIAL_VALUES[i % VALUE_COUNT];
            data[1][i] = SPECIAL_VALUES[i / VALUE_COUNT];
            data[2][i] = SPECIAL_VALUES[(7 * i + 3) % VALUE_COUNT];
        }
    }
    std::vector<double> data[3];
};
const Inputs INPUTS;

// What the scalar interpreter says about one element: its value, or the error it throws.
struct Expected {
    double value = 0.0;
    const char* error = nullptr;  // DIVISION_BY_ZERO, MODULO_BY_ZERO or null
    // Straight-line programs only: the index of the first Div or Mod whose divisor is
    // zero for this element, which decides the column path's error (see below).
    std::size_t first_zero_divisor = SIZE_MAX;
};

const char* evaluate(const Program& program, const double* values, double& value) {
    try {
        value = ScalarInterpreter::run(program, values);
        return nullptr;
    } catch (const std::runtime_error& e) {
        if (std::strcmp(e.what(), vorpex::messages::DIVISION_BY_ZERO) == 0) return vorpex::messages::DIVISION_BY_ZERO;
        if (std::strcmp(e.what(), vorpex::messages::MODULO_BY_ZERO) == 0) return vorpex::messages::MODULO_BY_ZERO;
        throw;
    }
}

std::vector<Expected> scalar_reference(const Program& program, std::string_view text) {
    std::vector<Expected> expected(BLOCK);
    bool any_error = false;
    for (std::size_t i = 0; i < BLOCK; ++i) {
        const double values[3] = {INPUTS.data[0][i], INPUTS.data[1][i], INPUTS.data[2][i]};
        expected[i].error = evaluate(program, values, expected[i].value);
        any_error = any_error || expected[i].error != nullptr;
    }
    if (!any_error || has_jump(program)) return expected;

    // A straight-line program evaluates every instruction for every element, so the
    // divisor of instruction j is the result of the code before j closed by End.
    for (std::size_t j = 0; j < program.code.size(); ++j) {
        const bool div = is_op(program.code[j], OpCode::Div);
        if (!div && !is_op(program.code[j], OpCode::Mod)) continue;
        Program prefix{{program.code.begin(), program.code.begin() + j}, program.constants, program.variable_names};
        prefix.code.push_back(Instruction{static_cast<std::uint32_t>(OpCode::End), 0});
        for (std::size_t i = 0; i < BLOCK; ++i) {
            if (expected[i].first_zero_divisor != SIZE_MAX) continue;
            const double values[3] = {INPUTS.data[0][i], INPUTS.data[1][i], INPUTS.data[2][i]};
            double divisor = 0.0;
            if (evaluate(prefix, values, divisor) != nullptr) fail("a prefix before the first zero divisor failed", text);
            if (divisor == 0.0) {
                expected[i].first_zero_divisor = j;
                if (std::strcmp(expected[i].error, div ? vorpex::messages::DIVISION_BY_ZERO : vorpex::messages::MODULO_BY_ZERO) != 0)
                    fail("the scalar error is not that of the first zero divisor", text);
            }
        }
    }
    for (const Expected& e : expected)
        if ((e.error != nullptr) != (e.first_zero_divisor != SIZE_MAX))
            fail("a scalar error without a zero divisor, or the reverse", text);
    return expected;
}

// Runs BlockInterpreter::run on elements [first, first + count) and compares with the
// scalar reference:
// - straight-line programs (column path): every Div and Mod tests its whole divisor
//   column before writing, so the block fails iff some element has a zero divisor
//   (that is, iff some element fails in the scalar interpreter), with the error of
//   the earliest instruction in the code that meets a zero in the block, and writes
//   nothing into out;
// - programs with jumps (lane-masked columns, or element by element once a lane
//   reaches a zero divisor): the block fails with the error of its first failing
//   element, out holding the results of the elements before it; what follows that
//   element is unspecified.
void check_block(const Program& program, const std::vector<Expected>& expected, std::size_t first, std::size_t count,
                 bool straight_line, std::string_view text) {
    std::vector<double> out(count, std::bit_cast<double>(UNWRITTEN));
    const double* columns[3] = {INPUTS.data[0].data() + first, INPUTS.data[1].data() + first,
                                INPUTS.data[2].data() + first};
    const char* error = nullptr;
    try {
        BlockInterpreter::run(program, count, out.data(), columns);
    } catch (const std::runtime_error& e) {
        using namespace vorpex::messages;
        error = std::strcmp(e.what(), DIVISION_BY_ZERO) == 0 ? DIVISION_BY_ZERO
                : std::strcmp(e.what(), MODULO_BY_ZERO) == 0 ? MODULO_BY_ZERO
                                                             : nullptr;
        if (error == nullptr) fail("the block interpreter threw an unknown error", text);
    }

    std::size_t written = count;  // elements before the expected failure
    const char* expected_error = nullptr;
    if (straight_line) {
        std::size_t earliest = SIZE_MAX;
        for (std::size_t i = first; i < first + count; ++i) {
            if (expected[i].first_zero_divisor < earliest) {
                earliest = expected[i].first_zero_divisor;
                expected_error = expected[i].error;  // checked to be that divisor's error
            }
        }
        if (expected_error != nullptr) written = 0;
    } else {
        for (std::size_t i = first; i < first + count && expected_error == nullptr; ++i) {
            if (expected[i].error != nullptr) {
                expected_error = expected[i].error;
                written = i - first;
            }
        }
    }

    if ((error == nullptr) != (expected_error == nullptr)) fail("the block and the scalar disagree on failing", text);
    if (error != nullptr && std::strcmp(error, expected_error) != 0) fail("the block fails with another error", text);
    for (std::size_t i = 0; i < count; ++i) {
        if (i < written && !same(out[i], expected[first + i].value)) {
            std::fprintf(stderr, "element %zu (x=%a y=%a z=%a): block %a, scalar %a\n", first + i, columns[0][i],
                         columns[1][i], columns[2][i], out[i], expected[first + i].value);
            fail("the block gives another value than the scalar interpreter", text);
        }
        if (straight_line && i >= written && std::bit_cast<std::uint64_t>(out[i]) != UNWRITTEN)
            fail("the block wrote an element after its error", text);
    }
}

// A compiled loop against the column interpreter on the same elements: the same
// error, and when none, both interpreters' bits, except for the payload of a NaN that
// all give: where both operands of + or * are NaN, the C++ compiler may swap them in
// the interpreters' own code, which picks between the two payloads.
void check_compiled_loop(const Program& program, const std::vector<Expected>& expected, std::size_t first,
                       std::size_t count, std::string_view text) {
    Program interpreted = program;
    interpreted.compiled_loop = nullptr;
    const double* columns[3] = {INPUTS.data[0].data() + first, INPUTS.data[1].data() + first,
                                INPUTS.data[2].data() + first};
    std::vector<double> compiled_out(count), interpreted_out(count);
    auto failed = [&](const Program& p, std::vector<double>& out) {
        try {
            BlockInterpreter::run(p, count, out.data(), columns);
            return false;
        } catch (const std::runtime_error&) {
            return true;
        }
    };
    const bool compiled_failed = failed(program, compiled_out);
    if (compiled_failed != failed(interpreted, interpreted_out)) fail("the loop and the interpreter disagree on failing", text);
    if (compiled_failed) return;
    for (std::size_t i = 0; i < count; ++i) {
        if (!same(compiled_out[i], expected[first + i].value) || !same(compiled_out[i], interpreted_out[i])) {
            std::fprintf(stderr, "element %zu: loop %a, interpreter %a, scalar %a\n", first + i, compiled_out[i],
                         interpreted_out[i], expected[first + i].value);
            fail("the compiled loop gives other bits than the interpreters", text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    Program program;
    try {
        program = compile_expression(text, NAMES);
    } catch (const std::runtime_error& e) {
        if (!known_compile_error(e.what())) fail(e.what(), text);
        compile_error_notes(text, NAMES, e.what());
        return 0;
    }
    if (program.variable_names != std::vector<std::string>{"x", "y", "z"}) fail("the names were not kept", text);
    if (!verify(program)) fail("the compiled program is malformed", text);

    // Only the straight-line column path converts the right operand of &, |, ^ its own
    // way, and only for programs without branch-free conditionals (Select, LogicalAnd,
    // LogicalOr), which keep the rule of the same program with jumps.
    if (program.shape.has_jumps != has_jump(program) ||
        program.shape.branch_free_conditionals != shape_of(program.code).branch_free_conditionals)
        fail("the recorded shape is not that of the code", text);
    const bool straight_line = !has_jump(program);
    const bool column_rule = straight_line && program.shape.branch_free_conditionals == 0;
    const Program reference = column_rule ? with_column_bitwise_rule(program) : program;
    // The copy is one value deeper at each bitwise operation; near the stack limit
    // (never within the fuzzer's input length) it cannot be run.
    if (!verify(reference)) return 0;

    const std::vector<Expected> expected = scalar_reference(reference, text);
    check_block(program, expected, 0, BLOCK, straight_line, text);
    if (program.compiled_loop != nullptr) check_compiled_loop(program, expected, 0, BLOCK, text);
    std::size_t first = 0;
    for (std::size_t k = 0; first < BLOCK; k = (k + 1) % std::size(SUB_BLOCKS)) {
        const std::size_t count = std::min(SUB_BLOCKS[k], BLOCK - first);
        check_block(program, expected, first, count, straight_line, text);
        if (program.compiled_loop != nullptr) check_compiled_loop(program, expected, first, count, text);
        first += count;
    }
    return 0;
}
