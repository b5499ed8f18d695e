/* cairn-index create, add-block and stop: the writes of a recording, each
 * one library call.  add-block --from-file reads the block's times with
 * GStreamer. */

#include <filesystem>
#include <mutex>
#include <string>

#include <gio/gio.h>
#include <glib.h>
#include <gst/gst.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "gstwait.h"
#include "index.h"
#include "timefmt.h"

#include "cli.h"

namespace cairn_index {

int
cmd_create (const Args &a)
{
  CairnTime start = wall_time ("--start", a.start);
  require ("--disk", a.disk);
  require ("--recording", a.recording);
  open_writer (a, &start);
  return vt::kDone;
}

namespace {

/* The first timestamp of a Matroska block and the end of its last frame
 * (file time), read by playing it through matroskademux into fake sinks as
 * fast as it goes. */
struct FileSpan {
  GstClockTime first = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
};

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
  GstClockTime ts = GST_BUFFER_PTS_IS_VALID (buf) ? GST_BUFFER_PTS (buf) :
      GST_BUFFER_DTS (buf);
  if (!GST_CLOCK_TIME_IS_VALID (ts))
    return GST_PAD_PROBE_OK;
  GstClockTime end = ts + (GST_BUFFER_DURATION_IS_VALID (buf) ?
      GST_BUFFER_DURATION (buf) : 0);
  std::lock_guard<std::mutex> g (s->lock);
  if (!GST_CLOCK_TIME_IS_VALID (s->span.first) || ts < s->span.first)
    s->span.first = ts;
  if (!GST_CLOCK_TIME_IS_VALID (s->span.end) || end > s->span.end)
    s->span.end = end;
  return GST_PAD_PROBE_OK;
}

/* Each track of the demuxer into a fake sink of its own. */
void
span_pad_added (GstElement *demux, GstPad *pad, gpointer data)
{
  GstObject *parent = gst_element_get_parent (demux);
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  if (!parent || !sink) {
    if (parent)
      gst_object_unref (parent);
    if (sink)
      gst_object_unref (gst_object_ref_sink (sink));
    return;
  }
  g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add (GST_BIN (parent), sink);
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, span_probe, data,
      nullptr);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
  gst_element_sync_state_with_parent (sink);
  gst_object_unref (parent);
}

bool
read_file_span (const char *path, FileSpan *span, GError **error)
{
  SpanState st;
  vt::Ref<GstElement> pipe = vt::Ref<GstElement>::adopt (GST_ELEMENT (
          gst_object_ref_sink (gst_pipeline_new ("block"))));
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  if (!src || !demux) {
    if (src)
      gst_object_unref (gst_object_ref_sink (src));
    if (demux)
      gst_object_unref (gst_object_ref_sink (demux));
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "filesrc or matroskademux is not installed");
    return false;
  }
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
  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), (GstMessageType)
      (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), g_get_monotonic_time () +
      60 * G_TIME_SPAN_SECOND);
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
  if (!msg) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
        "%s: reading the block did not end in time", path);
    return false;
  }
  if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
    GError *raw = nullptr;
    gst_message_parse_error (msg.get (), &raw, nullptr);
    g_prefix_error (&raw, "%s: ", path);
    g_propagate_error (error, raw);
    return false;
  }
  std::lock_guard<std::mutex> g (st.lock);
  if (!GST_CLOCK_TIME_IS_VALID (st.span.first)) {
    g_set_error (error, GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX,
        "%s: the block holds no timed frame", path);
    return false;
  }
  *span = st.span;
  return true;
}

int
cmd_add_block_from_file (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  if (a.stop.get ())
    vt::usage_error ("--from-file takes no --stop: the file gives the length");
  const char *file = a.from_file.get ();
  if (!g_file_test (file, G_FILE_TEST_IS_REGULAR))
    vt::fail (vt::kNotFound, "Cannot read %s: no such file", file);

  std::string id, prefix;
  std::string base = std::filesystem::path (file).filename ().string ();
  if (g_str_has_suffix (base.c_str (), ".mkv"))
    base.resize (base.size () - 4);
  id = a.block.get () ? a.block.get () : base;
  if (a.file.get ()) {
    prefix = a.file.get ();
  } else {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path (vt::cairn_root ()) /
        disk / rec;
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
    cairn_recording_entry_get_stop (entry.get (), &start);
    if (cairn_recording_entry_get_failure (entry.get (), &err))
      fail_with (err, Kind::kRead);
  }

  gst_init (nullptr, nullptr);
  FileSpan span;
  GError *perr = nullptr;
  if (!read_file_span (file, &span, &perr)) {
    vt::ErrorPtr err (perr);
    vt::fail (err->domain == G_IO_ERROR ? vt::kFailed : vt::kInvalid, "%s",
        err->message);
  }
  gint64 length = (gint64) (span.end - span.first);
  CairnTime stop = cairn_time_from_unix_ns (cairn_time_to_unix_ns (&start) +
      length);

  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_add_block (w.get (), id.c_str (), &start,
          &stop, prefix.c_str (), &err))
    fail_with (err, Kind::kWrite);
  printf ("%s %s %s %s\n", id.c_str (), text_of (start).c_str (),
      text_of (stop).c_str (), prefix.c_str ());
  return vt::kDone;
}

}  // namespace

int
cmd_add_block (const Args &a)
{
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
    fail_with (err, Kind::kWrite);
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
