# What query promises about threads, signals and floating-point modes: results follow
# the calling thread's rounding mode alone, enabled traps never fire inside a call, a
# caller is never starved by other calls, calls whose helpers share one busy CPU still
# give exact results, the interpreter exits cleanly with a daemon
# thread inside a call, Ctrl-C stops a long call, and the error reported does not
# depend on the thread count. Whatever can hang or die runs in a child process.
import ctypes
import json
import os
import subprocess
import sys
import textwrap
import threading

import numpy as np
import pytest
from threadpoolctl import threadpool_limits

from platform_facts import (FE_ALL_EXCEPT, FE_DIVBYZERO, FE_DOWNWARD, FE_INVALID, FE_OVERFLOW, FE_TONEAREST,
                            FE_TOWARDZERO, FE_UPWARD, needs_floating_point_traps, not_under_qemu_user)
from zelvar import query

LIBM = ctypes.CDLL("libm.so.6")
ROUNDING = {"upward": FE_UPWARD, "downward": FE_DOWNWARD, "toward zero": FE_TOWARDZERO, "to nearest": FE_TONEAREST}


@pytest.fixture(scope="module")
def child_directory(tmp_path_factory):
    """An empty working directory, where the children import the installed package."""
    return tmp_path_factory.mktemp("children")


def run_child(directory, source, timeout=120, env=None):
    """Runs source in a fresh interpreter; a hang fails the test instead of stalling it."""
    try:
        return subprocess.run(
            [sys.executable, "-c", textwrap.dedent(source)],
            capture_output=True,
            text=True,
            timeout=timeout,
            cwd=directory,
            env={**os.environ, **(env or {})},
        )
    except subprocess.TimeoutExpired as expired:
        pytest.fail(f"the child hung for {timeout} s: {expired.stderr}")


def on_thread(function):
    """function's result, computed on a new thread, whose floating-point modes are its own."""
    result = {}
    thread = threading.Thread(target=lambda: result.setdefault("value", function()))
    thread.start()
    thread.join()
    return result["value"]


# --- Floating-point modes ------------------------------------------------------------------

# The first parallel call comes from a thread rounding upward, so the helpers are created
# there, and so is the one compilation of each text; every later caller, in each rounding
# mode, must get the bits NumPy and the C library give in its own mode, and constants
# folded to nearest.
MODES_CHILD = """
import ctypes, json, math, threading
import numpy as np
from zelvar import evaluate, query
libm = ctypes.CDLL("libm.so.6")
x = np.random.default_rng(0).uniform(1, 2, 2_000_000)
# Integers that a double cannot hold: their conversion rounds in the caller's mode.
big = np.random.default_rng(1).integers(-(2**63), 2**63 - 1, 100_000, dtype=np.int64, endpoint=True)
y = x[:200_000].copy()
THIRD = 1 / 3
differences = {}

def in_mode(name, mode):
    libm.fesetround(mode)
    differences[name] = [
        int((query("x/3", x=x) != x / 3).sum()),
        int((query("exp(y) + y*y", y=y) != np.array([math.exp(v) + v * v for v in y])).sum()),
        int((query("y*0 + 1/3", y=y) != THIRD).sum()),  # folded once, to nearest
        int((evaluate("i", {"i": big}) != big.astype(np.float64)).sum()),
    ]

for name, mode in MODES:
    thread = threading.Thread(target=in_mode, args=(name, mode))
    thread.start()
    thread.join()
print(json.dumps(differences))
"""


def test_each_caller_gets_the_bits_of_its_own_rounding_mode(child_directory):
    modes = [("upward first", ROUNDING["upward"])] + list(ROUNDING.items())
    child = run_child(child_directory, f"MODES = {modes!r}\n" + textwrap.dedent(MODES_CHILD))
    assert child.returncode == 0, child.stderr
    assert json.loads(child.stdout) == {name: [0, 0, 0, 0] for name, _ in modes}


