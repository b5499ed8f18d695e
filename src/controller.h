/* The controller: one thread per element that makes every decision that
 * changes the children.  See controller.cc for the threads and locks. */
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "gstref.h"
#include "media_file.h"
#include "recording.h"
#include "streams.h"
#include "timeline.h"

namespace vantrel {

/* What the element's properties said at NULL to READY: a plain copy.  The
 * properties that stay live (num-replays, location) reach the controller
 * as commands (REPLAYS, LOCATION). */
struct Settings {
  std::string recording_id;
  std::string disk_id;
  std::string location;            /* set: location mode */
  guint64 max_queue_time = 0;
  int num_replays = 0;             /* location mode: plays after the first */
  bool follow = false;             /* wait for blocks of a growing recording */
};

/* A command's answer, waited for with a bound. */
struct Reply {
  std::mutex mutex;
  std::condition_variable cond;
  bool done = false;
  bool result = false;
};

struct Command {
  enum Kind { START, HALT, SHUTDOWN, SEEK, END_OF_FILE, STOP, LOAD_FAILED,
      CHANGED, REPLAYS, LOCATION };
  Kind kind;
  EventRef event;                  /* SEEK */
  guint64 run = 0;                 /* END_OF_FILE, LOAD_FAILED; REPLAYS: count */
  std::string text;                /* STOP: reason; LOAD_FAILED: cause;
                                    * LOCATION: the file */
  std::shared_ptr<Reply> reply;
};

/* The command queue, shared with callbacks that may outlive the
 * controller (the recording index's stop callback). */
class Mailbox {
public:
  bool post (Command command);
  /* Waits up to `timeout` for a command; false on timeout. */
  bool take (Command *command, std::chrono::milliseconds timeout);
  void close ();
private:
  std::mutex mutex_;                   /* may take a Reply's mutex inside (close) */
  std::condition_variable cond_;
  std::deque<Command> queue_;
  bool closed_ = false;
};

class Controller {
public:
  /* Makes the children (file source and demuxer in locked state, the
   * multiqueue), adds them to the element, opens the recording and points
   * the file source at the first file.  On failure posts the error and
   * returns null; nothing is left in the element. */
  static std::unique_ptr<Controller> build (GstElement *element,
      StreamTable &streams, RunBoard &board, Settings settings);
  ~Controller ();

  /* Starts the thread.  READY to NULL ends it (shutdown). */
  bool launch ();

  /* From the element's state changes (application thread, state lock
   * held): bounded waits for the controller's answer. */
  bool start ();                   /* READY to PAUSED: the children run */
  void halt ();                    /* PAUSED to READY: back to the start */
  void shutdown ();                /* children to NULL, the thread ends */
  /* READY to NULL: shutdown, then the children leave the element. */
  void teardown ();

  /* From any thread; seek waits for its answer with a bound. */
  bool seek (GstEvent *event);
  void end_of_file (guint64 run);
  void stop (const char *reason);
  void load_failed (guint64 run, const std::string &cause);
  /* The live properties, from the application's thread: num-replays for
   * the replays to come, location for the next replay. */
  void set_replays (int replays);
  void set_location (const std::string &location);
  /* An upstream event for the demuxer, through one of its pads (any
   * thread; never under the demuxer's state lock). */
  bool pass_to_demuxer (GstEvent *event) { return seek_demuxer (event); }

  /* Whether object is one of the element's sources (any thread: they are
   * fixed once built). */
  bool is_source (GstObject *object) const
  {
    return object == GST_OBJECT_CAST (file_source_.get ()) ||
        object == GST_OBJECT_CAST (http_source_seen_.load ());
  }
  ElementRef demuxer () const { return demuxer_; }
  ElementRef multiqueue () const { return multiqueue_; }

private:
  Controller (GstElement *element, StreamTable &streams, RunBoard &board,
      Settings settings);
  /* Posts the command and waits (bounded) for its answer; *answered (may
   * be null) tells whether one came. */
  bool call (Command command, bool *answered = nullptr);
  /* Cuts short a request of the range reader (any thread). */
  void cancel_network ();
  void run_loop ();
  bool handle (Command &command);

