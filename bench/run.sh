#!/usr/bin/env bash
# Benchmarks of the vantrel element: makes the recordings, runs every
# measurement of bench/vantrel-bench and prints its tables (medians over
# runs, each figure with its ratio to its floor measured in the same run)
# and at the end a summary table in Markdown, to paste as it is.  A
# program, not a test: it checks no timing.
#
#   bench/run.sh [DIR]
#
# DIR holds the recordings (DIR/bench/...), kept for the next run; without
# it they go into a temporary directory that is removed at the end.
#
# Environment:
#   BUILD          meson build directory (default: build)
#   PLUGIN_DIR     directory of libgstvantrel.so (default: $BUILD/src)
#   CAIRN_RECORD   the recorder (default: $BUILD/tools/cairn-record)
#   VANTREL_PLAY   the player, for the export (default: $BUILD/tools/vantrel-play)
#   BENCH          the bench program (default: $BUILD/bench/vantrel-bench)
#   SIZES          block counts for the throughput (default: 10,100,1000,10000)
#   PREROLL_SIZES  block counts for the preroll (default: 10,1000,100000)
#   QUICK=1        one run of everything, fewer seeks, no 10 000-block
#                  throughput, the plays at a rate and backwards over 10
#                  blocks rather than 100 (about 4 minutes)
#   SMOKE=1        every section on recordings of 2 blocks, one run each, a
#                  few seeks: checks that everything runs (under a minute);
#                  the bench suite's test (bench/smoke.sh) runs this
#   BENCH_ARGS     more options for "vantrel-bench report" (see --help),
#                  e.g. BENCH_ARGS="--sections seek,decoder" for those only
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
top=$(dirname "$here")
BUILD=${BUILD:-$top/build}
PLUGIN_DIR=${PLUGIN_DIR:-$BUILD/src}
CAIRN_RECORD=${CAIRN_RECORD:-$BUILD/tools/cairn-record}
VANTREL_PLAY=${VANTREL_PLAY:-$BUILD/tools/vantrel-play}
BENCH=${BENCH:-$BUILD/bench/vantrel-bench}
SIZES=${SIZES:-10,100,1000,10000}
PREROLL_SIZES=${PREROLL_SIZES:-10,1000,100000}
# The recordings the other measurements use, by block count.
SEEK_BLOCKS=100 STALL_BLOCKS=10 RATE_BLOCKS=100 MANY_BLOCKS=10 EXPORT_BLOCKS=150
LONG_SECONDS=200
start=$(date +%s)

if [ $# -ge 1 ]; then
  dir=$1
  mkdir -p "$dir"
  dir=$(cd "$dir" && pwd)
else
  dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-bench-XXXXXX")
  trap 'rm -rf "$dir"' EXIT
fi

for f in "$PLUGIN_DIR/libgstvantrel.so" "$CAIRN_RECORD" "$BENCH"; do
  if [ ! -e "$f" ]; then
    echo "no $f (build first: ninja -C $BUILD; or set BUILD)" >&2
    exit 1
  fi
done

args=()
if [ "${SMOKE:-0}" = 1 ]; then
  SIZES=2 PREROLL_SIZES=2
  SEEK_BLOCKS=2 STALL_BLOCKS=2 RATE_BLOCKS=2 MANY_BLOCKS=2 EXPORT_BLOCKS=2
  LONG_SECONDS=4
  args+=(--reps 1 --reps-large 1 --preroll-reps 1 --stall-runs 1
         --seek-runs 1 --seeks 3 --decoder-seeks 4 --decoder-runs 1
         --rate-runs 1 --trick-runs 1 --process-runs 1 --many 4 --many-runs 1
         --export-runs 1 --watchdog 120)
elif [ "${QUICK:-0}" = 1 ]; then
  [ "$SIZES" = 10,100,1000,10000 ] && SIZES=10,100,1000
  RATE_BLOCKS=10
  args+=(--reps 1 --reps-large 1 --preroll-reps 1 --stall-runs 1
         --seek-runs 1 --seeks 10 --decoder-seeks 30 --decoder-runs 1
         --rate-runs 1 --trick-runs 1 --process-runs 1 --many-runs 1
         --export-runs 1)
fi
args+=(--sizes "$SIZES" --preroll-sizes "$PREROLL_SIZES"
       --seek-blocks $SEEK_BLOCKS --stall-blocks $STALL_BLOCKS
       --rate-blocks $RATE_BLOCKS --many-blocks $MANY_BLOCKS
       --export-blocks $EXPORT_BLOCKS --play-tool "$VANTREL_PLAY")

recorded() {
  [ -f "$dir/bench/$1/index.sqlite3" ] || [ -f "$dir/bench/$1/recording.ini" ]
}

# Recordings of 2 s blocks, 320x240 at 30 fps: one block encoded and
# hard-linked as all the others.
for n in $(echo "${SIZES//,/ } ${PREROLL_SIZES//,/ } $SEEK_BLOCKS $STALL_BLOCKS \
    $RATE_BLOCKS $MANY_BLOCKS $EXPORT_BLOCKS" | tr ' ' '\n' | sort -un); do
  if ! recorded "b$n"; then
    echo "recording b$n ($n blocks)" >&2
    "$CAIRN_RECORD" --root "$dir" --disk bench --recording "b$n" \
      --blocks "$n" --seconds 2 --clone --quiet
  fi
done
# One file of the same frames as bN: its blocks joined without re-encoding
# (the same key frames), the floor of the whole process, of the seeks
# through a decoder and of the many playbacks.
for n in $(echo "$SEEK_BLOCKS $MANY_BLOCKS" | tr ' ' '\n' | sort -un); do
  out=$dir/bench/cat$n/blocks/00000.mkv
  if [ ! -s "$out" ]; then
    echo "joining b$n into one file" >&2
    mkdir -p "$(dirname "$out")"
    GST_REGISTRY_1_0=$dir/registry-join.bin timeout 300 gst-launch-1.0 -q \
      splitmuxsrc location="$dir/bench/b$n/blocks/*.mkv" ! matroskamux ! \
      filesink location="$out.part" >/dev/null
    mv "$out.part" "$out"
  fi
done
# One long block (6000 frames): the cost per frame without switches; one
# block as long as the boundary measurement's recording: the bare chain's
# noise floor next to it.
for made in "long 1 $LONG_SECONDS" "single 1 $((STALL_BLOCKS * 2))"; do
  set -- $made
  if ! recorded "$1"; then
    echo "recording $1 (one $3 s block)" >&2
    "$CAIRN_RECORD" --root "$dir" --disk bench --recording "$1" \
      --blocks "$2" --seconds "$3" --quiet
  fi
done

export GST_PLUGIN_PATH=$PLUGIN_DIR
export GST_REGISTRY_1_0=$dir/registry.bin
export GST_DEBUG=${GST_DEBUG:-0}

# shellcheck disable=SC2086
"$BENCH" report --root "$dir" --disk bench "${args[@]}" ${BENCH_ARGS:-}

echo
echo "run.sh took $(( $(date +%s) - start )) s"
