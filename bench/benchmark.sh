#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Measures the installed tshark with the plugin of this build ("ours")
# against two references on the same frames, and prints Markdown tables
# ready for docs/PERFORMANCE.md (also written to OUT/results.md):
#
#   peer   the host's own OpenFlow dissector, also built on tcp_dissect_pdus:
#          the same capture rewritten by build/bench/kestrom_to_openflow, each
#          PDU turned in place into an OpenFlow 1.3 echo request of the same
#          length on port 6653, so frames and segmentation are identical;
#   floor  our capture with `--disable-protocol ksmxml -d tcp.port==33234,data`:
#          the host's work for the frames alone, with no PDU framing;
#   http   the same XML bodies carried by HTTP/1.1 (build/bench/kestrom_to_http):
#          each data message a POST request (client) or a 200 OK response
#          (service) with a Content-Length, each chunked transfer one message
#          with a chunked body, on the same 8 connections in the same order;
#          compared per document in the modes with the host's XML on.
#
# Captures (kestrom_synth, seed 1): 8 interleaved connections, XML messages
# of 60 to 600 bytes both ways, a 100 KB chunked document every 1000
# messages of a connection, keep-alives, MSS 1460; one capture per size.
#
# Modes (plus `-r capture`; the floor adds its two options to each):
#   plain           nothing more: the packet list, no tree
#   columns         -T fields -e frame.number -e _ws.col.Info
#   columns-no-xml  the same with --disable-protocol xml in all three runs
#   filter          -Y kestrom.msg.code==0x00100003 (ours, floor); the peer
#                   -Y openflow_v4.type==99: a tree for every PDU, nothing printed
#   full            -V
#   full-no-xml     -V --disable-protocol xml
#   filter-2        -2 and the filter of its subject
#
# Measures:
#   instructions    valgrind --tool=callgrind, total Ir of the run. Per PDU:
#                   (Ir(capture) - Ir(startup)) / PDUs, where startup is the
#                   same command on a capture of the handshakes only. Exact
#                   and repeatable on a busy machine; the runs go in parallel.
#   CPU time        user+sys from GNU time, ours/peer/floor alternating (the
#                   order rotates every round), median of the runs; per PDU
#                   after the startup capture's median.
#   memory          peak RSS of the same runs (median); per PDU over the floor
#                   (RSS - RSS(floor)) / PDUs, and the same between two sizes,
#                   which leaves out what does not grow with the capture.
#   small segments  ours and peer on a capture of --small-messages messages
#                   segmented at each of --small-mss, per PDU, in --small-modes.
#   dense frames    ours and peer in the plain view on frames of thousands of
#                   PDUs (build/bench/kestrom_dense): segments of 4093
#                   keep-alives, and one-byte chunks in 1460-byte segments.
#                   Per PDU: (Ir(large) - Ir(small)) / (PDUs(large) -
#                   PDUs(small)), 5 segments against 1 and 65535 chunks
#                   against 1000, so that startup, whose count varies by a
#                   few million between runs, cancels out. Both subjects run
#                   with -o gui.max_tree_depth:8192 ("deep"): as shipped,
#                   the host's OpenFlow adds a layer for each PDU it hands
#                   to its version's dissector and, past the tree depth
#                   (500), stops the frame with a "Dissector bug", leaving
#                   the rest undecoded. The peer as shipped is measured too
#                   and its table says how many PDUs it decoded.
#   connections     peak RSS (median of --runs) of ours, the peer and the
#                   floor in the plain view on captures of many connections of
#                   2 XML messages each, no document (10 PDUs, 14 frames a
#                   connection): per added connection between the two counts,
#                   ours over the peer and each over the floor, so that what
#                   does not grow with the connections cancels out.
#   XML switch      ours at the smallest callgrind size, columns and full, with
#                   the hand-off to the host's XML dissector switched off
#                   (--disable-heuristic ksmxml_xml) and with the XML
#                   dissector disabled for everyone (--disable-protocol xml).
#   XML and HTTP    ours and http at the callgrind sizes, columns and full,
#                   thousands of instructions per XML document: (Ir - Ir(startup))
#                   over the documents, ours counting all its PDUs.
#   Thrift          why `--disable-protocol ksmxml` alone is no floor (below).
#
# Targets (instructions per PDU, each callgrind size; the table says met or
# not): plain <= 1.03 x the peer; columns-no-xml <= the peer + 2.5 thousand;
# filter and filter-2 <= 1.03 x the peer; full-no-xml <= 1.05 x; with XML
# (columns, full) ours per document <= 0.92 x HTTP's; the dense frames <= 2 x
# the peer per PDU, both deep; many connections <= 200 bytes a connection over the peer.
#
# Chart: instructions per PDU by mode for ours, the peer and the floor at the
# smallest callgrind size, drawn with gnuplot into --chart (a PNG), so that
# docs/PERFORMANCE.md shows the figures of the last run.
#
# Before measuring, every capture is checked: tshark must decode as many
# Kestrom PDUs in ours, and as many OpenFlow echo requests (and no other
# OpenFlow message) in the peer, as kestrom_synth wrote, with no malformed
# frame; a mismatch aborts.
#
# Options (defaults in brackets):
#   --sizes "N ..."            messages per capture for CPU time and memory
#                              ["10000 100000 1000000"]
#   --callgrind-sizes "N ..."  sizes also measured in instructions; "" for none
#                              ["10000 100000"]: 1M under callgrind takes hours
#   --modes "M ..."            modes to run [all seven]
#   --runs N                   CPU-time runs per subject, mode and size [5]
#   --runs-large N             the same for sizes of 1M messages or more [3]
#   --jobs N                   callgrind runs in parallel [6]
#   --small-messages N         messages of each small-segment capture [400]
#                              (fewer than 1000 per connection: no document)
#   --small-mss "N ..."        segment sizes ["1 8 64 536 1460"]; "" to skip
#   --small-modes "M ..."      modes of the small-segment case
#                              ["columns-no-xml filter"]
#   --small-callgrind yes|no   instructions for the small-segment case [yes]
#   --dense yes|no             the dense frames [yes]
#   --connections "N N"        connections of the two many-connection captures
#                              ["2000 10000"]; "" to skip
#   --thrift-sizes "N ..."     sizes for the Thrift timing ["100000 1000000"];
#                              "" to skip the timing (the cheap demonstration
#                              on a single 20000-message connection always runs)
#   --thrift-timeout S         CPU seconds before a Thrift run is stopped [300]
#   --annotate yes|no          callgrind_annotate of ours and the peer at the
#                              smallest callgrind size, columns and full [yes]
#   --out DIR                  work folder [build/benchmark]
#   --chart FILE               the chart [docs/instructions-per-pdu.png]; "" for none
#
# Time on the 15-core machine of docs/PERFORMANCE.md (Wireshark 4.0, pinned to
# 13 cores, busy with other work), 49 min with --sizes "10000 100000"
# --thrift-sizes "": captures and checks 1.5 min; CPU time at 10k+100k with 5
# runs 9 min; callgrind at 10k+100k with 6 jobs 31 min (1M would take about
# ten times as long); the XML switch 1 min; small segments 5.5 min (mostly
# MSS 1). The defaults add CPU time at 1M with 3 runs (about 35 min) and the
# Thrift timing (the timeout plus 2 min). A quick look, in about 40 min:
#   bench/benchmark.sh --sizes "10000 100000" --small-mss "" --thrift-sizes ""
#
# The Thrift interaction: with nothing on port 33234 the host offers every
# segment to its enabled TCP heuristics. Thrift's accepts a segment that
# starts a PDU whose Sequence (bytes 4-7, little-endian) is 0x2182 = 8578
# (or 16770, 24962, 33154, ...): the bytes 82 21 after the magic read as a
# compact-protocol CALL in a framed transport, whose frame length is the
# magic read big-endian, 0x34278327 = 875,004,711 bytes. TCP then appends
# every later segment of that direction to that one reassembly, which never
# completes. A direction gets there after 8578 sequenced PDUs: not in the
# 100k capture (about 6250 per direction), early in the 1M one (about 62500),
# so the disabled 1M run grows faster than linearly. --disable-protocol
# thrift, or a dissector on the port (the floor's `data`), makes it linear.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/host.sh

