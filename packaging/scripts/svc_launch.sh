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
# has ended; after 60 s at the latest, and on every way out of this script. Keep
# that file in a folder only the product's user can enter (bin/nginx/conf is). A
# reload of nginx (SIGHUP) finds no password file: start nginx again instead.
# Descriptor 3, when open at the start, is the starter's wait for that same
# moment: "corvcli startnginx" holds the lock of the nginx configuration folder,
# under which the key and its stored password change, until nginx has read its key.
# The script closes it when nginx has loaded its configuration (the moment the
# password file goes, within 60 s) and starts nginx without it, so that no nginx
# holds it; a script that ends early closes it with its end.
# This script ends when nginx has gone to the background, or with an nginx in the
# foreground (daemon off). It and its nginx get SIGTERM when the process that
# started them ends first, so that no nginx outlives its starter in the
# foreground (a daemon is not affected).
# Exit codes: nginx's own; 2 an unknown component; 3 no nginx.conf; 4 the
# password file cannot be created.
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

# shellcheck disable=SC2317  # run by the EXIT trap
cleanup() {
  if [ -n "$pwfile" ]; then rm -f -- "$pwfile"; fi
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

# nginx, ended by SIGTERM should this script end first.
start_nginx() {
  if command -v setpriv >/dev/null 2>&1; then exec setpriv --pdeathsig TERM -- nginx "$@"; fi
  exec nginx "$@"
}
start_nginx "$@" 3>&- &
nginx_pid=$!

# Running, and not a zombie: a daemon's first process ends once it has gone to the background.
running() {
  state=""
  if [ -r "/proc/$1/stat" ]; then state=$(sed 's/^.*) \(.\).*$/\1/' "/proc/$1/stat" 2>/dev/null || true); fi
  [ -n "$state" ] && [ "$state" != "Z" ]
}
# Until nginx has loaded its configuration: gone to the background, or (in the
# foreground) written its pid file.
i=0
while { [ -n "$pwfile" ] || [ -n "$ready" ]; } && [ "$i" -lt 1200 ] && running "$nginx_pid"; do
  written=""
  if [ -f "$pidfile" ]; then IFS= read -r written <"$pidfile" 2>/dev/null || true; fi
  if [ "$written" = "$nginx_pid" ]; then break; fi
  sleep 0.05
  i=$((i + 1))
done
cleanup
# nginx has read its key: the starter may let go.
if [ -n "$ready" ]; then exec 3>&-; fi

status=0
wait "$nginx_pid" || status=$?
exit "$status"
