#!/usr/bin/env bash
# Builds the project and runs every test: the whole suite under
# AddressSanitizer+UBSan, then again under ThreadSanitizer, then the fuzz targets
# for a bounded time. Installs what it needs first.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh

JOBS=${JOBS:-$(nproc)}
# Tests run twice as many at once as there are build jobs: many of them spend most
# of their time waiting on servers and child processes (nginx, the agent,
# snmptrapd), which leaves a core per test idle a quarter of the time.
TEST_JOBS=${TEST_JOBS:-$((JOBS * 2))}
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:strict_string_checks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}

# The tests' scratch folders go to memory when it has room (a tmpfs with 1 GiB free; the
# suite's own peak is under 100 MB): every file step they check is made crash-safe through
# fault seams, not by a power cut, and the disk's flushes on every database and key-file
# write cost the suite a tenth of its time. A TMPDIR given by the caller is kept.
if [ -z "${TMPDIR:-}" ] && [ "$(stat -f -c %T /dev/shm 2>/dev/null)" = tmpfs ] &&
   [ "$(df -P -k /dev/shm 2>/dev/null | awk 'NR==2 {print $4}')" -ge $((1024 * 1024)) ] 2>/dev/null; then
  TMPDIR=$(mktemp -d /dev/shm/corvt.XXXXXX)
  chmod 1777 "$TMPDIR"   # as /tmp: tests run some programs as another user
  export TMPDIR
  own_tmpdir=1
fi

# Ends the processes that still hold a file below the run's own scratch folder (their working folder or an open
# file) once the tests have ended: daemons that a test started and could not end itself because CTest ended it at its
# time limit (an nginx gone to the background), which would otherwise run on after the test command. Only this
# user's processes, and only in a scratch folder this script made.
end_leftovers() {
  [ -n "${own_tmpdir:-}" ] || return 0
  local pids
  pids=$(find /proc/[0-9]*/cwd /proc/[0-9]*/fd -maxdepth 1 -user "$(id -u)" -lname "$TMPDIR/*" -printf '%h\n' \
           2>/dev/null | sed -n 's|^/proc/\([0-9]*\).*|\1|p' | sort -u || true)
  if [ -n "$pids" ]; then
    echo "Ending processes left running by the tests: $(echo $pids)" >&2
    # shellcheck disable=SC2086
    kill -KILL $pids 2>/dev/null || true
  fi
}
cleanup() {
  end_leftovers
  if [ -n "${own_tmpdir:-}" ]; then rm -rf "$TMPDIR"; fi
}
trap cleanup EXIT

run_suite() {
  local dir=$1; shift
  # Line tables (-g1) are all a sanitizer's report needs (functions, files, lines); full debug information
  # would only make the builds and the programs' start-up slower.
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1 \
    -DCORV_BENCH=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # The time limit only catches a test that hangs: on a loaded host the heaviest tests (several sanitized
  # programs at once on large files, or a table of program runs each checking a password) take many minutes
  # (at a load of 190 on 8 cores, a table of 17 corvcli runs outlasted 900 s).
  ctest --test-dir "$dir" -j "$TEST_JOBS" --output-on-failure --timeout 1800
}

# Both suites' agents honour the end-to-end tests' test-only settings (monitor pauses, log limits).
run_suite build/asan -DCORV_ASAN=ON -DCORV_TEST_SETTINGS=ON
run_suite build/tsan -DCORV_TSAN=ON -DCORV_TEST_SETTINGS=ON

if [ -x scripts/fuzz.sh ]; then scripts/fuzz.sh; fi
echo "All tests passed."
