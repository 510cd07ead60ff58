# Debian package helpers shared by the set-up scripts; sourced, not run.

# Runs the command as root: through sudo when not root already.
as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

# Installs the given packages with apt-get.
apt_install() {
  as_root apt-get update -qq
  DEBIAN_FRONTEND=noninteractive as_root apt-get install -y -qq "$@" >/dev/null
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
