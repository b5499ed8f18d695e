#include "damage.h"

#include <glib/gstdio.h>

#include <algorithm>
#include <mutex>

#include "exit.h"
#include "gstwait.h"
#include "timefmt.h"

namespace play {

namespace {

/* Frames a readable block may end short of its index stop by (the index
 * keeps microseconds, Matroska milliseconds, and the last frame's duration
 * is the container's guess). */
constexpr GstClockTime kShortSlack = 150 * GST_MSECOND;

struct Scan {
  std::mutex lock;
  GstClockTime end = GST_CLOCK_TIME_NONE;   /* the latest frame end, file time */
  guint64 buffers = 0;
  GstElement *pipeline = nullptr;
};

GstPadProbeReturn scan_probe (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *s = static_cast<Scan *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  std::lock_guard<std::mutex> g (s->lock);
  s->buffers++;
  if (GST_BUFFER_PTS_IS_VALID (buf)) {
    GstClockTime end = GST_BUFFER_PTS (buf) +
        (GST_BUFFER_DURATION_IS_VALID (buf) ? GST_BUFFER_DURATION (buf) : 0);
    if (!GST_CLOCK_TIME_IS_VALID (s->end) || end > s->end)
      s->end = end;
  }
  return GST_PAD_PROBE_OK;
}

void scan_pad (GstElement *, GstPad *pad, gpointer data)
{
  auto *s = static_cast<Scan *> (data);
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  if (!sink)
    return;
  g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add (GST_BIN (s->pipeline), sink);
  gst_element_sync_state_with_parent (sink);
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (sink, "sink"));
  gst_pad_add_probe (sinkpad.get (), GST_PAD_PROBE_TYPE_BUFFER, scan_probe, s, nullptr);
  gst_pad_link (pad, sinkpad.get ());
}

}  // namespace

void MissingRanges::add (GstClockTime from, GstClockTime to, const vt::BlockRef &block,
    const std::string &cause, int code)
{
  if (to < from)
    to = from;
  for (Missing &m : ranges_) {
    if (from <= m.to && to >= m.from) {
      m.from = std::min (m.from, from);
      m.to = std::max (m.to, to);
      if (std::find (m.blocks.begin (), m.blocks.end (), block.id) == m.blocks.end ())
        m.blocks.push_back (block.id);
      return;
    }
  }
  Missing m;
  m.from = from;
  m.to = to;
  m.blocks.push_back (block.id);
  m.cause = cause;
  m.code = code;
  ranges_.push_back (m);
  std::sort (ranges_.begin (), ranges_.end (),
      [] (const Missing &a, const Missing &b) { return a.from < b.from; });
}

bool MissingRanges::has (const std::string &block_id) const
{
  for (const Missing &m : ranges_)
    if (std::find (m.blocks.begin (), m.blocks.end (), block_id) != m.blocks.end ())
      return true;
  return false;
}

void MissingRanges::print (const Source &source) const
{
  for (const Missing &m : ranges_) {
    std::string blocks;
    for (const std::string &id : m.blocks)
      blocks += (blocks.empty () ? "" : ", ") + id;
    vt::warn ("missing %s - %s (%s - %s), block%s %s of recording '%s': %s",
        vt::format_offset (m.from).c_str (), vt::format_offset (m.to).c_str (),
        vt::format_wall (source.start_ns () + static_cast<gint64> (m.from)).c_str (),
        vt::format_wall (source.start_ns () + static_cast<gint64> (m.to)).c_str (),
        m.blocks.size () > 1 ? "s" : "", blocks.c_str (), source.recording ().c_str (),
        m.cause.c_str ());
  }
}

bool check_block (const std::string &path, GstClockTime duration, std::string *why,
    int *code, gint64 timeout_us)
{
  *code = vt::kInvalid;
  if (!g_file_test (path.c_str (), G_FILE_TEST_EXISTS)) {
    *why = "Could not find file '" + path + "': No such file or directory";
    *code = vt::kNotFound;
    return false;
  }
  FILE *fp = g_fopen (path.c_str (), "rb");
  if (!fp) {
    *why = "Could not open file '" + path + "' for reading: " + g_strerror (errno);
    return false;
  }
  fclose (fp);

  Scan scan;
  vt::Ref<GstElement> pipe = vt::Ref<GstElement>::adopt (GST_ELEMENT (
          gst_object_ref_sink (gst_pipeline_new ("check"))));
  scan.pipeline = pipe.get ();
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  if (!src || !demux) {
    if (src)
      gst_object_unref (gst_object_ref_sink (src));
    if (demux)
      gst_object_unref (gst_object_ref_sink (demux));
    *why = "filesrc or matroskademux is not installed";
    *code = vt::kFailed;
    return false;
  }
  g_object_set (src, "location", path.c_str (), nullptr);
  gst_bin_add_many (GST_BIN (pipe.get ()), src, demux, nullptr);
  gst_element_link (src, demux);
  g_signal_connect (demux, "pad-added", G_CALLBACK (scan_pad), &scan);
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipe.get ()));
  gst_element_set_state (pipe.get (), GST_STATE_PLAYING);
  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), static_cast<GstMessageType> (
          GST_MESSAGE_EOS | GST_MESSAGE_ERROR), g_get_monotonic_time () + timeout_us);
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
  if (!msg) {
    *why = path + ": reading it did not end in time";
    return false;
  }
  if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
    *why = path + ": " + vt::message_text (msg.get ());
    return false;
  }
  std::lock_guard<std::mutex> g (scan.lock);
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (scan.end) ? scan.end : 0;
  if (GST_CLOCK_TIME_IS_VALID (duration) && end + kShortSlack < duration) {
    *why = path + ": its frames end at " + vt::format_offset (end) + " of " +
        vt::format_offset (duration) + " (the file is cut short)";
    return false;
  }
  return true;
}

bool next_block (const Source &source, const vt::BlockRef &block, vt::BlockRef *out)
{
  vt::BlockRef next;
  if (!vt::block_at (source.entry (), block.stop_ns, &next) || next.index <= block.index)
    return false;
  *out = next;
  return true;
}

GstClockTime block_start (const Source &source, const vt::BlockRef &block)
{
  return block.start_ns > source.start_ns () ?
      static_cast<GstClockTime> (block.start_ns - source.start_ns ()) : 0;
}

GstClockTime block_stop (const Source &source, const vt::BlockRef &block)
{
  return block.stop_ns > source.start_ns () ?
      static_cast<GstClockTime> (block.stop_ns - source.start_ns ()) : 0;
}

}  // namespace play
