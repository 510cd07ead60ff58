#!/usr/bin/env bash
# Prepares this checkout on a fresh machine: system packages, a Python 3.13 virtual
# environment in .venv with the development, benchmark and documentation tools of
# pyproject.toml's dependency groups, and the native build in build/native. `setup.sh demo` prepares only
# what building and running the demonstration needs: the compiler, CMake and Ninja, and
# the `build` group. `setup.sh 3.11` prepares the same tools for another minor version of
# Python in .venv-3.11, without the native build, whose C++ tests involve no Python.
# Safe to run again; it only does what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

source scripts/pythons.sh
DEMO_ONLY=false
VERSION=$DEFAULT_PYTHON_VERSION
case "${1:-}" in
  "") ;;
  demo) DEMO_ONLY=true ;;
  3.[0-9]*) VERSION=$1 ;;
  *) echo "usage: setup.sh [demo | 3.MINOR]" >&2; exit 2 ;;
esac
VENV=$(venv_of "$VERSION")

# qemu-user runs the import test on emulated processors without AVX2 or BMI2. The
# demonstration builds with Debian's CMake and Ninja, which cost nothing to install where
# they are present, where the PyPI packages take a third of the demonstration's set-up.
SYSTEM_PACKAGES=(g++ make libfast-float-dev libxbyak-dev)
if $DEMO_ONLY; then
  SYSTEM_PACKAGES+=(cmake ninja-build)
else
  SYSTEM_PACKAGES+=(libgtest-dev libbenchmark-dev qemu-user)
fi

source scripts/packages.sh
install_missing setup "${SYSTEM_PACKAGES[@]}"

if [ ! -x $VENV/bin/python ]; then
  PYTHON=$(find_python "$VERSION")
  if [ -z "$PYTHON" ]; then
    echo "setup: no Python $VERSION found; trying Debian's python$VERSION"
    apt_install python$VERSION python$VERSION-venv python$VERSION-dev
    PYTHON=$(find_python "$VERSION")
  fi
  [ -n "$PYTHON" ] || { echo "setup: Python $VERSION is required" >&2; exit 1; }
  echo "setup: creating $VENV with $PYTHON"
  # ensurepip would install and compile the interpreter's bundled pip only for it to be
  # replaced below: when the interpreter has a pip of its own, that pip installs a
  # current one into the environment instead, uncompiled, in a third of the time. Without a pip
  # (or with one too old for --python) that step fails, and ensurepip does it.
  if ! { "$PYTHON" -m venv --without-pip $VENV &&
          "$PYTHON" -m pip --python $VENV/bin/python install -q --no-compile 'pip>=25.1' 2>/dev/null; }; then
    rm -rf $VENV
    "$PYTHON" -m venv $VENV
  fi
fi

# The extension compiles against the interpreter's headers, which Debian ships apart
# from a python3.X that was already installed.
if ! $VENV/bin/python -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  echo "setup: installing python$VERSION-dev for the interpreter's headers"
  apt_install python$VERSION-dev
fi

# The tools are pyproject.toml's dependency groups, which pip reads from 25.1 on. Each
# group's marker says it is installed as pyproject.toml now lists it. Installed without
# byte-compiling: Python compiles each module when it is first imported.
# Asking the installed pip's version costs a tenth of what a pip run that finds nothing to
# do costs, so pip is upgraded only when it is older than that.
pip_reads_groups() {
  $VENV/bin/python -c 'import sys; from importlib.metadata import version
sys.exit(tuple(int(part) for part in version("pip").split(".")[:2]) < (25, 1))' 2>/dev/null
}

TOOL_GROUPS=(dev bench docs)
$DEMO_ONLY && TOOL_GROUPS=(build)
for group in "${TOOL_GROUPS[@]}"; do
  marker=$VENV/.group-$group-installed
  if [ ! -f "$marker" ] || [ pyproject.toml -nt "$marker" ]; then
    pip_reads_groups || $VENV/bin/python -m pip install -q 'pip>=25.1'
    $VENV/bin/python -m pip install -q --no-compile --group "$group"
    touch "$marker"
  fi
done

$DEMO_ONLY && exit 0
[ "$VENV" = .venv ] || exit 0
export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVAR_BENCHMARKS=ON >/dev/null
cmake --build build/native
