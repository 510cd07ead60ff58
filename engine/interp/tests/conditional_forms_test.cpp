// Conditionals in both forms, with and without jumps, on both interpreters: random
// expressions whose lazy sides can and cannot fail are built as text and as a small
// tree, and every element's value or error from the tree's own lazy evaluation must be
// what the scalar interpreter gives and what the block interpreter gives over blocks,
// the first failing element and its message included.
#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"
#include "program/messages.hpp"

namespace {

using vorpex::BlockInterpreter;
using vorpex::Program;
using vorpex::ScalarInterpreter;

const std::vector<std::string_view> NAMES{"x", "y", "z"};
constexpr double INF = std::numeric_limits<double>::infinity();
constexpr std::size_t BLOCK = 4096;

std::uint64_t bits(double x) { return std::bit_cast<std::uint64_t>(x); }
double from_bits(std::uint64_t b) { return std::bit_cast<double>(b); }

// NaNs with payloads and both signs, signed zeros and infinities, values past 2^63.
const std::vector<double> INPUT_VALUES{
    0.0, -0.0, 1.0, -1.0, 0.5, 0.25, 0.75, -2.5, 3.0, 2.0, INF, -INF,
    from_bits(0x7ff8000000000123ull), from_bits(0xfff80000000abcdeull), 1e19, 9223372036854775808.0, 1e-310,
};

// One element's lazy value, or the message of its first failing operation.
struct Value {
    double value = 0.0;
    const char* error = nullptr;
};

// A tree of the expression language's operators over x, y and z, with its own lazy
// evaluation written from the language's rules, not from the engine's code.
struct Expr {
    enum Kind { Var, Const, Neg, Not, Add, Mul, Div, Mod, And, Shl, Less, Ne, Sqrt, Sin, Min, LogicalAnd, LogicalOr, Cond };
    Kind kind;
    int var = 0;
    double constant = 0.0;
    std::unique_ptr<Expr> a, b, c;

    std::string text() const {
        auto p = [](const std::unique_ptr<Expr>& e) { return std::string("(").append(e->text()).append(")"); };
        switch (kind) {
            case Var: return std::string(NAMES[var]);
            case Const: {
                char buffer[40];
                std::snprintf(buffer, sizeof buffer, "%.17g", constant);
                return buffer;
            }
            case Neg: return "-" + p(a);
            case Not: return "!" + p(a);
            case Add: return p(a) + " + " + p(b);
            case Mul: return p(a) + " * " + p(b);
            case Div: return p(a) + " / " + p(b);
            case Mod: return p(a) + " % " + p(b);
            case And: return p(a) + " & " + p(b);
            case Shl: return p(a) + " << " + p(b);
            case Less: return p(a) + " < " + p(b);
            case Ne: return p(a) + " != " + p(b);
            case Sqrt: return "sqrt" + p(a);
            case Sin: return "sin" + p(a);
            case Min: return "min(" + a->text() + ", " + b->text() + ")";
            case LogicalAnd: return p(a) + " && " + p(b);
            case LogicalOr: return p(a) + " || " + p(b);
            case Cond: return p(a) + " ? " + p(b) + " : " + p(c);
        }
        return "";
    }

    static std::int64_t to_int(double v) {
        if (!(v >= -9223372036854775808.0 && v < 9223372036854775808.0)) return INT64_MIN;
        return static_cast<std::int64_t>(v);
    }
    // The one-element rule for the right operand of &: unsigned from 2^63 on, 0 from 2^64.
    static std::uint64_t to_uint_right(double v) {
        if (v >= 18446744073709551616.0) return 0;
        if (v >= 9223372036854775808.0) return static_cast<std::uint64_t>(v);
        return static_cast<std::uint64_t>(to_int(v));
    }

