/* The element in a pipeline of our own, read through an appsink. */
#include "media.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "gstwait.h"

namespace web {

namespace {

constexpr gint64 kStartTimeout = 10 * G_TIME_SPAN_SECOND;
constexpr gint64 kPullStep = 100 * G_TIME_SPAN_MILLISECOND;

/* The video pad goes to the appsink (the first one only); every other
 * pad to a fakesink of its own, so that no pad stays unlinked. */
void on_pad_added (GstElement *element, GstPad *pad, gpointer data)
{
  GstElement *appsink = GST_ELEMENT (data);
  GstElement *pipeline = GST_ELEMENT (gst_element_get_parent (element));
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  const char *name = caps && gst_caps_get_size (caps.get ()) > 0 ?
      gst_structure_get_name (gst_caps_get_structure (caps.get (), 0)) : "";
  bool video = g_str_has_prefix (name, "video/") || g_str_equal (name, "image/jpeg");
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (appsink, "sink"));
  if (video && !gst_pad_is_linked (sinkpad.get ())) {
    gst_pad_link (pad, sinkpad.get ());
  } else {
    GstElement *fake = gst_element_factory_make ("fakesink", nullptr);
    g_object_set (fake, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add (GST_BIN (pipeline), fake);
    gst_element_sync_state_with_parent (fake);
    vt::Ref<GstPad> fpad = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (fake, "sink"));
    gst_pad_link (pad, fpad.get ());
  }
  gst_object_unref (pipeline);
}

/* A recording without video would never preroll the appsink, and the
 * pipeline's start would wait out its bound: once the element has made all
 * its pads, an unlinked appsink says so on the bus, which ends the wait.
 * (The appsink stays asynchronous: one that is not would take data, and an
 * EOS, before the pipeline is PLAYING and the job pulls, and could then
 * hold its preroll lock against the state change for ever.) */
void on_no_more_pads (GstElement *, gpointer data)
{
  GstElement *appsink = GST_ELEMENT (data);
  vt::Ref<GstPad> pad = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (appsink, "sink"));
  if (gst_pad_is_linked (pad.get ()))
    return;
  GError *err = g_error_new_literal (GST_STREAM_ERROR, GST_STREAM_ERROR_WRONG_TYPE,
      "the recording has no video");
  gst_element_post_message (appsink, gst_message_new_error (GST_OBJECT (appsink), err,
      nullptr));
  g_error_free (err);
}

class Reader {
public:
  ~Reader ()
  {
    if (pipeline_)
      gst_element_set_state (pipeline_.get (), GST_STATE_NULL);
  }

  bool build (const std::string &disk, const std::string &recording,
      std::string *why)
  {
    pipeline_ = vt::Ref<GstElement>::share (gst_pipeline_new (nullptr));
    GstElement *src = gst_element_factory_make ("vantrel", nullptr);
    GstElement *sink = gst_element_factory_make ("appsink", nullptr);
    if (!src || !sink) {
      if (src) gst_object_unref (src);
      if (sink) gst_object_unref (sink);
      *why = "the vantrel element or appsink is not installed";
      return false;
    }
    g_object_set (src, "recording-id", recording.c_str (),
        "disk-id", disk.c_str (), nullptr);
    /* No clock sync: media are made as fast as the files are read; a
     * short queue keeps what waits for the job small. */
    g_object_set (sink, "sync", FALSE, "max-buffers", 64, "drop", FALSE,
        "enable-last-sample", FALSE, nullptr);

    gst_bin_add_many (GST_BIN (pipeline_.get ()), src, sink, nullptr);
    g_signal_connect (src, "pad-added", G_CALLBACK (on_pad_added), sink);
    g_signal_connect (src, "no-more-pads", G_CALLBACK (on_no_more_pads), sink);
    src_ = src;
    sink_ = GST_APP_SINK (sink);
    return true;
  }

