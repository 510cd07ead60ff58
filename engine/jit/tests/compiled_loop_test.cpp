// The compiled loops of each tier (AVX2, AVX-512) against the interpreters: which
// programs are compiled, the bits of every value (NaN payloads, signed zeros, every
// rounding and flush mode), every length with nothing read or written past the columns,
// in place too, and the blocks handed back. Below AVX2 there are no loops.
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <unistd.h>
#include <xmmintrin.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"
#include "jit/compiled_loop.hpp"
#include "program/messages.hpp"
#include "simd/tier.hpp"

namespace {

using vorpex::BlockInterpreter;
using vorpex::LoopRefusal;
using vorpex::CompiledLoop;
using vorpex::Program;
using vorpex::simd::Tier;

const std::vector<std::string_view> NAMES{"x", "y", "z"};

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// Signed zeros, NaNs of several payloads and both signs (one signalling), infinities,
// subnormals (flushed or not by the caller's modes), values whose sums and quotients
// round differently by mode, ones and twos for the comparisons, and the edges of the
// integer conversions (2^51, 2^63).
const std::vector<double> VALUES{
    0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, 0.1, -0.7, 1e308, -1e308, 1e-310, -4.9406564584124654e-324,
    2.2250738585072014e-308, std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
    from_bits(0x7ff8000000000000ull), from_bits(0x7ff8000000000123ull), from_bits(0xfff80000000abcdeull),
    from_bits(0x7ff0000000000001ull), 1.0000000000000002, 123.456, 7.0, -8.0, 0x1.fffffffffffffp50, -0x1p51,
    0x1p51, 1e19, 0x1p63,
};

// Equal bits, except that two NaNs may differ in payload: where both operands of + or *
// are NaN the result is the first one's, and the C++ compiler may swap those operands
// in the interpreters' own code (it does under the sanitizers), so neither order is the
// reference. A NaN meeting a number keeps its payload everywhere (SingleNaNKeepsItsPayload).
bool same_bits(double got, double want) { return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want)); }

Program interpreted(Program program) {
    program.compiled_loop = nullptr;
    return program;
}

