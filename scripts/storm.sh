#!/bin/sh
# The full storm: random operations from several application threads
# against vantrel elements in owned and shared pipelines (tests/test_storm.cc),
# plain and under AddressSanitizer, with a watchdog that prints every
# thread's stack when no operation finishes for a minute.
#
#   OPS=n        operations per build (default 20000)
#   SEED=n       random seed (default: the time)
#   BUILDS="..." which builds to run: plain, asan (default: both)
#
# Prints one line per build: operations, rounds, seconds, hangs, sanitizer
# reports and GLib criticals (then the criticals, once each with their
# count); exits non-zero when a build hangs or fails.
set -u
cd "$(dirname "$0")/.." || exit 1
OPS=${OPS:-20000}
SEED=${SEED:-$(date +%s)}
BUILDS=${BUILDS:-"plain asan"}
status=0
for kind in $BUILDS; do
  case $kind in
    plain) dir=build; args="" ;;
    asan) dir=build-asan; args="-Db_sanitize=address -Db_lundef=false" ;;
    *) echo "storm: unknown build '$kind'" >&2; exit 2 ;;
  esac
  if [ ! -f "$dir/build.ninja" ]; then
    meson setup "$dir" $args >/dev/null || exit 1
  fi
  ninja -C "$dir" tests/test-storm src/libgstvantrel.so tools/cairn-record \
      >/dev/null || exit 1
  log=$(mktemp)
  (
    if [ "$kind" = asan ]; then
      export ASAN_OPTIONS="detect_leaks=1:fast_unwind_on_malloc=0:abort_on_error=0"
      export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
      export GST_REGISTRY_FORK=no
      export VANTREL_TEST_SANITIZED=1
    fi
    export GST_PLUGIN_PATH="$PWD/$dir/src"
    export GST_REGISTRY_1_0="$PWD/$dir/tests/registry-storm.bin"
    export CAIRN_RECORD="$PWD/$dir/tools/cairn-record"
    export VANTREL_STORM_OPS=$OPS VANTREL_STORM_SEED=$SEED
    # A bound on the whole run: the watchdog catches a hang inside the
    # storm, this one a process that does not end after it.
    timeout --signal=KILL "${LIMIT:-$((OPS / 5 + 600))}" "$dir/tests/test-storm"
  ) >"$log" 2>&1
  rc=$?
  if [ $rc -eq 137 ] && grep -q '^\[  PASSED  \]' "$log"; then
    echo "storm ($kind): the storm passed, but the process did not end"
  fi
  summary=$(grep -E '^storm: [0-9]+ operations in' "$log" | tail -n 1)
  hangs=$(grep -c 'watchdog:' "$log")
  asan_reports=$(grep -c 'ERROR: AddressSanitizer\|ERROR: LeakSanitizer' "$log")
  criticals=$(grep -c -- '-CRITICAL \*\*' "$log")
  echo "storm ($kind, seed $SEED): ${summary:-no summary}; rc $rc," \
      "hangs $hangs, sanitizer reports $asan_reports, criticals $criticals"
  # Which assertions failed, once each with their count.
  grep -o -- '-CRITICAL \*\*.*' "$log" | sed 's/^-CRITICAL \*\*: [0-9:.]*: //' |
      sort | uniq -c | sort -rn | head -n 5
  if [ $rc -ne 0 ]; then
    status=1
    tail -n 200 "$log"
  fi
  rm -f "$log"
done
exit $status
