#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Makes the Debian package of the plugin for the Wireshark installed here:
# build/kestrom-xml_<version>-1~deb<release>_<arch>.deb. Install it with
# `apt install ./build/kestrom-xml_<version>-1~deb<release>_<arch>.deb`.
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh
scripts/install-deps.sh --package
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE=OFF >/dev/null
cmake --build build -j"$kestrom_jobs" --target deb
echo "Install it with:  sudo apt install ./$(cd build && ls kestrom-xml_*.deb | sed 's|^|build/|')"
