# The extension as a Python module: its surface, what importing it does and refuses
# (other interpreters, an unknown ZELVAR_TIER, the source tree), the tier each
# processor runs at, the interpreter lock around evaluation, concurrent callers, and
# NumPy's allocation failure passing through.
import ast
import functools
import importlib
import importlib.metadata
import inspect
import os
import platform
import shutil
import subprocess
import sys
import textwrap
import threading
import time
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import numpy as np
import pytest
from platform_facts import BUILD_TIERS, KERNEL_LANES, emulates_x86_64, not_under_qemu_user

import zelvar
from zelvar import _zelvar


def run_python(code, cwd, executable=sys.executable, environment=None):
    """Runs code in a fresh interpreter; cwd keeps the source tree off its import path."""
    completed = subprocess.run(
        [executable, "-c", textwrap.dedent(code)],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=120,
        env=None if environment is None else {**os.environ, **environment},
    )
    assert completed.returncode == 0, completed.stderr
    return completed.stdout.strip()


def test_the_extension_offers_query_and_nothing_else():
    assert [name for name in dir(_zelvar) if not name.startswith("__")] == ["query"]
    assert _zelvar.__doc__ is None
    assert zelvar.__all__ == ["ExpressionError", "build_info", "evaluate", "query"]


def test_evaluate_comes_from_a_second_extension_on_the_same_runtime(tmp_path):
    from zelvar import _zelvar_arrays

    public = ["ExpressionError", "all", "any", "build_info", "count", "evaluate", "max", "min", "query", "sum"]
    assert [name for name in dir(_zelvar_arrays) if not name.startswith("_")] == public
    assert all(getattr(zelvar, name) is getattr(_zelvar_arrays, name) for name in public)
    # One runtime library, loaded once, holds the program cache and the worker pool.
    with open("/proc/self/maps") as maps:
        runtimes = {line.split()[-1] for line in maps if "libzelvar_core" in line}
    assert len(runtimes) == 1 and Path(runtimes.pop()).parent.name == "zelvar.libs"
    # Neither extension has a program cache or a worker pool of its own: both take the
    # runtime library's.
    core = next(Path(zelvar.__file__).parent.parent.glob("zelvar.libs/libzelvar_core*.so"))
    if shutil.which("nm") is not None:
        cache, pool = "_ZN6vorpex12ProgramCache8instanceEv", "_ZN6vorpex10WorkerPool7processEv"
        assert {cache, pool} <= dynamic_symbols(core, "--defined-only")
        for extension in (_zelvar.__file__, _zelvar_arrays.__file__):
            assert cache in dynamic_symbols(extension, "--undefined-only")
            assert not {cache, pool} & dynamic_symbols(extension, "--defined-only")
    # The thread bound holds across both entries: concurrent calls of the two add
    # helpers to one pool, within the limit of four threads a call.
    output = run_python(
        """
        import os, threading, time
        import numpy as np
        import zelvar

        a = np.linspace(0.0, 1.0, 1_000_000)
        before = len(os.listdir("/proc/self/task"))  # NumPy's BLAS may have threads of its own

        def calls(entry):
            for _ in range(30):
                entry()
        threads = [threading.Thread(target=calls, args=(f,)) for f in
                   [lambda: zelvar.query("sin(a) * cos(a)", a=a), lambda: zelvar.evaluate("sin(a) * cos(a)")] * 3]
        for t in threads: t.start()
        for t in threads: t.join()
        time.sleep(0.5)  # for the joined threads to leave the list
        print(len(os.listdir("/proc/self/task")) - before)
        """,
        cwd=tmp_path,
        environment={"OMP_NUM_THREADS": "4"},
    )
    assert 1 <= int(output) <= 3


def dynamic_symbols(library, which):
    listing = subprocess.run(["nm", "-D", which, str(library)], capture_output=True, text=True, check=True, timeout=60)
    return {line.split()[-1] for line in listing.stdout.splitlines() if line.strip()}


def test_query_documents_only_its_signature_and_the_package_shows_the_stubs_documentation():
    assert _zelvar.query.__name__ == "query"
    assert _zelvar.query.__doc__ == "query(expr: str, **kwargs) -> numpy.typing.NDArray[numpy.float64]\n"
    stub = ast.parse((Path(zelvar.__file__).parent / "_zelvar.pyi").read_text())
    (documented,) = [ast.get_docstring(node) for node in stub.body if isinstance(node, ast.FunctionDef)]
    assert inspect.getdoc(zelvar.query) == documented and str(inspect.signature(zelvar.query)) == "(expr, **kwargs)"
    # The package's query is _zelvar's, called on the same arguments: its errors too.
    with pytest.raises(RuntimeError, match="^Variable 'a' is not a numpy array$"):
        zelvar.query("a", a=[1.0])
    with pytest.raises(TypeError):
        zelvar.query()


