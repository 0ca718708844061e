#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian packages of the plugin for the Wireshark installed here,
# with dpkg-buildpackage from debian/: kestrom-xml (the plugin and
# kestrom_tshark), its debug symbols (kestrom-xml-dbgsym) and the source
# package, versioned for this Debian release (0.3-1~deb12, ...), in
# build/deb/; checks them with lintian (no error, no warning allowed) and
# both binaries with hardening-check, and copies the binary packages to
# build/. Installs what it needs from Debian first. The build's output goes
# to build/package.log.
#   scripts/package.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/package.sh"
source "$(dirname "$0")/lib/command.sh"
command_no_arguments "$@"
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
source scripts/lib/copies.sh
say() { echo "package: $*"; }
fail() { say "$*" >&2; exit 1; }
mkdir -p build
log=$PWD/build/package.log
: >"$log"
scripts/install-deps.sh --package --log "$log" || exit

name=kestrom-xml
upstream=$(sed -n 's/^project(Kestrom VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
source_version=$(dpkg-parsechangelog -l debian/changelog -S Version)
[ "${source_version%-*}" = "$upstream" ] ||
  fail "debian/changelog is at $source_version, the project at $upstream: give debian/changelog an entry for $upstream"
# The Debian release's number: VERSION_ID where it has one; testing has only
# its code name. Packages built for different releases differ by name, and
# apt orders them.
codename=$(. /etc/os-release && echo "${VERSION_CODENAME:-}")
release=$(
  . /etc/os-release
  case "${VERSION_ID:-}" in
    [0-9]*) echo "${VERSION_ID%%.*}" ;;
    *) case "$codename" in bookworm) echo 12 ;; trixie) echo 13 ;; forky) echo 14 ;; duke) echo 15 ;; esac ;;
  esac)
[ -n "$release" ] && [ -n "$codename" ] ||
  fail "cannot tell which Debian release this is (/etc/os-release: $(grep -s '^PRETTY_NAME=' /etc/os-release))"
version=$source_version~deb$release
arch=$(dpkg --print-architecture)
host=$(dpkg-query -W -f='${source:Upstream-Version}' libwireshark-dev)

# The upstream source: the tracked files of a git clone, else every file but
# the builds'; debian/ comes on top, with an entry for this release.
work=build/deb
tree=$work/$name-$upstream
rm -rf "$work"
mkdir -p "$tree"
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  mapfile -d '' tracked < <(git ls-files -z)
  files=()
  for f in "${tracked[@]}"; do
    [ -e "$f" ] && [ "${f%%/*}" != debian ] && files+=("$f")
  done
  printf '%s\0' "${files[@]}" | tar --null -T - -cf - | tar -xf - -C "$tree"
else
  tar -cf - --exclude=./debian --exclude='./build*' --exclude=./.git . | tar -xf - -C "$tree"
fi
epoch=$(dpkg-parsechangelog -l debian/changelog -S Timestamp)
tar -C "$work" --sort=name --mtime="@$epoch" --owner=0 --group=0 --numeric-owner \
  -czf "$work/${name}_$upstream.orig.tar.gz" "$name-$upstream"
cp -r debian "$tree/debian"
maintainer=$(sed -n 's/^Maintainer: //p' debian/control)
{
  printf '%s (%s) %s; urgency=medium\n\n' "$name" "$version" "$codename"
  printf '  * Built for Debian %s (%s), against Wireshark %s.\n\n' "$release" "$codename" "$host"
  printf ' -- %s  %s\n\n' "$maintainer" "$(date -R)"
  cat debian/changelog
} >"$tree/debian/changelog"

say "dpkg-buildpackage of $name $version for Wireshark $host (log: $log)"
if ! (cd "$tree" && dpkg-buildpackage -us -uc -sa -j"$kestrom_jobs") >>"$log" 2>&1; then
  say "dpkg-buildpackage failed; the end of its log, $log:"
  tail -n 30 "$log" | sed 's/^/  /'
  exit 1
fi
changes=$work/${name}_${version}_$arch.changes
deb=$work/${name}_${version}_$arch.deb
for f in "$changes" "$deb" "$work/$name-dbgsym_${version}_$arch.deb" "$work/${name}_$version.dsc"; do
  [ -f "$f" ] || fail "dpkg-buildpackage made no $f"
done
dcmd "$changes" | sed "s|^$work/|package:   |"

# lintian on the source, the binary and the debug package: an error or a
# warning fails; the other tags are shown.
if ! lintian --fail-on error,warning --tag-display-limit 0 "$changes" >"$work/lintian.txt" 2>&1; then
  cat "$work/lintian.txt"
  fail "lintian found errors or warnings (above)"
fi
say "lintian: no error, no warning"
# The binaries built as the host's own are, with Debian's hardening.
rm -rf "$work/contents"
dpkg-deb -x "$deb" "$work/contents"
mapfile -t binaries < <(find "$work/contents" -type f \( -name KestromXml.so -o -name kestrom_tshark \) | sort)
[ ${#binaries[@]} -eq 2 ] || fail "$deb holds ${#binaries[@]} of its 2 binaries"
bash scripts/lib/check-hardening.sh "${binaries[@]}" || fail "hardening-check failed (above)"
say "hardening-check: passed on ${binaries[*]#"$work/contents"}"
say "Depends: $(dpkg-deb -f "$deb" Depends)"

rm -f build/"$name"_*.deb build/"$name"-dbgsym_*.deb
cp "$deb" "$work/$name-dbgsym_${version}_$arch.deb" build/
say "Install it with:  $(root_command "apt install $(printf '%q' "$PWD/build/${deb##*/}")")"
