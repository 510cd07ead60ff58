# The Pythons the checkout builds for, shared by the set-up scripts and the Makefile;
# sourced, not run, and plain POSIX sh, since make's shell reads it too.

# The Python of .venv, which `make test` and the C++ tests' set-up use.
DEFAULT_PYTHON_VERSION=3.13

# The environment of a minor version: .venv for the default, .venv-3.11 for 3.11.
venv_of() {
  if [ "$1" = "$DEFAULT_PYTHON_VERSION" ]; then echo .venv; else echo ".venv-$1"; fi
}

# An interpreter of the minor version: the system's first, then pyenv's newest release of
# it (3.13.10 before 3.13.9); nothing when there is none.
find_python() {
  for candidate in "/usr/bin/python$1" "/usr/local/bin/python$1"; do
    [ -x "$candidate" ] && { echo "$candidate"; return; }
  done
  for root in $(command -v pyenv >/dev/null 2>&1 && pyenv root) "$HOME/.pyenv"; do
    for candidate in $(printf '%s\n' "$root"/versions/"$1".*/bin/python"$1" | sort -rV); do
      [ -x "$candidate" ] && { echo "$candidate"; return; }
    done
  done
}