  /* A seek for the start that follows (the element takes seeks in READY). */
  bool seek (gint64 start_ns, gint64 stop_ns, std::string *why)
  {
    if (!vt::set_state_within (pipeline_.get (), GST_STATE_READY, kStartTimeout, why))
      return false;
    GstEvent *seek = gst_event_new_seek (1.0, GST_FORMAT_TIME,
        GstSeekFlags (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
        GST_SEEK_TYPE_SET, start_ns, GST_SEEK_TYPE_SET, stop_ns);
    if (!gst_element_send_event (src_, seek)) {
      *why = "the element refused the seek";
      return false;
    }
    return true;
  }

  /* The element is PAUSED once its pads are there, so by then the
   * appsink is linked (or the start has failed: no video). */
  bool play (std::string *why)
  {
    if (!vt::set_state_within (pipeline_.get (), GST_STATE_PLAYING, kStartTimeout, why))
      return false;
    vt::Ref<GstPad> pad = vt::Ref<GstPad>::adopt (
        gst_element_get_static_pad (GST_ELEMENT (sink_), "sink"));
    if (!gst_pad_is_linked (pad.get ())) {
      *why = "the recording has no video";
      return false;
    }
    return true;
  }

  /* Calls each (buffer, segment, caps) until EOS, each returning false to stop
   * early.  false with why on an error, the deadline or a cancel. */
  template <typename F>
  bool pull (gint64 deadline_us, const Cancel &cancel, VideoTrack *track,
      std::string *why, F each, const gint64 *moving = nullptr)
  {
    vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline_.get ()));
    for (;;) {
      if (cancel && cancel->load ()) {
        *why = "cancelled: the client has gone";
        return false;
      }
      vt::Ref<GstMessage> err = vt::Ref<GstMessage>::adopt (
          gst_bus_pop_filtered (bus.get (), GST_MESSAGE_ERROR));
      if (err) {
        *why = vt::message_text (err.get ());
        return false;
      }
      if (g_get_monotonic_time () > (moving ? *moving : deadline_us)) {
        *why = "timed out reading the recording";
        return false;
      }
      GstSample *s = gst_app_sink_try_pull_sample (sink_, kPullStep * 1000);
      if (!s) {
        if (gst_app_sink_is_eos (sink_))
          return true;
        continue;
      }
      vt::Ref<GstSample> sample = vt::Ref<GstSample>::adopt (s);
      if (track && !track->caps) {
        GstCaps *caps = gst_sample_get_caps (s);
        if (caps && gst_caps_get_size (caps) > 0) {
          track->caps = vt::Ref<GstCaps>::share (caps);
          track->codec = gst_structure_get_name (gst_caps_get_structure (caps, 0));
        }
      }
      GstBuffer *buffer = gst_sample_get_buffer (s);
      const GstSegment *segment = gst_sample_get_segment (s);
      if (!buffer || !segment || !GST_BUFFER_PTS_IS_VALID (buffer))
        continue;
      if (!each (buffer, segment, gst_sample_get_caps (s)))
        return true;
    }
  }

private:
  vt::Ref<GstElement> pipeline_;
  GstElement *src_ = nullptr;
  GstAppSink *sink_ = nullptr;
};

gint64 stream_time (const GstSegment *segment, GstBuffer *buffer)
{
  guint64 t = gst_segment_to_stream_time (segment, GST_FORMAT_TIME,
      GST_BUFFER_PTS (buffer));
  return t == GST_CLOCK_TIME_NONE ? -1 : gint64 (t);
}

}  // namespace

bool scan_frames (const std::string &disk, const std::string &recording,
    gint64 from_ns, gint64 stop_ns, const Cancel &cancel, std::vector<FrameInfo> *frames,
    VideoTrack *track, std::vector<CapsChange> *changes, std::string *why)
{
  Reader reader;
  if (!reader.build (disk, recording, why) || !reader.seek (from_ns, stop_ns, why) ||
      !reader.play (why))
    return false;
  const gint64 slack = GST_MSECOND / 2;
  const gint64 deadline = g_get_monotonic_time () + 300 * G_TIME_SPAN_SECOND;
  return reader.pull (deadline, cancel, track, why,
      [&] (GstBuffer *buffer, const GstSegment *segment, GstCaps *caps) {
        gint64 t = stream_time (segment, buffer);
        if (t >= from_ns - slack && t < stop_ns - slack && caps &&
            (changes->empty () || !gst_caps_is_equal (changes->back ().caps.get (), caps)))
          changes->push_back ({t, vt::Ref<GstCaps>::share (caps)});
        if (t >= from_ns - slack && t < stop_ns - slack)
          frames->push_back ({t, GST_BUFFER_DURATION_IS_VALID (buffer)
              ? gint64 (GST_BUFFER_DURATION (buffer)) : -1,
              !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT),
              gst_buffer_get_size (buffer)});
        return true;
      });
}

