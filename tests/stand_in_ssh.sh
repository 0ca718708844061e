#!/bin/sh
# SPDX-License-Identifier: GPL-2.0-or-later
# Stands in for ssh in the tests of kestrom_tshark --sshlogin: runs the
# command on this machine, in STAND_IN_HOME, which stands for the other
# machine's home folder; ssh's options are ignored. As sshd does, it gives
# the command the login shell in SHELL, which GNU parallel runs the job with
# there (this side's SHELL may be unset, as in CI). A machine HOST runs
# STAND_IN_HOME/HOST.tshark as its tshark when there is one, and has none
# when STAND_IN_NO_TSHARK names it.
while [ $# -gt 0 ]; do
  case "$1" in
    -l | -o | -p | -i | -F | -S | -O) shift 2 ;;
    --) shift; break ;;
    -*) shift ;;
    *) break ;;
  esac
done
host=${1#*@}
shift # the host
[ "${1:-}" = "--" ] && shift
cd "$STAND_IN_HOME" || exit 255
if [ -x "$STAND_IN_HOME/$host.tshark" ]; then
  KESTROM_TSHARK=$STAND_IN_HOME/$host.tshark
  export KESTROM_TSHARK
fi
if [ "${STAND_IN_NO_TSHARK:-}" = "$host" ]; then
  KESTROM_TSHARK=$STAND_IN_HOME/no-such-tshark
  export KESTROM_TSHARK
fi
HOME=$STAND_IN_HOME SHELL=/bin/sh exec sh -c "$*"
