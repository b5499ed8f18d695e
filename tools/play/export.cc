#include "export.h"

#include <cstdio>
#include <memory>
#include <mutex>

#include "probe.h"
#include "timefmt.h"

namespace play {

namespace {

/* "video/x-vp8 320x240": what a pad carries, for messages. */
std::string describe_stream (GstPad *pad)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  if (!caps || gst_caps_is_empty (caps.get ()) || gst_caps_is_any (caps.get ()))
    return "unknown";
  GstStructure *st = gst_caps_get_structure (caps.get (), 0);
  std::string s = gst_structure_get_name (st);
  gint w, h;
  if (gst_structure_get_int (st, "width", &w) && gst_structure_get_int (st, "height", &h))
    s += " " + std::to_string (w) + "x" + std::to_string (h);
  return s;
}

/* The recording time at which the export starts: the segment of the first
 * buffer into the muxer, earliest over the streams. */
struct ExportStart {
  std::mutex mutex;
  GstClockTime time = GST_CLOCK_TIME_NONE;

  static GstPadProbeReturn probe (GstPad *pad, GstPadProbeInfo *, gpointer data)
  {
    auto *self = static_cast<ExportStart *> (data);
    vt::Ref<GstEvent> event = vt::Ref<GstEvent>::adopt (
        gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0));
    if (!event)
      return GST_PAD_PROBE_OK;
    const GstSegment *seg;
    gst_event_parse_segment (event.get (), &seg);
    std::lock_guard<std::mutex> lock (self->mutex);
    if (seg->format == GST_FORMAT_TIME && (!GST_CLOCK_TIME_IS_VALID (self->time) ||
            seg->time < self->time))
      self->time = seg->time;
    return GST_PAD_PROBE_REMOVE;
  }
};

const char *container_name (Container c)
{
  switch (c) {
    case Container::kMp4: return "MP4";
    case Container::kWebM: return "WebM";
    case Container::kMatroska: break;
  }
  return "Matroska";
}

/* pad ! queue ! the muxer's pad for pad's caps; downstream first, so that
 * nothing flows into an unlinked queue.  A codec the container cannot hold
 * (VP8 in MP4, H.264 in WebM) is invalid input for this export: nothing is
 * re-encoded. */
void link_export_pad (Session &s, GstElement *mux, Container container,
    ExportStart *first, GstPad *pad)
{
  GstPad *raw = gst_element_get_compatible_pad (mux, pad, nullptr);
  if (!raw) {
    std::string text = std::string ("stream ") + GST_PAD_NAME (pad) + " (" +
        describe_stream (pad) + ") cannot go into " + container_name (container) +
        " without re-encoding";
    if (container != Container::kMatroska)
      text += "; export to .mkv";
    s.fail (vt::kInvalid, text);
    s.post_error (text);
    return;
  }
  vt::Ref<GstPad> muxpad = vt::Ref<GstPad>::adopt (raw);
  GstElement *queue = s.add ("queue");
  if (!queue) {
    gst_element_release_request_pad (mux, muxpad.get ());
    return;
  }
  vt::Ref<GstPad> qsrc = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (queue, "src"));
  if (GST_PAD_LINK_FAILED (gst_pad_link (qsrc.get (), muxpad.get ())))
    s.post_error (std::string ("cannot link stream ") + GST_PAD_NAME (pad) +
        " to the muxer");
  vt::Ref<GstPad> qsink = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (queue, "sink"));
  gst_pad_add_probe (qsink.get (), GST_PAD_PROBE_TYPE_BUFFER, ExportStart::probe,
      first, nullptr);
  s.link_to (pad, queue);
}

/* The recording time of the last key frame at or before recording time t,
 * read from the file that holds it (the block, or the file of --file); t
 * itself when there is none to find (no video, t in a gap, a file that
 * cannot be read: the element says so when it gets there). */
}  // namespace

