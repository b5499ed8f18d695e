#include "cutter.h"

#include <algorithm>
#include <utility>

#include "exit.h"

namespace record {

Cutter::Cutter (const Options &options, Capture &capture, Blocks &blocks,
    Progress &progress, gint64 *start_ns,
    std::function<void (Block &)> on_done)
    : o_ (options), capture_ (capture), blocks_ (blocks),
      progress_ (progress), start_ns_ (start_ns),
      on_done_ (std::move (on_done)),
      n_encode_ (options.clone ? 1 : (guint) blocks.size ())
{
  audio_done_ = !capture.has_audio ();
}

/* Moves finished blocks into place, oldest first (so they are reported in
 * order): those already at their end, and the oldest ones while more than
 * --jobs are still encoding. */
void Cutter::reap ()
{
  while (!finishing_.empty ()) {
    Block *head = finishing_.front ();
    if (!head->ready () && (int) finishing_.size () < o_.jobs)
      return;
    finishing_.pop_front ();
    finish (*head);
  }
}

void Cutter::finish (Block &b)
{
  b.finish (progress_);
  on_done_ (b);
}

/* Once both tracks of a block are closed it finishes in the background. */
void Cutter::maybe_done (Block &b)
{
  if (!b.closed ())
    return;
  finishing_.push_back (&b);
  reap ();
}

void Cutter::handle_video (GstSample *sample, GstClockTime rt)
{
  guint64 i = frame_++;
  guint k = (guint) (i / o_.period ());
  guint pos = (guint) (i % o_.period ());

  /* Blocks that finished meanwhile are moved into place now. */
  if (!finishing_.empty ())
    reap ();

  if (i == 0) {
    t0_ = rt;
    if (!o_.has_start)
      *start_ns_ = play_wall_ns_ + (gint64) ((rt + 500) / 1000 * 1000);
  }
  if (k >= n_encode_ || pos >= o_.frames_per_block)
    return;                     /* a gap frame */

  Block &b = *blocks_[k];
  if (pos == 0) {
    b.open (o_, rt - t0_, *start_ns_);
    /* With the audio already at its end, this block gets no audio. */
    if (audio_eos_ || !o_.audio)
      b.close_audio ();
  }

  GstBuffer *in = gst_sample_get_buffer (sample);
  GstClockTime dur = GST_BUFFER_DURATION (in);
  if (!GST_CLOCK_TIME_IS_VALID (dur) || dur == 0)
    dur = o_.frame_time (i + 1) - o_.frame_time (i);

  auto buf = vt::Ref<GstBuffer>::adopt (gst_buffer_copy (in));
  GST_BUFFER_PTS (buf.get ()) = rt - t0_ - b.start_rt ();
  GST_BUFFER_DTS (buf.get ()) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buf.get ()) = dur;
  GST_BUFFER_OFFSET (buf.get ()) = pos;
  GST_BUFFER_OFFSET_END (buf.get ()) = pos + 1;
  if (pos == 0)
    GST_BUFFER_FLAG_SET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  else
    GST_BUFFER_FLAG_UNSET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  b.push_video (std::move (buf), progress_);

  if (pos + 1 == o_.frames_per_block) {
    b.set_stop (rt - t0_ + dur);
    b.close_video ();
    if (k + 1 == n_encode_)
      video_done_ = true;
    maybe_done (b);
  }
}

/* Closes the audio of the current audio block (it is complete) and moves
 * on to the next block. */
void Cutter::next_audio_block ()
{
  Block &b = *blocks_[audio_block_++];
  b.close_audio ();
  maybe_done (b);
  if (audio_block_ >= n_encode_)
    audio_done_ = true;
}

/* The audio source has ended: the open blocks and the blocks still to
 * come get no more audio. */
void Cutter::audio_ended ()
{
  audio_eos_ = true;
  audio_done_ = true;
  for (guint k = audio_block_; k < n_encode_; k++) {
    Block &b = *blocks_[k];
    if (b.opened () && !b.audio_closed ()) {
      b.close_audio ();
      maybe_done (b);
    }
  }
}

/* The time of sample j of a buffer starting at pts. */
GstClockTime Cutter::sample_time (guint64 j, GstClockTime pts) const
{
  return pts + gst_util_uint64_scale (j, GST_SECOND, kAudioRate);
}

/* Samples j ... jend - 1 of a buffer starting at pts go to block b, which
 * starts at start (running time of the capture). */