def test_the_package_ships_its_type_information_and_version():
    package = Path(zelvar.__file__).parent
    assert (package / "py.typed").is_file()
    assert "def query(expr: str, **kwargs: numpy.typing.NDArray[numpy.float64])" in (package / "_zelvar.pyi").read_text()
    assert zelvar.__version__ == importlib.metadata.version("zelvar")


def test_importing_the_source_tree_says_how_to_install(tmp_path):
    # A copy of the checkout's package folder, which has no extension, as Python started
    # in the checkout would find it.
    shutil.copytree(Path(__file__).parents[1], tmp_path / "zelvar", ignore=shutil.ignore_patterns("*.so", "_version.py"))
    completed = subprocess.run(
        [sys.executable, "-c", "import zelvar"], cwd=tmp_path, capture_output=True, text=True, timeout=120
    )
    last_line = completed.stderr.strip().splitlines()[-1]
    assert last_line.startswith("ImportError: zelvar's compiled extension is missing from ")
    assert "`pip install .`" in last_line and "run Python from outside the checkout" in last_line


# Processor models of the emulator and the tier each runs: every x86-64 processor runs
# the baseline, and AVX2 needs FMA and BMI2 with it. NumPy's own wheels stop with an
# illegal instruction on Westmere, so there the import alone is asked.
PROCESSORS = [
    ("Westmere", "baseline"),  # no AVX
    ("SandyBridge", "baseline"),  # AVX without AVX2
    ("Haswell-noTSX,-avx2", "baseline"),
    ("Haswell-noTSX,-bmi2", "baseline"),
    ("Haswell-noTSX,-fma", "baseline"),
    ("Haswell-noTSX", "avx2"),
]


def run_emulated(processor, code, cwd):
    """Runs code on an emulated processor, at the highest tier it offers."""
    return subprocess.run(
        ["qemu-x86_64", "-cpu", processor, sys.executable, "-c", code],
        cwd=cwd,
        capture_output=True,
        text=True,
        timeout=600,
        env={key: value for key, value in os.environ.items() if key != "ZELVAR_TIER"},
    )


@emulates_x86_64
@pytest.mark.skipif(shutil.which("qemu-x86_64") is None, reason="needs qemu-x86_64 (Debian's qemu-user)")
@pytest.mark.parametrize(("processor", "tier"), PROCESSORS)
def test_every_processor_imports_and_runs_at_its_own_tier(tmp_path, processor, tier):
    # The emulator raises an illegal instruction for any code beyond the processor, so a
    # run here also shows that nothing above its tier ran, at import or after.
    code = "import zelvar; print(zelvar.build_info()['tier'])"
    if processor != "Westmere":
        code += "; print(zelvar.query('floor(1.5+2)'))"
    completed = run_emulated(processor, code, tmp_path)
    assert completed.returncode == 0, completed.stderr[-2000:]
    assert completed.stdout.split("\n")[0] == tier
    if processor != "Westmere":
        assert completed.stdout.split("\n")[1] == "[3.]"


def test_a_tier_this_build_lacks_is_refused_on_import(tmp_path):
    completed = subprocess.run(
        [sys.executable, "-c", "import zelvar"],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=120,
        env={**os.environ, "ZELVAR_TIER": "avx3"},
    )
    assert completed.returncode == 1
    assert completed.stderr.strip().splitlines()[-1] == (
        "ImportError: ZELVAR_TIER=avx3 names no processor tier of this build, whose tiers are " + ", ".join(BUILD_TIERS)
    )


MATH_FUNCTIONS = ["exp", "log", "log10", "pow", "sin", "cos", "tan", "atan", "asin", "acos"]


def test_build_info_gives_the_tier_and_each_math_kernel_its_width_and_self_check():
    info = zelvar.build_info()
    offered = info["processor_tiers"]
    assert offered[0] == BUILD_TIERS[0] and set(offered) <= set(BUILD_TIERS)
    # The highest the processor offers, unless ZELVAR_TIER asks for a lower one.
    tier = os.environ.get("ZELVAR_TIER") if os.environ.get("ZELVAR_TIER") in offered else offered[-1]
    assert info["tier"] == tier and info["vector_isa"] == {"baseline": "sse2"}.get(tier, tier)
    kernels = info["math_kernels"]
    assert list(kernels) == MATH_FUNCTIONS
    for name, kernel in kernels.items():
        if tier == "baseline":  # no kernels: the C library, element by element
            assert kernel == {"lanes": 0, "self_check_passed": False}, (name, kernel)
        else:
            assert kernel["lanes"] in KERNEL_LANES and kernel["self_check_passed"] is True, (name, kernel)