GstClockTime key_frame_before (const Source &source, GstClockTime t)
{
  std::string path = source.file ();
  GstClockTime offset = 0;
  if (source.is_recording ()) {
    vt::BlockRef block;
    if (!vt::block_at_offset (source.entry (), t, &block))
      return t;
    offset = block.start_ns > source.start_ns () ?
        static_cast<GstClockTime> (block.start_ns - source.start_ns ()) : 0;
    if (t < offset)
      return t;
    path = block.path;
  }
  GstClockTime key = GST_CLOCK_TIME_NONE;
  GError *raw = nullptr;
  bool ok = vt::key_frame_at_or_before (path.c_str (), t - offset, &key, &raw);
  vt::ErrorPtr err (raw);
  return ok && GST_CLOCK_TIME_IS_VALID (key) ? key + offset : t;
}

std::string faststart_file (const std::string &path)
{
  return path + ".moov-tmp";
}

bool export_to (Session &s, const Run &run, const std::string &path,
    Container container, bool *output_started, Exported *exported)
{
  const char *muxer = container == Container::kMp4 ? "mp4mux" :
      container == Container::kWebM ? "webmmux" : "matroskamux";
  GstElement *mux = s.make (muxer);
  GstElement *sink = s.make ("filesink");
  if (!mux || !sink)
    return false;
  g_object_set (sink, "location", path.c_str (), "sync", FALSE, "async", TRUE, nullptr);
  if (container == Container::kMp4) {
    /* The index (moov) in front of the data, so that a player starts at
     * once; the data waits beside the output until the index is known. */
    g_object_set (mux, "faststart", TRUE, "faststart-file",
        faststart_file (path).c_str (), nullptr);
  } else {
    g_object_set (mux, "writing-app", "vantrel-play", nullptr);
  }
  if (!gst_element_link (mux, sink)) {
    s.fail (vt::kFailed, "cannot link the muxer");
    return false;
  }
  s.set_output (sink, path);

  auto first = std::make_shared<ExportStart> ();
  GstClockTime offset = run.output_offset;
  s.on_pad ([&s, mux, container, first, offset] (GstPad *pad) {
    /* A stream that starts in a later block (the picture size changes, say)
     * would be a new track, and the muxer has written its tracks. */
    if (s.pads_complete ()) {
      s.post_error ("the recording has a new stream from a later block on (" +
          describe_stream (pad) + "): an export cannot add a track to its file");
      return;
    }
    /* Several recordings on one timeline: this one's first frame at its
     * place on it. */
    if (offset > 0)
      gst_pad_set_offset (pad, static_cast<gint64> (offset));
    link_export_pad (s, mux, container, first.get (), pad);
  });

  Run with_key = run;
  /* Without re-encoding a file can only start on a key frame: an export
   * starts at the last one at or before --from (the muxer drops what comes
   * before the segment start). */
  const Source &source = s.source ();
  with_key.seek_target = [&s, &source] (GstClockTime from) {
    s.kick ();
    GstClockTime key = key_frame_before (source, from);
    s.kick ();
    return key;
  };
  /* The file sink creates the output when it starts. */
  *output_started = true;
  Played played;
  if (!run_through (s, with_key, &played))
    return false;

  GstClockTime start;
  {
    std::lock_guard<std::mutex> lock (first->mutex);
    start = first->time;
  }
  if (!GST_CLOCK_TIME_IS_VALID (start))
    start = played.start;
  exported->start = start;
  exported->offset = run.output_offset;
  exported->end = played.end;
  std::string from = vt::format_offset (start), to = vt::format_offset (played.end);
  if (run.replays > 0)
    printf ("exported %s - %s, %d times, to %s\n", from.c_str (), to.c_str (),
        run.replays + 1, path.c_str ());
  else
    printf ("exported %s - %s to %s\n", from.c_str (), to.c_str (), path.c_str ());
  return true;
}

}  // namespace play
