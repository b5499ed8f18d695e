/* Output streams: one per track of the recording, each a chain
 *
 *   demuxer pad -> multiqueue sink_N -> src_N -> ghost pad media_NN
 *
 * whose demuxer pad changes with every file while the rest lives until the
 * element goes back to NULL.  A stream owns its pads and the translation of
 * what passes: on the demuxer pad (demuxer streaming thread) segments into
 * recording time, the stop of a seek, items of a replaced demuxer dropped,
 * the demuxer's end-of-stream turned into an end-of-file report; on the
 * ghost pad's internal pad (multiqueue thread) a later file's STREAM_START and
 * unchanged CAPS dropped, so that downstream sees one stream per pad, and
 * buffers dropped while playback is being ended.
 *
 * The streaming side reads the run it belongs to from one immutable
 * snapshot (Run) that the controller publishes on the RunBoard. */
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gstref.h"
#include "timeline.h"

namespace vantrel {

/* True in the one thread that pushes an instant rate change, while it does
 * (seek.cc): only that thread carries the change to the sinks. */
extern thread_local bool pushing_instant_rate;

/* One stretch of the demuxer's data under one set of rules. */
struct Run {
  guint64 id = 0;               /* grows with every file load and seek */
  guint64 demuxer = 0;          /* grows with every start of the demuxer */
  RunTimes times;
  bool final = false;           /* this run's end of file ends playback */
  bool ending = false;          /* playback is being ended from outside */
  /* The demuxer's flush events with this seqnum belong to a seek the
   * element made while it had flushed the streams already: dropped. */
  guint32 quiet_flush = GST_SEQNUM_INVALID;
  /* After a flush: streams that the file does not feed get a GAP at this
   * recording time, so that their sinks preroll. */
  GstClockTime gap_at = GST_CLOCK_TIME_NONE;
  GstClockTime recording_length = GST_CLOCK_TIME_NONE;  /* NONE: location mode */
};

class RunBoard {
public:
  RunBoard () : run_ (std::make_shared<const Run> ()) {}
  std::shared_ptr<const Run> current () const
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return run_;
  }
  void publish (std::shared_ptr<const Run> run)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    run_ = std::move (run);
  }
private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Run> run_;
};

class StreamTable;

class Stream {
public:
  Stream (StreamTable *table, unsigned index) : table_ (table), index_ (index) {}
  ~Stream ();

  unsigned index () const { return index_; }
  GstPad *queue_pad () const { return qsinkpad_.get (); }
  GstPad *ghost_pad () const { return ghost_; }
  bool eos_sent () const { return eos_sent_.load (); }

private:
  friend class StreamTable;

  static GstPadProbeReturn on_demuxer_item (GstPad *, GstPadProbeInfo *, gpointer);
  static GstPadProbeReturn on_output_item (GstPad *, GstPadProbeInfo *, gpointer);
  static GstPadProbeReturn on_output_rate_change (GstPad *, GstPadProbeInfo *,
      gpointer);
  GstPadProbeReturn demuxer_buffer (GstPadProbeInfo *info, const Run &run);
  GstPadProbeReturn demuxer_event (GstPadProbeInfo *info, const Run &run,
      guint64 demuxer);
  /* The output position of a buffer leaving backwards (output.cc). */
  void backwards_position (GstBuffer *buf);

  StreamTable *table_;
  const unsigned index_;

  /* Set while the stream is built and never changed after; teardown only. */
  GstPad *out_ = nullptr;               /* the ghost pad, for the output
                                         * probes (set before they run) */
  PadRef qsinkpad_;
  GstPad *ghost_ = nullptr;             /* owned by the element */
  CapsRef caps_;                        /* caps of the pad that made it */

  /* Guarded by the table's mutex. */
  PadRef mux_pad_;                      /* the demuxer pad feeding it, or none */
  guint64 mux_demuxer_ = 0;             /* that pad's demuxer generation */
  GstSegment in_segment_ {};            /* the demuxer's last segment */
  GstSegment out_segment_ {};           /* the same, as it left */
  guint64 segment_run_ = 0;             /* run of those segments */
  guint64 segment_demuxer_ = 0;         /* demuxer start that sent them */
  bool building_ = true;
  bool flushing_ = false;               /* sent a flush-start, no flush-stop yet */

