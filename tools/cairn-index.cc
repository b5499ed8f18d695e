/* cairn-index: reads and writes recording indexes through libcairn, for
 * scripts and recorders of other makes.
 *
 *   cairn-index create    --disk D --recording R --start T [--source NAME]
 *   cairn-index add-block --disk D --recording R --block ID --start T
 *                         --stop T --file PREFIX
 *   cairn-index add-block --disk D --recording R --from-file F [--start T]
 *                         [--block ID] [--file PREFIX]
 *   cairn-index hold      --disk D --recording R --from T --to T [--reason TEXT]
 *   cairn-index release   --disk D --recording R --from T --to T
 *   cairn-index holds     --disk D --recording R
 *   cairn-index prune     --disk D [--retention-days N] [--max-bytes N]
 *   cairn-index status    [--disk D]
 *   cairn-index stop      --disk D --recording R [--reason TEXT]
 *   cairn-index list      [--disk D]
 *   cairn-index show      --disk D --recording R
 *   cairn-index find      --time T [--disk D]
 *   cairn-index import    --disk D --recording R FILE.ini
 *
 * Every write is one library call, so one transaction: a script killed
 * between two commands leaves a consistent index.  The output is one line
 * per record, fields separated by single spaces, times in UTC with
 * microseconds; the exit code is the tools' one table (see --help).
 */

#include <sys/statvfs.h>

#include <clocale>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include <gio/gio.h>
#include <glib.h>
#include <gst/gst.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "gstwait.h"
#include "index.h"
#include "timefmt.h"

