#!/bin/bash
# Removes the installation of corvagent whose bin/ holds this script:  ROOT/bin/svc_remove.sh
# It deletes only what the installation laid out and what the root's programs made in its folders, as
# the installation's record says (lib/corvagent/install_manifest.txt, written by every `cmake --install`;
# see packaging/install_manifest.cmake): the files an install wrote, and the folders an install made
# (the configuration, key store, database, logs, nginx's files, plug-ins and scripts whole). A folder
# that was there before the first install is not the installation's: it stays, with everything in it
# that the installation did not lay out, and so does a folder the installation made that holds something
# else (another program's files); each is named with what it holds. So a root of its own (a new folder,
# as /opt/corv) goes whole; from a prefix shared with other programs (/usr/local) only the
# installation's part goes.
#
# It first stops the root's nginx and corvagent (svc_halt.sh nginx, then agent: at most 10 s and 30 s),
# then looks whether any program of the root's own users (root and the user that installed it) still
# runs from the root (its nginx, or any process whose executable lies below it: corvcli, corvshift, ...;
# at most 10 s), and removes nothing while one does: it names them and exits with 1. Another user's
# process running a program of the root is not the root's (it cannot reach the root's owner-only
# folders): it does not keep the root, and a line says so.
# The root is the real path of the folder above bin/ as this script was run (a root reached through a
# symbolic link, or below one, /opt a link to another disk, is removed by either path; the line says
# which folder it removed when that is not the path given). A root whose bin/ is itself a link (to
# another root's bin/) is refused: that other root is never touched. A link that led to the root (the
# path this script was run by, or a path the root was installed by) is removed with it while it still
# leads there.
# Run it as root or as the user that owns the root and started its programs.
# Exit codes: 0 removed (what stays is named); 1 not removed, or not wholly (the line says why).
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH
shopt -s nullglob dotglob

fail() {
  printf 'svc_remove.sh: %s\n' "$*" >&2
  exit 1
}

say() {
  printf 'svc_remove.sh: %s\n' "$*"
}

# The root as the path named it (ending with /bin/svc_remove.sh), made absolute with its links kept, and
# by its real path.
case $0 in
  */*) named_bin=${0%/*} ;;
  *) named_bin=. ;;
esac
named_bin=$(cd -L -- "$named_bin" && pwd -L) || fail "the folder of $0 cannot be entered: nothing was removed"
named_root=${named_bin%/bin}
[ -n "$named_root" ] || named_root=/
root=$(cd -P -- "$named_root" && pwd -P) || fail "$named_root cannot be entered: nothing was removed"
if [ "${named_bin##*/}" != "bin" ] || ! [ "$root/bin/svc_remove.sh" -ef "$0" ]; then
  fail "$0 is not the bin/svc_remove.sh of an installation root: nothing was removed"
fi
if [ -L "$root/bin" ]; then
  fail "$root/bin is a symbolic link (to $(readlink -- "$root/bin")), not the folder an install lays out:" \
    "$root is not an installation root, and nothing was removed (remove the root that link leads to by its" \
    "own bin/svc_remove.sh)"
fi
where=$root
[ "$named_root" = "$root" ] || where="$root (the real path of $named_root)"

# The installation's record, as only the root's own users can have written it: a file (no link) in
# lib/corvagent/ (no link), both theirs and writable by no one else.
record=$root/lib/corvagent/install_manifest.txt
if ! [ -f "$record" ] || [ -L "$record" ] || [ -L "$root/lib" ] || [ -L "$root/lib/corvagent" ]; then
  fail "$root has no record of what its install laid out ($record): nothing was removed. Install it again" \
    "(cmake --install BUILD --prefix $named_root), which writes the record and keeps what the root holds," \
    "then run this again"
fi
owner=$(stat -c %u -- "$0")
for path in "$root/lib/corvagent" "$record"; do
  uid="" mode=""
  read -r uid mode < <(stat -c '%u %a' -- "$path") || true
  if [ -z "$mode" ] || { [ "$uid" != 0 ] && [ "$uid" != "$owner" ]; } || [ $((8#$mode & 8#022)) -ne 0 ]; then
    fail "$path may have been written by another user (owner uid $uid, mode $mode): its record is not" \
      "taken, and nothing was removed"
  fi
done

# The record's lines: prefixes (paths given to installs), the folders and trees an install made, the
# files an install wrote; each path relative to the root, none leading out of it.
prefixes=()
files=()
declare -A made=()
while IFS= read -r line || [ -n "$line" ]; do
  case $line in
    "" | "#"*) continue ;;
  esac
  kind=${line%%$'\t'*}
  path=${line#*$'\t'}
  if [ "$kind" = "prefix" ] && [ "$path" != "$line" ]; then
    prefixes+=("$path")
    continue
  fi
  case "/$path/" in
    //* | *//* | */../* | */./*) [ "$path" = "." ] || path="" ;;
  esac
  case "$kind:$path" in
    folder:?* | tree:?*) made[$path]=$kind ;;
    file:?*) [ "$path" = "." ] || files+=("$path") ;;
    *) fail "$record holds a line that is no record of an install (\"$line\"): nothing was removed" ;;
  esac
