#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-2.0-or-later
# Builds the plugin with AddressSanitizer and UBSan, runs the whole test
# suite with it loaded into the host's tshark, then a short fuzz campaign.
#   scripts/test-sanitized.sh [FUZZ_MINUTES]   (default 2; 0 skips the campaign)
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-2}

scripts/install-deps.sh --tests
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKESTROM_SANITIZE=ON -DKESTROM_BUILD_TESTS=ON -DKESTROM_BENCH=ON
cmake --build build-asan -j"${KESTROM_JOBS:-$(nproc)}"
(cd build-asan && ctest -j"${KESTROM_JOBS:-$(nproc)}" --output-on-failure)
if [ "$minutes" -gt 0 ]; then
  scripts/fuzz.sh --minutes "$minutes" --jobs "${KESTROM_JOBS:-$(nproc)}" --out build-asan/fuzz-smoke
fi
