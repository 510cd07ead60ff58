# The first use of each math function and the first compile of each text, made under
# awkward conditions: a fork in the middle of the first use, floating-point traps in the
# caller, and a thread with a small stack. Each runs in a child process with a timeout.
import json
import math
import subprocess
import sys

from platform_facts import FE_DIVBYZERO, FE_INVALID, FE_OVERFLOW, FE_UNDERFLOW, THREAD_STACK_MIN, \
    needs_floating_point_traps, not_under_qemu_user

FUNCTIONS = ["exp(a)", "log(a)", "log10(a)", "pow(a, a)", "sin(a)", "cos(a)", "tan(a)", "atan(a)", "asin(a)", "acos(a)"]


def run_child(tmp_path, program, *args, stdin="", timeout=120):
    """The JSON its standard output holds, of a child that must exit cleanly."""
    completed = subprocess.run(
        [sys.executable, "-c", program, *args],
        input=stdin,
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=timeout,
    )
    assert completed.returncode == 0, f"exit code {completed.returncode}: {completed.stderr[-2000:]}"
    return json.loads(completed.stdout)


# Each trial forks a fresh process from this one, which has used no math function. There
# a thread makes the first use of each of them in turn while the main thread forks after
# a random delay of up to 3 ms, which lands inside a self-check about one time in ten;
# the grandchild then uses every function itself. The trial reports whether the
# grandchild finished within its deadline.
FORK_DURING_FIRST_USE = """
import json, os, random, sys, threading, time, warnings
import numpy as np
from zelvar import query

warnings.simplefilter("ignore", DeprecationWarning)  # fork of a process with threads
FUNCTIONS = json.loads(sys.argv[1])
TRIALS = int(sys.argv[2])

def wait(pid, seconds):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done:
            return os.waitstatus_to_exitcode(status)
        time.sleep(0.005)
    os.kill(pid, 9)
    os.waitpid(pid, 0)
    return "hung"

def trial(seed):
    random.seed(seed)
    a = np.full(1000, 0.5)
    thread = threading.Thread(target=lambda: [query(text, a=a) for text in FUNCTIONS])
    thread.start()
    time.sleep(random.uniform(0, 0.003))
    pid = os.fork()
    if pid == 0:
        for text in FUNCTIONS:
            query(text, a=np.full(10, 0.5))
        os._exit(0)
    outcome = wait(pid, 10)
    thread.join()
    return outcome

outcomes = []
for seed in range(TRIALS):
    pid = os.fork()
    if pid == 0:
        os._exit(0 if trial(seed) == 0 else 1)
    outcomes.append(wait(pid, 30))
print(json.dumps(outcomes))
"""


@not_under_qemu_user("a child forked beside running threads may stop in qemu's own locks")
def test_a_fork_during_first_use_leaves_a_child_that_decides_for_itself(tmp_path):
    outcomes = run_child(tmp_path, FORK_DURING_FIRST_USE, json.dumps(FUNCTIONS), "40", timeout=300)
    assert outcomes == [0] * 40


# The child turns on the traps of its argument, then makes the first use of every math
# function on values that raise no exception, and reports the values and its traps after.
TRAPS_AT_FIRST_USE = """
import ctypes, json, math, sys
import numpy as np
from zelvar import query

libm = ctypes.CDLL("libm.so.6")
traps = int(sys.argv[1])
a = np.full(4, 0.5)
libm.feenableexcept(traps)
values = [float(query(text, a=a)[0]) for text in json.loads(sys.argv[2])]
print(json.dumps({"values": values, "traps": libm.fegetexcept()}))
"""

@needs_floating_point_traps
def test_first_use_under_floating_point_traps_neither_traps_nor_clears_them(tmp_path):
    traps = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW
    reported = run_child(tmp_path, TRAPS_AT_FIRST_USE, str(traps), json.dumps(FUNCTIONS))
    expected = [math.exp(0.5), math.log(0.5), math.log10(0.5), math.pow(0.5, 0.5), math.sin(0.5), math.cos(0.5),
                math.tan(0.5), math.atan(0.5), math.asin(0.5), math.acos(0.5)]
    assert reported == {"values": expected, "traps": traps}


# The child compiles each text of its input first on a thread with a small stack (32 KiB,
# or the C library's smallest if larger: 128 KiB on aarch64), then on the main thread (a
# cache hit where the first compiled), and then the same texts under another variable
# name in the other order; it prints every outcome.
FIRST_COMPILE_ON_A_SMALL_STACK = """
import json, sys, threading
import numpy as np
from zelvar import query

def outcome(text, name):
    try:
        return list(query(text, **{name: np.full(2, 0.25)}))
    except RuntimeError as error:
        return str(error).replace(name, "<name>")

def on_small_stack(texts, name):
    outcomes = []
    threading.stack_size(int(sys.argv[1]))
    thread = threading.Thread(target=lambda: outcomes.extend(outcome(t, name) for t in texts))
    thread.start()
    thread.join()
    return outcomes

texts = json.loads(sys.stdin.read())
small_first = on_small_stack([t.format("first") for t in texts], "first")
main_after = [outcome(t.format("first"), "first") for t in texts]
main_first = [outcome(t.format("second"), "second") for t in texts]
small_after = on_small_stack([t.format("second") for t in texts], "second")
print(json.dumps([small_first, main_after, main_first, small_after]))
"""


def test_what_compiles_does_not_depend_on_the_thread_that_compiled_it_first(tmp_path):
    texts = ["sin({0})", "-{0}", "({0}+1)", "{0} ? 1 : 2", "(" * 1000 + "{0}" + ")" * 1000,
             "abs(" * 1001 + "{0}" + ")" * 1001, "{0} +", "sin({0}, {0})", "f({0})"]
    stack = str(max(32 * 1024, THREAD_STACK_MIN))
    outcomes = run_child(tmp_path, FIRST_COMPILE_ON_A_SMALL_STACK, stack, stdin=json.dumps(texts))
    small_first, main_after, main_first, small_after = outcomes
    assert small_first == main_after == main_first == small_after
    values = [math.sin(0.25), -0.25, 1.25, 1.0, 0.25]
    assert small_first[:5] == [[v, v] for v in values]
    assert [reason.rsplit(" \u2014 ", 1)[1] for reason in small_first[5:]] == [
        "Expression nested too deeply", "Parse error", "Function expects 1 argument", "Unknown func"]
