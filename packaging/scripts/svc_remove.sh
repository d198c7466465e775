#!/bin/bash
# Removes the installation of corvagent whose bin/ holds this script:  ROOT/bin/svc_remove.sh
# It deletes only what the installation's record accounts for (lib/corvagent/install_manifest.txt, written by every
# `cmake --install`; see packaging/install_manifest.cmake) and what the root's programs make in the folders the
# installation made for them, by the names they give their files (see runtime below): the files an install wrote,
# the configuration with the password hash, the key store, nginx's certificate, key and key password, the database,
# the logs and scratch files, and then every folder an install made once it is empty. Anything else stays, and a
# line names it: a folder that was there before the first install (a prefix shared with other programs), and a
# folder the installation made that holds another program's or a person's files (which stay in it, as do its
# parents). So a root of its own (a new folder, as /opt/corv) goes whole; from a prefix shared with other programs
# only the installation's part goes.
#
# A record that is damaged (cut short, CRLF line ends, a line no record holds), another root's (copied or moved
# from elsewhere) or of an earlier version is refused, saying so, and nothing is removed.
#
# It first stops the root's nginx and corvagent (svc_halt.sh nginx, then agent: at most 10 s and 30 s), then looks
# whether any program of the root's own users (root and the user that installed it) still runs from the root (its
# nginx, or any process whose executable lies below it: corvcli, corvshift, ...; at most 10 s), and removes nothing
# while one does: it names them and exits with 1. Another user's process running a program of the root is not the
# root's (it cannot reach the root's owner-only folders): it does not keep the root, and a line says so.
#
# A removal stopped at any step (a kill, a power loss) is completed by running it again; two at once take turns. It removes in an order
# that keeps what a run needs until the end: first what the programs made (the secrets first) and the installed
# files outside bin/, with the folders they leave empty, while the programs and svc_halt.sh stay to stop whatever
# might run again; then, before it removes a program, this script takes the record into itself (a copy of itself
# with the record's lines appended as "#@" lines, renamed over it), so that from there on it needs nothing but
# itself: the programs, the record and its folder go, then this script, and last its empty folders, bin/ and the
# root. A run of a script that carries the record does not stop anything: the run before it had stopped the
# programs, and removed some of them. Only the two folders' removal comes after this script's: a stop between
# them leaves the root's empty folders, bin/ and the root, which the README's removal line removes when this
# script is not there.
#
# The root is the real path of the folder above bin/ as this script was run (a root reached through a symbolic
# link, or below one, /opt a link to another disk, is removed by either path; the line says which folder it
# removed when that is not the path given). A root whose bin/ is itself a link (to another root's bin/) is refused:
# that other root is never touched. A link that led to the root (the path this script was run by, or a path the
# root was installed by) is removed with it while it still leads there.
# Run it as root or as the user that owns the root and started its programs.
# Exit codes: 0 removed (what stays is named); 1 not removed, or not wholly (the line says why).
# CORV_REMOVE_FAULT=N (tests only) ends the removal as a kill would once it has done N steps that change the file
# system.
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH LC_ALL=C
shopt -s nullglob dotglob extglob

fail() {
  printf 'svc_remove.sh: %s\n' "$*" >&2
  exit 1
}

say() {
  printf 'svc_remove.sh: %s\n' "$*"
}

# The root as the path named it (ending with /bin/svc_remove.sh), made absolute with its links kept, and by its
# real path.
case $0 in
  */*) named_bin=${0%/*} ;;
  *) named_bin=. ;;
esac
named_bin=$(cd -L -- "$named_bin" && pwd -L) || fail "the folder of $0 cannot be entered: nothing was removed"
named_root=${named_bin%/bin}
[ -n "$named_root" ] || named_root=/
root=$(cd -P -- "$named_root" && pwd -P) || fail "$named_root cannot be entered: nothing was removed"
self=$root/bin/svc_remove.sh
if [ "${named_bin##*/}" != "bin" ] || ! [ "$self" -ef "$0" ]; then
  fail "$0 is not the bin/svc_remove.sh of an installation root: nothing was removed"
fi
if [ -L "$root/bin" ]; then
  fail "$root/bin is a symbolic link (to $(readlink -- "$root/bin")), not the folder an install lays out:" \
    "$root is not an installation root, and nothing was removed (remove the root that link leads to by its" \
    "own bin/svc_remove.sh)"
fi
where=$root
[ "$named_root" = "$root" ] || where="$root (the real path of $named_root)"

# One removal of the root at a time: another run waits while this one holds bin/ locked, then finds what it left.
exec 9<"$root/bin"
flock 9 || fail "$root/bin cannot be locked against another removal: nothing was removed"
if ! [ -e "$self" ]; then
  say "the installation in $where was removed meanwhile, by another run of this script"
  exit 0
