#!/usr/bin/env bash
# Runs corvagent for real behind nginx on this machine, in the foreground:
#   installs the Debian packages it needs (scripts/deps.sh: root or sudo), builds a Release tree (build/run),
#   installs it into an installation root (build/run-root, or the folder given as first argument) and gives
#   a new root an agent password (shown once here, stored only as its hash and salt), a self-signed
#   certificate whose key is encrypted under a generated key password (shown once here, stored encrypted
#   under the root's key store) and the signatures of the product scripts (scripts/lay_root.py run-root);
#   then starts the agent as its service runs (readiness reported on a notify socket, SIGTERM its stop
#   control) and nginx through "corvcli startnginx" (the stored key password decrypted and handed to the
#   signed start script bin/svc_launch.sh on its standard input; HTTPS on 127.0.0.1), and prints a curl
#   command that gets an answer. Ctrl-C stops both.
#
# The root: a new or empty folder is laid out and marked as the run command's own; its own root from an
# earlier run is started again as it is (same password, key store, database and logs; the programs are
# installed again from the build); any other non-empty folder is refused and left untouched.
#
# Nothing it starts outlives it: on every way out (Ctrl-C, a program that fails, an error of this script,
# even this script being killed) it stops what it started, waits a bounded time and then kills what remains.
# A stop (Ctrl-C, SIGTERM, SIGHUP) is handled from its first steps on and prints no traceback at any moment; one
# that comes during the build ends the build within seconds, saying so; one that comes while missing packages are
# installed or while the root is laid out takes effect once that has ended. The passwords of a root laid out
# now are shown once, when both programs run, or on the way out when it ends before (a stop, a failed start-up),
# so that no root it lays out is left with passwords nobody saw. Each password is recorded in the root as not shown
# from just before it is made until it has been printed: should this script be killed, or its terminal be gone,
# before it could show them, every later run on the root says which were never shown and what to do.
#
# Environment:
#   CORV_HTTPS_PORT, CORV_AGENT_PORT  ports of a new root (default 8443 and 8091); a root of an earlier run
#                                     keeps its own (ROOT/bin/corvsetup ports changes them)
#   JOBS                              parallel build jobs (default: the number of cores)
#   CORV_RUN_BUILD_DIR                use the programs of that build tree as they are: no package check,
#                                     no build
#   CORV_RUN_TURN_SEC                 the length of a turn of its waits (default 0.1 s; the tests lengthen it)
set -euo pipefail

ROOT=${1:-}
if [ -n "$ROOT" ] && [ "${ROOT#/}" = "$ROOT" ]; then ROOT=$PWD/$ROOT; fi
cd "$(dirname "$0")/.."
SRC=$(pwd)
ROOT=${ROOT:-$SRC/build/run-root}
STOP_WAIT_SECONDS=15   # for each program to end on SIGTERM before it is killed

