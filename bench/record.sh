#!/usr/bin/env bash
# The recorder's cost per camera stream: cairn-record --uri recording a
# camera's 1080p30 H.264 file at real time (--live) into blocks, against
# the plain GStreamer pipeline that does the same,
#
#   filesrc ! matroskademux ! h264parse ! identity sync=true
#     ! splitmuxsink muxer=matroskamux max-size-time=BLOCK
#
# measured in the same run, in alternating rounds: the CPU time (user +
# system) of one stream, and of STREAMS streams recorded at once (each
# batch must keep real time: its wall time is printed beside it).  The
# streams one machine records at once scale as the inverse of the CPU per
# stream, so that ratio is the baseline's CPU over the recorder's at
# STREAMS streams.  A program, not a test: it checks no timing.
#
#   bench/record.sh
#
# Environment:
#   BUILD         meson build directory (default: build)
#   CAIRN_RECORD  the recorder (default: $BUILD/tools/cairn-record)
#   DURATION      seconds of the camera's file (default 20)
#   STREAMS       streams at once (default 16)
#   ROUNDS        rounds of each measurement, medians printed (default 3)
#   SMOKE=1       320x240, 3 s, 2 streams, one round: checks that it runs
set -euo pipefail

BUILD=${BUILD:-build}
CAIRN_RECORD=${CAIRN_RECORD:-$BUILD/tools/cairn-record}
DURATION=${DURATION:-20}
STREAMS=${STREAMS:-16}
ROUNDS=${ROUNDS:-3}
WIDTH=1920
HEIGHT=1080
BITRATE=6000
if [ "${SMOKE:-0}" = 1 ]; then
  WIDTH=320 HEIGHT=240 BITRATE=500 DURATION=3 STREAMS=2 ROUNDS=1
fi
BLOCK=10

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
camera="$work/camera.mkv"
echo "making the camera's file: ${WIDTH}x${HEIGHT} at 30 fps, ${DURATION} s," \
  "H.264 at ${BITRATE} kbit/s" >&2
timeout 600 gst-launch-1.0 -q videotestsrc num-buffers=$((DURATION * 30)) \
  pattern=ball ! "video/x-raw,format=I420,width=$WIDTH,height=$HEIGHT,framerate=30/1" \
  ! x264enc speed-preset=veryfast bframes=0 key-int-max=60 bitrate=$BITRATE \
  ! h264parse ! matroskamux ! filesink location="$camera"

# One stream of a kind into directory $2 (name $3).
one() {
  case $1 in
  recorder)
    timeout $((DURATION * 4 + 60)) "$CAIRN_RECORD" --root "$2" --disk disk0 \
      --recording "$3" --uri "file://$camera" --live --seconds $BLOCK \
      --min-free 0 --quiet ;;
  splitmuxsink)
    mkdir -p "$2/$3"
    timeout $((DURATION * 4 + 60)) gst-launch-1.0 -q filesrc location="$camera" \
      ! matroskademux ! h264parse ! identity sync=true \
      ! splitmuxsink muxer=matroskamux max-size-time=$((BLOCK * 1000000000)) \
        location="$2/$3/%05d.mkv" >/dev/null ;;
  esac
}

# N streams of a kind at once: "CPU_SECONDS WALL_SECONDS" (the CPU of all
# of them: the children's user and system time of a subshell).
batch() {
  local kind=$1 n=$2 dir
  dir=$(mktemp -d -p "$work")
  local t0 t1 cpu
  t0=$(date +%s.%N)
  cpu=$( (
    for i in $(seq "$n"); do one "$kind" "$dir" "s$i" & done
    wait
    times
  ) | tail -1 | awk '{
      split($1, u, /[ms]/); split($2, s, /[ms]/);
      printf "%.3f", u[1] * 60 + u[2] + s[1] * 60 + s[2] }')
  t1=$(date +%s.%N)
  # What was written must be there: blocks of the whole file.
  local files
  files=$(find "$dir" -name '*.mkv' | wc -l)
  if [ "$files" -lt "$n" ]; then
    echo "$kind: only $files block files from $n streams" >&2
    exit 1
  fi
  rm -rf "$dir"
  echo "$cpu $(echo "$t1 - $t0" | bc -l)"
}

median() { sort -g | awk '{ a[NR] = $1 } END { print (NR % 2) ? a[(NR + 1) / 2] : (a[NR / 2] + a[NR / 2 + 1]) / 2 }'; }

declare -A cpu wall
for kind in recorder splitmuxsink; do
  for n in 1 "$STREAMS"; do
    cpu[$kind,$n]=""
    wall[$kind,$n]=""
  done
done
for round in $(seq "$ROUNDS"); do
  for n in 1 "$STREAMS"; do
    for kind in recorder splitmuxsink; do
      read -r c w < <(batch "$kind" "$n")
      echo "round $round: $kind x $n: cpu ${c} s, wall ${w} s" >&2
      cpu[$kind,$n]+="$c "
      wall[$kind,$n]+="$w "
    done
  done
done

med() { echo "$1" | tr ' ' '\n' | grep -v '^$' | median; }
echo
echo "| ${WIDTH}x${HEIGHT} H.264 at real time, ${DURATION} s | recorder | splitmuxsink | ratio | target |"
echo "|---|---|---|---|---|"
for n in 1 "$STREAMS"; do
  rc=$(med "${cpu[recorder,$n]}")
  bc_=$(med "${cpu[splitmuxsink,$n]}")
  rw=$(med "${wall[recorder,$n]}")
  bw=$(med "${wall[splitmuxsink,$n]}")
  per_r=$(echo "$rc / $n" | bc -l)
  per_b=$(echo "$bc_ / $n" | bc -l)
  printf "| CPU per stream, %d at once (median of %d; wall %.1f / %.1f s) | %.3f s | %.3f s | %.2f | <= 1.10 |\n" \
    "$n" "$ROUNDS" "$rw" "$bw" "$per_r" "$per_b" "$(echo "$per_r / $per_b" | bc -l)"
done
rc=$(med "${cpu[recorder,$STREAMS]}")
bc_=$(med "${cpu[splitmuxsink,$STREAMS]}")
printf "| streams at once on %d CPUs (from the CPU per stream at %d) | %.0f | %.0f | %.2f | >= 0.90 |\n" \
  "$(nproc)" "$STREAMS" "$(echo "$(nproc) * $DURATION * $STREAMS / $rc" | bc -l)" \
  "$(echo "$(nproc) * $DURATION * $STREAMS / $bc_" | bc -l)" "$(echo "$bc_ / $rc" | bc -l)"
