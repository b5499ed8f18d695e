#!/usr/bin/env bash
# Installs the Debian 12 packages that building, running and testing need.
set -euo pipefail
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
  # RTSP over TLS: GIO's TLS backend; the tests' self-signed certificate.
  glib-networking openssl)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""
  [ "$(id -u)" -ne 0 ] && SUDO=sudo
  $SUDO apt-get update
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y --no-install-recommends "${missing[@]}"
fi
