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

vt::Ref<GstElement> child_by_name (GstElement *bin, const char *name)
{
  return vt::Ref<GstElement>::adopt (gst_bin_get_by_name (GST_BIN (bin),
          name));
}

}  // namespace record
