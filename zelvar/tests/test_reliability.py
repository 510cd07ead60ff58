# query under stress and hostile input: sixteen threads at once, child processes after
# parallel work, a long run of mixed calls watched for leaks, and arguments of every
# odd kind, each answered with a NumPy-exact result or a clear Python exception.
import json
import multiprocessing
import os
import subprocess
import sys
import threading
import time
from pathlib import Path

import numpy as np
import numpy.ma
import pytest
from platform_facts import THREAD_STACK_MIN

from zelvar import query

TESTS = Path(__file__).parent
SEPARATOR = " \u2014 "


def compile_error(expr, reason):
    return "Expression failed to compile: " + expr + SEPARATOR + reason


def assert_same_values(actual, expected):
    assert type(actual) is np.ndarray and actual.dtype == np.float64
    np.testing.assert_array_equal(actual, np.asarray(expected, dtype=np.float64))


# --- Sixteen threads at once -------------------------------------------------------------

THREADS = 16
ROUNDS = 30
# Both sides of the 8192 elements from which helpers of zelvar's worker pool may join a call.
SIZES = (1, 100, 4097, 8191, 8192, 3 * 4096 + 5, 40_000)

# Texts no other test uses, so that the first round compiles each one on many threads at
# the same moment.
SHARED = [
    ("x * y + z - 0.125", lambda x, y, z: x * y + z - 0.125),
    ("x > y ? sqrt(abs(z)) : -z + 0.125", lambda x, y, z: np.where(x > y, np.sqrt(np.abs(z)), -z + 0.125)),
    ("max(x, y, z) - min(x, y) * 0.125", lambda x, y, z: np.maximum(np.maximum(x, y), z) - np.minimum(x, y) * 0.125),
    ("(x < 0 || z > 0.125) + floor(y)", lambda x, y, z: ((x < 0) | (z > 0.125)) + np.floor(y)),
]


def stress_round(thread, round_, rng):
    """One call of the given thread and round; raises AssertionError on any wrong answer."""
    n = SIZES[(thread + round_) % len(SIZES)]
    x, y, z = rng.uniform(-4.0, 4.0, n), rng.uniform(0.5, 4.0, n), rng.uniform(-1.0, 1.0, n)
    kind = 0 if round_ < 2 else (thread + round_) % 6
    if kind == 0:  # shared texts: cache hits and, in the first rounds, concurrent first compiles
        expr, expected = SHARED[(thread + round_) % len(SHARED)]
        assert_same_values(query(expr, x=x, y=y, z=z), expected(x, y, z))
    elif kind == 1:  # a text of this thread and round alone: compiled once, concurrently with others
        assert_same_values(query(f"x * {thread} + y * {round_} - z", x=x, y=y, z=z), x * thread + y * round_ - z)
    elif kind == 2:  # failing compilations, never cached
        for expr, reason in [(f"x * {thread} + (y -", "Parse error"), (f"f{round_}(x)", "Unknown func")]:
            with pytest.raises(RuntimeError) as error:
                query(expr, x=x, y=y)
            assert str(error.value) == compile_error(expr, reason)
    elif kind == 3:  # an evaluation error in one element, on the caller alone or with helpers
        divisor = np.ones(n)
        divisor[rng.integers(n)] = 0.0
        for expr, reason in [("x / d", "Division by zero"), ("x % d", "Modulo by zero")]:
            with pytest.raises(RuntimeError) as error:
                query(expr, x=x, d=divisor)
            assert str(error.value) == reason
    elif kind == 4:  # argument errors
        with pytest.raises(RuntimeError) as error:
            query("x + y", x=x, y=np.append(y, 1.0))
        assert str(error.value) == f"Array size mismatch: 'x' has {n} elements but 'y' has {n + 1}"
        with pytest.raises(RuntimeError, match=r"^Variable 'y' must be C-contiguous$"):
            query("x + y", x=x[:1], y=np.ones(4)[::2])
    else:  # the same text with the keywords in another order: a key of its own, equal values
        assert_same_values(query("x * y + z - 0.125", z=z, y=y, x=x), x * y + z - 0.125)


