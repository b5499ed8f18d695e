/* Key frames decoded one at a time (appsrc ! decodebin !
 * videoconvert ! videoscale ! appsink), pictures encoded by jpegenc. */
#include "frames.h"

#include <algorithm>

#include "gstwait.h"
#include "timefmt.h"

namespace web {

namespace {

/* The key frames at or before each time, decoded to RGB of w x h. */
bool decode_keys (const Plan &plan, const std::vector<gint64> &times, int w, int h,
    const Cancel &cancel, std::vector<std::string> *rgb, std::string *why)
{
  // One buffer goes in per requested time, in the order of times, and pictures are matched back to
  // times by position alone.
  std::vector<vt::Ref<GstBuffer>> in;
  for (size_t i = 0; i < times.size (); i++) {
    // The keys must be ascending and not empty. With keys at 0, 2 and 4 s, a time of 3 s finds 4 s
    // and steps back to 2 s; a time of exactly 2 s gives 2 s itself, and one before the first key
    // gives the first.
    auto k = std::upper_bound (plan.keys.begin (), plan.keys.end (), times[i]);
    const gint64 key = k == plan.keys.begin () ? plan.keys.front () : *(k - 1);
    std::vector<Sample> samples;
    if (!read_range (plan.disk, plan.recording, key, read_stop_after_key (plan, key),
            cancel, &samples, why, 1))
      return false;
    // The picture is decoded without its neighbours, so the sample must be a key frame.
    if (samples.empty () || !samples[0].key) {
      *why = "no key frame";
      return false;
    }
    GstBuffer *b = gst_buffer_new_memdup (samples[0].data.data (), samples[0].data.size ());
    // The stamps are slot numbers in seconds, not recording times. They keep rising even when two
    // close times pick the same key frame.
    GST_BUFFER_PTS (b) = GST_BUFFER_DTS (b) = i * GST_SECOND;
    GST_BUFFER_DURATION (b) = GST_SECOND;
    GST_BUFFER_FLAG_SET (b, GST_BUFFER_FLAG_DISCONT);
    in.push_back (vt::Ref<GstBuffer>::adopt (b));
  }
  /* A decoder may keep its only picture at the end of the stream: a copy of
   * the last key frame behind it makes it give that picture out. */
  if (!in.empty ()) {
    // A deep copy, so that the new stamp leaves the original buffer alone. The size is read before
    // the push, which puts the copy one second after the last picture.
    GstBuffer *copy = gst_buffer_copy_deep (in.back ().get ());
    GST_BUFFER_PTS (copy) = GST_BUFFER_DTS (copy) = in.size () * GST_SECOND;
    in.push_back (vt::Ref<GstBuffer>::adopt (copy));
  }
  char launch[512];
  g_snprintf (launch, sizeof launch, "appsrc name=src ! decodebin ! "
      "videoconvert ! videoscale ! video/x-raw,format=RGB,width=%d,height=%d,"
      "pixel-aspect-ratio=1/1 ! appsink name=sink", w, h);
  std::vector<vt::Ref<GstSample>> out;
  if (!run_appsrc (launch, plan.track.caps.get (), in, cancel, &out, why))
    return false;
  // The extra copy may come out as a picture too: for 3 times 4 buffers go in, and a fourth
  // picture is cut off here.
  if (out.size () > times.size ())
    out.resize (times.size ());
  if (out.size () != times.size ()) {
    *why = "the decoder gave " + std::to_string (out.size ()) + " pictures for " +
        std::to_string (times.size ());
    return false;
  }
  for (auto &s : out) {
    GstBuffer *b = gst_sample_get_buffer (s.get ());
    GstMapInfo map;
    // The size check and the copy count rows of exactly w * 3 bytes. That fits GStreamer's 4-byte
    // row alignment because picture_size makes w a multiple of 4.
    if (!b || !gst_buffer_map (b, &map, GST_MAP_READ) || map.size < gsize (w * h * 3)) {
      *why = "a picture of the wrong size";
      return false;
    }
    rgb->emplace_back (reinterpret_cast<const char *> (map.data), gsize (w * h * 3));
    gst_buffer_unmap (b, &map);
  }
  return true;
}

// Runs one raw picture through a pipeline of its own. rgb must hold h rows of w * 3 bytes without
// padding, so w has to be a multiple of 4 here as well.
bool encode_jpeg (const std::string &rgb, int w, int h, const Cancel &cancel,
    std::string *jpeg, std::string *why)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_caps_new_simple ("video/x-raw",
      "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, w, "height", G_TYPE_INT, h,
      "framerate", GST_TYPE_FRACTION, 0, 1, nullptr));
  std::vector<vt::Ref<GstBuffer>> in {vt::Ref<GstBuffer>::adopt (
      gst_buffer_new_memdup (rgb.data (), rgb.size ()))};
  GST_BUFFER_PTS (in[0].get ()) = 0;
  std::vector<vt::Ref<GstSample>> out;
  if (!run_appsrc ("appsrc name=src ! videoconvert ! jpegenc quality=85 ! appsink name=sink",
          caps.get (), in, cancel, &out, why))
    return false;
  if (out.size () != 1) {
    *why = "no JPEG";
    return false;
  }
  GstBuffer *b = gst_sample_get_buffer (out[0].get ());
  GstMapInfo map;
  if (!b || !gst_buffer_map (b, &map, GST_MAP_READ)) {
    *why = "no JPEG";
    return false;
  }
  jpeg->assign (reinterpret_cast<const char *> (map.data), map.size);
  gst_buffer_unmap (b, &map);
  return true;
}

