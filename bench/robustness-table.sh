#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The damaged-capture table of docs/ROBUSTNESS.md: for each situation, a
# capture of ours and one of Modbus/TCP with the same segmentation and the
# same damage (build/bench/kestrom_damage_table), decoded by the installed
# tshark with the plugin of this build. Counts the intact PDUs after the
# damage that each decodes, and the documents Export Objects writes, and
# prints the Markdown table, then what was missed.
#
#   bench/robustness-table.sh [--out DIR] [--plugin FILE.so]
#
# Exits 1 if ours decodes fewer intact PDUs than Modbus/TCP in any row, if a
# document is exported that no whole message or transfer makes, or if a
# second pass decodes other PDUs than the first.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/host.sh

out=""; plugin=build/plugins/Kestrom/KestromXml.so
while [ $# -gt 0 ]; do
  case "$1" in
    --out) out=$2; shift 2 ;;
    --plugin) plugin=$2; shift 2 ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
tool=build/bench/kestrom_damage_table
if [ ! -x "$tool" ] || [ ! -f "$plugin" ]; then
  echo "build first: cmake -S . -B build -DKESTROM_BENCH=ON && cmake --build build"; exit 2
fi
command -v editcap >/dev/null || { echo "needs editcap (Debian package wireshark-common)"; exit 2; }

if [ -z "$out" ]; then
  out=$(mktemp -d /tmp/kestrom-robustness-XXXXXX)
  trap 'rm -rf "$out"' EXIT
fi
rm -rf "$out/captures" "$out/objects" "$out/plugins"
mkdir -p "$out/captures" "$out/objects" "$out/home" "$out/extcap"
chmod 755 "$out"; chmod 777 "$out/objects"
stage_plugin "$plugin" "$out/plugins"
export WIRESHARK_PLUGIN_DIR="$out/plugins" WIRESHARK_EXTCAP_DIR="$out/extcap" HOME="$out/home"
ts() { "${as_user[@]}" tshark "$@" 2>/dev/null; }

staged=$(find "$(cd "$out/plugins" && pwd)" -name KestromXml.so)
if ! ts -G plugins | grep -qF "$staged"; then
  echo "tshark does not load the staged plugin $staged"; exit 1
fi

caps="$out/captures"
"$tool" --out "$caps"
chmod -R a+rX "$caps"

# names FILE KEY: the names on the line of that key, one a line, sorted.
names() { sed -n "s/^$2 *//p" "$1" | tr ' ' '\n' | sed '/^$/d' | sort -n; }
# decoded CAPTURE FIELD [ARGS]: the values of a field, one a line, sorted.
decoded() { local cap=$1 field=$2; shift 2; ts -r "$cap" "$@" -T fields -e "$field" | tr ',' '\n' | sed '/^$/d' | sort -n; }
count_in() { comm -12 "$1" "$2" | wc -l; }
# digests DIR: "sha256 file-name" of every file in DIR, sorted.
digests() { find "$1" -type f -exec sha256sum {} + | sed 's|  .*/| |' | sort; }

status=0
details=""
echo "| situation | intact PDUs after the damage | ours decoded | Modbus/TCP decoded | documents exported (expected) |"
echo "|---|---:|---:|---:|---:|"
while IFS=$'\t' read -r id situation compared editcap_frames; do
  for p in ours modbus; do
    if [ "$editcap_frames" -gt 0 ]; then
      editcap "$caps/$id-$p-full.pcap" "$caps/$id-$p.pcap" "1-$editcap_frames"
      chmod a+r "$caps/$id-$p.pcap"
    fi
  done
  w="$out/$id"; mkdir -p "$w"
  comm -12 <(names "$caps/$id-ours.names" after) <(names "$caps/$id-ours.names" whole) > "$w/intact"
  decoded "$caps/$id-ours.pcap" kestrom.pdu.seq > "$w/ours"
  decoded "$caps/$id-ours.pcap" kestrom.pdu.seq -2 > "$w/ours-2"
  decoded "$caps/$id-modbus.pcap" mbtcp.trans_id > "$w/modbus"
  intact=$(wc -l < "$w/intact")
  ours=$(count_in "$w/intact" "$w/ours")
  modbus=$(count_in "$w/intact" "$w/modbus")

  # Documents: the exported files against the expected ones, by content.
  objects="$out/objects/$id"; rm -rf "$objects"; mkdir -p "$objects"; chmod 777 "$objects"
  ts -r "$caps/$id-ours.pcap" -q --export-objects "ksmxml,$objects" >/dev/null
  digests "$caps/$id-ours.expected" | cut -d' ' -f1 > "$w/expected"
  digests "$objects" > "$w/exported-files"
  cut -d' ' -f1 "$w/exported-files" > "$w/exported"
  exported=$(wc -l < "$w/exported"); expected=$(wc -l < "$w/expected")
  unexpected=$(comm -13 "$w/expected" "$w/exported")
  missing=$(comm -23 "$w/expected" "$w/exported" | wc -l)

  mark=""
  if [ "$ours" -lt "$modbus" ]; then mark=" **fewer than Modbus/TCP**"; status=1; fi
  docs="$exported ($expected)"
  if [ -n "$unexpected" ] || [ "$missing" -ne 0 ]; then docs="**$exported ($expected)**"; fi
  printf "| %s | %s | %s%s | %s | %s |\n" "$situation" "$intact" "$ours" "$mark" "$modbus" "$docs"

  row_details=""
  missed_ours=$(comm -23 "$w/intact" "$w/ours" | tr '\n' ' ')
  missed_modbus=$(comm -23 "$w/intact" "$w/modbus" | tr '\n' ' ')
  [ -n "$missed_ours" ] && row_details+="  - ours missed: $missed_ours"$'\n'
  [ -n "$missed_modbus" ] && row_details+="  - Modbus/TCP missed: $missed_modbus"$'\n'
  if ! cmp -s "$w/ours" "$w/ours-2"; then
    row_details+="  - a second pass (-2) decodes other PDUs: $(diff "$w/ours" "$w/ours-2" | grep '^[<>]' | tr '\n' ' ')"$'\n'
    status=1
  fi
  if [ -n "$unexpected" ]; then
    status=1
    ts -r "$caps/$id-ours.pcap" -T fields -e frame.number -e kestrom.pdu.seq > "$w/frames"
    while read -r sum; do
      file=$(grep "^$sum " "$w/exported-files" | head -1 | sed 's/^[0-9a-f]* *//')
      frame=$(echo "$file" | sed -n 's/.*-frame\([0-9]*\)-.*/\1/p')
      seqs=$(awk -F'\t' -v f="$frame" '$1 == f {print $2}' "$w/frames")
      from=$(awk -v s=",$seqs," '$1 == "damaged" { for (i = 2; i <= NF; ++i) if (index(s, "," $i ",")) { print "damaged transfer " $0; exit } }' "$caps/$id-ours.transfers")
      row_details+="  - unexpected document $file ($(stat -c %s "$objects/$file") bytes; frame $frame holds PDUs $seqs${from:+; $from})"$'\n'
    done <<< "$unexpected"
  fi
  [ "$missing" -ne 0 ] && row_details+="  - $missing expected document(s) not exported"$'\n'
  [ -n "$row_details" ] && details+="- $situation ($id): compared: $compared"$'\n'"$row_details"
done < "$caps/rows.tsv"

if [ -n "$details" ]; then
  echo
  echo "Intact PDUs not decoded, by name (our Sequence, their transaction identifier):"
  echo
  printf "%s" "$details"
fi
exit $status