namespace {

// Parses one command line, checks it against a table of commands and runs the matching cmd_
// function, which reads or changes recording indexes through libcairn and prints plain lines. main
// gathers the options into an Args that the commands only read. Errors do not travel back up:
// require, wall_time, count_of and fail_with end in vt::usage_error or vt::fail, and the code
// after them relies on those not returning. A normal return value is therefore vt::kDone, except
// in cmd_find, which can also report damage. add-block with --from-file is the one command that
// runs GStreamer, to measure a block.
const char kUsage[] =
    "Usage: cairn-index [--root DIR] COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  create    --disk D --recording R --start T [--source NAME]\n"
    "            make a new recording with no block yet, from the camera\n"
    "            NAME (default: the disk id)\n"
    "  add-block --disk D --recording R --block ID --start T --stop T --file PREFIX\n"
    "            append a block (its file is PREFIX.mkv, relative to the\n"
    "            recording directory)\n"
    "  add-block --disk D --recording R --from-file F [--start T] [--block ID]\n"
    "            [--file PREFIX]\n"
    "            append the Matroska block F, its length read from its first\n"
    "            and last timestamps, starting at T (default: the previous\n"
    "            block's stop); the id defaults to F's name without .mkv, the\n"
    "            prefix to F's path in the recording directory\n"
    "  hold      --disk D --recording R --from T --to T [--reason TEXT]\n"
    "            keep every block holding a time from --from to --to from\n"
    "            every pruning\n"
    "  release   --disk D --recording R --from T --to T\n"
    "            remove the holds lying within --from to --to\n"
    "  holds     --disk D --recording R\n"
    "            one line per hold: FROM TO [REASON]\n"
    "  prune     --disk D [--retention-days N] [--max-bytes N]\n"
    "            remove the oldest blocks (then recordings left empty) that\n"
    "            stop more than N days ago, or while the disk's blocks take\n"
    "            more than N bytes; never held blocks nor the last block of a\n"
    "            recording being written.  One line per recording touched:\n"
    "            DISK RECORDING SOURCE BLOCKS BYTES UNTIL [removed]\n"
    "  status    [--disk D]\n"
    "            one line per camera (source) and disk: DISK SOURCE\n"
    "            last-block=T|- recording|stopped recordings=N used=BYTES\n"
    "            free=BYTES pruned-blocks=N pruned-bytes=N pruned-until=T|-\n"
    "  stop      --disk D --recording R [--reason TEXT]\n"
    "            mark the recording stopped; players following it end\n"
    "  list      [--disk D]\n"
    "            one line per recording: DISK RECORDING START STOP BLOCKS\n"
    "            stopped|recording SOURCE (or DISK RECORDING invalid: WHY)\n"
    "  show      --disk D --recording R\n"
    "            the recording line, then one line per block:\n"
    "            ID START STOP PATH-PREFIX\n"
    "  find      --time T [--disk D]\n"
    "            the recordings holding T:\n"
    "            DISK RECORDING BLOCK START STOP OFFSET (H:MM:SS.mmm into it)\n"
    "  import    --disk D --recording R FILE.ini\n"
    "            make a recording's database from a recording.ini (the\n"
    "            recording's own, or one for blocks already in place)\n"
    "\n"
    "Times are ISO 8601, e.g. 2011-03-13T07:06:40.000000Z; a time without a\n"
    "zone is UTC.  Output times are UTC with microseconds.  Ids are one path\n"
    "component of valid UTF-8 (1 to 255 bytes, no control characters, no '/'\n"
    "or '\\', not '.' or '..').  The root of the recordings is --root, else\n"
    "$CAIRN_ROOT, else /var/lib/cairn/recordings.\n"
    "\n";

// A null value means the option was not given. rest is a raw pointer that GOption fills and the
// destructor frees, so pass Args by reference.
struct Args {
  vt::GStr root, disk, recording, block, start, stop, file, reason, time,
      source, from, to, retention_days, max_bytes, from_file;
  char **rest = nullptr;
  ~Args () { g_strfreev (rest); }
};

/* Whether a command writes: a failed write (I/O, or a name taken) is
 * "cannot write", a failed read of an index is damaged input. */
enum class Kind { kRead, kWrite };

// Takes ownership of raw, which must not be null. The general mapping is vt::exit_for_error; two
// library codes are then decided here. For example, CAIRN_ERROR_IO from show becomes vt::kInvalid,
// but from stop it becomes vt::kCannotWrite, while CAIRN_ERROR_EXISTS gives vt::kCannotWrite for
// either kind.
[[noreturn]] void
fail_with (GError *raw, Kind kind)
{
  vt::ErrorPtr err (raw);
  int code = vt::exit_for_error (err.get ());
  if (err->domain == CAIRN_ERROR && err->code == CAIRN_ERROR_EXISTS)
    code = vt::kCannotWrite;
  else if (err->domain == CAIRN_ERROR && err->code == CAIRN_ERROR_IO)
    code = kind == Kind::kWrite ? vt::kCannotWrite : vt::kInvalid;
  vt::fail (code, "%s", err->message);
}

// The returned pointer is borrowed from value and stays good as long as the Args does. Only a
// missing option is refused; an empty string passes through.
const char *
require (const char *option, const vt::GStr &value)
{
  if (!value.get ())
    vt::usage_error ("%s is required", option);
  return value.get ();
}

/* A wall-clock time of an option (no zone: UTC). */
CairnTime
wall_time (const char *option, const vt::GStr &text)
{
  // Comes first because the parser below is handed the raw pointer, which is null for a missing
  // option.
  require (option, text);
  vt::TimeArg t;
  std::string why;
  if (!vt::parse_time (text.get (), &t, &why))
    vt::usage_error ("%s: %s", option, why.c_str ());
  // The shared parser also accepts offsets, which have no meaning as a point in a recording, so
  // they are turned down with a message of their own.
  if (t.kind != vt::TimeArg::kWall)
    vt::usage_error ("%s: '%s' is an offset; an ISO 8601 time is needed "
        "here", option, text.get ());
  return cairn_time_from_unix_ns (t.ns);
}

// Returns a copy so that callers need not free anything and can use it inside a printf argument.
// The question mark keeps the field count of a line when there is no text.
std::string
text_of (const CairnTime &t)
{
  char *s = cairn_time_format_iso8601 (&t);
  std::string out = s ? s : "?";
  g_free (s);
  return out;
}

/* Text that may not be UTF-8 (a reason, a message), printable. */
std::string
shown (const char *text)
{
  // Invalid bytes are replaced, not refused, so a message can always be printed. The -1 says the
  // text ends at its NUL; text must not be null.
  char *valid = g_utf8_make_valid (text, -1);
  std::string out = valid;
  g_free (valid);
  return out;
}

void
print_info (const CairnRecordingInfo &info)
{
  // A damaged recording gives only its ids and the reason; its other fields are not read.
  if (info.error) {
    printf ("%s %s invalid: %s\n", info.disk_id, info.recording_id,
        shown (info.error->message).c_str ());
    return;
  }
  // The temporary strings behind c_str () live until the end of this statement, so they are valid
  // for the whole printf. A recording without a source shows its disk id in that field.
  printf ("%s %s %s %s %" G_GUINT64_FORMAT " %s %s\n", info.disk_id,
      info.recording_id, text_of (info.start).c_str (),
      text_of (info.stop).c_str (), info.n_blocks,
      info.stopped ? "stopped" : "recording",
      info.source ? info.source : info.disk_id);
}

// Frees the writer on each return path. unique_ptr does not call the deleter for a null pointer,
// so a failed open needs no special case.
struct WriterFree {
  void operator() (CairnRecordingWriter *w) const
  {
    cairn_recording_writer_free (w);
  }
};
using WriterPtr = std::unique_ptr<CairnRecordingWriter, WriterFree>;

// Drops the reference to the array. Items fetched with g_ptr_array_index are borrowed, so the
// ArrayPtr has to outlive their use.
struct PtrArrayUnref {
  void operator() (GPtrArray *a) const { g_ptr_array_unref (a); }
};
using ArrayPtr = std::unique_ptr<GPtrArray, PtrArrayUnref>;

// Shared by the writing commands that go through a writer. Only create passes a start; add-block
// and stop pass null. The source is null for those too, since --source is accepted for create
// alone. Never returns null: a failure ends in fail_with.
WriterPtr
open_writer (const Args &a, const CairnTime *start)
{
  GError *err = nullptr;
  WriterPtr w (cairn_recording_writer_new_with_source (require ("--disk",
              a.disk), require ("--recording", a.recording), start,
          a.source.get (), &err));
  if (!w)
    fail_with (err, Kind::kWrite);
  return w;
}

int
cmd_create (const Args &a)
{
  CairnTime start = wall_time ("--start", a.start);
  // Repeated before open_writer on purpose of order: C++ leaves the evaluation order of function
  // arguments open, so checking here fixes which missing option is named first.
  require ("--disk", a.disk);
  require ("--recording", a.recording);
  // The returned writer is a temporary, so it is freed at the end of this statement, right after
  // the recording has been made.
  open_writer (a, &start);
  return vt::kDone;
}

/* The first timestamp of a Matroska block and the end of its last frame
 * (file time), read by playing it through matroskademux into fake sinks as
 * fast as it goes. */
struct FileSpan {
  // Both stay at GST_CLOCK_TIME_NONE until a buffer with a timestamp is seen, which is how an
  // empty block is recognised.
  GstClockTime first = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
};

// Written by span_probe and read by read_file_span, under the lock on both sides. It lives on the
// stack of read_file_span, so the pipeline must be stopped before that function returns.
struct SpanState {
  std::mutex lock;
  FileSpan span;
};

/* On the streaming threads: every buffer of every track widens the span. */
GstPadProbeReturn
span_probe (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *s = static_cast<SpanState *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  // The decoding time stands in when a buffer has no presentation time; with neither, the buffer
  // is skipped.
  GstClockTime ts = GST_BUFFER_PTS_IS_VALID (buf) ? GST_BUFFER_PTS (buf) :
      GST_BUFFER_DTS (buf);
  if (!GST_CLOCK_TIME_IS_VALID (ts))
    return GST_PAD_PROBE_OK;
  // The end of a frame counts, not its start. Frames at 0, 40 and 80 ms lasting 40 ms each give a
  // span of 0 to 120 ms; if the durations are unknown, the end is 80 ms.
  GstClockTime end = ts + (GST_BUFFER_DURATION_IS_VALID (buf) ?
      GST_BUFFER_DURATION (buf) : 0);
  // Smallest start and largest end are kept instead of the first and last to arrive, because
  // tracks are interleaved and frames can come out of presentation order.
  std::lock_guard<std::mutex> g (s->lock);
  if (!GST_CLOCK_TIME_IS_VALID (s->span.first) || ts < s->span.first)
    s->span.first = ts;
  // The validity test is needed here: GST_CLOCK_TIME_NONE is the largest 64-bit value, so no end
  // would ever compare greater than it.
  if (!GST_CLOCK_TIME_IS_VALID (s->span.end) || end > s->span.end)
    s->span.end = end;
  return GST_PAD_PROBE_OK;
}

/* Each track of the demuxer into a fake sink of its own. */
void
span_pad_added (GstElement *demux, GstPad *pad, gpointer data)
{
  // Returns a new reference or null; the reference is given back at the end and on the early
  // return.
  GstObject *parent = gst_element_get_parent (demux);
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  if (!parent || !sink) {
    if (parent)
      gst_object_unref (parent);
    // A new element has a floating reference; sinking it first and then dropping it frees the
    // element properly when no bin has taken it.
    if (sink)
      gst_object_unref (gst_object_ref_sink (sink));
    return;
  }
  // Without sync the sink does not wait for the clock, so the file is read at full speed. Without
  // async it does not hold up the pipeline's state change waiting for a first buffer.
  g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add (GST_BIN (parent), sink);
  // Installed before the pad is linked, so that the first buffer of the track is already counted.
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, span_probe, data,
      nullptr);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
  // The sink is added while the pipeline is already changing state or running, and a new element
  // starts in the NULL state, where it would refuse data.
  gst_element_sync_state_with_parent (sink);
  gst_object_unref (parent);
}

