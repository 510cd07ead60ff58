// The table of other tools' function names and the hints derived from each row.
#include "function_hints.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <vector>

#include "../front/lexer.hpp"
#include "../program/program.hpp"

namespace vorpex {

namespace {

enum class HintKind : std::uint8_t {
    SameFunction,  // another name of a built-in: the same call under the built-in's name
    Reduction,     // a reduction over every element: zelvar's own function of that name
    NoReduction,   // a reduction that zelvar lacks: NumPy's function of that name
    Rewrite,       // a function that operators write: form, over the parameters' letters
    Missing,       // a function that the language lacks
};

struct ForeignFunction {
    std::string_view name;
    HintKind kind;
    BuiltinFunction builtin;      // SameFunction: the built-in it is
    std::string_view reduction;   // Reduction: zelvar's function
    std::string_view form;        // Rewrite: the value written with operators, as "c ? x : y"
    std::string_view parameters;  // Rewrite: the letters of form that stand for the arguments, in order
};

constexpr ForeignFunction same(std::string_view name, BuiltinFunction builtin) {
    return {name, HintKind::SameFunction, builtin, {}, {}, {}};
}
constexpr ForeignFunction reduction(std::string_view name, std::string_view zelvar_function) {
    return {name, HintKind::Reduction, {}, zelvar_function, {}, {}};
}
constexpr ForeignFunction no_reduction(std::string_view name) { return {name, HintKind::NoReduction, {}, {}, {}, {}}; }
constexpr ForeignFunction rewrite(std::string_view name, std::string_view form, std::string_view parameters) {
    return {name, HintKind::Rewrite, {}, {}, form, parameters};
}
constexpr ForeignFunction missing(std::string_view name) { return {name, HintKind::Missing, {}, {}, {}, {}}; }

// The names of NumPy, numexpr and the C library that are no built-in, by what to write
// instead. A same() row is the same function in all but its name: fmax, fmin, rint and
// around have none, since their NaN or halfway rules differ from max, min and round.
constexpr ForeignFunction FOREIGN_FUNCTIONS[] = {
    same("arcsin", BuiltinFunction::Asin),
    same("arccos", BuiltinFunction::Acos),
    same("arctan", BuiltinFunction::Atan),
    same("absolute", BuiltinFunction::Abs),
    same("fabs", BuiltinFunction::Abs),
    same("power", BuiltinFunction::Pow),
    same("maximum", BuiltinFunction::Max),
    same("minimum", BuiltinFunction::Min),
    reduction("sum", "sum"),
    reduction("count", "count"),
    reduction("any", "any"),
    reduction("all", "all"),
    reduction("amax", "max"),
    reduction("amin", "min"),
    no_reduction("prod"),
    rewrite("where", "c ? x : y", "cxy"),
    rewrite("fmod", "a % b", "ab"),
    rewrite("isnan", "x != x", "x"),
    missing("arctan2"), missing("atan2"), missing("hypot"),
    missing("sinh"), missing("cosh"), missing("tanh"),
    missing("arcsinh"), missing("arccosh"), missing("arctanh"),
    missing("asinh"), missing("acosh"), missing("atanh"),
    missing("expm1"), missing("log1p"), missing("log2"), missing("exp2"), missing("cbrt"),
    missing("copysign"), missing("nextafter"), missing("signbit"), missing("sign"), missing("trunc"),
    missing("isinf"), missing("isfinite"),
    missing("complex"), missing("real"), missing("imag"), missing("conj"), missing("contains"),
};

const ForeignFunction* find_foreign(std::string_view name) {
    const auto row =
        std::ranges::find_if(FOREIGN_FUNCTIONS, [&](const ForeignFunction& f) { return names_match(f.name, name); });
    return row == std::end(FOREIGN_FUNCTIONS) ? nullptr : row;
}

std::string joined(std::span<const std::string_view> arguments) {
    std::string text;
    for (std::size_t k = 0; k < arguments.size(); ++k) {
        if (k > 0) text += ", ";
        text += arguments[k];
    }
    return text;
}

bool is_one_operand(std::string_view text) {
    return std::ranges::all_of(
        text, [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.'; });
}

// form with each parameter's letter replaced by its argument, in parentheses unless it
// is a name or a number.
std::string filled(std::string_view form, std::string_view parameters, std::span<const std::string_view> arguments) {
    std::string text;
    for (const char c : form) {
        const std::size_t k = parameters.find(c);
        if (k == std::string_view::npos) text += c;
        else if (is_one_operand(arguments[k])) text += arguments[k];
        else text.append("(").append(arguments[k]).append(")");
    }
    return text;
}

std::string rewrite_hint(const ForeignFunction& row, std::span<const std::string_view> arguments, bool whole_text) {
    std::vector<std::string_view> letters;
    for (std::size_t k = 0; k < row.parameters.size(); ++k) letters.push_back(row.parameters.substr(k, 1));
    std::string hint = "write " + std::string(row.name) + "(" + joined(letters) + ") as " + std::string(row.form);
    if (arguments.size() != row.parameters.size()) return hint;
    const std::string instance = filled(row.form, row.parameters, arguments);
    hint += ": ";
    if (whole_text) return hint + instance;
    return hint.append("(").append(instance).append(")");
}

}  // namespace

std::string function_hint(std::string_view name, std::span<const std::string_view> arguments, bool whole_text) {
    const ForeignFunction* const row = find_foreign(name);
    if (row == nullptr) return {};
    const std::string quoted = std::string("'").append(name).append("'");
    const std::string expression = arguments.size() == 1 ? std::string(arguments[0]) : "...";
    switch (row->kind) {
        case HintKind::SameFunction: {
            const std::string builtin(builtin_name(row->builtin));
            return quoted + " is " + builtin + " here: " + builtin + "(" + joined(arguments) + ")";
        }
        case HintKind::Reduction:
            return quoted + " is a reduction, not a function of the language: zelvar." + std::string(row->reduction) +
                   "(\"" + expression + "\") reduces the expression over every element";
        case HintKind::NoReduction:
            return quoted + " is a reduction that zelvar lacks: numpy." + std::string(row->name) +
                   "(zelvar.evaluate(\"" + expression + "\")) computes it";
        case HintKind::Rewrite: return rewrite_hint(*row, arguments, whole_text);
        case HintKind::Missing: return "zelvar lacks " + quoted + ": no function of the language computes it";
    }
    __builtin_unreachable();
}

}  // namespace vorpex
