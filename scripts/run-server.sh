#!/usr/bin/env bash
# Builds the server and starts it on its defaults. It runs in run/, so that
# its map directory "../map" is map/ and its configuration file
# "../stonewick.conf" is stonewick.conf, both at the top of the checkout.
# Extra arguments go to the server (for example --port 30001).
set -euo pipefail
top="$(cd "$(dirname "$0")/.." && pwd)"
"$top/scripts/install-deps.sh"
cmake -S "$top" -B "$top/build/release" -DCMAKE_BUILD_TYPE=Release -DSTONEWICK_BENCH=OFF >/dev/null
cmake --build "$top/build/release" --target stonewickserver -j"$(nproc)"
mkdir -p "$top/run"
cd "$top/run"
exec "$top/build/release/stonewickserver" "$@"
