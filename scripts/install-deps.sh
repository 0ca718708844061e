#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that are missing, with sudo when not root.
#   scripts/install-deps.sh [--tests] [--package] [--gui] [--bench] [--list] [--log FILE]
#   scripts/install-deps.sh --gui-package
# Without options: what building the plugin (with Debian's hardening flags,
# from dpkg-dev), the sample and the tools needs, and GNU parallel, which
# kestrom_tshark runs its jobs with. --tests adds what the test suites need
# (nlohmann's JSON for the sharkd test, man-db for the manual page's,
# devscripts for hardening-check, rsync for kestrom_tshark --sshlogin),
# --package what making the Debian package needs (debhelper, lintian),
# --gui the Wireshark window, --bench what bench/benchmark.sh runs (GNU
# time, valgrind, gnuplot for its chart). --list only prints the package
# names; --gui-package prints the name of the package with the Wireshark
# window on this Debian release.
# --log appends apt's output to FILE instead of showing it.
# When packages are missing and cannot be installed (not root, no sudo, or
# sudo refused), prints the apt-get line for an administrator and exits 3.
# KESTROM_UID stands in for `id -u`, KESTROM_OS_RELEASE for /etc/os-release
# (the installer's tests set them).
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/install-deps.sh [--tests] [--package] [--gui] [--bench] [--list] [--log FILE] | --gui-package"

# The Wireshark window is wireshark-qt up to Debian 12 (whose wireshark
# only depends on it); from Debian 13 on, the package wireshark is the window.
gui_package() {
  local release
  # shellcheck disable=SC1090 # the release file, or the tests' stand-in
  release=$(. "${KESTROM_OS_RELEASE:-/etc/os-release}" && echo "${VERSION_ID:-}")
  case "${release%%.*}" in
    1[0-2]) echo wireshark-qt ;;
    *) echo wireshark ;;
  esac
}

packages=(cmake g++ make pkg-config dpkg-dev tshark libwireshark-dev wireshark-dev libpcap-dev parallel)
list='' log=''
while [ $# -gt 0 ]; do
  case "$1" in
    --tests) packages+=(libpugixml-dev libgtest-dev nlohmann-json3-dev man-db devscripts rsync) ;;
    --package) packages+=(dpkg-dev build-essential debhelper lintian devscripts) ;;
    --gui) packages+=("$(gui_package)") ;;
    --bench) packages+=(time valgrind gnuplot-nox) ;;
    --gui-package) gui_package; exit 0 ;;
    -h | --help) awk 'NR <= 2 {next} !/^#/ {exit} {sub(/^# ?/, ""); print}' "$0"; echo "$usage"; exit 0 ;;
    --list) list=1 ;;
    --log)
      [ $# -ge 2 ] || { echo "install-deps: --log needs a value" >&2; echo "$usage" >&2; exit 2; }
      log=$2; shift ;;
    -*) echo "install-deps: unknown option $1" >&2; echo "$usage" >&2; exit 2 ;;
    *) echo "install-deps: unexpected argument $1" >&2; echo "$usage" >&2; exit 2 ;;
  esac
  shift
done
# Each name once, in the order given.
mapfile -t packages < <(printf '%s\n' "${packages[@]}" | awk '!seen[$0]++')
if [ -n "$list" ]; then
  echo "${packages[*]}"
  exit 0
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

admin_line="apt-get install --no-install-recommends ${missing[*]}"
give_up() {
  {
    echo "install-deps: missing Debian packages: ${missing[*]}"
    echo "install-deps: $1"
    echo "Ask an administrator to run, as root:"
    echo "  $admin_line"
    echo "then run this command again."
  } >&2
  exit 3
}

sudo=()
if [ "${KESTROM_UID:-$(id -u)}" -ne 0 ]; then
  command -v sudo >/dev/null || give_up "cannot install them: you are not root and there is no sudo."
  sudo=(sudo)
fi
# apt's output, to the log when there is one.
apt() {
  if [ -n "$log" ]; then
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@" >>"$log" 2>&1
  else
    "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get "$@"
  fi
}
seen=
[ -z "$log" ] || seen=" (apt-get's output: $log)"
echo "install-deps: installing ${missing[*]}$seen"
# tshark's package asks whether ordinary users may capture; take its default.
apt update -q || give_up "apt-get update failed${sudo:+ under sudo}$seen."
apt install -y -q --no-install-recommends "${missing[@]}" ||
  give_up "apt-get install failed${sudo:+ under sudo}$seen."