def test_sixteen_threads_at_once_get_numpy_results_and_clean_errors():
    barrier = threading.Barrier(THREADS)
    failures = []
    done = []

    def worker(thread):
        rng = np.random.default_rng(thread)
        try:
            barrier.wait(timeout=30)
            for round_ in range(ROUNDS):
                stress_round(thread, round_, rng)
            done.append(thread)
        except BaseException as error:  # reported below with its thread
            failures.append((thread, repr(error)))

    workers = [threading.Thread(target=worker, args=(t,), daemon=True) for t in range(THREADS)]
    deadline = time.monotonic() + 60
    for worker_thread in workers:
        worker_thread.start()
    for worker_thread in workers:
        worker_thread.join(max(0.0, deadline - time.monotonic()))
    assert not [t for t, w in enumerate(workers) if w.is_alive()], "threads still running after 60 s: a hang"
    assert failures == []
    assert sorted(done) == list(range(THREADS))


# --- Child processes ---------------------------------------------------------------------

# Large enough for helper threads in the child, the parent and a background thread alike.
POOL_N = 64 * 4096 + 3


def child_queries(connection):
    """Runs in the child: a query large enough for helpers, a small one, and an evaluation error."""
    try:
        x = np.arange(POOL_N, dtype=np.float64)
        results = [query("x * 2 + 1", x=x), query("x > 7 ? x : -x", x=x[:100])]
        try:
            query("x / (x - x)", x=x)
            error = None
        except RuntimeError as raised:
            error = str(raised)
        connection.send(("done", results, error))
    except BaseException as raised:
        connection.send(("failed", repr(raised), None))
    finally:
        connection.close()


def holds_zelvar_sources(entry):
    """Whether entry holds a zelvar package without the extension (the source tree)."""
    package = Path(entry or ".") / "zelvar"
    return (package / "__init__.py").exists() and not any(package.glob("_zelvar*.so"))


def run_child(method):
    context = multiprocessing.get_context(method)
    receiver, sender = context.Pipe(duplex=False)
    child = context.Process(target=child_queries, args=(sender,))
    child.start()
    sender.close()
    # The results come before the exit: they would fill the pipe of a child not yet read.
    if not receiver.poll(30):
        child.kill()
        child.join()
        pytest.fail(f"the {method} child hung in its queries (exit code {child.exitcode})")
    status, results, error = receiver.recv()
    child.join(30)
    assert child.exitcode == 0
    assert status == "done", results
    x = np.arange(POOL_N, dtype=np.float64)
    assert_same_values(results[0], x * 2 + 1)
    assert_same_values(results[1], np.where(x[:100] > 7, x[:100], -x[:100]))
    assert error == "Division by zero"


# The parent has the worker pool's threads, so Python 3.12 and later warn
# (DeprecationWarning) that fork() may deadlock the child. This suite's "error" filter would
# make that an exception, which os.fork() drops unseen; as the very situation under test it
# is ignored by its message.
FORK_WARNING = "ignore:This process .* is multi-threaded, use of fork\\(\\) may lead to deadlocks:DeprecationWarning"


@pytest.mark.filterwarnings(FORK_WARNING)
@pytest.mark.parametrize("method", ["fork", "spawn"])
def test_a_child_process_queries_after_the_parent_used_its_pool(method, monkeypatch):
    # A spawned child takes over sys.path, where pytest has put the source tree, whose
    # package would shadow the installed one.
    monkeypatch.setattr(sys, "path", [entry for entry in sys.path if not holds_zelvar_sources(entry)])
    # The parent's pool has helpers; the child's copy of it has none and must start its own.
    x = np.arange(POOL_N, dtype=np.float64)
    assert_same_values(query("x - 1", x=x), x - 1)
    run_child(method)
    # The parent's pool still serves calls after the fork.
    assert_same_values(query("x - 1", x=x), x - 1)


@pytest.mark.filterwarnings(FORK_WARNING)
def test_a_forked_child_queries_while_another_thread_uses_the_pool():
    x = np.arange(POOL_N, dtype=np.float64)
    stop = threading.Event()
    failures = []

    def busy():
        while not stop.is_set():
            try:
                assert_same_values(query("x * 3", x=x), x * 3)
            except BaseException as error:
                failures.append(repr(error))
                return

    thread = threading.Thread(target=busy, daemon=True)
    thread.start()
    try:
        query("x + 2", x=x)
        for _ in range(3):
            run_child("fork")
    finally:
        stop.set()
        thread.join(30)
    assert not thread.is_alive() and failures == []


# --- Thread settings ---------------------------------------------------------------------

