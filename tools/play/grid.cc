#include "grid.h"

#include <gst/video/gstvideoaggregator.h>

#include <cmath>
#include <deque>
#include <mutex>
#include <string>

#include "element_error.h"
#include "exit.h"
#include "gstwait.h"
#include "session.h"
#include "timefmt.h"

namespace play {

namespace {

constexpr int kCellFps = 30;
constexpr gint64 kEndMargin = 30 * G_TIME_SPAN_SECOND;

struct Grid;

/* One recording's cell. */
struct Cell {
  Grid *grid = nullptr;
  const Source *source = nullptr;
  GstElement *element = nullptr;        /* owned by the pipeline */
  GstElement *background_text = nullptr;
  vt::Ref<GstPad> video_pad;            /* the mixer's pad of its video; under video_mutex */
  /* The running time each recent frame into video_pad ends at, newest
   * last (under video_mutex), by the segment it came in; the pad's own
   * segment is already the next one's when a frame after a gap waits. */
  std::deque<std::pair<const GstBuffer *, GstClockTime>> frame_ends;
  GstSegment segment;                   /* of video_pad's stream: its thread only */
  int x = 0, y = 0;
  gint64 seek_to = 0;                   /* recording time of the common start */
  std::string name;
};

struct Grid {
  vt::Ref<GstElement> pipeline;
  GstElement *mixer = nullptr;
  gint64 from_ns = 0;
  std::mutex mutex;                     /* the mixer's request pads */
  /* The cells' video_pad: taken by the mixer's thread for each frame, so
   * never held while calling into the mixer. */
  std::mutex video_mutex;
  std::vector<std::unique_ptr<Cell>> cells;

  void post_error (const std::string &text)
  {
    vt::ErrorPtr err (g_error_new_literal (GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
            text.c_str ()));
    gst_element_post_message (pipeline.get (),
        gst_message_new_error (GST_OBJECT (pipeline.get ()), err.get (), nullptr));
  }

  GstElement *add (const char *factory)
  {
    GstElement *e = gst_element_factory_make (factory, nullptr);
    if (e)
      gst_bin_add (GST_BIN (pipeline.get ()), e);
    else
      post_error (std::string ("missing GStreamer element '") + factory + "'");
    return e;
  }