    // Operands left to right; a lazy operand only when it is reached.
    Value eval(const double* in) const {
        auto truth = [](bool t) { return Value{t ? 1.0 : 0.0}; };
        if (kind == Var) return {in[var]};
        if (kind == Const) return {constant};
        const Value l = a->eval(in);
        if (l.error) return l;
        switch (kind) {
            case Neg: return {l.value * -1.0};
            case Not: return truth(l.value == 0.0);
            case Sqrt: return {std::sqrt(l.value)};
            case Sin: return {std::sin(l.value)};
            case LogicalAnd: {
                if (l.value == 0.0) return truth(false);
                const Value r = b->eval(in);
                return r.error ? r : truth(r.value != 0.0);
            }
            case LogicalOr: {
                if (l.value != 0.0) return truth(true);
                const Value r = b->eval(in);
                return r.error ? r : truth(r.value != 0.0);
            }
            case Cond: return l.value != 0.0 ? b->eval(in) : c->eval(in);
            case Var:
            case Const:
            case Add:
            case Mul:
            case Div:
            case Mod:
            case And:
            case Shl:
            case Less:
            case Ne:
            case Min: break;  // the leaves, returned above, and the operators of two operands, below
        }
        const Value r = b->eval(in);
        if (r.error) return r;
        const double x = l.value, y = r.value;
        switch (kind) {
            case Add: return {x + y};
            case Mul: return {x * y};
            case Div: return y == 0.0 ? Value{0.0, vorpex::messages::DIVISION_BY_ZERO} : Value{x / y};
            case Mod: return y == 0.0 ? Value{0.0, vorpex::messages::MODULO_BY_ZERO} : Value{std::fmod(x, y)};
            case And: return {static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(to_int(x)) & to_uint_right(y)))};
            case Shl: return {static_cast<double>(static_cast<std::int64_t>(static_cast<std::uint64_t>(to_int(x)) << (to_int(y) & 63)))};
            case Less: return truth(x < y);
            case Ne: return truth(x != y);
            case Min: return {y < x ? y : x};
            case Var:
            case Const:
            case Neg:
            case Not:
            case Sqrt:
            case Sin:
            case LogicalAnd:
            case LogicalOr:
            case Cond: break;  // returned above
        }
        return {};
    }
};

// Random trees: sides are mostly short and quiet, sometimes long, dividing by a
// variable, or calling sin, so both forms and their mixes occur.
class Generator {
public:
    explicit Generator(std::uint64_t seed) : rng_(seed) {}

    std::unique_ptr<Expr> conditional(int depth) {
        auto e = std::make_unique<Expr>();
        const int pick = below(3);
        e->kind = pick == 0 ? Expr::Cond : pick == 1 ? Expr::LogicalAnd : Expr::LogicalOr;
        e->a = any(depth - 1);
        e->b = any(depth - 1);
        if (e->kind == Expr::Cond) e->c = any(depth - 1);
        return e;
    }

    std::unique_ptr<Expr> any(int depth) {
        if (depth <= 0 || below(4) == 0) return leaf();
        const int pick = below(17);
        if (pick < 3) return conditional(depth);
        static const Expr::Kind UNARY[] = {Expr::Neg, Expr::Not, Expr::Sqrt, Expr::Sin};
        static const Expr::Kind BINARY[] = {Expr::Add, Expr::Mul, Expr::Div, Expr::Div, Expr::Mod, Expr::And,
                                            Expr::Shl, Expr::Less, Expr::Ne, Expr::Min};
        auto e = std::make_unique<Expr>();
        if (pick < 7) {
            e->kind = UNARY[pick - 3];
            e->a = any(depth - 1);
            return e;
        }
        e->kind = BINARY[pick - 7];
        e->a = any(depth - 1);
        // Dividing by a constant, zero among them, or by anything.
        e->b = (e->kind == Expr::Div || e->kind == Expr::Mod) && below(2) == 0 ? constant() : any(depth - 1);
        return e;
    }

private:
    int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
    std::unique_ptr<Expr> constant() {
        static const double CONSTANTS[] = {0.0, 2.0, 0.5, 3.0, 1e19};
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Const;
        e->constant = CONSTANTS[below(5)];
        return e;
    }
    std::unique_ptr<Expr> leaf() {
        if (below(3) == 0) return constant();
        auto e = std::make_unique<Expr>();
        e->kind = Expr::Var;
        e->var = below(3);
        return e;
    }
    std::mt19937_64 rng_;
};

bool same_value(double got, double want) { return bits(got) == bits(want) || (std::isnan(got) && std::isnan(want)); }

// The interpreter over n elements in blocks of 4096: the values, or the first failing
// element and its message, found as the shortest failing prefix of the first failing
// block.
struct BlockRun {
    std::vector<double> out;
    std::optional<std::size_t> failing;
    std::string message;
};

