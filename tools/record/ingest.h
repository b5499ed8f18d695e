/* --uri: records what a stream sends, as it sends it, into blocks.
 *
 * Each connection to the stream (an IngestSource) delivers parsed video
 * and audio samples.  A block starts on a video key frame: the first one,
 * then the first at or after --seconds from the block's start (or one
 * whose caps changed: a Matroska track keeps one set of caps).  Blocks
 * keep the stream's own encoding: appsrc ! parser ! matroskamux.
 *
 * Times: the stream's own timestamps (running time), anchored at the
 * connection's first video frame.  The first connection's first frame is
 * the recording's start (--start, else the wall clock then); a later
 * connection's first frame is placed by the monotonic clock's time since
 * then, never before the previous block's stop, so a camera that drops
 * out leaves a gap in the index of the time it was away and no block
 * gets a wrong time.  Audio goes to the block whose start is at or before
 * its own time; a block's audio stays open for a moment after its video
 * was cut, for audio that arrives after the next block's first frame.
 *
 * A block whose write fails for space (a full disk) is given up and the
 * next key frame starts the next; the caller makes room (on_lost).
 *
 * A connection that fails or ends (a live stream) is made again with
 * back-off (0.5 s doubling to 5 s) until the stream has been away
 * --max-outage, then the run fails (exit 1); a file's end ends the
 * recording; a signal ends the block being written and the recording.
 *
 * Threads: the stream's streaming threads (one for a file, one per track
 * for a camera) take each frame and sample as it comes, place it and push
 * it into its block (whose file the same thread writes, for a block of one
 * track); the caller's thread, in run (), makes and ends connections,
 * watches for errors, signals, ends and silences, and moves finished
 * blocks into place.  One lock, mutex_, guards the recording's state
 * (blocks, times, held frames and samples); the streaming threads hold it
 * while they place and push, the caller's thread takes it with a bound.
 * A failure on a streaming thread is kept and thrown on the caller's. */
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "block.h"
#include "failure.h"
#include "ingest_source.h"
#include "options.h"

namespace record {

class RecordingDir;

class Ingest {
public:
  /* start_ns: the recording's start, set with the first frame unless
   * --start gave it; on_done gets each block once its file is in place,
   * in order; on_lost the id of a block whose write failed for space
   * (once it and its file are gone; it may throw to end the run). */
  Ingest (const Options &options, const RecordingDir &dir, Progress &progress,
      gint64 *start_ns, std::function<void (Block &)> on_done,
      std::function<void (const std::string &id)> on_lost);
  ~Ingest ();

  /* Records until the stream ends (a file), --blocks are made or a signal
   * comes; returns the index's stop reason.  Failures are thrown (the
   * blocks in place stay: blocks_done () tells how many). */
  const char *run ();
  guint blocks_done () const { return done_; }
  guint blocks_lost () const { return lost_; }

private:
  enum class End { kLost, kEnded, kStopped };

  End record_connection (IngestSource &src, std::string *why);
  std::optional<End> watch (IngestSource &src, std::string *why,
      gint64 made_us);
  void begin_connection (IngestSource *src);
  /* On the streaming threads. */
  void on_video (vt::Ref<GstSample> sample);
  void on_audio (vt::Ref<GstSample> sample);
  void on_eos (bool video);
  void fail_from_stream (const Failure &f);
  void take_held (gint64 now);
  void take (GstSample *sample);
  void wake ();
  void wait_before_retry (gint64 outage_start_us, guint attempt,
      const std::string &why);
  void handle_video (GstSample *sample, bool *stop);
  void handle_audio (GstSample *sample, GstClockTime rt);
  void flush_audio (bool all);
  void cut (GstClockTime stop_rel);
  void close_block (Block &b, bool audio_too);
  void lose_current ();
  void end_connection ();
  void reap (bool wait);
  GstClockTime rel (GstClockTime rt) const { return conn_rel0_ + (rt - rt0_); }

  const Options &o_;
  const RecordingDir &dir_;
  Progress &progress_;
  gint64 *start_ns_;
  std::function<void (Block &)> on_done_;
  std::function<void (const std::string &)> on_lost_;
  const bool live_;             /* not a file: a dropout is reconnected */

  gint64 mono_start_us_ = -1;   /* monotonic time of the first frame */
  gint64 give_up_us_ = 0;       /* when the current outage reaches its bound */
  guint next_index_ = 0, done_ = 0, lost_ = 0;
  GstClockTime last_stop_rel_ = 0;  /* the latest block stop so far */

  /* Guards everything below (the caller's thread takes it with a bound). */
  std::timed_mutex mutex_;
  /* The stream's samples are taken (the current connection runs and has
   * not ended); read by the streaming threads under mutex_. */
  std::atomic<bool> accepting_ { false };
  std::optional<Failure> failure_;  /* a streaming thread's, to throw */
  IngestSource *src_ = nullptr; /* the current connection, while accepting_ */
  bool first_ = true;           /* no frame of the connection taken yet */
  bool stop_ = false;           /* --blocks are made: take no more */
  bool veos_ = false, aeos_ = false;  /* the tracks have ended */
  gint64 last_frame_us_ = 0;    /* when the last video frame came */
  gint64 held_since_ = -1;      /* when the first came */
  /* The first frames of a connection wait (kept, in order) until the
   * audio's caps are known, or for a moment when none come: the first
   * block then has its audio track too. */
  std::deque<vt::Ref<GstSample>> held_;

  /* The current connection. */
  GstClockTime rt0_ = GST_CLOCK_TIME_NONE;  /* its first frame's time */
  GstClockTime conn_rel0_ = 0;  /* that frame's recording time */
  GstClockTime last_video_rt_ = GST_CLOCK_TIME_NONE, last_video_dur_ = 0;
  bool conn_frames_ = false;    /* it delivered a frame */
  bool blocks_complete_ = false;  /* --blocks are made */
  vt::Ref<GstCaps> cur_caps_;   /* the current block's video caps */
  vt::Ref<GstCaps> audio_caps_; /* of the audio samples seen */
  std::deque<vt::Ref<GstSample>> audio_;  /* pulled, not yet placed */

  std::unique_ptr<Block> cur_;  /* video open */
  std::unique_ptr<Block> prev_; /* video cut, audio still open */
  std::deque<std::unique_ptr<Block>> finishing_;

  /* Wakes the caller's thread early: a track ended, --blocks are made, a
   * streaming thread failed. */
  std::mutex wake_mutex_;
  std::condition_variable wake_cond_;
  bool woken_ = false;          /* under wake_mutex_ */
};

}  // namespace record
