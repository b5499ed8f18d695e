#include "ingest.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <utility>

#include "exit.h"
#include "recording_dir.h"

namespace record {

namespace {

/* How often the caller's thread looks at errors, signals, silences and
 * finished blocks (sooner when a track ends), and how long it waits for
 * the lock at a time (a streaming thread holds it while it writes). */
constexpr std::chrono::milliseconds kWatch (100);
constexpr std::chrono::milliseconds kLockWait (100);
/* A connection that gives no video frame this long after it was made, or
 * after its last frame, is taken as lost. */
constexpr gint64 kConnectTimeoutUs = 10 * G_USEC_PER_SEC;
constexpr gint64 kSilenceTimeoutUs = 10 * G_USEC_PER_SEC;
/* Timestamps converted from a stream's clock (90 kHz) to nanoseconds are
 * a nanosecond or so off: a key frame this close to the block length
 * counts as at it. */
constexpr GstClockTime kTimeSlack = GST_MSECOND / 2;
/* How long a connection's first frames wait for its audio's caps. */
constexpr gint64 kAudioWaitUs = G_USEC_PER_SEC;
/* Audio is placed once the video has reached its time, or when this much
 * of it waits (the video stalled). */
constexpr GstClockTime kAudioHold = 2 * GST_SECOND;
/* A cut block's audio stays open this long (in stream time) for audio
 * that comes after the next block's first frame. */
constexpr GstClockTime kAudioLag = 1 * GST_SECOND;
/* Back-off between connection attempts. */
constexpr gint64 kFirstRetryUs = G_USEC_PER_SEC / 2;
constexpr gint64 kMaxRetryUs = 5 * G_USEC_PER_SEC;

/* The running time of a buffer's PTS (or DTS), NONE when it has none. */
GstClockTime running_time (GstSample *sample, bool dts = false)
{
  GstBuffer *buf = gst_sample_get_buffer (sample);
  const GstSegment *seg = gst_sample_get_segment (sample);
  GstClockTime t = dts ? GST_BUFFER_DTS (buf) : GST_BUFFER_PTS (buf);
  if (!seg || !GST_CLOCK_TIME_IS_VALID (t))
    return GST_CLOCK_TIME_NONE;
  return gst_segment_to_running_time (seg, GST_FORMAT_TIME, t);
}

/* A frame's duration: its own, else the caps' frame rate, else the time
 * since the previous frame. */
GstClockTime frame_duration (GstSample *sample, GstClockTime rt,
    GstClockTime prev_rt)
{
  GstBuffer *buf = gst_sample_get_buffer (sample);
  if (GST_BUFFER_DURATION_IS_VALID (buf) && GST_BUFFER_DURATION (buf) > 0)
    return GST_BUFFER_DURATION (buf);
  GstCaps *caps = gst_sample_get_caps (sample);
  int n = 0, d = 0;
  if (caps && gst_structure_get_fraction (gst_caps_get_structure (caps, 0),
          "framerate", &n, &d) && n > 0 && d > 0)
    return gst_util_uint64_scale (GST_SECOND, d, n);
  if (GST_CLOCK_TIME_IS_VALID (prev_rt) && rt > prev_rt)
    return rt - prev_rt;
  return GST_SECOND / 30;
}

bool is_file_uri (const std::string &uri)
{
  return g_str_has_prefix (uri.c_str (), "file:");
}

}  // namespace

Ingest::Ingest (const Options &options, const RecordingDir &dir,
    Progress &progress, gint64 *start_ns,
    std::function<void (Block &)> on_done,
    std::function<void (const std::string &)> on_lost)
    : o_ (options), dir_ (dir), progress_ (progress), start_ns_ (start_ns),
      on_done_ (std::move (on_done)), on_lost_ (std::move (on_lost)),
      live_ (!is_file_uri (options.uri))
{
}

Ingest::~Ingest () = default;

/* Moves finished blocks into place, oldest first; with wait, all of them. */
void Ingest::reap (bool wait)
{
  while (!finishing_.empty ()) {
    Block &head = *finishing_.front ();
    if (!wait && !head.ready ())
      return;
    head.finish (progress_);
    if (head.out_of_space ()) {
      /* The block and its .part go first, so that its space is free; the
       * recording goes on at the next key frame (unless on_lost_ ends the
       * run: nothing could be pruned). */
      std::string id = head.id ();
      finishing_.pop_front ();
      lost_++;
      on_lost_ (id);
      continue;
    }
    done_++;
    on_done_ (head);
    head.keep ();
    finishing_.pop_front ();
  }
}

void Ingest::close_block (Block &b, bool audio_too)
{
  b.close_video ();
  if (audio_too)
    b.close_audio ();
}

/* The current block's video ends at stop_rel; its audio may still come
 * (it becomes prev_), the previous block's audio is complete now. */
void Ingest::cut (GstClockTime stop_rel)
{
  if (prev_) {
    prev_->close_audio ();
    finishing_.push_back (std::move (prev_));
  }
  cur_->set_stop (stop_rel);
  cur_->close_video ();
  last_stop_rel_ = stop_rel;
  if (cur_->audio_closed ())
    finishing_.push_back (std::move (cur_));
  else
    prev_ = std::move (cur_);
}

/* The connection is over: the block being written ends after its last
 * frame, with whatever audio came. */
void Ingest::end_connection ()
{
  flush_audio (true);
  if (prev_) {
    prev_->close_audio ();
    finishing_.push_back (std::move (prev_));
  }
  if (cur_) {
    GstClockTime stop = rel (last_video_rt_ + last_video_dur_);
    cur_->set_stop (stop);
    close_block (*cur_, true);
    last_stop_rel_ = std::max (last_stop_rel_, stop);
    finishing_.push_back (std::move (cur_));
  }
  rt0_ = GST_CLOCK_TIME_NONE;
  last_video_rt_ = GST_CLOCK_TIME_NONE;
  last_video_dur_ = 0;
  audio_.clear ();
  audio_caps_.reset ();
}

void Ingest::handle_video (GstSample *sample, bool *stop)
{
  GstBuffer *in = gst_sample_get_buffer (sample);
  GstClockTime rt = running_time (sample);
  bool key = !GST_BUFFER_FLAG_IS_SET (in, GST_BUFFER_FLAG_DELTA_UNIT);
  /* A frame without a time cannot be placed; one from before the
   * connection's first frame either. */
  if (!GST_CLOCK_TIME_IS_VALID (rt))
    return;
  if (!GST_CLOCK_TIME_IS_VALID (rt0_)) {
    if (!key)
      return;                   /* a block starts on a key frame */
    rt0_ = rt;
    gint64 now_us = g_get_monotonic_time ();
    if (mono_start_us_ < 0) {
      mono_start_us_ = now_us;
      if (!o_.has_start)
        *start_ns_ = g_get_real_time () * 1000;
      conn_rel0_ = 0;
    } else {
      /* Placed by the time the stream was away; never before what is
       * already recorded. */
      conn_rel0_ = std::max (last_stop_rel_,
          (GstClockTime) ((now_us - mono_start_us_) * 1000));
    }
  }
  if (rt < rt0_)
    return;
  GstClockTime dur = frame_duration (sample, rt, last_video_rt_);
  GstCaps *caps = gst_sample_get_caps (sample);

  if (cur_ && rel (rt) < cur_->start_rt ())
    return;                     /* timestamps went back */
  /* A block ends at the first key frame at or after its length, or at a
   * key frame whose caps changed. */
  if (cur_ && key && (rel (rt) + kTimeSlack >= cur_->start_rt () +
          o_.block_ns || !caps || !gst_caps_is_equal (caps, cur_caps_.get ())))
    cut (rel (rt));
  if (!cur_) {
    if (!key)
      return;
    if (o_.blocks > 0 && next_index_ >= (guint) o_.blocks) {
      *stop = true;
      return;
    }
    cur_ = std::make_unique<Block> (next_index_++, dir_, true);
    cur_->tolerate_no_space ();
    cur_->open_remux (o_, caps, audio_caps_.get (), rel (rt));
    if (!audio_caps_)
      cur_->close_audio ();
    cur_caps_ = vt::Ref<GstCaps>::share (caps);
  }

  auto buf = vt::Ref<GstBuffer>::adopt (gst_buffer_copy (in));
  GstClockTime start = cur_->start_rt ();
  GST_BUFFER_PTS (buf.get ()) = rel (rt) - start;
  GstClockTime dts = running_time (sample, true);
  GST_BUFFER_DTS (buf.get ()) = GST_CLOCK_TIME_IS_VALID (dts) && dts >= rt0_
      && rel (dts) >= start ? rel (dts) - start : GST_BUFFER_PTS (buf.get ());
  GST_BUFFER_DURATION (buf.get ()) = dur;
  if (cur_->start_rt () == rel (rt))
    GST_BUFFER_FLAG_SET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  else
    GST_BUFFER_FLAG_UNSET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  cur_->push_video (std::move (buf), progress_);
  last_video_rt_ = rt;
  last_video_dur_ = dur;

  if (prev_ && rel (rt) > prev_->stop_rt () + kAudioLag) {
    prev_->close_audio ();
    finishing_.push_back (std::move (prev_));
  }
  if (cur_->out_of_space ())
    lose_current ();
}

/* The block being written could not be written for lack of space: it is
 * given up at once, with its file, and room is made (on_lost_) before the
 * next key frame starts the next block. */
void Ingest::lose_current ()
{
  if (prev_) {
    prev_->close_audio ();
    finishing_.push_back (std::move (prev_));
  }
  std::string id = cur_->id ();
  cur_.reset ();
  lost_++;
  on_lost_ (id);
}

/* An audio sample goes to the block whose start is at or before its time:
 * the current one, or the one cut last whose audio is still open. */
void Ingest::handle_audio (GstSample *sample, GstClockTime rt)
{
  if (!GST_CLOCK_TIME_IS_VALID (rt0_) || !GST_CLOCK_TIME_IS_VALID (rt) ||
      rt < rt0_)
    return;
  GstClockTime r = rel (rt);
  Block *target = nullptr;
  if (cur_ && r >= cur_->start_rt ()) {
    if (prev_) {
      /* The audio has passed the cut: the previous block is complete. */
      prev_->close_audio ();
      finishing_.push_back (std::move (prev_));
    }
    if (!cur_->audio_closed ())
      target = cur_.get ();
  } else if (prev_ && r >= prev_->start_rt ()) {
    target = prev_.get ();
  }
  if (!target)
    return;
  auto buf = vt::Ref<GstBuffer>::adopt (gst_buffer_copy (
          gst_sample_get_buffer (sample)));
  GST_BUFFER_PTS (buf.get ()) = r - target->start_rt ();
  GST_BUFFER_DTS (buf.get ()) = GST_CLOCK_TIME_NONE;
  if (target->samples () == 0)
    GST_BUFFER_FLAG_SET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  target->push_audio (std::move (buf), 1, progress_);
}

/* Places the audio the video has reached (all of it at the end of a
 * connection, or, live, when too much of it waits). */
void Ingest::flush_audio (bool all)
{
  while (!audio_.empty ()) {
    GstSample *s = audio_.front ().get ();
    GstClockTime rt = running_time (s);
    if (!all && GST_CLOCK_TIME_IS_VALID (rt) &&
        GST_CLOCK_TIME_IS_VALID (last_video_rt_) &&
        rt >= last_video_rt_ + last_video_dur_) {
      /* A file's video always comes (its demuxer waits for the video to
       * be taken); a live stream's may stall. */
      GstClockTime newest = running_time (audio_.back ().get ());
      if (!live_ || !GST_CLOCK_TIME_IS_VALID (newest) ||
          newest < rt + kAudioHold)
        return;
    }
    handle_audio (s, rt);
    audio_.pop_front ();
  }
}

void Ingest::wake ()
{
  {
    std::lock_guard<std::mutex> lock (wake_mutex_);
    woken_ = true;
  }
  wake_cond_.notify_one ();
}

/* A connection is made: its samples are taken from now on. */
void Ingest::begin_connection (IngestSource *src)
{
  std::lock_guard<std::timed_mutex> lock (mutex_);
  src_ = src;
  first_ = true;
  stop_ = veos_ = aeos_ = false;
  held_since_ = -1;
  held_.clear ();
  last_frame_us_ = g_get_monotonic_time ();
  accepting_ = true;
}

void Ingest::fail_from_stream (const Failure &f)
{
  if (!failure_)
    failure_ = f;
  accepting_ = false;
  wake ();
}

void Ingest::take (GstSample *v)
{
  guint opened = next_index_;
  handle_video (v, &stop_);
  if (first_ && GST_CLOCK_TIME_IS_VALID (rt0_)) {
    first_ = false;
    conn_frames_ = true;
  }
  /* The graph of what was plugged (GST_DEBUG_DUMP_DOT_DIR), at each
   * block's start (by then every stream has its parsebin): demuxers,
   * depayloaders and parsers, never a decoder. */
  if (next_index_ != opened)
    src_->dump_graph ("cairn-record-ingest");
  flush_audio (false);
  if (stop_)
    wake ();
}

/* Takes the held frames, unless the connection's first frames still wait
 * for the audio's caps. */
void Ingest::take_held (gint64 now)
{
  if (!audio_caps_ && src_->has_audio ())
    audio_caps_ = src_->audio_caps ();
  if (first_ && !audio_caps_ && !veos_ && held_since_ >= 0 &&
      now - held_since_ < kAudioWaitUs)
    return;
  while (!held_.empty () && !stop_) {
    take (held_.front ().get ());
    held_.pop_front ();
  }
  held_.clear ();
}

void Ingest::on_video (vt::Ref<GstSample> sample)
{
  std::lock_guard<std::timed_mutex> lock (mutex_);
  if (!accepting_ || stop_)
    return;
  try {
    gint64 now = g_get_monotonic_time ();
    progress_.kick ();
    last_frame_us_ = now;
    if (held_since_ < 0)
      held_since_ = now;
    if (!first_ && held_.empty ()) {
      take (sample.get ());
      return;
    }
    held_.push_back (std::move (sample));
    take_held (now);
  } catch (const Failure &f) {
    fail_from_stream (f);
  }
}

void Ingest::on_audio (vt::Ref<GstSample> sample)
{
  std::lock_guard<std::timed_mutex> lock (mutex_);
  if (!accepting_ || stop_)
    return;
  try {
    if (GstCaps *caps = gst_sample_get_caps (sample.get ()))
      if (!audio_caps_ || !gst_caps_is_equal (caps, audio_caps_.get ()))
        audio_caps_ = vt::Ref<GstCaps>::share (caps);
    audio_.push_back (std::move (sample));
    /* Placed with the next frame; the held first frames go on once the
     * audio's caps are known. */
    if (!held_.empty ())
      take_held (g_get_monotonic_time ());
  } catch (const Failure &f) {
    fail_from_stream (f);
  }
}

void Ingest::on_eos (bool video)
{
  {
    std::lock_guard<std::timed_mutex> lock (mutex_);
    (video ? veos_ : aeos_) = true;
  }
  wake ();
}

/* One look at the connection, under mutex_: an end when it is over. */
std::optional<Ingest::End> Ingest::watch (IngestSource &src, std::string *why,
    gint64 made_us)
{
  if (failure_)
    throw *failure_;
  if (pending_signal ()) {
    end_connection ();
    return End::kStopped;
  }
  int code = 0;
  if (src.failed (why, &code)) {
    end_connection ();
    if (!live_) {
      /* A damaged file: what was read before stays recorded. */
      reap (true);
      fail_run (code, "%s: %s", printable_uri (o_.uri).c_str (),
          why->c_str ());
    }
    return End::kLost;
  }
  gint64 now = g_get_monotonic_time ();
  /* The wait for the audio's caps may be over (or the video's end). */
  if (!held_.empty ())
    take_held (now);
  if (stop_) {
    blocks_complete_ = true;
    end_connection ();
    return End::kStopped;
  }
  if (veos_ && held_.empty ()) {
    end_connection ();
    if (!live_)
      return End::kEnded;
    *why = "the stream ended";
    return End::kLost;
  } else if (!live_ && aeos_ && !src.has_video ()) {
    fail_run (vt::kInvalid, "%s has no video stream",
        printable_uri (o_.uri).c_str ());
  } else if (first_ && held_since_ < 0 && (now - made_us > kConnectTimeoutUs
          || (live_ && now > give_up_us_))) {
    end_connection ();
    if (!live_)
      fail_run (vt::kInvalid, "%s has no video stream",
          printable_uri (o_.uri).c_str ());
    *why = src.has_video () ? "no video frame within 10 s" :
        "no video stream within 10 s";
    return End::kLost;
  } else if (now - last_frame_us_ > kSilenceTimeoutUs) {
    end_connection ();
    *why = "no video frame for 10 s";
    return End::kLost;
  }
  reap (false);
  progress_.check ();
  return std::nullopt;
}

/* The caller's side of a connection: the streaming threads record, this
 * looks at it every kWatch (or when woken) until it is over. */
Ingest::End Ingest::record_connection (IngestSource &src, std::string *why)
{
  gint64 made_us = g_get_monotonic_time ();
  for (;;) {
    {
      std::unique_lock<std::mutex> lock (wake_mutex_);
      wake_cond_.wait_for (lock, kWatch, [this] { return woken_; });
      woken_ = false;
    }
    std::unique_lock<std::timed_mutex> lock (mutex_, std::defer_lock);
    while (!lock.try_lock_for (kLockWait))
      progress_.check ();
    try {
      if (std::optional<End> end = watch (src, why, made_us)) {
        accepting_ = false;
        return *end;
      }
    } catch (...) {
      accepting_ = false;
      throw;
    }
  }
}

/* Waits before the next attempt (doubling from 0.5 s to 5 s), or fails
 * once the stream has been away --max-outage. */
void Ingest::wait_before_retry (gint64 outage_start_us, guint attempt,
    const std::string &why)
{
  gint64 now = g_get_monotonic_time ();
  gint64 away_us = now - outage_start_us;
  gint64 bound_us = (gint64) (o_.max_outage_s * G_USEC_PER_SEC);
  if (away_us >= bound_us) {
    reap (true);                /* the blocks before the outage stay */
    fail_run (vt::kFailed, "%s has been unreachable for %.1f s, giving up "
        "(%s)", printable_uri (o_.uri).c_str (),
        (double) away_us / G_USEC_PER_SEC, why.c_str ());
  }
  if (attempt == 0 && !o_.quiet)
    vt::warn ("note: %s: %s; reconnecting", printable_uri (o_.uri).c_str (),
        why.c_str ());
  gint64 delay = std::min (kMaxRetryUs, kFirstRetryUs << std::min (attempt,
          8u));
  gint64 until = std::min (now + delay, outage_start_us + bound_us);
  while (g_get_monotonic_time () < until && !pending_signal ()) {
    /* Waiting for the camera is not a stall. */
    progress_.kick ();
    reap (false);
    g_usleep (50 * 1000);
  }
}

const char *Ingest::run ()
{
  progress_.let_signals_stop ();
  gint64 outage_start = g_get_monotonic_time ();
  guint attempt = 0;
  for (;;) {
    if (pending_signal ())
      break;
    std::string why;
    {
      IngestSource src (o_);
      /* Declared after src: no sample is taken once this scope is left,
       * however, before src goes. */
      struct StopTaking {
        std::atomic<bool> &accepting;
        ~StopTaking () { accepting = false; }
      } stop_taking { accepting_ };
      src.set_receiver ({
          [this] (vt::Ref<GstSample> s) { on_video (std::move (s)); },
          [this] (vt::Ref<GstSample> s) { on_audio (std::move (s)); },
          [this] (bool video) { on_eos (video); } });
      int code = 0;
      conn_frames_ = false;
      /* A connection that never delivers is given up with the outage. */
      give_up_us_ = outage_start + (gint64) (o_.max_outage_s *
          G_USEC_PER_SEC);
      begin_connection (&src);
      if (!src.start (&why, &code)) {
        accepting_ = false;
        if (!live_)
          fail_run (code, "%s: %s", printable_uri (o_.uri).c_str (),
              why.c_str ());
      } else {
        End end = record_connection (src, &why);
        if (end == End::kStopped) {
          reap (true);
          return blocks_complete_ ? "recorded" : "stopped";
        }
        if (end == End::kEnded) {
          reap (true);
          if (done_ == 0)
            fail_run (vt::kInvalid, "%s has no video frame to record",
                printable_uri (o_.uri).c_str ());
          return "recorded";
        }
      }
      /* A connection that delivered starts the outage afresh. */
      if (conn_frames_) {
        outage_start = g_get_monotonic_time ();
        attempt = 0;
      }
    }
    reap (false);
    wait_before_retry (outage_start, attempt++, why);
  }
  reap (true);
  return "stopped";
}

}  // namespace record
