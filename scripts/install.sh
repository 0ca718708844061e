#!/usr/bin/env bash
# Installs what is missing, builds the plugin, installs it where Wireshark
# loads it (for root: the host's global plugin folder; for anyone else: the
# personal one), and decodes a sample session with it.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build build -j"$(nproc)" --target KestromXml kestrom_sample
cmake --install build

sample=build/kestrom-sample.pcap
build/tools/kestrom_sample "$sample"
echo
echo "== The sample session, as tshark decodes it =="
tshark -r "$sample" -Y ksmxml 2>/dev/null
echo
echo "Open the same file in Wireshark:  wireshark $sample"