fi
record=$root/lib/corvagent/install_manifest.txt
record_first="# corvagent installation record, version 2"
owner=$(stat -c %u -- "$self")

# Whether path $1 may have been written by another user than the root's own: owned by another, or writable by
# group or others.
foreign_writable() {
  local uid="" mode=""
  read -r uid mode < <(stat -c '%u %a' -- "$1") || true
  [ -z "$mode" ] || { [ "$uid" != 0 ] && [ "$uid" != "$owner" ]; } || [ $((8#$mode & 8#022)) -ne 0 ]
}

# The record's lines: those this script carries (a removal that had begun to remove the programs took them into
# it), or the record's file, a file (no link) in lib/corvagent/ (no link) that only the root's own users can have
# written.
mapfile -t lines < <(sed -n 's/^#@//p' -- "$self")
if [ "${#lines[@]}" -gt 0 ]; then
  carried=1
  source_of="the record $self carries"
  ! foreign_writable "$self" || fail "$self may have been written by another user: its record is not taken, and" \
    "nothing was removed"
else
  carried=""
  source_of=$record
  if ! [ -f "$record" ] || [ -L "$record" ] || [ -L "$root/lib" ] || [ -L "$root/lib/corvagent" ]; then
    fail "$root has no record of what its install laid out ($record): nothing was removed. Install it again" \
      "(cmake --install BUILD --prefix $named_root), which writes the record and keeps what the root holds," \
      "then run this again"
  fi
  for path in "$root/lib/corvagent" "$record"; do
    ! foreign_writable "$path" || fail "$path may have been written by another user: its record is not taken," \
      "and nothing was removed"
  done
  mapfile -t lines <"$record"
fi

damaged() {
  fail "$source_of is damaged: $*. It is not taken, and nothing was removed: without a whole record the" \
    "installation's files cannot be told from other programs'"
}

# The record's lines into roots, prefixes, made (the folders an install made) and files; a record that is not
# whole, or is another root's, is refused.
case ${lines[*]} in
  *$'\r'*) damaged "it has CRLF line ends (was it edited or copied as text?)" ;;
esac
[ -n "$carried" ] || [ -z "$(tail -c 1 -- "$record")" ] || damaged "its last line is cut short"
if [ "${#lines[@]}" -eq 0 ] || [ "${lines[0]}" != "$record_first" ]; then
  case ${lines[0]-} in
    "# What \`cmake --install\` laid out in this installation root of corvagent;"*)
      fail "$record is the record of an earlier version, which does not tell a record cut short from a whole" \
        "one: nothing was removed. Install the root again (cmake --install BUILD --prefix $named_root), which" \
        "writes the record anew and keeps what the root holds, then run this again" ;;
  esac
  damaged "it does not begin as a record of this installation does"
fi
roots=()
prefixes=()
files=()
declare -A made=()
count=0
ended=""
for line in "${lines[@]}"; do
  [ -z "$ended" ] || damaged "it goes on after its end line"
  kind=${line%%$'\t'*}
  path=${line#*$'\t'}
  case $line in
    "#"*) continue ;;
    end$'\t'[0-9]*)
      case $path in *[!0-9]*) damaged "it holds a line that no record holds (\"$line\")" ;; esac
      ended=1
      [ "$((10#$path))" -eq "$count" ] || damaged "its end line counts $path lines, but it holds $count"
      continue ;;
    root$'\t'?* | prefix$'\t'?* | folder$'\t'?* | file$'\t'?*) count=$((count + 1)) ;;
    *) damaged "it holds a line that no record holds (\"$line\")" ;;
  esac
  case $kind in
    root) roots+=("$path") ;;
    prefix) prefixes+=("$path") ;;
    *)
      case "/$path/" in
        //* | *//* | */../* | */./*) [ "$path" = "." ] || damaged "it names a path that leads out of the root" \
          "(\"$path\")" ;;
      esac
      if [ "$kind" = folder ]; then made[$path]=1; else files+=("$path"); fi ;;
  esac
done
[ -n "$ended" ] || damaged "it has no end line: it was cut short"
[ "${#roots[@]}" -eq 1 ] || damaged "it names ${#roots[@]} roots, where a record names one"
if [ "${roots[0]}" != "$root" ] && ! [ "${roots[0]}" -ef "$root" ]; then
  fail "$source_of is the record of another root (${roots[0]}), not of $root: it was copied or moved from there," \
    "and it does not tell what is the installation's here, so nothing was removed"
fi

