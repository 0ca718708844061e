#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The documentation a package carries, in DIR: the README without the parts
# for a clone of the source (from a line "<!-- source only -->" to a line
# "<!-- end source only -->"), and every file that what is left names: the
# licence and the pages and pictures of docs/, which are held to the same
# rule. Fails, naming the line, if a page names a path of the source tree or
# a file that is not there, so that the package never points at what it
# lacks.
#   scripts/lib/package-docs.sh README.md DIR
set -euo pipefail
readme=${1:?usage: package-docs.sh README.md DIR}
out=${2:?usage: package-docs.sh README.md DIR}
source_dir=$(cd "$(dirname "$readme")" && pwd)
fail() { echo "package-docs: $*" >&2; exit 1; }

mkdir -p "$out"
awk '
  /^<!-- source only -->$/ { if (skip) bad = NR; skip = 1; next }
  /^<!-- end source only -->$/ { if (!skip) bad = NR; skip = 0; next }
  !skip { print }
  END { if (skip || bad) { print "unbalanced source-only markers" (bad ? " at line " bad : "") > "/dev/stderr"; exit 1 } }
' "$readme" | cat -s >"$out/README.md" || fail "$readme: see above"

# check PAGE: what PAGE (in $out) names must be in $out; copies what it
# names from the source's docs/ and the licence.
check() {
  local page=$1 name
  if grep -nE '(^|[^[:alnum:]_./~-])(scripts|build|tests|tools|plugins|capture|fuzz|cmake)/' "$out/$page"; then
    fail "$page names the source tree (above), which the package does not hold"
  fi
  while read -r name; do
    [ -e "$out/$name" ] && continue
    [ -f "$source_dir/$name" ] || fail "$page names $name, which is not in the source"
    install -D -m 0644 "$source_dir/$name" "$out/$name"
    case "$name" in *.md) check "$name" ;; esac
  done < <(grep -oE '(^|[^[:alnum:]_./-])(docs/[[:alnum:]_.-]+|COPYING)' "$out/$page" | sed 's|^[^dC]*||' | sort -u)
  # Every link of the page, relative to the page's own folder.
  while read -r name; do
    [ -e "$out/$(dirname "$page")/$name" ] || fail "$page links to $name, which the package does not hold"
  done < <(grep -oE '\]\([^)#:]+\)' "$out/$page" | sed 's/^](//; s/)$//' | sort -u)
}
check README.md
