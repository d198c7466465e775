#!/bin/bash
# Removes the installation root whose bin/ holds this script:  ROOT/bin/svc_remove.sh
# That deletes everything of the installation: programs, configuration, key store,
# database and logs.
#
# It first stops the root's nginx and corvagent (svc_halt.sh nginx, then agent: at
# most 10 s and 30 s), then looks whether any program still runs from the root (its
# nginx, or any process whose executable lies below it: corvcli, corvshift, ...;
# at most 10 s), and removes nothing while one does: it names them and exits with 1.
# The root is found by its real path, so a root reached through a symbolic link (or
# below one, /opt a link to another disk) is stopped and removed by whichever path
# this script is run: the folder the path leads to is removed, and when the root's
# path as given is itself a link to it, that link too (the script says so).
# Run it as root or as the user that owns the root and started its programs.
# Exit codes: 0 removed; 1 not removed, or not wholly (the line says why).
set -eu
PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export PATH

fail() {
  printf 'svc_remove.sh: %s\n' "$*" >&2
  exit 1
}

# The root as the path named it (ending with /bin/svc_remove.sh), made absolute,
# and by its real path.
case $0 in
  */*) named_bin=${0%/*} ;;
  *) named_bin=. ;;
esac
case $named_bin in
  /*) ;;
  *) named_bin=$PWD/$named_bin ;;
esac
named_root=${named_bin%/bin}
root=$(cd -P -- "$named_bin/.." && pwd -P)
link=""
if [ "$named_root" != "$named_bin" ] && [ -L "$named_root" ] && [ "$named_root" -ef "$root" ]; then
  link=$named_root
fi
if [ "$root" = "/" ] || ! [ "$root/bin/svc_remove.sh" -ef "$0" ] || ! [ -f "$root/bin/corvagent" ] ||
  ! [ -d "$root/bin/nginx/conf" ]; then
  fail "$root is not an installation root of corvagent (no bin/corvagent and bin/nginx/conf beside" \
    "this script): nothing was removed"
fi
cd /

"$root/bin/svc_halt.sh" nginx || fail "$root not removed: its nginx has not stopped (see above)"
"$root/bin/svc_halt.sh" agent || fail "$root not removed: its corvagent has not stopped (see above)"
code=0
running=$(timeout -s KILL 10 /bin/bash "$root/bin/svc_halt.sh" --scan all) || code=$?
[ "$code" -eq 0 ] ||
  fail "$root not removed: this host's processes were not looked through within 10 s (exit code $code)"
if [ -n "$running" ]; then
  names=""
  while read -r pid _ name; do
    names="${names:+$names, }$name $pid"
  done <<<"$running"
  fail "$root not removed: programs still run from it ($names); end them first"
fi

rm -rf -- "$root" || fail "$root was not wholly removed (see above)"
if [ -n "$link" ]; then
  rm -f -- "$link" || fail "$root removed, but not the link $link that led to it"
  printf 'svc_remove.sh: removed %s and the link %s that led to it\n' "$root" "$link"
fi
