/* VP8 or JPEG to H.264 through an appsrc pipeline of its own. */
#include "transcode.h"

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>

namespace web {

namespace {

std::atomic<int> transcodes {0};

}  // namespace

TranscodeSlot TranscodeSlot::try_take ()
{
  TranscodeSlot s;
  int used = transcodes.load ();
  while (used < config ().max_transcodes)
    if (transcodes.compare_exchange_weak (used, used + 1)) {
      s.held_ = true;
      break;
    }
  return s;
}

TranscodeSlot::~TranscodeSlot ()
{
  if (held_)
    transcodes--;
}

bool needs_transcode (const Plan &plan)
{
  return plan.track.codec == "video/x-vp8" || plan.track.codec == "image/jpeg";
}

namespace {

GstCaps *caps_of (const Plan &plan, size_t n)
{
  return n < plan.caps.size () ? plan.caps[n].caps.get () : plan.track.caps.get ();
}

}  // namespace

bool transcode (const Plan &plan, size_t n, const std::vector<Sample> &in,
    const Cancel &cancel, std::vector<Sample> *out, std::string *avcc,
    std::string *why)
{
  std::vector<vt::Ref<GstBuffer>> buffers;
  for (const Sample &s : in) {
    GstBuffer *b = gst_buffer_new_memdup (s.data.data (), s.data.size ());
    GST_BUFFER_PTS (b) = GstClockTime (s.pts_ns);
    if (!s.key)
      GST_BUFFER_FLAG_SET (b, GST_BUFFER_FLAG_DELTA_UNIT);
    buffers.push_back (vt::Ref<GstBuffer>::adopt (b));
  }
  /* One IDR frame at the start of each run, none after it: a segment is
   * one run.  threads=1 and sliced-threads keep the bytes the same from
   * run to run. */
  const std::string launch = "appsrc name=src ! decodebin ! videoconvert ! "
      "video/x-raw,format=I420 ! x264enc speed-preset=ultrafast tune=zerolatency "
      "key-int-max=100000 threads=1 ! h264parse config-interval=-1 ! "
      "video/x-h264,stream-format=avc,alignment=au ! appsink name=sink";
  std::vector<vt::Ref<GstSample>> samples;
  if (!run_appsrc (launch, caps_of (plan, n), buffers, cancel, &samples, why))
    return false;
  for (auto &s : samples) {
    GstBuffer *b = gst_sample_get_buffer (s.get ());
    if (avcc && avcc->empty ()) {
      GstCaps *caps = gst_sample_get_caps (s.get ());
      const GValue *v = caps ? gst_structure_get_value (gst_caps_get_structure (caps, 0),
          "codec_data") : nullptr;
      if (v && GST_VALUE_HOLDS_BUFFER (v)) {
        GstMapInfo map;
        if (gst_buffer_map (gst_value_get_buffer (v), &map, GST_MAP_READ)) {
          avcc->assign (reinterpret_cast<const char *> (map.data), map.size);
          gst_buffer_unmap (gst_value_get_buffer (v), &map);
        }
      }
    }
    GstMapInfo map;
    if (!b || !GST_BUFFER_PTS_IS_VALID (b) || !gst_buffer_map (b, &map, GST_MAP_READ))
      continue;
    out->push_back ({gint64 (GST_BUFFER_PTS (b)),
        !GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DELTA_UNIT),
        std::string (reinterpret_cast<const char *> (map.data), map.size)});
    gst_buffer_unmap (b, &map);
  }
  if (out->size () != in.size ()) {
    *why = "the transcode gave " + std::to_string (out->size ()) + " frames for " +
        std::to_string (in.size ());
    return false;
  }
  /* One frame out per frame in, in the same order (VP8 and JPEG have no
   * reordering, the encoder no B frames): each keeps its own time.  The
   * encoder's own times are not the recording's (it counts from its run's
   * start, shifted by an offset of its own). */
  for (size_t i = 0; i < in.size (); i++)
    (*out)[i].pts_ns = in[i].pts_ns;
  return true;
}

bool transcoded_config (const Plan &plan, size_t n, const Cancel &cancel, std::string *avcc,
    int *width, int *height, std::string *why)
{
  static std::mutex lock;
  static std::map<std::string, std::string> configs;   /* by the caps */
  GstCaps *caps = caps_of (plan, n);
  const std::string key = vt::take_string (gst_caps_to_string (caps));
  GstStructure *st = gst_caps_get_structure (caps, 0);
  *width = *height = 0;
  gst_structure_get_int (st, "width", width);
  gst_structure_get_int (st, "height", height);
  {
    std::lock_guard<std::mutex> l (lock);
    auto it = configs.find (key);
    if (it != configs.end ()) {
      *avcc = it->second;
      return true;
    }
  }
  /* the first key frame with these caps */
  const gint64 from = n < plan.caps.size () ? plan.caps[n].pts_ns : 0;
  auto k = std::lower_bound (plan.keys.begin (), plan.keys.end (), from - GST_MSECOND / 2);
  if (k == plan.keys.end ()) {
    *why = "the recording has no key frame";
    return false;
  }
  std::vector<Sample> in, out;
  if (!read_range (plan.disk, plan.recording, *k, read_stop_after_key (plan, *k), cancel,
          &in, why, 1) ||
      !transcode (plan, n, in, cancel, &out, avcc, why))
    return false;
  if (avcc->empty ()) {
    *why = "the encoder gave no codec data";
    return false;
  }
  std::lock_guard<std::mutex> l (lock);
  configs[key] = *avcc;
  return true;
}

}  // namespace web
