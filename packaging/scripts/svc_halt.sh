#!/bin/bash
# Stops a program of this installation (the root whose bin/ holds this script):
#   svc_halt.sh nginx   its nginx quits gracefully; the whole command ends within 10 s
#   svc_halt.sh agent   its corvagent stops (SIGTERM); the whole command ends within 30 s
# A program that is not running counts as stopped.
#
# Which processes are this installation's is judged by bin/corvprocs beside this
# script, from /proc, whatever pid files say, by the root's real path (a root
# reached through a symbolic link, or below one, is found by whichever path this
# script is run), and by what no other user can forge: a process's owner (the real
# and effective user the kernel keeps for it), its parent, its executable and the
# files and sockets it holds; never by what another user's command line says. The
# root's own users are root and the user that owns this script (who installed the
# root); every other user is "another user".
#   nginx: the master the root's own users started with this root's bin/nginx/ as
#     its prefix (as svc_launch.sh starts it, by any path that leads there) with the
#     nginx processes below it (its workers, whatever their user); and the workers
#     a master killed by SIGKILL (or the OOM killer) leaves serving, with a pid file
#     naming a process that is gone, or none: a process named nginx whose parent is
#     no nginx process, holding a file of bin/nginx/logs/ or bin/nginx/conf/ among
#     its first 16 descriptors (by the mount and inode it was opened on), and, when
#     it is another user's (nginx's workers'), running the nginx program and holding
#     a socket one of the root's own users made there (its master's channel to it,
#     or a listening socket), as a master's workers inherit them.
#     A process of the workers' user that merely holds a log (the rotation hands the
#     logs to that user; any web application running as it may open them) is not
#     the root's. The nginx of another installation or of the system is none of
#     them. Each process found whose parent is not one of them (a master, or a
#     worker whose master has ended) is asked to quit (SIGQUIT).
#   agent: a process of the root's own users whose executable is this root's
#     bin/corvagent (also when that file was replaced or removed while it runs);
#     each gets SIGTERM.
#   Another user's process that looks like one of these (one named nginx that
#   names this root's prefix on its command line or holds one of the root's logs,
#   one running the root's bin/corvagent, which cannot read the root's
#   configuration, held stopped or not) is not this root's: it is left alone, a
#   line says so, and it keeps nothing from being stopped.
# corvprocs reads at most 16 arguments and 4 096 bytes of a command line and 16
# descriptors of a process: neither a long command line nor many open files cost
# the look more. The bound is kept by the clock from the script's start, the look
# through /proc included: one that has not ended within it is cut off, nothing is
# signalled and the script exits with 5.
# A graceful quit lets nginx finish the requests it serves first, which may take
# longer (a slow answer from the agent), and an agent ends once its stop is done:
# at the bound the script names the processes that still run and exits with 5; they
# end by themselves (one stopped by a signal or a debugger once it is continued),
# and the script, run again, waits again. So 0 means that no process of the program
# runs from this installation: a removal asks this first.
# Run it as root or as the user that started the program: the open files and the
# executable of another user's processes cannot be looked at, nor those processes
# signalled.
#   svc_halt.sh --scan nginx|agent|all   prints this installation's running
#     processes, one "pid start role" a line (start: its start time since boot;
#     role: master, worker or process for nginx, else the process's name), and
#     another user's that look alike and are left alone (see above), one "- pid
#     uid name" a line; "all" adds every process whose executable lies below the
#     root (and names no other user's nginx). Within 10 s (corvprocs's own bound),
#     else it exits with 5 having printed nothing; svc_remove.sh reads it.
# Exit codes: 0 stopped; 2 an unknown program; 4 a process of this installation that
# this user may not signal; 5 still running at the bound, or not looked through
# within it.
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

fail() {
  local code=$1
  shift
  printf 'svc_halt.sh: %s\n' "$*" >&2
  exit "$code"
}

