# SPDX-License-Identifier: GPL-2.0-or-later
# shellcheck shell=bash
# What every command under scripts/ does with its command line: -h or
# --help prints its header (what it does and how it is called) and exits 0;
# an option or argument it does not know prints its usage and exits 2,
# before it changes anything. Source it after setting `usage`.

# command_help: the script's header comment, without its SPDX line.
command_help() {
  awk 'NR <= 2 {next} !/^#/ {exit} {sub(/^# ?/, ""); print}' "$0"
  echo "$usage"
}
# command_refuse MESSAGE: MESSAGE and the usage on standard error; exit 2.
command_refuse() {
  printf '%s: %s\n%s\n' "$(basename "$0" .sh)" "$1" "$usage" >&2
  exit 2
}
# command_unknown ARG: refuses ARG as an unknown option or an extra argument.
command_unknown() {
  case "$1" in
    -*) command_refuse "unknown option $1" ;;
    *) command_refuse "unexpected argument $1" ;;
  esac
}
# command_no_arguments "$@": the command line of a command that takes none.
command_no_arguments() {
  [ $# -eq 0 ] && return 0
  case "$1" in
    -h | --help) [ $# -eq 1 ] || command_unknown "$2"; command_help; exit 0 ;;
    *) command_unknown "$1" ;;
  esac
}
