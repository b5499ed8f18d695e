#!/bin/sh
# Installs the build into a temporary DESTDIR and uses what was installed,
# and nothing of the build tree: the recorder makes a recording, the player
# plays it through the installed plugin and library, and a program compiled
# against the installed header and pkg-config file opens it.
#
#   install-test.sh BUILD_DIR
set -eu
build=$(cd "$1" && pwd)
dest=$(mktemp -d "${TMPDIR:-/tmp}/vantrel-install-XXXXXX")
trap 'rm -rf "$dest"' EXIT

meson install -C "$build" --destdir "$dest" --no-rebuild --quiet >/dev/null

plugin=$(find "$dest" -name libgstvantrel.so | head -n 1)
lib=$(find "$dest" -name 'libcairn.so.1' | head -n 1)
pc=$(find "$dest" -name cairn.pc | head -n 1)
header=$(find "$dest" -name cairn.h | head -n 1)
bin=$(dirname "$(find "$dest" -name vantrel-play -type f | head -n 1)")
for f in "$plugin" "$lib" "$pc" "$header" "$bin/cairn-record"; do
  [ -n "$f" ] && [ -e "$f" ] || { echo "not installed: $f"; exit 1; }
done
case $plugin in
  "$dest$(pkg-config --variable=pluginsdir gstreamer-1.0)"/*) ;;
  *) echo "plugin outside GStreamer's plugin directory: $plugin"; exit 1 ;;
esac
# The soname is versioned.
objdump -p "$lib" | grep -q 'SONAME *libcairn.so.1' || { echo "no soname libcairn.so.1"; exit 1; }

# Only the installed files from here on.
unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 CAIRN_RECORD VANTREL_PLAY
export LD_LIBRARY_PATH=$(dirname "$lib")
export GST_PLUGIN_PATH=$(dirname "$plugin")
export GST_REGISTRY_1_0=$dest/registry.bin
export CAIRN_ROOT=$dest/recordings

gst-inspect-1.0 vantrel | grep -q "$plugin" || { echo "gst-inspect does not find the installed plugin"; exit 1; }
"$bin/cairn-record" --root "$CAIRN_ROOT" --disk d --recording r --blocks 3 \
  --seconds 1 --format db --quiet
"$bin/vantrel-play" --recording r --headless

# A program built against the installed header and pkg-config file.
cat > "$dest/use.c" <<'C'
#include <cairn.h>
#include <stdio.h>
int main (void)
{
  GError *error = NULL;
  CairnRecordingEntry *e = cairn_open_recording ("r", "d", &error);
  if (!e) { fprintf (stderr, "%s\n", error->message); return 1; }
  CairnTime stop;
  cairn_recording_entry_get_stop (e, &stop);
  g_object_unref (e);
  return stop.tv_sec > 0 ? 0 : 1;
}
C
# (The .pc file names the final prefix: its directories are looked up under
# DESTDIR; what it requires comes from the system.)
export PKG_CONFIG_PATH=$(dirname "$pc")
pkg-config --exists cairn || { echo "pkg-config does not take cairn.pc"; exit 1; }
incdir=$(pkg-config --variable=includedir cairn)
libdir=$(pkg-config --variable=libdir cairn)
requires=$(pkg-config --print-requires cairn | tr '\n' ' ')
# shellcheck disable=SC2046,SC2086
cc -o "$dest/use" "$dest/use.c" -I"$dest$incdir" -L"$dest$libdir" -lcairn \
  $(pkg-config --cflags --libs $requires)
"$dest/use"
echo "installed and used: $plugin, $lib"