  /* Written by the demuxer streaming thread that feeds the stream. */
  guint64 at_stop_run_ = 0;             /* the run whose data passed the stop */
  std::atomic<guint64> eos_seen_run_ { 0 };  /* the run whose EOS came */
  std::atomic<GstClockTime> data_end_ { GST_CLOCK_TIME_NONE };  /* running time */

  std::atomic<bool> eos_sent_ { false };
  /* Recording time of the last buffer that left; NONE after a flush. */
  std::atomic<GstClockTime> out_position_ { GST_CLOCK_TIME_NONE };
  /* The seqnums of the last segment in from the demuxer and of the last
   * segment out of the element: equal when no other segment is queued. */
  std::atomic<guint32> in_segment_seqnum_ { GST_SEQNUM_INVALID };
  std::atomic<guint32> out_segment_seqnum_ { GST_SEQNUM_INVALID };
  GstSegment output_segment_ {};        /* multiqueue thread only */
  GstClockTime last_pts_ = GST_CLOCK_TIME_NONE;  /* the same */
  /* Backwards: where the stretch of frames now leaving starts (its key
   * frame), NONE before the first after a segment.  The same thread. */
  GstClockTime stretch_start_ = GST_CLOCK_TIME_NONE;
};

class StreamTable {
public:
  struct Hooks {
    GstPadEventFunction src_event;      /* event function of the ghost pads */
    GstPadQueryFunction src_query;      /* query function of the ghost pads */
    std::function<void (guint64 run)> end_of_file;
    /* The file of `run` cannot be played (a demuxer's streaming thread). */
    std::function<void (guint64 run, const std::string &cause)> load_failed;
    std::function<void ()> pads_done;   /* the demuxer has made its pads */
  };

  StreamTable (GstElement *element, const RunBoard &board, Hooks hooks);
  ~StreamTable ();

  void set_multiqueue (GstElement *multiqueue) { multiqueue_ = multiqueue; }

  /* Demuxer signals (its streaming thread). */
  void pad_added (GstPad *mux_pad);
  void pad_removed (GstPad *mux_pad);
  void no_more_pads ();

  /* Controller side.  None of these blocks: flush events are not
   * serialized, and EOS and GAP go only into queues that nothing else feeds
   * and that have room.  A flush-start of every stream (not unfed_only)
   * also holds for the streams that the demuxer makes until the
   * flush-stop: they start flushing. */
  void flush (bool start, guint32 seqnum, bool unfed_only);
  /* The element is going from PAUSED to READY (the bin is taking the
   * queue's pads down): no flush-stop goes into the queue any more, which
   * would start its tasks again on pads already down. */
  void set_stopping (bool stopping);
  void reset_ends ();
  /* EOS into every stream that has none yet and can take it without
   * waiting (the demuxer is idle: feeds nothing).  True once every stream
   * has its EOS. */
  bool deliver_eos ();
  /* SEGMENT and GAP into the streams that the demuxer does not feed. */
  void gap_unfed (const Run &run);
  /* The segment with which `run` left the element and where its data
   * ended in running time; false when no stream carried the run. */
  bool run_segment (guint64 run, GstSegment *out, GstClockTime *data_end) const;
  /* Recording time of the data last out of the element (of the stream
   * furthest on in the direction of playback), NONE if none. */
  GstClockTime output_position (bool backwards = false) const;
  /* Forgets the output positions (a seek is under way). */
  void forget_positions ();

  /* The first buffer of a demuxer start is held back until the controller
   * has seeked that demuxer (a seek into another block): the demuxer has
   * read the file's start by then, and nothing from before the target goes
   * out.  wait_held() waits (bounded) until a buffer is held, the demuxer
   * has ended, or wake() is called. */
  void hold_first (guint64 demuxer);
  bool wait_held (guint64 demuxer, std::chrono::milliseconds timeout);
  void release_held ();
  void wake ();
  /* Cuts short every wait_held() and wait_segment() until
   * clear_interrupt(): a halt or shutdown is waiting for the controller. */
  void interrupt ();
  void clear_interrupt ();
  bool interrupted () const;

