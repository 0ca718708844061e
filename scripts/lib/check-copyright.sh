#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Checks a package's copyright file against Debian's machine-readable
# format, as far as this package uses it: the Format line first, a Files: *
# paragraph, and a stand-alone paragraph with the text of its licence.
# Prints the licence; exits 1, saying what is wrong, otherwise.
#   scripts/lib/check-copyright.sh FILE [LICENCE]    (LICENCE: GPL-2+)
set -uo pipefail
copyright=$1
want=${2:-GPL-2+}
wrong() { echo "$copyright: $*" >&2; exit 1; }
[ -f "$copyright" ] || wrong "no such file"
head -n 1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  wrong "does not open with the copyright format's Format line"
grep -qx 'Files: \*' "$copyright" || wrong "has no Files: * paragraph"
licence=$(awk '/^Files: \*$/ {f = 1} f && /^License:/ {print $2; exit}' "$copyright")
[ "$licence" = "$want" ] || wrong "gives the files the licence '$licence', not $want"
awk -v head="License: $licence" 'after_blank && $0 == head {getline; if (/^ /) found = 1}
  {after_blank = ($0 == "")} END {exit !found}' "$copyright" ||
  wrong "has no paragraph with the text of $licence"
grep -q '/usr/share/common-licenses/GPL-2' "$copyright" || wrong "does not point at the GPL's text"
echo "$licence"
