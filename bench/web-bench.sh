#!/bin/bash
# vantrel-web against its floors, each figure a ratio in one run:
#
#   1. a seek on the page to the first new frame shown, anywhere in a
#      one-hour H.264 recording, against the same seek on the same segments
#      cut beforehand and served as files by a static server
#      (bench/static_server.py: libsoup 3, as vantrel-web); the same player
#      (the review page's hls.js, its settings) on both, in Debian's
#      chromium, headless (bench/web-seek.html);
#   2. the server's time to make one segment (N.m4s) against the remux of
#      the same range from its bare block file, filesrc ! matroskademux !
#      h264parse ! mp4mux fragment-duration=6000 ! filesink (pipelines built
#      anew in one Python process, and gst-launch-1.0 less an empty launch);
#   3. clip download throughput (clip.mp4 of several minutes across blocks,
#      curl) against ffmpeg -f concat -c copy of the same blocks into an MP4;
#   4. HLS viewers held at real time (every segment before it is due),
#      raised step by step until more than 1 % of the segments miss,
#      against the static server serving the same segments.
#
# The recording: 6 s blocks (one segment each: key frames every 2 s) of
# H.264 320x240 at 30 fps by cairn-record --codec h264.
#
# Usage: bench/web-bench.sh [DIR]   (DIR keeps the recording for the next
#        run, and the servers' logs of the last, web-N.log and static-N.log)
# Env:   BUILD (default: build), MINUTES (the recording, default 60), SEEKS
#        (default 20), SEGMENTS (segments made, default 100), CLIP_BLOCKS
#        (default 50: 5 min), STEPS (viewer counts, default "512 1024 2048
#        3072 4096 6144 8192"), VIEW_SEGMENTS (segments each viewer plays,
#        default 2), PARTS (default "seek segments clip viewers"), WEB_ARGS
#        (more options for vantrel-web, e.g. "--max-pipelines 16"), BUDGET_S (stop raising the viewers after this many
#        seconds, default 360; about 10 minutes in all), OUT=FILE also
#        writes the table there, SMOKE=1 a recording of 1 minute, 2 seeks,
#        5 segments, 2 clips, 4 viewers of 2 segments each (about a
#        minute): checks that each part runs and prints its figure, not a
#        speed.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
TOP=$(dirname "$HERE")
BUILD=$(cd "${BUILD:-$TOP/build}" && pwd)
PY=/usr/bin/python3
BENCH="$PY $HERE/web_bench.py"
MINUTES=${MINUTES:-60}
SEEKS=${SEEKS:-20}
SEGMENTS=${SEGMENTS:-100}
CLIP_BLOCKS=${CLIP_BLOCKS:-50}
CLIP_RUNS=${CLIP_RUNS:-5}
STEPS=${STEPS:-"512 1024 2048 3072 4096 6144 8192"}
VIEW_SEGMENTS=${VIEW_SEGMENTS:-2}
PARTS=${PARTS:-"seek segments clip viewers"}
BUDGET_S=${BUDGET_S:-360}
ROUNDS=4
if [ "${SMOKE:-0}" = 1 ]; then
  MINUTES=1 SEEKS=2 SEGMENTS=5 CLIP_BLOCKS=5 CLIP_RUNS=2 STEPS=4 VIEW_SEGMENTS=2
  BUDGET_S=60 ROUNDS=2
fi
BLOCKS=$((MINUTES * 10))
# the player the review page bundles
HLS_JS=$TOP/web/node_modules/hls.js/dist/hls.min.mjs

for f in tools/vantrel-web tools/cairn-record src/libgstvantrel.so; do
  [ -e "$BUILD/$f" ] || { echo "web-bench: $BUILD/$f missing (build first)" >&2; exit 2; }
done
[ -f "$HLS_JS" ] || { echo "web-bench: no $HLS_JS (run npm ci in web/)" >&2; exit 2; }