sizes="10000 100000 1000000"
cg_sizes="10000 100000"
modes="plain columns columns-no-xml filter full full-no-xml filter-2"
runs=5
runs_large=3
jobs=6
small_messages=400
small_mss="1 8 64 536 1460"
small_modes="columns-no-xml filter"
small_callgrind=yes
dense=yes
# Above the most PDUs a dense frame holds (4093), so that the peer decodes them all.
deep_tree=8192
connections="2000 10000"
thrift_sizes="100000 1000000"
thrift_timeout=300
annotate=yes
out=build/benchmark
chart=docs/instructions-per-pdu.png
while [ $# -gt 0 ]; do
  [ $# -ge 2 ] || { echo "$1 needs a value"; exit 2; }
  case "$1" in
    --sizes) sizes=$2 ;;
    --callgrind-sizes) cg_sizes=$2 ;;
    --modes) modes=$2 ;;
    --runs) runs=$2 ;;
    --runs-large) runs_large=$2 ;;
    --jobs) jobs=$2 ;;
    --small-messages) small_messages=$2 ;;
    --small-mss) small_mss=$2 ;;
    --small-modes) small_modes=$2 ;;
    --small-callgrind) small_callgrind=$2 ;;
    --dense) dense=$2 ;;
    --connections) connections=$2 ;;
    --thrift-sizes) thrift_sizes=$2 ;;
    --thrift-timeout) thrift_timeout=$2 ;;
    --annotate) annotate=$2 ;;
    --out) out=$2 ;;
    --chart) chart=$2 ;;
    *) echo "unknown option $1 (see the head of $0)"; exit 2 ;;
  esac
  shift 2
done

all_modes=" plain columns columns-no-xml filter full full-no-xml filter-2 "
for m in $modes $small_modes; do
  [[ "$all_modes" == *" $m "* ]] || { echo "unknown mode $m"; exit 2; }
done
scripts/install-deps.sh --bench
for f in build/plugins/Kestrom/KestromXml.so build/tools/kestrom_synth build/bench/kestrom_to_openflow \
  build/bench/kestrom_to_http; do
  [ -e "$f" ] || { echo "build first: $f is missing (scripts/test.sh)"; exit 2; }
done

started=$(date +%s)
mkdir -p "$out"
chmod 755 "$out"
stage_plugin build/plugins/Kestrom/KestromXml.so "$out/plugins"
mkdir -p "$out/home" "$out/extcap" "$out/callgrind"
# The runs may be nobody's: it writes the callgrind files.
chmod 755 "$out/home" "$out/extcap"
chmod 1777 "$out/callgrind"
export WIRESHARK_PLUGIN_DIR="$out/plugins" WIRESHARK_EXTCAP_DIR="$out/extcap" HOME="$out/home"
results="$out/results.md"
: >"$results"

say() { echo "$@" | tee -a "$results"; }
log() { echo "[$(date +%T)] $*" >&2; }
median() { sort -g | awk '{v[NR]=$1} END {print (NR % 2) ? v[(NR+1)/2] : (v[NR/2] + v[NR/2+1]) / 2}'; }
calc() { awk "BEGIN {printf \"$1\", $2}"; }
# phase NAME: notes how long the phase that ends here took.
phases=""
phase_start=$(date +%s)
phase() {
  local now
  now=$(date +%s)
  phases+="$1 $(( (now - phase_start) / 60 )) min $(( (now - phase_start) % 60 )) s; "
  phase_start=$now
}

# --- captures ---------------------------------------------------------------

synth_options="--connections 8 --size 60-600 --document 100000 --document-every 1000 --seed 1"

# capture NAME MESSAGES MSS: session-NAME.pcap (ours and floor), peer-NAME.pcap,
# http-NAME.pcap, their PDU count in session-NAME.pcap.pdus and the number of
# XML documents in http-NAME.pcap.docs; made again when a tool is newer.
capture() {
  local name=$1 n=$2 mss=$3 s="$out/session-$1.pcap" p="$out/peer-$1.pcap" h="$out/http-$1.pcap"
  if [ ! -f "$s.pdus" ] || [ build/tools/kestrom_synth -nt "$s" ] ||
     [ build/bench/kestrom_to_openflow -nt "$p" ] || [ ! -f "$p" ] ||
     [ build/bench/kestrom_to_http -nt "$h" ] || [ ! -f "$h.docs" ]; then
    log "synthesising $n messages, MSS $mss"
    # shellcheck disable=SC2086
    build/tools/kestrom_synth --output "$s" --messages $((n / 8)) --mss "$mss" $synth_options 2>"$out/synth.txt"
    sed -n 's/.*wrote \([0-9]*\) PDUs.*/\1/p' "$out/synth.txt" >"$s.pdus"
    build/bench/kestrom_to_openflow "$s" "$p" 2>"$out/rewrite.txt"
    local rewritten
    rewritten=$(sed -n 's/.*rewrote \([0-9]*\) PDUs.*/\1/p' "$out/rewrite.txt")
    [ "$rewritten" = "$(cat "$s.pdus")" ] ||
      { echo "kestrom_to_openflow rewrote $rewritten PDUs of $(cat "$s.pdus")"; exit 1; }
    build/bench/kestrom_to_http "$s" "$h" 2>"$out/http.txt"
    sed -n 's/.*wrote \([0-9]*\) HTTP messages.*/\1/p' "$out/http.txt" >"$h.docs"
    [ -s "$h.docs" ] || { echo "kestrom_to_http failed: $(cat "$out/http.txt")"; exit 1; }
    chmod 644 "$s" "$p" "$h"
    rm -f "$s.checked"
  fi
}

tshark_as() { "${as_user[@]}" tshark "$@" 2>>"$out/stderr.txt"; }