// A column of n doubles that ends where an unmapped page begins, so that the loop
// faults on reading or writing one element past it.
class GuardedColumn {
public:
    explicit GuardedColumn(std::size_t n) : page_(static_cast<std::size_t>(sysconf(_SC_PAGESIZE))) {
        data_bytes_ = (n * sizeof(double) + page_ - 1) / page_ * page_ + page_;
        base_ = static_cast<char*>(mmap(nullptr, data_bytes_ + page_, PROT_READ | PROT_WRITE,
                                        MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        if (base_ == MAP_FAILED) throw std::runtime_error("mmap");
        mprotect(base_ + data_bytes_, page_, PROT_NONE);
        data_ = reinterpret_cast<double*>(base_ + data_bytes_) - n;
    }
    ~GuardedColumn() { munmap(base_, data_bytes_ + page_); }
    GuardedColumn(const GuardedColumn&) = delete;
    GuardedColumn& operator=(const GuardedColumn&) = delete;
    double* data() const { return data_; }

private:
    std::size_t page_;
    std::size_t data_bytes_;
    char* base_;
    double* data_;
};

// Each test runs once per tier that has loops, with the programs' loops assembled for
// that tier; a tier the processor lacks is skipped, saying so.
class CompiledLoopAtTier : public testing::TestWithParam<Tier> {
protected:
    void SetUp() override {
        const std::optional<Tier> highest = vorpex::simd::highest_tier(vorpex::simd::this_processor());
        if (!highest || *highest < tier())
            GTEST_SKIP() << "this processor lacks " << vorpex::simd::tier_description(tier())
                         << ": its compiled loops are not run";
    }
    Tier tier() const { return GetParam(); }
    // The program of text, with this tier's loop (or none).
    Program program_of(const std::string& text, const std::vector<std::string_view>& names = NAMES) const {
        Program program = vorpex::compile_expression(text, names);
        program.compiled_loop = CompiledLoop::compile(program, tier());
        return program;
    }
};

INSTANTIATE_TEST_SUITE_P(Tiers, CompiledLoopAtTier, testing::Values(Tier::avx2, Tier::avx512),
                         [](const testing::TestParamInfo<Tier>& info) { return vorpex::simd::tier_name(info.param); });

// Below AVX2 no program gets a loop: the interpreter runs them all.
TEST(CompiledLoop, BaselineTierHasNoLoops) {
    for (const char* text : {"x*2+y", "x > y && y > z", "x"}) {
        const Program program = vorpex::compile_expression(text, NAMES);
        EXPECT_EQ(vorpex::refusal_name(vorpex::loop_refusal_of(program, Tier::baseline)), "below AVX2") << text;
        EXPECT_EQ(CompiledLoop::compile(program, Tier::baseline), nullptr) << text;
    }
}

// Which programs get a loop, and why the others stay on the interpreter.
TEST_P(CompiledLoopAtTier, CompilesStraightLineProgramsOfColumnCodes) {
    struct Case {
        const char* expression;
        LoopRefusal refusal;
    };
    const Case CASES[] = {
        {"x*2+y", LoopRefusal::Compiled},
        {"((x*0.5+1.5)*x-2)*x + y*y - x/(y+2)", LoopRefusal::Compiled},
        {"x > 0.5 ? x : -x", LoopRefusal::Compiled},
        {"x > y && y > z", LoopRefusal::Compiled},
        {"x < y || !(z != x)", LoopRefusal::Compiled},
        {"x <= y == (z >= x)", LoopRefusal::Compiled},
        {"x / 4", LoopRefusal::Compiled},
        {"x", LoopRefusal::Compiled},
        {"2*3", LoopRefusal::Compiled},
        {"x == 0 ? 0 : 1/x", LoopRefusal::HasJumps},
        {"y != 0 && x/y > 1", LoopRefusal::HasJumps},
        {"x % y", LoopRefusal::Interpreted},
        {"(x < y) & (y < z) | x ^ 3", LoopRefusal::Compiled},
        {"x << y", LoopRefusal::Interpreted},
        {"~x", LoopRefusal::Interpreted},
        {"sin(x) + y", LoopRefusal::Interpreted},
        {"sqrt(x) + abs(y) - floor(z) * ceil(x) / round(y)", LoopRefusal::Compiled},
        {"min(x, y, 2) + max(z) - max(x, y, z, 0.5)", LoopRefusal::Compiled},
        {"exp(x)", LoopRefusal::Interpreted},
    };
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.expression);
        const Program program = program_of(c.expression);
        EXPECT_EQ(vorpex::refusal_name(vorpex::loop_refusal_of(program, tier())), vorpex::refusal_name(c.refusal));
        EXPECT_EQ(program.compiled_loop != nullptr, c.refusal == LoopRefusal::Compiled);
    }
}

// x+(y+(z+...)) of stack depth `depth`, its values summed in order from the right.
std::string nested_sum(std::size_t depth) {
    std::string text;
    for (std::size_t k = 2; k < depth; ++k) text += std::string(1, "xyz"[k % 3]) + "+(";
    return text + "x+y" + std::string(depth - 2, ')');
}

// The stack lives in registers: ten at AVX2, twenty-seven at AVX-512; a program whose
// stack is deeper stays on the interpreter, and one at the limit gives its bits.
TEST_P(CompiledLoopAtTier, StackDeeperThanTheRegistersStaysOnTheInterpreter) {
    const std::size_t registers = tier() == Tier::avx512 ? 27 : 10;
    const Program deepest = program_of(nested_sum(registers));
    ASSERT_EQ(deepest.shape.stack_depth, registers);
    ASSERT_NE(deepest.compiled_loop, nullptr);
    EXPECT_EQ(vorpex::loop_refusal_of(program_of(nested_sum(registers + 1)), tier()), LoopRefusal::TooDeep);
    std::vector<double> x(21), y(21);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.1 * static_cast<double>(i);
        y[i] = 1e16 / (1.0 + static_cast<double>(i));
    }
    const double* pointers[3] = {x.data(), y.data(), x.data()};
    std::vector<double> got(x.size()), want(x.size());
    BlockInterpreter::run(deepest, x.size(), got.data(), pointers);
    BlockInterpreter::run(interpreted(deepest), x.size(), want.data(), pointers);
    for (std::size_t i = 0; i < x.size(); ++i) EXPECT_EQ(bits(got[i]), bits(want[i])) << "element " << i;
}

