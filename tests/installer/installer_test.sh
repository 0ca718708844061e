#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The installer's decisions, each case in a scratch prefix of its own: a
# fake host (tshark that scans its plugin folders the way the real one does,
# dpkg-query, apt-get, sudo) on a PATH of its own, so that nothing of the
# real host is read or changed.
#   installer_test.sh CASE      (--list prints the cases)
set -uo pipefail
scripts=$(cd "$(dirname "$0")/../../scripts" && pwd)

cases=(
  personal_copy_loaded
  personal_copy_shadowed_by_global_copy
  personal_copy_shadowed_by_package
  global_copy_beside_personal_copy
  copy_not_in_a_host_folder
  loaded_copy_is_not_the_build
  missing_packages_without_sudo
  missing_packages_sudo_refused
  test_packages_only_for_tests
  missing_packages_as_root
  uninstall_personal_copies
  uninstall_global_copy
  uninstall_leaves_packaged_copy
)
if [ "${1:-}" = "--list" ]; then printf '%s\n' "${cases[@]}"; exit 0; fi
case=${1:?usage: $0 CASE}

t=$(mktemp -d /tmp/kestrom-installer-XXXXXX)
trap 'rm -rf "$t"' EXIT
global=$t/usr/lib/wireshark/plugins/4.0/epan
alice=$t/home/alice
personal=$alice/.local/lib/wireshark/plugins/4.0/epan
build=$t/build/KestromXml.so
mkdir -p "$t/bin" "$global" "$alice" "$t/home/bob" "$t/build"
echo 0.3 > "$build"
: > "$t/installed-packages"; : > "$t/owned"; : > "$t/calls"

# Only these tools: no sudo unless a case adds one.
for tool in bash sed awk grep cut cmp realpath dirname mktemp rm rmdir head cat sort env tr basename ls; do
  ln -s "$(command -v "$tool")" "$t/bin/$tool"
done
cat > "$t/bin/tshark" <<FAKE
#!/usr/bin/env bash
# The host's rule: the global folder first, then (not for root) the personal
# one; a second copy is skipped, with a warning.
personal_plugins=\$HOME/.local/lib/wireshark/plugins/4.0
case "\$2" in
  folders) printf 'Personal Plugins:    \t%s\nGlobal Plugins:      \t%s\n' "\$personal_plugins" "$t/usr/lib/wireshark/plugins/4.0" ;;
  plugins)
    dirs=("$global")
    [ "\$KESTROM_UID" -eq 0 ] || dirs+=("\$personal_plugins/epan")
    found=
    for d in "\${dirs[@]}"; do
      [ -f "\$d/KestromXml.so" ] || continue
      if [ -n "\$found" ]; then
        echo "tshark: The plugin 'KestromXml.so' was found in multiple directories" >&2
        continue
      fi
      found=\$d/KestromXml.so
      printf 'KestromXml.so   \t%s\tdissector\t%s\n' "\$(cat "\$found")" "\$found"
    done
    printf 'ethercat.so     \t0.1.0\tdissector\t%s\n' "$global/ethercat.so" ;;
esac
FAKE
cat > "$t/bin/dpkg-query" <<FAKE
#!/usr/bin/env bash
case "\$1" in
  -W) grep -qx "\${@: -1}" "$t/installed-packages" && echo "install ok installed" ;;
  -S) grep -F ": \$2" "$t/owned" ;;
esac
FAKE
cat > "$t/bin/apt-get" <<FAKE
#!/usr/bin/env bash
echo "apt-get \$*" >> "$t/calls"
FAKE
chmod +x "$t/bin/"*

export HOME=$alice KESTROM_UID=1000 KESTROM_HOMES="$alice:$t/home/bob"
status=0; out=
# The command under test sees the fake host's tools only.
run() { out=$(PATH=$t/bin "$@" 2>&1); status=$?; }
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }
expect_status() { [ "$status" -eq "$1" ] || fail "exit status $status, expected $1"; }
expect_out() { grep -qF -- "$1" <<<"$out" || fail "output lacks: $1"; }
expect_no_out() { ! grep -qF -- "$1" <<<"$out" || fail "output has: $1"; }
expect_file() { [ -e "$1" ] || fail "$1 is gone"; }
expect_no_file() { [ ! -e "$1" ] || fail "$1 is still there"; }
check() { run bash "$scripts/lib/check-install.sh" "$1" "$build"; }
copy() { mkdir -p "$(dirname "$2")"; echo "$1" > "$2"; }
all_packages() { "$scripts/install-deps.sh" --list --tests --package | tr ' ' '\n' > "$t/installed-packages"; }
without() { grep -vx "$1" "$t/installed-packages" > "$t/p" || true; mv "$t/p" "$t/installed-packages"; }

