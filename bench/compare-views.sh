#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Decodes the same captures with two builds of the plugin and requires every
# view to be byte-identical: the plain list, -V, -T fields, a display filter,
# two passes, the expert statistics, the statistics tree (two at once, one
# filtered), kestrom_tshark's parts tree, PDML and Export Objects. For
# changes that must not change any output (speed work), and to show what a
# change of behaviour changed. Not part of the build or the test suite.
#
#   bench/compare-views.sh BEFORE.so AFTER.so [CAPTURE ...]
#
# Without captures it makes its own from build/tools: a clean synthesised
# session (with an encrypted connection), the same from two frames in
# mid-connection on, the same cut by snapshot lengths that end frames
# inside headers and bodies, and damaged ones from
# kestrom_mutate (header fields rewritten, PDUs cut, TCP damage). Prints one
# line per capture and view and exits 1 if any differs, leaving both
# outputs in the work folder (KESTROM_COMPARE_DIR, build/compare-views).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/host.sh

[ $# -ge 2 ] || { sed -n '3,16p' "$0"; exit 2; }
before=$1 after=$2
shift 2
work=${KESTROM_COMPARE_DIR:-build/compare-views}
rm -rf "$work"
mkdir -p "$work/home" "$work/extcap"
chmod 755 "$work" "$work/home" "$work/extcap"
stage_plugin "$before" "$work/before"
stage_plugin "$after" "$work/after"

captures=("$@")
if [ ${#captures[@]} -eq 0 ]; then
  for t in kestrom_synth kestrom_mutate; do
    [ -x "build/tools/$t" ] || { echo "build first: build/tools/$t is missing (scripts/test.sh)"; exit 2; }
  done
  build/tools/kestrom_synth --output "$work/clean.pcap" --connections 4 --messages 300 \
    --size 1-700 --document 70000 --document-every 60 --encrypted 1 --seed 3 2>/dev/null
  captures=("$work/clean.pcap")
  # Captures that start in mid-connection, inside transfers and between them.
  for from in 500 2000; do
    editcap -r "$work/clean.pcap" "$work/mid$from.pcap" "$from-999999999"
    captures+=("$work/mid$from.pcap")
  done
  # Frames of 54 bytes of headers: 10 to 146 bytes of payload are kept.
  for snap in 64 68 70 72 84 200; do
    editcap -s "$snap" "$work/clean.pcap" "$work/snap$snap.pcap"
    captures+=("$work/snap$snap.pcap")
  done
  for shape in single many flags chunks errors; do
    build/tools/kestrom_mutate --output "$work/mutate-$shape.pcap" --seed 11 --shape "$shape" \
      --rate 150 --tcp-damage 40 >/dev/null 2>&1
    captures+=("$work/mutate-$shape.pcap")
  done
  chmod 644 "$work"/*.pcap
fi

fields="-T fields -E occurrence=a -e frame.number -e _ws.col.Info -e kestrom.pdu.seq -e kestrom.pdu.len
  -e kestrom.pdu.seg -e kestrom.msg.code -e kestrom.data -e kestrom.data.bytes -e kestrom.err.num
  -e _ws.expert.message -e _ws.malformed"
views=(
  "plain|"
  "full|-V"
  "fields|$fields"
  "filter|-Y kestrom.msg.code==0x03000000 || _ws.expert || _ws.malformed"
  "two-pass|-2"
  "two-pass-full|-2 -V"
  "two-pass-filter|-2 -Y kestrom.data contains \"card\" || kestrom.pdu.len > 1000"
  "expert|-q -z expert"
  "statistics|-q -z ksmxml,tree -z ksmxml,tree,tcp.stream==1"
  "statistics-two-pass|-2 -q -z ksmxml,tree"
  "parts|-q -z ksmxml,parts -z ksmxml,parts,tcp.stream==1"
  "pdml|-T pdml"
  "objects|-q --export-objects ksmxml"
)

run() { # BUILD CAPTURE ARGS...
  local build=$1 capture=$2
  shift 2
  WIRESHARK_PLUGIN_DIR="$work/$build" WIRESHARK_EXTCAP_DIR="$work/extcap" HOME="$work/home" \
    "${as_user[@]}" tshark -r "$capture" "$@" 2>&1
}

status=0
for capture in "${captures[@]}"; do
  name=$(basename "$capture" .pcap)
  for view in "${views[@]}"; do
    label=${view%%|*}
    options=${view#*|}
    args=()
    case "$label" in
      filter) args=(-Y "${options#-Y }") ;;
      two-pass-filter) args=(-2 -Y "${options#-2 -Y }") ;;
      *) read -r -a args <<<"$options" ;;
    esac
    for build in before after; do
      if [ "$label" = objects ]; then
        # Export Objects: each file's name and contents.
        rm -rf "$work/objects" && mkdir "$work/objects" && chmod 777 "$work/objects"
        { run "$build" "$capture" -q --export-objects "ksmxml,$work/objects" &&
            (cd "$work/objects" && find . -type f | sort | xargs -r sha256sum); } \
          >"$work/$name.$label.$build" || true
        continue
      fi
      # PDML's heading says when it was written.
      run "$build" "$capture" "${args[@]}" | sed '1,5s/^\(<pdml .*\) time="[^"]*"/\1/' \
        >"$work/$name.$label.$build" || true
    done
    if cmp -s "$work/$name.$label.before" "$work/$name.$label.after"; then
      echo "same       $name $label ($(wc -c <"$work/$name.$label.after") bytes)"
    else
      echo "DIFFERENT  $name $label: diff $work/$name.$label.before $work/$name.$label.after"
      status=1
    fi
  done
done
if [ "$status" = 0 ]; then
  # A comparison that compares nothing proves nothing: the plugin must have decoded.
  grep -q 'proto name="ksmxml"' "$work/$(basename "${captures[0]}" .pcap).pdml.after" ||
    { echo "the plugin decoded nothing in ${captures[0]}"; exit 1; }
  echo "every view identical"
fi
exit "$status"