# Runs in a fresh interpreter: the settings are read as they are at each call. Prints the
# most threads seen in /proc/self/task during a long call, over the count just before it.
THREAD_WATCH = """
import os, sys, threading, time
import numpy as np
from zelvar import query
if sys.argv[1] == "threadpoolctl":
    from threadpoolctl import threadpool_limits
    threadpool_limits(limits=int(sys.argv[2]), user_api="openmp")
x = np.linspace(0.0, 1.0, 4_000_000)
before = len(os.listdir("/proc/self/task"))
most, done = before, threading.Event()
def watch():
    global most
    while not done.is_set():
        most = max(most, len(os.listdir("/proc/self/task")) - 1)  # less this watcher
        time.sleep(0.0005)
watcher = threading.Thread(target=watch)
watcher.start()
for _ in range(3):
    query("sin(x) + cos(x) * exp(x)", x=x)
done.set()
watcher.join()
print(most - before)
"""


@pytest.mark.skipif(not Path("/proc/self/task").exists(), reason="counts threads in /proc")
@pytest.mark.parametrize("setting, threads", [("OMP_NUM_THREADS", 3), ("threadpoolctl", 2), ("OMP_NUM_THREADS", 1)])
def test_the_thread_settings_bound_the_threads_a_call_adds(setting, threads, tmp_path):
    environment = {**os.environ, "OPENBLAS_NUM_THREADS": "1", "OMP_NUM_THREADS": "8"}
    if setting == "OMP_NUM_THREADS":
        environment["OMP_NUM_THREADS"] = str(threads)
    completed = subprocess.run([sys.executable, "-c", THREAD_WATCH, setting, str(threads)], cwd=tmp_path,
                               env=environment, capture_output=True, text=True, timeout=120)
    assert completed.returncode == 0, completed.stderr
    # The calling thread is one of the threads; the rest are helpers, each one used.
    assert int(completed.stdout) == threads - 1


