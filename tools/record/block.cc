#include "block.h"

#include <gst/app/gstappsrc.h>

#include <glib/gstdio.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>
#include <utility>
#include <vector>

#include "exit.h"
#include "failure.h"
#include "recording_dir.h"

namespace record {

namespace {

/* How much raw data a block's appsrc may hold before the recorder waits
 * for it to be encoded (bounds memory in fast mode; the unbounded queues
 * after the encoders keep the tracks from waiting on each other, so these
 * limits can be small), and how often it looks again meanwhile. */
constexpr guint64 kAppsrcMaxTime = 1 * GST_SECOND;
constexpr guint64 kAppsrcMaxBytes = 16 * 1024 * 1024;
constexpr gulong kFullPollUs = 500;
constexpr std::chrono::milliseconds kEndPoll (100);

/* Rounded to the microsecond, the index's resolution. */
gint64 to_index_ns (GstClockTime t)
{
  return (gint64) ((t + 500) / 1000 * 1000);
}

int bitrate (const Options &o, int w, int h)
{
  gdouble bps = (gdouble) w * h * o.fps_n / o.fps_d * 0.1;
  return (int) std::clamp (bps, 64000.0, 20000000.0);
}

using DateTimePtr = std::unique_ptr<GDateTime, void (*) (GDateTime *)>;

/* A GDateTime of Unix nanoseconds, to the microsecond. */
DateTimePtr datetime_of (gint64 unix_ns)
{
  gint64 us = unix_ns / 1000;
  DateTimePtr base (g_date_time_new_from_unix_utc (us / G_USEC_PER_SEC),
      g_date_time_unref);
  return DateTimePtr (g_date_time_add (base.get (), us % G_USEC_PER_SEC),
      g_date_time_unref);
}

}  // namespace

Block::Block (guint index, const RecordingDir &dir, bool encoded)
    : index_ (index), id_ (RecordingDir::block_id (index)),
      file_ (dir.block_file (index)),
      path_ (dir.block_path (index)),
      part_path_ (encoded ? path_ + ".part" : std::string ())
{
}

Block::~Block ()
{
  stop_pipeline ();
  if (!part_path_.empty ())
    g_unlink (part_path_.c_str ());
  if (created_ && !keep_)
    g_unlink (path_.c_str ());
}

void Block::stop_pipeline ()
{
  if (!pipeline_)
    return;
  gst_element_set_state (pipeline_.get (), GST_STATE_NULL);
  /* The handler points at this block: no message may reach it any more. */
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (
      gst_element_get_bus (pipeline_.get ()));
  gst_bus_set_sync_handler (bus.get (), nullptr, nullptr, nullptr);
  for (vt::Ref<GstPad> *feed : { &vpad_, &apad_ }) {
    if (!*feed)
      continue;
    gst_pad_set_active (feed->get (), FALSE);
    if (vt::Ref<GstPad> peer = vt::Ref<GstPad>::adopt (gst_pad_get_peer (
                feed->get ())))
      gst_pad_unlink (feed->get (), peer.get ());
    feed->reset ();
  }
  vsrc_.reset ();
  asrc_.reset ();
  pipeline_.reset ();
}

/* The queues after the encoders are unbounded: they hold encoded data
 * while the muxer waits for the other track (e.g. audio that starts
 * late), so the bounded appsrcs never wait on each other. */
std::string Block::describe (const Options &o) const
{
  std::string d = "appsrc name=vsrc format=time block=false max-bytes=0 "
      "max-buffers=0 ! ";
  if (o.scaled (index_))
    d += "videoscale ! capsfilter name=scale ! ";
  if (o.overlay) {
    gchar *overlay = g_strdup_printf ("timeoverlay name=clock "
        "halignment=left valignment=top show-times-as-dates=true "
        "datetime-format=\"%%Y-%%m-%%d %%H:%%M:%%S.%%f\" "
        "shaded-background=true font-desc=\"Sans %d\" ! textoverlay "
        "name=label halignment=left valignment=bottom "
        "shaded-background=true font-desc=\"Sans %d\" ! ",
        std::max (6, height_ / 18), std::max (6, height_ / 18));
    d += vt::take_string (overlay);
  }
  if (o.codec == VideoCodec::kVp8) {
    d += vt::take_string (g_strdup_printf ("vp8enc deadline=1 cpu-used=16 "
            "threads=2 lag-in-frames=0 target-bitrate=%d ",
            bitrate (o, width_, height_)));
    d += o.keyframe_interval == 0 ? std::string ("keyframe-mode=disabled ! ")
        : "keyframe-max-dist=" + std::to_string (o.keyframe_interval) + " ! ";
  } else if (o.codec == VideoCodec::kH264) {
    /* 4:2:0 in, so x264 makes a profile browsers decode (it would keep
     * 4:4:4 if it were given that), no B frames, key frames at the
     * interval, the first frame of every block one of them (a fresh
     * encoder).  h264parse gives matroskamux the avc stream format. */
    int key_int = o.keyframe_interval > 0 ? o.keyframe_interval :
        (int) std::min<guint> (o.frames_per_block + 1, G_MAXINT / 2);
    d += vt::take_string (g_strdup_printf ("capsfilter "
            "caps=video/x-raw,format=I420 ! x264enc speed-preset=veryfast "
            "tune=zerolatency bframes=0 key-int-max=%d bitrate=%d ! "
            "h264parse ! ", key_int,
            std::max (64, bitrate (o, width_, height_) / 1000)));
  } else {
    d += "jpegenc quality=85 ! ";
  }
  d += "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! "
      "matroskamux name=mux writing-app=cairn-record timecodescale=" +
      std::to_string (o.timecodescale) +
      " ! filesink name=sink sync=false async=false";
  if (o.audio) {
    d += " appsrc name=asrc format=time block=false max-bytes=0 "
        "max-buffers=0 ! audioconvert ! ";
    if (o.audio_codec == AudioCodec::kVorbis)
      d += "vorbisenc ! ";
    else if (o.audio_codec == AudioCodec::kOpus)
      d += "opusenc ! ";
    d += "queue max-size-buffers=0 max-size-bytes=0 max-size-time=0 ! mux.";
  }
  return d;
}

void Block::open (const Options &o, GstClockTime start_rt,
    gint64 start_wall_ns)
{
  bool scaled = o.scaled (index_);
  width_ = scaled ? o.change_w : o.width;
  height_ = scaled ? o.change_h : o.height;
  started_ = true;
  start_rt_ = start_rt;
  /* The picture shows the recording time, counted from the block start as
   * the index will record it. */
  rel_start_ns_ = to_index_ns (start_rt);

  launch (describe (o));
  configure (o, start_wall_ns);
  start_pipeline ();
}

void Block::open_remux (const Options &o, GstCaps *video, GstCaps *audio,
    GstClockTime start_rt)
{
  remux_ = true;
  started_ = true;
  start_rt_ = start_rt;
  rel_start_ns_ = to_index_ns (start_rt);
  pipeline_ = vt::Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (
              gst_pipeline_new (id_.c_str ()))));
  GstElement *mux = gst_element_factory_make ("matroskamux", "mux");
  GstElement *sink = gst_element_factory_make ("filesink", "sink");
  if (!mux || !sink) {
    if (mux)
      gst_object_unref (gst_object_ref_sink (mux));
    if (sink)
      gst_object_unref (gst_object_ref_sink (sink));
    fail_run (vt::kFailed, "cannot make the pipeline of block %s: "
        "matroskamux or filesink is not installed", id_.c_str ());
  }
  g_object_set (mux, "writing-app", "cairn-record", "timecodescale",
      (gint64) o.timecodescale, nullptr);
  g_object_set (sink, "sync", FALSE, "async", FALSE, "location",
      part_path_.c_str (), nullptr);
  gst_bin_add_many (GST_BIN (pipeline_.get ()), mux, sink, nullptr);
  gst_element_link (mux, sink);
  /* With two tracks a queue after each parser lets one wait in the muxer
   * for the other while the stream's thread still hands over data (a
   * file's demuxer sends both tracks from one thread, which must not wait
   * in the muxer for itself); with one, the stream's own thread writes.
   * Each track goes to the muxer's pad of its kind, by name. */
  vpad_ = add_track (mux, "video", video, "video_%u", audio != nullptr);
  if (audio)
    apad_ = add_track (mux, "audio", audio, "audio_%u", true);
  start_pipeline ();
  /* The stream's start, its caps and a segment in time from 0, as an
   * appsrc in time format would send them. */
  guint group = gst_util_group_id_next ();
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  for (GstPad *pad : { vpad_.get (), apad_.get () }) {
    if (!pad)
      continue;
    std::string stream = "cairn-record/" + id_ + "/" + GST_PAD_NAME (pad);
    GstEvent *ev = gst_event_new_stream_start (stream.c_str ());
    gst_event_set_group_id (ev, group);
    gst_pad_push_event (pad, ev);
    gst_pad_push_event (pad, gst_event_new_caps (pad == vpad_.get () ?
            video : audio));
    gst_pad_push_event (pad, gst_event_new_segment (&segment));
  }
}