  /* The mixer's pad for a cell's layer. */
  vt::Ref<GstPad> mixer_pad (const Cell &cell, int zorder)
  {
    std::lock_guard<std::mutex> lock (mutex);
    vt::Ref<GstPad> pad = vt::Ref<GstPad>::adopt (
        gst_element_request_pad_simple (mixer, "sink_%u"));
    if (pad)
      g_object_set (pad.get (), "xpos", cell.x, "ypos", cell.y, "width", kCellWidth,
          "height", kCellHeight, "zorder", static_cast<guint> (zorder), nullptr);
    return pad;
  }
};

vt::Ref<GstCaps> cell_caps ()
{
  return vt::Ref<GstCaps>::adopt (gst_caps_new_simple ("video/x-raw", "width",
          G_TYPE_INT, kCellWidth, "height", G_TYPE_INT, kCellHeight,
          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
}

/* The background's text follows its frames: "no recording" and the
 * wall-clock time of the frame. */
GstPadProbeReturn background_time (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *cell = static_cast<Cell *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  if (!GST_BUFFER_PTS_IS_VALID (buf))
    return GST_PAD_PROBE_OK;
  std::string wall = vt::format_wall (cell->grid->from_ns +
      static_cast<gint64> (GST_BUFFER_PTS (buf)));
  std::string text = cell->name + "\nno recording\n" + wall.substr (0, 23) + "Z";
  g_object_set (cell->background_text, "text", text.c_str (), nullptr);
  return GST_PAD_PROBE_OK;
}

bool build_background (Grid &grid, Cell &cell, guint64 frames)
{
  GstElement *src = grid.add ("videotestsrc");
  GstElement *filter = grid.add ("capsfilter");
  GstElement *text = grid.add ("textoverlay");
  if (!src || !filter || !text)
    return false;
  vt::Ref<GstCaps> caps = cell_caps ();
  gst_caps_set_simple (caps.get (), "framerate", GST_TYPE_FRACTION, kCellFps, 1, nullptr);
  g_object_set (src, "pattern", 2 /* black */, "num-buffers",
      static_cast<gint> (std::min<guint64> (frames, G_MAXINT)), nullptr);
  g_object_set (filter, "caps", caps.get (), nullptr);
  g_object_set (text, "font-desc", "Sans 10", "halignment", 1 /* center */,
      "valignment", 4 /* center */, "line-alignment", 1, nullptr);
  cell.background_text = text;
  if (!gst_element_link_many (src, filter, text, nullptr))
    return false;
  vt::Ref<GstPad> srcpad = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (src, "src"));
  gst_pad_add_probe (srcpad.get (), GST_PAD_PROBE_TYPE_BUFFER, background_time, &cell,
      nullptr);
  vt::Ref<GstPad> out = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (text, "src"));
  vt::Ref<GstPad> mix = grid.mixer_pad (cell, 0);
  return mix && !GST_PAD_LINK_FAILED (gst_pad_link (out.get (), mix.get ()));
}

GstPadProbeReturn note_frame_end (GstPad *, GstPadProbeInfo *info, gpointer data);

/* A decoded stream of a cell: video to the cell, anything else dropped
 * (on the clock). */
void on_decoded (GstElement *, GstPad *pad, gpointer data)
{
  auto *cell = static_cast<Cell *> (data);
  Grid &grid = *cell->grid;
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  std::string media = caps && gst_caps_get_size (caps.get ()) > 0 ?
      gst_structure_get_name (gst_caps_get_structure (caps.get (), 0)) : "";
  if (!g_str_has_prefix (media.c_str (), "video/")) {
    GstElement *sink = grid.add ("fakesink");
    if (!sink)
      return;
    g_object_set (sink, "sync", TRUE, "async", FALSE, nullptr);
    gst_element_sync_state_with_parent (sink);
    vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (sink, "sink"));
    gst_pad_link (pad, sinkpad.get ());
    return;
  }
  GstElement *convert = grid.add ("videoconvert");
  GstElement *scale = grid.add ("videoscale");
  GstElement *filter = grid.add ("capsfilter");
  GstElement *label = grid.add ("textoverlay");
  if (!convert || !scale || !filter || !label)
    return;
  g_object_set (filter, "caps", cell_caps ().get (), nullptr);
  g_object_set (label, "text", cell->name.c_str (), "font-desc", "Sans 8",
      "halignment", 2 /* right */, "valignment", 2 /* top */, "shaded-background", TRUE,
      nullptr);
  if (!gst_element_link_many (convert, scale, filter, label, nullptr)) {
    grid.post_error ("cannot scale " + cell->name + " to its cell");
    return;
  }
  vt::Ref<GstPad> out = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (label, "src"));
  vt::Ref<GstPad> mix = grid.mixer_pad (*cell, 1);
  if (!mix || GST_PAD_LINK_FAILED (gst_pad_link (out.get (), mix.get ()))) {
    grid.post_error ("cannot add " + cell->name + " to the grid");
    return;
  }
  gst_segment_init (&cell->segment, GST_FORMAT_UNDEFINED);
  gst_pad_add_probe (mix.get (), static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), note_frame_end, cell, nullptr);
  {
    std::lock_guard<std::mutex> lock (grid.video_mutex);
    cell->video_pad = mix;
  }
  for (GstElement *e : { label, filter, scale, convert })
    gst_element_sync_state_with_parent (e);
  vt::Ref<GstPad> in = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (convert, "sink"));
  gst_pad_link (pad, in.get ());
}

constexpr size_t kFramesKept = 64;

/* Each frame into a cell's mixer pad: the running time it ends at (half a
 * frame of slack), by the segment it comes in. */