def test_a_call_leaves_the_callers_flags_as_they_were():
    x = np.random.default_rng(1).uniform(1, 2, 100_000)

    def flags_around_a_call(raised_before):
        LIBM.feclearexcept(FE_ALL_EXCEPT)
        LIBM.feraiseexcept(raised_before)
        # aarch64's C library raises overflow by an operation, which is inexact too.
        before = LIBM.fetestexcept(FE_ALL_EXCEPT)
        query("x/3 + log(x - 1.5)", x=x)  # inexact, and invalid for x < 1.5
        return before, LIBM.fetestexcept(FE_ALL_EXCEPT)

    query("x/3 + log(x - 1.5)", x=x)  # the first call, which also sets up NumPy's interface
    clear, overflowed = on_thread(lambda: [flags_around_a_call(0), flags_around_a_call(FE_OVERFLOW)])
    assert clear == (0, 0)
    assert overflowed[0] & FE_OVERFLOW and overflowed[1] == overflowed[0]


# --- Traps ------------------------------------------------------------------------------------

# Traps enabled before the first call, so the first use of each math function happens
# under them too. Lanes that a conditional does not take still compute, and the
# constant folding of the compiler overflows.
TRAPPED_EXPRESSIONS = [
    "sin(x) + cos(x) + tan(x) + exp(x) + log(x) + log10(x) + pow(x, 2.5)",
    "asin(x) + acos(x) + atan(x) + sqrt(x) + x % 0.25",
    "x != 0 ? 1/x : 0",
    "x > 0 ? log(x) : 0",
    "x < 0.7 ? x : sqrt(x-1)",
    "tan(1e300) + exp(1000) + x",
    "exp(x*1000) + x*1e308",
]

TRAPS_CHILD = """
import ctypes, json, sys
import numpy as np
from zelvar import query
libm = ctypes.CDLL("libm.so.6")
libm.feenableexcept(TRAPS)
x = np.concatenate([np.zeros(3), np.linspace(-2, 2, 100_000)])
values = [query(text, x=x).tolist() for text in EXPRESSIONS]
traps = libm.fegetexcept()
libm.fedisableexcept(traps)  # Python's own formatting of NaN would trap
print(json.dumps([values, traps]))
"""


@needs_floating_point_traps
def test_enabled_traps_never_fire_inside_a_call(child_directory):
    traps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW
    child = run_child(child_directory, f"TRAPS = {traps}\nEXPRESSIONS = {TRAPPED_EXPRESSIONS!r}\n" + textwrap.dedent(TRAPS_CHILD))
    assert child.returncode == 0, f"status {child.returncode}: {child.stderr[-2000:]}"
    values, traps_after = json.loads(child.stdout)
    assert traps_after == traps
    x = np.concatenate([np.zeros(3), np.linspace(-2, 2, 100_000)])
    with np.errstate(all="ignore"):
        for text, got in zip(TRAPPED_EXPRESSIONS, values):
            expected = query(text, x=x)
            np.testing.assert_array_equal(np.array(got, dtype=float), expected, err_msg=text)


# --- Scheduling ---------------------------------------------------------------------------

# Seven threads keep the pool busy; a caller limited to one thread must still get its
# small calls done at once, and the pool never grows past one call's helpers.
STARVATION_CHILD = """
import os, threading, time
import numpy as np
from threadpoolctl import threadpool_limits
from zelvar import query
baseline = len(os.listdir("/proc/self/task"))
big = np.random.default_rng(0).random(4_000_000)
small = np.random.default_rng(1).random(100_000)
stop = threading.Event()
def busy():
    while not stop.is_set():
        query("sin(a) + cos(a)", a=big)
callers = [threading.Thread(target=busy) for _ in range(7)]
for caller in callers:
    caller.start()
time.sleep(0.3)
with threadpool_limits(1):
    for _ in range(20):
        assert query("a*2 + 1", a=small)[7] == small[7] * 2 + 1
stop.set()
for caller in callers:
    caller.join()
# Before Python 3.13, join returns before the caller's system thread has ended.
ended = {str(caller.native_id) for caller in callers}
deadline = time.monotonic() + 10
while ended & set(os.listdir("/proc/self/task")) and time.monotonic() < deadline:
    time.sleep(0.01)
print(len(os.listdir("/proc/self/task")) - baseline)
"""


def test_a_caller_with_a_lower_thread_limit_is_never_starved(child_directory):
    child = run_child(child_directory, STARVATION_CHILD, timeout=60, env={"OMP_NUM_THREADS": "4"})
    assert child.returncode == 0, child.stderr
    assert int(child.stdout) <= 3, "the pool holds more helpers than a call may add"


