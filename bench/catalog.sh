#!/usr/bin/env bash
# The catalog's benchmark (build/bench/cairn-catalog) on a throwaway
# PostgreSQL cluster of its own (scripts/pg-cluster.sh): find-by-time and
# open at 100 000 and 1 000 000 blocks against psql's prepared statements,
# appends against bare INSERTs, follow latency against the SQLite backend.
#
#   bench/catalog.sh [BUILD_DIR] [SCALE]     SCALE 100: a smoke run
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=${1:-$here/../build}
scale=${2:-1}
dir=$(mktemp -d "${TMPDIR:-/tmp}/cairn-catalog-bench-XXXXXX")
chmod 0755 "$dir"
cleanup() { "$here/../scripts/pg-cluster.sh" stop "$dir/pg" immediate || true; rm -rf "$dir"; }
trap cleanup EXIT
"$here/../scripts/pg-cluster.sh" start "$dir/pg" owner $$ >/dev/null
uri=$("$here/../scripts/pg-cluster.sh" createdb "$dir/pg" bench)
psql=$(ls /usr/lib/postgresql/*/bin/psql | tail -1)
timeout 1800 "$build/bench/cairn-catalog" "$uri" "$psql" "$scale"