# Every math function over awkward and ordinary inputs, as raw bytes in hexadecimal.
MATH_BITS = """
import numpy as np, zelvar
rng = np.random.default_rng(5)
special = [0.0, -0.0, 1.0, -1.0, 0.5, np.inf, -np.inf, np.nan, 5e-324, 1e-300, 1e300, 709.8, -745.2, 1e8, 2e8]
x = np.concatenate([special, rng.uniform(-4, 4, 3000), rng.uniform(-1, 1, 1000),
                    rng.uniform(0, 1e3, 1000), rng.integers(0, 2**64, 1000, dtype=np.uint64).view(np.float64)])
y = np.roll(x, 7)
names = %r
print(zelvar.build_info()["math_kernels"]["sin"]["self_check_passed"])
for name in names:
    print(zelvar.query(f"{name}(x, y)" if name == "pow" else f"{name}(x)", x=x, y=y).tobytes().hex())
""" % (MATH_FUNCTIONS,)


@emulates_x86_64
@pytest.mark.skipif(shutil.which("qemu-x86_64") is None, reason="needs qemu-x86_64 (Debian's qemu-user)")
def test_an_emulated_avx2_processor_gives_the_same_bits(tmp_path):
    # The emulator's Haswell has AVX2 and FMA and nothing wider, whatever this machine has.
    native = run_python(MATH_BITS, cwd=tmp_path)
    completed = run_emulated("Haswell-noTSX", MATH_BITS, tmp_path)
    assert completed.returncode == 0, completed.stderr[-2000:]
    emulated = completed.stdout.strip()
    assert emulated.splitlines()[0] == "True"
    for name, here, there in zip(MATH_FUNCTIONS, native.splitlines()[1:], emulated.splitlines()[1:], strict=True):
        assert here == there, name


def test_importing_does_not_import_numpy_until_the_first_query(tmp_path):
    output = run_python(
        """
        import sys
        import zelvar
        print("numpy" in sys.modules)
        print(zelvar.query("1+2"), "numpy" in sys.modules)
        """,
        cwd=tmp_path,
    )
    assert output.splitlines() == ["False", "[3.] True"]


def test_the_first_calls_import_nothing_once_numpy_is_loaded(tmp_path):
    # A fresh import in a first call holds an import lock that a fork made meanwhile on
    # another thread would leave held in the child for good. NumPy 1.26 answers NumPy 2's
    # name of its C interface's module with a package that `import numpy` leaves unloaded.
    output = run_python(
        """
        import sys
        import numpy as np
        import zelvar
        before = set(sys.modules)
        zelvar.query("x + 1", x=np.ones(3))
        zelvar.evaluate("x + 1", local_dict={"x": np.ones(3)})
        print(sorted(set(sys.modules) - before))
        """,
        cwd=tmp_path,
    )
    assert output == "[]"


# The minor versions of Python 3 that a build for this one must refuse, from 3.6, the
# oldest pyenv has here, to the newest that pyproject.toml's wheels reach.
OTHER_MINOR_VERSIONS = [minor for minor in range(6, 16) if minor != sys.version_info.minor]


@functools.cache
def interpreter_of(minor):
    """A working Python 3.<minor> for this machine's architecture, from PATH or pyenv's
    versions, or None (under qemu-user, the host's Pythons are of another)."""
    pyenv_root = Path(os.environ.get("PYENV_ROOT", Path.home() / ".pyenv"))
    pyenv_builds = sorted(pyenv_root.glob(f"versions/3.{minor}.*/bin/python3.{minor}"), reverse=True)
    for candidate in [shutil.which(f"python3.{minor}"), *map(str, pyenv_builds)]:
        if candidate is None:
            continue
        probe = subprocess.run(
            [candidate, "-c", "import platform, sys; print(sys.version_info[1], platform.machine())"],
            capture_output=True, text=True, timeout=60,
        )
        if probe.returncode == 0 and probe.stdout.split() == [str(minor), platform.machine()]:
            return candidate
    return None


