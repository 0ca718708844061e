#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Run after an install: does the host load exactly the file just installed,
# by path and by content? When another copy shadows it or sits beside it,
# says which one the host loads, where the other is, and the command that
# removes it. Exits 0 when the host loads the file just installed, else 1.
#   scripts/lib/check-install.sh INSTALLED_FILE BUILT_FILE
set -uo pipefail
installed=$1
built=$2
source "$(dirname "$0")/copies.sh"
say() { echo "install: $*"; }

if ! command -v "$kestrom_tshark" >/dev/null; then
  say "tshark is not installed: cannot check that the host loads $installed"
  exit 1
fi
host_folders || { say "tshark -G folders failed: cannot check that the host loads $installed"; exit 1; }
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
line=$("$kestrom_tshark" -G plugins 2>"$errors" | grep '^KestromXml\.so' | head -n 1)
# The host's own words about our plugin (such as "found in multiple directories").
grep -i 'KestromXml' "$errors" | sed 's/^/install: tshark says: /'

if [ -z "$line" ]; then
  where=$global_dir
  [ "$kestrom_uid" -eq 0 ] || where="$global_dir and $personal_dir"
  say "tshark does not list KestromXml.so among its plugins: it looks in $where, and the file was installed as $installed"
  exit 1
fi
loaded=$(awk -F'\t' '{print $NF}' <<<"$line")
loaded_version=$(cut -f2 <<<"$line")

if [ "$(realpath -m "$loaded")" != "$(realpath -m "$installed")" ]; then
  if cmp -s "$loaded" "$built"; then build="the same build as the one just installed"; else build="another build"; fi
  say "tshark loads $loaded (version $loaded_version, $build), not the file just installed, $installed."
  if [ "$(dirname "$loaded")" = "$global_dir" ] && [ "$(dirname "$installed")" = "$personal_dir" ]; then
    say "The global folder comes first: tshark ignores $installed and, on every start, tshark and Wireshark warn that the plugin was found in multiple directories."
  fi
  say "To use the file just installed, remove the other copy:  $(remove_command "$loaded")"
  if [ "$(dirname "$installed")" = "$personal_dir" ]; then
    say "Or keep that copy and remove the one just installed:  scripts/uninstall.sh"
  fi
  exit 1
fi
if ! cmp -s "$loaded" "$built"; then
  say "tshark loads $loaded, but that file is not the one just built ($built)."
  exit 1
fi
say "tshark loads the file just installed: $loaded (version $loaded_version)"

# As root the copy is global: a copy in a user's personal folder now sits
# beside it for that user.
if [ "$kestrom_uid" -eq 0 ] && [ "$(dirname "$loaded")" = "$global_dir" ]; then
  while IFS= read -r other; do
    [ -n "$other" ] || continue
    say "Another copy sits beside it: $other. Its user's tshark loads the global $loaded and, on every start, warns that the plugin was found in multiple directories."
    say "Remove that copy with:  $(remove_command "$other")   (or, as its user:  scripts/uninstall.sh)"
  done < <(user_copies)
fi
exit 0
