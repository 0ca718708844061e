#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Coverage-guided, in-process fuzzing with libFuzzer (needs clang and
# libclang-rt-14-dev): builds fuzz/ksmxml_fuzzer with AddressSanitizer and
# UBSan, seeds it with synthesised sessions, and runs it.
#   scripts/fuzz-inprocess.sh [SECONDS] [JOBS]    (defaults 60 and 2)
# Crashing inputs are kept in build-fuzz/artifacts.
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/fuzz-inprocess.sh [SECONDS] [JOBS]"
source "$(dirname "$0")/lib/command.sh"
case "${1:-}" in -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;; esac
for arg in "$@"; do
  case "$arg" in
    -*) command_unknown "$arg" ;;
    '' | *[!0-9]* | 0*) command_refuse "SECONDS and JOBS are positive numbers, not $arg" ;;
  esac
done
[ $# -le 2 ] || command_unknown "$3"
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
seconds=${1:-60}; jobs=${2:-2}
CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTROM_FUZZER=ON -DKESTROM_BUILD_TESTS=OFF >/dev/null
cmake --build build-fuzz --target ksmxml_fuzzer ksmxml_fuzz_seeds -j"$kestrom_jobs" >/dev/null
mkdir -p build-fuzz/seeds build-fuzz/corpus build-fuzz/artifacts
build-fuzz/fuzz/ksmxml_fuzz_seeds build-fuzz/seeds 24
# The host keeps what a capture needs until the capture is closed, and every
# input is a new connection of one long capture: fork mode restarts the
# workers before that grows too large. Leak checks would stop at the host's
# own file-long allocations.
build-fuzz/fuzz/ksmxml_fuzzer -fork="$jobs" -max_total_time="$seconds" -detect_leaks=0 \
  -max_len=70000 -rss_limit_mb=6000 -artifact_prefix=build-fuzz/artifacts/ \
  build-fuzz/corpus build-fuzz/seeds 2>&1 | tee build-fuzz/fuzz.log | grep -E "^#|INFO: fuzzed|ERROR|SUMMARY|crash" | tail -n 5
if ls build-fuzz/artifacts/* >/dev/null 2>&1; then
  echo "fuzz-inprocess: failures kept in build-fuzz/artifacts"; exit 1
fi