  /* The queue-overrun policy.  The multiqueue signals "overrun" whenever a
   * queue is full by any limit, also by its buffer count at an ordinary
   * preroll.  A real overrun is a queue that holds max-queue-time (or the
   * byte limit) of data while another stream waits: true then, with the
   * time limit in *max_time.  (The element reports it only while PAUSED.) */
  bool overrun (guint64 *max_time) const;

  /* Flush-start (start) or flush-stop into what each ghost pad feeds: the
   * element alone going from PAUSED to READY while its sinks stay PAUSED
   * must get its streaming threads back from their preroll waits before
   * its pads can stop. */
  void flush_downstream (bool start);

  /* Teardown at READY to NULL: ghost pads off
   * the element. */
  void clear ();
  size_t size () const;
  void set_active (bool active);

  /* Whether the demuxer start `demuxer` has pushed a buffer: it has read
   * the file's headers and takes seeks at once. */
  bool delivered (guint64 demuxer) const { return delivered_.load () == demuxer; }
  /* Whether what leaves the element now is the demuxer's latest segment on
   * every stream (no block switch is queued between the two). */
  bool output_at_latest_segment () const;

  /* Waits (bounded) for a segment from the demuxer with the seqnum of the
   * seek that made it, and gives its start (stream time of the file). */
  bool wait_segment (guint32 seqnum, std::chrono::milliseconds timeout,
      GstClockTime *start);

  /* Whether the element is ending playback (output side drops buffers). */
  std::atomic<bool> ending { false };

private:
  friend class Stream;
  Stream *build_stream (Stream *stream, GstPad *mux_pad, GstCaps *caps);
  /* Adds the probes of the stream to a demuxer pad; gives the id of the
   * stream's own probe. */
  gulong attach (Stream *stream, GstPad *mux_pad, guint64 demuxer);
  std::vector<Stream *> ready_streams () const;
  bool queue_has_room (Stream *stream) const;
  void push_gap (Stream *stream, const Run &run);

  GstElement *element_;                 /* the bin; not owned */
  const RunBoard &board_;
  Hooks hooks_;
  GstElement *multiqueue_ = nullptr;    /* owned by the bin */

  /* Guards the table and the Stream fields marked so.  A leaf: no other
   * lock (not the RunBoard's, not a pad's) is taken while it is held. */
  mutable std::mutex mutex_;
  /* Held while a flush-stop goes into the queue and while stopping_ is set
   * (application thread).  Taken before the table's mutex (flush), and the
   * queue pads' stream locks inside gst_pad_send_event. */
  std::mutex flush_mutex_;
  bool stopping_ = false;
  /* Every stream is being flushed (with mutex_): a stream made meanwhile
   * starts flushing, with this seqnum.  The demuxer that is being stopped
   * may still make its streams, and one that got no flush-start would hold
   * its streaming thread in a full queue (the sink prerolled) while the
   * controller waits for that thread to stop the demuxer. */
  bool flushing_all_ = false;
  guint32 flushing_all_seqnum_ = GST_SEQNUM_INVALID;
  std::vector<std::unique_ptr<Stream>> streams_;
  std::atomic<guint64> delivered_ { 0 };
  std::condition_variable held_cond_;   /* with mutex_ */
  /* The last segment from a demuxer (with mutex_, signalled on held_cond_). */
  guint32 last_segment_seqnum_ = GST_SEQNUM_INVALID;
  GstClockTime last_segment_start_ = GST_CLOCK_TIME_NONE;
  guint64 hold_demuxer_ = 0;            /* the demuxer start whose first buffer is held */
  bool held_ = false;                   /* that buffer (or its end) has come */
  bool interrupted_ = false;            /* see interrupt() */
  std::vector<std::pair<PadRef, gulong>> held_probes_;
};

}  // namespace vantrel
