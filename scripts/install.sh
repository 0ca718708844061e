#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Installs the Debian packages that are missing (Wireshark's window too,
# unless --no-gui: on a server, say), builds the plugin and the tools,
# installs the plugin where Wireshark loads it (for root: the host's global
# plugin folder; for anyone else: the personal one), checks that the host
# loads that very file, and shows the decode of a sample session. The
# build's output goes to build/install.log. Run as root in a clone that a
# user owns (sudo scripts/install.sh), it builds as that user, so that
# build/ stays theirs, and only installs as root. A plugin file that a
# Debian package owns is left alone. scripts/uninstall.sh removes the plugin.
#   scripts/install.sh [--no-gui]
# KESTROM_UID stands in for `id -u` (the installer's tests set it).
[ -n "${BASH_VERSION:-}" ] || { echo "$0 is a bash script: run it as  bash '$0'" >&2; exit 2; }
set -euo pipefail
cd "$(dirname "$0")/.."
usage="usage: scripts/install.sh [--no-gui]"
gui=--gui
for arg in "$@"; do
  case "$arg" in
    --no-gui) gui= ;;
    -h | --help) sed -n '3,12s/^# //p' "$0"; echo "$usage"; exit 0 ;;
    -*) printf 'install: unknown option %s\n%s\n' "$arg" "$usage" >&2; exit 2 ;;
    *) printf 'install: unexpected argument %s\n%s\n' "$arg" "$usage" >&2; exit 2 ;;
  esac
done
source scripts/lib/copies.sh
source scripts/lib/jobs.sh
say() { echo "install: $*"; }
clone=$PWD
log=$clone/build/install.log
sample=$clone/build/kestrom-sample.pcap
built=build/plugins/Kestrom/KestromXml.so

# Who builds: whoever owns the clone. Root in a user's clone builds as that
# user; only the install itself is done as root.
as_builder=() builder=
owner_uid=$(stat -c %u .)
owner_gid=$(stat -c %g .)
if [ "$kestrom_uid" -eq 0 ] && [ "$owner_uid" -ne 0 ]; then
  if entry=$(getent passwd "$owner_uid"); then
    builder=$(cut -d: -f1 <<<"$entry")
    as_builder=(setpriv --reuid="$owner_uid" --regid="$owner_gid" --init-groups --
                env HOME="$(cut -d: -f6 <<<"$entry")" USER="$builder" LOGNAME="$builder")
  else
    builder="user $owner_uid"
    as_builder=(setpriv --reuid="$owner_uid" --regid="$owner_gid" --clear-groups --)
  fi
  # An install as root by an earlier version left root's files in build/.
  if [ -d build ] && [ -n "$(find build ! -uid "$owner_uid" -print -quit)" ]; then
    chown -R "$owner_uid:$owner_gid" build
    say "build/ held files of root's, left by an earlier install as root: given back to $builder"
  fi
fi
"${as_builder[@]}" mkdir -p build
"${as_builder[@]}" touch "$log"

scripts/install-deps.sh ${gui:+"$gui"} --log "$log" || exit
host_folders || { say "tshark -G folders failed: cannot tell where the host loads plugins from"; exit 1; }
if [ "$kestrom_uid" -eq 0 ]; then folder=$global_dir; else folder=$personal_dir; fi
# A package's file is not overwritten: say so before building.
if [ -n "$(dpkg-query -S "$folder/KestromXml.so" 2>/dev/null)" ]; then
  bash scripts/lib/place-plugin.sh "$folder" "$built"
  exit 1
fi

say "building the plugin and the tools${builder:+ as $builder} (log: $log)"
if ! { "${as_builder[@]}" cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo &&
       "${as_builder[@]}" cmake --build build -j"$kestrom_jobs" --target KestromXml kestrom_synth kestrom_live
     } >>"$log" 2>&1; then
  say "the build failed; the end of its log, $log:"
  tail -n 20 "$log" | sed 's/^/  /'
  exit 1
fi
placed=$(bash scripts/lib/place-plugin.sh "$folder" "$built") || { echo "$placed"; exit 1; }
"${as_builder[@]}" scripts/sample.sh "$sample" >>"$log" 2>&1 ||
  { say "writing the sample session failed; see $log"; exit 1; }

# What tshark says on stderr is shown, but for root's "Running as user" notice.
errors=$(mktemp)
trap 'rm -f "$errors"' EXIT
ts() {
  tshark -r "$sample" "$@" 2>"$errors"
  grep -v '^Running as user' "$errors" >&2 || true
}
first() { ts -Y "$1" -T fields -e frame.number | head -n 1; }
# Long data texts are cut at the terminal's width.
tree_of() {
  echo
  echo "== $1 (frame $2) =="
  ts -Y "frame.number == $2" -V -O ksmxml | cut -c 1-"${COLUMNS:-160}"
}

echo
echo "== The sample session: its Kestrom PDUs, as tshark lists them =="
ts -Y ksmxml
tree_of "A CltInit" "$(first 'kestrom.msg.code == 0x00200000')"
tree_of "An Error" "$(first 'kestrom.msg.code == 0x00100003')"
tree_of "A chunk" "$(first 'kestrom.pdu.seg != 1 && !kestrom.msg.code')"

# Last, what was done and what to open next.
echo
echo "$placed"
if command -v wireshark >/dev/null; then
  say "Next: open the sample session in Wireshark:  wireshark $(quoted "$sample")"
else
  package=$(scripts/install-deps.sh --gui-package)
  say "Next: the sample session in tshark:  tshark -r $(quoted "$sample") -Y ksmxml"
  note=" (--no-gui)"
  [ -z "$gui" ] || note=
  say "Wireshark's window is not installed$note; the package $package has it:  $(root_command "apt install $package")"
fi
say "Live traffic on the loopback interface: $(quoted "$clone/build/tools/kestrom_live") (see docs/DEVELOPING.md)"
# Capture rights, for an ordinary user: Debian's wireshark-common gives them
# to the group wireshark, when it was told to.
if [ "$kestrom_uid" -ne 0 ]; then
  dumpcap=$(command -v dumpcap || echo /usr/bin/dumpcap)
  if [ "$(stat -c %G "$dumpcap" 2>/dev/null)" != wireshark ]; then
    say "Capturing is for root only on this host. To let the group wireshark capture:  $(root_command "dpkg-reconfigure wireshark-common")  (answer Yes); then join it:  $(root_command "usermod -aG wireshark \$USER")  and log in again"
  elif ! id -nG "$(id -un)" | grep -qw wireshark; then
    say "To capture, join the group wireshark:  $(root_command "usermod -aG wireshark \$USER")  and log in again"
  elif ! id -nG | grep -qw wireshark; then
    say "You are in the group wireshark, but not yet in this login: log in again to capture"
  fi
fi