GstPadProbeReturn note_frame_end (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *cell = static_cast<Cell *> (data);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (event) == GST_EVENT_SEGMENT) {
      const GstSegment *seg;
      gst_event_parse_segment (event, &seg);
      gst_segment_copy_into (seg, &cell->segment);
    }
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  if (!GST_BUFFER_PTS_IS_VALID (buf) || cell->segment.format != GST_FORMAT_TIME)
    return GST_PAD_PROBE_OK;
  GstClockTime dur = GST_BUFFER_DURATION_IS_VALID (buf) && GST_BUFFER_DURATION (buf) > 0 ?
      GST_BUFFER_DURATION (buf) : GST_SECOND / kCellFps;
  GstClockTime rt = gst_segment_to_running_time (&cell->segment, GST_FORMAT_TIME,
      GST_BUFFER_PTS (buf));
  if (!GST_CLOCK_TIME_IS_VALID (rt))
    return GST_PAD_PROBE_OK;
  std::lock_guard<std::mutex> lock (cell->grid->video_mutex);
  cell->frame_ends.emplace_back (buf, rt + dur + dur / 2);
  if (cell->frame_ends.size () > kFramesKept)
    cell->frame_ends.pop_front ();
  return GST_PAD_PROBE_OK;
}

/* Whether the frame a cell's video pad holds is still the picture of the
 * output time out_rt (running time).  In a gap of its recording the pad
 * keeps its last frame, which must not stand for the time of the gap.
 * Under video_mutex. */
bool frame_covers (const Cell &cell, GstClockTime out_rt)
{
  GstBuffer *buf = gst_video_aggregator_pad_get_current_buffer (
      GST_VIDEO_AGGREGATOR_PAD (cell.video_pad.get ()));
  if (!buf)
    return false;
  /* The newest entry of that buffer is its own: a buffer alive now can
   * only share its address with older, freed ones. */
  for (auto it = cell.frame_ends.rbegin (); it != cell.frame_ends.rend (); ++it)
    if (it->first == buf)
      return out_rt < it->second;
  return true;                  /* not seen: leave the mixer's choice */
}

/* Each output frame, once the mixer has chosen its inputs: a cell whose
 * frame does not cover the frame's time (a gap in its recording, or after
 * its end) is not drawn, so its black "no recording" background with the
 * time shows, as between recordings. */
void on_samples_selected (GstAggregator *, GstSegment *segment, GstClockTime pts,
    GstClockTime, GstClockTime, GstStructure *, gpointer data)
{
  auto *grid = static_cast<Grid *> (data);
  GstClockTime out_rt = gst_segment_to_running_time (segment, GST_FORMAT_TIME, pts);
  if (!GST_CLOCK_TIME_IS_VALID (out_rt))
    return;
  std::lock_guard<std::mutex> lock (grid->video_mutex);
  for (const auto &cell : grid->cells) {
    GstPad *pad = cell->video_pad.get ();
    if (pad)
      g_object_set (pad, "alpha", frame_covers (*cell, out_rt) ? 1.0 : 0.0, nullptr);
  }
}

/* The grid's clock is wall-clock time less the common start: each segment
 * of a cell's element is mapped so that its running time is its recording
 * time less the cell's start, a gap between blocks included (which the
 * element's own running time leaves out, playing block after block). */
GstPadProbeReturn wall_clock_segment (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  auto *cell = static_cast<Cell *> (data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) != GST_EVENT_SEGMENT)
    return GST_PAD_PROBE_OK;
  const GstSegment *seg;
  gst_event_parse_segment (event, &seg);
  if (seg->format != GST_FORMAT_TIME || seg->rate != 1.0 ||
      seg->time < static_cast<guint64> (cell->seek_to))
    return GST_PAD_PROBE_OK;
  /* running = (pts - start - offset) + base, stream = pts - start + time */
  GstSegment mapped = *seg;
  mapped.base = seg->time + seg->offset - static_cast<guint64> (cell->seek_to);
  GstEvent *out = gst_event_new_segment (&mapped);
  gst_event_set_seqnum (out, gst_event_get_seqnum (event));
  gst_event_unref (event);
  GST_PAD_PROBE_INFO_DATA (info) = out;
  return GST_PAD_PROBE_OK;
}

