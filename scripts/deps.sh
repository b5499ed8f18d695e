#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
set -euo pipefail
SUDO=""
[ "$(id -u)" -ne 0 ] && SUDO=sudo
packages=(meson ninja-build pkg-config g++ libglib2.0-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good
  gstreamer1.0-plugins-base-apps gstreamer1.0-x
  libgtest-dev
  # Test fixtures written as cameras write them: x264enc (ugly), h264parse
  # (bad); gdb prints the stacks of a hung test.
  gstreamer1.0-plugins-ugly gstreamer1.0-plugins-bad gdb
  # The index library's database; the RTSP server and its clients.
  libsqlite3-dev libgstrtspserver-1.0-dev gstreamer1.0-rtsp ffmpeg
  # RTSP over TLS and HTTPS: GIO's TLS backend; the tests' self-signed
  # certificates.  vantrel-web: its HTTP and JSON libraries, the page's
  # build (node; npm below) and the browser its tests drive.
  glib-networking openssl libsoup-3.0-dev libjson-glib-dev nodejs
  chromium chromium-driver python3-selenium
  # The catalog backend of libcairn (libpq) and the real PostgreSQL its
  # tests start (scripts/pg-cluster.sh: initdb, pg_ctl, pg_basebackup).
  libpq-dev postgresql-15)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi

# The review page's libraries (hls.js), from its lock file; bundled into
# vantrel-web at build time.
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
if ! command -v npm >/dev/null; then
  # Debian's nodejs leaves npm to a package of its own; a node that came
  # with npm (nodesource's) conflicts with that package.
  $SUDO apt-get install -y --no-install-recommends npm
fi
if [ ! -d "$here/web/node_modules" ]; then
  (cd "$here/web" && npm ci --no-audit --no-fund)
fi
