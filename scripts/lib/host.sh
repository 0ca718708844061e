# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# Shared by the scripts that run the host with the plugin of this build.
# Source it; it defines stage_plugin and the array as_user.

# stage_plugin SO DIR: puts SO where the host looks when WIRESHARK_PLUGIN_DIR=DIR.
stage_plugin() {
  local version
  version=$(tshark -v 2>/dev/null | sed -n 's/^TShark (Wireshark) \([0-9]*\.[0-9]*\).*/\1/p')
  mkdir -p "$2/$version/epan"
  cp "$1" "$2/$version/epan/KestromXml.so"
  chmod -R a+rX "$2"
}

# Root's host ignores WIRESHARK_PLUGIN_DIR: run it as nobody then.
as_user=()
if [ "$(id -u)" -eq 0 ]; then
  # shellcheck disable=SC2034 # used by the scripts that source this file
  as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)
fi
