#!/usr/bin/env bash
# Installs the Debian packages the project builds, runs and tests with, when any is missing. Installing needs
# root: run it as root, or as a user who may use sudo. Safe to run again: it installs nothing (and needs no
# root) when everything is present.
#
# Installing nginx, snmpd and snmptrapd would start their system services at once and enable them for every
# boot (nginx with its default site on port 80); the project starts its own instances instead. So the script
# starts none of them (policy-rc.d while it installs) and afterwards disables for boot each of their units
# that was not enabled before it ran. A unit an administrator had enabled stays enabled.
set -euo pipefail

PKGS=(
  build-essential cmake ninja-build pkg-config
  libssl-dev openssl
  libjsoncpp-dev libtinyxml2-dev
  libfcgi-dev libfcgi-bin
  libsqlite3-dev sqlite3
  libsnmp-dev snmp snmptrapd
  libsystemd-dev
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  nginx curl python3
  zip unzip
  faketime logrotate
  clang libclang-rt-14-dev
)
# The system services those packages bring.
UNITS=(nginx.service snmpd.service snmptrapd.service snmptrapd.socket)
POLICY_RC_D=${CORV_POLICY_RC_D:-/usr/sbin/policy-rc.d}

missing=()
for p in "${PKGS[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

SUDO=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo >/dev/null 2>&1; then
    echo "scripts/deps.sh must install Debian packages (${missing[*]}), which needs root: run it as root, or" \
         "as a user who may use sudo." >&2
    exit 1
  fi
  SUDO=(sudo)
fi

unit_enabled() {
  command -v systemctl >/dev/null 2>&1 && [ "$(systemctl is-enabled "$1" 2>/dev/null || true)" = enabled ]
}
enabled_before=()
for u in "${UNITS[@]}"; do
  if unit_enabled "$u"; then enabled_before+=("$u"); fi
done

echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
# No service starts while the packages install.
placed_policy=0
if [ ! -e "$POLICY_RC_D" ]; then
  printf '#!/bin/sh\nexit 101\n' | "${SUDO[@]}" tee "$POLICY_RC_D" >/dev/null
  "${SUDO[@]}" chmod 755 "$POLICY_RC_D"
  placed_policy=1
fi
remove_policy() { if [ "$placed_policy" -eq 1 ]; then "${SUDO[@]}" rm -f "$POLICY_RC_D"; fi; }
trap remove_policy EXIT
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"

disabled=()
for u in "${UNITS[@]}"; do
  if [[ " ${enabled_before[*]} " == *" $u "* ]]; then continue; fi
  if unit_enabled "$u"; then
    "${SUDO[@]}" systemctl disable --quiet "$u"
    disabled+=("$u")
  fi
done
if [ ${#disabled[@]} -gt 0 ]; then
  echo "Disabled at boot again (the packages enabled them; they were not enabled before): ${disabled[*]}"
fi
