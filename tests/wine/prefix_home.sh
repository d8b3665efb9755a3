#!/usr/bin/env bash
# A Wine prefix made the way the project makes it (scripts/bootstrap) leaves
# the home folder alone: with HOME an empty folder and nothing in the
# environment that turns Wine's menu builder off, HOME is still empty after,
# and no folder of the prefix leads into it.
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
# Nor does a program in it later: the user's shell folders (Documents, where
# the game keeps its log, Desktop, ...) are folders of the prefix, not links
# to the home folder.
links=$(find "$work/prefix/drive_c/users" -mindepth 2 -maxdepth 2 -type l -printf '%P -> %l\n')
if [ -n "$links" ]; then
  echo "shell folders of the prefix lead out of it:"
  echo "$links"
  exit 1
fi
[ -d "$work/prefix/drive_c/users/$(id -un)/Documents" ] || { echo "the prefix has no Documents folder"; exit 1; }
# A prefix given to wine-run by a path relative to where it is called is that folder's.
(cd "$work" && "$src/scripts/wine-run" --prefix prefix cmd /c exit 0) ||
  { echo "wine-run did not run a program in a prefix given by a relative path"; exit 1; }