/* A pad of a cell's element: decoded, its frames at their wall-clock place
 * on the grid's clock. */
void on_element_pad (GstElement *, GstPad *pad, gpointer data)
{
  auto *cell = static_cast<Cell *> (data);
  Grid &grid = *cell->grid;
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, wall_clock_segment, cell,
      nullptr);
  GstElement *decodebin = grid.add ("decodebin");
  if (!decodebin)
    return;
  g_signal_connect (decodebin, "pad-added", G_CALLBACK (on_decoded), cell);
  gst_element_sync_state_with_parent (decodebin);
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (decodebin, "sink"));
  if (GST_PAD_LINK_FAILED (gst_pad_link (pad, sinkpad.get ())))
    grid.post_error ("cannot decode " + cell->name);
}

/* The failure an error on the bus is: a cell's element names its block. */
Failure failure_of (Grid &grid, GstMessage *msg)
{
  vt::ErrorPtr err;
  std::string text = vt::message_text (msg, &err);
  GError *raw = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (msg, &raw, &debug);
  vt::ErrorPtr error (raw);
  vt::GStr debug_text (debug);
  for (const auto &cell : grid.cells)
    if (GST_MESSAGE_SRC (msg) == GST_OBJECT (cell->element))
      return explain_element_error (*cell->source, error.get (), debug);
  Failure f;
  f.code = vt::exit_for_error (error.get ());
  if (f.code == vt::kCannotWrite)
    f.code = vt::kFailed;
  f.text = text;
  return f;
}

}  // namespace

