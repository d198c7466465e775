#!/bin/sh
# Proves that the lock contracts (corvbase/thread_annotations.h) are checked:
# clang with the build's thread-safety flags and -Werror, as the clang build
# compiles the tree, must accept the fixture's sound case and refuse each breach
# for the reason given. Exits 77 (shown as Skipped by CTest) where clang++ is
# missing.
#   check.sh <source tree> <thread-safety flags>...
src=$1
shift
if [ $# -eq 0 ]; then
  echo "no thread-safety flags given"
  exit 2
fi
cxx=${CORV_CLANGXX:-clang++}
if ! command -v "$cxx" >/dev/null 2>&1; then
  echo "$cxx is not installed: the lock contracts cannot be checked here"
  exit 77
fi
fixture="$src/tests/thread_safety/lock_contracts.cc"
out=$(mktemp)
trap 'rm -f "$out"' EXIT
failed=0
# case|what it breaks|what clang must say
while IFS='|' read -r n what says; do
  if "$cxx" -std=c++17 -fsyntax-only "$@" -Werror -I "$src/src" -DCASE="$n" "$fixture" >"$out" 2>&1; then
    [ -z "$says" ] && { echo "case $n ($what): compiles"; continue; }
    echo "case $n ($what): compiled, the breach went unseen"
    failed=1
  elif [ -z "$says" ]; then
    echo "case $n ($what): refused:"; cat "$out"; failed=1
  elif grep -q "$says" "$out"; then
    echo "case $n ($what): refused ($says)"
  else
    echo "case $n ($what): refused, but not for the breach:"; cat "$out"; failed=1
  fi
done <<'CASES'
0|every contract kept|
1|a guarded member read without its lock|reading variable 'm_count' requires holding mutex 'm_lock'
2|a guarded member written without its lock|writing variable 'm_count' requires holding mutex 'm_lock'
3|a function that needs the lock called without it|calling function 'BumpLocked' requires holding mutex 'm_lock'
4|a function that takes the lock called with it held|cannot call function 'Bump' while mutex 'm_lock' is held
5|the workers' replaced runs read without their run lock|reading variable 'm_replacedRuns' requires holding mutex 'm_runLock'
6|a wait on a condition without its mutex held|calling function 'Wait' requires holding mutex 'm_lock'
7|two locks taken against their order|mutex 'm_lock' must be acquired before 'm_log'
8|the workers' plug-in lock taken before their run lock|mutex 'm_runLock' must be acquired before 'm_pluginLock'
CASES
exit $failed