# Every wait of this script is bounded by a clock, not by a count of turns, which a loaded host makes slower:
# the time since boot (/proc/uptime, which no change of the time of day moves), in hundredths of a second,
# read into NOW_CS without starting a process.
read_clock() {
  local up rest
  read -r up rest </proc/uptime
  # "1" ahead of the hundredths keeps "08" from being read as an octal number.
  NOW_CS=$((${up%.*} * 100 + 1${up#*.} - 100))
}
# DEADLINE_CS: $1 seconds from now. before_deadline: true until then.
set_deadline() {
  read_clock
  DEADLINE_CS=$((NOW_CS + $1 * 100))
}
before_deadline() {
  read_clock
  ((NOW_CS < DEADLINE_CS))
}

# A turn of those waits: a timed read of a FIFO that nobody writes, which this script holds open at both ends. A
# builtin: no process is started per turn, so a host that takes seconds to start one (it does, under heavy load)
# does not stretch a wait past its clock by that much, and a stop's signal ends the turn at once.
# CORV_RUN_TURN_SEC lengthens the turns (the tests: a host so loaded that each turn takes longer).
TURN_SEC=${CORV_RUN_TURN_SEC:-0.1}
NAP_DIR=$(mktemp -d)
mkfifo -m 600 "$NAP_DIR/turn"
exec {NAP_FD}<>"$NAP_DIR/turn"
rm -rf "$NAP_DIR"
# A line "INT" on the FIFO is a Ctrl-C passed on by the watcher (see below): the turn notes it as a stop.
nap() {
  local line=""
  read -r -t "$TURN_SEC" -u "$NAP_FD" line || true
  if [ "$line" = INT ] && [ -z "$STOP_RC" ]; then STOP_RC=130; fi
}

RUNTMP=""
BUILD_PID=""
RECEIVER_PID=""
AGENT_PID=""
NGINX_PID=""

# Starts a program as the leader of a process group of its own (so that it and whatever it starts can be
# signalled together) that gets SIGTERM should this script die first.
start_group() {
  setsid setpriv --pdeathsig TERM -- "$@" {NAP_FD}>&- {WATCH_FD}>&- &
}

# The leader of the build's process group: it runs one step of the build ("$@" after this script's process id) and
# ends with its exit code. SIGTERM, from this script's stop or as the parent-death signal should this script die
# (even by SIGKILL), ends the whole group: SIGTERM to every member at once, then SIGKILL to whatever remains, itself
# included, once the step has ended or at most 2 s later. The build tool passes no signal on to the compilers below
# it, so a parent-death signal of its own would leave them running. The parent-death signal is set before this
# runs: a parent that has gone by now, before it could take the signal along, is seen here. The trap only notes the
# stop and sends the signal (builtins that wait for nothing); the waits run outside it, where a child's end is seen.
# shellcheck disable=SC2016  # expanded by the leader's shell
BUILD_LEADER='
parent=$1
shift
[ "$PPID" = "$parent" ] || exit 143
stop=
trap "stop=1; trap \"\" TERM; kill -TERM 0" TERM
"$@" &
step=$!
[ -n "$stop" ] || wait $step
rc=$?
if [ -n "$stop" ]; then
  { sleep 2; kill -KILL 0; } &
  wait $step
  kill -KILL 0
fi
exit $rc'

# A child of this script that has not ended yet (a zombie has ended). Only what its stat line shows, or its entry
# gone from /proc, says it has ended: a read that failed while the entry is there says nothing, and the child counts
# as running until a later turn reads its state.
child_alive() {
  local stat="" state ppid
  if ! { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null && [ -z "$stat" ]; then
    [ -e "/proc/$1" ] && return 0
    return 1
  fi
  stat=${stat##*) }
  state=${stat%% *}
  ppid=${stat#* }
  ppid=${ppid%% *}
  [ "$ppid" = "$$" ] && [ "$state" != Z ]
}
# The exit code of child $1, which has ended, into CHILD_CODE: a wait that a noted signal cut short (it returns more
# than 128 while the child is still there to reap) is taken again, so that the code said is the child's.
CHILD_CODE=0
reap() {
  while :; do
    CHILD_CODE=0
    wait "$1" 2>/dev/null || CHILD_CODE=$?
    if [ "$CHILD_CODE" -le 128 ] || ! [ -e "/proc/$1" ]; then return 0; fi
  done
}
# Whether child $1 or anything of its process group still runs. The child leads the group: while it runs, that
# alone says so, and /proc is not walked (a walk costs tens of milliseconds on a host with many processes). Once it
# has ended it is reaped here (the waits start no process whose end would reap it by the way), and the group's
# other members are looked for; kill -0 also counts the members that have ended and wait to be reaped (zombies),
# which their parents or init reap when they get to them, so those are passed over.
group_alive() {
  local f stat state pgrp
  if child_alive "$1"; then return 0; fi
  wait "$1" 2>/dev/null || true
  kill -0 -- "-$1" 2>/dev/null || return 1
  for f in /proc/[0-9]*/stat; do
    stat=""
    if ! { IFS= read -r stat <"$f"; } 2>/dev/null && [ -z "$stat" ]; then
      # Gone meanwhile, or unread: a process still listed may be a member.
      if [ -e "${f%/stat}" ]; then return 0; fi
      continue
    fi
    stat=${stat##*) }        # state ppid pgrp ...
    state=${stat%% *}
    stat=${stat#* }
    stat=${stat#* }
    pgrp=${stat%% *}
    if [ "$pgrp" = "$1" ] && [ "$state" != Z ]; then return 0; fi
  done
  return 1
}

# Ends one child and its process group: SIGTERM (again each second, should the child not have made its group
# yet), a bounded wait, then SIGKILL for whatever remains.
end_group() {
  local pid=$1 next_term=0
  [ -n "$pid" ] || return 0
  set_deadline "$STOP_WAIT_SECONDS"
  while group_alive "$pid" && before_deadline; do
    if ((NOW_CS >= next_term)); then
      kill -TERM -- "-$pid" 2>/dev/null || true
      if child_alive "$pid"; then kill -TERM "$pid" 2>/dev/null || true; fi
      next_term=$((NOW_CS + 100))
    fi
    nap
  done
  if group_alive "$pid"; then
    echo "Process $pid did not end on SIGTERM; killing it." >&2
    kill -KILL -- "-$pid" 2>/dev/null || true
    if child_alive "$pid"; then kill -KILL "$pid" 2>/dev/null || true; fi
  fi
  wait "$pid" 2>/dev/null || true
}

PASSWORD=""
KEY_PASSWORD=""
AGENT_NOT_SHOWN=""   # set: an earlier run made the agent password and never showed it
KEY_NOT_SHOWN=""     # the same for the key password
SHOWN_RECORDS=()     # the layout's records that a password made now is not shown yet
# The root line and the passwords the layout made, once (they are forgotten then), or what became of those an
# earlier run never showed; $1 and $2 say what became of a root laid out now and of one from an earlier run. The
# passwords are printed first and only then recorded as shown: a stop between the two costs a later run a warning
# that is not needed, never the warning that is.
show_root() {
  local lines=() qroot never="never shown: the run that made it ended before it could show it"
  printf -v qroot '%q' "$ROOT"
  if [ -n "$PASSWORD" ]; then
    lines+=("Installation root: $ROOT ($1)"
            "Agent user: $AGENT_USER   password (shown only now; stored only as a hash): $PASSWORD")
  else
    lines+=("Installation root: $ROOT ($2)")
    if [ -n "$AGENT_NOT_SHOWN" ]; then
      lines+=("Agent user: $AGENT_USER   password: $never, so nobody can log in to this root (it holds nothing of yours yet). To start afresh, stop this run and remove the root (rm -rf $qroot); the next run lays it out again and shows new passwords.")
    else
      lines+=("Agent user: $AGENT_USER   password: the one shown when this root was laid out (stored only as a hash)")
    fi
  fi
  if [ -n "$KEY_PASSWORD" ]; then
    lines+=("Certificate key password (for corvcli chgcrtpwd; shown only now, stored encrypted): $KEY_PASSWORD")
  elif [ -n "$KEY_NOT_SHOWN" ] && [ -n "$AGENT_NOT_SHOWN" ]; then
    lines+=("Certificate key password: never shown either; starting afresh gives a new one.")
  elif [ -n "$KEY_NOT_SHOWN" ]; then
    lines+=("Certificate key password: $never. nginx starts with it all the same (it is stored encrypted); only corvcli chgcrtpwd asks for it. To have one you know, put in a certificate and key of your own with corvcli chgkey.")
  fi
  PASSWORD=""
  KEY_PASSWORD=""
  AGENT_NOT_SHOWN=""
  KEY_NOT_SHOWN=""
  printf '%s\n' "${lines[@]}" || return 0
  rm -f -- "${SHOWN_RECORDS[@]}"
  SHOWN_RECORDS=()
}

STOPPED=0
stop_all() {
  local rc=$? pid
  trap - INT TERM HUP EXIT
  if [ "$STOPPED" -eq 0 ]; then
    STOPPED=1
    # Passwords not shown yet are shown first (and those an earlier run never showed said so): a second stop ends
    # this script at once.
    if [ -n "$PASSWORD$KEY_PASSWORD$AGENT_NOT_SHOWN$KEY_NOT_SHOWN" ]; then
      { echo; show_root "laid out now; a later run starts it again as it is" "from an earlier run"; } || true
    fi
    # A build still running ends first, within seconds: its leader kills what remains of it once the build tool has
    # ended on SIGTERM, or 2 s after at most.
    if [ -n "$BUILD_PID" ]; then
      end_group "$BUILD_PID"
      { echo; echo "The build was stopped$(stop_reason); the next run builds on from where it stopped."; } >&2 || true
    fi
    # Front end first, so that no request arrives at an agent that is going; then anything else still
    # running that this script started.
    end_group "$NGINX_PID"
    end_group "$AGENT_PID"
    end_group "$RECEIVER_PID"
    for pid in $(jobs -p); do
      # A job ended above may still be listed: no process has been waited for since.
      case " $BUILD_PID $NGINX_PID $AGENT_PID $RECEIVER_PID " in *" $pid "*) ;; *) end_group "$pid" ;; esac
    done
    if [ -n "$RUNTMP" ]; then rm -rf "$RUNTMP"; fi
    if [ -n "$AGENT_PID" ]; then
      # Output that cannot be written (a terminal that is gone) leaves the exit code as it is.
      { echo; echo "Stopped. Logs: $ROOT/log/corvagent.log and $ROOT/bin/nginx/logs/"; } || true
    fi
  fi
  exit "$rc"
}
# A stop's signal is noted by its trap, and taken by the script itself between its steps and at the end of each turn
# of its waits (stop_if_asked), never where the signal lands. A trap runs inside the builtin the signal interrupted:
# the stop, run from there, ran with what that builtin had set up (a turn's timed read holds SIGCHLD blocked, and so
# the jobs that end are neither reaped nor marked ended), and bash could kill itself with the signal or crash there.
# The layout is never cut short: a stop that comes during it is taken once it has ended and its answer is read.
STOP_RC=""
trap 'STOP_RC=130' INT
trap 'STOP_RC=143' TERM
trap 'STOP_RC=129' HUP
stop_if_asked() {
  if [ -n "$STOP_RC" ]; then exit "$STOP_RC"; fi
}
# " on SIGTERM" and the like, for the stop noted; nothing for another way out.
stop_reason() {
  case $STOP_RC in
    129) echo " on SIGHUP" ;;
    130) echo " on SIGINT" ;;
    143) echo " on SIGTERM" ;;
  esac
}
# A turn of the waits for the programs: a stop noted meanwhile is taken at its end.
turn() {
  nap
  stop_if_asked
}
trap stop_all EXIT
# bash drops a trapped SIGINT that lands in the moment it takes the end of a program it waited for in the foreground
# (it leaves the signal to that program), and this script runs a few such programs before nginx and the agent (the
# layout, the reading of its answer, mktemp; as root id, runuser, chgrp, chmod). A watcher in this script's process
# group, which Ctrl-C reaches too, passes each SIGINT on as a line on the turns' FIFO, which the next turn takes as a
# stop. It waits with builtins only, and ends at the end of its pipe, whose other end only this script holds (the
# programs started in a group of their own close it): when this script has ended, however it ended.
exec {WATCH_FD}> >(
  trap 'printf "INT\n" >&"$NAP_FD" || true' INT
  while :; do
    read -r _ && continue
    (($? > 128)) || exit 0
  done
)

# One step of the build, in a process group of its own (BUILD_LEADER), waited for in turns: a stop noted meanwhile
# is taken at the end of a turn, and the stop ends the group. --quiet first: its standard output is dropped (a
# redirection of this function's own would hold for the stop too, which exits from within it). Returns the step's
# exit code.
build_step() {
  local code=0
  stop_if_asked
  if [ "$1" = --quiet ]; then
    shift
    start_group bash -c "$BUILD_LEADER" build-leader "$$" "$@" >/dev/null
  else
    start_group bash -c "$BUILD_LEADER" build-leader "$$" "$@"
  fi
  BUILD_PID=$!
  while child_alive "$BUILD_PID"; do turn; done
  reap "$BUILD_PID"
  code=$CHILD_CODE
  BUILD_PID=""
  return "$code"
}

if [ -n "${CORV_RUN_BUILD_DIR:-}" ]; then
  BUILD=$CORV_RUN_BUILD_DIR
else
  # The packages' installation runs to its end (a stop is taken after it): it may ask for the sudo password on
  # this terminal, and a package manager cut short leaves its database to be repaired by hand.
  scripts/deps.sh
  BUILD=$SRC/build/run
  build_step --quiet cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCORV_TESTS=OFF -DCORV_BENCH=OFF
  build_step cmake --build "$BUILD" -j "${JOBS:-$(nproc)}"
fi
stop_if_asked

PORT_ARGS=()
if [ -n "${CORV_HTTPS_PORT:-}" ]; then PORT_ARGS+=(--https-port "$CORV_HTTPS_PORT"); fi
if [ -n "${CORV_AGENT_PORT:-}" ]; then PORT_ARGS+=(--agent-port "$CORV_AGENT_PORT"); fi
# The layout, and the reading of its answer, run in a session of their own: Ctrl-C in the terminal reaches this
# script only, which stops once they have ended (seconds) and it holds the passwords the layout made, instead of
# cutting the layout short or leaving a Python traceback of either; should this script be killed, the layout gets
# SIGTERM. Until the session is made each is still in this script's process group, which Ctrl-C reaches: each
# ignores SIGINT from its first command on (a reading of the answer killed there would lose the passwords made).
INFO=$(trap '' INT; exec setsid -w setpriv --pdeathsig TERM -- python3 scripts/lay_root.py run-root "$ROOT" \
  --build "$BUILD" --json "${PORT_ARGS[@]}")
ROOT=$(cd "$ROOT" && pwd)
# The password travels through pipes and variables only, never through a command line.
FIELDS=$(trap '' INT; exec setsid -w python3 -c '
import json, sys
d = json.load(sys.stdin)
for k in ("password", "key_password", "agent_not_shown", "key_not_shown", "cert", "https_port", "agent_port", "user"):
    print("" if d[k] is None or d[k] is False else 1 if d[k] is True else d[k])
for path in d["shown_records"]:
    print(path)' <<<"$INFO")
{
  IFS= read -r PASSWORD
  IFS= read -r KEY_PASSWORD
  IFS= read -r AGENT_NOT_SHOWN
  IFS= read -r KEY_NOT_SHOWN
  IFS= read -r CERT
  IFS= read -r HTTPS_PORT
  IFS= read -r AGENT_PORT
  IFS= read -r AGENT_USER
  mapfile -t SHOWN_RECORDS
} <<<"$FIELDS"
unset FIELDS
unset INFO
stop_if_asked

# nginx workers: an unprivileged user when this runs as root and that user can reach the root's nginx folder.
NGINX_GLOBALS="daemon off;"
WORKERS_NOTE=""
if [ "$(id -u)" -eq 0 ]; then
  WORKER_USER=""
  for u in www-data nobody; do
    if id -u "$u" >/dev/null 2>&1; then WORKER_USER=$u; break; fi
  done
  if [ -z "$WORKER_USER" ]; then
    NGINX_GLOBALS+=" user root;"
    WORKERS_NOTE="nginx workers run as root: this system has neither www-data nor nobody."
  elif runuser -u "$WORKER_USER" -- test -x "$ROOT/bin/nginx/"; then
    WORKER_GROUP=$(id -gn "$WORKER_USER")
    NGINX_GLOBALS+=" user $WORKER_USER $WORKER_GROUP;"
    WORKERS_NOTE="nginx workers run as $WORKER_USER."
    # Logs reopened on USR1 (a rotation) are handed to the workers, which open them by name: the logs folder
    # lets their group in, and nobody else.
    chgrp "$WORKER_GROUP" "$ROOT/bin/nginx/logs"
    chmod 0750 "$ROOT/bin/nginx/logs"
  else
    NGINX_GLOBALS+=" user root;"
    WORKERS_NOTE="nginx workers run as root: $WORKER_USER cannot reach $ROOT/bin/nginx (a folder above it is closed to other users); a root below a folder that others may enter gets workers that run as $WORKER_USER."
  fi
fi
stop_if_asked

RUNTMP=$(mktemp -d)
NOTIFY_SOCKET_PATH=$RUNTMP/notify
NOTIFIED=$RUNTMP/notified

tail_log() {
  if [ -f "$1" ]; then
    echo "Last lines of $1:" >&2
    tail -n 5 "$1" >&2
  fi
}

# Ended during start-up: says which program ended, with its exit code and where to look. A stop noted by then is
# taken instead: the stop's signal reaches a program still in this script's process group, in the moment between
# its start and its own session, and ends it (a Ctrl-C as nginx starts is a stop, not a failure of nginx).
start_failed() {
  local what=$1 pid=$2 log
  stop_if_asked
  shift 2
  reap "$pid"
  echo "$what ended during start-up (exit code $CHILD_CODE); see $*" >&2
  for log in "$@"; do tail_log "$log"; done
  exit 1
}

# The agent, as systemd runs it: "-s", readiness (READY=1) on a notify socket that this script listens on.
# The listener removes its folder when it ends, even when this script was killed. Its stop (SIGTERM, which
# end_group sends twice at once and again each second) only wakes its loop through the wakeup descriptor: a
# handler that raised instead would do so wherever a signal lands, in a read, in the removal of the folder
# (which it would cut short) or in the interpreter's own exit (which prints a traceback); so every stop ends
# the same way, the folder removed and exit code 0.
start_group python3 -c '
import os, select, signal, socket, sys
sock_path, out_path = sys.argv[1], sys.argv[2]
wake, woken = os.pipe()
os.set_blocking(woken, False)
signal.set_wakeup_fd(woken)
signal.signal(signal.SIGTERM, lambda *_: None)
try:
    s = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    s.bind(sock_path)
    with open(out_path, "a") as out:
        while wake not in select.select([s, wake], [], [])[0]:
            out.write(s.recv(4096).decode(errors="replace").replace("\n", " ") + "\n")
            out.flush()
finally:
    for remove, p in ((os.unlink, sock_path), (os.unlink, out_path), (os.rmdir, os.path.dirname(sock_path))):
        try:
            remove(p)
        except OSError:
            pass' "$NOTIFY_SOCKET_PATH" "$NOTIFIED"
RECEIVER_PID=$!
set_deadline 10
while [ ! -S "$NOTIFY_SOCKET_PATH" ] && before_deadline; do turn; done
[ -S "$NOTIFY_SOCKET_PATH" ] || { echo "The notify socket did not appear." >&2; exit 1; }

# Whether the agent has said READY=1: builtins only. The waits below run no program in the foreground: bash drops a
# stop's signal that lands as it takes the end of a program it waits for (it leaves the signal to that program),
# and a wait that starts one each turn would lose a Ctrl-C now and then on a busy host.
notified_ready() {
  local line
  [ -f "$NOTIFIED" ] || return 1
  while IFS= read -r line || [ -n "$line" ]; do
    case " $line " in *" READY=1 "*) return 0 ;; esac
  done <"$NOTIFIED"
  return 1
}

NOTIFY_SOCKET=$NOTIFY_SOCKET_PATH CORV_ROOT=$ROOT start_group "$ROOT/bin/corvagent" -s
AGENT_PID=$!
set_deadline 120
while before_deadline; do
  if notified_ready; then break; fi
  if ! child_alive "$AGENT_PID"; then start_failed corvagent "$AGENT_PID" "$ROOT/log/corvagent.log"; fi
  turn
done
if ! notified_ready; then
  echo "corvagent did not report readiness within 120 s; see $ROOT/log/corvagent.log" >&2
  exit 1
fi

# nginx as the product starts it: corvcli startnginx decrypts the key password and runs the signed start script,
# which hands it to nginx; with "daemon off;" nginx stays in the foreground, below corvcli, which waits for it.
CORV_ROOT=$ROOT CORV_NGINX_GLOBALS=$NGINX_GLOBALS start_group "$ROOT/bin/corvcli" startnginx
NGINX_PID=$!
# nginx answers HTTPS (its own 404 outside /agent/): no credentials needed. Each probe runs in the background and
# is waited for in turns, as the programs are (see notified_ready); its answer (the HTTP status, 000 for none) comes
# through a pipe into code: a file would keep the scratch folder, which the readiness listener removes when this
# script is killed.
probe_https() {
  local pid fd
  exec {fd}< <(exec curl -s -o /dev/null -w '%{http_code}' --max-time 2 --cacert "$CERT" \
    "https://127.0.0.1:$HTTPS_PORT/" 2>/dev/null)
  pid=$!
  while child_alive "$pid"; do turn; done
  reap "$pid"
  code=""
  IFS= read -r code <&"$fd" || true
  exec {fd}<&-
}
code=""
set_deadline 30
while before_deadline; do
  probe_https
  if [ "$code" != "000" ] && [ -n "$code" ]; then break; fi
  if ! child_alive "$NGINX_PID"; then
    start_failed "nginx (corvcli startnginx)" "$NGINX_PID" "$ROOT/bin/nginx/logs/error.log" "$ROOT/log/corvcli.log"
  fi
  turn
done
if [ "$code" = "000" ] || [ -z "$code" ]; then
  echo "nginx did not answer on https://127.0.0.1:$HTTPS_PORT within 30 s; see $ROOT/bin/nginx/logs/error.log" >&2
  exit 1
fi
stop_if_asked

printf -v QCERT '%q' "$CERT"
printf -v QROOT '%q' "$ROOT"
EXAMPLE="printf 'Password of $AGENT_USER: '; read -rs k; echo; printf 'X-Auth-User: $AGENT_USER\\nX-Auth-Key: %s\\n' \"\$k\" | curl -sS --cacert $QCERT -H @- -d '{\"hello\":\"world\"}' https://127.0.0.1:$HTTPS_PORT/agent/echo; unset k"

echo
echo "corvagent runs on 127.0.0.1:$AGENT_PORT (FastCGI), nginx on https://127.0.0.1:$HTTPS_PORT"
show_root "laid out now" "from an earlier run, started again as it is"
if [ -n "$WORKERS_NOTE" ]; then echo "$WORKERS_NOTE"; fi
cat <<MSG

Try it in bash (it asks for the password, which never reaches a command line or the shell's history):
  $EXAMPLE

Logs: $ROOT/log/corvagent.log and $ROOT/bin/nginx/logs/
Ctrl-C stops both. A later run on this root starts it again as it is; to start afresh, stop it and remove
the folder first (rm -rf $QROOT: that deletes its key store, password and logs).
MSG

# Runs until a stop or until one of the two ends, in turns (a wait for either to end would miss a stop noted just
# before it began).
while child_alive "$AGENT_PID" && child_alive "$NGINX_PID"; do turn; done
stop_if_asked
code=0
if ! child_alive "$AGENT_PID"; then
  reap "$AGENT_PID"
  code=$CHILD_CODE
  echo "corvagent ended (exit code $code); see $ROOT/log/corvagent.log" >&2
  tail_log "$ROOT/log/corvagent.log"
else
  reap "$NGINX_PID"
  code=$CHILD_CODE
  echo "nginx ended (exit code $code); see $ROOT/bin/nginx/logs/error.log" >&2
  tail_log "$ROOT/bin/nginx/logs/error.log"
fi
exit 1
