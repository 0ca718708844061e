#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# hardening-check (Debian package devscripts) on the given binaries: each
# must pass every check that the host's own tshark or plugins pass on this
# release, and always the stack protector, fortified calls, read-only
# relocations and immediate binding. (hardening-check cannot see control
# flow protection in some releases' binaries, the host's own among them.)
# Prints the reports when a binary falls short.
#   scripts/lib/check-hardening.sh BINARY...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-hardening.sh BINARY..." >&2; exit 2; }
command -v hardening-check >/dev/null || { echo "check-hardening: needs hardening-check (apt-get install devscripts)" >&2; exit 2; }
# The host's own: tshark and one of the plugins it ships.
global=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Plugins:[[:space:]]*//p')
plugin=$(find "$global/epan" -name '*.so' ! -name 'KestromXml.so' 2>/dev/null | sort | head -n 1)
[ -n "$plugin" ] || { echo "check-hardening: no plugin of the host's in $global/epan" >&2; exit 2; }
host=("$(command -v tshark)" "$plugin")

# results FILE: "check<TAB>result" lines of hardening-check's report.
results() { { hardening-check "$1" 2>&1 || true; } | sed -n 's/^ \([^:]*\): \(.*\)$/\1\t\2/p'; }
required=$(printf '%s\n' "Stack protected" "Fortify Source functions" "Read-only relocations" "Immediate binding"
           for f in "${host[@]}"; do results "$f" | awk -F'\t' '$2 ~ /^yes/ {print $1}'; done)
required=$(sort -u <<<"$required")
failed=0
for binary in "$@"; do
  mine=$(results "$binary")
  while IFS= read -r check; do
    result=$(awk -F'\t' -v c="$check" '$1 == c {print $2}' <<<"$mine")
    case "$result" in
      yes* | *"(ignored)") ;;
      *) echo "$binary: $check: ${result:-not reported}, where the host's own pass"; failed=1 ;;
    esac
  done <<<"$required"
done
if [ "$failed" -ne 0 ]; then
  hardening-check "$@" "${host[@]}" || true
  exit 1
fi
