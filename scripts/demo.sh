#!/usr/bin/env bash
# Installs what is needed, builds, makes a sample recording under samples/
# with the recorder, shows what the element builds for it and for a single
# block file, plays the recording headless with progress, exports it to one
# Matroska file and writes a thumbnail sheet.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
BUILD=${BUILD:-build}
[ -f "$BUILD/build.ninja" ] || { rm -rf "$BUILD"; meson setup "$BUILD"; }
ninja -C "$BUILD" >/dev/null

export CAIRN_ROOT="$PWD/samples"
export GST_PLUGIN_PATH="$PWD/$BUILD/src"
export GST_REGISTRY_1_0="$PWD/$BUILD/registry.bin"

echo "== recording 'sample': 5 blocks of 2 s, video and audio"
"$BUILD/tools/cairn-record" --root "$CAIRN_ROOT" --disk disk0 \
  --recording sample --blocks 5 --seconds 2 --audio --force
echo
echo "== the element on the recording"
"$BUILD/tools/vantrel-info" --recording sample
echo
echo "== the element on one block file"
"$BUILD/tools/vantrel-info" --file "$CAIRN_ROOT/disk0/sample/blocks/00002.mkv"
echo
echo "== playing the recording headless, in real time"
"$BUILD/tools/vantrel-play" --recording sample --headless
echo
mkdir -p samples/out
echo "== exporting it as one Matroska file, and a thumbnail sheet"
"$BUILD/tools/vantrel-play" --recording sample --export samples/out/sample.mkv
"$BUILD/tools/vantrel-play" --recording sample --thumbnails samples/out/sample-sheet.png --every 1
echo "export:          $PWD/samples/out/sample.mkv"
echo "thumbnail sheet: $PWD/samples/out/sample-sheet.png"
