#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything and runs the test suites against the installed tshark,
# with the plugin built here (never a copy installed elsewhere). Installs
# the Debian packages the build and the tests need first, with apt's output
# in build/test-deps.log. KESTROM_JOBS limits its parallel jobs.
#   scripts/test.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/test.sh"
source "$(dirname "$0")/lib/command.sh"
command_no_arguments "$@"
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh

mkdir -p build
scripts/install-deps.sh --tests --log "$PWD/build/test-deps.log"
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_BUILD_TESTS=ON -DKESTROM_BENCH=ON
cmake --build build -j"$kestrom_jobs"
cd build
rc=0
ctest -j"$kestrom_jobs" --output-on-failure || rc=$?
# ctest says only "Skipped": the tests' own reasons, from its log.
awk '/^[0-9]+\/[0-9]+ Test: / {name = $3}
     /: Skipped$/ {why = 1; next}
     why && /^\[  SKIPPED \]/ {why = 0; next}
     why && NF {print "skipped " name ": " $0}' Testing/Temporary/LastTest.log 2>/dev/null || true
exit "$rc"
