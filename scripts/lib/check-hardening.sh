#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# hardening-check (Debian package devscripts) on the given binaries, with
# the checks the host's own binaries pass on this release: control flow
# protection only where this release's dpkg-buildflags gives it (from
# Debian 13 on). Prints hardening-check's report when one fails.
#   scripts/lib/check-hardening.sh BINARY...
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: check-hardening.sh BINARY..." >&2; exit 2; }
command -v hardening-check >/dev/null || { echo "check-hardening: needs hardening-check (apt-get install devscripts)" >&2; exit 2; }
checks=()
DEB_BUILD_MAINT_OPTIONS=hardening=+all dpkg-buildflags --get CXXFLAGS | grep -q -- -fcf-protection ||
  checks+=(--nocfprotection)
report=$(hardening-check "${checks[@]}" "$@" 2>&1) || { echo "$report"; exit 1; }
