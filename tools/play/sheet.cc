/*
 * Lays equally sized RGB frames out as a grid in one memory buffer and encodes that buffer as a
 * single PNG. The constructor fixes the geometry and fills the background, put copies one frame
 * into its cell, and write_png runs a short-lived GStreamer pipeline over the result. Calls to put
 * come before write_png, which reads the pixels as they stand and leaves them unchanged, so it can
 * be called again.
 */
#include "sheet.h"

#include <algorithm>
#include <cstring>

#include "gref.h"
#include "gstwait.h"

namespace play {

namespace {

/* The reason for a failed state change follows on the bus. */
constexpr gint64 kReasonWait = 200 * G_TIME_SPAN_MILLISECOND;
constexpr gint64 kWriteWait = 30 * G_TIME_SPAN_SECOND;

}  // namespace

// Fewer tiles than columns narrow the sheet, and a partly filled last row counts in full: 10 tiles
// in 4 columns give (10 + 3) / 4 = 3 rows. The initialisers build on each other, so the members
// must stay declared in this order. columns must be at least 1.
Sheet::Sheet (unsigned tiles, int tile_width, int tile_height, int columns)
    : tile_width_ (tile_width), tile_height_ (tile_height),
      columns_ (std::min (tiles, static_cast<unsigned> (columns))),
      rows_ ((tiles + columns - 1) / columns),
      width_ (static_cast<int> (columns_) * tile_width),
      height_ (static_cast<int> (rows_) * tile_height),
      stride_ (GST_ROUND_UP_4 (static_cast<size_t> (width_) * 3)),
      /* Cells without a frame stay dark grey. */
      pixels_ (stride_ * height_, 0x20)
{
}

void Sheet::put (unsigned index, GstSample *sample)
{
  // Cells fill left to right, then down: with 4 columns, index 5 is column 1 of row 1. With no
  // tiles rows_ is 0, so every index is turned away before the buffer is mapped.
  GstBuffer *buf = gst_sample_get_buffer (sample);
  size_t stride = GST_ROUND_UP_4 (static_cast<size_t> (tile_width_) * 3);
  unsigned col = index % std::max (columns_, 1u), row = index / std::max (columns_, 1u);
  GstMapInfo map;
  if (!buf || row >= rows_ || !gst_buffer_map (buf, &map, GST_MAP_READ))
    return;
  // A buffer too small for a whole tile leaves its cell grey. Source and sheet rows are padded
  // separately, hence the copy row by row.
  if (map.size >= stride * tile_height_) {
    for (int y = 0; y < tile_height_; y++)
      memcpy (&pixels_[(row * tile_height_ + y) * stride_ + col * tile_width_ * 3],
          map.data + y * stride, tile_width_ * 3);
  }
  gst_buffer_unmap (buf, &map);
}

Failure Sheet::write_png (const std::string &path) const
{
  Failure f;
  vt::Ref<GstElement> pipeline = vt::Ref<GstElement>::adopt (GST_ELEMENT (
          gst_object_ref_sink (gst_pipeline_new ("sheet"))));
  const char *names[] = { "appsrc", "videoconvert", "pngenc", "filesink" };
  GstElement *chain[4];
  for (int i = 0; i < 4; i++) {
    chain[i] = gst_element_factory_make (names[i], nullptr);
    if (!chain[i]) {
      f.code = vt::kFailed;
      f.text = std::string ("missing GStreamer element '") + names[i] + "'";
      return f;
    }
    // The bin takes over the new element, so an early return frees those already added along with
    // the pipeline.
    gst_bin_add (GST_BIN (pipeline.get ()), chain[i]);
  }
  GstElement *src = chain[0];
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_caps_new_simple ("video/x-raw",
          "format", G_TYPE_STRING, "RGB", "width", G_TYPE_INT, width_,
          "height", G_TYPE_INT, height_, "framerate", GST_TYPE_FRACTION, 0, 1,
          "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, nullptr));
  // Framerate 0/1 marks a still picture; width and height must match the size of pixels_, padding
  // included.
  g_object_set (src, "caps", caps.get (), "format", GST_FORMAT_TIME, nullptr);
  g_object_set (chain[3], "location", path.c_str (), nullptr);
  gst_element_link_many (chain[0], chain[1], chain[2], chain[3], nullptr);

  /* PLAYING completes once the sink has the picture: nothing to wait for
   * before it is pushed. */
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline.get ()));
  if (gst_element_set_state (pipeline.get (), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), GST_MESSAGE_ERROR,
        g_get_monotonic_time () + kReasonWait);
    gst_element_set_state (pipeline.get (), GST_STATE_NULL);
    f.code = vt::kCannotWrite;
    f.text = "cannot write " + path + (msg ? ": " + vt::message_text (msg.get ()) :
        std::string ());
    return f;
  }
  // The buffer holds its own copy of the pixels, so the pipeline never refers to pixels_.
  GstBuffer *buf = gst_buffer_new_memdup (pixels_.data (), pixels_.size ());
  GST_BUFFER_PTS (buf) = 0;
  GST_BUFFER_DURATION (buf) = GST_SECOND;
  GstFlowReturn flow;
  g_signal_emit_by_name (src, "push-buffer", buf, &flow);
  // The push-buffer signal, unlike the C function, does not take the caller's reference.
  gst_buffer_unref (buf);
  // Without the end of the stream the sink would never report that it is done, and the wait below
  // would run out.
  g_signal_emit_by_name (src, "end-of-stream", &flow);

  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), static_cast<GstMessageType> (
          GST_MESSAGE_ERROR | GST_MESSAGE_EOS), g_get_monotonic_time () + kWriteWait);
  if (!msg) {
    f.code = vt::kCannotWrite;
    f.text = "writing " + path + " did not complete";
  } else if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
    GError *raw = nullptr;
    gst_message_parse_error (msg.get (), &raw, nullptr);
    vt::ErrorPtr err (raw);
    f.code = vt::kCannotWrite;
    f.text = "cannot write " + path + ": " + err->message;
  }
  // Elements must be back in NULL before their last reference goes, on success and on failure
  // alike.
  gst_element_set_state (pipeline.get (), GST_STATE_NULL);
  return f;
}

}  // namespace play
