#!/usr/bin/env bash
# Builds the libFuzzer targets (CMake targets named *_fuzz) in a separate clang
# build under AddressSanitizer+UBSan (build/fuzz) and runs each
# for a bounded time, JOBS targets at once, starting from its committed seed corpus
# (src/**/fuzz_corpus/<target>/). New inputs go to a scratch corpus, never into
# the committed one. Before the fuzzing, clang's front end checks the rest of the
# tree with the same flags (scripts/clang_check.py): the unit tests, the tools,
# the test plug-ins and the benchmarks, so that what clang alone refuses (a lock
# contract broken, a warning gcc does not give) fails the test command.
# FUZZ_SECONDS sets the time per target (default 20: sixteen targets two at a time
# keep the whole test command well within its half hour on two cores; give more for a longer hunt).
set -euo pipefail
cd "$(dirname "$0")/.."

SECONDS_PER_TARGET=${FUZZ_SECONDS:-20}
BUILD=build/fuzz
JOBS=${JOBS:-$(nproc)}

# Line tables only: a crash report names functions, files and lines; more debug information only costs time.
CC=clang CXX=clang++ cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O2 -gline-tables-only -DNDEBUG" \
  -DCORV_FUZZ=ON -DCORV_ASAN=ON -DCORV_TESTS=ON -DCORV_BENCH=ON >/dev/null
mapfile -t targets < <(ninja -C "$BUILD" -t targets all | sed -n 's/^\([A-Za-z0-9_]*_fuzz\): phony$/\1/p' | grep -v '^cmake_' | sort -u)
if [ ${#targets[@]} -eq 0 ]; then
  echo "no fuzz targets"
  exit 0
fi
# The tests' precompiled header too, which the check of their units reads.
cmake --build "$BUILD" -j "$JOBS" --target "${targets[@]}" corv_test_pch
python3 scripts/clang_check.py "$BUILD" "$JOBS" "${targets[@]}" corv_test_pch

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# One target per core at a time (libFuzzer runs on one thread); each writes its own
# log, shown when it ends: whole when it failed, its final figures when it passed.
fuzz_one() {
  local t=$1 bin seeds work
  bin=$(find "$BUILD" -type f -name "$t" -perm -u+x | head -n 1)
  seeds=$(find src -type d -path "*/fuzz_corpus/$t" | head -n 1)
  work="$BUILD/corpus/$t"
  mkdir -p "$work"
  # shellcheck disable=SC2086
  "$bin" -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$BUILD/$t-" "$work" ${seeds:+"$seeds"} >"$BUILD/logs/$t.log" 2>&1
}

report() {
  local t=$1 rc=$2
  if [ "$rc" -eq 0 ]; then
    echo "== $t: ${SECONDS_PER_TARGET}s, passed ($(grep -E '^stat::number_of_executed_units' "$BUILD/logs/$t.log" | tr -d ' '))"
  else
    echo "== $t: FAILED (exit code $rc); its log, $BUILD/logs/$t.log:"
    cat "$BUILD/logs/$t.log"
  fi
}

mkdir -p "$BUILD/logs"
declare -A running=()   # pid -> target
failed=0
for t in "${targets[@]}"; do
  while [ ${#running[@]} -ge "$JOBS" ]; do
    rc=0; wait -n -p done_pid "${!running[@]}" || rc=$?
    report "${running[$done_pid]}" "$rc"; [ "$rc" -eq 0 ] || failed=1
    unset "running[$done_pid]"
  done
  fuzz_one "$t" & running[$!]=$t
done
while [ ${#running[@]} -gt 0 ]; do
  rc=0; wait -n -p done_pid "${!running[@]}" || rc=$?
  report "${running[$done_pid]}" "$rc"; [ "$rc" -eq 0 ] || failed=1
  unset "running[$done_pid]"
done
if [ "$failed" -ne 0 ]; then
  echo "Fuzzing FAILED: see the logs above; crashing inputs are in $BUILD/ (named after their target)."
  exit 1
fi
echo "Fuzzing passed."
