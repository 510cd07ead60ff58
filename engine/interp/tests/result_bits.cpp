// interp_result_bits: the results of a fixed corpus of random programs (every operator
// and function, conditionals and logical operators included) over fixed inputs with the
// special values, one line per program: a hash of its results' bits, or its error. The
// same on every processor for the same C library; scripts/cross_aarch64.sh compares the
// aarch64 build under qemu with the host's. NaN results are hashed without their sign:
// the NaN that an invalid operation makes is negative on x86-64 and positive on aarch64.
//   interp_result_bits [programs]
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "compiler/compiler.hpp"
#include "interp/interpreter.hpp"

namespace {

// The generator's numbers alone (the standard fixes mt19937_64's sequence; the
// distributions and floating-point steps of the library may differ between builds), and
// each choice in its own statement, so that the order of choices is the text's.
class ProgramMaker {
public:
    std::string make(int depth) {
        if (depth == 0 || pick(4) == 0) return leaf();
        static const char* binary[] = {"+", "-", "*", "/", "%", "<<", ">>", "&", "|", "^", "==", "!=",
                                       "<", "<=", ">", ">=", "&&", "||", " and ", " or "};
        static const char* unary[] = {"-", "!", "~", "+", "not "};
        static const char* functions[] = {"sin", "cos", "tan", "asin", "acos", "atan", "sqrt",
                                          "log", "log10", "exp", "abs", "floor", "ceil", "round"};
        std::string text;
        switch (pick(6)) {
            case 0:
            case 1:
                text.append("(").append(make(depth - 1));
                text.append(binary[pick(std::size(binary))]);
                text.append(make(depth - 1)).append(")");
                break;
            case 2:
                text.append("(").append(make(depth - 1)).append("?");
                text.append(make(depth - 1)).append(":");
                text.append(make(depth - 1)).append(")");
                break;
            case 3:
                text.append(unary[pick(std::size(unary))]).append("(");
                text.append(make(depth - 1)).append(")");
                break;
            case 4:
                text.append(functions[pick(std::size(functions))]).append("(");
                text.append(make(depth - 1)).append(")");
                break;
            default: {
                const int kind = pick(3);
                const int argc = kind == 0 ? 2 : 1 + pick(8);
                text.append(kind == 0 ? "pow" : kind == 1 ? "min" : "max").append("(");
                text.append(make(depth - 1));
                for (int k = 1; k < argc; ++k) text.append(",").append(make(depth - 1));
                text.append(")");
            }
        }
        return text;
    }

    std::uint64_t next() { return random_(); }

private:
    int pick(std::size_t n) { return static_cast<int>(random_() % n); }
    std::string leaf() {
        static const char* leaves[] = {"x", "y", "z", "0", "1", "2.5", "3", "1e19", "0.5", "-1", "1e300"};
        return leaves[pick(std::size(leaves))];
    }
    std::mt19937_64 random_{20270105};
};

// The inputs: every third element a special value, the others within +-20.
std::vector<double> inputs(ProgramMaker& maker, std::size_t n, std::size_t shift) {
    constexpr double INF = std::numeric_limits<double>::infinity();
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, 2.0, -2.5, INF, -INF,
                               std::numeric_limits<double>::quiet_NaN(), -std::numeric_limits<double>::quiet_NaN(),
                               1e300, -1e300, std::numeric_limits<double>::denorm_min(), 1e19, -1e19, 9.3e18, 3.0};
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i)
        v[i] = i % 3 == 0 ? specials[(i / 3 + shift) % std::size(specials)]
                          : static_cast<double>(maker.next() >> 11) * 0x1p-53 * 40.0 - 20.0;
    return v;
}

// FNV-1a over the results' bits, a NaN's sign bit cleared.
std::uint64_t hash_of(const std::vector<double>& values) {
    std::uint64_t h = 14695981039346656037ull;
    for (double v : values) {
        std::uint64_t bits;
        std::memcpy(&bits, &v, sizeof bits);
        if (v != v) bits &= ~(std::uint64_t{1} << 63);
        for (int byte = 0; byte < 8; ++byte) h = (h ^ ((bits >> (8 * byte)) & 0xFF)) * 1099511628211ull;
    }
    return h;
}

}  // namespace

int main(int argc, char** argv) {
    const int programs = argc > 1 ? std::atoi(argv[1]) : 3000;
    constexpr std::size_t N = 600;
    ProgramMaker maker;
    const std::vector<double> x = inputs(maker, N, 0), y = inputs(maker, N, 7), z = inputs(maker, N, 13);
    const double* columns[] = {x.data(), y.data(), z.data()};
    const std::vector<std::string_view> names{"x", "y", "z"};
    std::vector<double> out(N);
    for (int p = 0; p < programs; ++p) {
        const std::string text = maker.make(5);
        try {
            const vorpex::Program program = vorpex::compile_expression(text, names);
            vorpex::BlockInterpreter::run(program, N, out.data(), columns);
            std::printf("%d %016llx\n", p, static_cast<unsigned long long>(hash_of(out)));
        } catch (const std::runtime_error& error) {
            std::printf("%d %s\n", p, error.what());
        }
    }
}
