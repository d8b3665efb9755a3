#!/usr/bin/env bash
# A Wine prefix made the way the project makes it (scripts/bootstrap) leaves
# the home folder alone: with HOME an empty folder and nothing in the
# environment that turns Wine's menu builder off, HOME is still empty after.
#   prefix_home.sh SOURCE_DIR WORK_DIR     (WORK_DIR is removed first and after)
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work/home"
trap 'WINEPREFIX="$work/prefix" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
env -u WINEDLLOVERRIDES -u XDG_CONFIG_HOME -u XDG_DATA_HOME -u XDG_CACHE_HOME -u XDG_STATE_HOME \
  HOME="$work/home" "$src/scripts/bootstrap" --wineprefix "$work/prefix" >/dev/null
left=$(cd "$work/home" && find . -mindepth 1)
if [ -n "$left" ]; then
  echo "Wine wrote into the home folder:"
  echo "$left"
  exit 1
fi