BlockRun run_blocks(const Program& program, const std::vector<std::vector<double>>& columns, std::size_t n) {
    BlockRun run;
    run.out.assign(n, 0.0);
    auto block = [&](std::size_t start, std::size_t count) {
        const double* pointers[3] = {columns[0].data() + start, columns[1].data() + start, columns[2].data() + start};
        BlockInterpreter::run(program, count, run.out.data() + start, pointers);
    };
    for (std::size_t start = 0; start < n; start += BLOCK) {
        const std::size_t count = std::min(BLOCK, n - start);
        try {
            block(start, count);
        } catch (const std::runtime_error& first) {
            std::size_t passing = 0, failing = count;
            run.message = first.what();
            while (failing - passing > 1) {
                const std::size_t middle = passing + (failing - passing) / 2;
                try {
                    block(start, middle);
                    passing = middle;
                } catch (const std::runtime_error& e) {
                    failing = middle;
                    run.message = e.what();
                }
            }
            run.failing = start + failing - 1;
            if (failing > 1) block(start, failing - 1);  // the values before it
            return run;
        }
    }
    return run;
}

TEST(ConditionalForms, RandomExpressionsAgreeWithTheirLazyMeaning) {
    const std::size_t LENGTHS[] = {1, 7, 4097, 9000};
    std::size_t branch_free = 0, kept = 0, failing_runs = 0;
    for (std::uint64_t seed = 1; seed <= 300; ++seed) {
        Generator generator(seed);
        const std::unique_ptr<Expr> tree = generator.conditional(4);
        const std::string text = tree->text();
        SCOPED_TRACE(text);
        Program program;
        try {
            program = vorpex::compile_expression(text, NAMES);
        } catch (const std::runtime_error&) {
            continue;  // a constant division by zero, folded
        }
        // Folded away: no conditional is left, and the column rule of & applies.
        if (!program.shape.has_jumps && program.shape.branch_free_conditionals == 0) continue;
        (program.shape.has_jumps ? kept : branch_free) += 1;

        const std::size_t n = LENGTHS[seed % 4];
        std::mt19937_64 rng(seed * 7919);
        std::vector<std::vector<double>> columns(3, std::vector<double>(n));
        for (auto& column : columns)
            for (double& v : column) v = INPUT_VALUES[rng() % INPUT_VALUES.size()];

        std::optional<std::size_t> first_failing;
        const char* first_message = nullptr;
        std::vector<Value> want(n);
        for (std::size_t i = 0; i < n; ++i) {
            const double in[3] = {columns[0][i], columns[1][i], columns[2][i]};
            want[i] = tree->eval(in);
            std::string scalar_error;
            double scalar = 0.0;
            try {
                scalar = ScalarInterpreter::run(program, in);
            } catch (const std::runtime_error& e) {
                scalar_error = e.what();
            }
            ASSERT_EQ(scalar_error, want[i].error ? want[i].error : "") << "element " << i;
            if (!want[i].error) {
                ASSERT_TRUE(same_value(scalar, want[i].value)) << "element " << i << ": " << scalar << " vs " << want[i].value;
            }
            if (want[i].error && !first_failing) {
                first_failing = i;
                first_message = want[i].error;
            }
        }

        const BlockRun run = run_blocks(program, columns, n);
        ASSERT_EQ(run.failing, first_failing);
        if (first_failing) {
            ++failing_runs;
            EXPECT_EQ(run.message, first_message);
        }
        const std::size_t checked = first_failing.value_or(n);
        for (std::size_t i = 0; i < checked; ++i)
            ASSERT_TRUE(same_value(run.out[i], want[i].value)) << "element " << i << ": " << run.out[i] << " vs " << want[i].value;
    }
    // The generator must exercise both forms and the errors.
    EXPECT_GT(branch_free, 30u);
    EXPECT_GT(kept, 30u);
    EXPECT_GT(failing_runs, 10u);
}

