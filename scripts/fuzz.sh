#!/usr/bin/env bash
# Builds every libFuzzer target (CMake targets named *_fuzz) with clang under
# AddressSanitizer+UBSan and runs each for a bounded time (FUZZ_SECONDS, default
# 60). A target's corpus is kept in build/fuzz/corpus/<target> between runs.
set -euo pipefail
cd "$(dirname "$0")/.."
SECONDS_PER_TARGET=${FUZZ_SECONDS:-60}
DIR=build/fuzz

cmake -S . -B "$DIR" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCORV_FUZZ=ON -DCORV_ASAN=ON -DCORV_TESTS=OFF -DCORV_BENCH=OFF >/dev/null
targets=$(cmake --build "$DIR" --target help | sed -n 's/^\([A-Za-z0-9_]*_fuzz\):.*/\1/p' | sort -u)
for t in $targets; do
  cmake --build "$DIR" --target "$t"
  mkdir -p "$DIR/corpus/$t"
  echo "Fuzzing $t for ${SECONDS_PER_TARGET}s"
  "$DIR/fuzz/$t" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$DIR/" \
    "$DIR/corpus/$t"
done