  /* The controller thread's own work. */
  bool do_start ();
  void do_halt ();
  bool do_seek (GstEvent *event);
  bool seek_recording (double rate, GstSeekFlags flags, gint64 start,
      GstClockTime stop, guint32 seqnum);
  /* One execution of the plan.  A target at the loaded block's end stays in
   * it (the block then ends and the next one follows), unless
   * to_next_block.  *snapped_past: a key-unit snap went back instead of on
   * to the next block's start. */
  bool seek_recording_once (double rate, GstSeekFlags flags, gint64 start,
      GstClockTime stop, guint32 seqnum, bool to_next_block, bool *snapped_past);
  bool seek_instant_rate (GstEvent *event);
  /* Hands a seek to the demuxer through one of its source pads (a video
   * pad first): never through gst_element_send_event, which holds the
   * demuxer's state lock (see the rule at the top of controller.cc). */
  bool seek_demuxer (GstEvent *event);
  static void push_instant_rate (GstElement *demuxer, GstEvent *event);
  bool seek_loaded (const RunTimes &times, double rate, GstSeekFlags flags,
      gint64 file_start, gint64 file_stop, guint32 seqnum, GstClockTime gap_at);
  void unload (guint32 seqnum);
  bool snaps_past_block (GstSeekFlags flags, double rate, guint32 seqnum,
      GstClockTime file_target);
  GstClockTime next_block_offset () const;
  bool seek_location (double rate, GstSeekFlags flags, GstSeekType start_type,
      gint64 start, GstSeekType stop_type, gint64 stop, guint32 seqnum);
  void do_end_of_file (guint64 run);
  void do_stop (const std::string &reason);
  void do_load_failed (guint64 run, const std::string &cause);
  void do_changed ();

  /* Playback starts anew (a seek, a rewind): no end reached or pending, no
   * wait for a next block, no stream's end or position kept. */
  void forget_ending ();
  bool rewind (GError **error);
  bool point_source_at (const std::string &path, GError **error);
  /* Links the source path_ needs to the demuxer (children stopped). */
  bool link_source ();
  /* Makes the range reader (once) and, when the children are in the bin,
   * adds it there in READY. */
  void make_http_source_child ();
  bool stop_children (GstState state);
  bool start_children (bool first);
  void next_file ();
  void end_playback ();
  void fail_load (const std::string &path, const std::string &cause);
  void seek_after_start (double rate, GstSeekFlags flags, gint64 start,
      gint64 stop);
  RunTimes times_for (const Block &block, double rate, GstClockTime stop) const;
  bool is_final (const RunTimes &times) const;
  void publish (RunTimes times, guint32 quiet_flush, GstClockTime gap_at);
  void republish (std::function<void (Run &)> change);

  GstElement *element_;            /* the bin; not owned */
  StreamTable &streams_;
  RunBoard &board_;
  Settings settings_;
  std::shared_ptr<Mailbox> mailbox_ = std::make_shared<Mailbox> ();
  std::thread thread_;

  /* Set by build() before the thread runs, then fixed. */
  /* filesrc, for local files (and file:// URIs). */
  ElementRef file_source_, demuxer_, multiqueue_;
  /* The range reader for http(s):// blocks, made (on the controller
   * thread, or by build()) when the first such block is loaded and kept to
   * the end; http_source_seen_ tells other threads of it. */
  ElementRef http_source_;
  std::atomic<GstElement *> http_source_seen_ { nullptr };
  std::unique_ptr<Recording> recording_;

  /* The controller thread's own state (and build()'s, before it runs). */
  Block block_;                    /* recording mode: the block loaded */
  std::string path_;               /* the file the source points at */
  GstElement *source_ = nullptr;   /* the source linked to the demuxer */
  GstElement *wanted_ = nullptr;   /* the source path_ needs (linked once
                                    * the children are in the bin) */
  bool built_ = false;             /* the children are in the bin */
  /* Why path_ is empty (nothing could be loaded): posted by every start
   * that finds no file, so that no start fails without an error. */
  std::string unloadable_;
  bool running_ = false;           /* the children run (PAUSED or PLAYING) */
  bool demuxer_ok_ = false;        /* the loaded file started and demuxes */
  bool ended_ = false;             /* playback has ended (EOS given out) */
  bool eos_pending_ = false;       /* some stream still waits for its EOS */
  guint64 next_run_ = 1;
  guint64 next_demuxer_ = 1;
  guint64 eof_done_ = 0;           /* the run whose end of file was handled */
  int replays_done_ = 0;
  std::string next_location_;      /* "location" as last set (LOCATION) */
  /* A seek for the demuxer's next start: done once it delivers. */
  struct PendingSeek {
    bool set = false;
    double rate = 1.0;
    GstSeekFlags flags = GST_SEEK_FLAG_NONE;
    gint64 start = 0, stop = -1;
  } pending_seek_;
  guint32 last_seek_seqnum_ = GST_SEQNUM_INVALID;
  bool last_seek_result_ = false;
  /* The trick-mode flags of the last seek: every later block's demuxer is
   * seeked with them. */
  GstSeekFlags trick_flags_ = GST_SEEK_FLAG_NONE;
  /* Backwards: the seek's start, recording time, where playback ends. */
  GstClockTime back_to_ = 0;
  /* Following a recording: at the end of its last block, waiting for the
   * next one to be indexed. */
  bool waiting_ = false;
  /* The seqnum of the last seek done after a demuxer's start. */
  guint32 last_quiet_seqnum_ = GST_SEQNUM_INVALID;
  /* The last instant rate change (from application threads). */
  std::atomic<guint32> last_instant_seqnum_ { GST_SEQNUM_INVALID };
  std::atomic<bool> last_instant_result_ { false };
};

}  // namespace vantrel
