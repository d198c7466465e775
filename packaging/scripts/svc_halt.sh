#!/bin/bash
# Stops a program of this installation (the root whose bin/ holds this script):
#   svc_halt.sh nginx   its nginx quits gracefully; the whole command ends within 10 s
#   svc_halt.sh agent   its corvagent stops (SIGTERM); the whole command ends within 30 s
# A program that is not running counts as stopped.
#
# The processes are found in /proc, whatever pid files say, by the root's real path
# (a root reached through a symbolic link, or below one, is found by whichever path
# this script is run):
#   nginx: a master started with this root's bin/nginx/ as its prefix (its command
#     line holds "-p <root>/bin/nginx/", as svc_launch.sh starts it, by any path that
#     leads there) with the nginx processes below it (its workers), and any other
#     process named nginx that holds a file open below that folder (every master and
#     worker holds its logs there). That also finds the workers a master killed by
#     SIGKILL (or the OOM killer) leaves serving, with a pid file naming a process
#     that is gone, or none. The nginx of another installation or of the system is
#     none of them: a master started with another folder as its prefix, and the nginx
#     processes below it, are not looked into. Each process found whose parent is not
#     one of them (a master, or a worker whose master has ended) is asked to quit
#     (SIGQUIT).
#   agent: a process whose executable is this root's bin/corvagent (also when that
#     file was replaced or removed while it runs); each gets SIGTERM.
# One pass looks through /proc: the names and command lines are read by the shell
# itself, and the open files of the nginx processes the command lines leave open by
# one find (see scan_nginx), so a host with many other nginx processes holding many
# files costs it a fraction of a second. The bound is kept by the clock from the
# script's start, the pass included: a pass that has not ended within it is cut
# off, nothing is signalled and the script exits with 5.
# A graceful quit lets nginx finish the requests it serves first, which may take
# longer (a slow answer from the agent), and an agent ends once its stop is done:
# at the bound the script names the processes that still run and exits with 5; they
# end by themselves, and the script, run again, waits again. So 0 means that no
# process of the program runs from this installation: a removal asks this first.
# Run it as root or as the user that started the program: the open files and the
# executable of another user's processes cannot be looked at, nor those processes
# signalled.
#   svc_halt.sh --scan nginx|agent|all   prints this installation's running
#     processes, one "pid start role" a line (start: its start time since boot;
#     role: master, worker or process for nginx, else the process's name); "all"
#     adds every process whose executable lies below the root. Unbounded: the
#     caller bounds it (this script and svc_remove.sh do).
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
prefix=$bindir/nginx

