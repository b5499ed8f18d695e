#!/usr/bin/env bash
# Installs what is needed, builds, and runs every test.  Ends with one line
# "N passed, N failed" (test cases, counted from the JUnit log).
#   BUILD=dir            build directory (default: build)
#   MESON_ARGS="..."     extra arguments for meson setup
#   TEST_ARGS="..."      extra arguments for meson test
set -uo pipefail
cd "$(dirname "$0")/.."
./scripts/deps.sh || exit 1
BUILD=${BUILD:-build}
if [ -f "$BUILD/build.ninja" ]; then
  meson setup --reconfigure "$BUILD" ${MESON_ARGS:-} >/dev/null || exit 1
else
  rm -rf "$BUILD"
  meson setup "$BUILD" ${MESON_ARGS:-} || exit 1
fi
ninja -C "$BUILD" || exit 1
# The test programs' own reports (NAME.xml in the build directory) from an
# earlier run would stand in for a program killed before it wrote one.
rm -f "$BUILD"/*.xml
meson test -C "$BUILD" --print-errorlogs ${TEST_ARGS:-}
status=$?
python3 scripts/count-tests.py "$BUILD/meson-logs/testlog.junit.xml" || status=1
exit $status
