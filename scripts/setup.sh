#!/usr/bin/env bash
# Prepares this checkout on a fresh machine: system packages, a Python 3.13 virtual
# environment in .venv with the development, benchmark and documentation tools of
# pyproject.toml's dependency groups, and the native build in build/native. `setup.sh demo` prepares only
# what building and running the demonstration needs: the compiler, CMake and Ninja, and
# the `build` group. Safe to run again; it only does what is missing.
set -euo pipefail
cd "$(dirname "$0")/.."

DEMO_ONLY=false
[ "${1:-}" = demo ] && DEMO_ONLY=true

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

find_python313() {
  local candidate
  for candidate in /usr/bin/python3.13 /usr/local/bin/python3.13; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  if command -v pyenv >/dev/null 2>&1; then
    for candidate in "$(pyenv root)"/versions/3.13.*/bin/python3.13; do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  fi
  for candidate in "$HOME"/.pyenv/versions/3.13.*/bin/python3.13; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
}

if [ ! -x .venv/bin/python ]; then
  PYTHON=$(find_python313)
  if [ -z "$PYTHON" ]; then
    echo "setup: no Python 3.13 found; trying Debian's python3.13"
    apt_install python3.13 python3.13-venv python3.13-dev
    PYTHON=$(find_python313)
  fi
  [ -n "$PYTHON" ] || { echo "setup: Python 3.13 is required" >&2; exit 1; }
  echo "setup: creating .venv with $PYTHON"
  # ensurepip would install and compile the interpreter's bundled pip only for it to be
  # replaced below: when the interpreter has a pip of its own, that pip installs a
  # current one into .venv instead, uncompiled, in a third of the time. Without a pip
  # (or with one too old for --python) that step fails, and ensurepip does it.
  if ! { "$PYTHON" -m venv --without-pip .venv &&
          "$PYTHON" -m pip --python .venv/bin/python install -q --no-compile 'pip>=25.1' 2>/dev/null; }; then
    rm -rf .venv
    "$PYTHON" -m venv .venv
  fi
fi

# The extension compiles against the interpreter's headers, which Debian ships apart
# from a python3.13 that was already installed.
if ! .venv/bin/python -c 'import os, sys, sysconfig
sys.exit(not os.path.exists(os.path.join(sysconfig.get_paths()["include"], "Python.h")))'; then
  echo "setup: installing python3.13-dev for the interpreter's headers"
  apt_install python3.13-dev
fi

# The tools are pyproject.toml's dependency groups, which pip reads from 25.1 on. Each
# group's marker says it is installed as pyproject.toml now lists it. Installed without
# byte-compiling: Python compiles each module when it is first imported.
# Asking the installed pip's version costs a tenth of what a pip run that finds nothing to
# do costs, so pip is upgraded only when it is older than that.
pip_reads_groups() {
  .venv/bin/python -c 'import sys; from importlib.metadata import version
sys.exit(tuple(int(part) for part in version("pip").split(".")[:2]) < (25, 1))' 2>/dev/null
}

TOOL_GROUPS=(dev bench docs)
$DEMO_ONLY && TOOL_GROUPS=(build)
for group in "${TOOL_GROUPS[@]}"; do
  marker=.venv/.group-$group-installed
  if [ ! -f "$marker" ] || [ pyproject.toml -nt "$marker" ]; then
    pip_reads_groups || .venv/bin/python -m pip install -q 'pip>=25.1'
    .venv/bin/python -m pip install -q --no-compile --group "$group"
    touch "$marker"
  fi
done

$DEMO_ONLY && exit 0
export PATH="$PWD/.venv/bin:$PATH"
cmake -S . -B build/native -G Ninja -DCMAKE_BUILD_TYPE=Release -DZELVAR_BENCHMARKS=ON >/dev/null
cmake --build build/native
