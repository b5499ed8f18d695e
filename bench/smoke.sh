#!/usr/bin/env bash
# The bench suite's smoke run: every section of bench/run.sh on recordings
# of two blocks, one run each (SMOKE=1).  Checks that each section runs and
# prints its table and that the summary has every figure with a ratio; it
# checks no speed.
#
#   bench/smoke.sh BUILD_DIR
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export BUILD=${1:-${BUILD:-$(dirname "$here")/build}}
dir=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-bench-smoke-XXXXXX")
trap 'rm -rf "$dir"' EXIT

out=$dir/report.txt
if ! SMOKE=1 timeout 600 "$here/run.sh" "$dir/data" >"$out" 2>"$dir/stderr.txt"; then
  cat "$out" "$dir/stderr.txt"
  echo "bench smoke: run.sh failed" >&2
  exit 1
fi
cat "$out"

failed=0
# Each section's title, and a line of its table after it.
for s in 1 1b 2 3 4 5 6 7 8 9 10 11 S; do
  if ! grep -q "^== $s\. " "$out"; then
    echo "bench smoke: section $s missing" >&2
    failed=1
  elif grep "^== $s\. " "$out" | grep -q 'skipped'; then
    echo "bench smoke: section $s skipped" >&2
    failed=1
  fi
done
# Every figure of the summary measured, on both sides.
rows=$(grep -c '^| .* | .*× |' "$out" || true)
if [ "$rows" -lt 10 ]; then
  echo "bench smoke: the summary has $rows figures with a ratio, not 10" >&2
  failed=1
fi
if grep -q '^| .*| n/a |' "$out"; then
  echo "bench smoke: a figure of the summary was not measured:" >&2
  grep '^| .*| n/a |' "$out" >&2
  failed=1
fi
exit $failed
