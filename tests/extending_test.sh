#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Extending section of docs/DEVELOPING.md names the places of each
# addition: in each row of its tables, the file of the first column holds
# every name the second column cites (in backquotes; a trailing () or []
# is not part of the name), and every test the section names exists. A
# section with no rows fails too.
#
#   tests/extending_test.sh SOURCE_DIR
set -euo pipefail

root=$1
section=$(awk '/^### Extending$/ {on = 1; next} on && /^##+ / {exit} on' "$root/docs/DEVELOPING.md")
status=0 rows=0
while IFS= read -r row; do
  file=$(sed -n 's/^| `\([^`]*\)` |.*/\1/p' <<<"$row")
  [ -n "$file" ] || continue
  rows=$((rows + 1))
  path="$root/$file"
  [ -f "$path" ] || path="$root/plugins/Kestrom/$file"
  if [ ! -f "$path" ]; then
    echo "no such file: $file"
    status=1
    continue
  fi
  rest=${row#*\`"$file"\` |}
  while IFS= read -r name; do
    case "$name" in *'()' | *'[]') name=${name:0:-2} ;; esac
    grep -qF -- "$name" "$path" || { echo "$file does not hold \`$name\`"; status=1; }
  done < <(grep -o '`[^`]*`' <<<"$rest" | tr -d '`')
done < <(grep '^| `' <<<"$section")
[ "$rows" -ge 10 ] || { echo "the Extending section has $rows rows of places: the check sees nothing"; status=1; }

# Tests named: Suite.Name, a GoogleTest test or one of ctest's own.
while IFS= read -r test; do
  suite=${test%%.*} name=${test#*.}
  if ! grep -qE "TEST(_F)?\($suite, $name\)" "$root"/tests/*.cpp &&
    ! grep -qF "add_test(NAME $test" "$root/tests/CMakeLists.txt"; then
    echo "no such test: $test"
    status=1
  fi
done < <(grep -oE '`[A-Z][A-Za-z]+\.[A-Z][A-Za-z]+`' <<<"$section" | tr -d '`' | sort -u)
exit "$status"
