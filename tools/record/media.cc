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
  /* Video already in the form Matroska keeps (length-prefixed whole
   * frames with their codec data: what parsebin hands over from a file,
   * and from most cameras' depayloaders) goes in as it is: a second
   * parser of every frame would cost as much as the rest of the block. */
  const char *format = gst_structure_get_string (st, "stream-format");
  const char *alignment = gst_structure_get_string (st, "alignment");
  bool framed = alignment && g_str_equal (alignment, "au") &&
      gst_structure_has_field (st, "codec_data") && format;
  if (g_str_equal (name, "video/x-h264"))
    return framed && g_str_equal (format, "avc") ? nullptr : "h264parse";
  if (g_str_equal (name, "video/x-h265"))
    return framed && (g_str_equal (format, "hvc1") || g_str_equal (format,
            "hev1")) ? nullptr : "h265parse";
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