# check NAME: the decodes count what the synthesiser wrote, or the run stops.
check() {
  local name=$1 s="$out/session-$1.pcap" p="$out/peer-$1.pcap" pdus ours peer other bad
  [ -f "$s.checked" ] && [ "$s.checked" -nt build/plugins/Kestrom/KestromXml.so ] && return 0
  pdus=$(cat "$s.pdus")
  log "checking $name ($pdus PDUs)"
  ours=$(tshark_as -r "$s" -T fields -E occurrence=a -E aggregator=' ' -e kestrom.pdu.typ | wc -w)
  read -r peer other < <(tshark_as -r "$p" -T fields -E occurrence=a -E aggregator=' ' -e openflow_v4.type |
    tr ' ' '\n' | awk '$1 == 2 {e++} $1 != "" && $1 != 2 {o++} END {print e+0, o+0}')
  bad=$(( $(tshark_as -r "$s" -Y _ws.malformed | wc -l) + $(tshark_as -r "$p" -Y _ws.malformed | wc -l) ))
  if [ "$ours" != "$pdus" ] || [ "$peer" != "$pdus" ] || [ "$other" != 0 ] || [ "$bad" != 0 ]; then
    echo "capture $name: synthesised $pdus PDUs; ours decodes $ours, the peer $peer echo requests" \
      "and $other other OpenFlow messages; $bad malformed frames. Stopping."
    exit 1
  fi
  # The HTTP twin: as many messages as it wrote, each handed to the host's
  # XML dissector, as many XML documents as ours hands it; nothing malformed.
  local h="$out/http-$name.pcap" docs messages xml_http xml_ours
  docs=$(cat "$h.docs")
  messages=$(tshark_as -r "$h" -Y "http.request || http.response" | wc -l)
  xml_http=$(tshark_as -r "$h" -Y xml | wc -l)
  xml_ours=$(tshark_as -r "$s" -Y xml | wc -l)
  bad=$(tshark_as -r "$h" -Y _ws.malformed | wc -l)
  if [ "$messages" != "$docs" ] || [ "$xml_http" != "$docs" ] || [ "$xml_ours" != "$docs" ] || [ "$bad" != 0 ]; then
    echo "capture $name: kestrom_to_http wrote $docs HTTP messages; the host decodes $messages," \
      "$xml_http with XML, ours $xml_ours with XML; $bad malformed frames. Stopping."
    exit 1
  fi
  touch "$s.checked"
}

# The handshakes alone: what a run costs before the first PDU.
startup_capture() {
  local first=$1
  editcap -r "$out/session-$first.pcap" "$out/session-startup.pcap" 1-24
  editcap -r "$out/peer-$first.pcap" "$out/peer-startup.pcap" 1-24
  editcap -r "$out/http-$first.pcap" "$out/http-startup.pcap" 1-24
  chmod 644 "$out/session-startup.pcap" "$out/peer-startup.pcap" "$out/http-startup.pcap"
  local payload
  payload=$(tshark_as -r "$out/session-startup.pcap" -Y "tcp.len > 0" | wc -l)
  payload=$((payload + $(tshark_as -r "$out/http-startup.pcap" -Y "tcp.len > 0" | wc -l)))
  [ "$payload" = 0 ] || { echo "the startup capture carries payload"; exit 1; }
}

# --- commands ---------------------------------------------------------------

# args SUBJECT MODE: the tshark options of one run, after -r.
args() {
  local subject=$1 mode=$2 a=""
  case "$mode" in
    plain) a="" ;;
    columns) a="-T fields -e frame.number -e _ws.col.Info" ;;
    columns-no-xml) a="-T fields -e frame.number -e _ws.col.Info --disable-protocol xml" ;;
    filter | filter-2)
      [ "$mode" = filter-2 ] && a="-2 "
      if [ "$subject" = peer ]; then a+="-Y openflow_v4.type==99"; else a+="-Y kestrom.msg.code==0x00100003"; fi ;;
    full) a="-V" ;;
    full-no-xml) a="-V --disable-protocol xml" ;;
    deep) a="-o gui.max_tree_depth:$deep_tree" ;;
  esac
  [ "$subject" = floor ] && a+=" --disable-protocol ksmxml -d tcp.port==33234,data"
  echo "$a"
}

file_of() {
  case "$1" in
    peer | http) echo "$out/$1-$2.pcap" ;;
    *) echo "$out/session-$2.pcap" ;;
  esac
}

# timed SUBJECT MODE NAME: appends "cpu_seconds peak_kib" of one run to OUT/t/NAME.SUBJECT.MODE.
timed() {
  local subject=$1 mode=$2 name=$3 f
  f="$out/t/$name.$subject.$mode"
  # shellcheck disable=SC2046
  /usr/bin/time -f "%U %S %M" -o "$out/time.txt" "${as_user[@]}" tshark -r "$(file_of "$subject" "$name")" \
    $(args "$subject" "$mode") >/dev/null 2>>"$out/stderr.txt"
  awk '{printf "%.2f %d\n", $1 + $2, $3}' "$out/time.txt" >>"$f"
}

