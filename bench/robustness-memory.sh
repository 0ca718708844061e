#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Peak memory of tshark on the largest transfers, for docs/ROBUSTNESS.md:
# one connection carrying one chunked transfer of chunks of 65535 bytes,
# streamed to disk by build/bench/kestrom_damage_table, decoded by the
# installed tshark with the plugin of this build and without it, and a
# capture of the same bytes in Modbus/TCP PDUs of 64 KiB, whose decode
# holds what the host's own TCP reassembly keeps of such a stream.
#
#   bench/robustness-memory.sh [--cases "1000/65535 6000/65535 6000/6000"]
#       [--modes "list tap filter"] [--passes "1 2"] [--variants "ours off data reference"]
#       [--out DIR] [--keep]
#
# A case is CHUNKS/ANNOUNCED: chunks in the capture and chunks the transfer
# announces. Modes: list (the packet list, no tree), tap (-q -z ksmxml,tree),
# filter (-Y on a field of ours: a tree for every packet). Variants: ours;
# off (--disable-protocol ksmxml); data (off, and the port decoded as data);
# reference (the Modbus/TCP capture). Prints a Markdown table of peak
# resident sizes (GNU time %M) and wall times. The captures are removed
# after each case unless --keep.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/host.sh

cases="1000/65535 6000/65535 6000/6000"; modes="list tap filter"; passes="1 2"
variants="ours off data reference"; out=""; keep=0
while [ $# -gt 0 ]; do
  case "$1" in
    --cases) cases=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --passes) passes=$2; shift 2 ;;
    --variants) variants=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
tool=build/bench/kestrom_damage_table
plugin=build/plugins/Kestrom/KestromXml.so
if [ ! -x "$tool" ] || [ ! -f "$plugin" ]; then
  echo "build first: cmake -S . -B build -DKESTROM_BENCH=ON && cmake --build build"; exit 2
fi
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)"; exit 2; }
out=${out:-/var/tmp/kestrom-memory}
mkdir -p "$out/home" "$out/extcap"; chmod 755 "$out"
rm -rf "$out/plugins"
stage_plugin "$plugin" "$out/plugins"
export WIRESHARK_PLUGIN_DIR="$out/plugins" WIRESHARK_EXTCAP_DIR="$out/extcap" HOME="$out/home"

declare -A mode_args=(
  [list]=""
  [tap]="-q -z ksmxml,tree"
  [filter]="-Y kestrom.pdu.seq==12345678"
)
declare -A variant_args=(
  [ours]=""
  [off]="--disable-protocol ksmxml"
  [data]="--disable-protocol ksmxml -d tcp.port==33234,data"
  [reference]=""
)

# measure CAPTURE ARGS...: "seconds peak-MiB" of one tshark run; its output
# is kept in $out/last.txt.
measure() {
  local cap=$1; shift
  /usr/bin/time -f "%e %M" -o "$out/time.txt" "${as_user[@]}" tshark -r "$cap" "$@" >"$out/last.txt" 2>"$out/stderr.txt"
  awk '{printf "%.1f %.0f\n", $1, $2 / 1024}' "$out/time.txt"
}

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo); host: $(tshark -v 2>/dev/null | head -1)"
echo
header="| chunks (announced) | capture | mode | passes |"
rule="|---|---:|---|---|"
for v in $variants; do header+=" $v peak MiB (s) |"; rule+="---:|"; done
both=0
[[ " $variants " == *" ours "* && " $variants " == *" reference "* ]] && both=1
[ "$both" = 1 ] && { header+=" ours − reference (MiB) |"; rule+="---:|"; }
echo "$header"; echo "$rule"
notes=()
for c in $cases; do
  chunks=${c%/*}; announced=${c#*/}
  need=$(( chunks * 65551 * 21 / 10 / 1048576 + 100 )) # both captures, MiB
  free=$(df -Pm "$out" | awk 'NR == 2 {print $4}')
  if [ "$free" -lt "$need" ]; then
    echo "| $chunks ($announced) | needs $need MiB free in $out, has $free | | |"; continue
  fi
  ours_cap="$out/transfer-$chunks-$announced.pcap"; ref_cap="$out/reference-$chunks.pcap"
  [ -f "$ours_cap" ] || "$tool" --transfer "$chunks" --announce "$announced" --output "$ours_cap"
  [ -f "$ref_cap" ] || "$tool" --transfer "$chunks" --modbus --output "$ref_cap"
  chmod a+r "$ours_cap" "$ref_cap"
  size=$(du -m "$ours_cap" | cut -f1)
  for mode in $modes; do
    for p in $passes; do
      two=""; [ "$p" = 2 ] && two="-2"
      row="| $chunks ($announced) | $size MiB | $mode | $p |"
      declare -A peak=()
      for v in $variants; do
        cap=$ours_cap; [ "$v" = reference ] && cap=$ref_cap
        # shellcheck disable=SC2086 # the argument lists are words
        read -r secs mib < <(measure "$cap" $two ${mode_args[$mode]} ${variant_args[$v]})
        row+=" $mib ($secs) |"; peak[$v]=$mib
        if [ "$v" = ours ] && [ "$mode" = tap ]; then
          seen=$(awk '$1 == "Chunks" {print $2}' "$out/last.txt")
          [ "$seen" = "$chunks" ] ||
            notes+=("$chunks ($announced), $mode, $p pass(es): the statistics of ours counted ${seen:-no} chunks")
        fi
      done
      [ "$both" = 1 ] && row+=" $(( peak[ours] - peak[reference] )) |"
      echo "$row"
    done
  done
  [ "$keep" = 1 ] || rm -f "$ours_cap" "$ref_cap"
done
if [ ${#notes[@]} -gt 0 ]; then
  echo
  printf '%s\n' "${notes[@]}"
fi