// Fractions of a millisecond are cut, not rounded: 3725042 ms becomes 01:02:05.042. Hours do not
// wrap and simply grow wider past 99.
std::string vtt_time (gint64 ns)
{
  gint64 ms = ns / GST_MSECOND;
  char out[32];
  g_snprintf (out, sizeof out, "%02" G_GINT64_FORMAT ":%02d:%02d.%03d", ms / 3600000,
      int (ms / 60000 % 60), int (ms / 1000 % 60), int (ms % 1000));
  return out;
}

}  // namespace

void picture_size (const Plan &plan, int width, int *w, int *h)
{
  int sw = 0, sh = 0;
  GstStructure *s = gst_caps_get_structure (plan.track.caps.get (), 0);
  gst_structure_get_int (s, "width", &sw);
  gst_structure_get_int (s, "height", &sh);
  // Caps without a usable size would make the division below fail, so 320x240 stands in.
  if (sw <= 0 || sh <= 0)
    sw = 320, sh = 240;
  int want = width > 0 ? width : sw;
  // Both bounds are multiples of 4, so rounding down after the clamp stays in range. For a
  // 1920x1080 video and a width of 250 this gives 248, and the height 139 is made even as 138.
  want = std::clamp (want, 16, 1920) / 4 * 4;
  *w = want;
  *h = std::max (2, int (gint64 (want) * sh / sw) / 2 * 2);
}

/* The frame shown at t: its group of frames decoded from the key frame at
 * or before t to the next key frame, the picture with the latest time at or
 * before t kept. */
bool decode_exact (const Plan &plan, gint64 t_ns, int w, int h, const Cancel &cancel,
    std::string *rgb, std::string *why)
{
  auto k = std::upper_bound (plan.keys.begin (), plan.keys.end (), t_ns);
  const gint64 key = k == plan.keys.begin () ? plan.keys.front () : *(k - 1);
  // After the last key frame there is no next one to stop at, so the range runs one frame past
  // t_ns.
  const gint64 next = k == plan.keys.end () ? t_ns + plan.frame_ns : *k;
  std::vector<Sample> samples;
  if (!read_range (plan.disk, plan.recording, key, next, cancel, &samples, why))
    return false;
  std::vector<vt::Ref<GstBuffer>> in;
  for (const Sample &s : samples) {
    GstBuffer *b = gst_buffer_new_memdup (s.data.data (), s.data.size ());
    // Unlike in decode_keys, the real presentation times are kept, since the picture is chosen by
    // its time below.
    GST_BUFFER_PTS (b) = GstClockTime (s.pts_ns);
    if (!s.key)
      GST_BUFFER_FLAG_SET (b, GST_BUFFER_FLAG_DELTA_UNIT);
    in.push_back (vt::Ref<GstBuffer>::adopt (b));
  }
  char launch[512];
  g_snprintf (launch, sizeof launch, "appsrc name=src ! decodebin ! "
      "videoconvert ! videoscale ! video/x-raw,format=RGB,width=%d,height=%d,"
      "pixel-aspect-ratio=1/1 ! appsink name=sink", w, h);
  std::vector<vt::Ref<GstSample>> out;
  if (!run_appsrc (launch, plan.track.caps.get (), in, cancel, &out, why))
    return false;
  // Picks the latest picture not after t_ns, whatever order they come in. The half millisecond of
  // slack admits times rounded to milliseconds: a frame at 33.333 ms is still found when 33 ms is
  // asked for. best points into out, which must outlive it.
  GstBuffer *best = nullptr;
  for (auto &s : out) {
    GstBuffer *b = gst_sample_get_buffer (s.get ());
    if (b && GST_BUFFER_PTS_IS_VALID (b) &&
        gint64 (GST_BUFFER_PTS (b)) <= t_ns + GST_MSECOND / 2 &&
        (!best || GST_BUFFER_PTS (b) > GST_BUFFER_PTS (best)))
      best = b;
  }
  GstMapInfo map;
  if (!best || !gst_buffer_map (best, &map, GST_MAP_READ) || map.size < gsize (w * h * 3)) {
    *why = "no picture at that time";
    return false;
  }
  rgb->assign (reinterpret_cast<const char *> (map.data), gsize (w * h * 3));
  gst_buffer_unmap (best, &map);
  return true;
}