TMP=$(mktemp -d /tmp/web-bench.XXXXXX)
KEEP=0
if [ $# -ge 1 ]; then DATA=$(mkdir -p "$1" && cd "$1" && pwd); KEEP=1; else DATA=$TMP/data; fi
PIDS=()
cleanup () {
  for p in "${PIDS[@]}"; do
    kill -TERM "$p" 2>/dev/null || true
  done
  for p in "${PIDS[@]}"; do
    for _ in $(seq 50); do kill -0 "$p" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$p" 2>/dev/null || true
  done
  # the servers' logs stay beside the recording when it is kept
  [ $KEEP = 1 ] && cp "$TMP"/*.log "$DATA/" 2>/dev/null
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# Thousands of viewers' connections on both servers, and vantrel-web's
# three descriptors kept for every media request (see step below): the
# system's most as root, else the hard limit.
ulimit -n "$(cat /proc/sys/fs/nr_open)" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
export GST_PLUGIN_PATH=$BUILD/src
export GST_REGISTRY_1_0=$TMP/registry.bin
export GST_DEBUG=${GST_DEBUG:-0}
START=$(date +%s)
log () { echo "# $*" >&2; }
field () { tr ' ' '\n' | sed -n "s/^$1=//p" | head -1; }
ratio () { $PY -c 'import sys
try: a,b=float(sys.argv[1]),float(sys.argv[2])
except ValueError: a,b=0,0
print("%.2f" % (a/b) if b > 0 else "-")' "$1" "$2"; }
url_of () {   # LOG PID -> the URL that server printed
  for _ in $(seq 100); do
    kill -0 "$2" 2>/dev/null || break
    u=$(sed -n 's|^.*listening on \(http://[^ ]*/\)$|\1|p' "$1" | head -1)
    [ -n "$u" ] && { echo "$u"; return 0; }
    sleep 0.1
  done
  echo "web-bench: no server URL:" >&2; cat "$1" >&2; return 1
}

# The recording: one hour of 6 s blocks.
ROOT=$DATA/root
REC=$ROOT/bench/hour
if [ ! -f "$REC/index.sqlite3" ] || [ "$(ls "$REC/blocks" | wc -l)" != "$BLOCKS" ]; then
  log "recording $MINUTES min ($BLOCKS blocks of 6 s, H.264)"
  rm -rf "$REC"
  timeout 900 "$BUILD/tools/cairn-record" --root "$ROOT" --disk bench --recording hour \
    --codec h264 --blocks "$BLOCKS" --seconds 6 --start 2027-01-02T08:00:00Z \
    --jobs 4 --quiet
fi

# The servers: the static one first (vantrel-web lets the seek page, which
# the static server serves, read it across origins).
STATIC=$TMP/static
mkdir -p "$STATIC/hour"
cp "$HLS_JS" "$STATIC/hls.mjs"
cp "$HERE/web-seek.html" "$STATIC/seek.html"
# Each start logs to a file of its own (static-N.log, web-N.log).
STARTS=0
start_static () {
  STATIC_LOG=$TMP/static-$((++STARTS)).log
  $PY "$HERE/static_server.py" "$STATIC" >"$STATIC_LOG" 2>&1 &
  STATIC_PID=$!; PIDS+=("$STATIC_PID")
  SURL=$(url_of "$STATIC_LOG" "$STATIC_PID")
  STATIC_PL=${SURL}hour/index.m3u8
}
start_web () {
  WEB_LOG=$TMP/web-$((++STARTS)).log
  # shellcheck disable=SC2086
  "$BUILD/tools/vantrel-web" --root "$ROOT" --port 0 --cors "${SURL%/}" ${WEB_ARGS:-} \
    >"$WEB_LOG" 2>&1 &
  WEB_PID=$!; PIDS+=("$WEB_PID")
  WURL=$(url_of "$WEB_LOG" "$WEB_PID")
  BASE=${WURL}api/v1/recordings/bench/hour/
  WEB_PL=${BASE}index.m3u8
}
stop () {   # PID: ends a server, within a bound
  kill -TERM "$1" 2>/dev/null || true
  for _ in $(seq 100); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -KILL "$1" 2>/dev/null || true
}
start_static
start_web

# The first playlist builds the recording's plan (a scan of its frames).
PLAN_MS=$(curl -sf --max-time 120 -o "$TMP/first.m3u8" -w '%{time_total}' "$WEB_PL" |
  $PY -c 'import sys; print("%.0f" % (float(sys.stdin.read()) * 1000))')