// Random expressions of the compiled codes: + - * / & | ^ and the comparisons, !, &&, ||
// and ?: with sides that cannot fail, and the built-ins the loop computes, over
// variables and constants.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::string expression(int depth) {
        if (depth == 0 || pick(5) == 0) return leaf();
        switch (pick(8)) {
            case 6: return std::string(FUNCTIONS[pick(5)]) + "(" + expression(depth - 1) + ")";
            case 7: return std::string(pick(2) ? "min(" : "max(") + expression(depth - 1) + "," + expression(depth - 1) + (pick(2) ? ",z)" : ")");
            case 0: return "(" + expression(depth - 1) + ARITHMETIC[pick(7)] + expression(depth - 1) + ")";
            case 1: return "(" + expression(depth - 1) + COMPARISONS[pick(6)] + expression(depth - 1) + ")";
            case 2: return "(" + expression(depth - 1) + (pick(2) ? "&&" : "||") + safe(depth - 1) + ")";
            case 3: return "(" + expression(depth - 1) + "?" + safe(depth - 1) + ":" + safe(depth - 1) + ")";
            case 4: return pick(2) ? "!" + expression(depth - 1) : "-" + expression(depth - 1);
            default: return "(" + expression(depth - 1) + ARITHMETIC[pick(3)] + expression(depth - 1) + ")";
        }
    }

private:
    static constexpr const char* ARITHMETIC[] = {"+", "-", "*", "/", "&", "|", "^"};
    static constexpr const char* FUNCTIONS[] = {"sqrt", "abs", "floor", "ceil", "round"};
    static constexpr const char* COMPARISONS[] = {"<", "<=", ">", ">=", "==", "!="};
    static constexpr const char* LEAVES[] = {"x", "y", "z", "x", "y", "0", "1", "0.5", "2", "1e308", "0.1"};

    // A side that cannot fail, so that the conditional keeps no jumps: arithmetic, or
    // the truths that the loop keeps as lane masks.
    std::string safe(int depth) {
        if (depth == 0 || pick(3) == 0) return leaf();
        switch (pick(4)) {
            case 0: return "(" + safe(depth - 1) + COMPARISONS[pick(6)] + safe(depth - 1) + ")";
            case 1: return "!" + safe(depth - 1);
            default: return "(" + safe(depth - 1) + ARITHMETIC[pick(3)] + safe(depth - 1) + ")";
        }
    }
    std::string leaf() { return LEAVES[pick(std::size(LEAVES))]; }
    std::size_t pick(std::size_t n) { return rng_() % n; }

    std::mt19937_64 rng_;
};

struct Outcome {
    std::vector<double> out;
    std::string error;
};

Outcome run_block(const Program& program, const double* const* columns, std::size_t n,
                  vorpex::FailedBlockOut failed = vorpex::FailedBlockOut::Unwritten) {
    Outcome outcome;
    outcome.out.assign(n, from_bits(0x7ff4dead0000beefull));
    try {
        BlockInterpreter::run(program, n, outcome.out.data(), columns, failed);
    } catch (const std::runtime_error& e) {
        outcome.error = e.what();
    }
    return outcome;
}

