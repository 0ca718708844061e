#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# clang-format and clang-tidy over our sources; exits non-zero on any finding.
#   scripts/lint.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/lint.sh"
source "$(dirname "$0")/lib/command.sh"
command_no_arguments "$@"
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
[ -f build/compile_commands.json ] || cmake -S . -B build >/dev/null
mapfile -t sources < <(git ls-files '*.cpp' '*.h')
clang-format --dry-run -Werror "${sources[@]}"
# The fuzz target is built only by a clang build of its own.
[ -f build-fuzz/compile_commands.json ] || CC=clang CXX=clang++ cmake -S . -B build-fuzz -DKESTROM_FUZZER=ON -DKESTROM_BUILD_TESTS=OFF >/dev/null
# One clang-tidy per translation unit, in parallel; each prints its findings.
tidy() {
  local db=build out
  case "$1" in fuzz/*) db=build-fuzz ;; esac
  out=$(clang-tidy -p "$db" --quiet --use-color=false "$1" 2>/dev/null) || { echo "$out"; return 1; }
  if grep -q "warning:\|error:" <<<"$out"; then echo "$out"; return 1; fi
}
export -f tidy
git ls-files '*.cpp' | xargs -P "$kestrom_jobs" -I{} bash -c 'tidy {}'
