#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The installer's decisions, each case in a scratch prefix of its own: a
# fake host (tshark that scans its plugin folders the way the real one does,
# dpkg-query, apt-get, sudo, and a cmake that "builds" in a scratch clone of
# the scripts) on a PATH of its own, so that nothing of the real host is
# read or changed.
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
  uninstall_says_there_is_nothing
  install_personal_says_what_it_did_last
  install_shadowed_ends_with_its_own_message
  install_as_root_leaves_packaged_file
  install_as_root_in_a_users_clone_builds_as_that_user
  install_without_gui_names_its_package
  install_asks_for_the_gui_package_of_the_release
  install_build_failure_shows_the_log
  install_refuses_unknown_arguments
  readme_examples_are_the_scripts_output
  scripts_answer_help_and_refuse_what_they_do_not_know
  scripts_started_with_sh_say_to_use_bash
)
if [ "${1:-}" = "--list" ]; then printf '%s\n' "${cases[@]}"; exit 0; fi
case=${1:?usage: $0 CASE}

hosts=()
trap 'rm -rf "${hosts[@]}"' EXIT
unset SUDO_USER SUDO_UID SUDO_GID DISPLAY
# new_host: a fresh fake host in $t, with alice's clone of the scripts in $clone.
new_host() {
t=$(mktemp -d /tmp/kestrom-installer-XXXXXX)
hosts+=("$t")
global=$t/usr/lib/x86_64-linux-gnu/wireshark/plugins/4.0/epan
alice=$t/home/alice
personal=$alice/.local/lib/wireshark/plugins/4.0/epan
build=$t/build/KestromXml.so
mkdir -p "$t/bin" "$global" "$alice" "$t/home/bob" "$t/build"
echo 0.3 > "$build"
: > "$t/installed-packages"; : > "$t/owned"; : > "$t/calls"

# Only these tools: no sudo unless a case adds one.
for tool in bash sed awk grep cut cmp realpath dirname mktemp rm rmdir head cat sort env tr basename ls \
            stat id getent find chown mkdir touch tail install cp chmod; do
  ln -s "$(command -v "$tool")" "$t/bin/$tool"
done
cat > "$t/bin/tshark" <<FAKE
#!/usr/bin/env bash
# The host's rule: the global folder first, then (not for root) the personal
# one; a second copy is skipped, with a warning.
personal_plugins=\$HOME/.local/lib/wireshark/plugins/4.0
[ "\$1" != -r ] || { echo "    1 0.000000 127.0.0.1 → 127.0.0.1 KSM XML 82 SvcWait"; exit 0; }
case "\$2" in
  folders) printf 'Personal Plugins:    \t%s\nGlobal Plugins:      \t%s\n' "\$personal_plugins" "$t/usr/lib/x86_64-linux-gnu/wireshark/plugins/4.0" ;;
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

