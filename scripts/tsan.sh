#!/usr/bin/env bash
# Runs the element's test programs under ThreadSanitizer and counts the
# reports.  Slow (the whole GStreamer stack runs under TSan), so not part of
# CI; run it after a change to threads or locks.
#
#   ./scripts/tsan.sh                 the default programs below
#   ./scripts/tsan.sh stress seek     only these (names as in tests/meson.build)
#
#   BUILD=dir              build directory (default: build-tsan)
#   JOBS=n                 programs run at the same time (default 1; 2 at most
#                          on a small machine, timing tests suffer under load)
#   TIMEOUT_MULTIPLIER=n   each program's meson timeout times n (default 4)
#
# Ends with a table: per program the number of reports, how many have a frame
# of ours (src/, cairn/, tests/, tools/) in the stacks the report is about,
# and the program's exit status; above it every report of ours once, with its
# stacks.  Exits 1 if any report has a frame of ours, 2 if the build fails.
# The reports are in BUILD/tsan-logs/PROGRAM/tsan.PID, the test output in
# BUILD/tsan-logs/PROGRAM.log.
#
# How the run is set up, and why:
# - GST_REGISTRY_FORK=no: the plugin scanner is not built with TSan and cannot
#   load the TSan build of the plugin; it would write the plugin into the
#   registry as failed.  The registry is made once, in-process, before the
#   programs run and copied to each program's own registry file (the first
#   scan loads every plugin of the system, whose reports are kept apart in
#   BUILD/tsan-logs/registry/).
# - LD_PRELOAD of libtsan and tests/tsan/gmutex-shim.c: GLib's GMutex is a
#   futex TSan cannot see; without the shim every access that a GStreamer or
#   index lock orders is reported as a race (and so is a type's set-up, which
#   g_once_init_leave() publishes).  tests/tsan/shim-check.c shows first that
#   the shim works and hides no race.
# - ignore_noninstrumented_modules=1: the memory accesses of libc calls made
#   by GLib and GStreamer (malloc, free, memcpy, ...) are ignored, their
#   pthread synchronisation is kept; our code stays fully checked.
# - detect_deadlocks=0: once the shim makes the object locks visible,
#   GStreamer's own locking (object locks taken in either order, by design,
#   around its pads and bins) gives a thousand and more lock-order reports per
#   run, all inside GStreamer, which drown everything else.  Races are still
#   checked; lock order is not.
# - exitcode=0 and log_path: a process with reports exits as it would without
#   TSan, so a test that runs the recorder (a TSan build too) sees the
#   recorder's own exit status; the reports of every process go to files and
#   are counted here, the recorder's with the program that ran it.
# - VANTREL_TEST_SANITIZED=1: the tests scale their watchdogs and workloads.
set -uo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
./scripts/deps.sh || exit 2