/* One track of a remuxing block: [parser] ! [queue] ! the muxer's pad,
 * fed by a pad of the block's (returned, linked and active). */
vt::Ref<GstPad> Block::add_track (GstElement *mux, const char *name,
    GstCaps *caps, const char *mux_pad, bool queued)
{
  GstBin *bin = GST_BIN (pipeline_.get ());
  std::vector<GstElement *> chain;
  if (const char *parser = parser_for (caps))
    chain.push_back (gst_element_factory_make (parser, nullptr));
  if (queued) {
    GstElement *q = gst_element_factory_make ("queue", nullptr);
    if (q)
      g_object_set (q, "max-size-buffers", 0, "max-size-bytes", 0,
          "max-size-time", (guint64) 0, nullptr);
    chain.push_back (q);
  }
  for (GstElement *e : chain)
    if (!e) {
      for (GstElement *c : chain)
        if (c)
          gst_object_unref (gst_object_ref_sink (c));
      fail_run (vt::kFailed, "cannot make the pipeline of block %s: "
          "an element of its %s track is not installed", id_.c_str (), name);
    }
  for (GstElement *e : chain)
    gst_bin_add (bin, e);
  vt::Ref<GstPad> into = vt::Ref<GstPad>::adopt (
      gst_element_request_pad_simple (mux, mux_pad));
  if (!into)
    fail_run (vt::kFailed, "block %s: the muxer takes no %s track",
        id_.c_str (), name);
  for (size_t i = 0; i + 1 < chain.size (); i++)
    gst_element_link (chain[i], chain[i + 1]);
  if (!chain.empty ()) {
    vt::Ref<GstPad> out = vt::Ref<GstPad>::adopt (
        gst_element_get_static_pad (chain.back (), "src"));
    gst_pad_link (out.get (), into.get ());
    into = vt::Ref<GstPad>::adopt (
        gst_element_get_static_pad (chain.front (), "sink"));
  }
  vt::Ref<GstPad> feed = vt::Ref<GstPad>::adopt (GST_PAD (gst_object_ref_sink (
              gst_pad_new (name, GST_PAD_SRC))));
  if (gst_pad_link (feed.get (), into.get ()) != GST_PAD_LINK_OK)
    fail_run (vt::kFailed, "block %s: cannot link its %s track", id_.c_str (),
        name);
  gst_pad_set_active (feed.get (), TRUE);
  return feed;
}

