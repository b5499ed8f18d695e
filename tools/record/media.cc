#include "media.h"

namespace record {

vt::Ref<GstCaps> video_caps (const Options &o, int width, int height)
{
  return vt::Ref<GstCaps>::adopt (gst_caps_new_simple ("video/x-raw",
          "format", G_TYPE_STRING, "I420",
          "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
          "framerate", GST_TYPE_FRACTION, o.fps_n, o.fps_d,
          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
}

vt::Ref<GstCaps> audio_caps ()
{
  return vt::Ref<GstCaps>::adopt (gst_caps_new_simple ("audio/x-raw",
          "format", G_TYPE_STRING, "S16LE",
          "layout", G_TYPE_STRING, "interleaved",
          "rate", G_TYPE_INT, kAudioRate,
          "channels", G_TYPE_INT, kAudioChannels, nullptr));
}

const char *parser_for (GstCaps *caps)
{
  if (!caps || gst_caps_is_empty (caps))
    return nullptr;
  const GstStructure *st = gst_caps_get_structure (caps, 0);
  const char *name = gst_structure_get_name (st);
  int version = 0;
  if (g_str_equal (name, "video/x-h264"))
    return "h264parse";
  if (g_str_equal (name, "video/x-h265"))
    return "h265parse";
  if (g_str_equal (name, "audio/mpeg") &&
      gst_structure_get_int (st, "mpegversion", &version))
    return version == 1 ? "mpegaudioparse" : "aacparse";
  if (g_str_equal (name, "audio/x-opus"))
    return "opusparse";
  return nullptr;
}

vt::Ref<GstElement> child_by_name (GstElement *bin, const char *name)
{
  return vt::Ref<GstElement>::adopt (gst_bin_get_by_name (GST_BIN (bin),
          name));
}

}  // namespace record