// Returns true with *span filled and both its times valid, or false with *error set and *span
// untouched. It blocks the caller while the file is read, up to the limit given to wait_bus.
bool
read_file_span (const char *path, FileSpan *span, GError **error)
{
  SpanState st;
  vt::Ref<GstElement> pipe = vt::Ref<GstElement>::adopt (GST_ELEMENT (
          gst_object_ref_sink (gst_pipeline_new ("block"))));
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  // The elements are not in the pipeline yet, so whichever of the two was made has to be released
  // by hand.
  if (!src || !demux) {
    if (src)
      gst_object_unref (gst_object_ref_sink (src));
    if (demux)
      gst_object_unref (gst_object_ref_sink (demux));
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "filesrc or matroskademux is not installed");
    return false;
  }
  // From gst_bin_add_many on, the pipeline owns both elements. Only the source can be linked to
  // the demuxer now; the demuxer's output pads appear once it has read the headers, and
  // span_pad_added connects them.
  g_object_set (src, "location", path, nullptr);
  gst_bin_add_many (GST_BIN (pipe.get ()), src, demux, nullptr);
  gst_element_link (src, demux);
  g_signal_connect (demux, "pad-added", G_CALLBACK (span_pad_added), &st);

  /* No sink waits for preroll: the file plays through to its end (or an
   * error), waited for with a bound. */
  if (gst_element_set_state (pipe.get (), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    /* The error on the bus says why. */
  }
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipe.get ()));
  // End of stream and error are the two ways a run finishes; the deadline of 60 seconds from now
  // covers a run that does neither.
  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), (GstMessageType)
      (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), g_get_monotonic_time () +
      60 * G_TIME_SPAN_SECOND);
  // Done before the result is examined, on success and failure alike: going to NULL stops the
  // streaming threads, so no probe touches st after this function has returned.
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
  if (!msg) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
        "%s: reading the block did not end in time", path);
    return false;
  }
  if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
    GError *raw = nullptr;
    // raw is a copy owned here. The path is put in front of its text and g_propagate_error then
    // passes the ownership to the caller.
    gst_message_parse_error (msg.get (), &raw, nullptr);
    g_prefix_error (&raw, "%s: ", path);
    g_propagate_error (error, raw);
    return false;
  }
  std::lock_guard<std::mutex> g (st.lock);
  // A file can play to its end without a single usable timestamp, and then there is no length to
  // compute.
  if (!GST_CLOCK_TIME_IS_VALID (st.span.first)) {
    g_set_error (error, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX,
        "%s: the block holds no timed frame", path);
    return false;
  }
  *span = st.span;
  return true;
}

