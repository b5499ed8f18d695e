#!/bin/bash
# vantrel-serve against its floor, in one run on one server:
#
#   rtsp://.../disk/rec   a recording of 10 blocks of 2 s (VP8 + Opus)
#   rtsp://.../floor      one 12 s Matroska file made by the same recorder
#                         with the same settings, served by --floor-file
#                         through filesrc ! matroskademux (no element)
#
# Measures, with the raw RTSP client bench/serve_client.py (RTP over TCP
# interleaved):
#   - PLAY to the first RTP packet: median of N sessions each, alternating
#     between the two paths; once as an ordinary client (delayed ACKs),
#     once with TCP_QUICKACK, which leaves out the client's delayed ACK,
#     and once backwards (Scale -1 from 8 s);
#   - server CPU per client at real time: K clients playing S seconds at
#     once, the server's utime + stime over K x S (median of R rounds);
#   - the most clients held at real time: K raised step by step until a
#     client falls behind (a packet more than 1 s late against its RTP
#     time, a stream that stops before the end of the range, more than one
#     video frame of the range missing, or a failed set-up); a failed step
#     is tried once more before it counts.  These three run on a server
#     without admission (--max-late-ms 0): what the machine holds.
#   - admission: a server as it runs by default, having learnt its CPU per
#     session from a round of CPU_K clients, offered 1.5 x the floor's
#     most clients at once on the recording: how many it admits, how many
#     of those are held at real time (all, to pass), how many it refuses
#     with 503;
#   - sessions without their end: HOG_RUNS runs of 4 clients each on the
#     server without admission while CPU hogs (two per CPU) take its CPUs:
#     a stream that stops before the end of its range.
#
# The server runs on SERVER_CPUS (taskset; default 0,1, a small
# recorder's two cores), the clients on the other CPUs, so that what is
# measured is the server's capacity, not the clients' share of the same
# cores.
#
# Usage: bench/serve-bench.sh [BUILDDIR]   (default: build)
# Env:   OUT=FILE also writes the table there; FIRST_N, CPU_K, CPU_ROUNDS,
#        SECONDS_PLAYED, STEPS (the client counts to try), BUDGET_S (stop
#        raising the client count after this many seconds of that part;
#        default 400), SERVER_CPUS, HOG_RUNS (default 20); SMOKE=1: a
#        scaled-down run of every part that checks it runs and prints its
#        figures (CI), not any speed.
set -euo pipefail

HERE=$(cd "$(dirname "$0")" && pwd)
BUILD=$(cd "${1:-$HERE/../build}" && pwd)
if [ "${SMOKE:-0}" = 1 ]; then
  FIRST_N=${FIRST_N:-3}; CPU_K=${CPU_K:-2}; CPU_ROUNDS=${CPU_ROUNDS:-1}
  SECONDS_PLAYED=${SECONDS_PLAYED:-3}; STEPS=${STEPS:-"2 4"}; HOG_RUNS=${HOG_RUNS:-2}
  BUDGET_S=${BUDGET_S:-120}
fi
FIRST_N=${FIRST_N:-20}
CPU_K=${CPU_K:-8}
CPU_ROUNDS=${CPU_ROUNDS:-3}
PLAYED=${SECONDS_PLAYED:-10}
STEPS=${STEPS:-"16 32 64 128 192 256 320 384 448 512 640 768"}
BUDGET_S=${BUDGET_S:-400}
HOG_RUNS=${HOG_RUNS:-20}
SERVER_CPUS=${SERVER_CPUS:-0,1}
PY=/usr/bin/python3
CLIENT=$HERE/serve_client.py

for t in tools/vantrel-serve tools/cairn-record src/libgstvantrel.so; do
  [ -e "$BUILD/$t" ] || { echo "serve-bench: $BUILD/$t missing (build first)" >&2; exit 2; }
done