cd /
if [ -n "$carried" ]; then
  say "$where: completing a removal that was stopped after it had stopped the root's programs and begun to" \
    "remove them"
else
  "$root/bin/svc_halt.sh" nginx || fail "$root not removed: its nginx has not stopped (see above)"
  "$root/bin/svc_halt.sh" agent || fail "$root not removed: its corvagent has not stopped (see above)"
  code=0
  running=$(timeout -s KILL 10 /bin/bash "$root/bin/svc_halt.sh" --scan all) || code=$?
  [ "$code" -eq 0 ] ||
    fail "$root not removed: this host's processes were not looked through within 10 s (exit code $code)"
  names=""
  while read -r pid start name rest; do
    case $pid in
      "") ;;
      # Another user's: "- pid uid name".
      -) say "${rest:-process} $start (uid $name) left alone: another user's process running a program of" \
        "$root, not the root's; it does not keep the root" ;;
      *) names="${names:+$names, }$name $pid" ;;
    esac
  done <<<"$running"
  [ -z "$names" ] || fail "$root not removed: programs still run from it ($names); end them first"
fi

# The links that led to the root (the path given, and the paths it was installed by): removed with it, as they
# lead there now.
declare -A links=()
for path in "$named_root" "${prefixes[@]}"; do
  if [ "$path" != "$root" ] && [ -L "$path" ] && [ "$path" -ef "$root" ]; then links[$path]=1; fi
done

# One step that changes the file system: its command, which must succeed.
steps=0
step() {
  if [ -n "${CORV_REMOVE_FAULT-}" ] && [ "$steps" -ge "$CORV_REMOVE_FAULT" ]; then kill -KILL $$; fi
  "$@" || fail "$root was not wholly removed (see above); run this again once the cause is mended"
  steps=$((steps + 1))
}

# Whether the folders from the root down to $1 (relative) are folders, none a link: what lies there is what the
# record names, not something a link leads to.
within() {
  local rest=$1 at=$root
  while [ "$rest" != "${rest#*/}" ]; do
    at=$at/${rest%%/*}
    rest=${rest#*/}
    if ! [ -d "$at" ] || [ -L "$at" ]; then return 1; fi
  done
}

# Removes $1 (relative), a file or a link the record names, when it is there.
remove_file() {
  if within "$1" && { [ -L "$root/$1" ] || [ -f "$root/$1" ]; }; then step rm -f -- "$root/$1"; fi
}

# Removes the folder $1 (relative; "." the root) when the installation made it and it is empty.
remove_folder() {
  local at=$root/$1
  [ "$1" != "." ] || at=$root
  [ -n "${made[$1]-}" ] && { [ "$1" = "." ] || within "$1/"; } && [ -d "$at" ] || return 0
  local entries=("$at"/*)
  [ "${#entries[@]}" -gt 0 ] || step rmdir -- "$at"
}

# What the root's programs make in the folders the installation made for them, by folder (bash patterns): the
# configuration with the password hash, the plug-in manifest, the key store and its lock, the script signatures,
# the serial number and key passwords; nginx's configuration, certificate, key (and the new key of a password
# change), key password, the password file of its start and the key store's backups; nginx's logs with the
# rotation's copies and its pid file, and its temporary folders; the programs' logs with their rotated copies and
# the log bundles; the database with SQLite's journals; the operator lock, the scripts' input and result files and
# a log bundle in the making. Each name also in the temporary forms of the programs' whole-file writes
# (".NAME.tmpXXXXXX", and the key store's "NAME.tmp").
declare -A runtime=(
  [conf]="agent_cfg.xml|alarm_info.xml|pluginmgr.xml|script.sig|vlt_store.txt|vlt_store.txt.lock|vlt_config.txt|HostSN|cakey|openssl.cnf|HostAgentUser.key|HostAgentUser.pem|blockpump_cfg.xml"
  [bin/nginx/conf]="nginx.conf|server.crt|server.key|server_new.key|pkt_en.dat|key.pass|vlt_store_bak.txt|vlt_config_bak.txt"
  [db]="corvagent.db?(-journal|-wal|-shm)"
  [bin/nginx/logs]="@(access|error).log?(.+([0-9]))?(.gz)|nginx.pid"
  [bin/nginx]="@(client_body|fastcgi|proxy|uwsgi|scgi)_temp"
  [log]="@(corvagent|corvcli|corvsetup|corvsign|corvshft|corvvss|corvsvc|corvinput|privrun|crypto|monitor|keyedit|tallyview|coreswap|tapebridge).log?(.+([0-9]))|*.zip"
  [tmp]="corvadmin|input_tmp*|result_tmp*|RST*.txt|logbundle.??????"
  [.]=".corvagent-run-root*"
)
runtime_order=(conf bin/nginx/conf db bin/nginx/logs bin/nginx log tmp .)

# Removes what the programs made in the folder $1 (relative) the installation made.
remove_runtime() {
  local at=$root/$1 entry pattern=${runtime[$1]}
  [ "$1" != "." ] || at=$root
  [ -n "${made[$1]-}" ] && { [ "$1" = "." ] || within "$1/"; } && [ -d "$at" ] || return 0
  for entry in "$at"/*; do
    entry=${entry##*/}
    if [[ $entry == @($pattern) || $entry == .@($pattern).tmp?????? || $entry == @($pattern).tmp ]]; then
      step rm -rf -- "${at:?}/$entry"
    fi
  done
}

