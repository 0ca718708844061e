#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The package as the build's `deb` target makes it, made in a scratch folder
# with the same arguments: its version names this Debian release, its
# Depends name the host's library, and it carries its licence in Debian's
# copyright format.
#   package_test.sh MAKE-DEB-ARGUMENTS...
set -uo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)
t=$(mktemp -d /tmp/kestrom-package-XXXXXX)
trap 'rm -rf "$t"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

bash "$scripts/lib/make-deb.sh" "$@" --out "$t" >"$t/made" 2>&1 || { cat "$t/made"; echo "FAILED: make-deb"; exit 1; }
debs=("$t"/kestrom-xml_*.deb)
[ ${#debs[@]} -eq 1 ] && [ -f "${debs[0]}" ] || { ls "$t"; echo "FAILED: not one package"; exit 1; }
deb=${debs[0]}
version=$(dpkg-deb -f "$deb" Version)
upstream=
while [ $# -gt 0 ]; do [ "$1" = --version ] && upstream=$2; shift; done

# This release's number, as the host itself says it; testing has none.
release=$(. /etc/os-release; echo "${VERSION_ID:-}")
if [ -n "$release" ]; then
  [ "$version" = "$upstream-1~deb${release%%.*}" ] || fail "version $version on Debian $release"
else
  [[ "$version" =~ ^$upstream-1~deb[0-9]+$ ]] && [ "${version##*~deb}" -gt 13 ] ||
    fail "version $version on $(grep -s '^PRETTY_NAME=' /etc/os-release)"
fi
[ "$(basename "$deb")" = "kestrom-xml_${version}_$(dpkg --print-architecture).deb" ] ||
  fail "file name $(basename "$deb") for version $version"
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ ^libwireshark[0-9]+\ \(\>=\ [0-9.]+\),\ libwireshark[0-9]+\ \(\<\<\ [0-9]+\.[0-9]+~\) ]] ||
  fail "Depends: $depends"

dpkg-deb -c "$deb" | awk '{print $NF}' | grep -qx './usr/share/doc/kestrom-xml/copyright' ||
  fail "no ./usr/share/doc/kestrom-xml/copyright in $(basename "$deb")"
mkdir "$t/root" && dpkg-deb -x "$deb" "$t/root"
licence=$(bash "$scripts/lib/check-copyright.sh" "$t/root/usr/share/doc/kestrom-xml/copyright") ||
  fail "copyright file"
[ "$failures" -eq 0 ] || { cat "$t/made"; exit 1; }
echo "package: $(basename "$deb"), $licence: passed"