case $case in
  personal_copy_loaded)
    copy 0.3 "$personal/KestromXml.so"
    check "$personal/KestromXml.so"
    expect_status 0
    expect_out "tshark loads the file just installed: $personal/KestromXml.so (version 0.3)" ;;
  personal_copy_shadowed_by_global_copy)
    copy 0.2 "$global/KestromXml.so"
    copy 0.3 "$personal/KestromXml.so"
    check "$personal/KestromXml.so"
    expect_status 1
    expect_out "tshark says: tshark: The plugin 'KestromXml.so' was found in multiple directories"
    expect_out "tshark loads $global/KestromXml.so (version 0.2, another build), not the file just installed, $personal/KestromXml.so."
    expect_out "The global folder comes first"
    expect_out "remove the other copy:  rm $global/KestromXml.so   (as root)"
    expect_out "remove the one just installed:  scripts/uninstall.sh" ;;
  personal_copy_shadowed_by_package)
    printf '#!/usr/bin/env bash\nexec "$@"\n' > "$t/bin/sudo"
    chmod +x "$t/bin/sudo"
    copy 0.3 "$global/KestromXml.so"
    echo "kestrom-xml: $global/KestromXml.so" > "$t/owned"
    copy 0.3 "$personal/KestromXml.so"
    check "$personal/KestromXml.so"
    expect_status 1
    expect_out "(version 0.3, the same build as the one just installed)"
    expect_out "remove the other copy:  sudo apt remove kestrom-xml" ;;
  global_copy_beside_personal_copy)
    export KESTROM_UID=0
    copy 0.2 "$personal/KestromXml.so"
    copy 0.3 "$global/KestromXml.so"
    check "$global/KestromXml.so"
    expect_status 0
    expect_out "tshark loads the file just installed: $global/KestromXml.so (version 0.3)"
    expect_out "Another copy sits beside it: $personal/KestromXml.so."
    expect_out "Remove that copy with:  rm $personal/KestromXml.so"
    expect_no_out "$t/home/bob" ;;
  copy_not_in_a_host_folder)
    copy 0.3 "$t/elsewhere/KestromXml.so"
    check "$t/elsewhere/KestromXml.so"
    expect_status 1
    expect_out "tshark does not list KestromXml.so among its plugins: it looks in $global and $personal" ;;
  loaded_copy_is_not_the_build)
    copy 0.1 "$personal/KestromXml.so"
    check "$personal/KestromXml.so"
    expect_status 1
    expect_out "but that file is not the one just built ($build)" ;;
  missing_packages_without_sudo)
    all_packages; without tshark; without libpcap-dev
    run "$scripts/install-deps.sh"
    expect_status 3
    expect_out "missing Debian packages: tshark libpcap-dev"
    expect_out "you are not root and there is no sudo"
    expect_out "  apt-get install --no-install-recommends tshark libpcap-dev"
    [ ! -s "$t/calls" ] || fail "apt-get ran: $(cat "$t/calls")" ;;
  missing_packages_sudo_refused)
    printf '#!/usr/bin/env bash\necho "sudo: a password is required" >&2\nexit 1\n' > "$t/bin/sudo"
    chmod +x "$t/bin/sudo"
    all_packages; without wireshark-dev
    run "$scripts/install-deps.sh"
    expect_status 3
    expect_out "apt-get update failed under sudo"
    expect_out "  apt-get install --no-install-recommends wireshark-dev" ;;
  test_packages_only_for_tests)
    all_packages; without libgtest-dev; without libpugixml-dev
    run "$scripts/install-deps.sh"
    expect_status 0
    [ ! -s "$t/calls" ] || fail "apt-get ran: $(cat "$t/calls")"
    run "$scripts/install-deps.sh" --tests
    expect_status 3
    expect_out "  apt-get install --no-install-recommends libpugixml-dev libgtest-dev" ;;
  missing_packages_as_root)
    export KESTROM_UID=0
    all_packages; without tshark
    run "$scripts/install-deps.sh"
    expect_status 0
    grep -qx "apt-get install -y -q --no-install-recommends tshark" "$t/calls" || fail "apt-get calls: $(cat "$t/calls")" ;;
  uninstall_personal_copies)
    copy 0.3 "$personal/KestromXml.so"
    copy 0.1 "$alice/.local/lib/wireshark/plugins/3.6/epan/KestromXml.so"
    copy 0.3 "$global/KestromXml.so"
    run "$scripts/uninstall.sh"
    expect_status 0
    expect_out "removed $personal/KestromXml.so"
    expect_no_file "$personal/KestromXml.so"
    expect_no_file "$alice/.local/lib/wireshark/plugins/3.6"
    expect_file "$global/KestromXml.so" ;;
  uninstall_global_copy)
    export KESTROM_UID=0
    copy 0.3 "$global/KestromXml.so"
    copy 0.2 "$personal/KestromXml.so"
    run "$scripts/uninstall.sh"
    expect_status 0
    expect_out "removed $global/KestromXml.so"
    expect_out "left alone, a user's own copy: $personal/KestromXml.so"
    expect_no_file "$global/KestromXml.so"
    expect_file "$personal/KestromXml.so" ;;
  uninstall_leaves_packaged_copy)
    export KESTROM_UID=0
    copy 0.3 "$global/KestromXml.so"
    echo "kestrom-xml: $global/KestromXml.so" > "$t/owned"
    run "$scripts/uninstall.sh"
    expect_status 1
    expect_out "belongs to the package kestrom-xml: remove it with  apt remove kestrom-xml"
    expect_file "$global/KestromXml.so" ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "--- output of the last command:"; echo "$out"
  exit 1
fi
echo "$case: passed"
