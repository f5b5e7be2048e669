#!/bin/sh
# Checks the watch's user unit with systemd's own parser, configured for the
# built program, as an instance for a working folder: any complaint fails.
# verify-unit.sh UNIT.in BINDIR
set -eu
unit_in=$1
bindir=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
unit="$dir/tessaro-watch@home-anna-tessaro.service"
sed "s|@CMAKE_INSTALL_FULL_BINDIR@|$bindir|" "$unit_in" >"$unit"
if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1) || [ -n "$out" ]; then
  echo "$out"
  exit 1
fi
