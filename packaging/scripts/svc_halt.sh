#!/bin/sh
# Stops a component of the product that svc_launch.sh started:  svc_halt.sh nginx
# nginx: every nginx process of this installation is found in /proc, whatever the
# pid file says: a master killed by SIGKILL (or the OOM killer) leaves its pid file
# naming a process that is gone and its workers serving, and a pid file may have
# been removed. A process is this installation's when its name is nginx and it
# either was started with this installation's prefix (its command line holds
# "-p <root>/bin/nginx/", as svc_launch.sh starts the master) or holds a file open
# below <root>/bin/nginx/ (every master and worker holds its logs there); the
# nginx of another installation or of the system is neither. Each such process
# whose parent is not one of them (a master, or a worker whose master has ended)
# is asked to quit gracefully, and all of them are awaited for up to 10 seconds.
# A component that is not running counts as stopped.
# A graceful quit lets nginx finish the requests it is serving first, which may
# take longer (a slow answer from the agent): then the script names the processes
# that still run and exits with 5; they quit once those requests have ended, and
# the script, run again, waits again. So 0 means that no nginx process of this
# installation runs: a removal of the installation asks this first.
# Run it as root or as the user that started nginx: the open files of another
# user's processes cannot be looked at, nor those processes signalled.
# Exit codes: 0 stopped; 2 an unknown component; 4 an nginx process of this
# installation that this user may not signal; 5 still running after the wait.
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

fail() {
  code=$1
  shift
  printf 'svc_halt.sh: %s\n' "$*" >&2
  exit "$code"
}

component=${1-}
[ "$component" = "nginx" ] || fail 2 "unknown component \"$component\""

bindir=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
prefix=$bindir/nginx

# The time since boot in hundredths of a second, which no change of the time of day
# moves: the wait is bounded by it, not by a count of turns, which a loaded host
# makes slower. ("1" ahead of the hundredths keeps "08" from reading as octal.)
clock() {
  read -r up rest </proc/uptime
  now=$((${up%.*} * 100 + 1${up#*.} - 100))
}

# Reads /proc/$1/stat into state, ppid and start (its start time since boot, which
# tells the process from a later one under the same pid); false when it is gone.
stat_of() {
  stat=""
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$stat" ] || return 1
  set -f
  # shellcheck disable=SC2086  # the fields after the name, split on blanks
  set -- ${stat##*) }
  set +f
  [ "$#" -ge 20 ] || return 1
  state=$1
  ppid=$2
  shift 19
  start=$1
}

# Whether process $1, started at $2, runs: it exists and is not a zombie (one that
# ended, not yet reaped by its parent, runs nothing).
running() {
  stat_of "$1" && [ "$start" = "$2" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

# Whether process $1 is an nginx of this installation (see above); its command
# line, spaces for its separators, is left in title.
ours() {
  comm=""
  { IFS= read -r comm <"/proc/$1/comm"; } 2>/dev/null || true
  [ "$comm" = "nginx" ] || return 1
  title=$({ tr '\0' ' ' <"/proc/$1/cmdline"; } 2>/dev/null) || return 1
  case "$title " in
    *" -p $prefix/ "* | *" -p $prefix "*) return 0 ;;
  esac
  for fd in "/proc/$1/fd/"*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case "$target" in
      "$prefix"/*) return 0 ;;
    esac
  done
  return 1
}

# This installation's nginx processes, each as "pid:start:role" (master, worker or,
# for any other, process).
found=""
for dir in /proc/[0-9]*; do
  pid=${dir#/proc/}
  ours "$pid" || continue
  stat_of "$pid" || continue
  case "$title" in
    "nginx: master process"*) role=master ;;
    "nginx: worker process"*) role=worker ;;
    *) role=process ;;
  esac
  found="$found $pid:$start:$role"
done
[ -n "$found" ] || exit 0

# Whether process $1 is one of those found and still runs.
found_running() {
  for f_entry in $found; do
    [ "${f_entry%%:*}" = "$1" ] || continue
    f_rest=${f_entry#*:}
    running "$1" "${f_rest%%:*}" && return 0
  done
  return 1
}

# Those found that still run and whose parent is none of them (a master, or a
# worker left by a master that ended): their pids in head_pids, "role pid" joined
# by ", " in heads.
find_heads() {
  heads=""
  head_pids=""
  for h_entry in $found; do
    h_pid=${h_entry%%:*}
    h_rest=${h_entry#*:}
    running "$h_pid" "${h_rest%%:*}" || continue
    found_running "$ppid" && continue
    heads="${heads:+$heads, }${h_rest#*:} $h_pid"
    head_pids="$head_pids $h_pid"
  done
}

# A master quits with its workers; a worker whose master has ended quits by itself.
find_heads
for pid in $head_pids; do
  if ! kill -s QUIT "$pid" 2>/dev/null && found_running "$pid"; then
    fail 4 "nginx process $pid of this installation may not be signalled by this user: run svc_halt.sh as root"
  fi
done

clock
deadline=$((now + 1000))
while :; do
  find_heads
  [ -n "$heads" ] || exit 0
  clock
  [ "$now" -lt "$deadline" ] || break
  sleep 0.1
done
case "$heads" in
  *master*) ends="it ends once the requests it serves have ended" ;;
  *) ends="their master has ended; they end once the requests they serve have ended" ;;
esac
fail 5 "nginx is still running ($heads): asked to quit 10 s ago, $ends"