// Fills in what the command line left out (id, prefix, start and stop) and then adds the block as
// the plain form does. The writer is opened last, after the file has been measured, so bad input
// or a slow read never happens with the recording open for writing.
int
cmd_add_block_from_file (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  if (a.stop.get ())
    vt::usage_error ("--from-file takes no --stop: the file gives the length");
  const char *file = a.from_file.get ();
  // A directory or other special file is reported as not found as well.
  if (!g_file_test (file, G_FILE_TEST_IS_REGULAR))
    vt::fail (vt::kNotFound, "Cannot read %s: no such file", file);

  std::string id, prefix;
  std::string base = std::filesystem::path (file).filename ().string ();
  // Takes off the four characters of the suffix: 0001.mkv gives the default id 0001. A name
  // without the suffix is used whole.
  if (g_str_has_suffix (base.c_str (), ".mkv"))
    base.resize (base.size () - 4);
  id = a.block.get () ? a.block.get () : base;
  if (a.file.get ()) {
    prefix = a.file.get ();
  } else {
    // Passing an error code selects the overloads of weakly_canonical that do not throw.
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path (vt::cairn_root ()) /
        disk / rec;
    // Both paths are made canonical before they are compared, so a relative path, a symbolic link
    // or a dot-dot part in either one does not hide that the file lies in the directory.
    std::filesystem::path abs = std::filesystem::weakly_canonical (file, ec);
    std::filesystem::path rel = abs.lexically_relative (
        std::filesystem::weakly_canonical (dir, ec));
    std::string r = rel.string ();
    // An empty result means no relative path exists, and a leading dot-dot means the file lies
    // outside. The suffix is required because the index stores only the prefix and the file is
    // taken to be PREFIX.mkv. For a file sub/0001.mkv in the recording directory the prefix is
    // sub/0001.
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
    // get_stop has no error result of its own, so the value may be used only after the failure
    // check that follows.
    cairn_recording_entry_get_stop (entry.get (), &start);
    if (cairn_recording_entry_get_failure (entry.get (), &err))
      fail_with (err, Kind::kRead);
  }

  // Called only on this path, so the other commands do not pay for loading GStreamer.
  gst_init (nullptr, nullptr);
  FileSpan span;
  GError *perr = nullptr;
  if (!read_file_span (file, &span, &perr)) {
    vt::ErrorPtr err (perr);
    // Among the errors read_file_span sets itself, only the time-out is in the G_IO_ERROR domain.
    // It says nothing about the content of the file, so it gets kFailed and not kInvalid.
    vt::fail (err->domain == G_IO_ERROR ? vt::kFailed : vt::kInvalid, "%s",
        err->message);
  }
  // The file's timestamps need not begin at 0: a first frame at 200 ms and an end at 10200 ms give
  // 10 s. Only this length is used; the position in time comes from start.
  gint64 length = (gint64) (span.end - span.first);
  CairnTime stop = cairn_time_from_unix_ns (cairn_time_to_unix_ns (&start) +
      length);

  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_add_block (w.get (), id.c_str (), &start,
          &stop, prefix.c_str (), &err))
    fail_with (err, Kind::kWrite);
  // The id, times and prefix may all have been derived, so they are printed for the caller; the
  // plain form of add-block prints nothing.
  printf ("%s %s %s %s\n", id.c_str (), text_of (start).c_str (),
      text_of (stop).c_str (), prefix.c_str ());
  return vt::kDone;
}

int
cmd_add_block (const Args &a)
{
  if (a.from_file.get ())
    return cmd_add_block_from_file (a);
  // The checks run one by one before the writer is opened, so the first missing option is named
  // and the index is not touched on bad usage.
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
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

// Serves both hold and release, which take the same range and share its checks; release selects
// the library call.
int
cmd_hold (const Args &a, bool release)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  CairnTime from = wall_time ("--from", a.from);
  CairnTime to = wall_time ("--to", a.to);
  // Compared in nanoseconds. Equal times are accepted, so a hold may cover a single instant.
  if (cairn_time_to_unix_ns (&to) < cairn_time_to_unix_ns (&from))
    vt::usage_error ("--to is before --from");
  GError *err = nullptr;
  if (!release) {
    if (!cairn_add_hold (disk, rec, &from, &to, a.reason.get (), &err))
      fail_with (err, Kind::kWrite);
    return vt::kDone;
  }
  guint n = 0;
  if (!cairn_release_holds (disk, rec, &from, &to, &n, &err))
    fail_with (err, Kind::kWrite);
  // Releasing nothing succeeds in the library but is reported as not found here, so a script
  // notices a mistyped range. Otherwise the number removed is printed.
  if (n == 0)
    vt::fail (vt::kNotFound, "no hold of %s %s lies within %s to %s", disk,
        rec, text_of (from).c_str (), text_of (to).c_str ());
  printf ("%u\n", n);
  return vt::kDone;
}