# A clone of the scripts, owned by whoever runs the test; its cmake
# "builds" a plugin whose version is in $t/version.
clone=$alice/kestrom
mkdir -p "$clone"
cp -r "$scripts" "$clone/scripts"
echo '<version>' > "$t/version"
cat > "$t/bin/cmake" <<FAKE
#!/usr/bin/env bash
echo "cmake \${KESTROM_AS:-} \$*" >> "$t/calls"
case "\$1" in
  -S) [ ! -e "$t/configure-fails" ] || { echo "CMake Error at CMakeLists.txt:25 (find_package):"; exit 1; }
      mkdir -p build; echo "-- Build files have been written to: \$PWD/build" ;;
  --build)
    mkdir -p build/plugins/Kestrom build/tools
    cp "$t/version" build/plugins/Kestrom/KestromXml.so
    printf '#!/usr/bin/env bash\nwhile [ \$# -gt 0 ]; do [ "\$1" != --output ] || echo pcap > "\$2"; shift; done\n' > build/tools/kestrom_synth
    cp build/tools/kestrom_synth build/tools/kestrom_live
    chmod +x build/tools/*
    echo "[100%] Built target KestromXml" ;;
esac
FAKE
# setpriv runs the command as it is, marked, so that the test sees who ran what.
cat > "$t/bin/setpriv" <<FAKE
#!/usr/bin/env bash
echo "setpriv \$*" >> "$t/calls"
while [ "\$1" != -- ]; do shift; done
shift
KESTROM_AS=as-builder exec "\$@"
FAKE
printf '#!/usr/bin/env bash\nexit 0\n' > "$t/bin/dumpcap"
printf 'VERSION_ID="12"\nVERSION_CODENAME=bookworm\n' > "$t/os-release"
chmod +x "$t/bin/"*
export HOME=$alice KESTROM_UID=1000 KESTROM_HOMES="$alice:$t/home/bob" KESTROM_OS_RELEASE=$t/os-release
}
new_host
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
# Every package there, the Wireshark window too.
all_packages() {
  "$scripts/install-deps.sh" --list --tests --package --gui | tr ' ' '\n' > "$t/installed-packages"
  printf '#!/usr/bin/env bash\n' > "$t/bin/wireshark"; chmod +x "$t/bin/wireshark"
}
with_sudo() { printf '#!/usr/bin/env bash\nexec "$@"\n' > "$t/bin/sudo"; chmod +x "$t/bin/sudo"; }
# The installer of alice's clone; its output with the scratch prefix taken
# out, as the paths read on a real host.
install_run() { run bash "$clone/scripts/install.sh" "$@"; out=${out//$t/}; }
# expect_tail TEXT: the output ends with these lines.
expect_tail() {
  local n
  n=$(grep -c '' <<<"$1")
  [ "$(tail -n "$n" <<<"$out")" = "$1" ] || fail "output does not end with:"$'\n'"$1"
}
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
  uninstall_says_there_is_nothing)
    run "$scripts/uninstall.sh"
    expect_status 0
    [ "${out//$t/}" = "uninstall: nothing to remove: there is no KestromXml.so in /home/alice/.local/lib/wireshark/plugins/<version>/epan, for any version" ] ||
      fail "as a user: $out"
    export KESTROM_UID=0
    run "$scripts/uninstall.sh"
    expect_status 0
    [ "${out//$t/}" = "uninstall: nothing to remove: there is no KestromXml.so in /usr/lib/x86_64-linux-gnu/wireshark/plugins/4.0/epan" ] ||
      fail "as root: $out" ;;
  install_personal_says_what_it_did_last)
    all_packages; with_sudo
    install_run
    expect_status 0
    [ "$(cat "$personal/KestromXml.so")" = '<version>' ] || fail "the personal copy is not the build"
    expect_out "install: building the plugin and the tools (log: /home/alice/kestrom/build/install.log)"
    # The build's own output is in the log only.
    grep -q 'Built target KestromXml' "$clone/build/install.log" || fail "the log lacks the build's output"
    expect_no_out "Built target"
    expect_tail "install: KestromXml.so installed in /home/alice/.local/lib/wireshark/plugins/4.0/epan
install: tshark loads the file just installed: /home/alice/.local/lib/wireshark/plugins/4.0/epan/KestromXml.so (version <version>)
install: Next: open the sample session in Wireshark:  wireshark /home/alice/kestrom/build/kestrom-sample.pcap
install: Live traffic on the loopback interface: /home/alice/kestrom/build/tools/kestrom_live (see docs/DEVELOPING.md)
install: Capturing is for root only on this host. To let the group wireshark capture:  sudo dpkg-reconfigure wireshark-common  (answer Yes); then join it:  sudo usermod -aG wireshark \$USER  and log in again"
    expect_file "$clone/build/kestrom-sample.pcap" ;;
  install_shadowed_ends_with_its_own_message)
    all_packages; with_sudo
    copy 0.2 "$global/KestromXml.so"
    install_run
    expect_status 1
    expect_no_out "CMake"
    expect_no_out "Call Stack"
    expect_tail "install: To use the file just installed, remove the other copy:  sudo rm /usr/lib/x86_64-linux-gnu/wireshark/plugins/4.0/epan/KestromXml.so
install: Or keep that copy and remove the one just installed:  scripts/uninstall.sh" ;;
  install_as_root_leaves_packaged_file)
    export KESTROM_UID=0
    all_packages
    copy 0.2 "$global/KestromXml.so"
    echo "kestrom-xml: $global/KestromXml.so" > "$t/owned"
    install_run
    expect_status 1
    expect_tail "install: /usr/lib/x86_64-linux-gnu/wireshark/plugins/4.0/epan/KestromXml.so belongs to the package kestrom-xml: left as it is, nothing installed.
install: To upgrade the package to this build:  scripts/package.sh  then  apt install ./build/kestrom-xml_*.deb
install: To use this build instead of the package:  apt remove kestrom-xml  then install again"
    [ "$(cat "$global/KestromXml.so")" = 0.2 ] || fail "the package's file was changed"
    ! grep -q '^cmake' "$t/calls" || fail "it built before refusing: $(cat "$t/calls")"
    # Come through sudo, the commands have it too.
    SUDO_USER=alice install_run
    expect_status 1
    expect_out "then  sudo apt install ./build/kestrom-xml_*.deb"
    expect_out "instead of the package:  sudo apt remove kestrom-xml  then install again"
    # `cmake --install` takes the same step, and refuses the same way.
    run bash "$scripts/lib/place-plugin.sh" "$global" "$build"
    expect_status 1
    expect_out "belongs to the package kestrom-xml: left as it is, nothing installed."
    [ "$(cat "$global/KestromXml.so")" = 0.2 ] || fail "the package's file was changed" ;;
  install_as_root_in_a_users_clone_builds_as_that_user)
    export KESTROM_UID=0
    all_packages
    if [ "$(id -u)" -eq 0 ]; then
      # The clone is a user's; an older install as root left a file of root's in build/.
      chown -R 4242:4242 "$clone"
      mkdir -p "$clone/build"; touch "$clone/build/CMakeCache.txt"; chown 0:0 "$clone/build/CMakeCache.txt"
    fi
    owner=$(stat -c %u "$clone")
    SUDO_USER=alice install_run
    expect_status 0
    [ "$(cat "$global/KestromXml.so")" = '<version>' ] || fail "the global copy is not the build"
    grep -q "^setpriv --reuid=$owner --regid=$(stat -c %g "$clone") " "$t/calls" || fail "no setpriv to $owner: $(cat "$t/calls")"
    [ "$(grep -c '^cmake as-builder ' "$t/calls")" -eq 2 ] && ! grep -q '^cmake  ' "$t/calls" ||
      fail "cmake ran as root: $(cat "$t/calls")"
    grep -q '^setpriv .*scripts/sample.sh' "$t/calls" || fail "the sample was written as root"
    if [ "$(id -u)" -eq 0 ]; then
      expect_out "install: build/ held files of root's, left by an earlier install as root: given back to"
      # (What the build makes is root's here only because this setpriv is a stand-in.)
      [ "$(stat -c %u "$clone/build/CMakeCache.txt")" -eq 4242 ] || fail "build/CMakeCache.txt is still root's"
    fi ;;
  install_without_gui_names_its_package)
    all_packages; without wireshark-qt; rm "$t/bin/wireshark"
    install_run --no-gui
    expect_status 0
    [ ! -s "$t/calls" ] || ! grep -q apt-get "$t/calls" || fail "apt-get ran: $(cat "$t/calls")"
    expect_out "install: Next: the sample session in tshark:  tshark -r /home/alice/kestrom/build/kestrom-sample.pcap -Y ksmxml"
    expect_out "install: Wireshark's window is not installed (--no-gui); the package wireshark-qt has it:  apt install wireshark-qt   (as root)"
    ! grep -qE '(^|:  )wireshark ' <<<"$out" || fail "it says to run wireshark, which is not installed" ;;
  install_asks_for_the_gui_package_of_the_release)
    export KESTROM_UID=0
    for release in 'VERSION_ID="12"=wireshark-qt' 'VERSION_ID="13"=wireshark' 'VERSION_CODENAME=forky=wireshark'; do
      printf '%s\n' "${release%=*}" > "$t/os-release"
      all_packages; without "${release##*=}"; rm "$t/bin/wireshark"; : > "$t/calls"
      install_run
      expect_status 0
      grep -qx "apt-get install -y -q --no-install-recommends ${release##*=}" "$t/calls" ||
        fail "${release%=*}: apt-get calls: $(cat "$t/calls")"
    done ;;
  install_build_failure_shows_the_log)
    all_packages
    touch "$t/configure-fails"
    install_run
    expect_status 1
    expect_out "install: the build failed; the end of its log, /home/alice/kestrom/build/install.log:"
    expect_out "  CMake Error at CMakeLists.txt:25 (find_package):"
    expect_no_file "$personal/KestromXml.so" ;;
  install_refuses_unknown_arguments)
    for arg in --bogus extra; do
      install_run "$arg"
      expect_status 2
      what="unknown option --bogus"; [ "$arg" = extra ] && what="unexpected argument extra"
      [ "$out" = "install: $what"$'\n'"usage: scripts/install.sh [--no-gui]" ] || fail "$arg: $out"
    done
    run "$scripts/install-deps.sh" --bogus
    expect_status 2
    expect_out "install-deps: unknown option --bogus" ;;
  readme_examples_are_the_scripts_output)
    # What the scripts print in the situations the README and docs/INSTALLING.md
    # show, paths as on a real host.
    outputs=()
    keep() { outputs+=("$out"); }
    all_packages; without tshark; without libwireshark-dev; without wireshark-dev
    install_run; expect_status 3; keep
    new_host; all_packages; with_sudo
    install_run; expect_status 0; keep
    new_host; all_packages; with_sudo; copy 0.2 "$global/KestromXml.so"
    install_run; expect_status 1; keep
    new_host; all_packages; export KESTROM_UID=0; copy 0.2 "$personal/KestromXml.so"
    install_run; expect_status 0; keep
    new_host; all_packages; export KESTROM_UID=0; copy 0.2 "$global/KestromXml.so"
    echo "kestrom-xml: $global/KestromXml.so" > "$t/owned"
    SUDO_USER=alice install_run; expect_status 1; keep
    # The blocks of the scripts' messages that the README and the page on
    # installing show: each is how one of those ends.
    blocks=0
    shown=()
    for page in README.md docs/INSTALLING.md; do
      [ -f "$scripts/../$page" ] || fail "$page is missing"
      while IFS= read -r -d '' block; do
        blocks=$((blocks + 1))
        found=
        for i in "${!outputs[@]}"; do
          out=${outputs[$i]}
          n=$(grep -c '' <<<"$block")
          [ "$(tail -n "$n" <<<"$out")" != "$block" ] || { found=1; shown[$i]=1; }
        done
        [ -n "$found" ] || fail "$page: block $blocks is not what the scripts print:"$'\n'"$block"
      done < <(awk '/^```/ { if (inside) { if (text ~ /^(install|install-deps|uninstall): /) printf "%s%c", text, 0; inside = 0 }
                            else { inside = 1; text = "" }; next }
                    inside { text = text (text == "" ? "" : "\n") $0 }' "$scripts/../$page")
    done
    # Every situation run above has its example.
    for i in "${!outputs[@]}"; do
      [ -n "${shown[$i]:-}" ] || fail "no example of situation $((i + 1)) in README.md or docs/INSTALLING.md:"$'\n'"${outputs[$i]}"
    done ;;
  scripts_answer_help_and_refuse_what_they_do_not_know)
    # Each command of scripts/, from a clone whose path has a space, run
    # from another folder: -h and --help print the usage and exit 0; what it
    # does not know is refused with the usage and exit status 2; neither
    # installs, removes, builds or writes anything.
    copy 0.3 "$personal/KestromXml.so"
    spaced="$t/my clone"
    mkdir -p "$spaced" "$t/elsewhere"
    cp -r "$scripts" "$spaced/scripts"
    table=(
      "check-package.sh|--bogus|2" "check-package.sh||2" "check-package.sh|a.deb b.deb|2"
      "check-package.sh|--refuses|2" "check-package.sh|--refuses --bogus|2"
      "fuzz-inprocess.sh|--bogus|2" "fuzz-inprocess.sh|soon|2" "fuzz-inprocess.sh|60 2 3|2"
      "fuzz.sh|--bogus|2" "fuzz.sh|extra|2" "fuzz.sh|--minutes|2" "fuzz.sh|--minutes many|2"
      "install-deps.sh|--bogus|2" "install-deps.sh|extra|2" "install-deps.sh|--log|2"
      "install.sh|--bogus|2" "install.sh|extra|2"
      "lint.sh|--bogus|2" "lint.sh|extra|2"
      "memcheck.sh|--bogus|2" "memcheck.sh|extra|2"
      "package.sh|--bogus|2" "package.sh|extra|2"
      "sample.sh|--bogus|2" "sample.sh|a.pcap b.pcap|2"
      "screenshot.sh|--bogus|2" "screenshot.sh|extra|2"
      "test-host.sh|--bogus|2" "test-host.sh||2" "test-host.sh|trixie --bogus|2" "test-host.sh|trixie --prepare extra|2"
      "test-host.sh|trixie --refuses|2" "test-host.sh|Trixie!|2"
      "test-sanitized.sh|--bogus|2" "test-sanitized.sh|soon|2" "test-sanitized.sh|1 2|2"
      "test.sh|--bogus|2" "test.sh|extra|2"
      "uninstall.sh|--bogus|2" "uninstall.sh|extra|2"
    )
    # Every command answers -h and --help.
    for script in "$spaced"/scripts/*.sh; do
      name=${script##*/}
      table+=("$name|-h|0" "$name|--help|0")
    done
    before=$(find "$t" -printf '%P %s %T@\n' | sort)
    for row in "${table[@]}"; do
      IFS='|' read -r name args want <<<"$row"
      read -ra argv <<<"$args"
      out=$(cd "$t/elsewhere" && PATH=$t/bin bash "$spaced/scripts/$name" "${argv[@]}" 2>&1); status=$?
      [ "$status" -eq "$want" ] || fail "$name $args: exit status $status, expected $want: $out"
      usage_line=$(grep -m 1 '^usage: ' <<<"$out")
      [ -n "$usage_line" ] || fail "$name $args: no usage line in: $out"
      [ "$want" -eq 0 ] || [ "$(grep -c . <<<"$out")" -le 3 ] || fail "$name $args: more than a refusal: $out"
    done
    [ ! -s "$t/calls" ] || fail "commands were run: $(cat "$t/calls")"
    after=$(find "$t" -printf '%P %s %T@\n' | sort)
    [ "$before" = "$after" ] || fail "files changed:"$'\n'"$(diff <(echo "$before") <(echo "$after"))"
    out= ;;
  scripts_started_with_sh_say_to_use_bash)
    for script in "$scripts"/*.sh; do
      out=$(PATH=$t/bin /bin/sh "$script" --help 2>&1); status=$?
      [ "$status" -eq 2 ] || fail "sh ${script##*/}: exit status $status, expected 2"
      grep -qF "is a bash script: run it as  bash '$script'" <<<"$out" || fail "sh ${script##*/} says: $out"
    done
    [ ! -s "$t/calls" ] || fail "commands were run: $(cat "$t/calls")"
    out= ;;
  *) echo "unknown case $case"; exit 2 ;;
esac
if [ "$failures" -ne 0 ]; then
  echo "--- output of the last command:"; echo "$out"
  exit 1
fi
echo "$case: passed"