AGAIN_MS=$(curl -sf --max-time 60 -o /dev/null -w '%{time_total}' "$WEB_PL" |
  $PY -c 'import sys; print("%.1f" % (float(sys.stdin.read()) * 1000))')
log "first playlist (the plan) $PLAN_MS ms, again $AGAIN_MS ms"
log "cutting every segment into $STATIC/hour"
CUT=$(timeout 600 $BENCH precut "$WEB_PL" "$STATIC/hour"); log "$CUT"

has () { case " $PARTS " in *" $1 "*) return 0;; esac; return 1; }
S1=; S2=; S3=

# 1. Seeks on the page.
has seek && log "seeks: $SEEKS in $ROUNDS rounds"
has seek && S1=$(timeout 900 $BENCH seek "${SURL}seek.html" "$WEB_PL" "$STATIC_PL" "$SEEKS" 17 "$ROUNDS")
log "$S1"
SEEK_WEB=$(echo "$S1" | field web_ms); SEEK_ST=$(echo "$S1" | field static_ms)

# 2. Making a segment.
has segments && log "segments: $SEGMENTS"
has segments && S2=$(timeout 900 $BENCH segments "$BASE" "$WEB_LOG" "$REC/blocks" "$SEGMENTS" 23)
log "$S2"
SEG_SRV=$(echo "$S2" | field server_ms); SEG_CLI=$(echo "$S2" | field client_ms)
SEG_GI=$(echo "$S2" | field gi_ms); SEG_NET=$(echo "$S2" | field launch_net_ms)
SEG_LAUNCH=$(echo "$S2" | field launch_ms); SEG_EMPTY=$(echo "$S2" | field empty_ms)

# 3. A clip of CLIP_BLOCKS blocks from block FIRST (the blocks' own times).
FIRST=$(( BLOCKS >= 100 + CLIP_BLOCKS ? 100 : 0 ))
FROM=$((FIRST * 6)); TO=$(((FIRST + CLIP_BLOCKS) * 6))
has clip && log "clip: $FROM s to $TO s, $CLIP_RUNS runs"
has clip && S3=$(timeout 900 $BENCH clip "${BASE}clip.mp4?from=$FROM&to=$TO" "$REC/blocks" "$FIRST" \
  "$CLIP_BLOCKS" "$CLIP_RUNS")
log "$S3"
CLIP_MB=$(echo "$S3" | field clip_mb_s); FF_MB=$(echo "$S3" | field ffmpeg_mb_s)
CLIP_MS=$(echo "$S3" | field clip_ms); FF_MS=$(echo "$S3" | field ffmpeg_ms)

# 4. Viewers held at real time: the two servers step by step in turn, each
# until more than 1 % of its segments miss (a failed step is tried once
# more), within one time budget.
declare -A CPU_AT
# Every step on a server started for it: vantrel-web keeps three file
# descriptors (and about 26 KB) of every media request it has served
# (its reader's pipeline is never freed), so a server that has served the
# steps before would run out of descriptors, not of time; the static
# server is started anew too, alike.  The plan is made before the step.
step () {   # NAME N -> 0 when held
  local L m url pid
  for _ in 1 2; do
    if [ "$1" = web ]; then
      stop "$WEB_PID"; start_web; url=$WEB_PL; pid=$WEB_PID
      curl -sf --max-time 120 -o /dev/null "$url"
    else
      stop "$STATIC_PID"; start_static; url=$STATIC_PL; pid=$STATIC_PID
    fi
    L=$(timeout $((VIEW_SEGMENTS * 20 + 200)) $BENCH viewers "$url" "$2" "$VIEW_SEGMENTS" "$2" "$pid" ||
        echo "viewers=$2 miss_pct=100 first_error='client failed'")
    log "viewers $1: $L"
    m=$(echo "$L" | field miss_pct)
    CPU_AT[$1,$2]=$(echo "$L" | field server_cpu_pct)
    $PY -c 'import sys; sys.exit(0 if float(sys.argv[1]) <= 1.0 else 1)' "${m:-100}" && return 0
  done
  return 1
}
N_WEB=0; N_ST=0; NOTE_WEB=""; NOTE_ST=""; GO_WEB=1; GO_ST=1
CAP_START=$(date +%s)
has viewers || STEPS=
for k in $STEPS; do
  [ $GO_WEB = 1 ] || [ $GO_ST = 1 ] || break
  if [ $(( $(date +%s) - CAP_START )) -gt "$BUDGET_S" ]; then
    [ $GO_WEB = 1 ] && NOTE_WEB="time budget reached before $k"
    [ $GO_ST = 1 ] && NOTE_ST="time budget reached before $k"
    GO_WEB=0; GO_ST=0; break
  fi
  if [ $GO_WEB = 1 ]; then
    if step web "$k"; then N_WEB=$k; else GO_WEB=0; NOTE_WEB="$k missed"; fi
  fi
  if [ $GO_ST = 1 ]; then
    if step static "$k"; then N_ST=$k; else GO_ST=0; NOTE_ST="$k missed"; fi
  fi