// Every bit of the compiled loop's values and errors equals the column interpreter's
// and the scalar interpreter's (two NaNs aside, see same_bits), in each rounding mode with and without flushing
// subnormals, on blocks of every tail length; a failing block leaves out unwritten.
TEST_P(CompiledLoopAtTier, RandomProgramsGiveTheInterpretersBits) {
    constexpr unsigned MODES[] = {_MM_ROUND_NEAREST, _MM_ROUND_DOWN, _MM_ROUND_UP, _MM_ROUND_TOWARD_ZERO,
                                  _MM_ROUND_NEAREST | _MM_FLUSH_ZERO_ON | 0x0040 /* denormals are zero */};
    constexpr std::size_t LENGTHS[] = {1, 2, 3, 4, 5, 7, 8, 13, 15, 16, 17, 33, 64, 4096};
    const std::size_t n = 4096;
    std::vector<std::vector<double>> columns(3, std::vector<double>(n));
    std::mt19937_64 rng(17);
    for (auto& column : columns)
        for (double& v : column) v = VALUES[rng() % VALUES.size()];
    std::size_t compiled = 0, failing = 0;
    const unsigned saved = _mm_getcsr();
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        Generator generator(seed);
        const std::string text = generator.expression(4);
        SCOPED_TRACE(text);
        Program program;
        try {
            program = program_of(text);
        } catch (const std::runtime_error&) {
            continue;  // a constant division by zero, folded
        }
        if (program.compiled_loop == nullptr) continue;
        ++compiled;
        const Program reference = interpreted(program);
        const bool bitwise = text.find_first_of("&|^") != std::string::npos &&
                             vorpex::disassemble(program).find("Bit") != std::string::npos;
        const unsigned mode = MODES[seed % std::size(MODES)];
        _mm_setcsr((saved & ~0xE040u) | mode);
        for (std::size_t start = 0, k = 0; start < n; k = (k + 1) % std::size(LENGTHS)) {
            const std::size_t count = std::min(LENGTHS[k], n - start);
            const double* pointers[3] = {columns[0].data() + start, columns[1].data() + start,
                                         columns[2].data() + start};
            const Outcome got = run_block(program, pointers, count);
            const Outcome want = run_block(reference, pointers, count);
            ASSERT_EQ(got.error, want.error) << "block at " << start;
            failing += !got.error.empty();
            for (std::size_t i = 0; i < count; ++i) {
                SCOPED_TRACE(testing::Message() << "element " << start + i << " mode " << mode);
                if (!want.error.empty()) {
                    ASSERT_EQ(bits(got.out[i]), bits(want.out[i]));
                    continue;
                }
                const double values[3] = {pointers[0][i], pointers[1][i], pointers[2][i]};
                ASSERT_TRUE(same_bits(got.out[i], want.out[i]));
                // The scalar interpreter converts the right operand of & | ^ its own way.
                if (!bitwise) {
                    ASSERT_TRUE(same_bits(got.out[i], vorpex::ScalarInterpreter::run(program, values)));
                }
            }
            start += count;
        }
        _mm_setcsr(saved);
    }
    _mm_setcsr(saved);
    EXPECT_GT(compiled, 200u);
    EXPECT_GT(failing, 100u);
}

// More column pointers than held registers (ten variables) and more constants than free
// vector registers: the rest are read from the columns array and the pool where used.
TEST_P(CompiledLoopAtTier, ProgramsBeyondTheRegistersReadTheirOperandsInPlace) {
    const std::vector<std::string_view> names{"a", "b", "c", "d", "k", "f", "g", "h", "i", "j"};
    const char* text = "a*1.5 + b*2.5 - c*3.5 + d*4.5 - k*5.5 + f*6.5 - g*7.5 + h*8.5 - i*9.5 + j*10.5 + "
                       "(a + (b + (c + (d + (k + (f + (g + (h + i)))))))) > 11.5 ? 12.5 : j / 13.5";
    const Program program = program_of(text, names);
    ASSERT_NE(program.compiled_loop, nullptr);
    constexpr std::size_t N = 37;  // two iterations of the main loop, one of four elements, one element
    std::vector<std::vector<double>> columns(names.size(), std::vector<double>(N));
    const double* pointers[10];
    std::mt19937_64 rng(3);
    for (std::size_t k = 0; k < names.size(); ++k) {
        for (double& v : columns[k]) v = VALUES[rng() % VALUES.size()];
        pointers[k] = columns[k].data();
    }
    const Outcome got = run_block(program, pointers, N);
    ASSERT_EQ(got.error, "");
    for (std::size_t i = 0; i < N; ++i) {
        double values[10];
        for (std::size_t k = 0; k < names.size(); ++k) values[k] = columns[k][i];
        EXPECT_TRUE(same_bits(got.out[i], vorpex::ScalarInterpreter::run(program, values))) << "element " << i;
    }
}

