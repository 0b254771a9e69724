#!/usr/bin/env bash
# Builds everything with AddressSanitizer and UndefinedBehaviorSanitizer and
# runs every test.
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
# -O1 with line tables keeps the sanitizers' reports readable and builds in
# about half the time of -O2 -g.
cmake -S "$top" -B "$top/build/sanitize" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DSTONEWICK_SANITIZE=ON >/dev/null
cmake --build "$top/build/sanitize" -j"$(nproc)"
cd "$top/build/sanitize"
ctest -j"$(nproc)" --output-on-failure --timeout 600