bool frame_jpeg (const Plan &plan, gint64 t_ns, int w, int h, bool exact,
    const Cancel &cancel, std::string *jpeg, std::string *why)
{
  std::vector<std::string> rgb (1);
  if (exact)
    return decode_exact (plan, t_ns, w, h, cancel, &rgb[0], why) &&
        encode_jpeg (rgb[0], w, h, cancel, jpeg, why);
  // decode_keys appends, so the empty first element has to go or rgb[0] would not be the picture.
  rgb.clear ();
  return decode_keys (plan, {t_ns}, w, h, cancel, &rgb, why) &&
      encode_jpeg (rgb[0], w, h, cancel, jpeg, why);
}

// Both the cues and the sprite take their times from here, so cue i and tile i agree. every_ns
// must be positive for the times to advance. At 40 ms a frame and an end of 5.01 s, a step of 5 s
// gives only 0.
std::vector<gint64> thumbnail_times (const Plan &plan, gint64 every_ns)
{
  std::vector<gint64> out;
  const gint64 end = plan.segments.empty () ? 0 : plan.segments.back ().end_ns;
  /* a time within half a frame of the end has no picture of its own */
  for (gint64 t = 0; t + plan.frame_ns / 2 < end && out.size () < size_t (kMaxThumbnails);
       t += every_ns)
    out.push_back (t);
  return out;
}

// every_ns, w and h must equal those given to sprite_jpeg, or the cues point at the wrong tiles.
// With tiles of 160x90, cue 23 lies in column 3 of row 2, at 480,180.
std::string thumbnails_vtt (const Plan &plan, gint64 every_ns, int w, int h,
    const std::string &sprite_url)
{
  std::string out = "WEBVTT\n\n";
  const gint64 end = plan.segments.empty () ? 0 : plan.segments.back ().end_ns;
  auto times = thumbnail_times (plan, every_ns);
  for (size_t i = 0; i < times.size (); i++) {
    // The last cue is cut at the end of the recording.
    const gint64 stop = std::min (times[i] + every_ns, end);
    out += vtt_time (times[i]) + " --> " + vtt_time (stop) + "\n" + sprite_url +
        "#xywh=" + std::to_string (int (i % kSpriteColumns) * w) + "," +
        std::to_string (int (i / kSpriteColumns) * h) + "," + std::to_string (w) + "," +
        std::to_string (h) + "\n\n";
  }
  return out;
}

bool sprite_jpeg (const Plan &plan, gint64 every_ns, int w, int h,
    const Cancel &cancel, std::string *jpeg, std::string *why)
{
  auto times = thumbnail_times (plan, every_ns);
  if (times.empty ()) {
    *why = "no thumbnails";
    return false;
  }
  std::vector<std::string> rgb;
  if (!decode_keys (plan, times, w, h, cancel, &rgb, why))
    return false;
  const int cols = std::min<int> (kSpriteColumns, int (times.size ()));
  // Rounds up, so 23 thumbnails take 3 rows; fewer than 10 make one row only as wide as needed.
  const int rows = int ((times.size () + kSpriteColumns - 1) / kSpriteColumns);
  const int sw = cols * w, sh = rows * h;
  // Zero bytes are black in RGB, which is how unused tiles of the last row stay.
  std::string sprite (size_t (sw) * sh * 3, '\0');
  for (size_t i = 0; i < rgb.size (); i++) {
    const int x0 = int (i % kSpriteColumns) * w, y0 = int (i / kSpriteColumns) * h;
    // A tile's rows lie sw * 3 bytes apart in the sprite, so each is copied on its own.
    for (int y = 0; y < h; y++)
      std::copy_n (rgb[i].data () + size_t (y) * w * 3, size_t (w) * 3,
          sprite.begin () + (size_t (y0 + y) * sw + x0) * 3);
  }
  /* The sprite's rows must be 4-byte aligned for the raw caps: sw is a
   * multiple of 4 as w is. */
  return encode_jpeg (sprite, sw, sh, cancel, jpeg, why);
}

}  // namespace web
