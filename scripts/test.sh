#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds everything and runs the test suites against the installed tshark,
# with the plugin built here (never a copy installed elsewhere).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/jobs.sh

scripts/install-deps.sh --tests
cmake -S . -B build -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_BUILD_TESTS=ON
cmake --build build -j"$kestrom_jobs"
cd build
ctest -j"$kestrom_jobs" --output-on-failure
