#include "thumbnails.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>

#include "sheet.h"
#include "timefmt.h"

namespace play {

namespace {

/* Matroska times are rounded (to the millisecond by default) while frame
 * durations are not: the frame before t may seem to reach just past t and
 * would be taken as the frame at t.  A millisecond later is inside the
 * frame that starts at t. */
constexpr GstClockTime kFrameSlack = GST_MSECOND;
/* A frame further than this from its time (after a gap) is labelled anew. */
constexpr GstClockTime kRelabelDistance = 40 * GST_MSECOND;
constexpr GstClockTime kPullWait = 2 * GST_SECOND;
/* A seek's preroll. */
constexpr gint64 kSeekSettleWait = 15 * G_TIME_SPAN_SECOND;

vt::Ref<GstCaps> tile_caps ()
{
  return vt::Ref<GstCaps>::adopt (gst_caps_new_simple ("video/x-raw", "format",
          G_TYPE_STRING, "RGB", "width", G_TYPE_INT, kTileWidth, "height",
          G_TYPE_INT, kTileHeight, "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1,
          nullptr));
}

/* The end of one stream goes no further than the funnel: a stream that
 * ends while the one that follows it is still being linked (a seek into a
 * block of another picture size) would end the thumbnail chain. */
GstPadProbeReturn drop_eos (GstPad *, GstPadProbeInfo *info, gpointer)
{
  return GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_EOS ?
      GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

/* funnel ! textoverlay ! videoconvert ! appsink.  Every video stream comes
 * into the funnel scaled to the tile: a recording whose picture size
 * changes has a stream per size, and the frame at a time is on whichever
 * of them plays there.  The label goes at the bottom right (the recorder
 * draws its time at the top left and the block id at the bottom left). */
class TileChain {
public:
  bool build (Session &s)
  {
    funnel_ = s.make ("funnel");
    GstElement *convert = s.make ("videoconvert");
    appsink_ = s.make ("appsink");
    if (!funnel_ || !convert || !appsink_)
      return false;
    overlay_ = gst_element_factory_make ("textoverlay", nullptr);
    if (overlay_)
      gst_bin_add (GST_BIN (s.pipeline ()), overlay_);
    else
      vt::warn ("warning: no textoverlay element (Debian package gstreamer1.0-x): "
          "the tiles have no time labels");
    g_object_set (appsink_, "caps", tile_caps ().get (), "sync", FALSE,
        "max-buffers", 1, "enable-last-sample", FALSE, nullptr);
    if (overlay_)
      g_object_set (overlay_, "font-desc", "Sans Bold 6", "auto-resize", FALSE,
          "halignment", 2 /* right */, "valignment", 1 /* bottom */,
          "line-alignment", 2 /* right */, "shaded-background", TRUE,
          "xpad", 3, "ypad", 2, nullptr);
    bool linked = overlay_ ? gst_element_link_many (funnel_, overlay_, convert, nullptr) :
        gst_element_link (funnel_, convert);
    if (!linked || !gst_element_link (convert, appsink_)) {
      s.fail (vt::kFailed, "cannot build the thumbnail chain");
      return false;
    }
    return true;
  }

  /* A decoded video stream: videoconvert ! videoscale ! tile caps ! funnel
   * (aspect ratio kept, with borders). */
  void add_stream (Session &s, GstPad *pad)
  {
    GstElement *convert = s.add ("videoconvert");
    GstElement *scale = s.add ("videoscale");
    GstElement *filter = s.add ("capsfilter");
    if (!convert || !scale || !filter)
      return;
    g_object_set (filter, "caps", tile_caps ().get (), nullptr);
    if (!gst_element_link_many (convert, scale, filter, nullptr)) {
      s.post_error (std::string ("cannot scale ") + GST_PAD_NAME (pad) +
          " to the tile size");
      return;
    }
    vt::Ref<GstPad> funnel_pad = vt::Ref<GstPad>::adopt (
        gst_element_request_pad_simple (funnel_, "sink_%u"));
    if (funnel_pad)
      gst_pad_add_probe (funnel_pad.get (), GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
          drop_eos, nullptr, nullptr);
    vt::Ref<GstPad> src = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (filter, "src"));
    if (!funnel_pad || GST_PAD_LINK_FAILED (gst_pad_link (src.get (), funnel_pad.get ())))
      s.post_error (std::string ("cannot add ") + GST_PAD_NAME (pad) +
          " to the thumbnails");
    gst_element_sync_state_with_parent (filter);
    gst_element_sync_state_with_parent (scale);
    s.link_to (pad, convert);
  }

  bool labelled () const { return overlay_ != nullptr; }

  void label (const std::string &text)
  {
    if (overlay_)
      g_object_set (overlay_, "text", text.c_str (), nullptr);
  }

  /* Seeks to t and takes the frame the chain prerolls on; its recording
   * time goes to *frame_time. */
  vt::Ref<GstSample> grab (Session &s, GstClockTime t, GstClockTime *frame_time)
  {
    if (!s.seek (1.0, t, GST_CLOCK_TIME_NONE) ||
        !s.wait_settled (s.pipeline (), kSeekSettleWait, "the seek"))
      return {};
    GstSample *raw = nullptr;
    g_signal_emit_by_name (appsink_, "try-pull-preroll", kPullWait, &raw);
    vt::Ref<GstSample> sample = vt::Ref<GstSample>::adopt (raw);
    if (!sample) {
      s.fail (vt::kFailed, "no video frame at " + vt::format_offset (t));
      return {};
    }
    GstBuffer *buf = gst_sample_get_buffer (sample.get ());
    const GstSegment *seg = gst_sample_get_segment (sample.get ());
    *frame_time = t;
    guint64 st;
    if (buf && seg && GST_BUFFER_PTS_IS_VALID (buf) &&
        gst_segment_to_stream_time_full (seg, GST_FORMAT_TIME, GST_BUFFER_PTS (buf),
            &st) > 0)
      *frame_time = st;
    return sample;
  }

private:
  GstElement *funnel_ = nullptr;    /* all owned by the pipeline */
  GstElement *overlay_ = nullptr;
  GstElement *appsink_ = nullptr;
};

GstClockTime distance (GstClockTime a, GstClockTime b)
{
  return a > b ? a - b : b - a;
}

}  // namespace

std::string tile_label (const Source &source, GstClockTime t)
{
  std::string offset = vt::format_offset (t);
  if (!source.is_recording ())
    return offset;
  /* "2027-01-02T08:00:01.250000Z" to "2027-01-02 08:00:01.250", from the
   * time rounded to the millisecond as the offset is. */
  gint64 ms = static_cast<gint64> ((t + GST_MSECOND / 2) / GST_MSECOND);
  std::string wall = vt::format_wall (source.start_ns () + ms * GST_MSECOND);
  if (wall.size () >= 23 && wall[10] == 'T')
    wall = wall.substr (0, 10) + " " + wall.substr (11, 12);
  return wall + "\n" + offset;
}

bool make_thumbnails (Session &s, const SheetPlan &plan, const std::string &path,
    bool *output_started)
{
  auto chain = std::make_shared<TileChain> ();
  if (!chain->build (s))
    return false;
  s.on_pad ([&s, chain] (GstPad *pad) {
    s.decode (pad, [&s, chain] (GstPad *decoded, const std::string &media) {
      if (g_str_has_prefix (media.c_str (), "video/"))
        chain->add_stream (s, decoded);
      else
        s.add_fakesink (decoded, false);
    });
  });

  const Source &source = s.source ();
  /* Skipping damaged blocks: a tile whose block cannot be read stays
   * empty, and its block is a missing range; the element starts at the
   * first block that can be read. */
  std::map<std::string, bool> readable;
  GstClockTime first = plan.range.from;
  if (s.skipping ()) {
    s.set_range_end (plan.range.to);
    bool moved = false;
    if ((!GST_CLOCK_TIME_IS_VALID (first) || first < source.length ()) &&
        !s.first_readable (&first, plan.range.to, &moved))
      return false;
    if (moved && !s.start_at (first))
      return false;
    for (const Missing &m : s.missing ().ranges ())
      for (const std::string &id : m.blocks)
        readable[id] = false;
  }
  if (!s.set_state (GST_STATE_PAUSED, "starting") ||
      !s.wait_settled (s.pipeline (), kPrerollWait, "starting"))
    return false;
  if (!s.have_video ()) {
    s.fail (vt::kInvalid, "there is no video to take frames of");
    return false;
  }
  GstClockTime duration = s.duration ();
  if (!GST_CLOCK_TIME_IS_VALID (duration)) {
    s.fail (vt::kFailed, "the duration is unknown");
    return false;
  }
  if (!s.check_from (plan.range.from, duration))
    return false;
  GstClockTime start = GST_CLOCK_TIME_IS_VALID (plan.range.from) ? plan.range.from : 0;
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (plan.range.to) && plan.range.to < duration ?
      plan.range.to : duration;
  guint64 n = (end - start + plan.every - 1) / plan.every;
  if (n > kMaxTiles) {
    s.fail (vt::kUsage, "--every gives " + std::to_string (n) + " frames, more than " +
        std::to_string (kMaxTiles));
    return false;
  }

  Sheet sheet (static_cast<unsigned> (n), kTileWidth, kTileHeight, kSheetColumns);
  unsigned taken = 0;
  for (unsigned i = 0; i < n; i++) {
    GstClockTime t = start + i * plan.every, got = t;
    vt::BlockRef block;
    if (s.skipping () && vt::block_at_offset (source.entry (), t, &block)) {
      /* (A frame of the demuxer reading ahead into a damaged block is no
       * tile's: the tiles' blocks are read here.) */
      vt::BlockRef ahead;
      std::string cause;
      int code;
      s.take_damage (&ahead, &cause, &code);
      auto known = readable.find (block.id);
      bool ok = known != readable.end () ? known->second : true;
      if (known == readable.end ()) {
        s.kick ();
        ok = check_block (block.path, block_stop (source, block) -
            block_start (source, block), &cause, &code);
        s.kick ();
        readable[block.id] = ok;
        if (!ok) {
          GstClockTime from = std::max (block_start (source, block), start);
          GstClockTime to = std::min (block_stop (source, block), end);
          s.missing ().add (from, to, block, cause, code);
        }
      }
      if (!ok)
        continue;
    }
    if (plan.progress) {
      printf ("\rframe %u of %u (%s)   ", i + 1, static_cast<unsigned> (n),
          vt::format_offset (t).c_str ());
      fflush (stdout);
    }
    GstClockTime target = t + kFrameSlack < end ? t + kFrameSlack : t;
    chain->label (tile_label (source, t));
    vt::Ref<GstSample> sample = chain->grab (s, target, &got);
    /* A time in a gap between blocks shows the first frame after it:
     * labelled with that frame's time. */
    if (sample && chain->labelled () && distance (got, t) > kRelabelDistance) {
      chain->label (tile_label (source, got));
      sample = chain->grab (s, target, &got);
    }
    if (!sample) {
      if (plan.progress)
        printf ("\n");
      return false;
    }
    sheet.put (i, sample.get ());
    taken++;
    if (interrupt_signal ()) {
      s.fail (128 + interrupt_signal (), "interrupted");
      return false;
    }
  }
  if (plan.progress)
    printf ("\n");
  gst_element_set_state (s.pipeline (), GST_STATE_NULL);
  if (taken == 0 && !s.missing ().empty ()) {
    const Missing &m = s.missing ().ranges ().front ();
    s.fail (m.code, "no frame of the range can be taken: block " + m.blocks.front () +
        " of recording '" + source.recording () + "': " + m.cause);
    return false;
  }

  s.kick ();
  *output_started = true;
  Failure f = sheet.write_png (path);
  if (f) {
    s.fail (f.code, f.text);
    return false;
  }
  printf ("wrote %u frames (%u x %u tiles of %dx%d) to %s\n", taken,
      sheet.columns (), sheet.rows (), kTileWidth, kTileHeight, path.c_str ());
  return true;
}

}  // namespace play
