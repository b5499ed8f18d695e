#!/usr/bin/env bash
# find?time=T across a site: vantrel-web on a catalog of CAMERAS cameras of
# BLOCKS blocks each (bulk-loaded with SQL, as the catalog's own appends
# would leave it, every camera holding the time asked), against the same
# find on a catalog of one camera of BLOCKS blocks.  Target: at most 2x.
#
#   bench/site-find.sh [BUILD]        CAMERAS=1000 BLOCKS=10000 (about 4 GB,
#                                     several minutes of loading)
#   SMOKE=1 bench/site-find.sh        20 cameras of 100 blocks
#
# Each figure is the median of REQUESTS finds over one kept-alive HTTP
# connection (server time, not a client's start-up), both servers measured
# in the same run, turn about.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
build=$(cd "$build" && pwd)
if [ "${SMOKE:-0}" = 1 ]; then
  CAMERAS=${CAMERAS:-20} BLOCKS=${BLOCKS:-100} REQUESTS=${REQUESTS:-20}
fi
CAMERAS=${CAMERAS:-1000}
BLOCKS=${BLOCKS:-10000}
REQUESTS=${REQUESTS:-50}
cluster=$here/../scripts/pg-cluster.sh

work=$(mktemp -d /tmp/site-find-XXXXXX)
chmod 755 "$work"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  "$cluster" stop "$work/pg" immediate >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT

"$cluster" start "$work/pg" owner $$ >/dev/null
site=$("$cluster" createdb "$work/pg" site)
one=$("$cluster" createdb "$work/pg" one)
for uri in "$site" "$one"; do
  "$build/tools/cairn-index" --root "$uri" init >/dev/null
done

# Blocks of 10 s from 2027-01-01T00:00:00Z; the time asked lies in the
# middle of every camera's recording.
t0=1798761600000000
len=10000000
load() {   # URI CAMERAS
  "$cluster" sql "$work/pg" "SELECT 1" >/dev/null   # the cluster answers
  psql "$1" -q -v ON_ERROR_STOP=1 <<SQL
INSERT INTO cairn_recordings (disk, recording, start_us, source, stopped,
    last_seq, last_stop)
  SELECT 'cam' || c, 'r1', $t0, 'cam' || c, true, $BLOCKS - 1,
    $t0 + $BLOCKS::bigint * $len
  FROM generate_series(1, $2) c;
INSERT INTO cairn_blocks (rec, seq, id, start_us, stop_us, file)
  SELECT r.id, s, lpad(s::text, 6, '0'), $t0 + s::bigint * $len,
    $t0 + (s + 1)::bigint * $len,
    'blocks/' || lpad(s::text, 6, '0')
  FROM cairn_recordings r, generate_series(0, $BLOCKS - 1) s;
ANALYZE;
SQL
}
echo "loading $CAMERAS cameras x $BLOCKS blocks, and 1 x $BLOCKS"
start=$(date +%s)
load "$site" "$CAMERAS"
load "$one" 1
echo "loaded in $(( $(date +%s) - start )) s"

serve() {   # URI NAME: vantrel-web on it, its URL in $work/url-NAME (run
            # here, not in a subshell, so that the cleanup knows its pid)
  "$build/tools/vantrel-web" --root "$1" --port 0 >"$work/web-$2.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do
    url=$(sed -n 's/^vantrel-web: listening on \(http[^ ]*\)$/\1/p' "$work/web-$2.log")
    [ -n "$url" ] && { echo "$url" >"$work/url-$2"; return; }
    sleep 0.1
  done
  echo "vantrel-web did not start: $(cat "$work/web-$2.log")" >&2
  exit 1
}
serve "$site" site
serve "$one" one
site_url=$(cat "$work/url-site")
one_url=$(cat "$work/url-one")
at=$(date -u -d @$(( (t0 + BLOCKS * len / 2) / 1000000 )) +%Y-%m-%dT%H:%M:%S.500000Z)

python3 - "$site_url" "$one_url" "$at" "$REQUESTS" "$CAMERAS" <<'PY'
import http.client, json, statistics, sys, time, urllib.parse
site, one, at, n, cameras = sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5])

def conn(url):
    u = urllib.parse.urlparse(url)
    return http.client.HTTPConnection(u.hostname, u.port, timeout=120)

def find(c):
    t = time.perf_counter()
    c.request('GET', '/api/v1/find?time=' + urllib.parse.quote(at))
    r = c.getresponse()
    body = r.read()
    took = time.perf_counter() - t
    if r.status != 200:
        raise SystemExit('find answered %d: %s' % (r.status, body[:200]))
    return took, json.loads(body)

cs, co = conn(site), conn(one)
_, got = find(cs)
held = got['recordings'] if isinstance(got, dict) else got
if len(held) != cameras:
    raise SystemExit('the site find answered %d recordings, not %d' % (len(held), cameras))
_, got = find(co)
a, b = [], []
for _ in range(n):
    a.append(find(cs)[0])
    b.append(find(co)[0])
ma, mb = statistics.median(a) * 1e3, statistics.median(b) * 1e3
print('find?time=T, %d cameras: %.2f ms  one camera: %.2f ms  ratio %.2f  (target <= 2)'
      % (cameras, ma, mb, ma / mb))
PY
