#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs a package made by scripts/package.sh on this host, checks that
# tshark lists its plugin at the host's global plugin folder, removes it and
# checks that none of its files is left. Needs root; changes the host's
# packages (CI runs it on throwaway hosts and roots).
#   scripts/check-package.sh build/kestrom-xml_<version>-1~deb<release>_<arch>.deb
#   scripts/check-package.sh --refuses OTHER.deb...
# The second form checks, with apt's simulation only, that packages built
# for other host versions do not install here.
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/check-package.sh PACKAGE.deb | --refuses OTHER.deb..."
source "$(dirname "$0")/lib/command.sh"
case "${1:-}" in
  -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;;
  '') command_refuse "no package given" ;;
  --refuses) [ $# -ge 2 ] || command_refuse "--refuses needs packages"
    for arg in "${@:2}"; do case "$arg" in -*) command_unknown "$arg" ;; esac; done ;;
  -*) command_unknown "$1" ;;
  *) [ $# -eq 1 ] || command_unknown "$2" ;;
esac
[ "$(id -u)" -eq 0 ] || { echo "run as root: it installs and removes a package"; exit 2; }
export DEBIAN_FRONTEND=noninteractive
log=$(mktemp); trap 'rm -f "$log"' EXIT
say() { echo "package: $*"; }
fail() { echo "package: FAILED: $*" >&2; exit 1; }

if [ "${1:-}" = "--refuses" ]; then
  shift
  for other in "$@"; do
    other=$(realpath "$other")
    wants=$(dpkg-deb -f "$other" Depends | tr ',' '\n' | sed -n 's/^ *\(libwireshark.*\)/\1/p' | paste -sd, - | sed 's/,/, /g')
    if apt-get install -s -q "$other" >"$log" 2>&1; then
      cat "$log"; fail "$other ($wants) would install on this host"
    fi
    say "this host refuses $(basename "$other") for $wants: $(grep -m 1 -o 'Depends: .*' "$log" || tail -n 1 "$log")"
  done
  exit 0
fi
deb=$(realpath "$1")

name=$(dpkg-deb -f "$deb" Package)
version=$(dpkg-deb -f "$deb" Version)
folder=$(tshark -G folders 2>/dev/null | sed -n 's/^Global Plugins:[[:space:]]*//p')/epan
file=$folder/KestromXml.so
if [ -e "$file" ] && ! dpkg-query -S "$file" >/dev/null 2>&1; then
  fail "$file is there already and no package owns it: remove it first (scripts/uninstall.sh as root)"
fi

# Made by dpkg-buildpackage: its debug symbols beside it, and the plugin's
# dependency on the host's library within the minor version it was built for.
depends=$(dpkg-deb -f "$deb" Depends)
[[ "$depends" =~ libwireshark[0-9]+\ \(\>=\ [0-9.]+\).*libwireshark[0-9]+\ \(\<\<\ [0-9]+\.[0-9]+~\) ]] ||
  fail "Depends: $depends: no pin to the host's libwireshark"
dbgsym=$(dirname "$deb")/$name-dbgsym_${version}_$(dpkg-deb -f "$deb" Architecture).deb
[ -f "$dbgsym" ] || fail "no debug symbols package $dbgsym"

say "apt-get install $deb"
apt-get install -y -q "$deb" >"$log" 2>&1 || { cat "$log"; fail "apt-get install"; }
say "installed $name $(dpkg-query -W -f='${Version}' "$name"), Depends: $(dpkg-query -W -f='${Depends}' "$name")"
listed=$(tshark -G plugins 2>/dev/null | grep '^KestromXml\.so' || true)
say "tshark -G plugins: $(tr -s " \t" " " <<<"$listed")"
[ "$(cut -f1 <<<"$listed" | wc -l)" -eq 1 ] || fail "tshark lists KestromXml.so $(grep -c . <<<"$listed") times"
# The plugin's own version is the project's: the package's less its revision.
[ "$(cut -f2 <<<"$listed")" = "${version%-*}" ] || fail "tshark lists version $(cut -f2 <<<"$listed"), the package is $version"
[ "$(cut -f4 <<<"$listed")" = "$file" ] || fail "tshark loads $(cut -f4 <<<"$listed"), not $file"
dpkg --verify "$name" || fail "dpkg --verify $name"
# The version names the Debian release the package was built for.
release=$(. /etc/os-release; echo "${VERSION_ID:-}")
case "$version" in
  *-1~deb[0-9]*) [ -z "$release" ] || [ "${version##*~deb}" = "${release%%.*}" ] ||
                   fail "version $version, but this is Debian $release" ;;
  *) fail "version $version does not name a Debian release (~debN)" ;;
esac
# The licence, machine-readable.
copyright=/usr/share/doc/$name/copyright
dpkg -L "$name" | grep -qx "$copyright" || fail "the package has no $copyright"
licence=$(bash "$(dirname "$0")/lib/check-copyright.sh" "$copyright") || fail "$copyright is not in the copyright format"
say "version $version; $copyright: Files: * under $licence"
# What the README says the package holds.
for path in /usr/bin/kestrom_tshark /usr/share/man/man1/kestrom_tshark.1.gz \
            "/usr/share/doc/$name/README.md" "/usr/share/doc/$name/COPYING"; do
  dpkg -L "$name" | grep -qx "$path" || fail "the package has no $path"
done
mapfile -t owned < <(dpkg -L "$name")
say "dpkg -L $name: ${#owned[@]} paths"

say "apt-get remove $name"
apt-get remove -y -q "$name" >"$log" 2>&1 || { cat "$log"; fail "apt-get remove"; }
status=$(dpkg-query -W -f='${db:Status-Status}' "$name" 2>/dev/null || echo not-installed)
[ "$status" = "not-installed" ] || fail "after removal, dpkg says $name is $status"
left=()
for path in "${owned[@]}"; do
  [ "$path" != "/." ] && [ -e "$path" ] || continue
  # Folders that other packages share (the plugin folder, /usr/share/doc) stay.
  if [ -d "$path" ] && [ ! -L "$path" ] && dpkg-query -S "$path" >/dev/null 2>&1; then continue; fi
  left+=("$path")
done
mapfile -t found < <(find /usr /etc /var/lib/dpkg/info \( -iname '*kestrom*' -o -name 'KestromXml*' \) 2>/dev/null)
left+=("${found[@]}")
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
if tshark -G plugins 2>/dev/null | grep -q '^KestromXml\.so'; then fail "tshark still lists KestromXml.so"; fi
say "removed: no file of $name left, tshark no longer lists it"
