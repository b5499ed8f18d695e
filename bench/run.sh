#!/usr/bin/env bash
# Benchmarks of the vantrel element: makes the recordings, runs every
# measurement of bench/vantrel-bench and prints its tables (medians over
# runs, each figure with its ratio to the baseline of the same run).  A
# program, not a test: it checks no timing.
#
#   bench/run.sh [DIR]
#
# DIR holds the recordings (DIR/bench/bN, kept for the next run); without it
# they go into a temporary directory that is removed at the end.
#
# Environment:
#   BUILD         meson build directory (default: build)
#   PLUGIN_DIR    directory of libgstvantrel.so (default: $BUILD/src)
#   CAIRN_RECORD  the recorder (default: $BUILD/tools/cairn-record)
#   BENCH         the bench program (default: $BUILD/bench/vantrel-bench;
#                 if missing, compiled into the recordings directory)
#   SIZES         block counts (default: 10,100,1000,10000)
#   QUICK=1       one run of everything and 10 seeks of each kind, no
#                 10 000-block recording (a smoke run of about five
#                 minutes: the play at rate 2 of 100 blocks alone takes
#                 100 s per run and source; the trick modes' play at
#                 rate -1, always one run, 200 s per source)
#   BENCH_ARGS    more options for "vantrel-bench report" (see --help)
#                 e.g. BENCH_ARGS="--sections trick" for the trick modes
#                 only (8x and 64x key frames, reverse at -1)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
BUILD=${BUILD:-$top/build}
PLUGIN_DIR=${PLUGIN_DIR:-$BUILD/src}
CAIRN_RECORD=${CAIRN_RECORD:-$BUILD/tools/cairn-record}
SIZES=${SIZES:-10,100,1000,10000}
start=$(date +%s)

if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-bench-XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi

if [ ! -f "$PLUGIN_DIR/libgstvantrel.so" ]; then
  echo "no plugin in $PLUGIN_DIR (set BUILD or PLUGIN_DIR)" >&2
  exit 1
fi
if [ ! -x "$CAIRN_RECORD" ]; then
  echo "no recorder at $CAIRN_RECORD (set BUILD or CAIRN_RECORD)" >&2
  exit 1
fi

if [ -z "${BENCH:-}" ]; then
  BENCH=$BUILD/bench/vantrel-bench
  if [ ! -x "$BENCH" ]; then
    BENCH=$dir/vantrel-bench
    echo "compiling $BENCH" >&2
    g++ -std=c++17 -O2 -o "$BENCH" "$here/vantrel-bench.cc" \
      $(pkg-config --cflags --libs gstreamer-1.0 gstreamer-base-1.0 gio-2.0)
  fi
fi

args=()
if [ "${QUICK:-0}" = 1 ]; then
  [ "$SIZES" = 10,100,1000,10000 ] && SIZES=10,100,1000
  args+=(--reps 1 --reps-large 1 --preroll-reps 1 --stall-runs 1
         --seek-runs 1 --seeks 10 --rate-runs 1 --trick-runs 1)
fi

# Recordings of 2 s blocks, 320x240 at 30 fps: one block encoded and
# hard-linked as all the others.
for n in ${SIZES//,/ }; do
  if [ ! -f "$dir/bench/b$n/index.sqlite3" ] && [ ! -f "$dir/bench/b$n/recording.ini" ]; then
    echo "recording b$n ($n blocks)" >&2
    "$CAIRN_RECORD" --root "$dir" --disk bench --recording "b$n" \
      --blocks "$n" --seconds 2 --clone --quiet
  fi
done
# One block of 200 s (6000 frames): the cost per buffer without switches.
if [ ! -f "$dir/bench/long/index.sqlite3" ] && [ ! -f "$dir/bench/long/recording.ini" ]; then
  echo "recording long (one 200 s block)" >&2
  "$CAIRN_RECORD" --root "$dir" --disk bench --recording long \
    --blocks 1 --seconds 200 --quiet
fi

# One block of 20 s: the bare chain's noise floor next to the 10 blocks of
# the boundary measurement.
if [ ! -f "$dir/bench/single/index.sqlite3" ] && [ ! -f "$dir/bench/single/recording.ini" ]; then
  echo "recording single (one 20 s block)" >&2
  "$CAIRN_RECORD" --root "$dir" --disk bench --recording single \
    --blocks 1 --seconds 20 --quiet
fi

export GST_PLUGIN_PATH=$PLUGIN_DIR
export GST_REGISTRY_1_0=$dir/registry.bin
export GST_DEBUG=${GST_DEBUG:-0}

"$BENCH" report --root "$dir" --disk bench --sizes "$SIZES" \
  "${args[@]}" ${BENCH_ARGS:-}

echo
echo "run.sh took $(( $(date +%s) - start )) s"