@pytest.mark.parametrize("name", ["_zelvar", "_zelvar_arrays"])
@pytest.mark.parametrize("minor", OTHER_MINOR_VERSIONS, ids=lambda minor: f"3.{minor}")
def test_every_other_minor_version_is_refused_on_import(tmp_path, minor, name):
    executable = interpreter_of(minor)
    if executable is None:
        pytest.skip(f"no Python 3.{minor} for {platform.machine()} here")
    # The build's own version, which its file name carries too.
    built_for = f"{sys.version_info.major}.{sys.version_info.minor}"
    path = importlib.import_module(f"zelvar.{name}").__file__
    assert f".cpython-{sys.version_info.major}{sys.version_info.minor}-" in Path(path).name
    # Lazy binding lets the library load where the build's C API is missing, so that the
    # version gate in the entry point is what refuses it.
    output = run_python(
        f"""
        import importlib.machinery, importlib.util, os, sys
        sys.setdlopenflags(os.RTLD_LAZY)
        loader = importlib.machinery.ExtensionFileLoader({name!r}, {path!r})
        spec = importlib.util.spec_from_file_location({name!r}, {path!r}, loader=loader)
        try:
            importlib.util.module_from_spec(spec)
        except ImportError as error:
            print(repr((str(error), sys.version)))
        """,
        cwd=tmp_path,
        executable=executable,
    )
    # Older versions' sys.version holds a line break.
    message, version = ast.literal_eval(output)
    assert message == (
        f"Python version mismatch: module was compiled for Python {built_for}, "
        f"but the interpreter version is incompatible: {version}."
    )


def test_a_subinterpreter_is_refused_even_when_it_shares_the_lock():
    interpreters = pytest.importorskip("_interpreters")
    # Sharing the lock, such an interpreter refuses only modules that support no
    # sub-interpreter at all; one with its own lock would refuse far more.
    interpreter = interpreters.create(interpreters.new_config("isolated", gil="shared"))
    try:
        failure = interpreters.run_string(interpreter, "import zelvar")
    finally:
        interpreters.destroy(interpreter)
    assert failure is not None
    assert failure.type.__name__ == "ImportError"
    # The package imports _zelvar_arrays first, which refuses as _zelvar does.
    assert failure.msg == "module zelvar._zelvar_arrays does not support loading in subinterpreters"


def test_evaluation_releases_the_interpreter_lock():
    # With a switch interval far beyond the test, the ticker can take the lock only when
    # the main thread gives it up, and it gives the lock back at every tick: each tick
    # counted between the two reads below happened inside the query's evaluation.
    x = np.linspace(0.0, 1.0, 10_000_000)
    ticks = 0
    stop = threading.Event()

    def ticker():
        nonlocal ticks
        while not stop.is_set():
            ticks += 1
            time.sleep(0.0002)

    interval = sys.getswitchinterval()
    thread = threading.Thread(target=ticker)
    sys.setswitchinterval(1000.0)
    try:
        thread.start()
        before = ticks
        query_result = zelvar.query("sin(x) * cos(x) + sin(x + 1) * cos(x - 1) + sin(cos(sin(cos(x))))", x=x)
        during = ticks - before
    finally:
        stop.set()
        sys.setswitchinterval(interval)
        thread.join()
    assert query_result.shape == x.shape
    assert during > 0


def test_concurrent_callers_get_their_own_results():
    n = 3 * 8192 + 5
    columns = [np.arange(n, dtype=np.float64) * (k + 1) for k in range(8)]

    def call(k):
        expr = f"a * {k} + (a > {k} ? b : -b)"
        return zelvar.query(expr, a=columns[k], b=columns[-1 - k])

    with ThreadPoolExecutor(max_workers=8) as pool:
        results = list(pool.map(call, range(8)))
    for k, result in enumerate(results):
        a, b = columns[k], columns[-1 - k]
        np.testing.assert_array_equal(result, a * k + np.where(a > k, b, -b))


@pytest.mark.skipif(not Path("/proc/self/status").exists(), reason="needs /proc to size the address space")
@not_under_qemu_user("setrlimit's bound on the address space is ignored")
def test_a_result_numpy_cannot_allocate_raises_memory_error(tmp_path):
    output = run_python(
        """
        import resource
        import numpy as np
        import zelvar

        zelvar.query("a", a=np.zeros(1))
        a = np.zeros(1 << 25)  # 256 MiB of address space, untouched
        with open("/proc/self/status") as status:
            used_kib = next(int(line.split()[1]) for line in status if line.startswith("VmSize:"))
        limit = (used_kib << 10) + (64 << 20)
        resource.setrlimit(resource.RLIMIT_AS, (limit, resource.getrlimit(resource.RLIMIT_AS)[1]))
        try:
            zelvar.query("a + 1", a=a)
        except MemoryError:
            print("MemoryError")
        """,
        cwd=tmp_path,
    )
    assert output == "MemoryError"