# The time since boot in hundredths of a second, which no change of the time of day
# moves: the bound is kept by it, not by a count of turns, which a loaded host makes
# slower. ("1" ahead of the hundredths keeps "08" from reading as octal.)
clock() {
  local up rest
  read -r up rest </proc/uptime
  now=$((${up%.*} * 100 + 1${up#*.} - 100))
}
clock
started=$now

# This root by its real path: the parent of the folder this script lies in. The
# working folder becomes / (nothing here holds the root).
case $0 in
  */*) cd -P -- "${0%/*}" ;;
  *) cd -P -- . ;;
esac
bindir=$PWD
cd /
root=${bindir%/*}
judge=$bindir/corvprocs
[ -x "$judge" ] || fail 5 "$judge is missing: this host's processes cannot be looked through, and nothing was" \
  "asked to stop; install the root again"

component=${1-}
if [ "$component" = "--scan" ]; then
  case ${2-} in
    nginx | agent | all) exec "$judge" --root "$root" "$2" ;;
    *) fail 2 "unknown scan \"${2-}\"" ;;
  esac
fi

case $component in
  nginx) bound=10 ;;
  agent) bound=30 ;;
  *) fail 2 "unknown program \"$component\" (nginx or agent)" ;;
esac
deadline=$((started + bound * 100))

# Reads /proc/$1/stat into state, ppid and start (its start time since boot, which
# tells the process from a later one under the same pid); false when it is gone.
stat_of() {
  local stat="" fields
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$stat" ] || return 1
  # The fields after the name, which may hold blanks and parentheses itself: a state
  # letter and numbers, split at blanks (no here-string: it costs a pipe each).
  # shellcheck disable=SC2206
  fields=(${stat##*) })
  [ "${#fields[@]}" -ge 20 ] || return 1
  state=${fields[0]}
  ppid=${fields[1]}
  start=${fields[19]}
}

# Whether process $1, started at $2, runs: it exists, is not a zombie (one that
# ended, not yet reaped by its parent, runs nothing) and is the one found.
running() {
  stat_of "$1" && [ "$state" != "Z" ] && [ "$state" != "X" ] && [ "$start" = "$2" ]
}

# The time left of the bound, in seconds for read -t, into wait_for (at most $1
# hundredths); false when none is left.
time_left() {
  local left
  clock
  left=$((deadline - now))
  [ "$left" -gt 0 ] || return 1
  [ "$left" -lt "$1" ] || left=$1
  wait_for="$((left / 100)).$((left % 100 / 10))$((left % 10))"
}

# Says which of another user's processes were left alone: "pid:uid:name" each, one
# line for each name and user.
left_alone() {
  local entry pid uid name key who count more
  local -A pids_of=() count_of=()
  for entry in "$@"; do
    pid=${entry%%:*}
    entry=${entry#*:}
    key="${entry#*:} ${entry%%:*}"
    count_of[$key]=$((${count_of[$key]-0} + 1))
    # The first few pids of each (a user may start any number of them).
    [ "${count_of[$key]}" -gt 5 ] || pids_of[$key]="${pids_of[$key]:+${pids_of[$key]}, }$pid"
  done
  for key in "${!pids_of[@]}"; do
    name=${key% *}
    uid=${key##* }
    who=$(id -nu -- "$uid" 2>/dev/null) || who="uid $uid"
    count=${count_of[$key]}
    more=""
    [ "$count" -le 5 ] || more=" and $((count - 5)) more"
    if [ "$count" -eq 1 ]; then
      printf 'svc_halt.sh: %s %s (user %s) left alone: another user'"'"'s process, not this installation'"'"'s\n' \
        "$name" "${pids_of[$key]}" "$who"
    else
      printf 'svc_halt.sh: %s %s%s (user %s) left alone: another user'"'"'s processes, not this installation'"'"'s\n' \
        "$name" "${pids_of[$key]}" "$more" "$who"
    fi
  done
}

# This installation's processes of the program, looked through by corvprocs under
# the time left of the bound (it ends itself then; if it is held in the kernel, it
# is ended). Its lines, then "." once it is done, are read in blocks of 64 KiB (a
# line at a time, the shell reads a byte at a time), each read waiting at most the
# time left: one cut short by the bound is the last (a block the shell has begun
# may stay in its buffer, where the next read of a file would find it).
time_left $((bound * 100)) || fail 5 "this host's processes were not looked through within $bound s: nothing" \
  "was asked to stop; run svc_halt.sh $component again"
cut_off() {
  kill -KILL "$scanner" 2>/dev/null || true
  fail 5 "this host's processes were not looked through within $bound s: nothing was asked to stop; run" \
    "svc_halt.sh $component again"
}
list=""
exec {scanned}< <(exec "$judge" --root "$root" --within "$wait_for" --done "$component")
scanner=$!
while :; do
  time_left $((bound * 100)) || cut_off
  part=""
  if IFS= read -r -N 65536 -t "$wait_for" -u "$scanned" part; then
    list+=$part
  elif [ $? -gt 128 ]; then
    cut_off
  else
    list+=$part # its end
    break
  fi
done
exec {scanned}<&-
case $list in
  .$'\n' | *$'\n'.$'\n') list=${list%.$'\n'} ;;
  *)
    # Its end without the last line: out of time by its own clock (5), or it could not look.
    code=0
    wait "$scanner" || code=$?
    [ "$code" != 5 ] || cut_off
    fail 5 "this host's processes could not be looked through (corvprocs ended with exit code $code): nothing" \
      "was asked to stop; run svc_halt.sh $component again"
    ;;
esac
# "pid start role" (this installation's) and "- pid uid name" (another user's left alone).
found=""
others=()
set -f
IFS=$'\n'
# shellcheck disable=SC2206  # split at line ends, globbing off
lines=($list)
IFS=$' \t\n'
for line in "${lines[@]}"; do
  pid=${line%% *}
  rest=${line#* }
  if [ "$pid" = "-" ]; then
    entry=${rest/ /:}
    others+=("${entry/ /:}")
  else
    found="$found $pid:${rest/ /:}"
  fi
done

[ "${#others[@]}" -eq 0 ] || left_alone "${others[@]}"
[ -n "$found" ] || exit 0

# Whether process $1 is one of those found and still runs.
found_running() {
  local entry rest
  for entry in $found; do
    [ "${entry%%:*}" = "$1" ] || continue
    rest=${entry#*:}
    running "$1" "${rest%%:*}" && return 0
  done
  return 1
}

# Those found that still run and whose parent is none of them (a master, or a
# worker left by a master that ended; every corvagent): their pids in head_pids,
# "role pid" joined by ", " in heads, and those of them held stopped (by a signal or
# a debugger) in stopped.
find_heads() {
  local entry pid rest held
  heads=""
  head_pids=""
  stopped=""
  for entry in $found; do
    pid=${entry%%:*}
    rest=${entry#*:}
    running "$pid" "${rest%%:*}" || continue
    held=$state
    found_running "$ppid" && continue
    heads="${heads:+$heads, }${rest#*:} $pid"
    head_pids="$head_pids $pid"
    case $held in
      T | t) stopped="${stopped:+$stopped, }$pid" ;;
    esac
  done
}

# A master quits with its workers; a worker whose master has ended quits by itself.
if [ "$component" = "nginx" ]; then signal=QUIT; else signal=TERM; fi
find_heads
for pid in $head_pids; do
  if ! kill -s "$signal" "$pid" 2>/dev/null && found_running "$pid"; then
    fail 4 "process $pid of this installation's $component may not be signalled by this user: run svc_halt.sh as root"
  fi
done

# The pauses between looks wait on a pipe that never gets a line, up to the bound and
# no further (no process is started for them).
exec {nap}<> <(:)
while :; do
  find_heads
  [ -n "$heads" ] || exit 0
  clock
  left=$((deadline - now))
  [ "$left" -gt 0 ] || break
  [ "$left" -lt 10 ] || left=10
  read -r -t "0.$((left / 10))$((left % 10))" -u "$nap" _ || true
done
held=""
[ -z "$stopped" ] || held="; $stopped is held stopped (by a signal or a debugger) and ends only once it is continued"
case "$component:$heads" in
  agent:*)
    fail 5 "corvagent is still running ($heads): asked to stop, it has not ended within svc_halt.sh's" \
      "$bound s; it ends once its stop is done$held"
    ;;
  *master*) ends="it ends once the requests it serves have ended" ;;
  *) ends="their master has ended; they end once the requests they serve have ended" ;;
esac
fail 5 "nginx is still running ($heads): asked to quit, it has not ended within svc_halt.sh's $bound s; $ends$held"
