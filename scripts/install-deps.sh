#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that are missing, with sudo when not root.
#   scripts/install-deps.sh [--tests] [--package] [--bench] [--list]
# Without options: what building the plugin, the sample and the tools needs.
# --tests adds what the test suites need, --package what making the Debian
# package needs, --bench what scripts/benchmark.sh runs (GNU time, valgrind,
# gnuplot for its chart). --list only prints the package names.
# When packages are missing and cannot be installed (not root, no sudo, or
# sudo refused), prints the apt-get line for an administrator and exits 3.
# KESTROM_UID stands in for `id -u` (the installer's tests set it).
set -euo pipefail

packages=(cmake g++ make pkg-config tshark libwireshark-dev wireshark-dev libpcap-dev)
list=
for arg in "$@"; do
  case "$arg" in
    --tests) packages+=(libpugixml-dev libgtest-dev) ;;
    --package) packages+=(dpkg-dev) ;;
    --bench) packages+=(time valgrind gnuplot-nox) ;;
    --list) list=1 ;;
    *) echo "install-deps: unknown option $arg" >&2; exit 2 ;;
  esac
done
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
echo "Installing: ${missing[*]}"
# tshark's package asks whether ordinary users may capture; take its default.
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q ||
  give_up "apt-get update failed${sudo:+ under sudo}."
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" ||
  give_up "apt-get install failed${sudo:+ under sudo}."