// Masks that wait on the stack for the && and ?: above them: more of them than AVX-512
// has opmask registers for the stack (four), so the lowest become values, with the same
// truth and bits.
TEST_P(CompiledLoopAtTier, ManyMasksWaitingOnTheStack) {
    const char* EXPRESSIONS[] = {
        "(x < y) + ((y < z) + ((z < x) + ((x != 1) + ((y >= 0.5) + (z <= 2)))))",
        "(x < y) - ((y < z) * ((z < x) + ((x != y) / (((y >= 0.5) && !(z <= 2)) ? x : (x == y)))))",
    };
    constexpr std::size_t N = 45;
    std::vector<std::vector<double>> columns(3, std::vector<double>(N));
    std::mt19937_64 rng(23);
    for (auto& column : columns)
        for (double& v : column) v = VALUES[rng() % VALUES.size()];
    const double* pointers[3] = {columns[0].data(), columns[1].data(), columns[2].data()};
    for (const char* text : EXPRESSIONS) {
        SCOPED_TRACE(text);
        const Program program = program_of(text);
        ASSERT_NE(program.compiled_loop, nullptr) << vorpex::refusal_name(vorpex::loop_refusal_of(program, tier()));
        const Outcome got = run_block(program, pointers, N);
        const Outcome want = run_block(interpreted(program), pointers, N);
        for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(bits(got.out[i]), bits(want.out[i])) << "element " << i;
    }
}

// A NaN operand beside numbers gives its own payload (quietened) through every compiled
// code that passes it on, as the scalar interpreter gives it.
TEST_P(CompiledLoopAtTier, SingleNaNKeepsItsPayload) {
    const char* EXPRESSIONS[] = {"x + 1", "2 * x", "x - y", "y / x", "-x", "x > 0 ? x : y", "y > 0 ? y : x",
                                 "sqrt(x)", "abs(x)", "floor(x)", "round(x)", "max(x, y)", "min(y, x, y)",
                                 "(x*0.5+1.5)*x - y/(y+2)"};
    const double NANS[] = {from_bits(0x7ff8000000000123ull), from_bits(0xfff80000000abcdeull),
                           from_bits(0x7ff0000000000001ull)};
    for (const char* text : EXPRESSIONS) {
        SCOPED_TRACE(text);
        const Program program = program_of(text);
        ASSERT_NE(program.compiled_loop, nullptr);
        for (const double nan : NANS) {
            std::vector<double> x(6, nan), y{1.5, -3.0, 0.25, 3.0, -0.0, 7.0}, out(6);
            const double* pointers[2] = {x.data(), y.data()};
            BlockInterpreter::run(program, 6, out.data(), pointers);
            for (std::size_t i = 0; i < 6; ++i) {
                const double values[2] = {x[i], y[i]};
                EXPECT_EQ(bits(out[i]), bits(vorpex::ScalarInterpreter::run(program, values))) << "element " << i;
            }
        }
    }
}

// 1 & 2 is +0.0 when rounding down too, on the loop and on both interpreters (the way
// back from the integer, an exact subtraction, gives -0.0 there unless corrected).
TEST_P(CompiledLoopAtTier, BitwiseZeroIsPositiveWhenRoundingDown) {
    const Program program = program_of("x & y");
    ASSERT_NE(program.compiled_loop, nullptr);
    std::vector<double> x(5, 1.0), y(5, 2.0);
    const double* pointers[2] = {x.data(), y.data()};
    const unsigned saved = _mm_getcsr();
    _mm_setcsr((saved & ~0x6000u) | _MM_ROUND_DOWN);
    const Outcome compiled = run_block(program, pointers, 5);
    const Outcome columns = run_block(interpreted(program), pointers, 5);
    const double values[2] = {1.0, 2.0};
    const double scalar = vorpex::ScalarInterpreter::run(program, values);
    _mm_setcsr(saved);
    EXPECT_EQ(bits(scalar), 0u);
    for (std::size_t i = 0; i < 5; ++i) {
        EXPECT_EQ(bits(compiled.out[i]), 0u) << "element " << i;
        EXPECT_EQ(bits(columns.out[i]), 0u) << "element " << i;
    }
}

