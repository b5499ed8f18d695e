/* cairn-index create, add-block and stop: the writes of a recording, each
 * one library call.  add-block --from-file reads the block's times with
 * GStreamer. */

#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>

#include <gio/gio.h>
#include <glib.h>
#include <gst/gst.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "probe.h"
#include "index.h"
#include "timefmt.h"

#include "cli.h"

namespace cairn_index {

namespace {

/* Where the recordings' directories (and so their block files) are: the
 * root, or beside a catalog $CAIRN_BLOCK_ROOT. */
std::string
block_root ()
{
  // CAIRN_ROOT may hold a database URI instead of a directory, and then it says nothing about
  // where the files lie. An unset or empty CAIRN_BLOCK_ROOT falls back to the fixed directory, and
  // a relative one is made absolute against the current directory.
  const char *root = g_getenv ("CAIRN_ROOT");
  if (root && (g_str_has_prefix (root, "postgresql://") ||
          g_str_has_prefix (root, "postgres://"))) {
    const char *blocks = g_getenv ("CAIRN_BLOCK_ROOT");
    vt::GStr abs (g_canonicalize_filename (blocks && *blocks ? blocks :
            "/var/lib/cairn/recordings", nullptr));
    return abs.get ();
  }
  return vt::cairn_root ();
}

}  // namespace

int
cmd_init (const Args &)
{
  GError *err = nullptr;
  if (!cairn_init_root (&err))
    fail_with (err, Kind::kWrite);
  vt::GStr root (cairn_root_shown ());
  printf ("%s ready\n", root.get ());
  return vt::kDone;
}

int
cmd_create (const Args &a)
{
  CairnTime start = wall_time ("--start", a.start);
  require ("--disk", a.disk);
  require ("--recording", a.recording);
  // Opening with a start time is the whole command: the returned writer is dropped at once. The
  // commands that work on an existing recording pass nullptr for the start.
  open_writer (a, &start);
  return vt::kDone;
}

namespace {

/* The first timestamp of a Matroska block and the end of its last frame
 * (file time), read through the toolkit's block reader. */
struct FileSpan {
  GstClockTime first = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
};

// On true, span->first is a valid time, so the caller can subtract it. On false, error is set and
// span keeps its old values.
bool
read_file_span (const char *path, FileSpan *span, GError **error)
{
  vt::BlockSpan read;
  if (!vt::read_block (path, &read, error))
    return false;
  if (!GST_CLOCK_TIME_IS_VALID (read.first)) {
    g_set_error (error, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX,
        "%s: the block holds no timed frame", vt::shown_block (path).c_str ());
    return false;
  }
  span->first = read.first;
  span->end = read.end;
  return true;
}

// Works out the id, prefix, start and stop that cmd_add_block takes from its options. The writer
// is opened last, so a wrong path or an unreadable block ends the command before the recording is
// opened for writing.
int
cmd_add_block_from_file (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  if (a.stop.get ())
    vt::usage_error ("--from-file takes no --stop: the file gives the length");
  const char *file = a.from_file.get ();
  /* A block by URI (file://, http(s)://) is read as the element reads it
   * and indexed as that URI; it is shown without its password. */
  bool by_uri = vt::is_block_uri (file);
  std::string shown = vt::shown_block (file);
  if (by_uri && !g_str_has_suffix (file, ".mkv"))
    vt::usage_error ("%s does not end in .mkv: a block's file is its prefix "
        "with .mkv appended", shown.c_str ());
  if (!by_uri && !g_file_test (file, G_FILE_TEST_IS_REGULAR))
    vt::fail (vt::kNotFound, "Cannot read %s: no such file", file);

  std::string id, prefix;
  std::string name = file;
  if (by_uri) {
    /* The last segment of the URI's path, unescaped, names the block. */
    GUri *uri = g_uri_parse (file, G_URI_FLAGS_ENCODED, nullptr);
    name = uri ? g_uri_get_path (uri) : "";
    if (uri)
      g_uri_unref (uri);
    vt::GStr plain (g_uri_unescape_string (name.c_str (), nullptr));
    name = plain ? plain.get () : "";
  }
  std::string base = std::filesystem::path (name).filename ().string ();
  if (g_str_has_suffix (base.c_str (), ".mkv"))
    base.resize (base.size () - 4);
  // --block wins over the file's name: without it, /x/cam-7.mkv gives the id cam-7.
  id = a.block.get () ? a.block.get () : base;
  if (a.file.get ()) {
    prefix = a.file.get ();
  } else if (by_uri) {
    // The suffix check above makes cutting four characters right. The rest of the URI, escapes
    // included, stays as typed.
    prefix = std::string (file, strlen (file) - 4);
  } else {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path (block_root ()) /
        disk / rec;
    // Both sides are resolved, so a symbolic link on the way to the directory does not make the
    // file look outside it. In directory /r/d/c, /r/d/c/7.mkv gives 7.mkv and the prefix 7, while
    // /r/d/x/7.mkv gives ../x/7.mkv and is refused. Paths that cannot be related give an empty
    // result, refused too.
    std::filesystem::path abs = std::filesystem::weakly_canonical (file, ec);
    std::filesystem::path rel = abs.lexically_relative (
        std::filesystem::weakly_canonical (dir, ec));
    std::string r = rel.string ();
    if (r.empty () || r.rfind ("..", 0) == 0 || !g_str_has_suffix (r.c_str (),
            ".mkv"))
      vt::usage_error ("%s is not a .mkv file inside the recording directory "
          "%s: give --file PREFIX", file, dir.string ().c_str ());
    prefix = r.substr (0, r.size () - 4);
  }

  CairnTime start;
  if (a.start.get ()) {
    start = wall_time ("--start", a.start);
  } else {
    GError *err = nullptr;
    vt::EntryPtr entry (cairn_open_recording (rec, disk, &err));
    if (!entry)
      fail_with (err, Kind::kRead);
    // Without --start the block follows on from the recording's present stop. The entry's failure
    // is asked for right after the getter, before start is used.
    cairn_recording_entry_get_stop (entry.get (), &start);
    if (cairn_recording_entry_get_failure (entry.get (), &err))
      fail_with (err, Kind::kRead);
  }

  // GStreamer must be initialised before the block is read; the plain add-block path does without
  // it.
  gst_init (nullptr, nullptr);
  FileSpan span;
  GError *perr = nullptr;
  if (!read_file_span (file, &span, &perr)) {
    vt::ErrorPtr err (perr);
    vt::fail (err->domain == G_IO_ERROR ? vt::kFailed :
        g_error_matches (err.get (), GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND) ?
        vt::kNotFound : vt::kInvalid, "%s", err->message);
  }
  // The length is the difference, since a file's timestamps need not begin at 0: frames from 2 s
  // to 12 s make 10 s, so a start of 08:00:00 gives a stop of 08:00:10.
  gint64 length = (gint64) (span.end - span.first);
  CairnTime stop = cairn_time_from_unix_ns (cairn_time_to_unix_ns (&start) +
      length);

  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_add_block (w.get (), id.c_str (), &start,
          &stop, prefix.c_str (), &err))
    fail_with (err, Kind::kWrite, prefix.c_str ());
  printf ("%s %s %s %s\n", id.c_str (), text_of (start).c_str (),
      text_of (stop).c_str (), vt::shown_block (prefix).c_str ());
  return vt::kDone;
}

}  // namespace

int
cmd_add_block (const Args &a)
{
  // Branches off before the checks below, because --block, --stop and --file are not required when
  // a file supplies their values.
  if (a.from_file.get ())
    return cmd_add_block_from_file (a);
  require ("--disk", a.disk);
  require ("--recording", a.recording);
  require ("--block", a.block);
  CairnTime start = wall_time ("--start", a.start);
  CairnTime stop = wall_time ("--stop", a.stop);
  require ("--file", a.file);
  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_add_block (w.get (), a.block.get (), &start,
          &stop, a.file.get (), &err))
    fail_with (err, Kind::kWrite, a.file.get ());
  return vt::kDone;
}

int
cmd_stop (const Args &a)
{
  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_stop (w.get (), a.reason.get (), &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

}  // namespace cairn_index
