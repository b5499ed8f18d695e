#!/usr/bin/env bash
# Installs what is needed, builds, makes a sample recording under samples/
# with the recorder, shows what the element builds for it and for a single
# block file, plays the recording headless with progress (also backwards
# and at 8x), exports it to one Matroska file, writes a thumbnail sheet, and
# serves it over RTSP, reading two seconds of it with a real client.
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
echo "== backwards from 6 s to 2 s, then at 8x on key frames"
"$BUILD/tools/vantrel-play" --recording sample --headless --from 2 --to 6 --rate -1
"$BUILD/tools/vantrel-play" --recording sample --headless --rate 8
echo
mkdir -p samples/out
echo "== exporting it as one Matroska file, and a thumbnail sheet"
"$BUILD/tools/vantrel-play" --recording sample --export samples/out/sample.mkv
"$BUILD/tools/vantrel-play" --recording sample --thumbnails samples/out/sample-sheet.png --every 1
echo "export:          $PWD/samples/out/sample.mkv"
echo "thumbnail sheet: $PWD/samples/out/sample-sheet.png"
echo
echo "== serving it over RTSP; ffmpeg reads two seconds from 4 s"
log=$(mktemp)
"$BUILD/tools/vantrel-serve" --root "$CAIRN_ROOT" --port 0 >"$log" 2>&1 &
server=$!
trap 'kill $server 2>/dev/null || true; rm -f "$log"' EXIT
for _ in $(seq 50); do grep -q "^listening on " "$log" && break; sleep 0.1; done
url=$(sed -n 's/^listening on \(rtsp:[^ ]*\).*/\1/p' "$log" | head -n 1)
port=${url##*:}; port=${port%%/*}
timeout 30 ffmpeg -nostdin -hide_banner -loglevel error -rtsp_transport tcp \
  -ss 4 -i "rtsp://127.0.0.1:$port/disk0/sample" -t 2 -map 0:v -c copy \
  -f matroska -y samples/out/rtsp-2s.mkv
echo "two seconds over RTSP: $PWD/samples/out/rtsp-2s.mkv ($(ffprobe -v error \
  -count_frames -select_streams v -show_entries stream=nb_read_frames \
  -of csv=p=0 samples/out/rtsp-2s.mkv) frames)"