// For n from 0 to two blocks and one, the loop reads and writes only the n elements
// (each column ends at an unmapped page), gives the scalar interpreter's bits, and reports
// a zero divisor in the last element alone.
TEST_P(CompiledLoopAtTier, EveryLengthStaysWithinItsColumns) {
    constexpr std::size_t MAX = 2 * 4096 + 1;
    const Program program = program_of("x/(y+1) + (x > 0.5 ? x : -x*y)");
    ASSERT_NE(program.compiled_loop, nullptr);
    ASSERT_TRUE(program.compiled_loop->can_fail());
    GuardedColumn x(MAX), y(MAX), out(MAX);
    std::mt19937_64 rng(5);
    for (std::size_t i = 0; i < MAX; ++i) {
        x.data()[i] = VALUES[rng() % VALUES.size()];
        y.data()[i] = VALUES[rng() % VALUES.size()];
        if (y.data()[i] == -1.0) y.data()[i] = 2.0;
    }
    std::vector<double> want(MAX);
    for (std::size_t i = 0; i < MAX; ++i) {
        const double values[2] = {x.data()[i], y.data()[i]};
        want[i] = vorpex::ScalarInterpreter::run(program, values);
    }
    for (std::size_t n = 0; n <= MAX; ++n) {
        SCOPED_TRACE(n);
        const std::size_t first = MAX - n;
        const double* pointers[2] = {x.data() + first, y.data() + first};
        double* const result = out.data() + first;
        ASSERT_TRUE(program.compiled_loop->run(result, pointers, n, program.constants.data()));
        for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(result[i], want[first + i])) << "element " << i;
        if (n == 0) continue;
        const double saved_x = x.data()[MAX - 1], saved_y = y.data()[MAX - 1];
        x.data()[MAX - 1] = 1.0;
        y.data()[MAX - 1] = -1.0;
        EXPECT_FALSE(program.compiled_loop->run(result, pointers, n, program.constants.data()));
        x.data()[MAX - 1] = saved_x;
        y.data()[MAX - 1] = saved_y;
    }
}

// For every n from 0 to 19 (each tail of both tiers, alone and after a vector body or a
// main-loop iteration) and from 32 to 47 (AVX-512's main loop after a head of each
// length to the first column's 64-byte boundary, which the column's end decides), in
// place (out is x's column) and out of place, each column ending where an unmapped page
// begins: the interpreter's bits, and the block handed back exactly when one of its own
// elements has a zero divisor or an operand of & outside +-2^51, wherever that element
// lies. The lanes past n, which a masked tail computes on zeros, never hand a block back.
TEST_P(CompiledLoopAtTier, BlocksInPlaceAndHandedBack) {
    struct Case {
        const char* text;
        double handing_back_y;  // a y that hands its element back; 1 where none does
    };
    const Case CASES[] = {
        {"x / y + (x < y ? y : x*0.5)", 0.0},
        {"x / y * 2", -0.0},
        {"(x & y) - (x > 1 && y != 3 ? 1 : -x)", 0x1p51},
        {"x ^ y", std::numeric_limits<double>::quiet_NaN()},
        {"(x <= y || !(y > 1)) ? min(x, y) : floor(x) + (x != y)", 1.0},
    };
    // Within +-2^51 for &, and y never zero.
    const double X_VALUES[] = {0.0, -0.0, 1.0, -1.0, 2.0, 0.5, 3.0, 0.1, -0.7, 123.456, -8.0, 0x1.fffffffffffffp50};
    const double Y_VALUES[] = {1.0, -1.0, 2.0, 0.5, 3.0, 0.1, -0.7, 123.456, 7.0, -8.0, 1e-310, -0x1.fffffffffffffp50};
    std::mt19937_64 rng(11);
    for (const Case& c : CASES) {
        SCOPED_TRACE(c.text);
        const Program program = program_of(c.text);
        ASSERT_NE(program.compiled_loop, nullptr);
        const CompiledLoop& loop = *program.compiled_loop;
        for (std::size_t n = 0; n <= 47; n = n == 19 ? 32 : n + 1) {
            for (const bool in_place : {false, true}) {
                SCOPED_TRACE(testing::Message() << "n " << n << (in_place ? " in place" : " out of place"));
                GuardedColumn x(n), y(n), out(n);
                std::vector<double> x_values(n);
                for (std::size_t i = 0; i < n; ++i) {
                    x_values[i] = X_VALUES[rng() % std::size(X_VALUES)];
                    y.data()[i] = Y_VALUES[rng() % std::size(Y_VALUES)];
                }
                std::copy(x_values.begin(), x_values.end(), x.data());
                const double* pointers[2] = {x.data(), y.data()};
                std::vector<double> want(n);
                BlockInterpreter::run(interpreted(program), n, want.data(), pointers);
                double* const result = in_place ? x.data() : out.data();
                ASSERT_TRUE(loop.run(result, pointers, n, program.constants.data()));
                for (std::size_t i = 0; i < n; ++i) ASSERT_TRUE(same_bits(result[i], want[i])) << "element " << i;
                if (c.handing_back_y == 1.0) continue;
                for (std::size_t at = 0; at < n; ++at) {
                    std::copy(x_values.begin(), x_values.end(), x.data());
                    const double kept = y.data()[at];
                    y.data()[at] = c.handing_back_y;
                    EXPECT_FALSE(loop.run(result, pointers, n, program.constants.data())) << "at " << at;
                    y.data()[at] = kept;
                }
            }
        }
    }
}

