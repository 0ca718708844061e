#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# The suite against Wireshark 4.4: scripts/test-host.sh in a Debian 13
# (trixie) root, kept in $KESTROM_TRIXIE_ROOT (default /var/tmp/kestrom-trixie).
set -euo pipefail
cd "$(dirname "$0")/.."
KESTROM_HOST_ROOT=${KESTROM_TRIXIE_ROOT:-/var/tmp/kestrom-trixie} exec scripts/test-host.sh trixie
