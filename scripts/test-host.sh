#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs the whole test suite against the Wireshark of another Debian suite,
# then builds that host's package and checks that it installs, loads and
# leaves nothing behind when removed. Everything happens inside a root of
# that suite made with debootstrap in /var/tmp/kestrom-SUITE
# ($KESTROM_HOST_ROOT overrides it), which later runs reuse.
#   scripts/test-host.sh trixie    (Debian 13, Wireshark 4.4)
#   scripts/test-host.sh forky     (Debian testing, Wireshark 4.6)
#   scripts/test-host.sh SUITE --prepare
#   scripts/test-host.sh SUITE --refuses OTHER.deb...
# --prepare only makes (or updates) the root. The last form, after a run,
# checks that the root's apt refuses packages built for other host versions.
# Needs root (debootstrap, chroot); the mirror is the one this machine's apt
# uses.
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/test-host.sh SUITE [--prepare | --refuses OTHER.deb...]"
source "$(dirname "$0")/lib/command.sh"
case "${1:-}" in
  -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;;
  '') command_refuse "no Debian suite given (trixie, forky, ...)" ;;
  -*) command_unknown "$1" ;;
  *[!a-z]*) command_refuse "$1 is not the name of a Debian suite (trixie, forky, ...)" ;;
esac
suite=$1
mode=${2:-}
debs=()
case "$mode" in
  '' | --prepare) [ $# -le 2 ] || command_unknown "$3" ;;
  --refuses)
    [ $# -ge 3 ] || command_refuse "--refuses needs packages"
    # The packages are where the caller is.
    for deb in "${@:3}"; do
      case "$deb" in -*) command_unknown "$deb" ;; esac
      debs+=("$(realpath -m -- "$deb")")
    done ;;
  *) command_unknown "$mode" ;;
esac
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
[ "$(id -u)" -eq 0 ] || { echo "run as root: debootstrap and chroot need it"; exit 2; }
root=${KESTROM_HOST_ROOT:-/var/tmp/kestrom-$suite}

if [ "$mode" = "--refuses" ]; then
  [ -f "$root/.kestrom-ready" ] || { echo "no $suite root: run $(printf '%q' "$PWD/scripts/test-host.sh") $suite first"; exit 2; }
  rm -rf "$root/tmp/kestrom-refuses"; mkdir -p "$root/tmp/kestrom-refuses"
  cp scripts/check-package.sh "$root/tmp/kestrom-refuses/"
  mkdir -p "$root/tmp/kestrom-refuses/lib"
  cp scripts/lib/command.sh "$root/tmp/kestrom-refuses/lib/"
  others=()
  for deb in "${debs[@]}"; do
    name=$((${#others[@]} + 1))-$(basename "$deb")
    cp "$deb" "$root/tmp/kestrom-refuses/$name"
    others+=("/tmp/kestrom-refuses/$name")
  done
  echo "$suite: $(chroot "$root" tshark -v 2>/dev/null | head -n 1)"
  exec chroot "$root" /tmp/kestrom-refuses/check-package.sh --refuses "${others[@]}"
fi

# The Debian mirror that this machine's own apt configuration names.
mirror=$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources || true
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list || true
  } | awk '$1 == "URIs:" {print $2} $1 == "deb" {print $2}' | grep -v -- '-security' | head -n 1)
[ -n "$mirror" ] || { echo "no Debian mirror in the apt configuration"; exit 2; }

# What the build, the tests and the package need inside the root.
packages="$(scripts/install-deps.sh --list --tests --package) ca-certificates"
start=$(date +%s)
if [ ! -f "$root/.kestrom-ready" ] || [ "$(cat "$root/.kestrom-ready")" != "$packages" ]; then
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
  fi
  if [ ! -f "$root/.kestrom-bootstrapped" ]; then
    # A root left mounted by a run that was killed must not be emptied.
    if findmnt -rn -o TARGET | grep -q "^$root/"; then
      echo "$root has mounts left (findmnt | grep $root): unmount them first"; exit 1
    fi
    rm -rf --one-file-system "$root"
    # An older debootstrap may not know a newer suite's name: the suites
    # after the stable one are all made the way unstable is.
    script=/usr/share/debootstrap/scripts/$suite
    [ -e "$script" ] || script=/usr/share/debootstrap/scripts/sid
    debootstrap --variant=minbase "$suite" "$root" "$mirror" "$script"
    touch "$root/.kestrom-bootstrapped"
  fi
  # A testing suite's Release file is valid for a few days only; a mirror
  # that is a snapshot serves it expired, and then only the date is wrong.
  if ! chroot "$root" apt-get update -q 2>&1 | tee "$root/.kestrom-update.log" ||
     grep -q "is expired" "$root/.kestrom-update.log"; then
    grep -q "is expired" "$root/.kestrom-update.log" || exit 1
    echo "the mirror's $suite Release file has expired: this root does not check its date"
    echo 'Acquire::Check-Valid-Until "false";' > "$root/etc/apt/apt.conf.d/99no-valid-until"
    chroot "$root" apt-get update -q
  fi
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $packages
  echo "$packages" > "$root/.kestrom-ready"
fi
echo "$suite root ready in $(( $(date +%s) - start )) s: $(chroot "$root" tshark -v 2>/dev/null | head -n 1)"
[ "$mode" != "--prepare" ] || exit 0

mounted=()
cleanup() { for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done; }
trap cleanup EXIT
for m in proc dev dev/pts; do
  mountpoint -q "$root/$m" || { mount --bind "/$m" "$root/$m"; mounted+=("$root/$m"); }
done

# A clean copy of the tracked sources, built and tested inside the root.
rm -rf "$root/src/kestrom"; mkdir -p "$root/src/kestrom"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$root/src/kestrom"
chroot "$root" env KESTROM_JOBS="$kestrom_jobs" bash -c 'cd /src/kestrom &&
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_BUILD_TESTS=ON -DKESTROM_BENCH=ON &&
  cmake --build build -j"$KESTROM_JOBS" &&
  (cd build && ctest -j"$KESTROM_JOBS" --output-on-failure) &&
  scripts/package.sh && scripts/check-package.sh build/kestrom-xml_*.deb'
