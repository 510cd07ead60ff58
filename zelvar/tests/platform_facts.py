# What the tests need to know of the processor and the C library they run on: <fenv.h>'s
# values, which differ between x86-64 and aarch64, and whether the process runs under
# qemu-user, which emulates neither every system detail nor floating-point traps.
import ctypes
import os
import platform

import pytest

# <fenv.h> of glibc: the exception flags and the rounding modes, per architecture.
_FENV = {
    "x86_64": {"FE_INVALID": 0x01, "FE_DIVBYZERO": 0x04, "FE_OVERFLOW": 0x08, "FE_UNDERFLOW": 0x10,
               "FE_INEXACT": 0x20, "FE_DOWNWARD": 0x400, "FE_UPWARD": 0x800, "FE_TOWARDZERO": 0xC00},
    "aarch64": {"FE_INVALID": 0x01, "FE_DIVBYZERO": 0x02, "FE_OVERFLOW": 0x04, "FE_UNDERFLOW": 0x08,
                "FE_INEXACT": 0x10, "FE_UPWARD": 0x400000, "FE_DOWNWARD": 0x800000, "FE_TOWARDZERO": 0xC00000},
}[platform.machine()]
FE_INVALID = _FENV["FE_INVALID"]
FE_DIVBYZERO = _FENV["FE_DIVBYZERO"]
FE_OVERFLOW = _FENV["FE_OVERFLOW"]
FE_UNDERFLOW = _FENV["FE_UNDERFLOW"]
FE_INEXACT = _FENV["FE_INEXACT"]
FE_ALL_EXCEPT = FE_INVALID | FE_DIVBYZERO | FE_OVERFLOW | FE_UNDERFLOW | FE_INEXACT
FE_TONEAREST = 0
FE_UPWARD = _FENV["FE_UPWARD"]
FE_DOWNWARD = _FENV["FE_DOWNWARD"]
FE_TOWARDZERO = _FENV["FE_TOWARDZERO"]
DIRECTED_ROUNDING = (FE_UPWARD, FE_DOWNWARD, FE_TOWARDZERO)

# The processor tiers of a build for this architecture, lowest first, and the widths of
# its math kernels in lanes.
BUILD_TIERS, KERNEL_LANES = {
    "x86_64": (["baseline", "avx2", "avx512"], {4, 8, 16}),
    "aarch64": (["neon"], {2, 4}),
}[platform.machine()]
# The tests on emulated x86-64 processors test an x86-64 build.
emulates_x86_64 = pytest.mark.skipif(platform.machine() != "x86_64", reason="emulates x86-64 processors")

# qemu-user runs the guest inside its own process, which the kernel names after qemu.
with open("/proc/self/comm") as comm:
    UNDER_QEMU_USER = comm.read().startswith("qemu-")

# The smallest thread stack the C library accepts: 16 KiB on x86-64, 128 KiB on aarch64.
THREAD_STACK_MIN = os.sysconf("SC_THREAD_STACK_MIN")


def _floating_point_traps_exist():
    # aarch64 makes FPCR's trap enables optional: many cores, and qemu, keep them at zero,
    # and glibc's feenableexcept then fails.
    libm = ctypes.CDLL("libm.so.6")
    if libm.feenableexcept(FE_INVALID) == -1:
        return False
    libm.fedisableexcept(FE_INVALID)
    return True


needs_floating_point_traps = pytest.mark.skipif(
    not _floating_point_traps_exist(), reason="this processor has no floating-point traps (feenableexcept fails)")


def not_under_qemu_user(what_it_lacks):
    """Skips a test under qemu-user, which lacks what the reason names."""
    return pytest.mark.skipif(UNDER_QEMU_USER, reason=f"under qemu-user: {what_it_lacks}")