int
cmd_holds (const Args &a)
{
  GError *err = nullptr;
  ArrayPtr holds (cairn_list_holds (require ("--disk", a.disk),
          require ("--recording", a.recording), &err));
  if (!holds)
    fail_with (err, Kind::kRead);
  for (guint i = 0; i < holds->len; i++) {
    auto *h = static_cast<CairnHold *> (g_ptr_array_index (holds.get (), i));
    // The space before the reason is printed only with a reason, so a line without one has no
    // trailing blank.
    printf ("%s %s%s%s\n", text_of (h->from).c_str (), text_of (h->to).c_str (),
        h->reason ? " " : "", h->reason ? shown (h->reason).c_str () : "");
  }
  return vt::kDone;
}

/* A whole number of an option (days, bytes). */
guint64
count_of (const char *option, const vt::GStr &text)
{
  char *end = nullptr;
  const char *s = text.get ();
  // g_ascii_strtoull would skip leading blanks and accept a sign, turning -1 into a huge number;
  // asking for a digit first shuts out both.
  if (!s || !g_ascii_isdigit (*s))
    vt::usage_error ("%s needs a whole number", option);
  guint64 v = g_ascii_strtoull (s, &end, 10);
  // end must have reached the end of the text, so 7d is refused. G_MAXUINT64 is what the
  // conversion returns on overflow, so that value is refused too.
  if (*end != '\0' || v == G_MAXUINT64)
    vt::usage_error ("%s needs a whole number, not '%s'", option,
        shown (s).c_str ());
  return v;
}

int
cmd_prune (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  // Without either limit there is nothing to prune by, so it is treated as a usage error.
  if (!a.retention_days.get () && !a.max_bytes.get ())
    vt::usage_error ("prune needs --retention-days or --max-bytes");
  CairnTime older = {};
  bool by_age = a.retention_days.get () != nullptr;
  if (by_age) {
    guint64 days = count_of ("--retention-days", a.retention_days);
    gint64 now = g_get_real_time ();
    // Clamps before multiplying, so a huge day count cannot overflow: if it reaches back past
    // 1970, keep becomes now and the limit is the epoch. Otherwise 30 days give 30 * 86400000000 =
    // 2592000000000 microseconds.
    gint64 keep = days > (guint64) (now / G_TIME_SPAN_DAY) ? now :
        (gint64) days * G_TIME_SPAN_DAY;
    // The clock is in microseconds and the library's time is built from nanoseconds, hence the
    // factor 1000.
    older = cairn_time_from_unix_ns ((now - keep) * 1000);
  }
  // 0 stands for no size limit given, which is why an explicit 0 is refused just below instead of
  // being passed on.
  guint64 max_bytes = a.max_bytes.get () ? count_of ("--max-bytes",
      a.max_bytes) : 0;
  if (a.max_bytes.get () && max_bytes == 0)
    vt::usage_error ("--max-bytes must be above 0");
  GError *err = nullptr;
  GPtrArray *raw = nullptr;
  if (!cairn_prune (disk, by_age ? &older : nullptr, max_bytes, &raw, &err))
    fail_with (err, Kind::kWrite);
  ArrayPtr report (raw);
  for (guint i = 0; i < report->len; i++) {
    auto *p = static_cast<CairnPruneInfo *> (g_ptr_array_index (report.get (),
            i));
    printf ("%s %s %s %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %s%s\n",
        p->disk_id, p->recording_id, p->source, p->n_blocks, p->bytes,
        text_of (p->until).c_str (), p->removed ? " removed" : "");
  }
  return vt::kDone;
}

/* The bytes of the files under dir (not following links). */
guint64
tree_bytes (const std::string &dir)
{
  // An unreadable or missing directory is not an error: the walk stops at the first failure and
  // the sum so far, possibly 0, is returned.
  guint64 total = 0;
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator (dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator ();
       it.increment (ec)) {
    std::error_code e2;
    // is_regular_file looks through a symbolic link at its target, so links have to be excluded
    // separately.
    if (it->is_regular_file (e2) && !it->is_symlink (e2))
      total += it->file_size (e2);
  }
  return total;
}

