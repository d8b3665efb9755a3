#!/usr/bin/env bash
# The release as a player installs it: the build's zip (the plugin component,
# zipped as scripts/dist zips it) unpacked into a game folder whose
# bin/win_x64/eurotrucks2.exe is hostsim. Run there, it loads the plugin from
# bin/win_x64/plugins and plays a game with the target mod and one without
# (tests/modfix/target_mod.*, the same transcript), and game.log.txt in the
# game's folder of the prefix's Documents holds that run's console and plugin
# lines, each as its text alone, in order.
#   installed_game.sh SOURCE_DIR BUILD_DIR HOSTSIM EMULATOR PREFIX WORK_DIR
# EMULATOR is the cross-compiling emulator, its items joined by '|'.
set -euo pipefail
src=$1 build=$2 hostsim=$3 emulator=$4 prefix=$5 work=$6
rm -rf "$work" && mkdir -p "$work"
fail() { echo "FAILED: $*" >&2; exit 1; }

cmake --install "$build" --component plugin --prefix "$work/stage" >/dev/null
(cd "$work/stage" && find . -type f -printf '%P\n' | LC_ALL=C sort | zip -q -X -D -@ "$work/release.zip")
game="$work/game"
mkdir -p "$game/bin/win_x64"
cp "$hostsim" "$game/bin/win_x64/eurotrucks2.exe"
unzip -q "$work/release.zip" -d "$game"
[ -f "$game/bin/win_x64/plugins/KOVI-RovIzo.dll" ] || fail "the zip put no plugin in bin/win_x64/plugins"
[ -f "$game/KOVI-RovIzo-docs/README-player.txt" ] || fail "the zip put no player's text in KOVI-RovIzo-docs"

# One game log per prefix: runs of this test in other trees take turns.
exec 9>"$prefix/.game-log.lock"
flock 9
users="$prefix/drive_c/users"
find "$users" -mindepth 1 -maxdepth 4 -path '*/Documents/Eurotrucks 2/game.log.txt' -delete
cmake -DHOST="$game/bin/win_x64/eurotrucks2.exe" -DSCENARIO="$src/tests/modfix/target_mod.jsonl" \
  -DEXPECTED="$src/tests/modfix/target_mod.txt" -DACTUAL="$work/stdout.txt" \
  -DSIGNATURES="$src/sdk/signatures.h" -DEMULATOR="$emulator" -P "$src/cmake/scenario_test.cmake"

mapfile -t logs < <(find "$users" -mindepth 1 -maxdepth 4 -path '*/Documents/Eurotrucks 2/game.log.txt')
[ ${#logs[@]} -eq 1 ] || fail "${#logs[@]} files game.log.txt in the prefix's Documents, want 1"
case "$(realpath "${logs[0]}")" in
  "$(realpath "$prefix")"/*) ;;
  *) fail "the game's log is written outside the prefix: $(realpath "${logs[0]}")" ;;
esac
sed -n 's/^\(console\|sdk\.[a-z0-9]*\)\t//p' "$work/stdout.txt" >"$work/want.log"
diff -u --label "the run's lines" --label game.log.txt "$work/want.log" "${logs[0]}" ||
  fail "game.log.txt is not the run's console and plugin lines"
grep -qx '\[KOVI-RovIzo\] Plugin Loaded' "${logs[0]}" || fail "game.log.txt has no Plugin Loaded"
echo "installed game: the plugin loaded from bin/win_x64/plugins, its lines in ${logs[0]#"$prefix"/}"
