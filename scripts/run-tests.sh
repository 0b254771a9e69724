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
(cd "$top/build/sanitize" && ctest -j"$(nproc)" --output-on-failure --timeout 600)

# A swarm of clients against the server built with ThreadSanitizer, in the
# background while the clang checks run.
cmake -S "$top" -B "$top/build/tsan" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DSTONEWICK_TSAN=ON -DSTONEWICK_BENCH=OFF >/dev/null
cmake --build "$top/build/tsan" -j"$(nproc)" --target tsan_swarm tsan_threadedconnection
(cd "$top/build/tsan" && ctest -L tsan --output-on-failure) &
tsan_pid=$!

# The clang build: every file of src/ with clang's thread-safety analysis,
# the cases that analysis must refuse, and each fuzzer for a short run.
cmake -S "$top" -B "$top/build/clang" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
	-DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DSTONEWICK_THREAD_SAFETY=ON -DSTONEWICK_FUZZ=ON \
	-DSTONEWICK_BENCH=OFF >/dev/null
cmake --build "$top/build/clang" -j"$(nproc)" --target stonewick_lock_checked stonewick_fuzzers
(cd "$top/build/clang" && ctest -j"$(nproc)" -L 'lockrules|fuzz' --output-on-failure)

wait "$tsan_pid"
