#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the README's screenshots: Wireshark with the sample session
# (scripts/sample.sh) decoded by the plugin of this build, under a virtual X
# display, with a fresh profile for each picture:
#   docs/wireshark.png           the main window, a CltInit's tree expanded
#   docs/expert-information.png  Analyze → Expert Information, no display filter
#   docs/statistics.png          Statistics → Kestrom Protocol XML
#   docs/export-objects.png      File → Export Objects → KESTROM_XML
# A developer's tool, not run by the tests. Needs the Debian packages
# wireshark-qt, xvfb, xdotool and imagemagick, and a build
# (scripts/install.sh, or cmake --build build --target KestromXml kestrom_synth).
#   scripts/screenshot.sh
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
usage="usage: scripts/screenshot.sh"
source "$(dirname "$0")/lib/command.sh"
command_no_arguments "$@"
cd "$(dirname "$0")/.."
source scripts/lib/host.sh

for tool in wireshark Xvfb xdotool import; do
  command -v "$tool" >/dev/null || {
    echo "screenshot: missing $tool (apt-get install wireshark-qt xvfb xdotool imagemagick)"
    exit 2
  }
done
if [ ! -f build/plugins/Kestrom/KestromXml.so ] || [ ! -x build/tools/kestrom_synth ]; then
  echo "screenshot: build first: scripts/install.sh"
  exit 2
fi

