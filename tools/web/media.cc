/* The element in a pipeline of our own, read through an appsink. */
#include "media.h"

#include <gst/app/gstappsink.h>
#include <gst/app/gstappsrc.h>

#include "gstwait.h"

#include <mutex>

namespace web {

namespace {

constexpr gint64 kStartTimeout = 10 * G_TIME_SPAN_SECOND;
constexpr gint64 kPullStep = 100 * G_TIME_SPAN_MILLISECOND;

/* Where the element's pads go: the first video pad to the appsink, the
 * first audio pad a browser takes from fMP4 (AAC, Opus) to the audio
 * appsink when there is one, every other pad to a fakesink of its own, so
 * that no pad stays unlinked.  An audio track left out is named in
 * skipped. */
struct Sinks {
  GstElement *video = nullptr;
  GstElement *audio = nullptr;
  std::mutex lock;
  std::string skipped;   /* under lock */
  std::string other_video;   /* under lock: a later video pad's codec */
};

bool browser_audio (const GstStructure *s)
{
  gint version = 0;
  if (gst_structure_has_name (s, "audio/x-opus"))
    return true;
  return gst_structure_has_name (s, "audio/mpeg") &&
      gst_structure_get_int (s, "mpegversion", &version) && (version == 4 || version == 2) &&
      gst_structure_has_field (s, "codec_data");
}

void on_pad_added (GstElement *element, GstPad *pad, gpointer data)
{
  Sinks *sinks = static_cast<Sinks *> (data);
  GstElement *pipeline = GST_ELEMENT (gst_element_get_parent (element));
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  const GstStructure *st = caps && gst_caps_get_size (caps.get ()) > 0 ?
      gst_caps_get_structure (caps.get (), 0) : nullptr;
  const char *name = st ? gst_structure_get_name (st) : "";
  bool video = g_str_has_prefix (name, "video/") || g_str_equal (name, "image/jpeg");
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (sinks->video, "sink"));
  vt::Ref<GstPad> audiopad = sinks->audio ? vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (sinks->audio, "sink")) : vt::Ref<GstPad> ();
  if (video && !gst_pad_is_linked (sinkpad.get ())) {
    gst_pad_link (pad, sinkpad.get ());
  } else if (audiopad && st && browser_audio (st) && !gst_pad_is_linked (audiopad.get ())) {
    gst_pad_link (pad, audiopad.get ());
  } else {
    if (g_str_has_prefix (name, "audio/")) {
      std::lock_guard<std::mutex> l (sinks->lock);
      sinks->skipped = name;
    } else if (video) {
      /* the element's pad for a block in another codec */
      std::lock_guard<std::mutex> l (sinks->lock);
      sinks->other_video = name;
    }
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
  GstElement *appsink = static_cast<Sinks *> (data)->video;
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

  /* with_audio: the browser's audio is read too (pull's audio). */
  bool build (const std::string &disk, const std::string &recording,
      std::string *why, bool with_audio = false)
  {
    /* A new pipeline's reference is floating: sink it, or the pipeline
     * and everything in it outlive the request. */
    pipeline_ = vt::Ref<GstElement>::adopt (
        GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new (nullptr))));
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
    sinks_.video = sink;
    if (with_audio) {
      /* Audio is small: it is not bounded here (the demuxer interleaves it
       * with the video, which is), and it neither waits for a preroll (a
       * range may hold no audio) nor holds the video back. */
      GstElement *audio = gst_element_factory_make ("appsink", nullptr);
      g_object_set (audio, "sync", FALSE, "async", FALSE, "max-buffers", 0,
          "enable-last-sample", FALSE, nullptr);
      gst_bin_add (GST_BIN (pipeline_.get ()), audio);
      sinks_.audio = audio;
      audio_ = GST_APP_SINK (audio);
    }
    g_signal_connect (src, "pad-added", G_CALLBACK (on_pad_added), &sinks_);
    g_signal_connect (src, "no-more-pads", G_CALLBACK (on_no_more_pads), &sinks_);
    src_ = src;
    sink_ = GST_APP_SINK (sink);
    return true;
  }

  /* The audio track left out (not one a browser takes), or "". */
  std::string skipped_audio ()
  {
    std::lock_guard<std::mutex> l (sinks_.lock);
    return sinks_.skipped;
  }

  /* The codec of a later block's video in another codec, or "". */
  std::string other_video ()
  {
    std::lock_guard<std::mutex> l (sinks_.lock);
    return sinks_.other_video;
  }

  /* The audio read so far, each to audio (false from it: stop taking). */
  template <typename A>
  void drain_audio (A &audio)
  {
    if (!audio_)
      return;
    while (GstSample *s = gst_app_sink_try_pull_sample (audio_, 0)) {
      vt::Ref<GstSample> own = vt::Ref<GstSample>::adopt (s);
      if (!audio (s))
        return;
    }
  }

  /* After the video's last frame: the audio up to its end (the element
   * ends it at the stop), within a bound. */
  template <typename A>
  void finish_audio (A &audio)
  {
    if (!audio_)
      return;
    const gint64 deadline = g_get_monotonic_time () + 2 * G_TIME_SPAN_SECOND;
    vt::Ref<GstPad> pad = vt::Ref<GstPad>::adopt (
        gst_element_get_static_pad (GST_ELEMENT (audio_), "sink"));
    if (!gst_pad_is_linked (pad.get ()))
      return;
    while (g_get_monotonic_time () < deadline) {
      /* the video after the last frame wanted is dropped: held, it would
       * hold the demuxer, and the audio behind it, back */
      while (GstSample *v = gst_app_sink_try_pull_sample (sink_, 0))
        gst_sample_unref (v);
      GstSample *s = gst_app_sink_try_pull_sample (audio_, 20 * GST_MSECOND);
      if (!s) {
        if (gst_app_sink_is_eos (audio_))
          return;
        continue;
      }
      vt::Ref<GstSample> own = vt::Ref<GstSample>::adopt (s);
      if (!audio (s))
        return;
    }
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
      if (on_audio_)
        drain_audio (on_audio_);
      GstSample *s = gst_app_sink_try_pull_sample (sink_, kPullStep * 1000);
      if (!s) {
        if (gst_app_sink_is_eos (sink_)) {
          if (on_audio_)
            finish_audio (on_audio_);
          return true;
        }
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
      if (!each (buffer, segment, gst_sample_get_caps (s))) {
        if (on_audio_)
          finish_audio (on_audio_);
        return true;
      }
    }
  }

  /* Called with every audio sample pull reads (set before it). */
  std::function<bool (GstSample *)> on_audio_;

