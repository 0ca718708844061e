#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The dissector's objects call nothing that prints or ends the process:
# only the parts taps, kestrom_tshark's code in tshark, print, from their
# draw callbacks. The parts' objects are checked to call a printing
# function, so that a check that sees nothing fails too.
#
#   tests/quiet_dissector_test.sh 'DISSECTOR.o;...' 'PARTS.o;...'
set -euo pipefail

forbidden='^(printf|__printf_chk|vprintf|__vprintf_chk|fprintf|__fprintf_chk|vfprintf|__vfprintf_chk|puts|putchar|putc|fputs|fputc|fwrite|stdout|stderr|perror|exit|_exit|_Exit|abort|quick_exit|g_print|g_printerr)$'

calls() { # OBJECTS: the undefined symbols they call, one a line
  local objects
  IFS=';' read -r -a objects <<<"$1"
  nm --undefined-only --format=posix "${objects[@]}" | awk 'NF >= 2 { print $1 }' | sort -u
}

status=0
IFS=';' read -r -a dissector <<<"$1"
for object in "${dissector[@]}"; do
  found=$(calls "$object" | grep -E "$forbidden" | tr '\n' ' ' || true)
  if [ -n "$found" ]; then
    echo "$(basename "$object") calls what prints or exits: $found"
    status=1
  fi
done
if ! calls "$2" | grep -qE '^(printf|__printf_chk)$'; then
  echo "the parts' objects print nothing: the check sees no calls"
  status=1
fi
exit "$status"
