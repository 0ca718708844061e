#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The Debian source package, as far as it can be checked without building
# it (scripts/package.sh builds and lintian-checks it): its changelog is at
# the project's version, its copyright file is in Debian's format under the
# project's licence, and the manual page of kestrom_tshark lists exactly the
# options and exit statuses that kestrom_tshark --help gives.
#   package_test.sh PROJECT_VERSION KESTROM_TSHARK
set -uo pipefail
debian=$(cd "$(dirname "$0")/../../debian" && pwd)
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
upstream=${1:?usage: package_test.sh PROJECT_VERSION KESTROM_TSHARK}
tool=${2:?usage: package_test.sh PROJECT_VERSION KESTROM_TSHARK}
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

version=$(dpkg-parsechangelog -l "$debian/changelog" -S Version)
[ "${version%-*}" = "$upstream" ] || fail "debian/changelog is at $version, the project at $upstream"
licence=$(bash "$scripts/lib/check-copyright.sh" "$debian/copyright") || fail "debian/copyright: $licence"
grep -q '^Depends:.*\${shlibs:Depends}.*\${kestrom:Host}' "$debian/control" ||
  fail "debian/control: Depends lacks \${shlibs:Depends} or the host pin \${kestrom:Host}"

# The options as --help shows them (its lines that begin with two spaces and
# a dash), against the man page's: the first line after each .TP of its
# OPTIONS, its font macro's arguments joined as roff prints them.
help=$("$tool" --help) || fail "$tool --help"
from_help=$(sed -n 's/^  \(-[^ ].*\)$/\1/p' <<<"$help" | sed 's/  .*//' | sort)
page=$debian/kestrom_tshark.1
roff_text() {
  local line
  while IFS= read -r line; do
    line=$(sed 's/\\-/-/g; s/\\f[BIRP]//g' <<<"$line")
    case "$line" in
      .[BIR]*) xargs printf '%s' <<<"${line#* }"; echo ;;
      *) echo "$line" ;;
    esac
  done
}
section() { awk -v s="$1" '/^\.SH / {on = ($2 == s || $0 == ".SH " s)} on && prev == ".TP" {print} {prev = $0}' "$page"; }
from_page=$(section OPTIONS | roff_text | sort)
[ "$from_help" = "$from_page" ] ||
  fail "the man page's options differ from --help's:$(diff <(echo "$from_help") <(echo "$from_page") | sed -n 's/^[<>]/\n  &/p' | tr -d '\n')"
# The exit statuses: "N what" pairs of --help's last paragraph.
statuses_help=$(sed -n '/^Exit status:/,$p' <<<"$help" | tr '\n' ' ' | grep -oE '[0-9]+ [a-z][^;.]*' | sed 's/  */ /g' | sort)
statuses_page=$(awk '/^\.SH / {on = ($0 == ".SH \"EXIT STATUS\"" || $0 == ".SH EXIT STATUS")}
                     on && prev == ".TP" {n = $2} on && prev ~ /^\.B [0-9]/ {print n " " $0} {prev = $0}' "$page" | sort)
[ "$statuses_help" = "$statuses_page" ] ||
  fail "the man page's exit statuses differ from --help's:$(diff <(echo "$statuses_help") <(echo "$statuses_page") | sed -n 's/^[<>]/\n  &/p' | tr -d '\n')"
grep -q 'KESTROM_TSHARK' <<<"$help" && ! grep -q '^\.B KESTROM_TSHARK$' "$page" && fail "the man page does not name KESTROM_TSHARK"
man --warnings -l -Tutf8 "$page" 2>"${TMPDIR:-/tmp}/kestrom-man.$$" >/dev/null
[ ! -s "${TMPDIR:-/tmp}/kestrom-man.$$" ] || fail "man --warnings: $(cat "${TMPDIR:-/tmp}/kestrom-man.$$")"
rm -f "${TMPDIR:-/tmp}/kestrom-man.$$"
[ "$failures" -eq 0 ] || exit 1
echo "package: debian/ at $version, $licence; the man page lists the $(wc -l <<<"$from_help") options and $(wc -l <<<"$statuses_help") exit statuses of --help: passed"