done
[ $GO_WEB = 1 ] && [ -z "$NOTE_WEB" ] && NOTE_WEB="every step held"
[ $GO_ST = 1 ] && [ -z "$NOTE_ST" ] && NOTE_ST="every step held"
N_BOTH=$(( N_WEB < N_ST ? N_WEB : N_ST ))

SEG_S=$(echo "$S2" | field segment_s)
{
  echo "vantrel-web benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs visible, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "recording: $MINUTES min, $BLOCKS blocks of 6 s, H.264 320x240 30 fps (cairn-record --codec h264), segments of $SEG_S s"
  echo "first playlist (the plan's scan) $PLAN_MS ms, later ones $AGAIN_MS ms; pre-cut: $CUT"
  echo
  echo "| figure | vantrel-web | floor | ratio | target |"
  echo "|---|---|---|---|---|"
  echo "| seek on the page to the first new frame shown (median of $(echo "$S1" | field seeks), paused, random targets) | $SEEK_WEB ms | $SEEK_ST ms (pre-cut, static server) | $(ratio "$SEEK_WEB" "$SEEK_ST")× | ≤ 1.5× |"
  echo "| making one segment, server's time (median of $(echo "$S2" | field server_n)) | $SEG_SRV ms | $SEG_GI ms (remux of its block, pipelines in one process) | $(ratio "$SEG_SRV" "$SEG_GI")× | ≤ 1.5× |"
  echo "| the same | $SEG_SRV ms | $SEG_NET ms (gst-launch $SEG_LAUNCH ms less an empty one's $SEG_EMPTY ms) | $(ratio "$SEG_SRV" "$SEG_NET")× | ≤ 1.5× |"
  echo "| clip download, $CLIP_BLOCKS blocks ($(( CLIP_BLOCKS * 6 )) s), median of $CLIP_RUNS | $CLIP_MB MB/s ($CLIP_MS ms) | $FF_MB MB/s ($FF_MS ms, ffmpeg -f concat -c copy) | $(ratio "$CLIP_MB" "$FF_MB")× | ≥ 1.0× |"
  echo "| HLS viewers held at real time (≤ 1 % of segments late) | $N_WEB ($NOTE_WEB) | $N_ST ($NOTE_ST; static server) | $(ratio "$N_WEB" "$N_ST")× | ≥ 0.8× |"
  echo "| server CPU at $N_BOTH viewers, % of a core | ${CPU_AT[web,$N_BOTH]:-0} | ${CPU_AT[static,$N_BOTH]:-0} | $(ratio "${CPU_AT[web,$N_BOTH]:-0}" "${CPU_AT[static,$N_BOTH]:-0}")× | |"
  echo
  echo "seek, from the seek (medians): the fragment asked for / its first byte / its last: vantrel-web $(echo "$S1" | field web_asked_ms) / $(echo "$S1" | field web_first_byte_ms) / $(echo "$S1" | field web_loaded_ms) ms, static $(echo "$S1" | field static_asked_ms) / $(echo "$S1" | field static_first_byte_ms) / $(echo "$S1" | field static_loaded_ms) ms; slowest seek $(echo "$S1" | field web_max_ms) / $(echo "$S1" | field static_max_ms) ms"
  echo "segment client time $SEG_CLI ms; viewer steps: $(echo $STEPS | tr ' ' ','), $VIEW_SEGMENTS segments each; $(( $(date +%s) - START )) s in all"
} | tee ${OUT:+"$OUT"}
