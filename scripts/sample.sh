#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the sample session that the README describes and its examples are
# tried on: three connections, the last of which announces encryption and
# compression, each with XML messages, a chunked document, keep-alives and
# an error.
#   scripts/sample.sh [FILE]     (default build/kestrom-sample.pcap)
set -euo pipefail
cd "$(dirname "$0")/.."
synth=${KESTROM_SYNTH:-build/tools/kestrom_synth}
"$synth" --output "${1:-build/kestrom-sample.pcap}" --connections 3 --encrypted 1 \
  --messages 10 --document 70000