private:
  vt::Ref<GstElement> pipeline_;
  GstElement *src_ = nullptr;
  GstAppSink *sink_ = nullptr;
  GstAppSink *audio_ = nullptr;
  Sinks sinks_;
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
    VideoTrack *track, std::vector<CapsChange> *changes, std::string *why,
    std::vector<FrameInfo> *audio_frames, AudioTrack *audio)
{
  Reader reader;
  if (!reader.build (disk, recording, why, audio != nullptr) ||
      !reader.seek (from_ns, stop_ns, why) || !reader.play (why))
    return false;
  const gint64 slack = GST_MSECOND / 2;
  gint64 prev_audio = -1;
  if (audio) {
    if (audio->skipped.empty ())
      audio->skipped = reader.skipped_audio ();
    reader.on_audio_ = [&] (GstSample *s) {
      GstBuffer *b = gst_sample_get_buffer (s);
      const GstSegment *seg = gst_sample_get_segment (s);
      if (!b || !seg || !GST_BUFFER_PTS_IS_VALID (b))
        return true;
      if (!audio->caps && gst_sample_get_caps (s))
        audio->caps = vt::Ref<GstCaps>::share (gst_sample_get_caps (s));
      gint64 t = stream_time (seg, b);
      /* A sample lasts as long as the one before it: the last of a run
       * comes cut to the run's end (clipping meta, a shorter duration),
       * or not at all, as the read happens to end. */
      const gint64 end = t + (prev_audio >= 0 ? t - prev_audio :
          GST_BUFFER_DURATION_IS_VALID (b) ? gint64 (GST_BUFFER_DURATION (b)) : 0);
      prev_audio = t;
      /* A sample that passes the run's end is not planned: the element
       * ends the run there, and a read may or may not get it. */
      if (t >= from_ns - slack && end <= stop_ns + slack && audio_frames)
        audio_frames->push_back ({t, GST_BUFFER_DURATION_IS_VALID (b)
            ? gint64 (GST_BUFFER_DURATION (b)) : -1, true, gst_buffer_get_size (b)});
      return true;
    };
  }
  const gint64 deadline = g_get_monotonic_time () + 300 * G_TIME_SPAN_SECOND;
  struct Other {
    Reader &reader;
    VideoTrack *track;
    ~Other ()
    {
      if (track && track->other_codec.empty ())
        track->other_codec = reader.other_video ();
    }
  } other {reader, track};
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
    const std::function<bool (Sample &&)> &each, std::string *why,
    const std::function<bool (Sample &&)> *audio)
{
  Reader reader;
  if (!reader.build (disk, recording, why, audio != nullptr) ||
      !reader.seek (start_ns, stop_ns, why) || !reader.play (why))
    return false;
  /* Matroska times are rounded (to the millisecond by default): a frame
   * within half a millisecond of a bound is on it. */
  const gint64 slack = GST_MSECOND / 2;
  bool audio_on = true;
  if (audio)
    reader.on_audio_ = [&] (GstSample *s) {
      GstBuffer *b = gst_sample_get_buffer (s);
      const GstSegment *seg = gst_sample_get_segment (s);
      if (!audio_on || !b || !seg || !GST_BUFFER_PTS_IS_VALID (b))
        return audio_on;
      gint64 t = stream_time (seg, b);
      if (t < start_ns - slack || t >= stop_ns - slack)
        return true;
      GstMapInfo map;
      if (!gst_buffer_map (b, &map, GST_MAP_READ))
        return true;
      Sample sample {t, true, std::string (reinterpret_cast<const char *> (map.data),
          map.size), GST_BUFFER_DURATION_IS_VALID (b) ? gint64 (GST_BUFFER_DURATION (b)) : -1};
      gst_buffer_unmap (b, &map);
      audio_on = (*audio) (std::move (sample));
      return audio_on;
    };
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
    std::vector<Sample> *samples, std::string *why, size_t limit,
    std::vector<Sample> *audio)
{
  std::function<bool (Sample &&)> take_audio = [audio] (Sample &&s) {
    audio->push_back (std::move (s));
    return true;
  };
  return read_each (disk, recording, start_ns, stop_ns, cancel, [&] (Sample &&s) {
    samples->push_back (std::move (s));
    return limit == 0 || samples->size () < limit;
  }, why, audio ? &take_audio : nullptr);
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