void Block::launch (const std::string &desc)
{
  GError *raw = nullptr;
  GstElement *pipeline = gst_parse_launch_full (desc.c_str (), nullptr,
      GST_PARSE_FLAG_FATAL_ERRORS, &raw);
  vt::ErrorPtr err (raw);
  if (!pipeline || err) {
    if (pipeline)
      gst_object_unref (pipeline);
    fail_run (vt::kFailed, "cannot make the pipeline of block %s: %s",
        id_.c_str (), err ? err->message : "?");
  }
  pipeline_ = vt::Ref<GstElement>::adopt (pipeline);
}

void Block::start_pipeline ()
{
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (
      gst_element_get_bus (pipeline_.get ()));
  gst_bus_set_sync_handler (bus.get (), on_message, this, nullptr);
  if (gst_element_set_state (pipeline_.get (), GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    check_error ();
    fail_run (vt::kFailed, "cannot start the pipeline of block %s",
        id_.c_str ());
  }
}

void Block::configure (const Options &o, gint64 start_wall_ns)
{
  GstElement *bin = pipeline_.get ();
  vsrc_ = child_by_name (bin, "vsrc");
  g_object_set (vsrc_.get (), "caps", video_caps (o, o.width, o.height).get (),
      nullptr);
  if (o.scaled (index_))
    g_object_set (child_by_name (bin, "scale").get (), "caps",
        video_caps (o, width_, height_).get (), nullptr);

  DateTimePtr dt = datetime_of (start_wall_ns + rel_start_ns_);
  if (o.overlay) {
    std::string label = "block " + id_;
    g_object_set (child_by_name (bin, "clock").get (), "datetime-epoch",
        dt.get (), nullptr);
    g_object_set (child_by_name (bin, "label").get (), "text", label.c_str (),
        nullptr);
  }
  g_object_set (child_by_name (bin, "mux").get (), "creation-time",
      dt.get (), nullptr);
  g_object_set (child_by_name (bin, "sink").get (), "location",
      part_path_.c_str (), nullptr);
  /* The audio caps are set with the first samples (see push_audio): a
   * block without any audio then has no audio track, whatever the codec
   * (an encoder that gets no data declares no track either). */
  if (o.audio)
    asrc_ = child_by_name (bin, "asrc");
}

/* Records EOS and the first error; runs on the thread that posts. */
GstBusSyncReply Block::on_message (GstBus *, GstMessage *msg, gpointer self)
{
  auto *b = static_cast<Block *> (self);
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
    std::lock_guard<std::mutex> lock (b->mutex_);
    b->eos_ = true;
    b->ended_.notify_all ();
  } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    GError *raw = nullptr;
    gst_message_parse_error (msg, &raw, nullptr);
    vt::ErrorPtr err (raw);
    std::lock_guard<std::mutex> lock (b->mutex_);
    if (b->error_.empty ()) {
      b->error_ = std::string (GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))) +
          ": " + err->message;
      /* Resource errors here come from the file sink: the output. */
      b->error_is_write_ = err->domain == GST_RESOURCE_ERROR;
      b->no_space_ = g_error_matches (err.get (), GST_RESOURCE_ERROR,
          GST_RESOURCE_ERROR_NO_SPACE_LEFT);
    }
    b->ended_.notify_all ();
  }
  gst_message_unref (msg);
  return GST_BUS_DROP;
}

