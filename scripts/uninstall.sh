#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Removes what scripts/install.sh put: for an ordinary user the copy in the
# personal plugin folder (of every host version), for root the copy in the
# host's global plugin folder. A copy that a Debian package owns is left to
# apt.
#   scripts/uninstall.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/uninstall.sh"
source "$(dirname "$0")/lib/command.sh"
command_no_arguments "$@"
source "$(dirname "$0")/lib/copies.sh"
say() { echo "uninstall: $*"; }
host_folders || { say "tshark -G folders failed: is tshark installed?"; exit 1; }

if [ "$kestrom_uid" -eq 0 ]; then
  targets=("$global_dir/KestromXml.so")
else
  # An upgraded host leaves the copy for its old version behind too.
  targets=("${personal_dir%/*/epan}"/*/epan/KestromXml.so)
fi
removed=0
for file in "${targets[@]}"; do
  [ -e "$file" ] || continue
  if owner=$(dpkg-query -S "$file" 2>/dev/null | head -n 1 | cut -d: -f1) && [ -n "$owner" ]; then
    say "$file belongs to the package $owner: remove it with  $(remove_command "$file")"
    exit 1
  fi
  rm -f "$file"
  say "removed $file"
  removed=1
  # The folders the install made, if nothing else is in them.
  rmdir "$(dirname "$file")" "$(dirname "$(dirname "$file")")" 2>/dev/null || true
done
if [ "$removed" -eq 0 ]; then
  if [ "$kestrom_uid" -eq 0 ]; then
    say "nothing to remove: there is no KestromXml.so in $global_dir"
  else
    say "nothing to remove: there is no KestromXml.so in ${personal_dir%/*/epan}/<version>/epan, for any version"
  fi
fi
if [ "$kestrom_uid" -eq 0 ]; then
  while IFS= read -r other; do
    [ -n "$other" ] && say "left alone, a user's own copy: $other"
  done < <(user_copies)
fi
exit 0
