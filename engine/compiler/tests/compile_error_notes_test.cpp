// The notes of a failed compilation: the excerpt and its carets (tabs, non-ASCII bytes,
// several lines, long lines), the unknown names, the hints, and the errors that cannot be
// placed. Every text here fails compile_expression with the message given.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "compiler/compile_error_notes.hpp"
#include "compiler/compiler.hpp"
#include "compiler/function_hints.hpp"
#include "program/program.hpp"

namespace {

using vorpex::compile_error_notes;

using Names = std::vector<std::string_view>;
using Notes = std::vector<std::string>;

const std::string POWER_CARET = "'^' is exclusive or of 64-bit integers, not a power; write a power as pow(a, b)";
const std::string INCOMPLETE = "the text ends before the expression is complete";
const std::string FUNCTIONS =
    "functions: sin, cos, tan, asin, acos, atan, sqrt, pow, log, log10, exp, abs, floor, ceil, round, min, max";

std::string compile_error(std::string_view text, const Names& names) {
    try {
        vorpex::compile_expression(text, names);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "(no error)";
}

struct NotesCase {
    std::string text;
    Names names;
    std::string message;
    Notes notes;
};

TEST(CompileErrorNotes, PlaceNameAndHint) {
    const std::vector<NotesCase> cases = {
        {"a ** 2", {"a"}, "Parse error",
         {"    a ** 2", "       ^", "'**' is no operator; write a power as pow(a, b)"}},
        // Two stars apart are no power written the other way.
        {"a * * 2", {"a"}, "Parse error", {"    a * * 2", "        ^"}},
        {"sinn(a)", {"a"}, "Unknown func",
         {"    sinn(a)", "    ^^^^", "unknown function 'sinn'; " + FUNCTIONS}},
        // Arguments are parsed first, so the inner unknown name is the one reported.
        {"foo(bar(1))", {}, "Unknown func", {"    foo(bar(1))", "        ^^^", "unknown function 'bar'; " + FUNCTIONS}},
        {"a + c", {"a", "b"}, "Unknown id/variable", {"    a + c", "        ^", "unknown variable 'c'; variables: a, b"}},
        {"q", {}, "Unknown id/variable", {"    q", "    ^", "unknown variable 'q'; no variables were passed"}},
        {"SIN + x", {"x"}, "Unknown id/variable",
         {"    SIN + x", "    ^^^", "unknown variable 'SIN'; variables: x", "'SIN' is a function; call it as SIN(...)"}},
        {"a = 1", {"a"}, "Lexer error: Single '=' not supported, use '=='",
         {"    a = 1", "      ^", "there is no assignment; write '==' to compare"}},
        {"a === 1", {"a"}, "Lexer error: Single '=' not supported, use '=='",
         {"    a === 1", "        ^", "there is no assignment; write '==' to compare"}},
        {"a ^ 2 + c", {"a"}, "Unknown id/variable",
         {"    a ^ 2 + c", "            ^", "unknown variable 'c'; variables: a", POWER_CARET}},
        {"a ^", {"a"}, "Parse error", {"    a ^", "       ^", INCOMPLETE, POWER_CARET}},
        {"(a + 1", {"a"}, "Parse error", {"    (a + 1", "          ^", INCOMPLETE}},
        {"x y", {"x", "y"}, "Parse error", {"    x y", "      ^"}},
        {"a $ b", {"a", "b"}, "Lexer error: Unknown character", {"    a $ b", "      ^"}},
        {"1 + 1e999", {}, "Lexer error: Invalid number format",
         {"    1 + 1e999", "        ^",
          "the literal is outside the range of a double: it would round to infinity or to zero"}},
        {"max(1,2,3,4,5,6,7,8,9)", {}, "Too many arguments",
         {"    max(1,2,3,4,5,6,7,8,9)", "                        ^", "a call takes at most 8 arguments"}},
        {"pow(a) + 1", {"a"}, "pow expects 2 arguments", {"    pow(a) + 1", "    ^^^"}},
        // Tabs stay tabs under the caret, whatever their width on screen.
        {"a\t+\t$", {"a"}, "Lexer error: Unknown character", {"    a\t+\t$", "     \t \t^"}},
        // A no-break space (UTF-8 C2 A0): every byte shown as \xNN, the caret under the first.
        {"a +\xC2\xA0"
         "b",
         {"a", "b"},
         "Lexer error: Unknown character",
         {"    a +\\xc2\\xa0b", "       ^^^^"}},
        // Only the line that holds the error, the caret placed within it.
        {"a +\n  b )\n + 1", {"a", "b"}, "Parse error", {"      b )", "        ^"}},
        {"a +\n", {"a"}, "Parse error", {"    ", "    ^", INCOMPLETE}},
        {" \t ", {"a"}, "Parse error", {"the text holds no expression"}},
    };
    for (const NotesCase& c : cases) {
        SCOPED_TRACE(c.text);
        ASSERT_EQ(compile_error(c.text, c.names), c.message);
        EXPECT_EQ(compile_error_notes(c.text, c.names, c.message), c.notes);
    }
}

// The last note on a call of another tool's name for a function: zelvar's name, the
// reduction, the same value in operators, or that there is none; the arguments as
// written, in the user's letter case.
TEST(CompileErrorNotes, OtherToolsFunctionsPointTheWay) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"arcsin(a) * 2", "'arcsin' is asin here: asin(a)"},
        {"Maximum(a, sin(b))", "'Maximum' is max here: max(a, sin(b))"},
        {"sum(a*b)", "'sum' is a reduction, not a function of the language: zelvar.sum(\"a*b\") reduces the "
                     "expression over every element"},
        {"1 - COUNT( a > 0 )", "'COUNT' is a reduction, not a function of the language: zelvar.count(\"a > 0\") "
                               "reduces the expression over every element"},
        {"all()", "'all' is a reduction, not a function of the language: zelvar.all(\"...\") reduces the "
                  "expression over every element"},
        {"prod(a + 1)", "'prod' is a reduction that zelvar lacks: numpy.prod(zelvar.evaluate(\"a + 1\")) computes it"},
        {"where(a > 0, b, -b)", "write where(c, x, y) as c ? x : y: (a > 0) ? b : (-b)"},
        {"1 + where(a, b, 2)", "write where(c, x, y) as c ? x : y: (a ? b : 2)"},
        {"where(a, b)", "write where(c, x, y) as c ? x : y"},
        {"fmod(a, b + 1)", "write fmod(a, b) as a % b: a % (b + 1)"},
        {"isnan(a)", "write isnan(x) as x != x: a != a"},
        // Arguments are parsed first: the inner call is the one reported.
        {"sum(arctan2(a, b))", "zelvar lacks 'arctan2': no function of the language computes it"},
    };
    for (const auto& [text, hint] : cases) {
        SCOPED_TRACE(text);
        ASSERT_EQ(compile_error(text, {"a", "b"}), "Unknown func");
        const Notes notes = compile_error_notes(text, Names{"a", "b"}, "Unknown func");
        ASSERT_EQ(notes.size(), 4u);
        EXPECT_EQ(notes[3], hint);
    }
}