TMP=$(mktemp -d /tmp/serve-bench.XXXXXX)
SERVER_PID=
cleanup () {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
  fi
  rm -rf "$TMP"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

export GST_PLUGIN_PATH=$BUILD/src
export GST_REGISTRY_1_0=$TMP/registry.bin
export VIDEO_FPS=30     # cairn-record's default rate, checked by the client
START=$(date +%s)

# The fixtures: same source, size, rate, codecs and key frame interval.
rec () { timeout 120 "$BUILD/tools/cairn-record" --root "$TMP/root" --disk disk -q "$@"; }
rec --recording rec --blocks 10 --seconds 2 --audio --clone
rec --recording floorsrc --blocks 1 --seconds 12 --audio
FLOOR=$TMP/root/disk/floorsrc/blocks/00000.mkv
[ -f "$FLOOR" ] || { echo "serve-bench: no floor file" >&2; exit 1; }

MAX_STEP=$(for s in $STEPS; do echo "$s"; done | sort -n | tail -1)
# The clients' CPUs: all the process may use but the server's.
CLIENT_CPUS=$($PY -c '
import os, sys
srv = set()
for part in sys.argv[1].split(","):
    a, _, b = part.partition("-")
    srv.update(range(int(a), int(b or a) + 1))
rest = sorted(os.sched_getaffinity(0) - srv) or sorted(os.sched_getaffinity(0))
print(",".join(map(str, rest)))' "$SERVER_CPUS")
NSRV=$(taskset -c "$SERVER_CPUS" nproc)

# start_server LOG ARGS...: a server on SERVER_CPUS; sets SERVER_PID, PORT.
start_server () {
  local log=$1; shift
  taskset -c "$SERVER_CPUS" "$BUILD/tools/vantrel-serve" --root "$TMP/root" --port 0 \
      --max-sessions $((MAX_STEP * 2 + 16)) --floor-file "$FLOOR" "$@" >"$log" 2>&1 &
  SERVER_PID=$!
  PORT=
  for _ in $(seq 100); do
    PORT=$(sed -n 's|^listening on rtsp://[^:]*:\([0-9]*\)/$|\1|p' "$log")
    [ -n "$PORT" ] && break
    kill -0 "$SERVER_PID" 2>/dev/null || break
    sleep 0.1
  done
  [ -n "$PORT" ] || { echo "serve-bench: server did not start:" >&2; cat "$log" >&2; exit 1; }
  REC=rtsp://127.0.0.1:$PORT/disk/rec
  FLR=rtsp://127.0.0.1:$PORT/floor
}
stop_server () {
  if [ -n "$SERVER_PID" ] && kill -0 "$SERVER_PID" 2>/dev/null; then
    kill -TERM "$SERVER_PID" 2>/dev/null || true
    for _ in $(seq 50); do kill -0 "$SERVER_PID" 2>/dev/null || break; sleep 0.1; done
    kill -KILL "$SERVER_PID" 2>/dev/null || true
    wait "$SERVER_PID" 2>/dev/null || true
  fi
  SERVER_PID=
}

# What the machine holds: no admission.
start_server "$TMP/server.log" --max-late-ms 0

field () { tr ' ' '\n' | sed -n "s/^$1=//p" | head -1; }
median () { $PY -c 'import sys,statistics; v=[float(x) for x in sys.argv[1:]]; print("%.2f" % statistics.median(v))' "$@"; }
ratio () { $PY -c 'import sys; a,b=float(sys.argv[1]),float(sys.argv[2]); print("%.2f" % (a/b) if b > 0 else "-")' "$1" "$2"; }
log () { echo "# $*" >&2; }

# Warm-up: one session each (caches, the registry).
CL="taskset -c $CLIENT_CPUS $PY $CLIENT"
timeout 60 $CL first 1 "$REC" "$FLR" >/dev/null

# 1. PLAY to the first RTP packet.
log "PLAY to first packet, $FIRST_N sessions each"
F1=$(timeout 180 $CL first "$FIRST_N" "$REC" "$FLR")
F2=$(QUICKACK=1 timeout 180 $CL first "$FIRST_N" "$REC" "$FLR")
F3=$(FIRST_SCALE=-1 FIRST_RANGE=npt=8-0 timeout 180 $CL first "$FIRST_N" "$REC" "$FLR")
echo "$F1" >&2; echo "$F2" >&2; echo "$F3" >&2
BFIRST_REC=$(echo "$F3" | grep "url=$REC " | field median_ms)
BFIRST_FLR=$(echo "$F3" | grep "url=$FLR " | field median_ms)
FIRST_REC=$(echo "$F1" | grep "url=$REC " | field median_ms)
FIRST_FLR=$(echo "$F1" | grep "url=$FLR " | field median_ms)
QFIRST_REC=$(echo "$F2" | grep "url=$REC " | field median_ms)
QFIRST_FLR=$(echo "$F2" | grep "url=$FLR " | field median_ms)

# 2. CPU per client at real time.
load () {   # URL K [SECONDS] -> one result line (or a failure line)
  timeout $((${3:-$PLAYED} + 240)) $CL load "$1" "$2" "${3:-$PLAYED}" "$SERVER_PID" ||
    echo "clients=$2 held=0 admitted=0 refused=0 unended=0 errors=$2 first_error='client failed or timed out'"
}
CPU_REC_V=(); CPU_FLR_V=()
for r in $(seq "$CPU_ROUNDS"); do
  for u in "$REC" "$FLR"; do
    L=$(load "$u" "$CPU_K"); log "cpu round $r $u: $L"
    [ "$(echo "$L" | field held)" = "$CPU_K" ] || log "WARNING: not every client held in the CPU round"
    v=$(echo "$L" | field cpu_pct_per_client)
    if [ "$u" = "$REC" ]; then CPU_REC_V+=("${v:-0}"); else CPU_FLR_V+=("${v:-0}"); fi
  done
done
CPU_REC=$(median "${CPU_REC_V[@]}")
CPU_FLR=$(median "${CPU_FLR_V[@]}")

# 3. The most clients held at real time: the two paths step by step in
# turn, each until it fails, within one time budget for both.
declare -A STEP_CPU
step () {   # URL K -> 0 when all K were held (a failed step is tried twice)
  local L h
  for _ in 1 2; do
    L=$(load "$1" "$2"); log "capacity $1: $L"
    h=$(echo "$L" | field held)
    if [ "${h:-0}" = "$2" ]; then
      STEP_CPU[$1,$2]=$(echo "$L" | field cpu_pct_per_client)
      return 0
    fi
  done
  LAST_HELD=${h:-0}
  return 1
}
N_REC=0; N_FLR=0; NOTE_REC=""; NOTE_FLR=""; GO_REC=1; GO_FLR=1
CAP_START=$(date +%s)
for k in $STEPS; do
  [ $GO_REC = 1 ] || [ $GO_FLR = 1 ] || break
  if [ $(( $(date +%s) - CAP_START )) -gt "$BUDGET_S" ]; then
    [ $GO_REC = 1 ] && NOTE_REC="(time budget reached before $k; >= $N_REC)"
    [ $GO_FLR = 1 ] && NOTE_FLR="(time budget reached before $k; >= $N_FLR)"
    GO_REC=0; GO_FLR=0; break
  fi
  if [ $GO_REC = 1 ]; then
    if step "$REC" "$k"; then N_REC=$k; else GO_REC=0; NOTE_REC="($k: $LAST_HELD held)"; fi
  fi
  if [ $GO_FLR = 1 ]; then
    if step "$FLR" "$k"; then N_FLR=$k; else GO_FLR=0; NOTE_FLR="($k: $LAST_HELD held)"; fi
  fi
done
[ $GO_REC = 1 ] && NOTE_REC="(every step held; >= $N_REC)"
[ $GO_FLR = 1 ] && NOTE_FLR="(every step held; >= $N_FLR)"
CAP_REC="$N_REC $NOTE_REC"; CAP_FLR="$N_FLR $NOTE_FLR"
N_BOTH=$(( N_REC < N_FLR ? N_REC : N_FLR ))
CPU_BIG_REC=${STEP_CPU[$REC,$N_BOTH]:-0}; CPU_BIG_FLR=${STEP_CPU[$FLR,$N_BOTH]:-0}

# The server must have torn every session down.
sleep 3
LEFT=$(grep -o 'active=[0-9]*' "$TMP/server.log" | tail -1)
THREADS=$(ls "/proc/$SERVER_PID/task" | wc -l)

# 5. Sessions without their end under CPU hogs on the server's CPUs.
log "sessions under CPU hogs, $HOG_RUNS runs of 4 clients"
UNENDED=0; HOG_SESSIONS=0; HOG_LATE=0
for r in $(seq "$HOG_RUNS"); do
  HOGS=()
  for c in $(seq $((2 * NSRV))); do
    taskset -c "$SERVER_CPUS" sh -c 'while :; do :; done' & HOGS+=($!)
  done
  L=$(load "$REC" 4 4); log "hog run $r: $L"
  for h in "${HOGS[@]}"; do kill "$h" 2>/dev/null || true; wait "$h" 2>/dev/null || true; done
  u=$(echo "$L" | field unended); e=$(echo "$L" | field errors); h=$(echo "$L" | field held)
  # a run that failed as a whole counts all its sessions as without their end
  [ -n "$u" ] || u=4
  [ "$(echo "$L" | field admitted)" = 0 ] && u=4
  UNENDED=$((UNENDED + u)); HOG_SESSIONS=$((HOG_SESSIONS + 4)); HOG_LATE=$((HOG_LATE + 4 - ${h:-0}))
done
stop_server

# 4. Admission: the server as it runs by default, offered 1.5 x the
# floor's most clients on the recording.
start_server "$TMP/server-admission.log"
K_OFFER=$(( (N_FLR > 0 ? N_FLR : 4) * 3 / 2 ))
L=$(load "$REC" "$CPU_K"); log "admission warm-up (learns its CPU per session): $L"
sleep 3
ADM=$(load "$REC" "$K_OFFER"); log "admission, $K_OFFER offered: $ADM"
ADM_ADMITTED=$(echo "$ADM" | field admitted); ADM_HELD=$(echo "$ADM" | field held)
ADM_REFUSED=$(echo "$ADM" | field refused); ADM_ERRORS=$(echo "$ADM" | field errors)
ADM_OTHER=$(( ${ADM_ERRORS:-0} - ${ADM_REFUSED:-0} ))
ADM_LATE=$(echo "$ADM" | field max_late_s)
WHY=$(grep -o '503 Service Unavailable ([^)]*)' "$TMP/server-admission.log" | head -1 || true)
stop_server
if [ "${ADM_HELD:-0}" = "${ADM_ADMITTED:-x}" ] && [ "$ADM_OTHER" -le 0 ]; then
  ADM_VERDICT="every admitted client held, the rest refused with 503"
else
  ADM_VERDICT="NOT MET: $(( ${ADM_ADMITTED:-0} - ${ADM_HELD:-0} )) admitted clients not held, $ADM_OTHER other errors"
fi

{
  echo "vantrel-serve benchmark, $(date -u +%Y-%m-%dT%H:%M:%SZ), $(nproc) CPUs visible, load $(cut -d' ' -f1-3 /proc/loadavg)"
  echo "recording: 10 blocks x 2 s, VP8 320x240 30 fps + Opus; floor: one 12 s file, same settings, filesrc ! matroskademux ! multiqueue"
  echo "RTP over TCP interleaved, ranges npt=0-$PLAYED for the load tests"
  echo
  printf "%-52s %12s %12s %10s\n" "metric" "recording" "floor" "rec/floor"
  printf "%-52s %12s %12s %10s\n" "PLAY to first RTP packet, ms (median of $FIRST_N)" \
      "$FIRST_REC" "$FIRST_FLR" "$(ratio "$FIRST_REC" "$FIRST_FLR")"
  printf "%-52s %12s %12s %10s\n" "  same, client with TCP_QUICKACK, ms" \
      "$QFIRST_REC" "$QFIRST_FLR" "$(ratio "$QFIRST_REC" "$QFIRST_FLR")"
  printf "%-52s %12s %12s %10s\n" "  same, backwards (Scale -1, npt=8-0), ms" \
      "$BFIRST_REC" "$BFIRST_FLR" "$(ratio "$BFIRST_REC" "$BFIRST_FLR")"
  printf "%-52s %12s %12s %10s\n" "server CPU per client at real time, % of a core" \
      "$CPU_REC" "$CPU_FLR" "$(ratio "$CPU_REC" "$CPU_FLR")"
  printf "%-52s %12s %12s %10s\n" "  (K=$CPU_K clients x ${PLAYED} s, median of $CPU_ROUNDS rounds)" "" "" ""
  printf "%-52s %12s %12s %10s\n" "  same at K=$N_BOTH clients (the capacity step)" \
      "$CPU_BIG_REC" "$CPU_BIG_FLR" "$(ratio "$CPU_BIG_REC" "$CPU_BIG_FLR")"
  printf "%-52s %12s %12s %10s\n" "most clients held at real time" \
      "$N_REC" "$N_FLR" "$(ratio "$N_REC" "$N_FLR")"
  echo "  steps tried: $(echo $STEPS | tr ' ' ',')"
  echo "  recording: ${CAP_REC#* }"
  echo "  floor:     ${CAP_FLR#* }"
  printf "%-52s %12s\n" "admission: clients offered (1.5 x the floor's most)" "$K_OFFER"
  printf "%-52s %12s\n" "  admitted" "$ADM_ADMITTED"
  printf "%-52s %12s\n" "  admitted and held at real time" "$ADM_HELD"
  printf "%-52s %12s\n" "  refused with 503" "$ADM_REFUSED"
  printf "%-52s %12s\n" "  latest packet of a client, s" "$ADM_LATE"
  echo "  $ADM_VERDICT"
  if [ -n "$WHY" ]; then echo "  first refusal: $WHY"; fi
  printf "%-52s %12s\n" "sessions without their end under CPU hogs" "$UNENDED of $HOG_SESSIONS"
  echo "  ($HOG_RUNS runs of 4 clients x 4 s, $((2 * NSRV)) hogs on the server's CPUs; $HOG_LATE sessions late)"
  echo "server on CPUs $SERVER_CPUS ($NSRV), clients on $CLIENT_CPUS"
  echo "after the run: server log $LEFT, $THREADS server threads; $(( $(date +%s) - START )) s in all"
} | tee ${OUT:+"$OUT"}

# The smoke run checks that every part ran and gave its figures.
if [ "${SMOKE:-0}" = 1 ]; then
  for v in FIRST_REC FIRST_FLR BFIRST_REC BFIRST_FLR CPU_REC CPU_FLR ADM_ADMITTED ADM_HELD ADM_REFUSED; do
    [ -n "${!v}" ] || { echo "serve-bench smoke: no figure for $v" >&2; exit 1; }
  done
  [ "$N_REC" -gt 0 ] && [ "$N_FLR" -gt 0 ] || { echo "serve-bench smoke: no client held" >&2; exit 1; }
fi
