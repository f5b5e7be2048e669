#!/bin/sh
# Checks the watch's user units with systemd's own parser, configured for the
# built program, as instances for a working folder: any complaint fails.
# verify-unit.sh SYSTEMD_DIR BINDIR
set -eu
source_dir=$1
bindir=$2
if ! command -v systemd-analyze >/dev/null 2>&1; then
  echo "systemd-analyze is not installed"
  exit 77
fi
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
for file in "$source_dir"/*; do
  name=$(basename "$file" .in)
  sed "s|@CMAKE_INSTALL_FULL_BINDIR@|$bindir|" "$file" >"$dir/${name%%@*}@home-anna-tessaro.${name##*.}"
done
for unit in "$dir"/*; do
  if ! out=$(systemd-analyze verify --man=no "$unit" 2>&1) || [ -n "$out" ]; then
    echo "$unit:"
    echo "$out"
    exit 1
  fi
done
