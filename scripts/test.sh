#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything and runs the test suites against the installed tshark,
# with the plugin built here (never a copy installed elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh --tests
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_BUILD_TESTS=ON
cmake --build build -j"${KESTROM_JOBS:-$(nproc)}"
cd build
ctest -j"${KESTROM_JOBS:-$(nproc)}" --output-on-failure
