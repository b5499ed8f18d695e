#!/bin/sh
# Builds the libFuzzer target for the recording index parser with clang,
# AddressSanitizer and UndefinedBehaviorSanitizer.
#
#   build.sh [OUTPUT]     (default: ./fuzz_index)
#
# Set CLANG to use another clang binary.
set -eu

here=$(cd "$(dirname "$0")" && pwd)
out=${1:-fuzz_index}
clang=${CLANG:-clang}

# shellcheck disable=SC2046
"$clang" -g -O1 -std=gnu11 \
  -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -DCAIRN_COMPILATION '-DG_LOG_DOMAIN="cairn"' -DG_LOG_USE_STRUCTURED=1 \
  -I"$here/../../src" $(pkg-config --cflags glib-2.0 gobject-2.0) \
  "$here/../cairn.c" "$here/fuzz_index.c" \
  $(pkg-config --libs glib-2.0 gobject-2.0) \
  -o "$out"
