#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# What Debian's hardening flags cost per PDU: the benchmark's 10 000-message
# capture (kestrom_synth, seed 1) decoded by tshark under callgrind with two
# builds of the plugin, without a tree (the packet list) and with the full
# tree (-V), one run each (callgrind counts instructions, which do not vary
# from run to run). Prints the instructions per PDU of each and the
# difference.
#   bench/hardening-cost.sh PLAIN.so HARDENED.so
# For example, with a build without the flags beside build/:
#   cmake -S . -B build-plain -DKESTROM_HARDEN=OFF -DKESTROM_BUILD_TESTS=OFF
#   cmake --build build-plain --target KestromXml
#   bench/hardening-cost.sh build-plain/plugins/Kestrom/KestromXml.so build/plugins/Kestrom/KestromXml.so
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: bench/hardening-cost.sh PLAIN.so HARDENED.so"
case "${1:-}" in -h | --help) sed -n '3,13s/^# \{0,1\}//p' "$0"; echo "$usage"; exit 0 ;; esac
[ $# -eq 2 ] && [ -f "$1" ] && [ -f "$2" ] || { echo "$usage" >&2; exit 2; }
plain=$(realpath "$1") hardened=$(realpath "$2")
cd "$(dirname "$0")/.."
source scripts/lib/host.sh
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)" >&2; exit 2; }
work=$(mktemp -d /tmp/kestrom-hardening-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
build/tools/kestrom_synth --output "$work/session.pcap" --messages 1250 --mss 1460 --connections 8 \
  --size 60-600 --document 100000 --document-every 1000 --seed 1 2>"$work/synth.txt"
pdus=$(sed -n 's/.*wrote \([0-9]*\) PDUs.*/\1/p' "$work/synth.txt")
chmod 644 "$work/session.pcap"
for build in plain hardened; do
  stage_plugin "${!build}" "$work/$build/plugins"
  mkdir -p "$work/$build/home"
done
chmod -R a+rwX "$work"
run() { # BUILD MODE ARGS...
  local build=$1 mode=$2; shift 2
  WIRESHARK_PLUGIN_DIR="$work/$build/plugins" HOME="$work/$build/home" "${as_user[@]}" \
    valgrind --tool=callgrind --callgrind-out-file="$work/$build.$mode.out" \
    tshark -r "$work/session.pcap" "$@" >/dev/null 2>"$work/$build.$mode.log" ||
    { cat "$work/$build.$mode.log"; exit 1; }
}
for build in plain hardened; do
  run "$build" list &
  run "$build" full -V &
done
wait
echo "capture: $pdus PDUs (10 000 messages, 8 connections, seed 1)"
printf '%-6s %14s %14s %10s\n' mode plain hardened "+ per PDU"
for mode in list full; do
  a=$(awk '/^totals:/ {print $2}' "$work/plain.$mode.out")
  b=$(awk '/^totals:/ {print $2}' "$work/hardened.$mode.out")
  awk -v m="$mode" -v a="$a" -v b="$b" -v n="$pdus" \
    'BEGIN {printf "%-6s %14.1f %14.1f %10.1f   (instructions per PDU, thousands: %.2f %.2f)\n", m, a / n, b / n, (b - a) / n, a / n / 1000, b / n / 1000}'
done