# $1 as a find -lname pattern that matches it literally.
glob_quote() {
  local s=${1//\\/\\\\}
  s=${s//\*/\\*}
  s=${s//\?/\\?}
  quoted=${s//\[/\\[}
}

# Reads /proc/$1/stat into state, ppid and start (its start time since boot, which
# tells the process from a later one under the same pid); false when it is gone.
stat_of() {
  local stat="" fields
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  [ -n "$stat" ] || return 1
  # The fields after the name, which may hold blanks and parentheses itself.
  read -r -a fields <<<"${stat##*) }"
  [ "${#fields[@]}" -ge 20 ] || return 1
  state=${fields[0]}
  ppid=${fields[1]}
  start=${fields[19]}
}

# Whether process $1, started at $2, runs: it exists and is not a zombie (one that
# ended, not yet reaped by its parent, runs nothing).
running() {
  stat_of "$1" && [ "$start" = "$2" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

# The pids of the processes find's -printf '%h' names ("/proc/PID" or "/proc/PID/fd"),
# as keys of the associative array named $1 (each with the value "ours").
# shellcheck disable=SC2034  # into is the caller's array
pids_from_find() {
  local -n into=$1
  local dir
  shift
  while IFS= read -r dir; do
    dir=${dir#/proc/}
    into[${dir%/fd}]=ours
  done < <(find "$@" 2>/dev/null || true)
}

# Prints this installation's nginx processes as "pid start role". Each process named
# nginx is judged once, the cheapest way that tells:
#   - by the prefix on its command line: a master started with this root's
#     bin/nginx/ (by any path that leads there) is this installation's; one started
#     with another folder's (that exists) is another installation's or the system's;
#   - a process whose parent is an nginx process (a worker, a cache process) is
#     judged with its parent;
#   - any other (a master started without a prefix, a worker whose master has
#     ended) by its open files: it is this installation's when it holds one below
#     bin/nginx/. One find reads the open files of all of them.
scan_nginx() {
  local dir pid comm arg title given up turns quoted fd_dirs=()
  local -A title_of=() parent_of=() verdict=()
  for dir in /proc/[0-9]*; do
    comm=""
    { IFS= read -r comm <"$dir/comm"; } 2>/dev/null || true
    [ "$comm" = "nginx" ] || continue
    pid=${dir#/proc/}
    stat_of "$pid" || continue
    parent_of[$pid]=$ppid
    # The command line, its arguments joined by blanks (nginx's master and workers
    # write their title into it as one).
    title=""
    { while IFS= read -r -d '' arg || [ -n "$arg" ]; do title+=" $arg"; arg=""; done <"$dir/cmdline"; } \
      2>/dev/null || true
    title_of[$pid]=$title
    case "$title " in
      *" -p $prefix/ "* | *" -p $prefix "*) verdict[$pid]=ours ;;
      *" -p "*)
        # The prefix given, up to the next option.
        given=${title#*" -p "}
        given=${given%%" -"*}
        if [ -d "$given" ]; then
          if [ "$given" -ef "$prefix" ]; then verdict[$pid]=ours; else verdict[$pid]=theirs; fi
        fi
        ;;
    esac
  done
  for pid in "${!title_of[@]}"; do
    [ -z "${verdict[$pid]-}" ] && [ -z "${title_of[${parent_of[$pid]}]+set}" ] && fd_dirs+=("/proc/$pid/fd")
  done
  if [ "${#fd_dirs[@]}" -gt 0 ]; then
    glob_quote "$prefix"
    pids_from_find verdict "${fd_dirs[@]}" -mindepth 1 -maxdepth 1 -lname "$quoted/*" -printf '%h\n'
  fi
  for pid in "${!title_of[@]}"; do
    # Up to the nearest nginx ancestor judged (a few turns: a master, its workers).
    up=$pid
    turns=0
    while [ -z "${verdict[$up]-}" ] && [ -n "${title_of[${parent_of[$up]}]+set}" ] && [ "$turns" -lt 8 ]; do
      up=${parent_of[$up]}
      turns=$((turns + 1))
    done
    [ "${verdict[$up]-}" = "ours" ] || continue
    stat_of "$pid" || continue
    case "${title_of[$pid]}" in
      " nginx: master process"*) printf '%s %s master\n' "$pid" "$start" ;;
      " nginx: worker process"*) printf '%s %s worker\n' "$pid" "$start" ;;
      *) printf '%s %s process\n' "$pid" "$start" ;;
    esac
  done
}

# Prints the processes whose executable matches the find -lname patterns $@ (each
# also with " (deleted)": a file replaced or removed while it runs) as "pid start
# name".
scan_executables() {
  local pid comm pattern tests=()
  local -A ours=()
  for pattern in "$@"; do
    tests+=(${tests[0]+-o} -lname "$pattern" -o -lname "$pattern (deleted)")
  done
  pids_from_find ours /proc/[0-9]*/exe -maxdepth 0 \( "${tests[@]}" \) -printf '%h\n'
  for pid in "${!ours[@]}"; do
    stat_of "$pid" || continue
    comm=""
    { IFS= read -r comm <"/proc/$pid/comm"; } 2>/dev/null || true
    printf '%s %s %s\n' "$pid" "$start" "${comm:-process}"
  done
}

component=${1-}
if [ "$component" = "--scan" ]; then
  glob_quote "$root"
  case ${2-} in
    nginx) scan_nginx ;;
    agent) scan_executables "$quoted/bin/corvagent" ;;
    all)
      scan_nginx
      scan_executables "$quoted/*"
      ;;
    *) fail 2 "unknown scan \"${2-}\"" ;;
  esac
  exit 0
fi

case $component in
  nginx) bound=10 ;;
  agent) bound=30 ;;
  *) fail 2 "unknown program \"$component\" (nginx or agent)" ;;
esac
deadline=$((started + bound * 100))

# This installation's processes of the program, "pid:start:role" each, looked
# through by this script again under the time left of the bound.
clock
left=$((deadline - now))
[ "$left" -gt 0 ] || left=1
code=0
list=$(timeout -s KILL "$((left / 100)).$((left % 100 / 10))$((left % 10))" /bin/bash "$bindir/svc_halt.sh" \
  --scan "$component") || code=$?
if [ "$code" -ne 0 ]; then
  fail 5 "this host's processes were not looked through within $bound s (exit code $code): nothing was asked" \
    "to stop; run svc_halt.sh $component again"
fi
found=""
while read -r pid start role; do
  [ -z "$pid" ] || found="$found $pid:$start:$role"
done <<<"$list"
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
# "role pid" joined by ", " in heads.
find_heads() {
  local entry pid rest
  heads=""
  head_pids=""
  for entry in $found; do
    pid=${entry%%:*}
    rest=${entry#*:}
    running "$pid" "${rest%%:*}" || continue
    found_running "$ppid" && continue
    heads="${heads:+$heads, }${rest#*:} $pid"
    head_pids="$head_pids $pid"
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
case "$component:$heads" in
  agent:*)
    fail 5 "corvagent is still running ($heads): asked to stop, it has not ended within svc_halt.sh's" \
      "$bound s; it ends once its stop is done"
    ;;
  *master*) ends="it ends once the requests it serves have ended" ;;
  *) ends="their master has ended; they end once the requests they serve have ended" ;;
esac
fail 5 "nginx is still running ($heads): asked to quit, it has not ended within svc_halt.sh's $bound s; $ends"
