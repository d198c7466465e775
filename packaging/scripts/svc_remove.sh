#!/bin/bash
# Removes the installation of corvagent whose bin/ holds this script:  ROOT/bin/svc_remove.sh
# The removal is bin/corvrecord's (src/tools/corvrecord/removal.h): it deletes only what the installation's record
# (lib/corvagent/install_manifest.txt, written by every `cmake --install`) accounts for and what the root's programs
# make in the folders the installation made, by the names they give their files, then every folder an install made
# once it is empty; it names what stays and why (a folder that was there before the first install, one the
# installation made that holds another program's or a person's files). A record that is missing, damaged, another
# root's or of an earlier version is refused, saying so, and nothing is stopped or removed. It holds the root's lock
# (the one every install holds) while it runs: an install and a removal of one root, and two removals, take turns.
#
# This script keeps what needs a shell:
#   - the root it was run from, which it hands corvrecord: the real path of the folder above bin/ (a root reached
#     through a symbolic link, or below one, /opt a link to another disk, is removed by either path; the lines say
#     which folder was removed when that is not the path given). A root whose bin/ is itself a link (to another
#     root's bin/) is refused: that other root is never touched;
#   - the stop, which corvrecord runs (svc_remove.sh --stop) once it holds the lock and has taken the record: the
#     root's nginx and corvagent (svc_halt.sh nginx, then agent: at most 10 s and 30 s), then a look whether any
#     program of the root's own users (root and the user that installed it) still runs from the root (its nginx,
#     or any process whose executable lies below it: corvcli, corvshift, ...; at most 10 s). While one does, it
#     names them and nothing is removed (exit 1). Another user's process running a program of the root is not the
#     root's (it cannot reach the root's owner-only folders): it does not keep the root, and a line says so;
#   - the last steps of a removal stopped after corvrecord had removed itself (see below).
#
# A removal stopped at any step (a kill, a power loss) is completed by running this again. Before corvrecord removes
# what a run needs (the record, svc_halt.sh, corvprocs, itself), it carries the steps left and the lines they end
# with into this script ("#@" lines, which bash takes for comments; src/tools/corvrecord/carry.h): a run of a script
# that carries them takes them, through corvrecord while it is there, else here, and stops nothing (the run before
# had stopped the programs and removed some of them). This script is the last file to go; only the empty folders
# bin/ and the root can follow it, which the README's removal line removes when this script is not there.
# Run it as root or as the user that owns the root and started its programs.
# Exit codes: 0 removed (what stays is named); 1 not removed, or not wholly (the line says why).
# CORV_REMOVE_FAULT=N (tests only) ends the removal as a kill would once it has done N steps that change the file
# system (see corvrecord).
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH LC_ALL=C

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
program=$root/bin/corvrecord
cd /

# The stop, run by corvrecord under the root's lock. corvrecord runs from the root: it is a removal (this one, or
# another waiting for the lock, which then finds the root removed), not a program that keeps the root.
stop() {
  "$root/bin/svc_halt.sh" nginx || fail "$root not removed: its nginx has not stopped (see above)"
  "$root/bin/svc_halt.sh" agent || fail "$root not removed: its corvagent has not stopped (see above)"
  local code=0 running names="" pid start name rest
  running=$(timeout -s KILL 10 /bin/bash "$root/bin/svc_halt.sh" --scan all) || code=$?
  [ "$code" -eq 0 ] ||
    fail "$root not removed: this host's processes were not looked through within 10 s (exit code $code)"
  while read -r pid start name rest; do
    case $pid in
      "") ;;
      # Another user's: "- pid uid name".
      -) say "${rest:-process} $start (uid $name) left alone: another user's process running a program of" \
        "$root, not the root's; it does not keep the root" ;;
      *) [ "$name" = corvrecord ] || names="${names:+$names, }$name $pid" ;;
    esac
  done <<<"$running"
  [ -z "$names" ] || fail "$root not removed: programs still run from it ($names); end them first"
}

# The carried steps that follow this script's own removal, once corvrecord has removed itself: the folders that go
# with it (bin/, the root: empty when they were carried), then the link it was run by (once the root is gone); then
# the carried lines.
finish() {
  local line kind value after="" links=()
  mapfile -t carried < <(sed -n 's/^#@//p' -- "$self")
  [ "${carried[0]-}" = "root"$'\t'"$root" ] ||
    fail "$self carries the steps of another root's removal (${carried[0]#root$'\t'}): nothing was removed"
  rm -- "$self" 2>/dev/null || {
    say "the installation in $where was removed meanwhile, by another run of this script"
    exit 0
  }
  for line in "${carried[@]}"; do
    kind=${line%%$'\t'*}
    value=${line#*$'\t'}
    case $kind in
      file) [ "$value" != bin/svc_remove.sh ] || after=1 ;;
      folder)
        [ -n "$after" ] || continue
        [ "$value" = . ] && value=$root || value=$root/$value
        if [ -d "$value" ] && ! [ -L "$value" ] && ! rmdir -- "$value" 2>/dev/null; then
          fail "$value was to be removed with the installation, but something was put into it meanwhile: it was" \
            "left with what it holds"
        fi ;;
      runby)
        if ! [ -e "$root" ] && [ -L "$value" ] && ! [ -e "$value" ]; then
          rm -f -- "$value"
          links+=("$value")
        fi ;;
    esac
  done
  for line in "${carried[@]}"; do
    case $line in say$'\t'*) say "${line#say$'\t'}" ;; esac
  done
  for value in "${links[@]}"; do say "removed the link $value that led to $root"; done
}

case ${1-} in
  --stop)
    stop
    exit 0 ;;
  "") ;;
  *) fail "usage: $0 (it takes no arguments)" ;;
esac
if ! [ -e "$program" ] && grep -q '^#@' -- "$self"; then
  finish
  exit 0
fi
[ -x "$program" ] || fail "$program is missing: $root is not a whole installation root, and nothing was removed"
exec "$program" remove --root "$root" --named "$named_root"
