#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Runs tshark under valgrind memcheck over a synthesised session, with the
# plugin of this build, in one pass and in two, and reports the errors whose
# stacks reach our plugin. Exits non-zero if there is any.
#   scripts/memcheck.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/memcheck.sh"
source "$(dirname "$0")/lib/command.sh"
command_no_arguments "$@"
cd "$(dirname "$0")/.."
source scripts/lib/host.sh
command -v valgrind >/dev/null || { echo "needs valgrind (apt-get install valgrind)"; exit 2; }

work=$(mktemp -d /tmp/kestrom-memcheck-XXXXXX)
trap 'rm -rf "$work"' EXIT
chmod 755 "$work"
stage_plugin build/plugins/Kestrom/KestromXml.so "$work/plugins"
mkdir -p "$work/home" "$work/extcap" "$work/logs"; chmod 777 "$work/logs"
build/tools/kestrom_synth --output "$work/session.pcap" --connections 3 --messages 30 \
  --flags read,write,encrypt --mss 700 2>/dev/null
chmod 644 "$work/session.pcap"

status=0
for passes in "" "-2"; do
  log="$work/logs/memcheck$passes.log"
  WIRESHARK_PLUGIN_DIR="$work/plugins" WIRESHARK_EXTCAP_DIR="$work/extcap" HOME="$work/home" \
    G_SLICE=always-malloc "${as_user[@]}" valgrind --tool=memcheck --error-limit=no \
    --num-callers=30 --log-file="$log" tshark -r "$work/session.pcap" $passes -V >/dev/null 2>&1 || true
  errors=$(grep -E "ERROR SUMMARY" "$log" | tail -1)
  ours=$(awk '/^==[0-9]+== [A-Z]/ {block=""} {block = block "\n" $0} /KestromXml/ {print block; block=""}' "$log" | grep -c "KestromXml" || true)
  echo "memcheck ${passes:-(one pass)}: $errors; error stacks through KestromXml.so: $ours"
  if [ "$ours" -ne 0 ]; then
    status=1
    grep -B5 -A25 "KestromXml" "$log" | head -80
  fi
done
exit $status
