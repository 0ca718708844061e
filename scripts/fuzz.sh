#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Fuzz campaign: mutates synthesised sessions and decodes each mutation with
# the sanitized plugin, in one and two passes, with and without a tree.
# Stops at the first crash, hang, sanitizer report or dissector bug, keeps
# the input in OUT/failures and shrinks it by dropping frames.
#
#   scripts/fuzz.sh [--minutes M] [--inputs N] [--jobs J] [--out DIR]
#   scripts/fuzz.sh --shrink FILE     (shrinks a failing capture in place)
#
# Mutations: editcap -E at several probabilities (the host's own fuzzing)
# and kestrom_mutate (header fields, length prefixes, chunk counts, cut and
# split PDUs, spliced PDUs; TCP segments lost, repeated, reordered or
# overlapping, connections whose start is missing). kestrom_mutate damages
# only some connections of a session: the decode of the others must be the
# same as in the undamaged session. Needs a sanitized build in build-asan
# (cmake -S . -B build-asan -DKESTROM_SANITIZE=ON && cmake --build build-asan).
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/fuzz.sh [--minutes M] [--inputs N] [--jobs J] [--out DIR] | --shrink FILE"
source "$(dirname "$0")/lib/command.sh"
minutes=5; inputs=0; jobs=; out=build-asan/fuzz; shrink_only=
while [ $# -gt 0 ]; do
  case "$1" in
    -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;;
    --shrink | --minutes | --inputs | --jobs | --out)
      [ $# -ge 2 ] && [ -n "$2" ] || command_refuse "$1 needs a value" ;;&
    --minutes | --inputs | --jobs)
      case "$2" in *[!0-9]*) command_refuse "$1 takes a number, not $2" ;; esac ;;&
    --shrink) shrink_only=$(realpath -m -- "$2"); shift 2 ;;
    --minutes) minutes=$2; shift 2 ;;
    --inputs) inputs=$2; shift 2 ;;
    --jobs) jobs=$2; shift 2 ;;
    # DIR is where the caller is; the default, in the clone.
    --out) out=$(realpath -m -- "$2"); shift 2 ;;
    *) command_unknown "$1" ;;
  esac
done
cd "$(dirname "$0")/.."
source scripts/lib/host.sh
source scripts/lib/jobs.sh
jobs=${jobs:-$kestrom_jobs}
plugin=build-asan/plugins/Kestrom/KestromXml.so
[ -f "$plugin" ] || { echo "no sanitized build: see the header of $0"; exit 2; }

rm -rf "$out"; mkdir -p "$out/work" "$out/failures" "$out/stats"
chmod 777 "$out" "$out/work"
stage_plugin "$plugin" "$out/plugins"
mkdir -p "$out/home" "$out/extcap"; chmod 755 "$out/home" "$out/extcap"
asan=$(g++ -print-file-name=libasan.so); ubsan=$(g++ -print-file-name=libubsan.so)
export WIRESHARK_PLUGIN_DIR="$out/plugins" WIRESHARK_EXTCAP_DIR="$out/extcap" HOME="$out/home" \
  WIRESHARK_ABORT_ON_DISSECTOR_BUG=1 WIRESHARK_DEBUG_WMEM_OVERRIDE=strict \
  ASAN_OPTIONS=detect_leaks=0:abort_on_error=0:exitcode=99 \
  UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1:exitcode=99
preload="$(realpath "$asan"):$(realpath "$ubsan")"

modes=("-V" "-2 -V" "-Y ksmxml" "-2 -Y ksmxml")
shapes=(single many flags chunks errors)
probabilities=(0.0005 0.002 0.01 0.05)
deadline=$(( $(date +%s) + minutes * 60 ))

# decode FILE: empty output when every mode survives, else what went wrong.
decode() {
  local file=$1 mode rc err
  for mode in "${modes[@]}"; do
    err=$(LD_PRELOAD=$preload timeout 120 "${as_user[@]}" tshark -r "$file" $mode 2>&1 >/dev/null) && rc=0 || rc=$?
    if [ $rc -ne 0 ] || grep -qE "AddressSanitizer|runtime error:|[Dd]issector bug|DISSECTOR_ASSERT|wmem" <<<"$err"; then
      case $rc in 124) echo "hang ($mode)";; 99) echo "sanitizer ($mode)";; *) echo "exit $rc ($mode)";; esac
      echo "$err" | head -40
      return
    fi
  done
}