// Groups the recordings by disk and source, adds the pruning totals to the same groups and prints
// one line for each. It only reads, and a damaged recording is warned about and left out without
// changing the exit code.
int
cmd_status (const Args &a)
{
  GError *err = nullptr;
  ArrayPtr list (cairn_list_recordings (a.disk.get (), &err));
  if (!list)
    fail_with (err, Kind::kRead);

  struct Camera {
    // -1 means no block has been seen and is printed as a dash.
    gint64 last_ns = -1;
    bool recording = false;
    guint64 used = 0, recordings = 0;
  };
  /* disk -> source -> camera, in name order. */
  std::map<std::string, std::map<std::string, Camera>> disks;
  const std::string root = vt::cairn_root ();
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (
        g_ptr_array_index (list.get (), i));
    if (info->error) {
      vt::warn ("%s %s: %s", info->disk_id, info->recording_id,
          shown (info->error->message).c_str ());
      continue;
    }
    // Indexing creates the disk and the camera on first sight. A recording without a source is
    // counted under its disk id, as print_info shows it.
    Camera &c = disks[info->disk_id][info->source ? info->source :
        info->disk_id];
    c.recordings++;
    // The stop of a recording without blocks is not the stop of any block, so it must not count as
    // the last one.
    if (info->n_blocks > 0)
      c.last_ns = std::max (c.last_ns, cairn_time_to_unix_ns (&info->stop));
    // One recording that is not stopped is enough to show the camera as recording.
    c.recording = c.recording || !info->stopped;
    c.used += tree_bytes (root + "/" + info->disk_id + "/" +
        info->recording_id);
  }
  // Creates an empty entry for a disk asked for by name, so its pruning totals are still shown
  // when no recording is left on it.
  if (a.disk.get ())
    disks[a.disk.get ()];
  for (auto &[disk, cameras] : disks) {
    // No error is asked for: if the totals cannot be read, the pointer is null, the loop below is
    // skipped and the pruned fields show 0 and a dash.
    ArrayPtr totals (cairn_read_prune_totals (disk.c_str (), nullptr));
    std::map<std::string, CairnPruneInfo *> pruned;
    for (guint i = 0; totals && i < totals->len; i++) {
      auto *p = static_cast<CairnPruneInfo *> (g_ptr_array_index (
              totals.get (), i));
      // The pointers belong to totals, which is declared outside the printing loop and so outlives
      // them.
      pruned[p->source] = p;
      // Adds a line for a camera whose recordings have all been pruned away.
      cameras[p->source];
    }
    struct statvfs fs = {};
    std::string disk_dir = root + "/" + disk;
    // f_bavail counts the blocks open to ordinary users, in units of f_frsize: 1000000 blocks of
    // 4096 bytes make 4096000000. The figure is for the whole file system, so each camera of a
    // disk shows the same one, and it is 0 when statvfs fails.
    guint64 free_bytes = statvfs (disk_dir.c_str (), &fs) == 0 ?
        (guint64) fs.f_bavail * fs.f_frsize : 0;
    for (auto &[source, c] : cameras) {
      CairnPruneInfo *p = pruned.count (source) ? pruned[source] : nullptr;
      printf ("%s %s last-block=%s %s recordings=%" G_GUINT64_FORMAT
          " used=%" G_GUINT64_FORMAT " free=%" G_GUINT64_FORMAT
          " pruned-blocks=%" G_GUINT64_FORMAT " pruned-bytes=%"
          G_GUINT64_FORMAT " pruned-until=%s\n", disk.c_str (),
          source.c_str (), c.last_ns < 0 ? "-" :
          vt::format_wall (c.last_ns).c_str (),
          c.recording ? "recording" : "stopped", c.recordings, c.used,
          free_bytes, p ? p->n_blocks : 0, p ? p->bytes : 0,
          p ? text_of (p->until).c_str () : "-");
    }
  }
  return vt::kDone;
}

