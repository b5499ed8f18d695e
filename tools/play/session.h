/* The pipeline around the vantrel element that play, export and
 * thumbnails share: the element set up for the source, what every one of
 * its new pads gets (held until the range's seek, kept within --to, its
 * first events kept), the bus read against deadlines with the first
 * failure kept, seeks, and the teardown.  What the pads are linked to is
 * the mode's, through the pad handler.  Skipping damaged blocks (the
 * element's errors about them, the restarts after them) is in
 * skip_damaged.cc; the rest is in session.cc. */
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "damage.h"
#include "failure.h"
#include "gref.h"
#include "gstwait.h"
#include "source.h"

namespace play {

/* Bounds of the waits. */
constexpr gint64 kPrerollWait = 30 * G_TIME_SPAN_SECOND;
constexpr gint64 kTeardownWait = 10 * G_TIME_SPAN_SECOND;
/* The watchdog: no call into a pipeline takes longer than this (the
 * longest are a key-frame scan and a seek, 30 s each, with a kick between). */
constexpr double kWatchdogSeconds = 45.0;

/* The first SIGINT or SIGTERM ends the run cleanly, a second one at once. */
void catch_interrupts ();
/* The signal that interrupted the run, or 0. */
int interrupt_signal ();

class Session {
public:
  /* Called in the element's streaming thread for each new pad. */
  using PadHandler = std::function<void (GstPad *pad)>;
  /* A decoded stream: its pad and media type ("video/x-raw"). */
  using DecodedHandler = std::function<void (GstPad *pad, const std::string &media)>;

  /* The pipeline with the element set up for source (following it when
   * asked; a file played replays more times); buffers at or past `to`
   * (recording time) are dropped. */
  Session (const Source &source, GstClockTime to, bool follow, int replays,
      vt::Watchdog *watchdog);
  ~Session ();
  Session (const Session &) = delete;
  Session &operator= (const Session &) = delete;

  GstElement *pipeline () const { return pipeline_.get (); }
  GstElement *element () const { return element_; }
  const Source &source () const { return source_; }

  /* ---- Before the start ---- */
  void on_pad (PadHandler handler) { pad_handler_ = std::move (handler); }
  /* Buffers wait on every new pad until release_held (after the seek). */
  void hold_pads ();
  /* Errors of this element are the output's (exit 5). */
  void set_output (GstElement *sink, const std::string &path);
  /* factory made and added to the pipeline; NULL (and a failure) when it
   * is not installed. */
  GstElement *make (const char *factory);
  /* Blocks that cannot be loaded are missing ranges, not the end: the
   * element's error about one is taken off the bus and kept (take_damage).
   * continuous: playback or an export goes on from the block after it by a
   * seek that the output does not see: the element's end-of-stream and its
   * flushes stop at its pads, and the new segment keeps the running time
   * of the recording time, so that what follows is where it belongs (in
   * real time after the same pause; in an export at its own time). */
  void skip_damaged (bool continuous);
  bool skipping () const { return skip_; }
  /* The range (recording time, NONE: open) a continuous run goes up to. */
  void set_range_end (GstClockTime end) { range_end_ = end; }

  /* ---- From streaming threads ---- */
  /* factory added to the pipeline; NULL (and an error posted) when it is
   * not installed. */
  GstElement *add (const char *factory);
  /* Links pad to element's sink pad and brings element to the pipeline's
   * state; false (and an error posted) when it does not link. */
  bool link_to (GstPad *pad, GstElement *element);
  /* pad ! decodebin; each decoded stream goes to handler. */
  void decode (GstPad *pad, DecodedHandler handler);
  /* pad ! fakesink (sync as asked). */
  void add_fakesink (GstPad *pad, bool sync);
  /* A failure of ours as an error on the bus: the waits end on it. */
  void post_error (const std::string &text);

