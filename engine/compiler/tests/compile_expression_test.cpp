// The compile driver: variable binding, leftover tokens, errors passed through, and
// the two limits it enforces, the interpreters' stack of 256 values and the nesting
// depth of the parser, which must hold on a thread with a 256 KiB stack and give way
// to the parser's stack guard on a smaller one, never for shallow nesting.
#include <alloca.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compiler.hpp"
#include "front/parser.hpp"
#include "front/tests/run_on_stack.hpp"
#include "interp/interpreter.hpp"

namespace {

using vorpex::compile_expression;
using vorpex::Instruction;
using vorpex::OpCode;
using vorpex::Program;
using vorpex::ScalarInterpreter;
using enum vorpex::OpCode;

using Names = std::vector<std::string_view>;

const std::string STACK_MESSAGE = "Expression needs more than 256 stack values";
const std::string NESTING_MESSAGE = "Expression nested too deeply";

std::string compile_error(std::string_view text, const Names& names) {
    try {
        compile_expression(text, names);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    out.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

struct Op {
    OpCode code;
    std::uint32_t operand = 0;
};

struct BindingCase {
    std::string_view text;
    Names names;
    std::vector<Op> code;
    std::vector<double> constants;
};

TEST(CompileExpressionBinding, SlotsNamesAndFinalEnd) {
    const std::vector<BindingCase> cases = {
        {"x + y", {"x", "y"}, {{PushVar, 0}, {PushVar, 1}, {Add}, {End}}, {}},
        {"1+2", {}, {{PushConst, 0}, {End}}, {3.0}},
        // The first name that matches without regard to case gives the slot.
        {"a * 2", {"A", "a"}, {{PushVar, 0}, {PushConst, 0}, {Mul}, {End}}, {2.0}},
        {"RATE + rate", {"Rate"}, {{PushVar, 0}, {PushVar, 0}, {Add}, {End}}, {}},
        // Unused and duplicate names still occupy their slots.
        {"x", {"x", "w"}, {{PushVar, 0}, {End}}, {}},
        {"w", {"x", "w", "w"}, {{PushVar, 1}, {End}}, {}},
    };
    for (const BindingCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = compile_expression(c.text, c.names);
        ASSERT_EQ(program.code.size(), c.code.size()) << vorpex::disassemble(program);
        for (std::size_t i = 0; i < c.code.size(); ++i) {
            EXPECT_EQ(program.code[i].op, static_cast<std::uint32_t>(c.code[i].code)) << i;
            EXPECT_EQ(program.code[i].operand, c.code[i].operand) << i;
        }
        EXPECT_EQ(program.constants, c.constants);
        EXPECT_EQ(program.variable_names, std::vector<std::string>(c.names.begin(), c.names.end()));
    }
}

// The Program owns copies of the names: the caller's buffers may go away.
TEST(CompileExpressionBinding, ProgramOwnsItsNames) {
    std::string first = "alpha";
    std::string second = "beta";
    const Program program = compile_expression("beta - alpha", {first, second});
    first.assign("XXXXX");
    second.assign("YYYY");
    EXPECT_EQ(program.variable_names, (std::vector<std::string>{"alpha", "beta"}));
    const double values[2] = {1.0, 5.0};
    EXPECT_EQ(ScalarInterpreter::run(program, values), 4.0);
}

// The shape the block interpreter chooses its path by is that of the code left after
// folding: jumps from ?:, && and || whose lazy sides are not quiet, branch-free
// conditionals from the others, C library calls from % and the functions without a
// vector loop of their own.
TEST(CompileExpressionBinding, ProgramRecordsItsShape) {
    struct ShapeCase {
        std::string_view text;
        bool has_jumps;
        bool calls_c_library;
        std::uint32_t branch_free;
    };
    const std::vector<ShapeCase> cases = {
        {"x * 2 + 1", false, false, 0},
        {"sqrt(x) + abs(x) + floor(x) + ceil(x) + round(x) + min(x, 1) + max(x, 2)", false, false, 0},
        {"x % 2", false, true, 0},
        {"sin(x)", false, true, 0},
        {"pow(x, 2)", false, true, 0},
        {"exp(2) + x", false, false, 0},
        {"x > 0 ? x : -x", false, false, 1},
        {"x && 1", false, false, 1},
        {"x || log10(x)", true, true, 0},
        {"sin(x) || x", false, true, 1},
        {"1 ? x : sin(x)", false, false, 0},
        {"0 && x", false, false, 1},
        {"(x && x) + (x ? 1 : x / x)", true, false, 1},
    };
    for (const ShapeCase& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = compile_expression(c.text, {"x"});
        EXPECT_EQ(program.shape.has_jumps, c.has_jumps);
        EXPECT_EQ(program.shape.calls_c_library, c.calls_c_library);
        EXPECT_EQ(program.shape.branch_free_conditionals, c.branch_free);
    }
}

// The text ends at its length, not at a NUL: a NUL inside is an unknown character.
TEST(CompileExpressionBinding, TextIsAViewWithALength) {
    const std::string text("x+1\0+2", 6);
    EXPECT_EQ(compile_error(text, {"x"}), "Lexer error: Unknown character");
    const Program program = compile_expression(std::string_view(text).substr(0, 3), {"x"});
    const double values[1] = {2.0};
    EXPECT_EQ(ScalarInterpreter::run(program, values), 3.0);
}

struct ErrorCase {
    std::string_view text;
    Names names;
    std::string message;
};

TEST(CompileExpressionErrors, MessagesFromEachStage) {
    const Names xyzw = {"x", "y", "z", "w"};
    const std::vector<ErrorCase> cases = {
        // A token left after a complete expression.
        {"x y", xyzw, "Parse error"},
        {"1)", xyzw, "Parse error"},
        {"(1))", xyzw, "Parse error"},
        {"x ? y : z w", xyzw, "Parse error"},
        {"sin(x) (y)", xyzw, "Parse error"},
        {"1 2", {}, "Parse error"},
        {"x :", xyzw, "Parse error"},
        {"", {}, "Parse error"},
        {"   ", {}, "Parse error"},
        // Lexer and parser errors pass through unchanged.
        {"x = 1", xyzw, "Lexer error: Single '=' not supported, use '=='"},
        {"x + $", xyzw, "Lexer error: Unknown character"},
        {"1e400", {}, "Lexer error: Invalid number format"},
        {"1/0", {}, "Division by zero"},
        {"x + 1 % (2-2)", xyzw, "Modulo by zero"},
        {"q", {"x"}, "Unknown id/variable"},
        {"x + y", {"x"}, "Unknown id/variable"},
        {"f(x)", xyzw, "Unknown func"},
        // The lexer runs over the whole text before the parser starts.
        {"x y $", xyzw, "Lexer error: Unknown character"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(compile_error(c.text, c.names), c.message) << c.text;
    // The same text compiles once its names are given.
    EXPECT_NO_THROW(compile_expression("x + y", {"x", "y"}));
}

// «x+(x+(…+x))» with k "+" keeps k+1 values on the stack before the first Add.
std::string right_nested_sum(std::size_t plus_count) {
    return repeat("x+(", plus_count) + "x" + repeat(")", plus_count);
}

TEST(CompileExpressionStackLimit, RightNestedSumAtTheLimitCompilesAndRuns) {
    const Program program = compile_expression(right_nested_sum(255), {"x"});
    const double values[1] = {1.5};
    EXPECT_EQ(ScalarInterpreter::run(program, values), 256 * 1.5);
    EXPECT_EQ(compile_error(right_nested_sum(256), {"x"}), STACK_MESSAGE);
    EXPECT_EQ(compile_error(right_nested_sum(400), {"x"}), STACK_MESSAGE);
}

// The depth of a call is that of its arguments; the depth inside a branch counts.
TEST(CompileExpressionStackLimit, CallsAndBranchesCountToo) {
    const std::string eight = "max(x,x,x,x,x,x,x,x)";
    auto nested_around = [](std::size_t plus_count, const std::string& inner) {
        return repeat("x+(", plus_count) + inner + repeat(")", plus_count);
    };
    const Program at_limit = compile_expression(nested_around(248, eight), {"x"});
    const double values[1] = {2.0};
    EXPECT_EQ(ScalarInterpreter::run(at_limit, values), 249 * 2.0);
    EXPECT_EQ(compile_error(nested_around(249, eight), {"x"}), STACK_MESSAGE);

    const std::string in_branch = "x ? " + right_nested_sum(255) + " : x";
    EXPECT_EQ(ScalarInterpreter::run(compile_expression(in_branch, {"x"}), values), 256 * 2.0);
    EXPECT_EQ(compile_error("x ? x : " + right_nested_sum(256), {"x"}), STACK_MESSAGE);
    EXPECT_EQ(compile_error(right_nested_sum(255) + " && x", {"x"}), "(no error)");
    EXPECT_EQ(compile_error(repeat("x+(", 255) + "(x || x)" + repeat(")", 255), {"x"}), "(no error)");
    EXPECT_EQ(compile_error(repeat("x+(", 255) + "(x + x)" + repeat(")", 255), {"x"}), STACK_MESSAGE);
}

// Flat left-associative chains keep a shallow stack however long they are, and every
// stage handles them without recursing per term.
TEST(CompileExpressionFlatChains, HundredThousandTerms) {
    constexpr std::size_t terms = 100000;
    {
        const std::string text = "x" + repeat("+x", terms - 1);
        const Program program = compile_expression(text, {"x"});
        const double values[1] = {1.5};
        EXPECT_EQ(ScalarInterpreter::run(program, values), 1.5 * terms);
    }
    {
        std::string text = "a*b";
        for (std::size_t i = 1; i < terms; ++i) text += i % 2 == 1 ? "+c*d" : "+a*b";
        const Program program = compile_expression(text, {"a", "b", "c", "d"});
        const double values[4] = {2.0, 3.0, 0.5, 4.0};
        EXPECT_EQ(ScalarInterpreter::run(program, values), (terms / 2) * (6.0 + 2.0));
    }
    {
        // A jump chain: every "||" patches its jumps past the rest of the chain.
        const std::string text = "x" + repeat("||x", terms - 1);
        const Program program = compile_expression(text, {"x"});
        const double zero[1] = {0.0};
        const double nonzero[1] = {-3.0};
        EXPECT_EQ(ScalarInterpreter::run(program, zero), 0.0);
        EXPECT_EQ(ScalarInterpreter::run(program, nonzero), 1.0);
    }
    {
        const std::string text = "1" + repeat("-1", terms - 1);
        const Program program = compile_expression(text, {});
        ASSERT_EQ(program.constants.size(), 1u);
        EXPECT_EQ(program.constants[0], 1.0 - (terms - 1));
    }
}

// One row per kind of nesting: the text with `levels` levels of it. Shapes that would
// leave an operand waiting on the stack at every level are made of constants, which
// fold as they are parsed, so that the stack limit does not refuse them first.
struct NestingShape {
    std::string_view name;
    std::function<std::string(std::size_t levels)> make;
    double value;  // of the accepted text with x = 2
};

const std::vector<NestingShape>& nesting_shapes() {
    static const std::vector<NestingShape> shapes = {
        {"parentheses", [](std::size_t n) { return repeat("(", n) + "x" + repeat(")", n); }, 2.0},
        {"prefix minus", [](std::size_t n) { return repeat("-", n) + "x"; }, 2.0},
        {"prefix not", [](std::size_t n) { return repeat("!", n) + "x"; }, 1.0},
        {"prefix word not", [](std::size_t n) { return repeat("not ", n) + "x"; }, 1.0},
        {"prefix tilde", [](std::size_t n) { return repeat("~", n) + "x"; }, 2.0},
        {"call argument", [](std::size_t n) { return repeat("abs(", n) + "x" + repeat(")", n); }, 2.0},
        {"eighth call argument",
         [](std::size_t n) { return repeat("max(1,1,1,1,1,1,1,", n) + "2" + repeat(")", n); }, 2.0},
        {"else branch", [](std::size_t n) { return repeat("x?x:", n) + "x"; }, 2.0},
        {"then branch", [](std::size_t n) { return repeat("x?", n) + "x" + repeat(":x", n); }, 2.0},
        {"minus and parenthesis",
         [](std::size_t n) { return repeat("-(", n / 2) + (n % 2 == 1 ? "-x" : "x") + repeat(")", n / 2); }, 2.0},
        {"then branch and parenthesis",
         [](std::size_t n) { return repeat("x?(", n / 2) + (n % 2 == 1 ? "-x" : "x") + repeat("):x", n / 2); },
         2.0},
        // Every infix level waits on the way down to the parenthesis.
        {"operators around parentheses",
         [](std::size_t n) { return repeat("1|1^1&1==1<1<<1+1*(", n) + "1" + repeat(")", n); }, 1.0},
    };
    return shapes;
}

TEST(CompileExpressionNesting, LimitForEveryKindOfNesting) {
    const std::size_t limit = vorpex::MAX_NESTING_DEPTH;
    ASSERT_EQ(limit, 1000u);
    for (const NestingShape& shape : nesting_shapes()) {
        SCOPED_TRACE(std::string(shape.name));
        const Program program = compile_expression(shape.make(limit), {"x"});
        const double values[1] = {2.0};
        const double got = ScalarInterpreter::run(program, values);
        EXPECT_EQ(got, shape.value);
        EXPECT_EQ(compile_error(shape.make(limit + 1), {"x"}), NESTING_MESSAGE);
    }
}

// Leaving a level gives it back: many nestings in sequence, each a few levels deep,
// come nowhere near the limit.
TEST(CompileExpressionNesting, LevelsAreReleasedOnTheWayOut) {
    for (const NestingShape& shape : nesting_shapes()) {
        SCOPED_TRACE(std::string(shape.name));
        const std::string term = shape.make(2);
        std::string text = "0";
        for (int i = 0; i < 2000; ++i) {
            text += "+(";
            text += term;
            text += ')';
        }
        EXPECT_NO_THROW(compile_expression(text, {"x"}));
    }
}

// Runs `work` on a new thread with `bytes` of native stack left below the frame that
// calls it. The size asked for a thread would not say: glibc may hand a thread a
// larger cached stack, and it takes the thread's static TLS, which ThreadSanitizer
// makes large, out of the stack. So the thread gets ample stack, and one alloca takes
// what must stay unused.
void run_with_stack_left(std::size_t bytes, const std::function<void()>& work) {
    struct Job {
        std::size_t bytes;
        const std::function<void()>* work;
        bool ran = false;
    } job{bytes, &work};
    auto body = [](void* arg) -> void* {
        Job& job = *static_cast<Job*>(arg);
        pthread_attr_t attr;
        if (pthread_getattr_np(pthread_self(), &attr) != 0) return nullptr;
        void* low = nullptr;
        std::size_t size = 0;
        const bool known = pthread_attr_getstack(&attr, &low, &size) == 0;
        pthread_attr_destroy(&attr);
        if (!known) return nullptr;
        const auto here = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
        void* unused = alloca(here - reinterpret_cast<std::uintptr_t>(low) - job.bytes);
        asm volatile("" : : "r"(unused) : "memory");
        (*job.work)();
        job.ran = true;
        return nullptr;
    };
    pthread_attr_t attr;
    ASSERT_EQ(pthread_attr_init(&attr), 0);
    ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes + (4 << 20)), 0);
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, &attr, body, &job), 0);
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    pthread_attr_destroy(&attr);
    ASSERT_TRUE(job.ran);
}

// The sanitizers' instrumentation (red zones around local arrays, per-call hooks)
// makes the parser's frames three to six times as large; the 256 KiB bound is for the
// uninstrumented build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t STACK_SCALE = 4;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr std::size_t STACK_SCALE = 4;
#else
constexpr std::size_t STACK_SCALE = 1;
#endif
#else
constexpr std::size_t STACK_SCALE = 1;
#endif

// The deepest accepted nesting, of every shape, compiles with 256 KiB of stack, and the
// refusal one level deeper unwinds from there too: the stack guard never bites before
// the fixed limit. Operators of every infix level waiting around each parenthesis nest
// deepest, at about 160 bytes of stack per level in an optimised build.
TEST(CompileExpressionNesting, DeepestAcceptedNestingFitsInAQuarterMebibyteOfStack) {
    const std::size_t limit = vorpex::MAX_NESTING_DEPTH;
    std::vector<std::string> texts;
    for (const NestingShape& shape : nesting_shapes()) texts.push_back(shape.make(limit));
    texts.push_back(repeat("sin(", limit) + "x" + repeat(")", limit));
    texts.push_back(repeat("-sin(", limit / 2) + "x" + repeat(")", limit / 2));
    texts.push_back("x" + repeat("+x", 99999));

    std::vector<std::string> outcomes(texts.size());
    std::string refusal;
    run_with_stack_left(STACK_SCALE << 18, [&] {
        for (std::size_t i = 0; i < texts.size(); ++i) outcomes[i] = compile_error(texts[i], {"x"});
        refusal = compile_error(repeat("sin(", limit + 1) + "x" + repeat(")", limit + 1), {"x"});
    });
    for (std::size_t i = 0; i < texts.size(); ++i) EXPECT_EQ(outcomes[i], "(no error)") << texts[i].substr(0, 40);
    EXPECT_EQ(refusal, NESTING_MESSAGE);
}

// With only 16 KiB of stack above the guard's margin, modest nesting of every shape
// compiles but the limit's depth does not fit: it is refused with the limit's error
// before the stack runs out, and the thread goes on compiling afterwards. Unscaled,
// since the guard measures the stack whatever the frames cost.
TEST(CompileExpressionNesting, SmallThreadStackRefusesNestingItCannotHold) {
    std::vector<std::string> deep;
    std::vector<std::string> shallow;
    run_with_stack_left(vorpex::STACK_SAFETY_MARGIN + (16 << 10), [&] {
        for (const NestingShape& shape : nesting_shapes()) {
            deep.push_back(compile_error(shape.make(vorpex::MAX_NESTING_DEPTH), {"x"}));
            shallow.push_back(compile_error(shape.make(10), {"x"}));
        }
    });
    for (std::size_t i = 0; i < nesting_shapes().size(); ++i) {
        SCOPED_TRACE(std::string(nesting_shapes()[i].name));
        EXPECT_EQ(deep[i], NESTING_MESSAGE);
        EXPECT_EQ(shallow[i], "(no error)");
    }
}

// On a stack not much larger than the guard's full margin, the guard keeps a margin
// scaled to the stack: shallow nesting of every shape compiles, and the limit's depth
// compiles where it fits and is refused cleanly where it does not.
// Stacks of 32 and 64 KiB, or where the C library's smallest thread stack is larger
// (128 KiB on aarch64, whose pages may be 64 KiB), that one and twice it.
TEST(CompileExpressionNesting, SmallThreadStacksHoldShallowNesting) {
    const std::size_t smallest = std::max<std::size_t>(32 << 10, PTHREAD_STACK_MIN);
    for (const std::size_t bytes : {smallest, 2 * smallest}) {
        SCOPED_TRACE(std::to_string((bytes * STACK_SCALE) >> 10) + " KiB");
        std::vector<std::string> shallow, deep;
        run_on_stack_of(bytes * STACK_SCALE, [&] {
            for (const NestingShape& shape : nesting_shapes()) {
                shallow.push_back(compile_error(shape.make(2), {"x"}));
                deep.push_back(compile_error(shape.make(vorpex::MAX_NESTING_DEPTH), {"x"}));
            }
        });
        ASSERT_EQ(shallow.size(), nesting_shapes().size());
        for (std::size_t i = 0; i < nesting_shapes().size(); ++i) {
            SCOPED_TRACE(std::string(nesting_shapes()[i].name));
            EXPECT_EQ(shallow[i], "(no error)");
            EXPECT_TRUE(deep[i] == "(no error)" || deep[i] == NESTING_MESSAGE) << deep[i];
        }
    }
}

}  // namespace
