# Debian package helpers shared by the set-up scripts; sourced, not run.

# Installs the given packages with apt-get (through sudo when not root).
apt_install() {
  local SUDO=""
  [ "$(id -u)" -eq 0 ] || SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "$@" >/dev/null
}

# Installs those of the given packages that are missing; the first argument names the caller.
install_missing() {
  local caller=$1 package missing=()
  shift
  for package in "$@"; do
    dpkg -s "$package" >/dev/null 2>&1 || missing+=("$package")
  done
  if [ ${#missing[@]} -gt 0 ]; then
    echo "$caller: installing ${missing[*]}"
    apt_install "${missing[@]}"
  fi
}