# time_runs NAME RUNS MODE SUBJECTS...: the subjects alternate, in a rotating order.
time_runs() {
  local name=$1 n=$2 mode=$3; shift 3
  local subjects=("$@") k r i
  mkdir -p "$out/t"
  for s in "${subjects[@]}"; do : >"$out/t/$name.$s.$mode"; done
  for ((r = 0; r < n; r++)); do
    for ((i = 0; i < ${#subjects[@]}; i++)); do
      k=$(((i + r) % ${#subjects[@]}))
      timed "${subjects[$k]}" "$mode" "$name"
    done
  done
}
cpu_of() { cut -d' ' -f1 "$out/t/$1.$2.$3" | median; }
rss_of() { cut -d' ' -f2 "$out/t/$1.$2.$3" | median; }

# Callgrind runs are queued, then run --jobs at a time.
cg_queue=()
cg_add() { cg_queue+=("$1 $2 $3"); }
cg_one() {
  local subject=$1 mode=$2 name=$3 f
  f="$out/callgrind/$name.$subject.$mode"
  # shellcheck disable=SC2046
  "${as_user[@]}" valgrind --tool=callgrind --callgrind-out-file="$f.out" \
    tshark -r "$(file_of "$subject" "$name")" $(args "$subject" "$mode") >/dev/null 2>"$f.log" ||
    { echo "callgrind run $name $subject $mode failed, see $f.log"; return 1; }
  awk '/^totals:/ {print $2}' "$f.out" >"$f.ir"
}
cg_run() {
  local running=0 job
  log "callgrind: ${#cg_queue[@]} runs, $jobs at a time"
  for job in "${cg_queue[@]}"; do
    # shellcheck disable=SC2086
    cg_one $job &
    running=$((running + 1))
    if [ "$running" -ge "$jobs" ]; then wait -n; running=$((running - 1)); fi
  done
  wait
  cg_queue=()
}
ir_of() { cat "$out/callgrind/$1.$2.$3.ir"; }

# --- prepare ----------------------------------------------------------------

for n in $sizes $cg_sizes; do capture "$n" "$n" 1460; done
for mss in $small_mss; do capture "small-mss$mss" "$small_messages" "$mss"; done
first=$(echo $sizes $cg_sizes | tr ' ' '\n' | sort -n | awk 'NR == 1')
startup_capture "$first"
for n in $(echo $sizes $cg_sizes | tr ' ' '\n' | sort -nu); do check "$n"; done
for mss in $small_mss; do check "small-mss$mss"; done
phase "captures and checks"

pdus_of() { cat "$out/session-$1.pcap.pdus"; }
frames_of() { capinfos -c -M "$out/session-$1.pcap" | awk '/Number of packets/ {print $NF}'; }

say "Machine: $(nproc) cores, $(awk '/MemTotal/ {printf "%.0f GiB", $2/1048576}' /proc/meminfo), $(sed -n 's/^model name\s*: //p' /proc/cpuinfo | awk 'NR == 1')"
say "Host: $(tshark -v 2>/dev/null | awk 'NR == 1')"
dirty=""
[ -n "$(git status --porcelain plugins 2>/dev/null)" ] && dirty=" with changes to plugins/"
say "Plugin: build/plugins/Kestrom/KestromXml.so of $(git log -1 --format='%h %cd' --date=short 2>/dev/null || echo 'this tree')$dirty"
say ""

# --- CPU time and memory ----------------------------------------------------

subjects=(ours peer floor)
log "CPU time: startup"
for mode in $modes; do time_runs startup "$runs" "$mode" "${subjects[@]}"; done
for n in $sizes; do
  r=$runs
  [ "$n" -ge 1000000 ] && r=$runs_large
  for mode in $modes; do
    log "CPU time: $n messages, $mode, $r runs"
    time_runs "$n" "$r" "$mode" "${subjects[@]}"
  done
done
[ -n "$sizes" ] && phase "CPU time"

if [ -n "$sizes" ]; then
  say "### CPU time"
  say ""
  say "User+sys seconds, median of $runs runs ($runs_large at 1M messages and more), the three subjects alternating;"
  say "per PDU: microseconds after the startup run (handshakes only) is taken off."
  say ""
  say "| messages | PDUs | frames | mode | ours (s) | peer (s) | floor (s) | ours / peer | ours µs/PDU | peer µs/PDU | floor µs/PDU |"
  say "|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|---:|"
  for n in $sizes; do
    pdus=$(pdus_of "$n"); frames=$(frames_of "$n")
    for mode in $modes; do
      o=$(cpu_of "$n" ours "$mode"); p=$(cpu_of "$n" peer "$mode"); f=$(cpu_of "$n" floor "$mode")
      o0=$(cpu_of startup ours "$mode"); p0=$(cpu_of startup peer "$mode"); f0=$(cpu_of startup floor "$mode")
      say "| $n | $pdus | $frames | $mode | $o | $p | $f | $(calc %.2f "$o / $p")" \
        "| $(calc %.2f "($o - $o0) * 1e6 / $pdus") | $(calc %.2f "($p - $p0) * 1e6 / $pdus") | $(calc %.2f "($f - $f0) * 1e6 / $pdus") |"
    done
  done
  say ""
  set -- $sizes
  if [ $# -ge 2 ]; then
    lo=$1; hi=${!#}
    say "Linearity: CPU µs per PDU (startup off) at each size, and the largest size's figure over the smallest's."
    say ""
    head="| mode | subject |"; rule="|---|---|"
    for n in $sizes; do head+=" $n |"; rule+="---:|"; done
    say "$head $hi / $lo |"
    say "$rule---:|"
    for mode in $modes; do
      for s in "${subjects[@]}"; do
        row="| $mode | $s |"
        s0=$(cpu_of startup "$s" "$mode")
        for n in $sizes; do row+=" $(calc %.2f "($(cpu_of "$n" "$s" "$mode") - $s0) * 1e6 / $(pdus_of "$n")") |"; done
        a=$(calc %.6f "($(cpu_of "$lo" "$s" "$mode") - $s0) / $(pdus_of "$lo")")
        b=$(calc %.6f "($(cpu_of "$hi" "$s" "$mode") - $s0) / $(pdus_of "$hi")")
        say "$row $(calc %.2f "$b / $a") |"
      done
    done
    say ""
  fi

  say "### Memory"
  say ""
  say "Peak resident size (MiB, median of the same runs), and bytes per PDU over the floor's run: (RSS - RSS(floor)) / PDUs."
  say ""
  say "| messages | mode | ours (MiB) | peer (MiB) | floor (MiB) | ours over floor (B/PDU) | peer over floor (B/PDU) | ours - peer (B/PDU) |"
  say "|---:|---|---:|---:|---:|---:|---:|---:|"
  for n in $sizes; do
    pdus=$(pdus_of "$n")
    for mode in $modes; do
      o=$(rss_of "$n" ours "$mode"); p=$(rss_of "$n" peer "$mode"); f=$(rss_of "$n" floor "$mode")
      say "| $n | $mode | $(calc %.1f "$o / 1024") | $(calc %.1f "$p / 1024") | $(calc %.1f "$f / 1024")" \
        "| $(calc %.1f "($o - $f) * 1024 / $pdus") | $(calc %.1f "($p - $f) * 1024 / $pdus") | $(calc %.1f "($o - $p) * 1024 / $pdus") |"
    done
  done
  say ""
  set -- $sizes
  if [ $# -ge 2 ]; then
    say "Growth between two sizes, bytes per added PDU over the floor's growth: what each PDU keeps, without what is paid once."
    say ""
    say "| from | to | mode | ours (B/PDU) | peer (B/PDU) | ours - peer (B/PDU) |"
    say "|---:|---:|---|---:|---:|---:|"
    prev=""
    for n in $sizes; do
      if [ -n "$prev" ]; then
        d=$(($(pdus_of "$n") - $(pdus_of "$prev")))
        for mode in $modes; do
          gf=$(calc %.1f "$(rss_of "$n" floor "$mode") - $(rss_of "$prev" floor "$mode")")
          go=$(calc %.1f "$(rss_of "$n" ours "$mode") - $(rss_of "$prev" ours "$mode") - $gf")
          gp=$(calc %.1f "$(rss_of "$n" peer "$mode") - $(rss_of "$prev" peer "$mode") - $gf")
          say "| $prev | $n | $mode | $(calc %.1f "$go * 1024 / $d") | $(calc %.1f "$gp * 1024 / $d") | $(calc %.1f "($go - $gp) * 1024 / $d") |"
        done
      fi
      prev=$n
    done
    say ""
  fi
fi

# --- instructions -----------------------------------------------------------

# The modes with the host's XML on, where ours is set against HTTP.
xml_modes=""
for m in columns full; do [[ " $modes " == *" $m "* ]] && xml_modes+=" $m"; done
per_pdu() { calc %.2f "($(ir_of "$1" "$2" "$3") - $(ir_of startup "$2" "$3")) / $(pdus_of "$1") / 1000"; }
docs_of() { cat "$out/http-$1.pcap.docs"; }
per_doc() { calc %.2f "($(ir_of "$1" "$2" "$3") - $(ir_of startup "$2" "$3")) / $(docs_of "$1") / 1000"; }

if [ -n "$cg_sizes" ]; then
  for n in $(echo $cg_sizes | tr ' ' '\n' | sort -nr); do
    for mode in $modes; do for s in "${subjects[@]}"; do cg_add "$s" "$mode" "$n"; done; done
  done
  for mode in $modes; do for s in "${subjects[@]}"; do cg_add "$s" "$mode" startup; done; done
  for mode in $xml_modes; do
    for n in $cg_sizes startup; do cg_add http "$mode" "$n"; done
  done
  cg_run
  phase "callgrind"
  say "### Instructions"
  say ""
  say "Thousands of instructions per PDU (callgrind, total Ir; the startup run on the handshakes alone taken off)."
  say ""
  say "| messages | PDUs | mode | ours | peer | floor | ours / peer | ours - floor | peer - floor |"
  say "|---:|---:|---|---:|---:|---:|---:|---:|---:|"
  for n in $cg_sizes; do
    pdus=$(pdus_of "$n")
    for mode in $modes; do
      o=$(calc %.1f "($(ir_of "$n" ours "$mode") - $(ir_of startup ours "$mode")) / $pdus / 1000")
      p=$(calc %.1f "($(ir_of "$n" peer "$mode") - $(ir_of startup peer "$mode")) / $pdus / 1000")
      f=$(calc %.1f "($(ir_of "$n" floor "$mode") - $(ir_of startup floor "$mode")) / $pdus / 1000")
      say "| $n | $pdus | $mode | $o | $p | $f | $(calc %.2f "$o / $p") | $(calc %.1f "$o - $f") | $(calc %.1f "$p - $f") |"
    done
  done
  say ""
  say "Startup (millions of instructions, the same command on the handshakes alone):"
  say ""
  say "| mode | ours | peer | floor |"
  say "|---|---:|---:|---:|"
  for mode in $modes; do
    say "| $mode | $(calc %.1f "$(ir_of startup ours "$mode") / 1e6") | $(calc %.1f "$(ir_of startup peer "$mode") / 1e6") | $(calc %.1f "$(ir_of startup floor "$mode") / 1e6") |"
  done
  say ""

  if [ -n "$xml_modes" ]; then
    say "### XML: ours against HTTP carrying the same documents"
    say ""
    say "Thousands of instructions per XML document, the startup run taken off: ours over all its PDUs"
    say "(set-up, keep-alives and chunks included), HTTP over its requests and responses."
    say ""
    say "| messages | documents | mode | ours | HTTP | ours / HTTP |"
    say "|---:|---:|---|---:|---:|---:|"
    for n in $cg_sizes; do
      for mode in $xml_modes; do
        o=$(per_doc "$n" ours "$mode"); h=$(per_doc "$n" http "$mode")
        say "| $n | $(docs_of "$n") | $mode | $o | $h | $(calc %.2f "$o / $h") |"
      done
    done
    say ""
  fi

  # target MODE: "bound|figure" for the table below; empty for a mode without one.
  target() {
    local n=$1 mode=$2 o p
    o=$(per_pdu "$n" ours "$mode"); p=$(per_pdu "$n" peer "$mode")
    case "$mode" in
      plain | filter | filter-2) echo "ours <= 1.03 x peer|$(calc %.3f "$o / $p") ($o / $p)|$(calc %d "$o <= 1.03 * $p")" ;;
      full-no-xml) echo "ours <= 1.05 x peer|$(calc %.3f "$o / $p") ($o / $p)|$(calc %d "$o <= 1.05 * $p")" ;;
      columns-no-xml) echo "ours <= peer + 2.5|+$(calc %.2f "$o - $p") ($o / $p)|$(calc %d "$o <= $p + 2.5")" ;;
      columns | full)
        local od hd
        od=$(per_doc "$n" ours "$mode"); hd=$(per_doc "$n" http "$mode")
        echo "ours <= 0.92 x HTTP, per document|$(calc %.3f "$od / $hd") ($od / $hd)|$(calc %d "$od <= 0.92 * $hd")" ;;
    esac
  }
  say "### Targets"
  say ""
  say "Instructions per PDU (per document against HTTP), as in the tables above."
  say ""
  say "| messages | mode | target | ours against it | met |"
  say "|---:|---|---|---|---|"
  for n in $cg_sizes; do
    for mode in $modes; do
      t=$(target "$n" "$mode")
      [ -n "$t" ] || continue
      IFS='|' read -r bound figure ok <<<"$t"
      say "| $n | $mode | $bound | $figure | $([ "$ok" = 1 ] && echo yes || echo no) |"
    done
  done
  say ""

  if [ -n "$chart" ]; then
    n=$(echo $cg_sizes | tr ' ' '\n' | sort -n | awk 'NR == 1')
    data="$out/instructions-per-pdu.dat"
    { echo "# mode ours peer floor"
      for mode in $modes; do
        echo "$mode $(per_pdu "$n" ours "$mode") $(per_pdu "$n" peer "$mode") $(per_pdu "$n" floor "$mode")"
      done; } >"$data"
    host=$(tshark -v 2>/dev/null | awk 'NR == 1 {print "Wireshark", $3}')
    gnuplot <<EOF
set terminal pngcairo size 960,480 font "DejaVu Sans,10"
set output "$chart"
set title "Thousands of instructions per PDU, $n messages ($(pdus_of "$n") PDUs), $host"
set style data histograms
set style histogram clustered gap 1
set style fill solid 0.85 border -1
set boxwidth 0.9
set xrange [-0.6:$(echo $modes | wc -w) - 0.4]
set yrange [0:*]
set ylabel "thousand instructions per PDU"
set key top left
set grid ytics
set xtics nomirror
plot "$data" using 2:xtic(1) title "ours" linecolor rgb "#1f77b4", \\
  "" using 3 title "peer (the host's OpenFlow)" linecolor rgb "#ff7f0e", \\
  "" using 4 title "floor (the host's data)" linecolor rgb "#7f7f7f", \\
  "" using (\$0 - 0.25):2:(sprintf("%.1f", \$2)) with labels offset 0,0.7 font ",7" notitle, \\
  "" using (\$0):3:(sprintf("%.1f", \$3)) with labels offset 0,0.7 font ",7" notitle, \\
  "" using (\$0 + 0.25):4:(sprintf("%.1f", \$4)) with labels offset 0,0.7 font ",7" notitle
EOF
    log "chart in $chart"
  fi
fi

# --- the XML hand-off switched off ------------------------------------------

# Ours with the hand-off to the host's XML dissector switched off in Enabled
# Protocols (the heuristic entry ksmxml_xml), against the XML dissector
# disabled for everyone: the smallest callgrind size, columns and full.
if [ -n "$cg_sizes" ] && [[ " $modes " == *" columns "* ]] && [[ " $modes " == *" full "* ]]; then
  n=$(echo $cg_sizes | tr ' ' '\n' | sort -n | awk 'NR == 1')
  for name in "$n" startup; do
    for mode in columns full; do
      f="$out/callgrind/$name.xml-off.$mode"
      # shellcheck disable=SC2046
      "${as_user[@]}" valgrind --tool=callgrind --callgrind-out-file="$f.out" tshark -r "$(file_of ours "$name")" \
        $(args ours "$mode") --disable-heuristic ksmxml_xml >/dev/null 2>"$f.log" &
      f="$out/callgrind/$name.no-xml.$mode"
      # shellcheck disable=SC2046
      "${as_user[@]}" valgrind --tool=callgrind --callgrind-out-file="$f.out" tshark -r "$(file_of ours "$name")" \
        $(args ours "$mode") --disable-protocol xml >/dev/null 2>"$f.log" &
    done
  done
  wait
  for name in "$n" startup; do
    for v in xml-off no-xml; do for mode in columns full; do
      f="$out/callgrind/$name.$v.$mode"
      awk '/^totals:/ {print $2}' "$f.out" >"$f.ir"
    done; done
  done
  per() { calc %.1f "($(ir_of "$n" "$1" "$2") - $(ir_of startup "$1" "$2")) / $(pdus_of "$n") / 1000"; }
  say "### The XML hand-off switched off"
  say ""
  say "Ours at $n messages, thousands of instructions per PDU: as installed, with the hand-off to the"
  say "host's XML dissector switched off (\`--disable-heuristic ksmxml_xml\`, the \"ksmxml_xml\" entry of"
  say "Enabled Protocols), and with the XML dissector disabled for every protocol (\`--disable-protocol xml\`)."
  say ""
  say "| mode | as installed | ksmxml_xml off | xml off |"
  say "|---|---:|---:|---:|"
  for mode in columns full; do
    say "| $mode | $(per ours "$mode") | $(per xml-off "$mode") | $(per no-xml "$mode") |"
  done
  say ""
  phase "XML switch"
fi

# --- small segments ---------------------------------------------------------

if [ -n "$small_mss" ]; then
  for mss in $small_mss; do
    for mode in $small_modes; do
      log "small segments: MSS $mss, $mode"
      time_runs "small-mss$mss" "$runs" "$mode" ours peer
      [ "$small_callgrind" = yes ] && { cg_add ours "$mode" "small-mss$mss"; cg_add peer "$mode" "small-mss$mss"; }
    done
  done
  if [ "$small_callgrind" = yes ]; then
    for mode in $small_modes; do
      for s in ours peer; do [ -f "$out/callgrind/startup.$s.$mode.ir" ] || cg_add "$s" "$mode" startup; done
    done
    cg_run
  fi
  for mode in $small_modes; do
    for s in ours peer; do [ -f "$out/t/startup.$s.$mode" ] || time_runs startup "$runs" "$mode" "$s"; done
  done
  phase "small segments"
  say "### Small segments"
  say ""
  say "$small_messages messages (no connection reaches a document at this count), the same mix otherwise, segmented at each MSS; ours and the peer, per PDU with the startup run taken off. CPU time is left out (-) where a run does less than a second of work after startup."
  say ""
  say "| MSS | frames | PDUs | mode | ours kIr/PDU | peer kIr/PDU | ours / peer | ours µs/PDU | peer µs/PDU | ours / peer |"
  say "|---:|---:|---:|---|---:|---:|---:|---:|---:|---:|"
  for mss in $small_mss; do
    name="small-mss$mss"; pdus=$(pdus_of "$name"); frames=$(frames_of "$name")
    for mode in $small_modes; do
      if [ "$small_callgrind" = yes ]; then
        io=$(calc %.1f "($(ir_of "$name" ours "$mode") - $(ir_of startup ours "$mode")) / $pdus / 1000")
        ip=$(calc %.1f "($(ir_of "$name" peer "$mode") - $(ir_of startup peer "$mode")) / $pdus / 1000")
        ir="$io | $ip | $(calc %.2f "$io / $ip")"
      else
        ir="- | - | -"
      fi
      do=$(calc %.3f "$(cpu_of "$name" ours "$mode") - $(cpu_of startup ours "$mode")")
      dp=$(calc %.3f "$(cpu_of "$name" peer "$mode") - $(cpu_of startup peer "$mode")")
      # Under a second of work the timer's 10 ms steps say little per PDU.
      if [ "$(calc %d "($do >= 1 && $dp >= 1)")" = 1 ]; then
        to=$(calc %.1f "$do * 1e6 / $pdus"); tp=$(calc %.1f "$dp * 1e6 / $pdus")
        t="$to | $tp | $(calc %.2f "$to / $tp")"
      else
        t="- | - | -"
      fi
      say "| $mss | $frames | $pdus | $mode | $ir | $t |"
    done
  done
  say ""
fi

# --- dense frames -----------------------------------------------------------

if [ "$dense" = yes ]; then
  [ -x build/bench/kestrom_dense ] || { echo "build first: build/bench/kestrom_dense is missing"; exit 2; }
  # dense_capture NAME SHAPE COUNT: session-NAME.pcap, peer-NAME.pcap and the PDU count.
  dense_capture() {
    local s="$out/session-$1.pcap" p="$out/peer-$1.pcap"
    build/bench/kestrom_dense --shape "$2" --count "$3" --output "$s"
    build/bench/kestrom_to_openflow "$s" "$p" 2>"$out/rewrite.txt"
    sed -n 's/.*rewrote \([0-9]*\) PDUs.*/\1/p' "$out/rewrite.txt" >"$s.pdus"
    chmod 644 "$s" "$p"
  }
  dense_capture dense-ka1 keep-alives 1
  dense_capture dense-ka5 keep-alives 5
  dense_capture dense-ch1k chunks 1000
  dense_capture dense-ch64k chunks 65535
  # Every PDU decoded, deep: ours as written, the peer as echo requests;
  # the peer as shipped, what it decodes before its "Dissector bug".
  dense_decoded() { # SUBJECT NAME MODE: PDUs decoded
    if [ "$1" = ours ]; then
      # shellcheck disable=SC2046
      tshark_as -r "$(file_of ours "$2")" $(args ours "$3") -T fields -E occurrence=a \
        -E aggregator=' ' -e kestrom.pdu.typ | wc -w
    else
      # shellcheck disable=SC2046
      tshark_as -r "$(file_of peer "$2")" $(args peer "$3") -T fields -E occurrence=a \
        -E aggregator=' ' -e openflow_v4.type | tr ' ' '\n' | awk '$1 == 2 {e++} END {print e+0}'
    fi
  }
  for name in dense-ka1 dense-ka5 dense-ch1k dense-ch64k; do
    for subject in ours peer; do
      got=$(dense_decoded "$subject" "$name" deep)
      [ "$got" = "$(pdus_of "$name")" ] ||
        { echo "capture $name: $(pdus_of "$name") PDUs written, $subject decodes $got with a deep tree. Stopping."; exit 1; }
    done
    dense_decoded peer "$name" plain >"$out/session-$name.pcap.peer-plain"
    cg_add ours deep "$name"; cg_add peer deep "$name"; cg_add peer plain "$name"
  done
  cg_run
  phase "dense frames"
  say "### Dense frames"
  say ""
  say "The plain view (\`tshark -r\`), thousands of instructions per PDU: (Ir(large) - Ir(small)) / (PDUs(large) - PDUs(small)); a segment holds 4093 keep-alives (16 bytes each), a 1460-byte segment 85 one-byte chunks (17 bytes each), each chunk a transfer of its own. Ours and the peer both run with \`-o gui.max_tree_depth:$deep_tree\`, which changes nothing of ours; as shipped (depth 500), the host's OpenFlow adds a protocol layer for each PDU it decodes and stops a frame with a \"Dissector bug\" when its layers reach that depth: the last column is that peer, with the PDUs it decoded, the rest of each frame left undecoded."
  say ""
  say "| frames of | small | large | ours kIr/PDU | peer kIr/PDU | ours / peer | target | met | peer as shipped: decoded, kIr/PDU |"
  say "|---|---:|---:|---:|---:|---:|---|---|---|"
  for pair in "keep-alives:dense-ka1:dense-ka5" "one-byte chunks:dense-ch1k:dense-ch64k"; do
    IFS=: read -r what small large <<<"$pair"
    n=$(( $(pdus_of "$large") - $(pdus_of "$small") ))
    io=$(calc %.2f "($(ir_of "$large" ours deep) - $(ir_of "$small" ours deep)) / $n / 1000")
    ip=$(calc %.2f "($(ir_of "$large" peer deep) - $(ir_of "$small" peer deep)) / $n / 1000")
    is=$(calc %.2f "($(ir_of "$large" peer plain) - $(ir_of "$small" peer plain)) / $n / 1000")
    met=$([ "$(calc %d "$io <= 2 * $ip")" = 1 ] && echo yes || echo no)
    shipped="$(cat "$out/session-$large.pcap.peer-plain") of $(pdus_of "$large") PDUs, $is"
    say "| $what | $(pdus_of "$small") PDUs | $(pdus_of "$large") PDUs | $io | $ip | $(calc %.2f "$io / $ip") | ≤ 2 × | $met | $shipped |"
  done
  say ""
fi

# --- many connections -------------------------------------------------------

if [ -n "$connections" ]; then
  read -r c_small c_large <<<"$connections"
  if [ -z "$c_large" ] || [ "$c_large" -le "$c_small" ]; then
    echo "--connections takes two counts, the smaller first"; exit 2
  fi
  for c in "$c_small" "$c_large"; do
    s="$out/session-conn$c.pcap" p="$out/peer-conn$c.pcap"
    build/tools/kestrom_synth --output "$s" --connections "$c" --messages 2 --size 60-600 --document 0 \
      --seed 1 2>"$out/synth.txt"
    sed -n 's/.*wrote \([0-9]*\) PDUs.*/\1/p' "$out/synth.txt" >"$s.pdus"
    build/bench/kestrom_to_openflow "$s" "$p" 2>"$out/rewrite.txt"
    chmod 644 "$s" "$p"
    time_runs "conn$c" "$runs" plain ours peer floor
  done
  phase "many connections"
  added=$((c_large - c_small))
  # per_connection SUBJECT: KiB of peak RSS added from the smaller capture to the larger.
  grown() { calc %.1f "$(rss_of "conn$c_large" "$1" plain) - $(rss_of "conn$c_small" "$1" plain)"; }
  go=$(grown ours) gp=$(grown peer) gf=$(grown floor)
  say "### Many connections"
  say ""
  say "The plain view, peak resident size (median of $runs runs) on captures of $c_small and $c_large connections of 2 XML messages each and no document ($(( $(cat "$out/session-conn$c_small.pcap.pdus") / c_small )) PDUs a connection); per added connection, in bytes: (RSS(large) - RSS(small)) × 1024 / $added."
  say ""
  say "| connections | ours (KiB) | peer (KiB) | floor (KiB) |"
  say "|---:|---:|---:|---:|"
  for c in "$c_small" "$c_large"; do
    say "| $c | $(rss_of "conn$c" ours plain) | $(rss_of "conn$c" peer plain) | $(rss_of "conn$c" floor plain) |"
  done
  say ""
  say "| per added connection | ours over floor (B) | peer over floor (B) | ours - peer (B) | target | met |"
  say "|---|---:|---:|---:|---|---|"
  d=$(calc %.0f "($go - $gp) * 1024 / $added")
  say "| $added connections | $(calc %.0f "($go - $gf) * 1024 / $added") | $(calc %.0f "($gp - $gf) * 1024 / $added") | $d | ≤ 200 | $([ "$d" -le 200 ] && echo yes || echo no) |"
  say ""
fi

# --- the Thrift heuristic ---------------------------------------------------

say "### Why \`--disable-protocol ksmxml\` is no floor"
say ""
heur=$(tshark -G heuristic-decodes 2>/dev/null | awk '$1 == "tcp" && $3 == "T"' | wc -l)
say "With nothing on the port, the host offers every segment to its $heur enabled TCP heuristics."
say "Thrift's takes a PDU whose Sequence is 8578 (0x2182: the bytes \`82 21\` after the magic, a compact"
say "CALL in a framed transport) for a frame of 0x34278327 = 875,004,711 bytes (the magic, big-endian),"
say "and TCP appends every later segment of that direction to that one reassembly."
# One connection of 20000 messages: each direction passes Sequence 8578.
t="$out/session-thrift.pcap"
build/tools/kestrom_synth --output "$t" --connections 1 --messages 20000 --size 60-600 --document 100000 \
  --document-every 1000 --mss 1460 --seed 1 2>/dev/null
chmod 644 "$t"
cols="-T fields -e frame.number -e tcp.srcport -e _ws.col.Info --disable-protocol xml --disable-protocol ksmxml"
# shellcheck disable=SC2086
tshark_as -r "$t" $cols >"$out/thrift-on.txt"
# shellcheck disable=SC2086
tshark_as -r "$t" $cols --disable-protocol thrift >"$out/thrift-off.txt"
first_frame=$(awk -F'\t' '/reassembled PDU/ {print $1; exit}' "$out/thrift-on.txt")
held=$(grep -c "reassembled PDU" "$out/thrift-on.txt" || true)
held_off=$(grep -c "reassembled PDU" "$out/thrift-off.txt" || true)
seq_first=$(tshark_as -r "$t" -Y "frame.number == ${first_frame:-0}" -T fields -e kestrom.pdu.seq | cut -d, -f1)
if [ -n "$cg_sizes" ] && [[ " $modes " == *" columns-no-xml "* ]]; then
  # What the heuristics cost where Thrift's does not yet fire: the smallest
  # callgrind size against the floor, columns without XML.
  n=$(echo $cg_sizes | tr ' ' '\n' | sort -n | awk 'NR == 1')
  for name in "$n" startup; do
    f="$out/callgrind/$name.heuristics.columns-no-xml"
    # shellcheck disable=SC2046
    "${as_user[@]}" valgrind --tool=callgrind --callgrind-out-file="$f.out" tshark -r "$(file_of ours "$name")" \
      $(args ours columns-no-xml) --disable-protocol ksmxml >/dev/null 2>"$f.log" &
  done
  wait
  for name in "$n" startup; do
    f="$out/callgrind/$name.heuristics.columns-no-xml"
    awk '/^totals:/ {print $2}' "$f.out" >"$f.ir"
  done
  h=$(calc %.1f "($(ir_of "$n" heuristics columns-no-xml) - $(ir_of startup heuristics columns-no-xml)) / $(pdus_of "$n") / 1000")
  fl=$(calc %.1f "($(ir_of "$n" floor columns-no-xml) - $(ir_of startup floor columns-no-xml)) / $(pdus_of "$n") / 1000")
  say "At $n messages, where no direction reaches that Sequence, \`--disable-protocol ksmxml\` costs $h thousand"
  say "instructions per PDU in columns without XML, the floor $fl: $(calc %.1f "$h - $fl") thousand a PDU for the heuristics."
fi
say "On one connection of 20 000 messages (frames: $(capinfos -c -M "$t" | awk '/Number of packets/ {print $NF}')),"
say "\`--disable-protocol ksmxml\` leaves $held frames as \"TCP segment of a reassembled PDU\", the first"
say "frame ${first_frame:-none} (a PDU with Sequence ${seq_first:-?}); with \`--disable-protocol thrift\` too: $held_off."
say ""
if [ -n "$thrift_sizes" ]; then
  say "Columns without XML, one run each, CPU seconds (stopped after $thrift_timeout s of CPU):"
  say ""
  say "| messages | PDUs | \`--disable-protocol ksmxml\` | the same and \`--disable-protocol thrift\` | floor (\`-d tcp.port==33234,data\`) |"
  say "|---:|---:|---:|---:|---:|"
  for n in $thrift_sizes; do
    capture "$n" "$n" 1460
    row="| $n | $(pdus_of "$n") |"
    for extra in "" "--disable-protocol thrift" "-d tcp.port==33234,data"; do
      log "Thrift: $n messages, --disable-protocol ksmxml $extra"
      # shellcheck disable=SC2086
      if /usr/bin/time -f "%U %S" -o "$out/time.txt" "${as_user[@]}" \
          prlimit --cpu="$thrift_timeout" tshark -r "$out/session-$n.pcap" $cols $extra >/dev/null 2>>"$out/stderr.txt"; then
        row+=" $(awk '{printf "%.2f", $1 + $2}' "$out/time.txt") |"
      else
        row+=" stopped after $thrift_timeout s |"
      fi
    done
    say "$row"
  done
  say ""
fi
phase "Thrift"

# --- where the instructions go ----------------------------------------------

# callgrind_annotate lists one function under several file names; these
# helpers key its cost lines by function name alone, without recursion
# entries (name'2), and print millions of instructions.
costs_awk='
  function key(line) {
    sub(/^ *[0-9,]+ \([ 0-9.%]+\)  ([*>] +)?/, "", line)
    sub(/ \([0-9,]+x\)/, "", line)
    obj = ""
    if (match(line, / \[[^ ]+\]$/)) { obj = substr(line, RSTART + 2, RLENGTH - 3); line = substr(line, 1, RSTART - 1) }
    sub(/^[^ :]*:/, "", line)
    n = split(obj, parts, "/"); obj = parts[n]
    return line
  }
  function cost(line) { sub(/^ */, "", line); sub(/ .*/, "", line); gsub(/,/, "", line); return line + 0 }
  function wanted(line) { return line ~ /^ *[0-9,]+ \(/ && line !~ /PROGRAM TOTALS/ && line !~ (q "[0-9]+ ") }
'
# self_after_startup RUN STARTUP N: the N largest self costs of RUN minus those of STARTUP.
self_after_startup() {
  awk -v q="'" "$costs_awk"'
    wanted($0) { k = key($0); if (obj != "") where[k] = obj; if (FILENAME == ARGV[1]) run[k] += cost($0); else base[k] += cost($0) }
    END { for (k in run) { d = run[k] - base[k]; if (d > 0) printf "%10.1f  %s [%s]\n", d / 1e6, k, where[k] } }' "$1" "$2" |
    sort -k1,1gr | awk -v n="$3" 'NR <= n'
}
# inclusive_in OBJECT FILE N: the N largest inclusive costs of OBJECT's functions.
inclusive_in() {
  awk -v q="'" -v want="$1" "$costs_awk"'
    wanted($0) { k = key($0); if (obj != "") where[k] = obj; c = cost($0); if (c > best[k]) best[k] = c }
    END { for (k in best) if (where[k] == want) printf "%10.1f  %s\n", best[k] / 1e6, k }' "$2" |
    sort -k1,1gr | awk -v n="$3" 'NR <= n'
}
# block FILE HEAD N: the first N lines of one function's entry in a --tree=calling listing.
block() {
  awk -v head="$2" '$0 == head {on=1; print; next} on && /^$/ {exit} on {print}' "$1" |
    sed -E 's# \[[^ ]*/([^/ ]+)\]$# [\1]#; s/\?\?\?://' | awk -v n="$3" 'NR <= n'
}

if [ "$annotate" = yes ] && [ -n "$cg_sizes" ]; then
  n=$(echo $cg_sizes | tr ' ' '\n' | sort -n | awk 'NR == 1')
  say "### Where the instructions go ($n messages)"
  say ""
  say "callgrind_annotate of single runs, millions of instructions. Self costs are those of the run"
  say "minus those of its startup run. Address-only names are static functions of the host, which"
  say "its Debian package names only with its debug symbols. The files are in $out/callgrind."
  say ""
  for mode in columns full; do
    [[ " $modes " == *" $mode "* ]] || continue
    for s in ours peer; do
      f="$out/callgrind/$n.$s.$mode.out"
      f0="$out/callgrind/startup.$s.$mode.out"
      callgrind_annotate --threshold=100 "$f" >"$f.self.txt" 2>/dev/null
      callgrind_annotate --threshold=100 "$f0" >"$f0.self.txt" 2>/dev/null
      callgrind_annotate --inclusive=yes --threshold=100 "$f" >"$f.inclusive.txt" 2>/dev/null
      callgrind_annotate --inclusive=yes --tree=calling --threshold=100 "$f" >"$f.calling.txt" 2>/dev/null
      say "**$s, $mode**: $(calc %.0f "($(ir_of "$n" "$s" "$mode") - $(ir_of startup "$s" "$mode")) / 1e6") M instructions after startup. Largest self costs:"
      say ""
      say '```'
      self_after_startup "$f.self.txt" "$f0.self.txt" 15 | tee -a "$results"
      say '```'
      if [ "$s" = ours ]; then
        say "Inclusive costs of the functions in KestromXml.so:"
        say ""
        say '```'
        inclusive_in KestromXml.so "$f.inclusive.txt" 12 | tee -a "$results"
        say '```'
      fi
      # The host's XML dissector is the one caller of tvbparse_init in these decodes.
      xml=$(awk '/^ *[0-9,]+ \([ 0-9.%]+\)  \* / {head=$0} / > +\?\?\?:tvbparse_init / {print head; exit}' "$f.calling.txt")
      if [ -n "$xml" ]; then
        say "The host's XML dissector (the function that calls tvbparse_init), inclusive, and what it calls (Ir):"
        say ""
        say '```'
        block "$f.calling.txt" "$xml" 12 | tee -a "$results"
        say '```'
      fi
      say ""
    done
  done
fi

phase "the rest"
say "Benchmark wall time: $(( ($(date +%s) - started) / 60 )) min $(( ($(date +%s) - started) % 60 )) s (${phases%; })."
log "results in $results"
