#!/usr/bin/env bash
# Installs what is needed, builds, makes a sample recording under samples/
# with the recorder, shows what the element builds for it and for a single
# block file, plays the recording headless with progress (also backwards
# and at 8x), exports it to one Matroska file, writes a thumbnail sheet, and
# serves it over RTSP, reading two seconds of it with a real client, and
# over HTTP for browsers (vantrel-web), reading its HLS playlist with ffmpeg.
#   demo.sh --web    then keeps vantrel-web running in the foreground on
#                    http://127.0.0.1:8080/ (Ctrl-C ends it)
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh
BUILD=${BUILD:-build}
[ -f "$BUILD/build.ninja" ] || { rm -rf "$BUILD"; meson setup "$BUILD"; }
ninja -C "$BUILD" >/dev/null

export CAIRN_ROOT="$PWD/samples"
export GST_PLUGIN_PATH="$PWD/$BUILD/src"
export GST_REGISTRY_1_0="$PWD/$BUILD/registry.bin"

web_foreground=false
[ "${1:-}" = "--web" ] && web_foreground=true

echo "== recording 'sample': 5 blocks of 2 s, H.264 video and audio, as cameras write"
"$BUILD/tools/cairn-record" --root "$CAIRN_ROOT" --disk disk0 \
  --recording sample --blocks 5 --seconds 2 --audio --codec h264 --force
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
echo "== exporting it as one Matroska file (with its custody record), and a thumbnail sheet"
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

echo
echo "== reviewing it in a browser: vantrel-web; ffmpeg reads its HLS playlist"
weblog=$(mktemp)
"$BUILD/tools/vantrel-web" --root "$CAIRN_ROOT" --port 0 >"$weblog" 2>&1 &
web=$!
trap 'kill $server $web 2>/dev/null || true; rm -f "$log" "$weblog"' EXIT
for _ in $(seq 50); do grep -q "listening on " "$weblog" && break; sleep 0.1; done
weburl=$(sed -n 's/^vantrel-web: listening on \(http:[^ ]*\)/\1/p' "$weblog" | head -n 1)
timeout 60 ffmpeg -nostdin -hide_banner -loglevel error \
  -i "${weburl}api/v1/recordings/disk0/sample/index.m3u8" -c copy -y samples/out/web.mp4
echo "HLS from vantrel-web: $PWD/samples/out/web.mp4 ($(ffprobe -v error -count_packets \
  -select_streams v -show_entries stream=nb_read_packets -of csv=p=0 samples/out/web.mp4) frames)"
kill $web 2>/dev/null || true
echo
echo "To review the recording in a browser:"
echo "  CAIRN_ROOT=$CAIRN_ROOT GST_PLUGIN_PATH=$GST_PLUGIN_PATH $BUILD/tools/vantrel-web --root $CAIRN_ROOT --port 8080"
echo "  then open http://127.0.0.1:8080/"
if $web_foreground; then
  kill $server 2>/dev/null || true
  rm -f "$log" "$weblog"
  exec "$BUILD/tools/vantrel-web" --root "$CAIRN_ROOT" --port 8080
fi
