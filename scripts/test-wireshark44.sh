#!/usr/bin/env bash
# Builds the plugin against Wireshark 4.4 and runs the whole test suite with
# it, inside a Debian 13 (trixie) root made with debootstrap. The root is
# kept in $KESTROM_TRIXIE_ROOT (default /var/tmp/kestrom-trixie) and reused.
# Needs root (debootstrap, chroot); the mirror is the one this machine's apt
# uses.
set -euo pipefail
cd "$(dirname "$0")/.."
[ "$(id -u)" -eq 0 ] || { echo "run as root: debootstrap and chroot need it"; exit 2; }
root=${KESTROM_TRIXIE_ROOT:-/var/tmp/kestrom-trixie}

# The Debian mirror that this machine's own apt configuration names.
mirror=$(
  { grep -hs '^URIs:' /etc/apt/sources.list.d/*.sources || true
    grep -hs '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list || true
  } | awk '$1 == "URIs:" {print $2} $1 == "deb" {print $2}' | grep -v -- '-security' | head -n 1)
[ -n "$mirror" ] || { echo "no Debian mirror in the apt configuration"; exit 2; }

packages="cmake g++ make pkg-config tshark libwireshark-dev wireshark-dev libpcap-dev libpugixml-dev libgtest-dev ca-certificates"
start=$(date +%s)
if [ ! -f "$root/.kestrom-ready" ]; then
  if ! command -v debootstrap >/dev/null; then
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q debootstrap
  fi
  rm -rf "$root"
  debootstrap --variant=minbase trixie "$root" "$mirror"
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get update -q
  chroot "$root" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends $packages
  touch "$root/.kestrom-ready"
fi
echo "trixie root ready in $(( $(date +%s) - start )) s: $(chroot "$root" tshark -v 2>/dev/null | head -n 1)"

mounted=()
cleanup() { for m in "${mounted[@]}"; do umount -l "$m" 2>/dev/null || true; done; }
trap cleanup EXIT
for m in proc dev dev/pts; do
  mountpoint -q "$root/$m" || { mount --bind "/$m" "$root/$m"; mounted+=("$root/$m"); }
done

# A clean copy of the tracked sources, built and tested inside the root.
rm -rf "$root/src/kestrom"; mkdir -p "$root/src/kestrom"
git ls-files -z | tar --null -T - -cf - | tar -xf - -C "$root/src/kestrom"
chroot "$root" bash -c 'cd /src/kestrom &&
  cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_BUILD_TESTS=ON &&
  cmake --build build -j"$(nproc)" &&
  cd build && ctest -j"$(nproc)" --output-on-failure'
