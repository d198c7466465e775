#!/bin/sh
# Stops a component of the product that svc_launch.sh started:  svc_halt.sh nginx
# nginx: its master process (from the pid file that nginx.conf names, else
# logs/nginx.pid below the prefix bin/nginx) is asked to quit gracefully and
# awaited for up to 10 seconds. A component that is not running counts as stopped.
# A graceful quit lets nginx finish the requests it is serving first, which may
# take longer (a slow answer from the agent): then the script says that nginx is
# still running, and exits with 5; nginx quits once those requests have ended, and
# the script, run again, waits again. So 0 means that the nginx of this
# installation's pid file no longer runs: a removal of the installation asks this
# first.
# Exit codes: 0 stopped; 2 an unknown component; 5 still running after the wait.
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
pidfile=""
if [ -f "$prefix/conf/nginx.conf" ]; then
  pidfile=$(sed -n 's/^[[:space:]]*pid[[:space:]][[:space:]]*"\{0,1\}\([^";[:space:]]*\)"\{0,1\}[[:space:]]*;.*$/\1/p' \
    "$prefix/conf/nginx.conf" | head -n 1)
fi
[ -n "$pidfile" ] || pidfile=logs/nginx.pid
case "$pidfile" in
  /*) ;;
  *) pidfile=$prefix/$pidfile ;;
esac

[ -f "$pidfile" ] || exit 0
pid=""
IFS= read -r pid <"$pidfile" || true
case "$pid" in
  '' | *[!0-9]*) exit 0 ;;
esac
# Only an nginx process is signalled, never whatever took over a stale pid.
comm=""
if [ -r "/proc/$pid/comm" ]; then IFS= read -r comm <"/proc/$pid/comm" || true; fi
[ "$comm" = "nginx" ] || exit 0

# The time since boot in hundredths of a second, which no change of the time of day
# moves: the wait is bounded by it, not by a count of turns, which a loaded host
# makes slower. ("1" ahead of the hundredths keeps "08" from reading as octal.)
clock() {
  read -r up rest </proc/uptime
  now=$((${up%.*} * 100 + 1${up#*.} - 100))
}

# Whether process $1 runs: it exists and is not a zombie (one that ended, not yet
# reaped by its parent, runs nothing).
running() {
  stat=""
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  state=${stat##*) }
  state=${state%% *}
  [ -n "$stat" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

kill -s QUIT "$pid" 2>/dev/null || exit 0
clock
deadline=$((now + 1000))
while running "$pid"; do
  clock
  [ "$now" -lt "$deadline" ] ||
    fail 5 "nginx is still running (master $pid): asked to quit 10 s ago, it ends once the requests it serves have ended"
  sleep 0.1
done
exit 0
