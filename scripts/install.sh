#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs what is missing, builds the plugin and the tools, installs the
# plugin where Wireshark loads it (for root: the host's global plugin folder;
# for anyone else: the personal one), checks that the host loads that very
# file, and shows the decode of a sample session. scripts/uninstall.sh
# removes the plugin again.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$kestrom_jobs" --target KestromXml kestrom_synth kestrom_live
cmake --install build

sample=build/kestrom-sample.pcap
scripts/sample.sh "$sample"

# What tshark says on stderr is shown, but for root's "Running as user" notice.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
ts() {
  tshark -r "$sample" "$@" 2>"$errors"
  grep -v '^Running as user' "$errors" >&2 || true
}
first() { ts -Y "$1" -T fields -e frame.number | head -n 1; }
# Long data texts are cut at the terminal's width.
tree_of() {
  echo
  echo "== $1 (frame $2) =="
  ts -Y "frame.number == $2" -V -O ksmxml | cut -c 1-"${COLUMNS:-160}"
}

echo
echo "== The sample session: its Kestrom PDUs, as tshark lists them =="
ts -Y ksmxml
tree_of "A CltInit" "$(first 'kestrom.msg.code == 0x00200000')"
tree_of "An Error" "$(first 'kestrom.msg.code == 0x00100003')"
tree_of "A chunk" "$(first 'kestrom.pdu.seg != 1 && !kestrom.msg.code')"
echo
echo "The sample is $sample. Open it in Wireshark with:  wireshark $sample"
echo "Live traffic on the loopback interface: build/tools/kestrom_live (see README.md)"