# same_elsewhere DAMAGED CLEAN PORT...: empty when each of these clients'
# connections decodes alike in both captures, else which one differs.
same_elsewhere() {
  local damaged=$1 clean=$2 port a b; shift 2
  for port in "$@"; do
    a=$(LD_PRELOAD=$preload timeout 120 "${as_user[@]}" tshark -r "$damaged" -Y "tcp.port == $port" -T fields -e _ws.col.Info 2>/dev/null | md5sum)
    b=$(LD_PRELOAD=$preload timeout 120 "${as_user[@]}" tshark -r "$clean" -Y "tcp.port == $port" -T fields -e _ws.col.Info 2>/dev/null | md5sum)
    [ "$a" = "$b" ] || { echo "the connection of client port $port decodes differently next to damaged ones"; return; }
  done
}

# shrink FILE: drops runs of frames as long as the failure stays, in rounds
# until a round drops nothing.
shrink() {
  local file=$1 n size start end try before
  n=$(capinfos -c -M "$file" | awk '/Number of packets/ {print $NF}')
  before=0
  while [ "$n" -ne "$before" ]; do
    before=$n
    for size in $((n / 2)) $((n / 4)) $((n / 8)) 64 16 4 1; do
      [ "$size" -ge 1 ] || continue
      start=1
      while [ "$start" -le "$n" ]; do
        end=$((start + size - 1)); try="$file.try"
        editcap "$file" "$try" "$start-$end" 2>/dev/null
        if [ -n "$(decode "$try")" ]; then mv "$try" "$file"; n=$((n - size)); else start=$((end + 1)); fi
      done
    done
  done
  rm -f "$file.try"
}

if [ -n "$shrink_only" ]; then
  [ -n "$(decode "$shrink_only")" ] || { echo "fuzz: $shrink_only does not fail"; exit 1; }
  shrink "$shrink_only"
  echo "fuzz: shrunk to $(capinfos -c -M "$shrink_only" | awk '/Number of packets/ {print $NF}') frames"
  exit 0
fi

worker() {
  local w=$1 i=$1 name file seed pdus changed failure stats=$out/stats/$w
  local runs=0 all_pdus=0 changed_pdus=0
  while :; do
    [ "$(date +%s)" -lt "$deadline" ] || break
    [ "$inputs" -eq 0 ] || [ "$i" -lt "$inputs" ] || break
    [ -z "$(ls "$out/failures")" ] || break
    shape=${shapes[$((i % ${#shapes[@]}))]}
    file=$out/work/in-$w.pcap; seed=$((i + 1))
    whole_ports=()
    if [ $((i % 2)) -eq 0 ]; then
      read -r pdus changed _ < <(build-asan/tools/kestrom_mutate --output "$out/work/seed-$w.pcap" --seed "$seed" --shape "$shape" --rate 0)
      editcap -E "${probabilities[$((i / 2 % ${#probabilities[@]}))]}" --seed "$seed" "$out/work/seed-$w.pcap" "$file" 2>/dev/null
      changed=0; name="editcap-$shape-$seed"
    else
      read -r pdus changed ports < <(build-asan/tools/kestrom_mutate --output "$file" --seed "$seed" --shape "$shape" --rate 150 --tcp-damage 40)
      build-asan/tools/kestrom_mutate --output "$out/work/clean-$w.pcap" --seed "$seed" --shape "$shape" --rate 0 >/dev/null
      chmod 644 "$out/work/clean-$w.pcap"
      read -r -a whole_ports <<<"${ports:-}"
      name="structure-$shape-$seed"
    fi
    chmod 644 "$file"
    failure=$(decode "$file")
    if [ -z "$failure" ] && [ ${#whole_ports[@]} -gt 0 ]; then
      failure=$(same_elsewhere "$file" "$out/work/clean-$w.pcap" "${whole_ports[@]}")
    fi
    runs=$((runs + 1)); all_pdus=$((all_pdus + pdus)); changed_pdus=$((changed_pdus + changed))
    echo "$runs $all_pdus $changed_pdus" > "$stats"
    if [ -n "$failure" ]; then
      cp "$file" "$out/failures/$name.pcap"
      echo "$failure" > "$out/failures/$name.txt"
      break
    fi
    i=$((i + jobs))
  done
}

start=$(date +%s)
for w in $(seq 0 $((jobs - 1))); do worker "$w" & done
wait
elapsed=$(( $(date +%s) - start ))
read -r runs pdus changed < <(cat "$out"/stats/* 2>/dev/null | awk '{r+=$1; p+=$2; c+=$3} END {print r+0, p+0, c+0}')
echo "fuzz: $runs inputs, $pdus PDUs in mutated captures ($changed rewritten by the structure-aware mutator, the rest in captures mutated by editcap -E), $((runs * ${#modes[@]})) decodes, ${elapsed}s, $jobs jobs"
if [ -n "$(ls "$out/failures")" ]; then
  for f in "$out"/failures/*.pcap; do shrink "$f"; done
  echo "fuzz: FAILURE, inputs kept (shrunk) in $out/failures:"
  for f in "$out"/failures/*.txt; do echo "== $f"; cat "$f"; done
  exit 1
fi
echo "fuzz: no failure"