# The folders the installation made, deepest first.
mapfile -t folders < <(for path in "${!made[@]}"; do printf '%s\t%s\n' "${path//[!\/]/}" "$path"; done |
  sort -r | cut -f 2)

# What the programs made (the secrets first), the installed files outside bin/ itself, and the folders that
# leaves empty but those on the way to the record and to this script.
for path in "${runtime_order[@]}"; do remove_runtime "$path"; done
for path in "${files[@]}"; do
  case $path in
    bin/*/*) ;;
    bin/*) continue ;;
  esac
  remove_file "$path"
done
for path in "${folders[@]}"; do
  case $path in
    . | bin | lib | lib/corvagent) ;;
    *) remove_folder "$path" ;;
  esac
done

# The record into this script, so that it needs nothing else from here on.
carry=$root/bin/.svc_remove.sh.new
# shellcheck disable=SC2317  # run through step
write_carry() {
  { grep -v '^#@' -- "$self" && printf '#@%s\n' "${lines[@]}"; } >"$carry" && chmod --reference="$self" -- "$carry"
}
if [ -z "$carried" ]; then
  step write_carry
  step mv -f -- "$carry" "$self"
fi

# The programs and the other installed files of bin/, then the record with its lock and its folders.
for path in "${files[@]}" bin/.svc_remove.sh.new lib/corvagent/install_manifest.txt \
  lib/corvagent/install_manifest.txt.new lib/corvagent/install.lock; do
  [ "$path" = bin/svc_remove.sh ] || remove_file "$path"
done
for path in "${folders[@]}"; do
  [ "$path" = . ] || [ "$path" = bin ] || remove_folder "$path"
done

# When the root goes whole, the links that led to it but the one this script was run by go first: a removal
# stopped after them is run again by that path. Then this script, then its folders, then that link.
whole=""
if [ -n "${made[.]-}" ] && [ -n "${made[bin]-}" ]; then
  in_root=("$root"/*)
  in_bin=("$root"/bin/*)
  [ "${in_root[*]}" != "$root/bin" ] || [ "${in_bin[*]}" != "$self" ] || whole=1
fi
links_removed=()
if [ -n "$whole" ]; then
  for path in "${!links[@]}"; do
    if [ "$path" != "$named_root" ]; then
      step rm -f -- "$path"
      unset "links[$path]"
      links_removed+=("$path")
    fi
  done
fi
step rm -f -- "$self"
remove_folder bin
remove_folder .

# What was removed, and what stays and why: the folders the installation made that stay (they hold what is not
# the installation's), and the folders of the layout that were there before it.
if ! [ -e "$root" ]; then
  say "removed $where: the installation's own folder, with all it held"
  for path in "${!links[@]}"; do
    step rm -f -- "$path"
    links_removed+=("$path")
  done
  for path in "${links_removed[@]}"; do say "removed the link $path that led to $root"; done
else
  say "removed from $where what the installation laid out and its programs made there"
  mapfile -t stays < <(for path in . bin lib lib/systemd lib/systemd/system lib/logrotate.d "${!made[@]}"; do
    printf '%s\n' "$path"
  done | sort -u)
  for path in "${stays[@]}"; do
    at=$root/$path
    [ "$path" != "." ] || at=$root
    if ! { [ "$path" = "." ] || within "$path/"; } || ! [ -d "$at" ]; then continue; fi
    entries=("$at"/*)
    holds=""
    for entry in "${entries[@]:0:5}"; do holds="${holds:+$holds, }${entry##*/}"; done
    [ "${#entries[@]}" -le 5 ] || holds="$holds and $((${#entries[@]} - 5)) more"
    if [ -n "${made[$path]-}" ]; then
      say "left $at: the installation made it, but it is not empty: it holds $holds"
    else
      say "left $at: it was there before the installation${holds:+; it holds $holds}"
    fi
  done
fi
exit 0
