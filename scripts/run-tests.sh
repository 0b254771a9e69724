#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DSTONEWICK_SANITIZE=ON >/dev/null
cmake --build "$top/build/sanitize" -j"$(nproc)"
cd "$top/build/sanitize"
ctest -j"$(nproc)" --output-on-failure --timeout 600
