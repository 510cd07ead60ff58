// The variables an expression text names, as an entry that looks them up by name needs.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string_view>
#include <vector>

#include "front/variable_names.hpp"

namespace {

using Names = std::vector<std::string_view>;

TEST(VariableNames, AreTheIdentifiersNotCalledEachSpellingOnce) {
    const struct {
        std::string_view text;
        Names names;
    } cases[] = {
        {"a * 2 + b", {"a", "b"}},
        {"sin(x) + SIN + max (y, x)", {"x", "SIN", "y"}},
        {"X + x + b_1 and not c or d + X", {"X", "x", "b_1", "c", "d"}},
        {"1e5 + .5e-3 * e", {"e"}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(vorpex::variable_names_in(c.text), c.names) << c.text;
}

TEST(VariableNames, OfATextThatDoesNotLexAreItsLexersError) {
    EXPECT_THROW(vorpex::variable_names_in("a $ b"), std::runtime_error);
}

}  // namespace