// A function added to the language leaves the hints' table: a row that names a built-in
// would never be read.
TEST(CompileErrorNotes, NoHintNamesABuiltIn) {
    for (std::size_t id = 0; id < vorpex::BUILTIN_COUNT; ++id) {
        const std::string_view name = vorpex::builtin_name(static_cast<vorpex::BuiltinFunction>(id));
        EXPECT_EQ(vorpex::function_hint(name, {}, true), "") << name;
    }
}

// A long line is cut 40 bytes either side of the error, with "..." where it goes on.
TEST(CompileErrorNotes, LongLineIsCutAroundTheError) {
    std::string text;
    for (int k = 0; k < 30; ++k) text += "x + ";
    text += "$ + x + x + x + x + x + x + x + x + x + x + x + x";
    ASSERT_EQ(compile_error(text, {"x"}), "Lexer error: Unknown character");
    const Notes notes = compile_error_notes(text, Names{"x"}, "Lexer error: Unknown character");
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes[0], "    ...x + x + x + x + x + x + x + x + x + x + $ + x + x + x + x + x + x + x + x + x + ...");
    EXPECT_EQ(notes[1], std::string(4 + 3 + 40, ' ') + "^");
}

// Long lists of variables are counted beyond the first twenty.
TEST(CompileErrorNotes, ManyVariablesAreCounted) {
    std::vector<std::string> storage;
    for (int k = 0; k < 25; ++k) storage.push_back(std::string("v").append(std::to_string(k)));
    const Names names(storage.begin(), storage.end());
    const Notes notes = compile_error_notes("w", names, "Unknown id/variable");
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes[2],
              "unknown variable 'w'; variables: v0, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10, v11, v12, v13, v14, "
              "v15, v16, v17, v18, v19 and 5 more");
}

// Folding errors have no one token to point at; an error the front end does not raise
// again (out of memory, the stack limit found after parsing) cannot be placed. The note
// on "^" holds all the same.
TEST(CompileErrorNotes, UnplacedErrorsGetOnlyTheCaretHint) {
    EXPECT_EQ(compile_error_notes("1 / 0", Names{}, "Division by zero"), Notes{});
    EXPECT_EQ(compile_error_notes("2 ^ 1 % 0", Names{}, "Modulo by zero"), Notes{POWER_CARET});
    EXPECT_EQ(compile_error_notes("a + b", Names{"a", "b"}, "std::bad_alloc"), Notes{});
    EXPECT_EQ(compile_error_notes("a ^ b", Names{"a", "b"}, "Expression needs more than 256 stack values"),
              Notes{POWER_CARET});
    // The text fails again, but with another message than the one raised.
    EXPECT_EQ(compile_error_notes("a + c", Names{"a"}, "Parse error"), Notes{});
}

}  // namespace
