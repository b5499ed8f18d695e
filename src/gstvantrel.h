/* vantrel: a bin that plays stored recordings (chains of Matroska block
 * files) and single Matroska files as one continuous stream per track. */
#ifndef GST_VANTREL_H
#define GST_VANTREL_H

#include <gst/gst.h>

#include "cairn.h"

G_BEGIN_DECLS

#define GST_TYPE_VANTREL (gst_vantrel_get_type ())
#define GST_VANTREL(obj) \
  (G_TYPE_CHECK_INSTANCE_CAST ((obj), GST_TYPE_VANTREL, GstVantrel))
#define GST_IS_VANTREL(obj) (G_TYPE_CHECK_INSTANCE_TYPE ((obj), GST_TYPE_VANTREL))

/* One output stream: demuxer pad -> multiqueue sink_N -> multiqueue src_N ->
 * identity -> ghost pad "media_NN" on the element.  The demuxer pad that
 * feeds it changes with every file; everything else lives until the
 * element goes back to NULL. */
typedef struct
{
  GstElement *identity;         /* borrowed: the bin owns it */
  GstPad *qsinkpad;             /* one reference owned */
  GstPad *ghost_pad;            /* borrowed: the element owns it */
  GstCaps *caps;                /* caps of the demuxer pad that made it, owned */

  /* Written by the streaming thread that feeds the stream (the probe on
   * qsinkpad); read by a block switch after that thread has stopped. */
  gboolean started;             /* STREAM_START has gone out */
  GstCaps *sent_caps;           /* last CAPS that went out, owned */
  GstSegment segment;           /* last SEGMENT that went in (already translated) */
  GstClockTime run_end;         /* running time at which this run's data ends */
  gboolean eos_sent;            /* an EOS was pushed into an unfed stream */
} GstVantrelStream;

typedef struct _GstVantrel
{
  GstBin parent;

  /* Children and recording index state.  Written only under the state
   * lock (GST_STATE_LOCK); the streaming side reads the times without it. */
  GstElement *source;
  GstElement *demuxer;
  GstElement *multiqueue;
  gboolean source_removed;
  CairnRecordingEntry *entry;
  CairnBlockIter *iter;         /* the recording index reads it under the object lock */
  guint stop_callback_id;
  GstClockTime recording_start;
  GstClockTime block_start;
  GstClockTime block_stop;
  GstClockTime seek_target;
  GstClockTime segment_stop;    /* accessed atomically */
  gboolean load_failed;         /* the last file change left the children down */
  gboolean source_open_failed;  /* the file source could not open its file (atomic) */

  /* stream_lock guards the stream table, control_probe_set, the writes of
   * report_overrun, and pad_blocked together with block_cond. */
  GMutex stream_lock;
  GCond block_cond;
  gboolean pad_blocked;
  gboolean hold_block;          /* a seek wants the next pad block held */
  GstPad *held_pad;             /* the demuxer pad held blocked for it, a ref */
  guint num_streams;
  GPtrArray *streams;
  gboolean control_probe_set;
  gboolean report_overrun;      /* read atomically by the overrun handler */

  /* pending_lock guards pending_event and the writes of run_id.  run_id
   * counts demuxer runs: it grows each time the demuxer is stopped, so work
   * meant for one run (a stop seek, a next-file thread) can tell that its
   * run has ended. */
  GMutex pending_lock;
  GstEvent *pending_event;
  guint pending_run;            /* the run pending_event was made for */
  guint run_id;                 /* read atomically; also grows at a flushing seek */

  /* Demuxer streaming thread only (and while no such thread runs). */
  gboolean block_requested;
  gulong held_probe;            /* id of the block probe last requested */

  /* Flags read by the streaming side without a lock (atomics). */
  gint replay_count;
  gboolean finished;
  gboolean async_pending;       /* READY to PAUSED waits for the demuxer's pads */
  GstClockTime run_base;        /* running time at which this run's data starts */

  /* Properties. recording_id and location are replaced under the object lock. */
  gchar *recording_id;
  gchar *disk_id;
  gchar *location;
  guint64 max_queue_time;
  gint num_replays;             /* accessed atomically */
} GstVantrel;

typedef struct _GstVantrelClass
{
  GstBinClass parent_class;
} GstVantrelClass;

GType gst_vantrel_get_type (void);

G_END_DECLS

#endif /* GST_VANTREL_H */
