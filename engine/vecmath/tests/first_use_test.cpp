// SPDX-License-Identifier: BSD-3-Clause
// The first decision of a switch: made in the default floating-point environment and
// handing the caller's back whatever traps and modes it had, and never waited for, so
// that a child forked in the middle of one decides for itself.
#include <fenv.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "program/floating_point_control.hpp"
#include "vecmath/c_library.hpp"
#include "vecmath/kernels.hpp"
#include "vecmath/switches.hpp"

namespace {

using namespace vorpex::vecmath;

// Whether a fresh switch of each function of functions.def decides on: all do on this
// system, in the default environment.
std::vector<bool> decide_fresh_switches() {
    std::vector<bool> on;
#define UNARY_FUNCTION(name, probes, lanes) \
    on.push_back(UnarySwitch(&TierKernels::name##_column, c_##name, [] { return probes; }).on());
#define BINARY_FUNCTION(name, probes, lanes) \
    on.push_back(BinarySwitch(&TierKernels::name##_column, c_##name, [] { return probes; }).on());
#include "vecmath/functions.def"
#undef UNARY_FUNCTION
#undef BINARY_FUNCTION
    return on;
}

// exp's kernel at the process's tier, or none at a tier without kernels.
UnaryKernel active_exp_kernel() { return kernels_of(vorpex::simd::active_tier()).exp_column; }

struct CallerEnvironment {
    std::uint64_t control;
    int traps;
    int flags;
    int rounding;
    bool operator==(const CallerEnvironment&) const = default;
};

CallerEnvironment current_environment() {
    return {vorpex::floating_point::control(), fegetexcept(), fetestexcept(FE_ALL_EXCEPT), fegetround()};
}

// The exit status of a child that decides every fresh switch, and checks agrees_on_probes
// called directly, with every exception trapping, division by zero already flagged,
// rounding upward and flush-to-zero and denormals-are-zero on: 0 when nothing trapped,
// every check passed and the environment is as it was before each; 1 or 2 otherwise.
// (Under upward rounding the kernels and the C library differ, so a check that did not
// reset the mode would fail.)
[[noreturn]] void decide_under_traps_and_exit() {
    const std::vector<double> probes = unary_probes(40.0, false);
    feraiseexcept(FE_DIVBYZERO);
    fesetround(FE_UPWARD);
    vorpex::floating_point::set_control(vorpex::floating_point::control() | vorpex::floating_point::FLUSH_SUBNORMALS);
    feenableexcept(FE_INVALID | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT);
    const CallerEnvironment before = current_environment();

    const std::vector<bool> on = decide_fresh_switches();
    const bool switches_ok = std::ranges::find(on, false) == on.end() && current_environment() == before;
    const bool direct_ok = agrees_on_probes(active_exp_kernel(), c_exp, probes) && current_environment() == before;
    _exit(switches_ok ? (direct_ok ? 0 : 2) : 1);
}

TEST(FirstUse, DecidesUnderTheCallersTrapsAndModesAndRestoresThem) {
    if (active_exp_kernel() == nullptr) GTEST_SKIP() << "the baseline tier has no kernels to decide on";
    EXPECT_EXIT(decide_under_traps_and_exit(), testing::ExitedWithCode(0), "");
}

// exp's kernel, held in the parent's self-check until released; in a child it runs.
pid_t held_process = 0;
std::atomic<bool> held_in_check{false};
std::atomic<bool> release_check{false};

void exp_held_in_parent(double* dst, const double* x, std::size_t n) {
    if (getpid() == held_process) {
        held_in_check = true;
        while (!release_check) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    active_exp_kernel()(dst, x, n);
}

// A child forked while another thread is inside a switch's first decision finds it
// undecided and decides it itself: it must not wait for a thread it does not have.
TEST(FirstUse, AChildForkedDuringADecisionDecidesItself) {
    if (active_exp_kernel() == nullptr) GTEST_SKIP() << "the baseline tier has no kernels to decide on";
    const UnarySwitch held(exp_held_in_parent, c_exp, [] { return unary_probes(40.0, false); });
    held_process = getpid();
    std::thread decider([&] { EXPECT_TRUE(held.on()); });
    while (!held_in_check) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const pid_t child = fork();
    if (child == 0) {
        alarm(20);  // a child that waits ends by SIGALRM instead of hanging the test
        _exit(held.on() ? 0 : 1);
    }
    release_check = true;
    decider.join();
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