done <"$record"

cd /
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

# The links that led to the root (the path given, and the paths it was installed by): removed with it,
# as they lead there now.
declare -A links=()
for path in "$named_root" "${prefixes[@]}"; do
  if [ "$path" != "$root" ] && [ -L "$path" ] && [ "$path" -ef "$root" ]; then links[$path]=1; fi
done

# Whether the folders from the root down to $1 (relative) are folders, none a link: what lies there is
# what the record names, not something a link leads to.
within() {
  local rest=$1 at=$root
  while [ "$rest" != "${rest#*/}" ]; do
    at=$at/${rest%%/*}
    rest=${rest#*/}
    if ! [ -d "$at" ] || [ -L "$at" ]; then return 1; fi
  done
}

# The tree an install made that holds $1 (relative), if any, into tree_of.
tree_of() {
  local path=$1
  tree=""
  while [ "$path" != "${path%/*}" ]; do
    path=${path%/*}
    if [ "${made[$path]-}" = "tree" ]; then tree=$path; fi
  done
}

# The folder (relative) that holds $1: "." for one at the top.
parent_of() {
  parent=${1%/*}
  [ "$parent" != "$1" ] || parent=.
}

# $1's entries (at most 5 named) into holds.
entries_of() {
  local entry count=0
  holds=""
  for entry in "$1"/*; do
    count=$((count + 1))
    [ "$count" -gt 5 ] || holds="${holds:+$holds, }${entry##*/}"
  done
  [ "$count" -le 5 ] || holds="$holds and $((count - 5)) more"
}

# The files, but those in a tree removed whole below; then the trees (none inside another); then the
# folders, the deepest first, each once it holds nothing else (the root's, once it holds nothing but the
# run command's marks, scripts/run.sh's). Beside them the folders a removed entry lay in (those that were
# there before) are kept in kept, to name what stays.
declare -A kept=()
removed=0
for path in "${files[@]}"; do
  tree_of "$path"
  [ -z "$tree" ] || continue
  within "$path" || continue
  if [ -L "$root/$path" ] || [ -f "$root/$path" ]; then
    rm -f -- "$root/$path" || fail "$root was not wholly removed (see above)"
    removed=$((removed + 1))
  fi
  parent_of "$path"
  kept[$parent]=1
done
trees=()
for path in "${!made[@]}"; do
  [ "${made[$path]}" = "tree" ] || continue
  tree_of "$path"
  [ -z "$tree" ] || continue
  within "$path/" || continue
  rm -rf -- "${root:?}/$path" || fail "$root was not wholly removed (see above)"
  trees+=("$path")
  parent_of "$path"
  kept[$parent]=1
done
mapfile -t folders < <(for path in "${!made[@]}"; do
  [ "${made[$path]}" != "folder" ] || printf '%s\t%s\n' "${path//[!\/]/}" "$path"
done | sort -r | cut -f 2)
for path in "${folders[@]}"; do
  if [ "$path" = "." ]; then
    at=$root
    for mark in "$root"/.corvagent-run-root*; do
      if [ -f "$mark" ] && ! [ -L "$mark" ]; then
        rm -f -- "$mark" || fail "$root was not wholly removed (see above)"
      fi
    done
  else
    at=$root/$path
    within "$path/" || continue
  fi
  [ -d "$at" ] || continue
  entries_of "$at"
  if [ -z "$holds" ]; then
    rmdir -- "$at" || fail "$root was not wholly removed (see above)"
  fi
  kept[$path]=1
  parent_of "$path"
  [ "$path" = "." ] || kept[$parent]=1
done

# What was removed, and what stays and why.
if ! [ -e "$root" ]; then
  say "removed $where: the installation's own folder, with its programs, configuration, key store, database" \
    "and logs"
else
  list=""
  mapfile -t trees < <(printf '%s\n' "${trees[@]}" | sort)
  for path in "${trees[@]}"; do [ -z "$path" ] || list="${list:+$list, }$path"; done
  say "removed from $where what the installation laid out and its programs made there: $removed files" \
    "and the folders ${list:-(none)}, with its configuration, key store, database and logs"
  mapfile -t stays < <(for path in "${!kept[@]}"; do printf '%s\n' "$path"; done | sort)
  for path in "${stays[@]}"; do
    at=$root/$path
    [ "$path" != "." ] || at=$root
    [ -d "$at" ] || continue
    entries_of "$at"
    if [ -n "${made[$path]-}" ]; then
      say "left $at: the installation made it, but it holds what the installation did not lay out:" \
        "${holds:-nothing now}"
    else
      say "left $at: it was there before the installation${holds:+; it holds $holds}"
    fi
  done
fi

if ! [ -e "$root" ]; then
  for path in "${!links[@]}"; do
    rm -f -- "$path" || fail "$root removed, but not the link $path that led to it"
    say "removed the link $path that led to $root"
  done
fi
