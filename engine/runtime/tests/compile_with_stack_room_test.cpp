// Compilation on a caller with a small stack: it moves to a thread with room, so the
// fixed nesting limit decides there as on any other thread, and programs and errors
// come back the same as the calling thread would have made them.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "runtime/compile_with_stack_room.hpp"
#include "front/parser.hpp"
#include "front/tests/run_on_stack.hpp"
#include "program/program.hpp"

namespace {

using vorpex::compile_with_stack_room;

// Sanitizer builds' frames are several times larger, and ThreadSanitizer takes its large
// static TLS out of each thread's stack.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr std::size_t SMALL_STACK = 256 << 10;
#else
constexpr std::size_t SMALL_STACK = 64 << 10;
#endif

std::string repeat(const std::string& piece, std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// The disassembly of text's program, or the text of the error it raised.
std::string outcome(const std::string& text) {
    try {
        return vorpex::disassemble(compile_with_stack_room(text, {"x"}));
    } catch (const std::runtime_error& error) {
        return std::string("error: ") + error.what();
    }
}

// The limit's depth of the deepest-nesting shapes, one level more, shallow nesting and
// the other compile errors.
std::vector<std::string> texts() {
    std::vector<std::string> out;
    for (const std::uint32_t depth : {1u, vorpex::MAX_NESTING_DEPTH, vorpex::MAX_NESTING_DEPTH + 1}) {
        out.push_back(repeat("(", depth) + "x" + repeat(")", depth));
        out.push_back(repeat("-", depth) + "x");
        out.push_back(repeat("abs(", depth) + "x" + repeat(")", depth));
        out.push_back(repeat("x ? ", depth) + "x" + repeat(" : x", depth));
        out.push_back(repeat("sin(", depth) + "x" + repeat(")", depth));
    }
    for (const char* error : {"x +", "y", "sin(x, x)", "1e999999 +", ")"}) out.push_back(error);
    return out;
}

TEST(CompileWithStackRoom, ASmallStackCompilesWhatTheMainThreadCompiles) {
    std::vector<std::string> on_main, on_small_stack;
    for (const std::string& text : texts()) on_main.push_back(outcome(text));
    run_on_stack_of(SMALL_STACK, [&] {
        for (const std::string& text : texts()) on_small_stack.push_back(outcome(text));
    });
    ASSERT_EQ(on_small_stack.size(), on_main.size());
    for (std::size_t i = 0; i < on_main.size(); ++i) {
        SCOPED_TRACE(texts()[i].substr(0, 40));
        EXPECT_EQ(on_small_stack[i], on_main[i]);
        // The limit decides: depth 1000 compiles, 1001 does not.
        EXPECT_EQ(on_main[i].rfind("error: Expression nested too deeply", 0) == 0, i >= 10 && i < 15);
    }
}

}  // namespace