// The branch-free forms pass values through bit for bit: select returns its side's
// NaN payload and signed zero, a NaN condition counts as true and -0.0 as false, and
// && and || give exactly 1.0 or +0.0; on both interpreters and both widths' tails.
TEST(ConditionalForms, SelectAndLogicalCodesKeepEveryBit) {
    const double PAYLOAD = from_bits(0x7ff8000000000123ull);
    const double NEGATIVE_PAYLOAD = from_bits(0xfff80000000abcdeull);
    const std::vector<double> values{0.0, -0.0, 1.0, -INF, INF, PAYLOAD, NEGATIVE_PAYLOAD, 2.5};
    const std::size_t n = values.size() * values.size() * values.size();
    std::vector<std::vector<double>> columns(3, std::vector<double>(n));
    for (std::size_t i = 0; i < n; ++i) {
        columns[0][i] = values[i % values.size()];
        columns[1][i] = values[i / values.size() % values.size()];
        columns[2][i] = values[i / values.size() / values.size()];
    }
    struct Case {
        std::string_view text;
        std::uint64_t (*want)(double x, double y, double z);
    };
    const Case cases[] = {
        {"x ? y : z", [](double x, double y, double z) { return bits(x != 0.0 ? y : z); }},
        {"x ? 2 : z", [](double x, double, double z) { return bits(x != 0.0 ? 2.0 : z); }},
        {"x ? y : -0", [](double x, double y, double) { return bits(x != 0.0 ? y : -0.0); }},
        {"x && y", [](double x, double y, double) { return bits(x != 0.0 && y != 0.0 ? 1.0 : 0.0); }},
        {"x || y", [](double x, double y, double) { return bits(x != 0.0 || y != 0.0 ? 1.0 : 0.0); }},
        {"x && -0", [](double, double, double) { return bits(0.0); }},
        {"x ? (y || z) : (y ? z : x)",
         [](double x, double y, double z) { return bits(x != 0.0 ? (y != 0.0 || z != 0.0 ? 1.0 : 0.0) : (y != 0.0 ? z : x)); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = vorpex::compile_expression(c.text, NAMES);
        ASSERT_FALSE(program.shape.has_jumps);
        ASSERT_GT(program.shape.branch_free_conditionals, 0u);
        const BlockRun run = run_blocks(program, columns, n);
        for (std::size_t i = 0; i < n; ++i) {
            const double in[3] = {columns[0][i], columns[1][i], columns[2][i]};
            const std::uint64_t want = c.want(in[0], in[1], in[2]);
            EXPECT_EQ(bits(ScalarInterpreter::run(program, in)), want) << "element " << i;
            EXPECT_EQ(bits(run.out[i]), want) << "element " << i;
        }
    }
}

// Sides that can fail keep their jumps and fail only where they are taken; a quiet
// side next to a failing condition fails at the condition's first zero.
TEST(ConditionalForms, FailingSidesFailOnlyWhereTaken) {
    const std::size_t n = 9000;
    std::vector<std::vector<double>> columns(3, std::vector<double>(n, 1.0));
    columns[0][5000] = 0.0;  // x
    columns[1][6000] = 0.0;  // y
    columns[1][7000] = 0.0;
    columns[0][7000] = 0.0;
    struct Case {
        std::string_view text;
        bool jumps;
        std::optional<std::size_t> failing;
        std::string_view message;
    };
    const Case cases[] = {
        {"x == 0 ? 0 : 1/x", true, std::nullopt, ""},
        {"y != 0 && x/y > 1", true, std::nullopt, ""},
        {"y == 0 || x % y > 1", true, std::nullopt, ""},
        {"x != 0 ? 1/x : 1/y", true, 7000, vorpex::messages::DIVISION_BY_ZERO},
        {"y ? x % y : z", true, std::nullopt, ""},
        {"x ? y : z % y", true, 7000, vorpex::messages::MODULO_BY_ZERO},
        {"1/x > 0 ? y : z", false, 5000, vorpex::messages::DIVISION_BY_ZERO},
        {"y % x > 0 && y", false, 5000, vorpex::messages::MODULO_BY_ZERO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        const Program program = vorpex::compile_expression(c.text, NAMES);
        EXPECT_EQ(program.shape.has_jumps, c.jumps);
        const BlockRun run = run_blocks(program, columns, n);
        EXPECT_EQ(run.failing, c.failing);
        if (c.failing) {
            EXPECT_EQ(run.message, c.message);
        }
    }
}

}  // namespace