# Runs in a fresh interpreter whose address space is then capped just above its use, so
# that no thread stack (8 MiB) fits: a large call must still evaluate, on its caller alone.
NO_ROOM_FOR_THREADS = """
import math, resource
import numpy as np
from zelvar import query
x = np.linspace(0.0, 1.0, 100_000)
expected = np.array([math.sin(v) * 2 for v in x])
query("sin(x)", x=x[:4096])  # the caller's own buffers, at their largest
with open("/proc/self/statm") as statm:
    used = int(statm.read().split()[0]) * resource.getpagesize()
resource.setrlimit(resource.RLIMIT_AS, (used + (4 << 20), resource.RLIM_INFINITY))
assert np.array_equal(query("sin(x) * 2", x=x), expected)
print("ok")
"""


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="reads the address space size from /proc")
def test_a_call_evaluates_when_the_system_refuses_new_threads(tmp_path):
    completed = subprocess.run([sys.executable, "-c", NO_ROOM_FOR_THREADS], cwd=tmp_path,
                               env={**os.environ, "OPENBLAS_NUM_THREADS": "1"}, capture_output=True, text=True,
                               timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert completed.stdout.strip() == "ok"


# --- A long run of mixed calls -----------------------------------------------------------

MIB = 1 << 20


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="reads the resident set size from /proc")
def test_a_hundred_thousand_mixed_calls_stop_growing_after_warm_up(tmp_path):
    completed = subprocess.run(
        [sys.executable, str(TESTS / "memory_churn.py"), "100000", "20000", "100000"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, completed.stderr
    report = json.loads(completed.stdout)
    assert report["unexpected"] == {}
    # No reference is kept to any input array or argument object.
    assert report["refcounts"]["after"] == report["refcounts"]["before"]
    rss, heap = report["rss"], report["heap"]
    assert rss["100000"] - rss["20000"] < 2 * MIB
    # malloc's count of bytes in use sees a leak of a few bytes per call of one kind,
    # which the page-granular resident size does not.
    assert heap["100000"] - heap["20000"] < 64 * 1024




# --- Many distinct texts ----------------------------------------------------------------

# Runs in a fresh interpreter: a few texts of each kind, then 400,000 distinct texts,
# some six times what the cache holds, then the first texts again, and a normal exit.
# Prints the first texts' results (values as bits, or the error) both times, and the
# resident set size before, after half and after all of the distinct texts.
DISTINCT_TEXTS = """
import json, os, sys
import numpy as np
from zelvar import query
TEXTS = ["x * 3.5 + sqrt(x)", "x > 2 ? x : -x", "x / (x - 2) + x % (x - 3)", "sin(x) + min(x, 0.25)"]
x = np.arange(8, dtype=np.float64)
def outcomes():
    found = []
    for text in TEXTS:
        try:
            found.append(query(text, x=x).view(np.uint64).tolist())
        except RuntimeError as error:
            found.append(str(error))
    return found
def resident_bytes():
    with open("/proc/self/statm") as statm:
        return int(statm.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")
first = outcomes()
small = np.array([1.0, 2.0])
resident = [resident_bytes()]
for half in range(2):
    for i in range(half * 200_000, (half + 1) * 200_000):
        query("x*%d + y" % i, x=small, y=small)
    resident.append(resident_bytes())
print(json.dumps({"first": first, "again": outcomes(), "resident": resident}))
"""


@pytest.mark.skipif(not Path("/proc/self/statm").exists(), reason="reads the resident set size from /proc")
def test_many_distinct_texts_stay_within_the_cache_bound_and_the_process_exits_cleanly(tmp_path):
    completed = subprocess.run([sys.executable, "-c", DISTINCT_TEXTS], cwd=tmp_path, capture_output=True, text=True,
                               timeout=120)
    assert completed.returncode == 0, completed.stderr
    assert completed.stderr == ""
    report = json.loads(completed.stdout)
    # Evicted long before, each text is compiled again into the same program.
    assert report["again"] == report["first"]
    assert report["first"][2] == "Division by zero"
    # The second 200,000 texts replace cached ones: the cache is full and stays so. What
    # the texts add stays near the cache's bound of 64 MiB: compiling leaves no holes in
    # the heap between the cached entries.
    resident = report["resident"]
    assert resident[2] - resident[1] < 16 * MIB
    assert resident[2] - resident[0] < 2 * 64 * MIB


# --- Hostile text ------------------------------------------------------------------------

A = np.array([1.0, -2.0, 0.5])


@pytest.mark.parametrize(
    "expr, shown",
    [
        ("a\0+1", "a\0+1"),
        ("a + 1\0", "a + 1\0"),
        ("a * \U0001f600", "a * \U0001f600"),
        # bytes reach the lexer as they are; those that are not UTF-8 are shown escaped
        (b"a\0", "a\0"),
        (b"a + \xff\xfe", "a + \\xff\\xfe"),
    ],
)
def test_unknown_characters_fail_with_the_whole_text_in_the_message(expr, shown):
    with pytest.raises(RuntimeError) as error:
        query(expr, a=A)
    assert str(error.value) == compile_error(shown, "Lexer error: Unknown character")


def test_expr_is_a_str_or_raw_bytes_and_anything_else_is_a_type_error():
    # pybind11's std::string conversion: a str as its UTF-8 bytes, bytes and bytearray as
    # they are; a str with a lone surrogate has no UTF-8 form and is refused like a number.
    for expr in ["a * 2", np.str_("a * 2"), b"a * 2", bytearray(b"a * 2"), np.bytes_(b"a * 2")]:
        assert_same_values(query(expr, a=A), A * 2)
    for expr in [None, 2, 2.5, ["a"], memoryview(b"a"), "a\ud800"]:
        with pytest.raises(TypeError, match="^query\\(\\): incompatible function arguments"):
            query(expr, a=A)


def chain(terms):
    return "+".join(["x"] * terms)


def test_a_chain_of_a_million_terms_compiles_and_evaluates_exactly():
    x = np.array([0.0, 1.0, -0.5, 3.25])
    assert_same_values(query(chain(10**6), x=x), x * 10**6)


def test_compile_time_grows_linearly_with_the_text():
    def seconds(characters):
        best = float("inf")
        for repeat in range(3):  # distinct texts, so that every call compiles
            expr = chain(characters // 2) + f"*{repeat}"
            start = time.perf_counter()
            query(expr, x=A)
            best = min(best, time.perf_counter() - start)
        return best

    # Ten times the text: about ten times the time; a quadratic step would make it 100.
    assert seconds(10**6) < 40 * seconds(10**5)


NESTING = {
    "parentheses": (lambda depth: "(" * depth + "a" + ")" * depth, lambda a: a),
    "prefix minus": (lambda depth: "-" * depth + "a", lambda a: a),
    "calls": (lambda depth: "abs(" * depth + "a" + ")" * depth, np.abs),
    "conditionals": (lambda depth: "a ? " * depth + "a" + " : a" * depth, lambda a: a),
}


@pytest.mark.parametrize("shape", NESTING)
def test_nesting_compiles_to_a_thousand_levels_and_fails_beyond(shape):
    text, value = NESTING[shape]
    assert_same_values(query(text(1000), a=A), value(A))
    with pytest.raises(RuntimeError) as error:
        query(text(1001), a=A)
    assert str(error.value) == compile_error(text(1001), "Expression nested too deeply")


# The child compiles the texts of its standard input, a JSON list, on a thread with the
# stack size in KiB of its argument, and prints what became of each: "result", or the
# text of the RuntimeError.
SMALL_STACK_CHILD = """
import json, sys, threading
import numpy as np
from zelvar import query

texts = json.loads(sys.stdin.read())
outcomes = []

def compile_all():
    for text in texts:
        try:
            query(text, a=np.ones(2))
            outcomes.append("result")
        except RuntimeError as error:
            outcomes.append(str(error))

threading.stack_size(int(sys.argv[1]) * 1024)
thread = threading.Thread(target=compile_all)
thread.start()
thread.join()
print(json.dumps(outcomes))
"""


def outcomes_on_thread_stack(tmp_path, kib, texts):
    completed = subprocess.run(
        [sys.executable, "-c", SMALL_STACK_CHILD, str(kib)],
        input=json.dumps(texts),
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
    )
    assert completed.returncode == 0, f"exit code {completed.returncode}: {completed.stderr[-2000:]}"
    return json.loads(completed.stdout)


def nesting_outcomes(depths, deepest_accepted):
    """Every shape of nesting at each depth, and what becomes of it when nesting deeper
    than deepest_accepted is refused."""
    texts, expected = [], []
    for text, _ in NESTING.values():
        for depth in depths:
            texts.append(text(depth))
            refused = compile_error(text(depth), "Expression nested too deeply")
            expected.append("result" if depth <= deepest_accepted else refused)
    return texts, expected


# The fixed limit alone decides on every thread, down to CPython's smallest thread
# stack: where a stack cannot hold the deepest accepted nesting, the compilation moves
# to a thread that can, and shallow nesting always compiles.
@pytest.mark.parametrize("kib", [512, 256, 80, 64, 32])
def test_nesting_limit_decides_on_every_thread_stack(tmp_path, kib):
    if kib * 1024 < THREAD_STACK_MIN:
        pytest.skip(f"the C library's smallest thread stack is {THREAD_STACK_MIN // 1024} KiB")
    texts, expected = nesting_outcomes((1, 10, 1000, 1001), deepest_accepted=1000)
    assert outcomes_on_thread_stack(tmp_path, kib, texts) == expected


def right_nested(additions):
    return "a+(" * additions + "a" + ")" * additions


def test_each_right_nested_addition_holds_one_more_stack_value():
    assert_same_values(query(right_nested(255), a=A), A * 256)
    for additions in (256, 300):
        with pytest.raises(RuntimeError) as error:
            query(right_nested(additions), a=A)
        assert str(error.value) == compile_error(right_nested(additions), "Expression needs more than 256 stack values")


@pytest.mark.parametrize("argument, value", [("a", A), ("1", np.ones(3))], ids=["variables", "constants"])
def test_calls_take_at_most_eight_arguments(argument, value):
    assert_same_values(query("max(" + ", ".join([argument] * 8) + ")", a=A), value)
    for count in (9, 1000):
        expr = "max(" + ", ".join([argument] * count) + ")"
        with pytest.raises(RuntimeError) as error:
            query(expr, a=A)
        assert str(error.value) == compile_error(expr, "Too many arguments")


# --- Hostile arguments -------------------------------------------------------------------


class ArrayRefused:
    def __array__(self, *args, **kwargs):
        raise ValueError("no array")


class DtypeRefused:
    @property
    def dtype(self):
        raise ValueError("no dtype")


def record(dtype):
    return np.zeros(3, dtype=dtype)


@pytest.mark.parametrize(
    "value, message",
    [
        (ArrayRefused(), "Variable 'v' is not a numpy array"),
        (DtypeRefused(), "Variable 'v' is not a numpy array"),
        (None, "Variable 'v' is not a numpy array"),
        ("1.0", "Variable 'v' is not a numpy array"),
        (b"\0" * 8, "Variable 'v' is not a numpy array"),
        (10**100, "Variable 'v' is not a numpy array"),
        (np.int8(1), "Variable 'v' is not a numpy array"),
        (np.ones(3, dtype=object), "Variable 'v' must be float64 (got object)"),
        # item size 16, and kind 'c', not 'f'
        (np.ones(3, dtype=np.complex128), "Variable 'v' must be float64 (got complex128)"),
        # item size 8, kind 'M', 'm', 'u', 'i' or 'V'
        (np.zeros(3, dtype="M8[s]"), "Variable 'v' must be float64 (got datetime64[s])"),
        (np.zeros(3, dtype="m8[ns]"), "Variable 'v' must be float64 (got timedelta64[ns])"),
        (np.zeros(3, dtype=np.uint64), "Variable 'v' must be float64 (got uint64)"),
        (record([("x", "<f8")]), "Variable 'v' must be float64 (got [('x', '<f8')])"),
        (record("V8"), "Variable 'v' must be float64 (got |V8)"),
        (np.rec.array(record([("x", "<f8")])), "Variable 'v' must be float64 (got (numpy.record, [('x', '<f8')]))"),
        (record([("a\0b", "<f8")]), "Variable 'v' must be float64 (got [('a\\x00b', '<f8')])"),
        (np.array(["abc"]), "Variable 'v' must be float64 (got <U3)"),
        (np.ones(3, dtype=bool), "Variable 'v' must be float64 (got bool)"),
        (np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1 << 40,), strides=(0,)), "Variable 'v' must be C-contiguous"),
    ],
)
def test_values_that_are_not_float64_arrays_are_refused_by_name(value, message):
    with pytest.raises(RuntimeError) as error:
        query("v", v=value)
    assert str(error.value) == message


class DtypeRaises(np.ndarray):
    @property
    def dtype(self):
        raise ValueError("dtype")


class FlagsRaise(np.ndarray):
    @property
    def flags(self):
        raise ValueError("flags")


class EveryAttributeRaises(np.ndarray):
    def __getattribute__(self, name):
        raise ValueError(name)


class ArrayMethodRaises(np.ndarray):
    def __array__(self, *args, **kwargs):
        raise ValueError("__array__")


def unaligned(values):
    buffer = np.zeros(len(values) * 8 + 1, dtype=np.uint8)
    array = np.frombuffer(buffer.data, dtype=np.float64, count=len(values), offset=1)
    buffer[1:] = np.asarray(values, dtype=np.float64).view(np.uint8)
    assert not array.flags.aligned and array.flags.c_contiguous
    return array


@pytest.mark.parametrize(
    "make",
    [
        # the checks read the array's own fields, never Python attributes of a subclass
        lambda values: values.view(DtypeRaises),
        lambda values: values.view(FlagsRaise),
        lambda values: values.view(EveryAttributeRaises),
        lambda values: values.view(ArrayMethodRaises),
        # a masked array is a subclass: its data are read, masked or not
        lambda values: numpy.ma.masked_array(values, mask=[False, True] * (len(values) // 2)),
        unaligned,
    ],
    ids=["dtype raises", "flags raise", "every attribute raises", "__array__ raises", "masked", "unaligned"],
)
@pytest.mark.parametrize("n", [6, 3 * 4096 + 2])
def test_odd_float64_arrays_are_read_as_their_elements(make, n):
    values = np.linspace(-3.0, 3.0, n)
    assert_same_values(query("v * 2 + (v > 0 ? v : 1)", v=make(values)), values * 2 + np.where(values > 0, values, 1))


def test_keyword_names_keep_every_byte_in_messages():
    with pytest.raises(RuntimeError) as error:
        query("a", **{"a\0b": [1.0]})
    assert str(error.value) == "Variable 'a\0b' is not a numpy array"
    with pytest.raises(RuntimeError) as error:
        query("a", a=A, **{"\u00e9\0": np.ones(2)})
    assert str(error.value) == "Array size mismatch: 'a' has 3 elements but '\u00e9\0' has 2"
    # A name no expression can spell is still a variable that sets the element count.
    assert_same_values(query("7", **{"\u00e9": A}), [7.0, 7.0, 7.0])
    # A lone surrogate has no UTF-8 form.
    with pytest.raises(UnicodeEncodeError):
        query("a", **{"a\ud800": A})


def test_a_claimed_element_count_beyond_memory_raises_memory_error():
    # as_strided claims 2**40 elements over one; with 8-byte strides NumPy calls that
    # C-contiguous, so query takes it and must fail allocating the 8 TiB result before
    # reading anything.
    huge = np.lib.stride_tricks.as_strided(np.zeros(1), shape=(1 << 40,), strides=(8,))
    assert huge.flags.c_contiguous
    try:
        np.empty(1 << 40)
    except MemoryError:
        pass
    else:
        pytest.skip("this system hands out 8 TiB without memory behind it")
    with pytest.raises(MemoryError):
        query("h + 1", h=huge)
    assert_same_values(query("a + 1", a=A), A + 1)
