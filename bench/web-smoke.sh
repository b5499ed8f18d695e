#!/usr/bin/env bash
# The bench suite's smoke run of bench/web-bench.sh (SMOKE=1: a recording
# of one minute, a few seeks, segments, two clips, 4 viewers; about a
# minute).  Checks that every figure of the table is measured on
# both sides with its ratio; it checks no speed.  Exit 77 (skipped) without
# Debian's chromium and chromium-driver, which the seeks need.
#
#   bench/web-smoke.sh BUILD_DIR
set -uo pipefail

here=$(cd "$(dirname "$0")" && pwd)
export BUILD=${1:-${BUILD:-$(dirname "$here")/build}}
if ! command -v chromium >/dev/null || ! command -v chromedriver >/dev/null; then
  echo "SKIP: chromium or chromium-driver is not installed"
  exit 77
fi
dir=$(mktemp -d "${TMPDIR:-/tmp}/web-bench-smoke-XXXXXX")
trap 'rm -rf "$dir"' EXIT

out=$dir/report.txt
if ! SMOKE=1 timeout 280 "$here/web-bench.sh" "$dir/data" >"$out" 2>"$dir/stderr.txt"; then
  cat "$out" "$dir/stderr.txt"
  echo "web bench smoke: web-bench.sh failed" >&2
  exit 1
fi
cat "$out"

failed=0
# The five figures against their floors: a number on both sides and a ratio.
for row in 'seek on the page' 'making one segment' '| the same |' 'clip download' \
    'HLS viewers held'; do
  line=$(grep -F "$row" "$out" | head -1)
  if ! echo "$line" | grep -Eq '^\| [^|]+ \| [0-9][0-9.]* [^|]*\| [0-9][0-9.]* [^|]*\| [0-9][0-9.]*× \|'; then
    echo "web bench smoke: no figure with its floor and ratio for '$row': ${line:-missing}" >&2
    failed=1
  fi
done
# The smoke's 4 viewers are held on both sides.
if ! grep -F 'HLS viewers held' "$out" | grep -q '| 4 (every step held) | 4 '; then
  echo "web bench smoke: the smoke's 4 viewers were not held on both sides" >&2
  failed=1
fi
exit $failed
