#!/bin/bash
# Stops a program of this installation (the root whose bin/ holds this script):
#   svc_halt.sh nginx   its nginx quits gracefully; the whole command ends within 10 s
#   svc_halt.sh agent   its corvagent stops (SIGTERM); the whole command ends within 30 s
# A program that is not running counts as stopped.
#
# The processes are found in /proc, whatever pid files say, by the root's real path
# (a root reached through a symbolic link, or below one, is found by whichever path
# this script is run). Whose a process is, is judged by what no other user can
# forge: its owner (the real and effective user the kernel keeps for it), its
# parent, its executable and the files it holds open; never by what another user's
# command line claims. The root's own users are root and the user that owns this
# script (who installed the root); every other user is "another user".
#   nginx: a master of the root's own users started with this root's bin/nginx/ as
#     its prefix (its command line begins with "-p <root>/bin/nginx/", as
#     svc_launch.sh starts it, by any path that leads there) with the nginx
#     processes below it (its workers, whatever their user), and any other process
#     named nginx that holds a file inside bin/nginx/logs/ or bin/nginx/conf/ open
#     among its first 16 descriptors (nginx opens its logs at its start, before any
#     connection, its error log also as its standard error: every master and worker
#     holds them there). That also finds the
#     workers a master killed by SIGKILL (or the OOM killer) leaves serving, with a
#     pid file naming a process that is gone, or none. Only the root's own users and
#     nginx's workers' group may enter those folders; which file a descriptor is,
#     is told by the mount and inode it was opened on, not by the path its link
#     reads (another user may make any path read so in a mount namespace of its
#     own). The nginx of another installation or of the system is none of them: a
#     master of the root's own users started with another folder as its prefix, and
#     the nginx processes below it, are not looked into. Each process found whose
#     parent is not one of them (a master, or a worker whose master has ended) is
#     asked to quit (SIGQUIT).
#   agent: a process of the root's own users whose executable is this root's
#     bin/corvagent (also when that file was replaced or removed while it runs);
#     each gets SIGTERM.
#   Another user's process that is none of these (one named nginx, whatever its
#   command line says; one running the root's bin/corvagent, which cannot read the
#   root's configuration) is not this root's: it is left alone, and a line says so
#   of one whose command line names this root's prefix and of such a corvagent.
# One pass looks through /proc: the names, owners and parents of all processes and
# the start of the command lines of the nginx processes (at most 16 arguments and
# 4 096 bytes each: nginx's title and -p come first; another user's only to say
# that it was left alone) are read by the shell itself, and the first descriptors
# of the nginx processes the command lines leave open by one find (see
# scan_nginx): neither a long command line nor many open files cost the pass more.
# The bound is kept by the clock from the script's start, the pass included: a pass
# that has not ended within it is cut off, nothing is signalled and the script
# exits with 5.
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
#     root (and names no other user's nginx). Unbounded: the caller bounds it (this
#     script and svc_remove.sh do).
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
  # The fields after the name, which may hold blanks and parentheses itself: a state
  # letter and numbers, split at blanks (no here-string: it costs a pipe each).
  # shellcheck disable=SC2206
  fields=(${stat##*) })
  [ "${#fields[@]}" -ge 20 ] || return 1
  state=${fields[0]}
  ppid=${fields[1]}
  start=${fields[19]}
}

# Whether process $1 runs (with stat_of's fields): it exists and is not a zombie (one
# that ended, not yet reaped by its parent, runs nothing).
alive() {
  stat_of "$1" && [ "$state" != "Z" ] && [ "$state" != "X" ]
}

# Whether process $1, started at $2, runs.
running() {
  alive "$1" && [ "$start" = "$2" ]
}

# The root's own users (see above): root and this script's owner, into owner.
own_users() {
  if [ -O "$bindir/svc_halt.sh" ]; then
    owner=$EUID
  else
    owner=$(stat -c %u -- "$bindir/svc_halt.sh")
  fi
}

# Whether the users $1 (real) and $2 (effective) are both root or the owner.
own_users_are() {
  { [ "$1" = 0 ] || [ "$1" = "$owner" ]; } && { [ "$2" = 0 ] || [ "$2" = "$owner" ]; }
}

# Whether process $1 is the root's own users': its real and effective user (the
# kernel's, from /proc/$1/status; the owner of /proc/$1 is no witness, a process may
# make it root). Its effective user in uid; false also when it is gone.
own_process() {
  local status="" real
  uid=""
  { IFS= read -r -d '' status <"/proc/$1/status"; } 2>/dev/null || true
  case $status in
    *$'\nUid:\t'*) ;;
    *) return 1 ;;
  esac
  real=${status#*$'\nUid:\t'}
  uid=${real#*$'\t'}
  uid=${uid%%$'\t'*}
  own_users_are "${real%%$'\t'*}" "$uid"
}

# The start of process $1's command line into title: its first arguments joined by
# blanks, at most 16 of at most 4 096 bytes in all (however long the rest is).
# nginx writes its title into the first ("nginx: master process nginx -p PREFIX
# ..."); svc_launch.sh starts it with -p first.
title_of() {
  local arg="" n=0 left=4096
  title=""
  { while [ "$n" -lt 16 ] && [ "$left" -gt 0 ] && { IFS= read -r -d '' -n "$left" arg || [ -n "$arg" ]; }; do
    title+=" $arg"
    left=$((left - ${#arg} - 1))
    n=$((n + 1))
    arg=""
  done <"/proc/$1/cmdline"; } 2>/dev/null || true
}

# The lines the command $2... prints, with the paths in the array named $1 in place
# of its word "{}", at most 20 000 paths a run (a command line has room for that
# many /proc paths), into the array lines: one run for all on any host but one with
# more processes.
lines_of() {
  local -n paths=$1
  shift
  local - word out at=0 before=() after=() IFS=$'\n'
  set -f
  for word in "$@"; do
    if [ "$word" = "{}" ]; then
      before=("${after[@]}")
      after=()
    else
      after+=("$word")
    fi
  done
  lines=()
  while [ "$at" -lt "${#paths[@]}" ]; do
    out=$("${before[@]}" "${paths[@]:at:20000}" "${after[@]}" 2>/dev/null) || true
    # shellcheck disable=SC2206  # split at line ends, globbing off
    lines+=($out)
    at=$((at + 20000))
  done
}

# The files inside bin/nginx/logs/ and bin/nginx/conf/, as keys "mount:inode" of
# root_files (mount: the id of the mount the folder lies on, from the fdinfo of a
# descriptor of it held here).
root_files_here() {
  local folder fd key value line
  local -A mount_of=()
  for folder in "$prefix/logs" "$prefix/conf"; do
    { exec {fd}<"$folder"; } 2>/dev/null || continue
    { while read -r key value; do
      if [ "$key" = "mnt_id:" ]; then
        mount_of[$folder]=$value
        break
      fi
    done </proc/self/fdinfo/"$fd"; } 2>/dev/null || true
    exec {fd}<&-
  done
  folders=("$prefix/logs" "$prefix/conf")
  lines_of folders find {} -mindepth 1 -maxdepth 1 -printf '%i %h\n'
  for line in "${lines[@]}"; do
    folder=${line#* }
    [ -z "${mount_of[$folder]-}" ] || root_files[${mount_of[$folder]}:${line%% *}]=1
  done
}

# Marks as "ours" in the associative array named $1 those of the processes $2...
# that hold a file inside bin/nginx/logs/ or bin/nginx/conf/ open among their first
# 16 descriptors (their fd/0 to fd/15, looked up by name: however many a process
# holds, no more are read; nginx opens its logs first, its error log also as its
# standard error). The descriptors whose links name a file there are looked at;
# which file each is comes from its fdinfo (the mount and inode it was opened on,
# read in one go): a file of another mount namespace, whose link may read like any
# path, or one put in its place meanwhile is none of the root's.
# shellcheck disable=SC2034  # marked is the caller's array
holds_root_files() {
  local -n marked=$1
  shift
  local pid fd key value mount inode quoted out folders fds=()
  local -A root_files=()
  [ "$#" -gt 0 ] || return 0
  glob_quote "$prefix"
  # shellcheck disable=SC2185  # find's start points come from its standard input
  out=$(for pid in "$@"; do printf "/proc/$pid/fd/%s\\0" {0..15}; done |
    find -files0-from - -maxdepth 0 \( -lname "$quoted/logs/*" -o -lname "$quoted/conf/*" \) -printf '%p\n' \
      2>/dev/null) || true
  [ -n "$out" ] || return 0
  mapfile -t fds <<<"$out"
  root_files_here
  for fd in "${fds[@]}"; do
    pid=${fd#/proc/}
    pid=${pid%%/*}
    [ -z "${marked[$pid]-}" ] || continue
    mount=""
    inode=""
    { while read -r key value; do
      case $key in
        mnt_id:) mount=$value ;;
        ino:) inode=$value ;;
      esac
    done <"/proc/$pid/fdinfo/${fd##*/}"; } 2>/dev/null || true
    if [ -n "${root_files[$mount:$inode]-}" ]; then marked["$pid"]=ours; fi
  done
}

# What the prefix on the command line $1 (title_of) names, into named: "ours" (this
# root's bin/nginx/, by any path that leads there), "theirs" (another folder that
# exists) or "" (none, or none that exists).
prefix_named() {
  local given
  named=""
  case "$1 " in
    *" -p $prefix/ "* | *" -p $prefix "*) named=ours ;;
    *" -p "*)
      # The prefix given, up to the next option.
      given=${1#*" -p "}
      given=${given%%" -"*}
      given=${given%"${given##*[! ]}"}
      if [ -d "$given" ]; then
        if [ "$given" -ef "$prefix" ]; then named=ours; else named=theirs; fi
      fi
      ;;
  esac
}

# Prints this installation's nginx processes as "pid start role", and (unless $1 is
# "quiet") another user's that name this root's prefix on their command line, whose
# parent is no nginx process, as "- pid uid nginx". Each process named nginx is judged
# once, the cheapest way that tells:
#   - one of the root's own users' whose parent is no nginx process: by the prefix
#     at the start of its command line: a master started with this root's bin/nginx/
#     (by any path that leads there) is this installation's; one started with
#     another folder's (that exists) is another installation's or the system's;
#   - a process whose parent is an nginx process (a worker, a cache process) is
#     judged with its parent;
#   - any other (another user's, whatever its command line says; a master started
#     without a prefix; a worker whose master has ended) by its first descriptors
#     (holds_root_files).
# The name, state, parent and start of all processes are read by one grep, the users
# of those named nginx by another, their first descriptors by one find: the shell
# itself reads a file of a process only for a few (the command lines of the root's
# own users' masters, and of this installation's processes for their role), which
# keeps the pass short on a loaded host with many processes.
scan_nginx() {
  local line path pid up turns named fields real eff files=() undecided=() reported=0
  local -A parent_of=() start_of=() verdict=() other_user=() title_of=() users=()
  # The stat line of every process named nginx: its pid, "(nginx)" (exactly: the name
  # runs to the last parenthesis, and one with a line end in it starts no line with
  # its pid), then its state, parent and start among the fields after it.
  # shellcheck disable=SC2034  # read through lines_of
  files=(/proc/[0-9]*/stat)
  lines_of files grep -H -s -e '^[0-9][0-9]* (nginx) ' -- {}
  files=()
  for line in "${lines[@]}"; do
    path=${line%%:*}
    pid=${path#/proc/}
    pid=${pid%/stat}
    line=${line#*:}
    case $line in
      "$pid (nginx) "*) ;;
      *) continue ;;
    esac
    [ "${line%") "*}" = "$pid (nginx" ] || continue
    # shellcheck disable=SC2206  # a state letter and numbers
    fields=(${line##*") "})
    # A zombie runs nothing (and has no children: they went to another parent).
    if [ "${#fields[@]}" -lt 20 ] || [ "${fields[0]}" = "Z" ] || [ "${fields[0]}" = "X" ]; then
      continue
    fi
    parent_of[$pid]=${fields[1]}
    start_of[$pid]=${fields[19]}
    files+=("/proc/$pid/status")
  done
  [ "${#files[@]}" -gt 0 ] || return 0
  # Their users, each from its first Uid line.
  lines_of files grep -H -s -e '^Uid:' -- {}
  for line in "${lines[@]}"; do
    pid=${line#/proc/}
    pid=${pid%%/*}
    [ -n "${users[$pid]+set}" ] || users[$pid]=${line#*:Uid:$'\t'}
  done
  for pid in "${!parent_of[@]}"; do
    if [ -z "${users[$pid]-}" ]; then
      unset "parent_of[$pid]"
      continue
    fi
    real=${users[$pid]%%$'\t'*}
    eff=${users[$pid]#*$'\t'}
    eff=${eff%%$'\t'*}
    own_users_are "$real" "$eff" || other_user[$pid]=$eff
  done
  for pid in "${!parent_of[@]}"; do
    [ -z "${parent_of[${parent_of[$pid]}]+set}" ] || continue
    # A head: its parent is no nginx process.
    if [ -z "${other_user[$pid]-}" ]; then
      title_of "$pid"
      title_of[$pid]=$title
      prefix_named "$title"
      [ -z "$named" ] || verdict[$pid]=$named
    fi
    [ -n "${verdict[$pid]-}" ] || undecided+=("$pid")
  done
  holds_root_files verdict "${undecided[@]}"
  for pid in "${!parent_of[@]}"; do
    # Up to the nearest nginx ancestor judged (a few turns: a master, its workers).
    up=$pid
    turns=0
    while [ -z "${verdict[$up]-}" ] && [ -n "${parent_of[${parent_of[$up]}]+set}" ] && [ "$turns" -lt 8 ]; do
      up=${parent_of[$up]}
      turns=$((turns + 1))
    done
    if [ "${verdict[$up]-}" = "ours" ]; then
      # Its title, for its role.
      [ -n "${title_of[$pid]+set}" ] || { title_of "$pid" && title_of[$pid]=$title; }
      case "${title_of[$pid]}" in
        " nginx: master process"*) printf '%s %s master\n' "$pid" "${start_of[$pid]}" ;;
        " nginx: worker process"*) printf '%s %s worker\n' "$pid" "${start_of[$pid]}" ;;
        *) printf '%s %s process\n' "$pid" "${start_of[$pid]}" ;;
      esac
    elif [ "${1-}" != "quiet" ] && [ -n "${other_user[$pid]-}" ] && [ "$up" = "$pid" ] && [ "$reported" -lt 16 ]; then
      # Another user's head that claims this root's prefix is said to be left alone
      # (the first 16 such heads looked at: any user may start any number).
      reported=$((reported + 1))
      title_of "$pid"
      prefix_named "$title"
      [ "$named" != "ours" ] || printf -- '- %s %s nginx\n' "$pid" "${other_user[$pid]}"
    fi
  done
}

# The pids of the processes find's -printf '%h' names ("/proc/PID"), as keys of the
# associative array named $1 (each with the value "ours").
# shellcheck disable=SC2034  # into is the caller's array
pids_from_find() {
  local -n into=$1
  local dir
  shift
  while IFS= read -r dir; do
    into[${dir#/proc/}]=ours
  done < <(find "$@" 2>/dev/null || true)
}

# Prints the processes of the root's own users whose executable matches the find
# -lname patterns $@ (each also with " (deleted)": a file replaced or removed while
# it runs) as "pid start name", and another user's as "- pid uid name".
scan_executables() {
  local pid comm pattern tests=()
  local -A ours=()
  for pattern in "$@"; do
    tests+=(${tests[0]+-o} -lname "$pattern" -o -lname "$pattern (deleted)")
  done
  pids_from_find ours /proc/[0-9]*/exe -maxdepth 0 \( "${tests[@]}" \) -printf '%h\n'
  for pid in "${!ours[@]}"; do
    alive "$pid" || continue
    comm=""
    { IFS= read -r comm <"/proc/$pid/comm"; } 2>/dev/null || true
    if own_process "$pid"; then
      printf '%s %s %s\n' "$pid" "$start" "${comm:-process}"
    elif [ -n "$uid" ]; then
      printf -- '- %s %s %s\n' "$pid" "$uid" "${comm:-process}"
    fi
  done
}

# Prints the scan $1 asks for (nginx, agent or all; see above).
scan() {
  own_users
  glob_quote "$root"
  case $1 in
    nginx) scan_nginx ;;
    agent) scan_executables "$quoted/bin/corvagent" ;;
    all)
      scan_nginx quiet
      glob_quote "$root"
      scan_executables "$quoted/*"
      ;;
    *) fail 2 "unknown scan \"$1\"" ;;
  esac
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

component=${1-}
if [ "$component" = "--scan" ]; then
  scan "${2-}"
  exit 0
fi

case $component in
  nginx) bound=10 ;;
  agent) bound=30 ;;
  *) fail 2 "unknown program \"$component\" (nginx or agent)" ;;
esac
deadline=$((started + bound * 100))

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

# This installation's processes of the program, looked through by a child of this
# shell (a fork: no program is started for it) under the time left of the bound; a
# scan that has not ended by then is ended. Its lines, then "." once it is done.
list=""
exec {scanned}< <(scan "$component" && echo .)
scanner=$!
line=""
while :; do
  if ! time_left 100; then
    kill -KILL "$scanner" 2>/dev/null || true
    fail 5 "this host's processes were not looked through within $bound s: nothing was asked to stop; run" \
      "svc_halt.sh $component again"
  fi
  part=""
  if IFS= read -r -t "$wait_for" -u "$scanned" part; then
    line+=$part
    [ "$line" != "." ] || break
    list+=$line$'\n'
    line=""
  elif [ $? -gt 128 ]; then
    line+=$part # the time ran out mid-line
  else
    fail 5 "this host's processes could not be looked through: nothing was asked to stop; run svc_halt.sh" \
      "$component again"
  fi
done
exec {scanned}<&-
found=""
others=()
while read -r pid start role name; do
  case $pid in
    "") ;;
    -) others+=("$start:$role:$name") ;;
    *) found="$found $pid:$start:$role" ;;
  esac
done <<<"$list"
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
