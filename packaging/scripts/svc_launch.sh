#!/bin/sh
# Starts a component of the product:  svc_launch.sh nginx
# Run by "corvcli startnginx", which checks this script's signature first.
#
# The nginx front end runs from the installation's bin/nginx (prefix) with
# conf/nginx.conf; CORV_NGINX_GLOBALS, when set, holds global directives added
# on nginx's command line (-g), for example "daemon off; user www-data;".
# Its certificate key password comes on standard input (one line; empty or absent
# when the key has none) and never reaches a command line or the environment.
# When nginx.conf names a password file (the first "ssl_password_file" directive,
# a relative path taken from the conf folder as nginx does), the password is
# written there, owner-only and newly created, for the moment nginx loads its
# configuration, and removed as soon as nginx has loaded it: when nginx has gone
# to the background (a daemon), has written its pid file (in the foreground) or
# has ended; and on every way out of this script. Keep that file in a folder only
# the product's user can enter (bin/nginx/conf is). A reload of nginx (SIGHUP)
# finds no password file: start nginx again instead.
# The load is bounded by the clock: 50 s (CORV_NGINX_LOAD_SECONDS, 1 to 49, makes
# it shorter, for tests). An nginx that has not loaded its configuration by then
# (an include that blocks, a hung network file system) is ended: the password
# file is removed first, then nginx gets SIGTERM and, 2 s later, SIGKILL, and the
# script exits with 5 without waiting any longer (a process the kernel holds ends
# when the kernel lets it, with no password file to read). So nothing waits on
# nginx for more than the bound and a few seconds, however slow the host.
# Descriptor 3, when open at the start, is the starter's wait for that same
# moment: "corvcli startnginx" holds the lock of the nginx configuration folder,
# under which the key and its stored password change, until nginx has read its key.
# The script closes it when nginx has loaded its configuration (the moment the
# password file goes), or at the bound once the password file is gone, and starts
# nginx (and its clock) without it, so that no nginx holds it; a script that ends
# early closes it with its end.
# This script ends when nginx has gone to the background, or with an nginx in the
# foreground (daemon off). It and its nginx get SIGTERM when the process that
# started them ends first, so that no nginx outlives its starter in the
# foreground (a daemon is not affected); a script ended while nginx still loads
# ends that nginx too.
# Exit codes: nginx's own; 2 an unknown component; 3 no nginx.conf; 4 the
# password file cannot be created; 5 nginx did not load its configuration within
# the bound (it was ended).
set -eu
umask 077
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

# Once, before anything else: this script again, ended by SIGTERM with its starter.
if [ -z "${CORV_LAUNCH_WATCHED-}" ] && command -v setpriv >/dev/null 2>&1; then
  CORV_LAUNCH_WATCHED=1
  export CORV_LAUNCH_WATCHED
  exec setpriv --pdeathsig TERM -- /bin/sh "$0" "$@"
fi

# Whether the starter waits on descriptor 3 (see above).
ready=""
if { true >&3; } 2>/dev/null; then ready=1; fi

fail() {
  code=$1
  shift
  printf 'svc_launch.sh: %s\n' "$*" >&2
  exit "$code"
}

component=${1-}
[ "$component" = "nginx" ] || fail 2 "unknown component \"$component\""

bindir=$(CDPATH='' cd -- "$(dirname -- "$0")" && pwd -P)
prefix=$bindir/nginx
confdir=$prefix/conf
[ -f "$confdir/nginx.conf" ] || fail 3 "no nginx configuration in $confdir"

password=""
if ! IFS= read -r password; then
  : # a password without a line end, or none at all
fi

