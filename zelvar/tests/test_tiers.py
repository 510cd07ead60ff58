"""Every processor tier gives the same bits: a battery of the vector code's paths (column
loops, conditionals, the math functions, reductions, conversions of other element types,
results streamed past the cache, errors), run in a child process at each tier this
machine offers (ZELVAR_TIER) and on emulated processors, against the top tier's output."""

import os
import shutil
import subprocess
import sys

import pytest
from platform_facts import BUILD_TIERS, emulates_x86_64

import zelvar

BATTERY = """
import ctypes, ctypes.util, hashlib, numpy as np, zelvar

def digest(value):
    return hashlib.sha256(np.asarray(value).tobytes()).hexdigest()[:16]

rng = np.random.default_rng(11)
special = [0.0, -0.0, 0.3, -0.3, 0.5, -0.5, 1.5, -1.5, 2.5, -2.5, 4503599627370495.5, -4503599627370497.0,
           2.0**51, 2.0**63, -2.0**63, 2.0**64, 1e300, -1e300, 5e-324, -2.2e-308, np.inf, -np.inf, np.nan]
x = np.concatenate([special, rng.uniform(-4, 4, 3000), rng.integers(-99, 99, 1000).astype(float),
                    rng.integers(0, 2**64, 1000, dtype=np.uint64).view(np.float64)])
y, z = np.roll(x, 7), np.roll(x, 13)
variables = {"x": x, "y": y, "z": z}
print(zelvar.build_info()["tier"])
for expr in [
    "x*2+y", "x-y*z", "x/(y*y+1)", "x%3", "floor(x)", "ceil(x)", "round(x)", "sqrt(x)", "abs(x)", "-x", "!x", "~x",
    "x&3", "x|min(y,1e18)", "x^y", "x<<3", "x>>y", "(x<y)&(y<z)", "x==y", "x!=y", "x<=y", "x>=y",
    "min(x,y,z,0)", "max(z,y,x,-0)", "x > 0 ? floor(y) : ceil(z)", "x && y || z", "x > 0 && 1/x > 2",
    "sqrt(x*x+y*y)", "pow(floor(x), 1) + x", "a+b+c+d",
]:
    values = dict(variables, a=x, b=y, c=z, d=x)
    print(expr, digest(zelvar.evaluate(expr, values)))
# The math functions give the bits of the C library loaded beside them, which is another
# build on processors without FMA: the lines say whether they do, not the bits.
libm = ctypes.CDLL(ctypes.util.find_library("m"))
for name, arguments in [("exp", 1), ("log", 1), ("log10", 1), ("pow", 2), ("sin", 1), ("cos", 1), ("tan", 1),
                        ("asin", 1), ("acos", 1), ("atan", 1)]:
    function = getattr(libm, name)
    function.restype, function.argtypes = ctypes.c_double, [ctypes.c_double] * arguments
    operands = (x, y)[:arguments]
    got = zelvar.evaluate(f"{name}({', '.join('xy'[:arguments])})", variables)
    want = np.array([function(*map(float, values)) for values in zip(*operands)])
    print(name, "the C library's bits" if got.tobytes() == want.tobytes() else digest(got))
finite = np.where(np.isfinite(x), x, 0.5)
square = finite[:4900].reshape(70, 70)
for reduce in (zelvar.sum, zelvar.min, zelvar.max, zelvar.count, zelvar.any, zelvar.all):
    print(reduce.__name__, digest(reduce("x*1.5 - 2", variables)), digest(reduce("a*0.5", {"a": finite})))
    for axis in (None, 0, 1):
        print(reduce.__name__, axis, digest(reduce("a*1.5 - 2", {"a": square}, axis=axis)))
integers = rng.integers(-2**62, 2**62, 4099)
small = np.clip(finite, -6e4, 6e4)
narrow = [("float32", small.astype(np.float32)), ("float16", small.astype(np.float16))]
for name, a in [("int64", integers), ("int32", integers.astype(np.int32)), ("uint64", integers.view(np.uint64)),
                *narrow, ("bool", x > 0), ("swapped", finite.astype(">f8")), ("strided", finite[::3])]:
    print(name, digest(zelvar.evaluate("a*1", {"a": a})), digest(zelvar.sum("a", {"a": a})))
large = np.repeat(x, 2**24 // x.size + 1)[: 2**24]
print("streamed", digest(zelvar.evaluate("large*3+1", {"large": large})),
      digest(zelvar.evaluate("large*3+1", {"large": large}, dtype=np.float32)))
for expr in ["x / (y*0)", "x % (y*0)"]:
    try:
        zelvar.evaluate(expr, variables)
    except RuntimeError as error:
        print(expr, type(error).__name__, error)
"""


def run_battery(tmp_path, command, environment=None):
    completed = subprocess.run(
        [*command, sys.executable, "-c", BATTERY],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=1200,
        env={**os.environ, **(environment or {})},
    )
    assert completed.returncode == 0, completed.stderr[-2000:]
    return completed.stdout.splitlines()


@pytest.fixture(scope="module")
def top_tier(tmp_path_factory):
    """The battery's output at the highest tier this processor offers."""
    environment = {key: value for key, value in os.environ.items() if key != "ZELVAR_TIER"}
    completed = subprocess.run(
        [sys.executable, "-c", BATTERY],
        cwd=tmp_path_factory.mktemp("top"),
        capture_output=True,
        text=True,
        timeout=600,
        env=environment,
    )
    assert completed.returncode == 0, completed.stderr[-2000:]
    return completed.stdout.splitlines()


def expect_same_bits(lines, top, tier):
    assert lines[0] == tier
    assert len(lines) == len(top)
    for mine, theirs in zip(lines[1:], top[1:], strict=True):
        assert mine == theirs


@pytest.mark.parametrize("tier", BUILD_TIERS)
def test_every_tier_of_this_processor_gives_the_top_tiers_bits(tmp_path, top_tier, tier):
    if tier not in zelvar.build_info()["processor_tiers"]:
        pytest.skip(f"this processor lacks the {tier} tier")
    expect_same_bits(run_battery(tmp_path, [], {"ZELVAR_TIER": tier}), top_tier, tier)


# The emulator's models: SandyBridge has AVX without AVX2, Haswell AVX2 and FMA and
# nothing wider. It runs AVX-512 code not at all.
@emulates_x86_64
@pytest.mark.skipif(shutil.which("qemu-x86_64") is None, reason="needs qemu-x86_64 (Debian's qemu-user)")
@pytest.mark.parametrize(("processor", "tier"), [("SandyBridge", "baseline"), ("Haswell-noTSX", "avx2")])
def test_an_emulated_processor_gives_the_top_tiers_bits(tmp_path, top_tier, processor, tier):
    environment = {key: value for key, value in os.environ.items() if key != "ZELVAR_TIER"}
    completed = subprocess.run(
        ["qemu-x86_64", "-cpu", processor, sys.executable, "-c", BATTERY],
        cwd=tmp_path,
        capture_output=True,
        text=True,
        timeout=1200,
        env=environment,
    )
    assert completed.returncode == 0, completed.stderr[-2000:]
    expect_same_bits(completed.stdout.splitlines(), top_tier, tier)
