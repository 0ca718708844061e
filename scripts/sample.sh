#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Writes the sample session that the README describes and its examples are
# tried on: three connections, the last of which announces encryption and
# compression, each with XML messages, a chunked document, keep-alives and
# an error.
#   scripts/sample.sh [FILE]     (default build/kestrom-sample.pcap of the clone)
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/sample.sh [FILE]"
source "$(dirname "$0")/lib/command.sh"
case "${1:-}" in
  -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;;
  -*) command_unknown "$1" ;;
esac
[ $# -le 1 ] || command_unknown "$2"
# FILE is where the caller is; the default, in the clone.
output=${1:+$(realpath -m -- "$1")}
cd "$(dirname "$0")/.."
synth=${KESTROM_SYNTH:-build/tools/kestrom_synth}
"$synth" --output "${output:-build/kestrom-sample.pcap}" --connections 3 --encrypted 1 \
  --messages 10 --document 70000
