#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Times kestrom_tshark -j N against one tshark on the same capture, in the
# same run, and draws the chart of docs/PERFORMANCE.md (time against N).
#
#   bench/parallel.sh [--messages N] [--connections C] [--jobs "1 2 4"]
#                     [--cores LIST] [--runs R] [--out DIR] [--chart FILE]
#                     [--replot yes]
#
# --replot yes makes the table and the chart again from the runs kept in
# DIR, without running anything.
#
# The capture: kestrom_synth, seed 1, C interleaved connections of N/C XML
# messages of 60 to 600 bytes and a 100 000-byte document every 1000
# messages (1 000 000 messages on 64 connections by default). Each decode
# is `-q -z ksmxml,tree -z expert`; kestrom_tshark -j N runs pinned to the
# first N cores of LIST (taskset), one tshark to all of them. Each figure is
# the median of R runs, the runs interleaved so that the machine's load
# falls on all alike; the fastest run is given beside it. The split of a
# classic pcap capture runs while the shards are decoded (named pipes); it
# is also timed alone, written to files (--keep) with decodes that do
# nothing, for its own cost. Peak memory is
# that of the largest single process (GNU time's maximum resident size of
# the command and all it started). Every run's output is compared with one
# tshark's (burst columns off, as kestrom_tshark leaves them): a difference
# stops the benchmark.
#
# Needs a build (scripts/test.sh), GNU time, GNU parallel and gnuplot
# (apt-get install time parallel gnuplot-nox). Not part of the build.
set -euo pipefail
cd "$(dirname "$0")/.."

messages=1000000
connections=64
jobs_list="1 2 4"
cores="4,5,6,7"
runs=3
out=$PWD/build/bench-parallel
chart=docs/parallel.png
replot=no
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$1 needs a value"; exit 2; }
  case "$1" in
    --messages) messages=$2 ;;
    --connections) connections=$2 ;;
    --jobs) jobs_list=$2 ;;
    --cores) cores=$2 ;;
    --runs) runs=$2 ;;
    --out) out=$2 ;;
    --chart) chart=$2 ;;
    --replot) replot=$2 ;;
    *) echo "unknown option $1 (see the head of $0)"; exit 2 ;;
  esac
  shift 2
done
out=$(realpath -m "$out")
for tool in /usr/bin/time parallel gnuplot taskset; do
  command -v "$tool" >/dev/null || { echo "needs $tool (apt-get install time parallel gnuplot-nox util-linux)"; exit 2; }
done
for f in build/plugins/Kestrom/KestromXml.so build/tools/kestrom_synth build/tools/kestrom_tshark; do
  [ -e "$f" ] || { echo "build first: $f is missing (scripts/test.sh)"; exit 2; }
done
IFS=, read -r -a core_list <<<"$cores"
for n in $jobs_list; do
  [ "$n" -le "${#core_list[@]}" ] || { echo "-j $n needs $n cores in --cores ($cores)"; exit 2; }
done
first_cores() { local IFS=,; echo "${core_list[*]:0:$1}"; }

