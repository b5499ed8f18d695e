#!/bin/sh
# Builds the libFuzzer target for the recording index readers (recording.ini
# and index.sqlite3) with clang, AddressSanitizer and
# UndefinedBehaviorSanitizer.  The whole library is compiled in, from
# source, with the same defines as its meson build.
#
#   build.sh [OUTPUT]     (default: ./fuzz_index)
#
# Set CLANG to use another clang binary.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
lib=$here/..
out=${1:-fuzz_index}
clang=${CLANG:-clang}
pkgs="glib-2.0 gobject-2.0 sqlite3"

# shellcheck disable=SC2046,SC2086
"$clang" -g -O1 -std=gnu11 -pthread \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DCAIRN_COMPILATION '-DG_LOG_DOMAIN="cairn"' -DG_LOG_USE_STRUCTURED=1 \
  -I"$lib" -I"$lib/include" $(pkg-config --cflags $pkgs) \
  "$lib"/*.c "$here/fuzz_index.c" "$here/fuzz_db.c" \
  $(pkg-config --libs $pkgs) \
  -o "$out"