  /* ---- Running, in the main thread ---- */
  /* Sets the pipeline's state; false (the reason kept) when it fails. */
  bool set_state (GstState state, const char *what);
  /* Waits until element has completed its state change. */
  bool wait_settled (GstElement *element, gint64 wait_us, const char *what);
  /* Takes what is on the bus, waiting up to timeout_us for a message; false
   * once something failed (an error, an interrupt). */
  bool poll (gint64 timeout_us, bool *eos = nullptr);
  /* Waits (up to wait_us) until every held pad has a buffer waiting. */
  bool wait_streams_started (gint64 wait_us);
  void release_held ();
  /* A flushing accurate seek sent to the element (key units only beyond
   * twice the speed).  A refused seek is reported with the element's
   * reason: the block it could not load. */
  bool seek (double rate, GstClockTime start, GstClockTime stop);
  /* The length of the recording, or of the file (asked of the pads). */
  GstClockTime duration ();
  /* --from against the duration: a usage failure when it is not before
   * the end. */
  bool check_from (GstClockTime from, GstClockTime duration);
  /* The element's error about a block it could not load, taken off the
   * bus while skipping; false when there is none. */
  bool take_damage (vt::BlockRef *block, std::string *cause, int *code);
  /* What was missing so far. */
  MissingRanges &missing () { return missing_; }
  /* A start in a block that cannot be loaded: from the first readable
   * block at or after from (each one before it a missing range, ending
   * before end); false with a failure when there is none. */
  bool first_readable (GstClockTime *from, GstClockTime end, bool *moved);
  /* In READY: the element starts at t instead of at the first block
   * (which it would load first, and might not be able to). */
  bool start_at (GstClockTime t);
  /* The element's first no-more-pads came. */
  bool pads_complete ();
  /* decode () has seen a video stream. */
  bool have_video ();
  void kick ();

  /* ---- Failures: the first one decides ---- */
  void fail (int code, const std::string &text);
  bool failed ();
  Failure failure ();

  /* Everything to NULL, the element last of all. */
  void teardown ();

private:
  struct Held {
    Session *session;
    vt::Ref<GstPad> pad;
    gulong probe = 0;
    bool waiting = false;   /* under mutex_ */
  };

  static void pad_added (GstElement *, GstPad *pad, gpointer data);
  static void no_more_pads (GstElement *, gpointer data);
  static GstPadProbeReturn hold_probe (GstPad *, GstPadProbeInfo *, gpointer data);
  static GstPadProbeReturn range_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data);
  static GstPadProbeReturn skip_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data);
  static GstBusSyncReply bus_sync (GstBus *, GstMessage *msg, gpointer data);
  void handle_error (GstMessage *msg);
  /* While skipping continuously: restarts after a failed block, a block the
   * element stops in (checked by reading it), the end passed on.  These,
   * skip_damaged, bus_sync, skip_probe, take_damage and first_readable are
   * in skip_damaged.cc. */
  void supervise ();
  void restart_after (vt::BlockRef block, std::string cause, int code);
  void pass_end ();
  /* block read to its end (check_block), the watchdog kicked around it. */
  bool read_block (const vt::BlockRef &block, std::string *why, int *code);

  const Source &source_;
  const GstClockTime to_;
  vt::Watchdog *watchdog_;
  vt::Ref<GstElement> pipeline_;
  GstElement *element_ = nullptr;       /* owned by the pipeline */
  GstElement *output_sink_ = nullptr;   /* owned by the pipeline */
  std::string output_path_;
  PadHandler pad_handler_;              /* set before the start */

  /* Shared with the streaming threads. */
  std::mutex mutex_;
  bool holding_ = false;
  std::vector<std::unique_ptr<Held>> held_;
  /* Released: kept until the pipeline is down, as a probe callback may
   * still be running while its probe is removed. */
  std::vector<std::unique_ptr<Held>> retired_;
  bool released_ = false;
  bool pads_complete_ = false;
  bool have_video_ = false;
  Failure failure_;

  /* Skipping damaged blocks; pads_ and what follows under mutex_. */
  bool skip_ = false;
  bool continuous_ = false;
  GstClockTime range_end_ = GST_CLOCK_TIME_NONE;
  bool playing_ = false;                /* main thread */
  struct Damage {
    bool set = false;
    std::string path;                   /* the file the element names */
    std::string cause;
    int code = 0;
    gint64 when_us = 0;
  } damage_;
  struct PadState {
    GstPad *pad;                        /* a ref in pads_refs_ */
    bool eos = false;
  };
  std::vector<PadState> pads_;
  std::vector<vt::Ref<GstPad>> pads_refs_;
  bool pass_eos_ = false;
  bool ended_ = false;                  /* the end passed on */
  int restarts_ = 0;
  bool have_origin_ = false;
  GstSegment origin_;                   /* the segment before the first restart */
  GstClockTime last_end_ = GST_CLOCK_TIME_NONE;   /* recording time */
  gint64 last_buffer_us_ = 0;
  MissingRanges missing_;               /* main thread */
};

}  // namespace play