# The caller, its seven helpers and a spinning process share one CPU, so that helpers
# wait for it in the middle of their blocks, wake too late for a call, or give it away.
# Threads inherit the affinity of the thread that starts them.
ONE_CPU_CHILD = """
import os, subprocess, sys
cpu = min(os.sched_getaffinity(0))
os.sched_setaffinity(0, {cpu})
spinner = subprocess.Popen([sys.executable, "-c", "while True: pass"])
import numpy as np
from zelvar import query
rng = np.random.default_rng(0)
try:
    for n in (100_000, 8192, 1_000_000) * 30:
        a, b = rng.random(n), rng.random(n)
        assert np.array_equal(query("a*2+b", a=a, b=b), a * 2 + b)
finally:
    spinner.kill()
print(len(os.listdir("/proc/self/task")))
"""


@not_under_qemu_user("its own threads are among the process's in /proc/self/task")
def test_calls_finish_exactly_when_their_helpers_share_one_busy_cpu(child_directory):
    child = run_child(child_directory, ONE_CPU_CHILD, timeout=120, env={"OMP_NUM_THREADS": "8"})
    assert (child.returncode, child.stderr) == (0, "")
    assert int(child.stdout) == 8, "the calls did not run on the caller and seven helpers"


# The slow first block finishes last; a later block fails first in time.
@pytest.mark.parametrize(
    "m_zero, d_zero, reason",
    [
        (3000, 3500, "Division by zero"),  # one block of 4096, where the division fails first
        (5, 5000, "Modulo by zero"),  # the remainder fails in an earlier block
    ],
)
def test_the_error_reported_is_the_first_failing_blocks_on_every_thread_count(m_zero, d_zero, reason):
    # Not a multiple of 4096, so that several threads share blocks of other sizes, and
    # slow, so that the threads of later blocks fail first.
    n = 64 * 4096 + 1000
    i = np.arange(n, dtype=float)
    m, d = np.ones(n), np.ones(n)
    m[m_zero] = 0
    d[d_zero] = 0
    m[n - 2] = d[n - 1] = 0
    text = "sin(" * 20 + "i" + ")" * 20 + " + i / d + i % m"
    for threads in (1, 2, 16):
        with threadpool_limits(threads):
            for _ in range(3):
                with pytest.raises(RuntimeError, match=f"^{reason}$"):
                    query(text, i=i, m=m, d=d)


# --- Exit and signals ----------------------------------------------------------------------

EXIT_CHILD = """
import threading, time
import numpy as np
from zelvar import query
a = np.random.default_rng(0).random(3_000_000)
def loop():
    while True:
        query("sin(a) + cos(a)", a=a)
threading.Thread(target=loop, daemon=True).start()
time.sleep(0.2)
"""


@pytest.mark.parametrize("attempt", range(5))
def test_the_interpreter_exits_cleanly_with_a_daemon_thread_inside_a_call(child_directory, attempt):
    child = run_child(child_directory, EXIT_CHILD, timeout=60)
    assert (child.returncode, child.stderr) == (0, "")


# The call would take seconds; SIGINT arrives 0.3 s into it. Each % is a C library
# call per element, so the call's length is set by the number of elements.
INTERRUPT_CHILD = """
import os, signal, threading, time
import numpy as np
from zelvar import query
text = " + ".join(f"a % {k / 7}" for k in range(1, 150))
a = np.random.default_rng(0).random(400_000)
query(text, a=a)  # the first call also compiles, starts the threads and faults memory in
started = time.monotonic()
query(text, a=a)
one_call = time.monotonic() - started
copies = min(40, int(4.0 / one_call) + 1)
a = np.tile(a, copies)
sent = []
def interrupt():
    sent.append(time.monotonic())
    os.kill(os.getpid(), signal.SIGINT)
threading.Timer(0.3, interrupt).start()
try:
    query(text, a=a)
    print("finished")
except KeyboardInterrupt:
    print(time.monotonic() - sent[0], one_call * copies)
"""


@pytest.mark.parametrize("threads", ["1", str(os.cpu_count())])
def test_ctrl_c_stops_a_long_call_on_the_main_thread(child_directory, threads):
    child = run_child(child_directory, INTERRUPT_CHILD, timeout=120, env={"OMP_NUM_THREADS": threads})
    assert child.returncode == 0, child.stderr
    assert child.stdout.strip() != "finished", "the call ran to its end"
    after_signal, whole_call = map(float, child.stdout.split())
    assert after_signal < min(1.0, whole_call / 3), f"stopped {after_signal:.2f} s after SIGINT, of {whole_call:.1f} s"
