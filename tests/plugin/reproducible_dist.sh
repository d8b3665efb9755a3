#!/usr/bin/env bash
# Two release builds of this checkout (scripts/dist), each in a fresh build
# folder of its own, give the same KOVI-RovIzo.dll and the same zip; the zip
# holds exactly that DLL and the player's files in their folder, the player's
# text's removal step names exactly what unpacking the zip adds to the game's
# folder, and no DLL names a path of the build machine.
#   reproducible_dist.sh SOURCE_DIR WORK_DIR     (WORK_DIR is removed first)
set -euo pipefail
src=$1 work=$2
rm -rf "$work"
mkdir -p "$work"
for tree in a b; do
  # Apart by more than a second, so a time stamp taken at link or zip time shows.
  [ "$tree" = a ] || sleep 2
  if ! BUILD_DIR="$work/$tree" DIST_DIR="$work/$tree/dist" JOBS="${JOBS:-4}" \
       "$src/scripts/dist" >"$work/$tree.log" 2>&1; then
    cat "$work/$tree.log"
    exit 1
  fi
done

dll=plugin/KOVI-RovIzo.dll
zip_a=$(echo "$work"/a/dist/*.zip)
zip_b="$work/b/dist/$(basename "$zip_a")"
failed=0
cmp "$work/a/$dll" "$work/b/$dll" || { echo "the two DLLs differ"; failed=1; }
cmp "$zip_a" "$zip_b" || { echo "the two zips differ"; failed=1; }
unzip -p "$zip_a" bin/win_x64/plugins/KOVI-RovIzo.dll | cmp - "$work/a/$dll" ||
  { echo "the zip does not hold the built DLL"; failed=1; }
listing=$(unzip -Z1 "$zip_a" | tr '\n' ' ')
texts=KOVI-RovIzo-docs
expected="$texts/CHANGELOG.md $texts/LICENSE $texts/README-player.txt bin/win_x64/plugins/KOVI-RovIzo.dll "
[ "$listing" = "$expected" ] || { echo "the zip holds: $listing"; echo "expected:      $expected"; failed=1; }
# What unpacking adds to the game's folder: files under the game's own bin/,
# and the other top folders whole. The removal step lists exactly those.
adds=$(unzip -Z1 "$zip_a" | sed -E '/^bin\//!s@/.*@@' | LC_ALL=C sort -u | tr '\n' ' ')
removes=$(unzip -p "$zip_a" "$texts/README-player.txt" |
  awk '/^Removing$/ {r = 1; next} r && /^-+$/ {if (underlined++) exit; next} r && /^    [^ ]/ {print $1}' |
  sed 's@/$@@' | LC_ALL=C sort -u | tr '\n' ' ')
[ "$adds" = "$removes" ] ||
  { echo "unpacking adds:             $adds"; echo "the removal step deletes:   $removes"; failed=1; }
for path in "$src" "$work"; do
  if grep -qaF "$path" "$work/a/$dll"; then echo "the DLL names $path"; failed=1; fi
done
[ $failed -eq 0 ] || exit 1
echo "reproducible: $(sha256sum "$zip_a" | cut -d' ' -f1)  $(basename "$zip_a")"
rm -rf "$work"