// The main loop keeps its first results in the vector registers that the stack, the
// constants and the repeated variables leave spare: with none to three spare, every
// value still equals the interpreter's.
TEST_P(CompiledLoopAtTier, HeldResultsKeepClearOfConstantsAndValues) {
    const std::vector<double> x = {0.5, -1.0, 2.0, 3.5, -0.0, 7.0, 1e-3, 9.0};
    for (int constants = 1; constants <= 9; ++constants) {
        std::string text = "x";
        for (int k = 1; k <= constants; ++k) text += (k % 2 ? " * " : " + ") + std::to_string(k) + ".25";
        text += " + y * y";  // y read twice: its element is held in a register too
        SCOPED_TRACE(text);
        const Program program = program_of(text);
        ASSERT_NE(program.compiled_loop, nullptr);
        constexpr std::size_t N = 53;
        std::vector<double> columns[3] = {std::vector<double>(N), std::vector<double>(N), std::vector<double>(N)};
        for (std::size_t i = 0; i < N; ++i) {
            columns[0][i] = x[i % x.size()] + static_cast<double>(i);
            columns[1][i] = x[(i * 5) % x.size()] - static_cast<double>(i);
        }
        const double* pointers[3] = {columns[0].data(), columns[1].data(), columns[2].data()};
        const Outcome got = run_block(program, pointers, N);
        const Outcome want = run_block(interpreted(program), pointers, N);
        ASSERT_EQ(got.error, "");
        for (std::size_t i = 0; i < N; ++i) ASSERT_EQ(bits(got.out[i]), bits(want.out[i])) << "element " << i;
    }
}

// A block whose zero divisor lies in its last element fails as the interpreter's
// column path fails: "Division by zero", and out left as it was unless the caller lets
// a failing block leave anything there (the loop then writes out directly); without a
// zero divisor both give the same values.
TEST_P(CompiledLoopAtTier, ZeroDivisorFailsTheBlockWithOutUnwritten) {
    const Program program = program_of("x*2 + y/(z*3)");
    ASSERT_NE(program.compiled_loop, nullptr);
    for (const std::size_t n : {1, 3, 4, 5, 4095, 4096}) {
        SCOPED_TRACE(n);
        std::vector<double> x(n, 1.5), y(n, 2.0), z(n, 3.0);
        z[n - 1] = 0.0;
        const double* pointers[3] = {x.data(), y.data(), z.data()};
        const Outcome outcome = run_block(program, pointers, n);
        EXPECT_EQ(outcome.error, vorpex::messages::DIVISION_BY_ZERO);
        for (const double v : outcome.out) ASSERT_EQ(bits(v), 0x7ff4dead0000beefull);
        EXPECT_EQ(run_block(program, pointers, n, vorpex::FailedBlockOut::Unspecified).error,
                  vorpex::messages::DIVISION_BY_ZERO);
        z[n - 1] = -0.0;
        EXPECT_EQ(run_block(program, pointers, n).error, vorpex::messages::DIVISION_BY_ZERO);
        z[n - 1] = std::numeric_limits<double>::quiet_NaN();
        const Outcome passed = run_block(program, pointers, n);
        EXPECT_EQ(passed.error, "");
        const Outcome direct = run_block(program, pointers, n, vorpex::FailedBlockOut::Unspecified);
        EXPECT_EQ(direct.error, "");
        for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(bits(direct.out[i]), bits(passed.out[i]));
    }
}

}  // namespace