bool Block::out_of_space ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return tolerate_no_space_ && no_space_;
}

void Block::check_error ()
{
  std::string error;
  bool write;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (tolerate_no_space_ && no_space_)
      return;                   /* the caller sees out_of_space () */
    error = error_;
    write = error_is_write_;
  }
  if (!error.empty ())
    fail_run (write ? vt::kCannotWrite : vt::kFailed, "block %s: %s",
        id_.c_str (), error.c_str ());
}

void Block::push (GstElement *src, vt::Ref<GstBuffer> buffer,
    Progress &progress)
{
  for (;;) {
    if (out_of_space ())
      return;
    /* The app library's calls, not properties and signals: this runs
     * for every frame and sample. */
    GstAppSrc *app = GST_APP_SRC (src);
    if (gst_app_src_get_current_level_time (app) < kAppsrcMaxTime &&
        gst_app_src_get_current_level_bytes (app) < kAppsrcMaxBytes)
      break;
    check_error ();
    progress.check ();
    g_usleep (kFullPollUs);
  }
  GstFlowReturn ret = gst_app_src_push_buffer (GST_APP_SRC (src),
      buffer.release ());
  if (ret != GST_FLOW_OK) {
    check_error ();
    if (out_of_space ())
      return;
    fail_run (vt::kFailed, "block %s: encoder refused data (%s)", id_.c_str (),
        gst_flow_get_name (ret));
  }
  progress.kick ();
}