int
cmd_stop (const Args &a)
{
  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  // The reason is null without --reason.
  if (!cairn_recording_writer_stop (w.get (), a.reason.get (), &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

int
cmd_list (const Args &a)
{
  GError *err = nullptr;
  ArrayPtr list (cairn_list_recordings (a.disk.get (), &err));
  if (!list)
    fail_with (err, Kind::kRead);
  // A damaged recording is printed as an invalid line and the command still succeeds, unlike find,
  // which changes its exit code.
  for (guint i = 0; i < list->len; i++)
    print_info (*static_cast<CairnRecordingInfo *> (
            g_ptr_array_index (list.get (), i)));
  return vt::kDone;
}

/* The summary line, then the blocks; nothing is printed when a read of the
 * index fails on the way (damage is an error, not a shorter list). */
int
cmd_show (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  GError *err = nullptr;
  vt::EntryPtr entry (cairn_open_recording (rec, disk, &err));
  if (!entry)
    fail_with (err, Kind::kRead);

  CairnRecordingInfo info = {};
  // The casts only satisfy the field type; info borrows these strings and must neither change nor
  // free them.
  info.disk_id = const_cast<char *> (disk);
  info.recording_id = const_cast<char *> (rec);
  info.start = { entry->start_sec, entry->start_usec };
  cairn_recording_entry_get_stop (entry.get (), &info.stop);
  info.stopped = cairn_recording_entry_is_stopped (entry.get ());
  // Kept in a variable of its own because info.source points into it until print_info has run.
  vt::GStr source (cairn_recording_entry_get_source (entry.get ()));
  info.source = source.get ();

  std::string blocks;
  // Declared after entry, so it is destroyed before it; the iterator needs the entry to be
  // released.
  vt::IterPtr iter (entry.get (),
      cairn_recording_block_iter_new_by_relative_time (entry.get (), 0));
  while (iter) {
    vt::GStr id (cairn_recording_block_iter_block_id (entry.get (),
            iter.get (), nullptr));
    // A missing id ends the loop both at a plain end and after a failed read; the failure check
    // below tells them apart.
    if (!id.get ())
      break;
    CairnTime start, stop;
    cairn_get_recording_block_times (entry.get (), id.get (), &start, &stop);
    vt::GStr prefix (cairn_get_recording_block_filename (entry.get (),
            id.get ()));
    blocks += std::string (id.get ()) + " " + text_of (start) + " " +
        text_of (stop) + " " + (prefix.get () ? prefix.get () : "?") + "\n";
    info.n_blocks++;
    if (!cairn_recording_block_iter_next (entry.get (), iter.get ()))
      break;
  }
  if (cairn_recording_entry_get_failure (entry.get (), &err))
    fail_with (err, Kind::kRead);

  print_info (info);
  fputs (blocks.c_str (), stdout);
  return vt::kDone;
}

int
cmd_find (const Args &a)
{
  CairnTime t = wall_time ("--time", a.time);
  GError *err = nullptr;
  ArrayPtr found (cairn_find_recordings_at (&t, a.disk.get (), &err));
  if (!found)
    fail_with (err, Kind::kRead);
  // Only a truly empty answer is not found. A list holding nothing but damaged recordings goes on
  // to the loop and ends with kInvalid.
  if (found->len == 0)
    vt::fail (vt::kNotFound, "no recording holds %s", text_of (t).c_str ());
  gint64 t_ns = cairn_time_to_unix_ns (&t);
  int code = vt::kDone;
  for (guint i = 0; i < found->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (
        g_ptr_array_index (found.get (), i));
    if (info->error) {
      /* Damage is an error, even when other recordings answer. */
      vt::warn ("%s %s: %s", info->disk_id, info->recording_id,
          shown (info->error->message).c_str ());
      code = vt::kInvalid;
      continue;
    }
    // How far the wanted time lies after the printed START: 07:06:42.5 in a block from 07:06:40
    // gives 2.5 s.
    GstClockTime offset = t_ns - cairn_time_to_unix_ns (&info->start);
    printf ("%s %s %s %s %s %s\n", info->disk_id, info->recording_id,
        info->block_id, text_of (info->start).c_str (),
        text_of (info->stop).c_str (), vt::format_offset (offset).c_str ());
  }
  return code;
}

int
cmd_import (const Args &a, const char *file)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  if (!file)
    vt::usage_error ("FILE.ini is required");
  // Tested here so that a missing file gets the not-found code before the library is asked to
  // write anything.
  if (!g_file_test (file, G_FILE_TEST_EXISTS))
    vt::fail (vt::kNotFound, "Cannot read %s: no such file", file);
  GError *err = nullptr;
  if (!cairn_import_recording (disk, rec, file, &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

// One row per command, used by main to find the name and refuse options and arguments the command
// has no use for. Options that are required are checked in the cmd_ function.
struct Command {
  const char *name;
  /* The options it takes: d disk, r recording, b block, s start, e stop,
   * f file, n reason, t time, o source, F from, T to, D retention days,
   * M max bytes, x from-file. */
  const char *options;
  unsigned max_args;            /* arguments after the command's name */
};

// The letters must agree with given[] in main, where capitals differ from small letters: t is
// --time, T is --to. A new command also needs a branch at the end of main and its lines in kUsage.
const Command kCommands[] = {
  { "create", "drso", 0 }, { "add-block", "drbsefx", 0 },
  { "stop", "drn", 0 }, { "list", "d", 0 }, { "show", "dr", 0 },
  { "find", "td", 0 }, { "import", "dr", 1 }, { "hold", "drFTn", 0 },
  { "release", "drFT", 0 }, { "holds", "dr", 0 }, { "prune", "dDM", 0 },
  { "status", "d", 0 },
};

}  // namespace

int
main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  vt::set_tool_name ("cairn-index");

  Args a;
  // GOption writes plain char pointers, so the values land here first and move into the Args
  // afterwards.
  char *root = nullptr, *disk = nullptr, *recording = nullptr, *block =
      nullptr, *start = nullptr, *stop = nullptr, *file = nullptr, *reason =
      nullptr, *time = nullptr, *source = nullptr, *from = nullptr, *to =
      nullptr, *days = nullptr, *max_bytes = nullptr, *from_file = nullptr;
  gboolean help = FALSE;
  /* Ids, prefixes and reasons are taken as bytes, as the library takes
   * them: it says what is wrong with one (naming it), not the parser. */
  GOptionEntry entries[] = {
    { "root", 0, 0, G_OPTION_ARG_FILENAME, &root, "Root of the recordings",
        "DIR" },
    { "disk", 0, 0, G_OPTION_ARG_FILENAME, &disk, "Disk id", "D" },
    { "recording", 0, 0, G_OPTION_ARG_FILENAME, &recording, "Recording id",
        "R" },
    { "block", 0, 0, G_OPTION_ARG_FILENAME, &block, "Block id", "ID" },
    { "start", 0, 0, G_OPTION_ARG_FILENAME, &start, "Start time", "T" },
    { "stop", 0, 0, G_OPTION_ARG_FILENAME, &stop, "Stop time", "T" },
    { "file", 0, 0, G_OPTION_ARG_FILENAME, &file, "Block file prefix",
        "PREFIX" },
    { "reason", 0, 0, G_OPTION_ARG_FILENAME, &reason, "Stop reason",
        "TEXT" },
    { "time", 0, 0, G_OPTION_ARG_FILENAME, &time, "Time to find", "T" },
    { "source", 0, 0, G_OPTION_ARG_FILENAME, &source,
        "Source (camera) of a new recording", "NAME" },
    { "from", 0, 0, G_OPTION_ARG_FILENAME, &from, "Start of a hold", "T" },
    { "to", 0, 0, G_OPTION_ARG_FILENAME, &to, "End of a hold", "T" },
    { "retention-days", 0, 0, G_OPTION_ARG_FILENAME, &days,
        "Prune blocks older than N days", "N" },
    { "max-bytes", 0, 0, G_OPTION_ARG_FILENAME, &max_bytes,
        "Prune while the disk's blocks take more", "N" },
    { "from-file", 0, 0, G_OPTION_ARG_FILENAME, &from_file,
        "Block file to read the times of", "F" },
    { "help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show the help", nullptr },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &a.rest,
        nullptr, nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
  };

  GOptionContext *ctx = g_option_context_new (nullptr);
  // Keeps GLib from printing its generated help and exiting; --help is handled below with the
  // tool's own text.
  g_option_context_set_help_enabled (ctx, FALSE);
  g_option_context_add_main_entries (ctx, entries, nullptr);
  GError *perr = nullptr;
  gboolean parsed = g_option_context_parse (ctx, &argc, &argv, &perr);
  g_option_context_free (ctx);
  // Done before the parse result is looked at, so that the strings have an owner whatever the
  // outcome.
  a.root = vt::GStr (root);
  a.disk = vt::GStr (disk);
  a.recording = vt::GStr (recording);
  a.block = vt::GStr (block);
  a.start = vt::GStr (start);
  a.stop = vt::GStr (stop);
  a.file = vt::GStr (file);
  a.reason = vt::GStr (reason);
  a.time = vt::GStr (time);
  a.source = vt::GStr (source);
  a.from = vt::GStr (from);
  a.to = vt::GStr (to);
  a.retention_days = vt::GStr (days);
  a.max_bytes = vt::GStr (max_bytes);
  a.from_file = vt::GStr (from_file);
  if (!parsed) {
    vt::ErrorPtr err (perr);
    vt::usage_error ("%s", err->message);
  }

  if (help) {
    fputs (kUsage, stdout);
    fputs (vt::exit_codes_help (), stdout);
    return vt::kDone;
  }

  // rest is null when no plain argument was given at all, so both it and its first item are
  // tested.
  const char *name = a.rest && a.rest[0] ? a.rest[0] : nullptr;
  const Command *cmd = nullptr;
  for (const Command &c : kCommands)
    if (name && strcmp (c.name, name) == 0)
      cmd = &c;
  if (!cmd) {
    if (name)
      vt::usage_error ("unknown command '%s'", shown (name).c_str ());
    vt::usage_error ("no command given");
  }

  /* Options the command does not take are mistakes, not ignored. */
  const struct {
    // The letter is looked up in the command's options, and option is the name shown in the
    // message. --root is absent from this list because every command takes it.
    char letter;
    const char *option;
    const vt::GStr *value;
  } given[] = {
    { 'd', "disk", &a.disk }, { 'r', "recording", &a.recording },
    { 'b', "block", &a.block }, { 's', "start", &a.start },
    { 'e', "stop", &a.stop }, { 'f', "file", &a.file },
    { 'n', "reason", &a.reason }, { 't', "time", &a.time },
    { 'o', "source", &a.source }, { 'F', "from", &a.from },
    { 'T', "to", &a.to }, { 'D', "retention-days", &a.retention_days },
    { 'M', "max-bytes", &a.max_bytes }, { 'x', "from-file", &a.from_file },
  };
  // For example, status --block x finds b missing from "d" and stops with "status takes no
  // --block".
  for (const auto &g : given)
    if (g.value->get () && !strchr (cmd->options, g.letter))
      vt::usage_error ("%s takes no --%s", cmd->name, g.option);
  // A command was found, so rest holds at least its name and the subtraction cannot wrap below 0.
  guint n_args = g_strv_length (a.rest) - 1;
  if (n_args > cmd->max_args)
    vt::usage_error ("unexpected argument '%s'",
        shown (a.rest[g_strv_length (a.rest) - 1]).c_str ());

  if (a.root.get ()) {
    if (!*a.root.get ())
      vt::usage_error ("--root must not be empty");
    // --root is handed on through the environment, replacing any inherited value, so this has to
    // stay ahead of the command calls below.
    g_setenv ("CAIRN_ROOT", a.root.get (), TRUE);
  }

  const std::string c = cmd->name;
  if (c == "create")
    return cmd_create (a);
  if (c == "add-block")
    return cmd_add_block (a);
  if (c == "stop")
    return cmd_stop (a);
  if (c == "list")
    return cmd_list (a);
  if (c == "show")
    return cmd_show (a);
  if (c == "find")
    return cmd_find (a);
  if (c == "hold" || c == "release")
    return cmd_hold (a, c == "release");
  if (c == "holds")
    return cmd_holds (a);
  if (c == "prune")
    return cmd_prune (a);
  if (c == "status")
    return cmd_status (a);
  // Import is what remains once the table has refused unknown names, so a table row without a
  // branch above would end up here. The file is null when it was left out, and cmd_import reports
  // that.
  return cmd_import (a, n_args > 0 ? a.rest[1] : nullptr);
}
