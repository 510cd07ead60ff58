// A scope in the default floating-point environment. What the engine computes once and
// then shares with every thread (folded constants, the verdicts of the math functions'
// self-checks) is computed there, so it does not depend on the thread that computed it.
#pragma once

#include <cfenv>

namespace vorpex {

// For its lifetime: every exception masked and no flag raised, round to nearest, neither
// flush-to-zero nor denormals-are-zero, in x87 and SSE alike. The thread's environment,
// masks, flags and modes, is restored afterwards, so a computation that meets NaN, inf
// or an overflow neither traps nor leaves a flag behind.
class DefaultFloatingPointEnvironment {
public:
    DefaultFloatingPointEnvironment() {
        fegetenv(&saved_);
        fesetenv(FE_DFL_ENV);
    }
    ~DefaultFloatingPointEnvironment() { fesetenv(&saved_); }
    DefaultFloatingPointEnvironment(const DefaultFloatingPointEnvironment&) = delete;
    DefaultFloatingPointEnvironment& operator=(const DefaultFloatingPointEnvironment&) = delete;

private:
    fenv_t saved_;
};

}  // namespace vorpex