# The first value of a directive in nginx.conf (quotes dropped), or nothing.
directive() {
  sed -n "s/^[[:space:]]*$1[[:space:]][[:space:]]*\"\{0,1\}\([^\";[:space:]]*\)\"\{0,1\}[[:space:]]*;.*\$/\1/p" \
    "$confdir/nginx.conf" | head -n 1
}
# A path of nginx.conf as nginx takes it: relative ones from base.
full_path() {
  case "$2" in
    /*) printf '%s\n' "$2" ;;
    *) printf '%s/%s\n' "$1" "$2" ;;
  esac
}

pwfile=$(directive ssl_password_file)
if [ -n "$pwfile" ]; then pwfile=$(full_path "$confdir" "$pwfile"); fi
pidfile=$(directive pid)
pidfile=$(full_path "$prefix" "${pidfile:-logs/nginx.pid}")

set -- -p "$prefix/" -c conf/nginx.conf -e "$prefix/logs/error.log"
if [ -n "${CORV_NGINX_GLOBALS-}" ]; then set -- "$@" -g "$CORV_NGINX_GLOBALS"; fi

nginx_pid=""
clock=""
loading=""
# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$pwfile" ]; then rm -f -- "$pwfile"; fi
  if [ -n "$clock" ]; then kill "$clock" 2>/dev/null || true; fi
  # An nginx still loading its configuration does not outlive the script.
  if [ -n "$loading" ]; then kill -TERM "$nginx_pid" 2>/dev/null || true; fi
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
trap 'exit 129' HUP

if [ -n "$pwfile" ]; then
  rm -f -- "$pwfile"
  # noclobber: the file is created here, never one that someone slipped in.
  if ! (set -C && printf '%s\n' "$password" >"$pwfile") 2>/dev/null; then
    password=""
    fail 4 "the password file cannot be created"
  fi
fi
password=""

# The bound of the load, in whole seconds (see above).
bound=50
case "${CORV_NGINX_LOAD_SECONDS-}" in
  [1-9] | [1-4][0-9]) bound=$CORV_NGINX_LOAD_SECONDS ;;
esac

# nginx, ended by SIGTERM should this script end first.
start_nginx() {
  if command -v setpriv >/dev/null 2>&1; then exec setpriv --pdeathsig TERM -- nginx "$@"; fi
  exec nginx "$@"
}
start_nginx "$@" 3>&- &
nginx_pid=$!
loading=1

# Whether process $1 runs: it exists and is not a zombie (a daemon's first process
# ends once it has gone to the background). Shell builtins only: a loaded host
# makes the loops below turn more slowly, while their bounds stay kept by a clock.
running() {
  stat=""
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || true
  state=${stat##*) }
  state=${state%% *}
  [ -n "$stat" ] && [ "$state" != "Z" ] && [ "$state" != "X" ]
}
# A clock: a sleep of $1 seconds, without descriptor 3, whose pid goes into $clock.
start_clock() {
  if [ -n "$clock" ]; then kill "$clock" 2>/dev/null || true; fi
  sleep "$1" 3>&- &
  clock=$!
}

# Until nginx has loaded its configuration: gone to the background, or (in the
# foreground) written its pid file; at most until the clock has run down.
timed_out=""
start_clock "$bound"
while { [ -n "$pwfile" ] || [ -n "$ready" ]; } && running "$nginx_pid"; do
  written=""
  if [ -f "$pidfile" ]; then IFS= read -r written <"$pidfile" 2>/dev/null || true; fi
  if [ "$written" = "$nginx_pid" ]; then break; fi
  if ! running "$clock"; then
    timed_out=1
    break
  fi
  sleep 0.05
done

if [ -n "$timed_out" ]; then
  # The password goes first: whatever nginx does from now on, it cannot read the key.
  loading=""
  cleanup
  if [ -n "$ready" ]; then exec 3>&-; fi
  printf 'svc_launch.sh: nginx did not load its configuration within %s s: it is ended\n' "$bound" >&2
  kill -TERM "$nginx_pid" 2>/dev/null || true
  start_clock 2
  while running "$nginx_pid" && running "$clock"; do sleep 0.05; done
  if running "$nginx_pid"; then kill -KILL "$nginx_pid" 2>/dev/null || true; fi
  exit 5
fi
loading=""
cleanup
clock=""
# nginx has read its key: the starter may let go.
if [ -n "$ready" ]; then exec 3>&-; fi

status=0
wait "$nginx_pid" || status=$?
exit "$status"
