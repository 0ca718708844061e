#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Puts a built KestromXml.so in a plugin folder, then checks that the host
# loads that very file (check-install.sh). A file there that a Debian
# package owns is left as it is: the install stops, saying how to upgrade or
# remove the package. Exits 0 when the host loads the file just installed.
#   scripts/lib/place-plugin.sh FOLDER BUILT_FILE
set -uo pipefail
folder=$1
built=$2
here=$(dirname "$0")
source "$here/copies.sh"
say() { echo "install: $*"; }
host_folders || true # for the commands that remove_command words
target=$folder/KestromXml.so

owner=$(dpkg-query -S "$target" 2>/dev/null | head -n 1 | cut -d: -f1)
if [ -n "$owner" ]; then
  say "$target belongs to the package $owner: left as it is, nothing installed."
  say "To upgrade the package to this build:  scripts/package.sh  then  $(root_command "apt install ./build/kestrom-xml_*.deb")"
  say "To use this build instead of the package:  $(root_command "apt remove $owner")  then install again"
  exit 1
fi
if ! why=$({ mkdir -p "$folder" && install -m 0644 "$built" "$target"; } 2>&1); then
  say "cannot write $target: ${why##*: }"
  exit 1
fi
say "KestromXml.so installed in $folder"
exec bash "$here/check-install.sh" "$target" "$built"
