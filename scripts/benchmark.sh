#!/usr/bin/env bash
# Times the installed tshark with the plugin of this build against the same
# tshark with the protocol disabled, on synthesised captures, alternating
# the two, and prints the results as Markdown tables.
#
#   scripts/benchmark.sh [--sizes "10000 100000 1000000"] [--runs 5] [--modes "..."] [--out DIR]
#
# Modes: columns (-T fields with the Info column), columns-no-xml (the same
# with the host's XML dissector off in both runs: what the plugin itself
# costs), tree and filter (-Y on a field of ours, so every PDU gets a tree),
# full decode (-V).
# Memory: peak resident size of each run; for the largest capture also the
# difference per PDU against the disabled run, in one pass and with -2.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/host.sh

sizes="10000 100000 1000000"; runs=5; out=build/bench; modes="columns columns-no-xml tree full"
while [ $# -gt 0 ]; do
  case "$1" in
    --sizes) sizes=$2; shift 2 ;;
    --runs) runs=$2; shift 2 ;;
    --modes) modes=$2; shift 2 ;;
    --out) out=$2; shift 2 ;;
    *) echo "unknown option $1"; exit 2 ;;
  esac
done
[ -x /usr/bin/time ] || { echo "needs GNU time (apt-get install time)"; exit 2; }
[ -f build/plugins/Kestrom/KestromXml.so ] || { echo "build first: scripts/install.sh"; exit 2; }

mkdir -p "$out"; chmod 755 "$out"
stage_plugin build/plugins/Kestrom/KestromXml.so "$out/plugins"
mkdir -p "$out/home" "$out/extcap"
export WIRESHARK_PLUGIN_DIR="$out/plugins" WIRESHARK_EXTCAP_DIR="$out/extcap" HOME="$out/home"

declare -A mode_args=(
  [columns]="-T fields -e frame.number -e _ws.col.Info"
  [columns-no-xml]="-T fields -e frame.number -e _ws.col.Info --disable-protocol xml"
  [tree]="-Y kestrom.msg.code==0x00100003"
  [full]="-V"
)

# measure FILE ARGS...: prints "seconds peak_kib" of one tshark run.
measure() {
  local file=$1; shift
  /usr/bin/time -f "%e %M" -o "$out/time.txt" "${as_user[@]}" tshark -r "$file" "$@" >/dev/null 2>"$out/stderr.txt"
  cat "$out/time.txt"
}
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }

echo "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | head -1)"
echo "Host: $(tshark -v 2>/dev/null | head -1)"
echo
echo "| messages | PDUs | frames | mode | ours (s) | disabled (s) | ratio | ours peak RSS (MiB) | disabled peak RSS (MiB) |"
echo "|---:|---:|---:|---|---:|---:|---:|---:|---:|"
largest=""
for n in $sizes; do
  cap="$out/session-$n.pcap"
  if [ ! -f "$cap" ] || [ ! -f "$cap.pdus" ]; then
    build/tools/kestrom_synth --output "$cap" --connections 8 --messages $((n / 8)) --size 60-600 \
      --document 100000 --document-every 1000 --mss 1460 --seed 1 2>"$out/synth.txt"
    chmod 644 "$cap"
    sed -n 's/.*wrote \([0-9]*\) PDUs.*/\1/p' "$out/synth.txt" > "$cap.pdus"
  fi
  pdus=$(cat "$cap.pdus")
  frames=$(capinfos -c -M "$cap" | awk '/Number of packets/ {print $NF}')
  largest=$cap
  for mode in $modes; do
    : > "$out/ours.txt"; : > "$out/off.txt"
    for _ in $(seq "$runs"); do
      measure "$cap" ${mode_args[$mode]} >> "$out/ours.txt"
      measure "$cap" ${mode_args[$mode]} --disable-protocol ksmxml >> "$out/off.txt"
    done
    t_ours=$(cut -d' ' -f1 "$out/ours.txt" | median); t_off=$(cut -d' ' -f1 "$out/off.txt" | median)
    m_ours=$(cut -d' ' -f2 "$out/ours.txt" | median); m_off=$(cut -d' ' -f2 "$out/off.txt" | median)
    printf "| %s | %s | %s | %s | %.2f | %.2f | %.3f | %.0f | %.0f |\n" "$n" "$pdus" "$frames" "$mode" \
      "$t_ours" "$t_off" "$(echo "$t_ours / $t_off" | bc -l)" "$(echo "$m_ours / 1024" | bc -l)" "$(echo "$m_off / 1024" | bc -l)"
  done
done

echo
echo "Memory on the largest capture ($(cat "$largest.pdus") PDUs), tree and filter mode, median of $runs runs:"
echo
echo "| passes | ours peak RSS (KiB) | disabled peak RSS (KiB) | difference per PDU (bytes) |"
echo "|---|---:|---:|---:|"
pdus=$(cat "$largest.pdus")
for passes in "" "-2"; do
  : > "$out/ours.txt"; : > "$out/off.txt"
  for _ in $(seq "$runs"); do
    measure "$largest" $passes ${mode_args[tree]} >> "$out/ours.txt"
    measure "$largest" $passes ${mode_args[tree]} --disable-protocol ksmxml >> "$out/off.txt"
  done
  m_ours=$(cut -d' ' -f2 "$out/ours.txt" | median); m_off=$(cut -d' ' -f2 "$out/off.txt" | median)
  printf "| %s | %.0f | %.0f | %.1f |\n" "${passes:-one}" "$m_ours" "$m_off" "$(echo "($m_ours - $m_off) * 1024 / $pdus" | bc -l)"
done