# shellcheck source=scripts/lib/host.sh
source scripts/lib/host.sh
mkdir -p "$out"
chmod 1777 "$out"
stage_plugin build/plugins/Kestrom/KestromXml.so "$out/plugins"
mkdir -p "$out/home" "$out/tmp"
chmod 755 "$out/home"
chmod 1777 "$out/tmp"
export WIRESHARK_PLUGIN_DIR="$out/plugins" HOME="$out/home" TMPDIR="$out/tmp"
log() { echo "[$(date +%T)] $*" >&2; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
least() { sort -g | head -n 1; }

capture=$out/session-$messages-$connections.pcap
# shellcheck disable=SC2054 # the commas are tshark's
decode=(-q -z ksmxml,tree -z expert)
if [ "$replot" != yes ]; then
if [ ! -f "$capture" ] || [ build/tools/kestrom_synth -nt "$capture" ]; then
  log "synthesising $messages messages on $connections connections"
  build/tools/kestrom_synth --output "$capture" --connections "$connections" \
    --messages $((messages / connections)) --size 60-600 --document 100000 --document-every 1000 \
    --seed 1 >&2
fi
chmod a+r "$capture"
cp build/tools/kestrom_tshark "$out/kestrom_tshark"
chmod 755 "$out/kestrom_tshark"

# run LABEL CORES COMMAND...: one timed run; appends "seconds peak-KiB CPU-seconds"
# to LABEL.times.
run() {
  local label=$1 cpus=$2
  shift 2
  /usr/bin/time -f "%e %M %U %S" -o "$out/$label.time" taskset -c "$cpus" "${as_user[@]}" "$@" \
    >"$out/$label.out" 2>"$out/$label.err" || { cat "$out/$label.err"; exit 1; }
  awk '{printf "%s %s %.2f\n", $1, $2, $3 + $4}' "$out/$label.time" >>"$out/$label.times"
}
rm -f "$out"/*.times "$out"/*.splits "$out"/*.cpu
cut -d' ' -f1-3 /proc/loadavg >"$out/load"
all=$(first_cores "${#core_list[@]}")
for r in $(seq "$runs"); do
  log "run $r of $runs: one tshark"
  run one "$all" tshark -r "$capture" -o statistics.st_enable_burstinfo:FALSE "${decode[@]}"
  for n in $jobs_list; do
    log "run $r of $runs: kestrom_tshark -j $n on cores $(first_cores "$n")"
    run "j$n" "$(first_cores "$n")" "$out/kestrom_tshark" -j "$n" -r "$capture" "${decode[@]}" --times
    cmp -s "$out/one.out" "$out/j$n.out" || { echo "-j $n printed other figures than one tshark: diff $out/one.out $out/j$n.out"; exit 1; }
    sed -n 's/^kestrom_tshark: split [0-9.]* s (\([0-9.]*\) s of CPU).*/\1/p' "$out/j$n.err" >>"$out/j$n.cpu"
    # The split alone, into files (--keep), the decodes doing nothing.
    if [ "$n" -gt 1 ]; then
      rm -rf "$out/keep"
      KESTROM_TSHARK=true run "split$n" "$(first_cores "$n")" "$out/kestrom_tshark" -j "$n" -r "$capture" -q --keep "$out/keep" --times
      sed -n 's/^kestrom_tshark: split \([0-9.]*\) s.*/\1/p' "$out/split$n.err" >>"$out/j$n.splits"
      rm -rf "$out/keep"
    fi
  done
done

fi

one=$(cut -d' ' -f1 "$out/one.times" | median)
one_best=$(cut -d' ' -f1 "$out/one.times" | least)
one_mem=$(cut -d' ' -f2 "$out/one.times" | median)
one_cpu=$(cut -d' ' -f3 "$out/one.times" | median)
frames=$(capinfos -c -M "$capture" 2>/dev/null | awk '/Number of packets/ {print $NF}' || true)
{
  echo "$messages messages on $connections connections (${frames:-?} frames, $(($(stat -c %s "$capture") / 1000000)) MB), \`${decode[*]}\`, $runs runs, load average before: $(cat "$out/load")"
  echo
  echo "| decode | cores | time (s), median | fastest | × one tshark (median) | CPU (s) | cores kept busy (CPU / time) | split alone (s) | split alone / one tshark | splitter's CPU while decoding (s) | peak memory of one process (MiB) |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  awk -v t="$one" -v b="$one_best" -v m="$one_mem" -v u="$one_cpu" -v c="${#core_list[@]}" \
    'BEGIN {printf "| one tshark | %d | %.2f | %.2f | 1.00 | %.2f | %.2f | - | - | - | %.0f |\n", c, t, b, u, u / t, m / 1024}'
} >"$out/results.md"
: >"$out/chart.dat"
for n in $jobs_list; do
  t=$(cut -d' ' -f1 "$out/j$n.times" | median)
  best=$(cut -d' ' -f1 "$out/j$n.times" | least)
  mem=$(cut -d' ' -f2 "$out/j$n.times" | median)
  cpu_all=$(cut -d' ' -f3 "$out/j$n.times" | median)
  split=$( [ -s "$out/j$n.splits" ] && median <"$out/j$n.splits" || echo 0)
  cpu=$( [ -s "$out/j$n.cpu" ] && median <"$out/j$n.cpu" || echo 0)
  awk -v n="$n" -v t="$t" -v b="$best" -v o="$one" -v s="$split" -v c="$cpu" -v m="$mem" -v u="$cpu_all" \
    'BEGIN {printf "| kestrom_tshark -j %d | %d | %.2f | %.2f | %.2f | %.2f | %.2f | %s | %s | %s | %.0f |\n", n, n, t, b, o / t, u, u / t, (n > 1 ? sprintf("%.2f", s) : "-"), (n > 1 ? sprintf("%.1f %%", 100 * s / o) : "-"), (n > 1 ? sprintf("%.2f", c) : "-"), m / 1024}' >>"$out/results.md"
  echo "$n $t $one $best $one_best" >>"$out/chart.dat"
done
cat "$out/results.md"

gnuplot <<PLOT
set terminal pngcairo size 720,420 font ",11" noenhanced
set output "$chart"
set title "$messages messages on $connections connections: -q -z ksmxml,tree -z expert"
set xlabel "tshark processes (-j N, on N cores)"
set ylabel "seconds"
set xtics (${jobs_list// /, })
set yrange [0:*]
set key bottom left opaque
set grid ytics
plot "$out/chart.dat" using 1:2 with linespoints lw 2 pt 7 lc rgb "#1f77b4" title "kestrom_tshark -j N, median", \
     "$out/chart.dat" using 1:4 with linespoints lw 1 pt 6 dt 3 lc rgb "#1f77b4" title "kestrom_tshark -j N, fastest run", \
     "$out/chart.dat" using 1:3 with lines lw 2 dt 2 lc rgb "#d62728" title "one tshark, median", \
     "$out/chart.dat" using 1:5 with lines lw 1 dt 3 lc rgb "#d62728" title "one tshark, fastest run"
PLOT
log "chart: $chart, table: $out/results.md"