int play_grid (const Options &options,
    const std::vector<std::unique_ptr<Source>> &sources, gint64 from_ns, gint64 to_ns)
{
  Grid grid;
  grid.from_ns = from_ns;
  grid.pipeline = vt::Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (
              gst_pipeline_new ("vantrel-grid"))));
  GstElement *mixer = gst_element_factory_make ("compositor", nullptr);
  GstElement *convert = gst_element_factory_make ("videoconvert", nullptr);
  GstElement *sink = nullptr;
  if (!options.video_sink.empty ()) {
    GError *raw = nullptr;
    sink = gst_parse_bin_from_description (options.video_sink.c_str (), TRUE, &raw);
    vt::ErrorPtr err (raw);
    if (!sink || err)
      vt::fail (vt::kUsage, "--video-sink '%s': %s", options.video_sink.c_str (),
          err ? err->message : "not a sink");
  } else {
    sink = gst_element_factory_make (options.headless ? "fakesink" : "autovideosink",
        nullptr);
  }
  if (!mixer || !convert || !sink)
    vt::fail (vt::kFailed, "missing GStreamer element (compositor, videoconvert or "
        "the video sink)");
  gst_bin_add_many (GST_BIN (grid.pipeline.get ()), mixer, convert, sink, nullptr);
  g_object_set (mixer, "background", 1 /* black */, "emit-signals", TRUE, nullptr);
  g_signal_connect (mixer, "samples-selected", G_CALLBACK (on_samples_selected), &grid);

  if (options.headless)
    g_object_set (sink, "sync", TRUE, nullptr);
  if (!gst_element_link_many (mixer, convert, sink, nullptr))
    vt::fail (vt::kFailed, "cannot link the grid's output");
  grid.mixer = mixer;

  int columns = static_cast<int> (std::ceil (std::sqrt (static_cast<double> (sources.size ()))));
  GstClockTime span = static_cast<GstClockTime> (to_ns - from_ns);
  guint64 frames = gst_util_uint64_scale_ceil (span, kCellFps, GST_SECOND);
  for (size_t i = 0; i < sources.size (); i++) {
    auto cell = std::make_unique<Cell> ();
    cell->grid = &grid;
    cell->source = sources[i].get ();
    cell->x = static_cast<int> (i % columns) * kCellWidth;
    cell->y = static_cast<int> (i / columns) * kCellHeight;
    cell->name = options.cameras[i].disk.empty () ? sources[i]->recording () :
        options.cameras[i].disk + "/" + sources[i]->recording ();
    gint64 start = sources[i]->start_ns ();
    cell->seek_to = from_ns > start ? from_ns - start : 0;
    cell->element = gst_element_factory_make ("vantrel", nullptr);
    if (!cell->element)
      vt::fail (vt::kFailed, "missing GStreamer element 'vantrel'");
    g_object_set (cell->element, "recording-id", sources[i]->recording ().c_str (),
        "disk-id", sources[i]->disk ().empty () ? nullptr : sources[i]->disk ().c_str (),
        nullptr);
    gst_bin_add (GST_BIN (grid.pipeline.get ()), cell->element);
    g_signal_connect (cell->element, "pad-added", G_CALLBACK (on_element_pad), cell.get ());
    if (!build_background (grid, *cell, frames))
      vt::fail (vt::kFailed, "cannot build the cell of %s", cell->name.c_str ());
    grid.cells.push_back (std::move (cell));
  }

  /* Each element starts at the common start (a seek in READY), up to the
   * end of the range in its own time. */
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (grid.pipeline.get ()));
  Failure failure;
  auto take_error = [&] (GstMessage *msg) {
    if (!failure)
      failure = failure_of (grid, msg);
  };
  std::string why;
  vt::ErrorPtr err;
  if (!vt::set_state_within (grid.pipeline.get (), GST_STATE_READY, kPrerollWait, &why, &err)) {
    failure.code = err ? vt::exit_for_error (err.get ()) : vt::kFailed;
    failure.text = why;
  }
  for (const auto &cell : grid.cells) {
    if (failure)
      break;
    gint64 stop = to_ns - cell->source->start_ns ();
    GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME,
        static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
        GST_SEEK_TYPE_SET, cell->seek_to, GST_SEEK_TYPE_SET, stop > 0 ? stop : -1);
    if (!gst_element_send_event (cell->element, seek)) {
      vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), GST_MESSAGE_ERROR, 0);
      if (msg)
        take_error (msg.get ());
      else {
        failure.code = vt::kFailed;
        failure.text = "the start of " + cell->name + " at " +
            vt::format_wall (from_ns) + " was refused";
      }
    }
  }

  if (!failure && gst_element_set_state (grid.pipeline.get (), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    failure.code = vt::kFailed;
    failure.text = "starting the grid failed";
  }
  gint64 deadline = g_get_monotonic_time () + static_cast<gint64> (span / GST_USECOND) +
      kEndMargin;
  while (!failure) {
    vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), static_cast<GstMessageType> (
            GST_MESSAGE_EOS | GST_MESSAGE_ERROR),
        g_get_monotonic_time () + 50 * G_TIME_SPAN_MILLISECOND);
    if (msg && GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR)
      take_error (msg.get ());
    else if (msg)
      break;
    if (interrupt_signal ()) {
      failure.code = 128 + interrupt_signal ();
      failure.text = "interrupted";
    } else if (g_get_monotonic_time () > deadline) {
      failure.code = vt::kFailed;
      failure.text = "playback did not end in time";
    }
  }
  /* Downstream first, so that no element's thread waits on a full sink. */
  std::string ignored;
  for (GstElement *e : { sink, convert, mixer })
    gst_element_set_state (e, GST_STATE_NULL);
  vt::set_state_within (grid.pipeline.get (), GST_STATE_NULL, kTeardownWait, &ignored);
  if (failure)
    vt::fail (failure.code, "%s", failure.text.c_str ());
  return vt::kDone;
}

}  // namespace play
