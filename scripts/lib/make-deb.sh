#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian package of a built plugin; run by the build's `deb`
# target, which passes the build's own values. The package's version is the
# project's, revision 1, for the Debian release it is built on
# (0.3-1~deb12, 0.3-1~deb13, ...): packages built for different releases
# differ by name, and apt orders them.
set -euo pipefail
while [ $# -gt 0 ]; do
  case "$1" in
    --version) upstream=$2 ;;
    --plugin) plugin=$2 ;;
    --tool) tool=$2 ;;
    --folder) folder=$2 ;;
    --host-version) host_version=$2 ;;
    --readme) readme=$2 ;;
    --out) out=$2 ;;
    *) echo "make-deb: unknown option $1" >&2; exit 2 ;;
  esac
  shift 2
done
command -v dpkg-shlibdeps >/dev/null || { echo "make-deb: needs dpkg-shlibdeps (apt-get install dpkg-dev)" >&2; exit 2; }

# The Debian release's number: VERSION_ID where it has one; testing has only
# its code name.
release=$(
  . /etc/os-release
  case "${VERSION_ID:-}" in
    [0-9]*) echo "${VERSION_ID%%.*}" ;;
    *) case "${VERSION_CODENAME:-}" in
         bookworm) echo 12 ;; trixie) echo 13 ;; forky) echo 14 ;; duke) echo 15 ;;
       esac ;;
  esac)
[ -n "$release" ] || { echo "make-deb: cannot tell which Debian release this is (/etc/os-release: $(grep -s '^PRETTY_NAME=' /etc/os-release))" >&2; exit 1; }
version=$upstream-1~deb$release

name=kestrom-xml
arch=$(dpkg --print-architecture)
work=$out/deb
rm -rf "$work"
stage=$work/debian/$name
install -D -m 0644 "$plugin" "$stage$folder/KestromXml.so"
strip --strip-unneeded "$stage$folder/KestromXml.so"
install -D -m 0755 "$tool" "$stage/usr/bin/kestrom_tshark"
strip --strip-unneeded "$stage/usr/bin/kestrom_tshark"
# The licence, in Debian's machine-readable form.
mkdir -p "$stage/usr/share/doc/$name"
cat > "$stage/usr/share/doc/$name/copyright" <<COPYRIGHT
Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: $name
Upstream-Contact: Kestrom developers <kestrom@localhost>

Files: *
Copyright: 2026 Kestrom developers
License: GPL-2+

License: GPL-2+
 This program is free software; you can redistribute it and/or modify
 it under the terms of the GNU General Public License as published by
 the Free Software Foundation; either version 2 of the License, or
 (at your option) any later version.
 .
 This program is distributed in the hope that it will be useful,
 but WITHOUT ANY WARRANTY; without even the implied warranty of
 MERCHANTABILITY or FITNESS FOR A PARTICULAR PURPOSE.  See the
 GNU General Public License for more details.
 .
 On Debian systems, the complete text of the GNU General Public License
 version 2 can be found in "/usr/share/common-licenses/GPL-2".
COPYRIGHT
chmod 0644 "$stage/usr/share/doc/$name/copyright"
# The README without its parts for a clone of the source, and what it shows.
bash "$(dirname "$0")/package-docs.sh" "$readme" "$stage/usr/share/doc/$name"

# The libraries it links, as dpkg-shlibdeps finds them; then the host's
# library at the ABI it was built for and within the minor version whose
# plugin folder it sits in.
printf 'Source: %s\n\nPackage: %s\nArchitecture: any\n' "$name" "$name" > "$work/debian/control"
shlibs=$(cd "$work" && dpkg-shlibdeps -O "debian/$name$folder/KestromXml.so" "debian/$name/usr/bin/kestrom_tshark" 2>/dev/null | sed -n 's/^shlibs:Depends=//p')
libwireshark=$(tr ',' '\n' <<<"$shlibs" | sed -n 's/^ *\(libwireshark[0-9][0-9]*\).*/\1/p' | head -n 1)
[ -n "$libwireshark" ] || { echo "make-deb: the plugin does not link a libwireshark package" >&2; exit 1; }
IFS=. read -r major minor _ <<<"$host_version"
depends=$(tr ',' '\n' <<<"$shlibs" | sed 's/^ *//' | grep -v "^$libwireshark\b" | paste -sd, - | sed 's/,/, /g')
depends="$libwireshark (>= $host_version), $libwireshark (<< $major.$((minor + 1))~)${depends:+, $depends}"
# kestrom_tshark runs tshark, and its jobs under GNU parallel.
depends="$depends, tshark, parallel"

mkdir -p "$stage/DEBIAN"
(cd "$stage" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) > "$stage/DEBIAN/md5sums"
cat > "$stage/DEBIAN/control" <<CONTROL
Package: $name
Version: $version
Architecture: $arch
Maintainer: Kestrom developers <kestrom@localhost>
Installed-Size: $(du -sk --exclude=DEBIAN "$stage" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: Kestrom Protocol XML dissector for Wireshark $major.$minor
 A Wireshark and tshark plugin that decodes the Kestrom Protocol XML, the
 TCP protocol on port 33234 between a Kestrom service and its clients:
 named PDUs, chunked transfers, every header and body field in the tree
 and in display filters (protocol ksmxml, fields kestrom.*).
 .
 kestrom_tshark decodes one large capture with several tshark processes
 and prints what one tshark would for the statistics tree, the expert
 summary and the exported documents.
CONTROL
rm -f "$out/${name}"_*.deb
deb=$out/${name}_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$stage" "$deb" >/dev/null
echo "make-deb: $deb"
echo "make-deb: Depends: $depends"
dpkg-deb --contents "$deb" | awk '{print "make-deb:   " $NF}' | grep -v '/$'
