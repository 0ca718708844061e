#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The plugin's files depend one way: the main file (packet-ksmxml) calls its
# satellites (tracking, content, statistics), and no satellite calls the
# main file or another satellite; what they share is in packet-ksmxml.h.
# Judged from the objects: no satellite's undefined symbol is a function
# that the main file or another satellite defines. The main file is checked
# to call each satellite, so that a check that sees nothing fails too.
#
#   tests/layering_test.sh 'OBJECT.o;...'
set -euo pipefail

IFS=';' read -r -a objects <<<"$1"
object_of() { # NAME: the object built from NAME.cpp
  local o
  for o in "${objects[@]}"; do
    [ "$(basename "$o")" = "$1.cpp.o" ] && { echo "$o"; return; }
  done
  echo "no object of $1.cpp among: $1" >&2
  exit 1
}
defines() { nm --defined-only --format=posix "$(object_of "$1")" | awk '$2 == "T" { print $1 }' | sort -u; }
calls() { nm --undefined-only --format=posix "$(object_of "$1")" | awk '{ print $1 }' | sort -u; }

main=packet-ksmxml
satellites=(ksmxml_tracking ksmxml_content ksmxml_stats)
status=0
for satellite in "${satellites[@]}"; do
  others=$(for other in "$main" "${satellites[@]}"; do
    [ "$other" = "$satellite" ] || defines "$other"
  done | sort -u)
  if found=$(comm -12 <(calls "$satellite") <(echo "$others") | grep .); then
    echo "$satellite.cpp calls what the main file or another satellite defines:"
    echo "$found" | c++filt
    status=1
  fi
  if ! comm -12 <(calls "$main") <(defines "$satellite") | grep -q .; then
    echo "$main.cpp calls nothing of $satellite.cpp: the check sees nothing"
    status=1
  fi
done
exit "$status"
