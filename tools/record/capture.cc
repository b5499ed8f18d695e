/*
 * Builds one GStreamer pipeline from a text description, starts it, and lets the recorder take
 * video and audio samples from it in short timed pulls. Errors are noticed on whichever thread
 * posts them and kept under mutex_; check_error turns them into a thrown Failure on the caller's
 * thread. start comes before the pulls, and stop drops the sinks, so no pull may follow it.
 */
#include "capture.h"

#include "media.h"
#include "exit.h"
#include "failure.h"

namespace record {

namespace {

/* How long a pull waits before the recorder looks at errors, signals and
 * stalls again. */
constexpr GstClockTime kPullTimeout = 100 * GST_MSECOND;


}  // namespace

Capture::Capture (const Options &o)
{
  const char *live = o.live ? "true" : "false";
  std::string source = !o.source.empty () ? o.source :
      std::string ("videotestsrc pattern=ball is-live=") + live;
  // With drop=false a full sink blocks the source instead of losing frames, which the counting of
  // frames into blocks relies on.
  std::string desc = source + " ! videoconvert ! videoscale ! videorate "
      "! capsfilter name=vcaps ! appsink name=vsink sync=" + live +
      " max-buffers=8 drop=false enable-last-sample=false";
  if (o.audio)
    desc += std::string (" audiotestsrc wave=ticks volume=0.5 "
        "samplesperbuffer=960 is-live=") + live + " ! audioconvert ! "
        "audioresample ! capsfilter name=acaps ! appsink name=asink sync=" +
        live + " max-buffers=64 drop=false enable-last-sample=false";

  GError *raw = nullptr;
  GstElement *pipeline = gst_parse_launch_full (desc.c_str (), nullptr,
      GST_PARSE_FLAG_FATAL_ERRORS, &raw);
  vt::ErrorPtr err (raw);
  if (!pipeline || err) {
    if (pipeline)
      gst_object_unref (pipeline);
    fail_run (vt::kUsage, "bad source description '%s': %s", source.c_str (),
        err ? err->message : "cannot be parsed");
  }
  pipeline_ = vt::Ref<GstElement>::adopt (pipeline);

  g_object_set (child_by_name (pipeline, "vcaps").get (), "caps",
      video_caps (o, o.width, o.height).get (), nullptr);
  vsink_ = child_by_name (pipeline, "vsink");
  if (o.audio) {
    g_object_set (child_by_name (pipeline, "acaps").get (), "caps",
        audio_caps ().get (), nullptr);
    asink_ = child_by_name (pipeline, "asink");
  }
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline));
  // A sync handler runs inside the posting thread, so errors are caught without a main loop; set
  // before start, it also sees those of the first state change.
  gst_bus_set_sync_handler (bus.get (), on_message, this, nullptr);
}

Capture::~Capture ()
{
  stop ();
}

void Capture::stop ()
{
  if (!pipeline_)
    return;
  // Going to NULL ends the streaming threads before the handler, which holds a raw pointer to this
  // object, is taken off and the elements are released.
  gst_element_set_state (pipeline_.get (), GST_STATE_NULL);
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (
      gst_element_get_bus (pipeline_.get ()));
  gst_bus_set_sync_handler (bus.get (), nullptr, nullptr, nullptr);
  vsink_.reset ();
  asink_.reset ();
  pipeline_.reset ();
}

gint64 Capture::start ()
{
  if (gst_element_set_state (pipeline_.get (), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    // Prefers the message an element posted, if on_message caught one, to the general one below.
    check_error ();
    fail_run (vt::kFailed, "cannot start the source");
  }
  return g_get_real_time () * 1000;
}

/* Records the first error; runs on the thread that posts. */
GstBusSyncReply Capture::on_message (GstBus *, GstMessage *msg, gpointer self)
{
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    auto *c = static_cast<Capture *> (self);
    GError *raw = nullptr;
    gst_message_parse_error (msg, &raw, nullptr);
    vt::ErrorPtr err (raw);
    std::lock_guard<std::mutex> lock (c->mutex_);
    if (c->error_.empty ()) {
      c->error_ = std::string (GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))) +
          ": " + err->message;
      /* The source's input missing (3) or damaged (4); else the source
       * failed (1). */
      c->error_code_ = vt::exit_for_error (err.get ());
    }
  }
  // A handler that returns GST_BUS_DROP has to free the message itself.
  gst_message_unref (msg);
  return GST_BUS_DROP;
}

void Capture::check_error ()
{
  std::string error;
  int code;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    error = error_;
    code = error_code_;
  }
  if (!error.empty ())
    fail_run (code, "source pipeline: %s", error.c_str ());
}

vt::Ref<GstSample> Capture::pull (GstElement *sink, bool *eos,
    Progress &progress)
{
  GstSample *s = nullptr;
  g_signal_emit_by_name (sink, "try-pull-sample", (guint64) kPullTimeout, &s);
  // try-pull-sample gives null both on a timeout and at the end of the stream. Errors are looked
  // at first, so that a broken pipeline is not taken for one that ended; *eos is written only in
  // this branch.
  if (!s) {
    check_error ();
    gboolean at_end = FALSE;
    g_object_get (sink, "eos", &at_end, nullptr);
    *eos = at_end;
  } else {
    progress.kick ();
  }
  progress.check ();
  return vt::Ref<GstSample>::adopt (s);
}

vt::Ref<GstSample> Capture::pull_video (bool *eos, Progress &progress)
{
  return pull (vsink_.get (), eos, progress);
}

vt::Ref<GstSample> Capture::pull_audio (bool *eos, Progress &progress)
{
  return pull (asink_.get (), eos, progress);
}

GstClockTime Capture::running_time (GstSample *sample)
{
  GstBuffer *buf = gst_sample_get_buffer (sample);
  const GstSegment *seg = gst_sample_get_segment (sample);
  GstClockTime rt = GST_CLOCK_TIME_NONE;
  // rt stays NONE without a buffer, segment or PTS, and a PTS outside the segment gives NONE too,
  // so the one check below covers these cases.
  if (buf && seg && GST_BUFFER_PTS_IS_VALID (buf))
    rt = gst_segment_to_running_time (seg, GST_FORMAT_TIME,
        GST_BUFFER_PTS (buf));
  if (!GST_CLOCK_TIME_IS_VALID (rt))
    fail_run (vt::kFailed, "the source produced a buffer without timestamp");
  return rt;
}

}  // namespace record
