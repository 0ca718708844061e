#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the plugin with AddressSanitizer and UBSan, runs the whole test
# suite with it loaded into the host's tshark, then a short fuzz campaign.
#   scripts/test-sanitized.sh [FUZZ_MINUTES]   (default 2; 0 skips the campaign)
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/test-sanitized.sh [FUZZ_MINUTES]"
source "$(dirname "$0")/lib/command.sh"
case "${1:-}" in
  -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;;
  '' | [0-9] | [1-9][0-9] | [1-9][0-9][0-9]) ;;
  -*) command_unknown "$1" ;;
  *) command_refuse "FUZZ_MINUTES is a number of minutes, not $1" ;;
esac
[ $# -le 1 ] || command_unknown "$2"
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
minutes=${1:-2}

start=$(date +%s)
scripts/install-deps.sh --tests
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE=ON -DKESTROM_BUILD_TESTS=ON -DKESTROM_BENCH=ON
cmake --build build-asan -j"$kestrom_jobs"
(cd build-asan && ctest -j"$kestrom_jobs" --output-on-failure)
echo "sanitized suite: $(( $(date +%s) - start )) s (build and tests, $kestrom_jobs jobs)"
if [ "$minutes" -gt 0 ]; then
  start=$(date +%s)
  scripts/fuzz.sh --minutes "$minutes" --jobs "$kestrom_jobs" --out build-asan/fuzz-smoke
  echo "fuzz smoke: $(( $(date +%s) - start )) s"
fi