void Cutter::push_audio_part (Block &b, GstBuffer *in, guint64 j,
    guint64 jend, GstClockTime pts, GstClockTime start)
{
  GstClockTime t = sample_time (j, pts);
  auto buf = vt::Ref<GstBuffer>::adopt (gst_buffer_copy_region (in,
          GST_BUFFER_COPY_ALL, j * kAudioBytesPerFrame,
          (jend - j) * kAudioBytesPerFrame));
  GST_BUFFER_PTS (buf.get ()) = t - start;
  GST_BUFFER_DTS (buf.get ()) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buf.get ()) = sample_time (jend, pts) - t;
  GST_BUFFER_OFFSET (buf.get ()) = b.samples ();
  GST_BUFFER_OFFSET_END (buf.get ()) = b.samples () + (jend - j);
  if (b.samples () == 0)
    GST_BUFFER_FLAG_SET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  else
    GST_BUFFER_FLAG_UNSET (buf.get (), GST_BUFFER_FLAG_DISCONT);
  b.push_audio (std::move (buf), jend - j, progress_);
}

/* Sample j of a buffer starting at pts is at pts + j / rate and belongs to
 * the block with start <= time < stop; samples in gaps or outside the
 * blocks are dropped. */
void Cutter::handle_audio (GstSample *sample, GstClockTime pts)
{
  GstBuffer *in = gst_sample_get_buffer (sample);
  guint64 n = gst_buffer_get_size (in) / kAudioBytesPerFrame;
  guint64 j = 0;

  if (frame_ == 0)
    return;                     /* before the first frame */

  while (j < n && !audio_done_) {
    Block &b = *blocks_[audio_block_];
    GstClockTime t = sample_time (j, pts);

    if (!b.opened ())
      return;                   /* the block starts after this buffer */
    GstClockTime start = t0_ + b.start_rt ();
    if (t < start) {
      /* Before the block (the gap): skip to its first sample. */
      j = gst_util_uint64_scale_ceil (start - pts, kAudioRate, GST_SECOND);
      continue;
    }
    GstClockTime stop = b.stopped () ? t0_ + b.stop_rt () : GST_CLOCK_TIME_NONE;
    if (b.stopped () && t >= stop) {
      next_audio_block ();
      continue;
    }
    guint64 jend = n;
    if (b.stopped ())
      jend = std::min (n, gst_util_uint64_scale_ceil (stop - pts, kAudioRate,
              GST_SECOND));
    push_audio_part (b, in, j, jend, pts, start);
    j = jend;
    /* Close the block's audio as soon as it is complete, so that it can
     * finish while later blocks are being fed. */
    if (b.stopped () && sample_time (j, pts) >= stop)
      next_audio_block ();
  }
}

/* Blocks whose audio never came (the audio ended early) close here, then
 * every block still encoding is waited for. */
void Cutter::close_remaining ()
{
  for (guint k = 0; k < n_encode_; k++) {
    Block &b = *blocks_[k];
    if (b.has_pipeline () && !b.audio_closed ()) {
      b.close_audio ();
      maybe_done (b);
    }
  }
  while (!finishing_.empty ()) {
    Block *b = finishing_.front ();
    finishing_.pop_front ();
    finish (*b);
  }
}

/* Handles samples in time order: a frame goes first when it starts before
 * the pending audio buffer ends; the audio buffer goes first when every
 * frame before its end has been handled.  Both pending samples are needed
 * to decide, so a pull that times out just loops. */
void Cutter::run ()
{
  vt::Ref<GstSample> video, audio;
  GstClockTime video_rt = 0, audio_pts = 0, audio_end = 0;
  bool eos = false;

  play_wall_ns_ = capture_.start ();
  while (!video_done_ || !audio_done_) {
    if (!video_done_ && !video) {
      video = capture_.pull_video (&eos, progress_);
      if (!video) {
        if (eos)
          fail_run (vt::kFailed, "the source ended after %" G_GUINT64_FORMAT
              " frames; %" G_GUINT64_FORMAT " are needed", frame_,
              (guint64) (n_encode_ - 1) * o_.period () + o_.frames_per_block);
        continue;
      }
      video_rt = Capture::running_time (video.get ());
    }
    if (!audio_done_ && !audio) {
      audio = capture_.pull_audio (&eos, progress_);
      if (!audio) {
        if (eos)
          audio_ended ();
        continue;
      }
      GstBuffer *buf = gst_sample_get_buffer (audio.get ());
      audio_pts = Capture::running_time (audio.get ()) + o_.audio_offset;
      audio_end = sample_time (gst_buffer_get_size (buf) /
          kAudioBytesPerFrame, audio_pts);
    }

    if (!video_done_ && (audio_done_ || video_rt < audio_end)) {
      handle_video (video.get (), video_rt);
      video.reset ();
    } else if (audio) {
      handle_audio (audio.get (), audio_pts);
      audio.reset ();
    }
  }
  video.reset ();
  audio.reset ();
  capture_.stop ();
  close_remaining ();
}

}  // namespace record