/* A remuxing block's buffer goes through the parser and the muxer (into
 * the file, with one track) on the caller's thread. */
void Block::push_pad (GstPad *pad, vt::Ref<GstBuffer> buffer)
{
  if (out_of_space ())
    return;
  GstFlowReturn ret = gst_pad_push (pad, buffer.release ());
  if (ret != GST_FLOW_OK) {
    check_error ();
    if (out_of_space ())
      return;
    fail_run (vt::kFailed, "block %s: the muxer refused data (%s)",
        id_.c_str (), gst_flow_get_name (ret));
  }
}

void Block::push_video (vt::Ref<GstBuffer> buffer, Progress &progress)
{
  if (vpad_) {
    push_pad (vpad_.get (), std::move (buffer));
    progress.kick ();
    return;
  }
  push (vsrc_.get (), std::move (buffer), progress);
}

void Block::push_audio (vt::Ref<GstBuffer> buffer, guint64 n_samples,
    Progress &progress)
{
  if (samples_ == 0 && !remux_)
    g_object_set (asrc_.get (), "caps", audio_caps ().get (), nullptr);
  samples_ += n_samples;
  if (apad_) {
    push_pad (apad_.get (), std::move (buffer));
    progress.kick ();
    return;
  }
  push (asrc_.get (), std::move (buffer), progress);
}

void Block::close (GstElement *src, bool *closed)
{
  if (*closed)
    return;
  *closed = true;
  if (!src)
    return;
  GstFlowReturn ret = gst_app_src_end_of_stream (GST_APP_SRC (src));
  if (ret != GST_FLOW_OK) {
    check_error ();
    if (out_of_space ())
      return;
    fail_run (vt::kFailed, "block %s: cannot end the stream", id_.c_str ());
  }
}

void Block::close_pad (GstPad *pad, bool *closed)
{
  if (*closed)
    return;
  *closed = true;
  if (!gst_pad_push_event (pad, gst_event_new_eos ())) {
    check_error ();
    if (out_of_space ())
      return;
    fail_run (vt::kFailed, "block %s: cannot end the stream", id_.c_str ());
  }
}

void Block::close_video ()
{
  if (vpad_)
    close_pad (vpad_.get (), &v_closed_);
  else
    close (vsrc_.get (), &v_closed_);
}

void Block::close_audio ()
{
  if (apad_)
    close_pad (apad_.get (), &a_closed_);
  else
    close (asrc_.get (), &a_closed_);
}

void Block::set_stop (GstClockTime stop_rt)
{
  stopped_ = true;
  stop_rt_ = stop_rt;
  rel_stop_ns_ = to_index_ns (stop_rt);
}

void Block::set_index_times (GstClockTime start, GstClockTime stop)
{
  rel_start_ns_ = to_index_ns (start);
  rel_stop_ns_ = to_index_ns (stop);
}

bool Block::ready ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return eos_ || !error_.empty ();
}

void Block::finish (Progress &progress)
{
  for (;;) {
    {
      std::unique_lock<std::mutex> lock (mutex_);
      if (ended_.wait_for (lock, kEndPoll,
              [this] { return eos_ || !error_.empty (); }))
        break;
    }
    progress.check ();
  }
  check_error ();
  stop_pipeline ();
  if (out_of_space ())
    return;                     /* no file: the destructor removes the .part */

  if (g_rename (part_path_.c_str (), path_.c_str ()) != 0)
    fail_run (vt::kCannotWrite, "cannot rename %s: %s", part_path_.c_str (),
        g_strerror (errno));
  created_ = true;
  progress.kick ();
}

}  // namespace record