bool read_each (const std::string &disk, const std::string &recording,
    gint64 start_ns, gint64 stop_ns, const Cancel &cancel,
    const std::function<bool (Sample &&)> &each, std::string *why)
{
  Reader reader;
  if (!reader.build (disk, recording, why) || !reader.seek (start_ns, stop_ns, why) ||
      !reader.play (why))
    return false;
  /* Matroska times are rounded (to the millisecond by default): a frame
   * within half a millisecond of a bound is on it. */
  const gint64 slack = GST_MSECOND / 2;
  bool started = false;
  /* The bound is on a stall, not on the whole read: a streamed clip is
   * read as fast as its client takes it. */
  gint64 deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
  bool ok = reader.pull (G_MAXINT64, cancel, nullptr, why,
      [&] (GstBuffer *buffer, const GstSegment *segment, GstCaps *) {
        gint64 t = stream_time (segment, buffer);
        bool key = !GST_BUFFER_FLAG_IS_SET (buffer, GST_BUFFER_FLAG_DELTA_UNIT);
        if (t < 0)
          return true;
        if (!started) {
          if (!key || t < start_ns - slack)
            return true;
          started = true;
        } else if (key && t >= stop_ns - slack) {
          return false;
        }
        GstMapInfo map;
        if (!gst_buffer_map (buffer, &map, GST_MAP_READ))
          return true;
        Sample sample {t, key, std::string (reinterpret_cast<const char *> (map.data),
            map.size)};
        gst_buffer_unmap (buffer, &map);
        deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
        return each (std::move (sample));
      }, &deadline);
  if (ok && !started) {
    *why = "no key frame at the segment's start";
    return false;
  }
  return ok;
}

bool read_range (const std::string &disk, const std::string &recording,
    gint64 start_ns, gint64 stop_ns, const Cancel &cancel,
    std::vector<Sample> *samples, VideoTrack *track, std::string *why,
    size_t limit)
{
  (void) track;
  return read_each (disk, recording, start_ns, stop_ns, cancel, [&] (Sample &&s) {
    samples->push_back (std::move (s));
    return limit == 0 || samples->size () < limit;
  }, why);
}

bool run_appsrc (const std::string &launch, GstCaps *caps,
    const std::vector<vt::Ref<GstBuffer>> &in, const Cancel &cancel,
    std::vector<vt::Ref<GstSample>> *out, std::string *why)
{
  GError *err = nullptr;
  vt::Ref<GstElement> pipeline = vt::Ref<GstElement>::adopt (
      gst_parse_launch (launch.c_str (), &err));
  if (err) {
    vt::ErrorPtr own (err);
    *why = vt::error_text (err);
    return false;
  }
  struct Down {
    GstElement *p;
    ~Down () { gst_element_set_state (p, GST_STATE_NULL); }
  } down {pipeline.get ()};
  vt::Ref<GstElement> src = vt::Ref<GstElement>::adopt (
      gst_bin_get_by_name (GST_BIN (pipeline.get ()), "src"));
  vt::Ref<GstElement> sink = vt::Ref<GstElement>::adopt (
      gst_bin_get_by_name (GST_BIN (pipeline.get ()), "sink"));
  g_object_set (src.get (), "caps", caps, "format", GST_FORMAT_TIME, nullptr);
  g_object_set (sink.get (), "sync", FALSE, nullptr);
  /* The state change completes once the pictures flow: start it, feed
   * the source, and bound the whole by the deadline below. */
  if (gst_element_set_state (pipeline.get (), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    *why = "the picture pipeline cannot start";
    return false;
  }
  for (const auto &b : in)
    gst_app_src_push_buffer (GST_APP_SRC (src.get ()), gst_buffer_ref (b.get ()));
  gst_app_src_end_of_stream (GST_APP_SRC (src.get ()));
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline.get ()));
  const gint64 deadline = g_get_monotonic_time () + 30 * G_TIME_SPAN_SECOND;
  for (;;) {
    if (cancel && cancel->load ()) {
      *why = "cancelled: the client has gone";
      return false;
    }
    vt::Ref<GstMessage> e = vt::Ref<GstMessage>::adopt (
        gst_bus_pop_filtered (bus.get (), GST_MESSAGE_ERROR));
    if (e) {
      *why = vt::message_text (e.get ());
      return false;
    }
    if (g_get_monotonic_time () > deadline) {
      *why = "timed out making pictures";
      return false;
    }
    GstSample *s = gst_app_sink_try_pull_sample (GST_APP_SINK (sink.get ()),
        100 * GST_MSECOND);
    if (s)
      out->push_back (vt::Ref<GstSample>::adopt (s));
    else if (gst_app_sink_is_eos (GST_APP_SINK (sink.get ())))
      return true;
  }
}

}  // namespace web
