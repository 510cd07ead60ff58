#!/usr/bin/env bash
# An aarch64 Python for qemu-user: build/aarch64-root/root (ROOT) is assembled from
# Debian 12's arm64 packages, unpacked with dpkg -x (the arm64 interpreter cannot be
# installed beside the host's), and build/aarch64-root/python3.11 runs its Python 3.11
# under `qemu-aarch64 -L ROOT`. ROOT's site-packages get NumPy's aarch64 wheel and the
# test suite's dependencies (pyproject.toml's `test` group and the extras' pandas and
# Dask), installed by the host's Python 3.11 for the aarch64 platform, which is faster
# than pip under emulation and needs no pip in ROOT; build/aarch64-root/openmp gets the
# aarch64 libomp of the `openmp` group, which the aarch64 wheel bundles. Safe to run again: it only does what
# is missing. Sourced, it only sets the paths below.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

AARCH64_DIR=$PWD/build/aarch64-root
AARCH64_ROOT=$AARCH64_DIR/root
AARCH64_PYTHON=$AARCH64_DIR/python3.11
# The wheels' folder in ROOT, which the interpreter reaches by its host path (a .pth file
# in Debian's folder for packages installed by hand names it): qemu's -L finds that path
# on the host, so a module's __file__ is a path that the host's tools open too.
AARCH64_SITE=$AARCH64_ROOT/usr/local/lib/python3.11/site-packages
# The platform of the wheels installed into ROOT: pip admits every manylinux tag up to
# this glibc, the wheel's own (ROOT's is Debian 12's 2.36).
AARCH64_WHEEL_PLATFORM=manylinux_2_28_aarch64
[ "${BASH_SOURCE[0]}" = "$0" ] || return 0

# The interpreter with the libraries its standard modules load (ssl, sqlite3, decimal,
# ctypes, curses, readline, dbm, lzma, bz2, uuid and the rest), its headers for the
# extension's build (libpython3.11-dev), and the C and C++ runtimes that NumPy's,
# pandas' and zelvar's binaries link. Every package is arm64's, which apt-get downloads
# once the architecture is added; media-types is arch-independent.
ROOT_PACKAGES=(libc6 gcc-12-base libgcc-s1 libstdc++6 libgomp1 zlib1g libexpat1 libffi8 libssl3 libbz2-1.0
  liblzma5 libzstd1 libsqlite3-0 libcrypt1 libdb5.3 libgdbm6 libncursesw6 libtinfo6 libreadline8 libuuid1
  libnsl2 libtirpc3 libgssapi-krb5-2 libkrb5-3 libk5crypto3 libkrb5support0 libcom-err2 libkeyutils1
  libpython3.11-minimal python3.11-minimal libpython3.11-stdlib libpython3.11 python3.11 libpython3.11-dev)

# qemu-user runs the interpreter; the host's Python 3.11 (.venv-3.11, from setup.sh)
# installs the wheels; make wheel-aarch64 compiles with the cross compiler, whose
# libraries (libc6-dev-arm64-cross, libstdc++-12-dev-arm64-cross) come with it.
source scripts/packages.sh
install_missing aarch64_root qemu-user g++-aarch64-linux-gnu

if [ ! -x "$AARCH64_ROOT/usr/bin/python3.11" ]; then
  if ! dpkg --print-foreign-architectures | grep -qx arm64; then
    echo "aarch64_root: adding Debian's arm64 architecture for apt-get download"
    as_root dpkg --add-architecture arm64
    as_root apt-get update -qq
  fi
  rm -rf "$AARCH64_DIR"
  mkdir -p "$AARCH64_DIR/debs" "$AARCH64_ROOT"
  echo "aarch64_root: downloading ${#ROOT_PACKAGES[@]} arm64 packages"
  (cd "$AARCH64_DIR/debs" && apt-get download -qq "${ROOT_PACKAGES[@]/%/:arm64}" media-types)
  for deb in "$AARCH64_DIR"/debs/*.deb; do dpkg -x "$deb" "$AARCH64_ROOT"; done
  # qemu's -L looks a path up in ROOT first and on the host after, so every folder on the
  # interpreter's path must exist in ROOT, or the host's x86-64 packages would be found.
  mkdir -p "$AARCH64_SITE" "$AARCH64_ROOT/usr/local/lib/python3.11/dist-packages" \
    "$AARCH64_ROOT/usr/lib/python3/dist-packages"
  echo "$AARCH64_SITE" >"$AARCH64_ROOT/usr/local/lib/python3.11/dist-packages/host-site-packages.pth"
fi

# The interpreter as a program of the host: a script, so that a child process the suite
# starts with sys.executable (qemu-user hands an execve to the host's kernel, which has no
# binfmt entry for aarch64 here) runs under qemu too. -0 makes the script the guest's
# argv[0], hence its sys.executable. No user site-packages: the host's would be found.
# qemu by its full path, for children whose environment has no PATH.
cat >"$AARCH64_PYTHON" <<EOF
#!/bin/sh
# Debian 12's arm64 Python 3.11 from $AARCH64_ROOT under qemu-aarch64.
export PYTHONNOUSERSITE=1
exec $(command -v qemu-aarch64) -L "$AARCH64_ROOT" -0 "\$0" "$AARCH64_ROOT/usr/bin/python3.11" "\$@"
EOF
chmod +x "$AARCH64_PYTHON"

# zelvar's own requirements and those of its extras, as pyproject.toml gives them.
project_requirements() {
  .venv-3.11/bin/python -c 'import tomllib
project = tomllib.load(open("pyproject.toml", "rb"))["project"]
print(*project["dependencies"], *(r for extra in project["optional-dependencies"].values() for r in extra))'
}

# The wheels for aarch64, resolved by the host's Python 3.11 so that the dependencies'
# markers see that version. The marker records pyproject.toml's groups as installed.
marker=$AARCH64_DIR/.packages-installed
if [ ! -f "$marker" ] || [ pyproject.toml -nt "$marker" ]; then
  bash scripts/setup.sh 3.11
  echo "aarch64_root: installing NumPy and the test suite's dependencies for aarch64 into ROOT"
  .venv-3.11/bin/python -m pip install -q --no-compile --upgrade --target "$AARCH64_SITE" \
    --platform "$AARCH64_WHEEL_PLATFORM" --python-version 3.11 --implementation cp --abi cp311 --only-binary=:all: \
    $(project_requirements) --group pyproject.toml:test
  # The OpenMP runtime that the aarch64 wheel links and bundles (make wheel-aarch64).
  .venv-3.11/bin/python -m pip install -q --no-compile --upgrade --target "$AARCH64_DIR/openmp" \
    --platform "$AARCH64_WHEEL_PLATFORM" --python-version 3.11 --implementation cp --only-binary=:all: --no-deps \
    --group pyproject.toml:openmp
  touch "$marker"
fi
"$AARCH64_PYTHON" -c 'import platform, sys, numpy, ssl, sqlite3, decimal, ctypes
print("aarch64_root: Python", sys.version.split()[0], "on", platform.machine(), "with NumPy", numpy.__version__)'