work=$(mktemp -d /tmp/kestrom-shot-XXXXXX)
chmod 755 "$work"
wireshark_pid=""
xvfb_pid=""
stop_wireshark() {
  [ -n "$wireshark_pid" ] || return 0
  kill "$wireshark_pid" 2>/dev/null || true
  wait "$wireshark_pid" 2>/dev/null || true
  wireshark_pid=""
}
cleanup() {
  stop_wireshark
  if [ -n "$xvfb_pid" ]; then
    kill "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

stage_plugin build/plugins/Kestrom/KestromXml.so "$work/plugins"
mkdir -p "$work/extcap"
scripts/sample.sh "$work/sample.pcap" >"$work/sample.log" 2>&1 || { cat "$work/sample.log"; exit 1; }
chmod 644 "$work/sample.pcap"
# Everything the host runs sees only the staged plugin and scratch folders;
# Qt wants a runtime folder of its user's own.
mkdir -m 700 "$work/runtime"
[ ${#as_user[@]} -eq 0 ] || chown nobody:nogroup "$work/runtime"
export WIRESHARK_PLUGIN_DIR="$work/plugins" WIRESHARK_EXTCAP_DIR="$work/extcap"
export HOME="$work/home" XDG_CONFIG_HOME="$work/home" XDG_RUNTIME_DIR="$work/runtime"

# A copy in the host's global folder would be loaded instead of this build,
# and Wireshark would show a pop-up about the other copy.
plugins=$("${as_user[@]}" tshark -G plugins 2>&1)
if ! grep -q "KestromXml.so.*$work/plugins/" <<<"$plugins" || grep -q "multiple directories" <<<"$plugins"; then
  echo "screenshot: the host does not load this build's plugin alone:"
  grep -i kestrom <<<"$plugins" || true
  exit 1
fi
cltinit=$("${as_user[@]}" tshark -r "$work/sample.pcap" -Y 'kestrom.msg.code == 0x00200000' \
  -T fields -e frame.number 2>/dev/null | head -n 1)

# Xvfb picks a free display and writes its number to fd 3.
Xvfb -displayfd 3 -screen 0 1600x1200x24 -nolisten tcp 3>"$work/display" >/dev/null 2>&1 &
xvfb_pid=$!
for _ in $(seq 50); do [ -s "$work/display" ] && break; sleep 0.1; done
[ -s "$work/display" ] || { echo "screenshot: Xvfb did not start"; exit 1; }
DISPLAY=":$(cat "$work/display")"
export DISPLAY

# start_wireshark ARGS...: Wireshark on the sample with a fresh profile whose
# main window is 1280x900 at the top left, the packet list 300 pixels high
# and the details pane 700 wide: the coordinates below rely on it.
start_wireshark() {
  rm -rf "${work:?}/home"
  mkdir -p "$work/home/wireshark"
  printf '%s\n' 'gui.geometry_main_x: 0' 'gui.geometry_main_y: 0' \
    'gui.geometry_main_width: 1280' 'gui.geometry_main_height: 900' >"$work/home/wireshark/recent_common"
  printf '%s\n' 'gui.geometry_main_upper_pane: 300' 'gui.geometry_main_lower_pane: 700' \
    >"$work/home/wireshark/recent"
  chmod -R a+rwX "$work/home"
  "${as_user[@]}" wireshark -r "$work/sample.pcap" "$@" >>"$work/wireshark.log" 2>&1 &
  wireshark_pid=$!
}

# wait_window TITLE: the id of the visible window whose title matches the
# regular expression TITLE, once it has had time to draw its content.
wait_window() {
  local id
  for _ in $(seq 60); do
    id=$(xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n 1) || true
    if [ -n "$id" ]; then
      sleep 2
      echo "$id"
      return
    fi
    sleep 0.5
  done
  echo "screenshot: no window \"$1\"; Wireshark said:" >&2
  cat "$work/wireshark.log" >&2
  return 1
}

# keys WINDOW KEY...: focuses WINDOW and types the keys.
keys() {
  xdotool windowfocus --sync "$1"
  xdotool key --delay 200 "${@:2}"
  sleep 1
}

# click WINDOW X Y: a left click at X,Y inside WINDOW.
click() {
  xdotool mousemove --window "$1" "$2" "$3" click 1
  sleep 0.5
}

# place WINDOW WIDTH HEIGHT: moves WINDOW to the top left and resizes it.
place() {
  xdotool windowsize "$1" "$2" "$3" windowmove "$1" 0 0
  sleep 1
}

shoot() {
  mkdir -p docs
  import -window "$1" -strip "docs/$2"
  echo "wrote docs/$2"
}

main_title='^sample\.pcap$'

# The main window: our PDUs, the first CltInit selected. A click in the
# empty part of the details pane focuses it; the fifth row (after frame,
# Ethernet, IP and TCP) is our first root item, expanded with its subtrees.
start_wireshark -Y ksmxml -g "$cltinit"
main=$(wait_window "$main_title")
click "$main" 300 750
keys "$main" Home Down Down Down Down shift+Right
shoot "$main" wireshark.png
stop_wireshark

# Expert Information, opened by -z: severities first, so the two warnings
# are the first two rows; both are expanded to their packets, and the
# selection goes to the last row, where it hides no warning.
start_wireshark -z expert
expert=$(wait_window 'Expert Information')
place "$expert" 1000 740
click "$expert" 200 41 # the first row, below the header
keys "$expert" Down Right Up Right End
shoot "$expert" expert-information.png
stop_wireshark

# The statistics tree: the last entry of the Statistics menu (Wireshark's
# -z opens no statistics trees). The window sorts the rows itself, as it
# does for the host's own trees; it is tall enough for every row.
start_wireshark
main=$(wait_window "$main_title")
keys "$main" alt+s Up Return
stats=$(wait_window 'Kestrom Protocol XML')
place "$stats" 900 880
shoot "$stats" statistics.png
stop_wireshark

# Export Objects: File, Export Objects (third from the bottom), the fifth
# protocol (after DICOM, FTP-DATA, HTTP and IMF on Wireshark 4.0).
start_wireshark
main=$(wait_window "$main_title")
keys "$main" alt+f Up Up Up Right Down Down Down Down Return
objects=$(wait_window 'KESTROM_XML object list')
place "$objects" 1100 500
# A click below the rows takes the focus, and its blinking cursor, from the
# text filter.
click "$objects" 500 445
shoot "$objects" export-objects.png
stop_wireshark
