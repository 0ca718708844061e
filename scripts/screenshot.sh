#!/usr/bin/env bash
# Makes docs/wireshark.png: Wireshark's window with the sample session
# decoded by the plugin of this build (packet list, tree, bytes), under a
# virtual X display. Needs the Debian packages wireshark-qt, xvfb, xdotool
# and imagemagick, and a build (scripts/install.sh or scripts/test.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

for tool in wireshark Xvfb xdotool import; do
  command -v "$tool" >/dev/null || { echo "missing $tool (apt-get install wireshark-qt xvfb xdotool imagemagick)"; exit 1; }
done
[ -f build/plugins/Kestrom/KestromXml.so ] && [ -x build/tools/kestrom_synth ] || { echo "build first: scripts/install.sh"; exit 1; }

work=$(mktemp -d /tmp/kestrom-shot-XXXXXX)
chmod 755 "$work"
trap 'kill "${wpid:-}" "${xpid:-}" 2>/dev/null || true; rm -rf "$work"' EXIT
version=$(tshark -v 2>/dev/null | sed -n 's/^TShark (Wireshark) \([0-9]*\.[0-9]*\).*/\1/p')
mkdir -p "$work/plugins/$version/epan" "$work/home"
cp build/plugins/Kestrom/KestromXml.so "$work/plugins/$version/epan/"
build/tools/kestrom_synth --output "$work/sample.pcap" --connections 1 --messages 10 --document 70000 2>/dev/null
chmod -R a+rX "$work"; chmod 777 "$work/home"

# Root's Wireshark ignores WIRESHARK_PLUGIN_DIR: run it as nobody then.
as_user=()
[ "$(id -u)" -eq 0 ] && as_user=(setpriv --reuid=nobody --regid=nogroup --clear-groups --)

# Where the packet details start in a 1280x900 window, and their row height.
tree_top=495
row_height=17
display=:$((90 + RANDOM % 9))
Xvfb "$display" -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 &
xpid=$!
sleep 1
frame=$(WIRESHARK_PLUGIN_DIR="$work/plugins" HOME="$work/home" "${as_user[@]}" \
  tshark -r "$work/sample.pcap" -Y 'kestrom.msg.code == 0x00200000' -T fields -e frame.number | head -n 1)
DISPLAY=$display WIRESHARK_PLUGIN_DIR="$work/plugins" HOME="$work/home" XDG_CONFIG_HOME="$work/home" \
  "${as_user[@]}" wireshark -r "$work/sample.pcap" -g "$frame" -Y ksmxml \
  -o gui.geometry_main_maximized:TRUE >/dev/null 2>&1 &
wpid=$!
sleep 6
window=$(DISPLAY=$display xdotool search --onlyvisible --name "sample.pcap" | head -n 1)
DISPLAY=$display xdotool windowsize "$window" 1280 900 windowmove "$window" 0 0 windowfocus "$window"
sleep 1
# Collapse the tree, select our protocol's first item (the fifth row, after
# frame, Ethernet, IP and TCP) and expand it with all its subtrees.
DISPLAY=$display xdotool key --window "$window" ctrl+Left
sleep 1
DISPLAY=$display xdotool mousemove --window "$window" 120 $((tree_top + 4 * row_height)) click 1
sleep 1
DISPLAY=$display xdotool key --window "$window" shift+Right
sleep 2
mkdir -p docs
DISPLAY=$display import -window root docs/wireshark.png
echo "wrote docs/wireshark.png"