BUILD=${BUILD:-build-tsan}
JOBS=${JOBS:-1}
TIMEOUT_MULTIPLIER=${TIMEOUT_MULTIPLIER:-4}
if [ $# -gt 0 ]; then
  programs=("$@")
else
  programs=(element stress control seek streams playback trick follow uri
    vantrel_play serve)
fi

setup_args=(-Db_sanitize=thread -Db_lundef=false)
if [ -f "$BUILD/build.ninja" ]; then
  meson setup --reconfigure "$BUILD" "${setup_args[@]}" >/dev/null || exit 2
else
  rm -rf "$BUILD"
  meson setup "$BUILD" "${setup_args[@]}" >/dev/null || exit 2
fi
ninja -C "$BUILD" || exit 2
BUILD=$(cd "$BUILD" && pwd)

mkdir -p "$BUILD/tsan"
SHIM=$BUILD/tsan/libgmutex-shim.so
# shellcheck disable=SC2046
${CC:-cc} -shared -fPIC -O2 -g -Wall -o "$SHIM" tests/tsan/gmutex-shim.c \
    $(pkg-config --cflags glib-2.0) -ldl || exit 2
LIBTSAN=$(ldd "$BUILD/tests/test-element" | awk '/libtsan/ { print $3 }')
if [ ! -f "$LIBTSAN" ]; then
  echo "tsan.sh: $BUILD/tests/test-element is not linked with libtsan" >&2
  exit 2
fi

# The shim sees what a GMutex, a GCond and g_once_init_leave() order and
# hides nothing else: no report for a counter under a GMutex (nor for the
# hand-offs), one for the same counter without it.
# shellcheck disable=SC2046
${CC:-cc} -fsanitize=thread -O1 -g -Wall -o "$BUILD/tsan/shim-check" \
    tests/tsan/shim-check.c $(pkg-config --cflags --libs glib-2.0) || exit 2
for mode in ordered racy; do
  reports=$(TSAN_OPTIONS="ignore_noninstrumented_modules=1 exitcode=0" \
    LD_PRELOAD="$LIBTSAN $SHIM" timeout 60 "$BUILD/tsan/shim-check" "$mode" 2>&1 |
    grep -c '^WARNING: ThreadSanitizer')
  if { [ "$mode" = ordered ] && [ "$reports" -ne 0 ]; } ||
      { [ "$mode" = racy ] && [ "$reports" -ne 1 ]; }; then
    echo "tsan.sh: shim-check $mode gives $reports reports; the GMutex shim" \
      "does not work here" >&2
    exit 2
  fi
done

OUT=$BUILD/tsan-logs
rm -rf "$OUT"
mkdir -p "$OUT"

# Each program's command, environment and timeout as meson would run it.
meson introspect "$BUILD" --tests > "$OUT/tests.json" || exit 2
test_field() {  # test_field NAME cmd|timeout|env
  python3 - "$OUT/tests.json" "$1" "$2" <<'EOF'
import json, sys
tests = {t["name"]: t for t in json.load(open(sys.argv[1]))}
t = tests.get(sys.argv[2])
if t is None:
    sys.exit("tsan.sh: no test named %s" % sys.argv[2])
if sys.argv[3] == "cmd":
    print("\n".join(t["cmd"]))
elif sys.argv[3] == "timeout":
    print(t["timeout"] or 300)
else:
    print("\n".join("%s=%s" % kv for kv in sorted(t["env"].items())))
EOF
}

tsan_options() {  # tsan_options LOG_PREFIX
  echo "halt_on_error=0 exitcode=0 second_deadlock_stack=1 history_size=4" \
    "ignore_noninstrumented_modules=1 detect_deadlocks=0" \
    "suppressions=$ROOT/tests/tsan.supp log_path=$1"
}

# run_program NAME: runs the test program NAME under TSan, output and exit
# status into $OUT.
run_program() {
  local name=$1 cmd env timeout_s
  mapfile -t cmd < <(test_field "$name" cmd)
  mapfile -t env < <(test_field "$name" env)
  timeout_s=$(( $(test_field "$name" timeout) * TIMEOUT_MULTIPLIER ))
  mkdir -p "$OUT/$name"
  local start=$SECONDS
  timeout -k 30 "$timeout_s" env "${env[@]}" GST_REGISTRY_FORK=no \
    VANTREL_TEST_SANITIZED=1 TSAN_OPTIONS="$(tsan_options "$OUT/$name/tsan")" \
    LD_PRELOAD="$LIBTSAN $SHIM" "${cmd[@]}" > "$OUT/$name.log" 2>&1
  local rc=$?
  echo "$rc" > "$OUT/$name.rc"
  echo "tsan.sh: $name done in $(( SECONDS - start )) s, exit $rc" \
    "($(grep -c '^WARNING: ThreadSanitizer' "$OUT/$name"/tsan.* 2>/dev/null |
        awk -F: '{ n += $NF } END { print n + 0 }') reports)"
}

for name in "${programs[@]}"; do
  test_field "$name" cmd > /dev/null || exit 2
done

# The registry, once, in-process, into the element program's registry file;
# every program's own registry file (tests/meson.build gives each one) then
# starts as a copy of it and is found up to date.
registry_of() {  # registry_of NAME: the program's GST_REGISTRY_1_0
  test_field "$1" env | sed -n 's/^GST_REGISTRY_1_0=//p'
}
made=$(registry_of element)
rm -f "$made"
mapfile -t env < <(test_field element env)
mkdir -p "$OUT/registry"
echo "tsan.sh: making the registry"
timeout -k 30 600 env "${env[@]}" GST_REGISTRY_FORK=no \
  TSAN_OPTIONS="$(tsan_options "$OUT/registry/tsan")" \
  LD_PRELOAD="$LIBTSAN $SHIM" "$BUILD/tests/test-element" --gtest_filter=NONE \
  > "$OUT/registry.log" 2>&1 || { cat "$OUT/registry.log"; exit 2; }
echo "tsan.sh: registry made ($(cat "$OUT"/registry/tsan.* 2>/dev/null |
  grep -c '^WARNING: ThreadSanitizer') reports, from loading the system's" \
  "plugins; not counted below)"
for name in "${programs[@]}"; do
  file=$(registry_of "$name")
  if [ -n "$file" ] && [ "$file" != "$made" ]; then
    cp "$made" "$file" || exit 2
  fi
done

running=0
for name in "${programs[@]}"; do
  if [ "$running" -ge "$JOBS" ]; then
    wait -n
    running=$(( running - 1 ))
  fi
  run_program "$name" &
  running=$(( running + 1 ))
done
wait

python3 tests/tsan/reports.py "$ROOT" "$BUILD" "$OUT" "${programs[@]}"
