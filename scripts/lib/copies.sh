# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Where copies of the plugin are, as the host sees them. Sourced by the
# install check and by scripts/uninstall.sh. For the installer's tests:
# KESTROM_TSHARK is the tshark to ask, KESTROM_UID stands in for `id -u`,
# KESTROM_HOMES (':'-separated) for the users' home folders.

kestrom_tshark=${KESTROM_TSHARK:-tshark}
kestrom_uid=${KESTROM_UID:-$(id -u)}

# host_folders: sets global_dir and personal_dir, the host's epan plugin
# folders, and plugin_version, the major.minor folder name.
host_folders() {
  local folders
  folders=$("$kestrom_tshark" -G folders 2>/dev/null) || return 1
  global_dir=$(sed -n 's/^Global Plugins:[[:space:]]*//p' <<<"$folders")
  personal_dir=$(sed -n 's/^Personal Plugins:[[:space:]]*//p' <<<"$folders")
  [ -n "$global_dir" ] || return 1
  plugin_version=${global_dir##*/}
  global_dir=$global_dir/epan
  personal_dir=$personal_dir/epan
}

# user_copies: the copies in users' personal folders of this host version.
user_copies() {
  local homes home
  if [ -n "${KESTROM_HOMES:-}" ]; then
    homes=${KESTROM_HOMES//:/$'\n'}
  else
    homes=$(getent passwd | cut -d: -f6 | sort -u)
  fi
  while IFS= read -r home; do
    [ -n "$home" ] && [ "$home" != / ] || continue
    [ -f "$home/.local/lib/wireshark/plugins/$plugin_version/epan/KestromXml.so" ] &&
      echo "$home/.local/lib/wireshark/plugins/$plugin_version/epan/KestromXml.so"
  done <<<"$homes"
  return 0
}

# root_command COMMAND: COMMAND as whoever runs us types it to run it as
# root: as is for root (with sudo when root came through sudo), with sudo
# for anyone else, or "as root" where there is no sudo.
root_command() {
  if [ "$kestrom_uid" -eq 0 ]; then
    echo "${SUDO_USER:+sudo }$1"
  elif command -v sudo >/dev/null; then
    echo "sudo $1"
  else
    echo "$1   (as root)"
  fi
}

# quoted PATH: PATH as a shell reads it back, for a command to paste.
quoted() { printf '%q' "$1"; }

# remove_command FILE: the command that removes FILE, for whoever runs us.
remove_command() {
  local owner
  owner=$(dpkg-query -S "$1" 2>/dev/null | head -n 1 | cut -d: -f1)
  if [ -n "$owner" ]; then
    root_command "apt remove $owner"
  elif [ "$(dirname "$1")" = "$global_dir" ] || [ "$kestrom_uid" -eq 0 ]; then
    root_command "rm $(quoted "$1")"
  else
    echo "rm $(quoted "$1")"
  fi
}
