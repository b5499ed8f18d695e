/* vantrel: plays a recording (a chain of Matroska block files found through
 * the recording index) or a single Matroska file as one continuous stream per
 * track, on stable source pads "media_%02d", with stream time counted from
 * the start of the recording.
 *
 * Inside the bin:  filesrc ! matroskademux ! multiqueue ! identity (per track)
 * and one ghost pad per identity.  At the end of a block the demuxer's
 * end-of-stream is held back, the next block file is loaded into the same
 * filesrc and demuxer, and the new demuxer pads are linked to the existing
 * streams again.
 *
 * Threads:
 *  - application threads: state changes, properties, seeks sent to the
 *    element, position queries;
 *  - the demuxer's streaming thread: pad-added / no-more-pads, the event
 *    probes on the demuxer pads, the pad-block callback, the probes on the
 *    multiqueue sink pads;
 *  - multiqueue threads: data on through identity and ghost pads; upstream
 *    events and queries from downstream arrive on the ghost pads in threads
 *    of downstream elements or of the application;
 *  - our own detached threads: next_file_thread (a block switch) and
 *    send_pending_event_thread (a stop seek for a new demuxer run); each
 *    holds a reference on the element while it runs;
 *  - a thread of the recording index: stop_playback_cb.
 *
 * Lock order: the element's state lock, then stream_lock, then the object
 * lock.  pending_lock is a leaf: nothing else is taken while it is held,
 * except the demuxer's own locks by the stop seek.  Nothing in a streaming
 * thread waits for the state lock: a seek holds it while it waits for the
 * streaming thread to complete a pad block.  No wait is without a bound.
 */
#ifdef HAVE_CONFIG_H
#include "config.h"
#endif

#include "gstvantrel.h"

#include <errno.h>
#include <string.h>

GST_DEBUG_CATEGORY_STATIC (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

/* How long a seek waits for a demuxer to start delivering. */
#define PAD_BLOCK_WAIT (5 * G_TIME_SPAN_SECOND)
/* How long a block switch waits for a child that answers ASYNC. */
#define CHILD_STATE_WAIT (10 * GST_SECOND)

enum
{
  PROP_0,
  PROP_RECORDING_ID,
  PROP_DISK_ID,
  PROP_LOCATION,
  PROP_MAX_QUEUE_TIME,
  PROP_NUM_REPLAYS
};

#define DEFAULT_MAX_QUEUE_TIME (20 * GST_SECOND)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("media_%02d",
    GST_PAD_SRC,
    GST_PAD_SOMETIMES,
    GST_STATIC_CAPS_ANY);

static void gst_vantrel_uri_handler_init (gpointer g_iface, gpointer data);

#define gst_vantrel_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstVantrel, gst_vantrel, GST_TYPE_BIN,
    G_IMPLEMENT_INTERFACE (GST_TYPE_URI_HANDLER, gst_vantrel_uri_handler_init));

static void gst_vantrel_finalize (GObject * object);
static void gst_vantrel_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_vantrel_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static GstStateChangeReturn gst_vantrel_change_state (GstElement * element,
    GstStateChange transition);
static gboolean gst_vantrel_send_event (GstElement * element, GstEvent * event);
static gboolean gst_vantrel_query (GstElement * element, GstQuery * query);
static void gst_vantrel_handle_message (GstBin * bin, GstMessage * message);

static void demuxer_signal_new_pad (GstElement * demuxer, GstPad * mux_pad,
    gpointer user_data);
static void demuxer_signal_no_more_pads (GstElement * demuxer,
    gpointer user_data);
static void demuxer_queue_overrun_cb (GstElement * multiqueue,
    gpointer user_data);
static void stop_playback_cb (CairnRecordingEntry * entry, const char *reason,
    gpointer user_data);
static GstPadProbeReturn demuxer_pad_blocked_cb (GstPad * pad,
    GstPadProbeInfo * info, gpointer user_data);
static GstPadProbeReturn event_probe_control (GstPad * pad,
    GstPadProbeInfo * info, gpointer user_data);
static GstPadProbeReturn event_probe_plain (GstPad * pad,
    GstPadProbeInfo * info, gpointer user_data);
static GstPadProbeReturn stream_sink_probe (GstPad * pad,
    GstPadProbeInfo * info, gpointer user_data);
static gboolean gst_vantrel_src_event (GstPad * pad, GstObject * parent,
    GstEvent * event);
static gboolean gst_vantrel_src_query (GstPad * pad, GstObject * parent,
    GstQuery * query);
static void iterate_and_get_next_file (GstVantrel * self, gboolean * ok);

/* ------------------------------------------------------------------------
 * Small helpers
 * ------------------------------------------------------------------------ */

static inline GstClockTime
load_time (const GstClockTime * t)
{
  return __atomic_load_n (t, __ATOMIC_ACQUIRE);
}

static inline void
store_time (GstClockTime * t, GstClockTime v)
{
  __atomic_store_n (t, v, __ATOMIC_RELEASE);
}

static inline GstClockTime
cairn_time_to_clock_time (const CairnTime * t)
{
  return (GstClockTime) ((gint64) t->tv_sec * GST_SECOND +
      (gint64) t->tv_usec * GST_USECOND);
}

static inline CairnTime
clock_time_to_cairn_time (GstClockTime t)
{
  CairnTime ct;
  guint64 sec = t / GST_SECOND;

  ct.tv_sec = (gint32) sec;
  ct.tv_usec = (gint32) ((t - sec * GST_SECOND) / GST_USECOND);
  return ct;
}

static inline gboolean
is_location_mode (GstVantrel * self)
{
  return self->location != NULL;
}

static GstState
current_state (GstVantrel * self)
{
  GstState state;

  GST_OBJECT_LOCK (self);
  state = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  return state;
}

/* The state the children run in.  While READY to PAUSED is under way (the
 * element's state is still READY, PAUSED pending: waiting for the demuxer's
 * pads, or not yet told so), the children already run in PAUSED, and a block
 * switch, a seek or the end of a file must treat the element as PAUSED.
 * (Before the children start, change_state holds the state lock, and no
 * streaming thread runs.) */
static GstState
running_state (GstVantrel * self)
{
  GstState state, pending;

  GST_OBJECT_LOCK (self);
  state = GST_STATE (self);
  pending = GST_STATE_PENDING (self);
  GST_OBJECT_UNLOCK (self);
  if (state == GST_STATE_READY && pending == GST_STATE_PAUSED)
    return GST_STATE_PAUSED;
  return state;
}

static inline gboolean
is_finished (GstVantrel * self)
{
  return g_atomic_int_get (&self->finished);
}

static inline void
set_finished (GstVantrel * self, gboolean finished)
{
  g_atomic_int_set (&self->finished, finished);
}

static inline guint
current_run (GstVantrel * self)
{
  return (guint) g_atomic_int_get ((gint *) & self->run_id);
}

/* Posts a resource error from the element itself, with the debug text that
 * every error of the element carries. */
#define POST_RESOURCE_ERROR(self, code, ...) G_STMT_START {              \
    int saved_errno = errno;                                           \
    GST_ELEMENT_ERROR ((self), RESOURCE, code, (__VA_ARGS__),          \
        ("system error: %s", g_strerror (saved_errno)));               \
  } G_STMT_END

/* ------------------------------------------------------------------------
 * Registration, instance life and properties
 * ------------------------------------------------------------------------ */

static void
gst_vantrel_class_init (GstVantrelClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBinClass *bin_class = GST_BIN_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (gst_vantrel_debug, "vantrel", 0,
      "Recording demux bin");

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Vantrel",
      "DemuxBin/Vantrel", "Demux Bin for Recordings",
      "Vantrel developers <dev@vantrel.invalid>");

  gobject_class->finalize = gst_vantrel_finalize;
  gobject_class->get_property = gst_vantrel_get_property;
  gobject_class->set_property = gst_vantrel_set_property;

  g_object_class_install_property (gobject_class, PROP_RECORDING_ID,
      g_param_spec_string ("recording-id", "RecordingID",
          "Recording to be demuxed", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_DISK_ID,
      g_param_spec_string ("disk-id", "DiskID", "The disk (optional)", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_MAX_QUEUE_TIME,
      g_param_spec_uint64 ("max-queue-time", "Maximum demux queue time",
          "Maximum number of seconds to demux one media before finding data "
          "of the next, if recording contains multiple medias",
          0, G_MAXUINT64, DEFAULT_MAX_QUEUE_TIME,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
              G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_LOCATION,
      g_param_spec_string ("location", "Location",
          "File to be demuxed(overrides the recording-id property)", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_NUM_REPLAYS,
      g_param_spec_int ("num-replays", "Number of replays",
          "Number of replays. If 0, the file will be played only once. "
          "(Used only if the location property is set)", 0, 256, 0,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  bin_class->handle_message = gst_vantrel_handle_message;
  element_class->query = gst_vantrel_query;
  element_class->send_event = gst_vantrel_send_event;
  element_class->change_state = gst_vantrel_change_state;
}

static void
gst_vantrel_init (GstVantrel * self)
{
  self->source_removed = TRUE;
  self->streams = g_ptr_array_new ();
  g_mutex_init (&self->stream_lock);
  g_cond_init (&self->block_cond);
  g_mutex_init (&self->pending_lock);
  self->segment_stop = GST_CLOCK_TIME_NONE;
  self->seek_target = GST_CLOCK_TIME_NONE;
}

static void
gst_vantrel_finalize (GObject * object)
{
  GstVantrel *self = GST_VANTREL (object);

  g_free (self->recording_id);
  g_free (self->disk_id);
  g_free (self->location);
  /* A stop seek can only outlive the chain if the element was never taken
   * back down after its last file change; it is ours to release. */
  gst_clear_event (&self->pending_event);
  g_mutex_clear (&self->stream_lock);
  g_cond_clear (&self->block_cond);
  g_mutex_clear (&self->pending_lock);
  g_ptr_array_free (self->streams, TRUE);

  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static void
gst_vantrel_replace_string (GstVantrel * self, const GValue * value,
    gchar ** field)
{
  const gchar *str = g_value_get_string (value);

  GST_OBJECT_LOCK (self);
  g_free (*field);
  *field = g_strdup (str);
  GST_OBJECT_UNLOCK (self);
}

static void
gst_vantrel_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  GstVantrel *self = GST_VANTREL (object);

  switch (prop_id) {
    case PROP_RECORDING_ID:
      gst_vantrel_replace_string (self, value, &self->recording_id);
      break;
    case PROP_DISK_ID:
      g_free (self->disk_id);
      self->disk_id = g_value_dup_string (value);
      break;
    case PROP_LOCATION:
      gst_vantrel_replace_string (self, value, &self->location);
      break;
    case PROP_MAX_QUEUE_TIME:
      self->max_queue_time = g_value_get_uint64 (value);
      break;
    case PROP_NUM_REPLAYS:
      g_atomic_int_set (&self->num_replays, g_value_get_int (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_vantrel_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  GstVantrel *self = GST_VANTREL (object);

  switch (prop_id) {
    case PROP_RECORDING_ID:
      g_value_set_string (value, self->recording_id);
      break;
    case PROP_DISK_ID:
      g_value_set_string (value, self->disk_id);
      break;
    case PROP_LOCATION:
      g_value_set_string (value, self->location);
      break;
    case PROP_MAX_QUEUE_TIME:
      g_value_set_uint64 (value, self->max_queue_time);
      break;
    case PROP_NUM_REPLAYS:
      g_value_set_int (value, g_atomic_int_get (&self->num_replays));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* ------------------------------------------------------------------------
 * State changes: building and tearing down the chain
 * ------------------------------------------------------------------------ */

static void
stop_playback_destroy_notify (gpointer data)
{
  gst_object_unref (GST_OBJECT (data));
}

/* The demuxer has been stopped: whatever belonged to its run is over.  A
 * block request on one of its pads will never be taken, a stop seek made
 * for it must not reach the next run, and the next run's first pad must
 * carry the control probe.  Called under the state lock while no streaming
 * thread of the demuxer runs. */
/* Drops a stop seek that was never sent, and with end_run ends the current
 * demuxer run, under pending_lock. */
static void
drop_pending_event (GstVantrel * self, gboolean end_run)
{
  GstEvent *stale;

  g_mutex_lock (&self->pending_lock);
  if (end_run)
    g_atomic_int_inc ((gint *) & self->run_id);
  stale = self->pending_event;
  self->pending_event = NULL;
  g_mutex_unlock (&self->pending_lock);
  if (stale) {
    GST_DEBUG_OBJECT (self, "dropping unsent stop seek %" GST_PTR_FORMAT,
        stale);
    gst_event_unref (stale);
  }
}

static void
end_demuxer_run_unlocked (GstVantrel * self)
{
  drop_pending_event (self, TRUE);

  /* What the stopped demuxer delivered says nothing about the next one: a
   * seek waits for the new run's first push before it seeks it. */
  self->block_requested = FALSE;
  g_mutex_lock (&self->stream_lock);
  self->control_probe_set = FALSE;
  self->pad_blocked = FALSE;
  gst_clear_object (&self->held_pad);
  g_mutex_unlock (&self->stream_lock);
}

/* Releases what the recording index gave for this run. */
static void
release_recording_unlocked (GstVantrel * self)
{
  if (self->iter) {
    cairn_recording_block_iter_free (self->entry, self->iter);
    self->iter = NULL;
  }
  if (self->stop_callback_id) {
    cairn_remove_recording_entry_stop_recording_callback (self->entry,
        self->stop_callback_id);
    self->stop_callback_id = 0;
  }
  if (self->entry) {
    g_object_unref (self->entry);
    self->entry = NULL;
  }
}

/* The teardown at READY to NULL; the caller holds stream_lock. */
static void
gst_vantrel_remove_source (GstVantrel * self)
{
  GstBin *bin = GST_BIN (self);

  gst_bin_remove (bin, self->multiqueue);
  gst_bin_remove (bin, self->source);
  gst_bin_remove (bin, self->demuxer);
  self->multiqueue = NULL;
  self->source = NULL;
  self->demuxer = NULL;

  release_recording_unlocked (self);

  for (guint i = 0; i < self->num_streams; i++) {
    GstVantrelStream *stream =
        (GstVantrelStream *) g_ptr_array_index (self->streams, i);

    gst_bin_remove (bin, stream->identity);
    gst_clear_object (&stream->qsinkpad);
    gst_element_remove_pad (GST_ELEMENT (self), stream->ghost_pad);
    stream->ghost_pad = NULL;
    gst_clear_caps (&stream->caps);
    gst_clear_caps (&stream->sent_caps);
    delete stream;
  }
  if (self->num_streams > 0) {
    g_ptr_array_remove_range (self->streams, 0, self->num_streams);
    self->num_streams = 0;
  }

  self->source_removed = TRUE;
}

/* NULL to READY: makes the children, resolves the file to play and adds the
 * children to the bin.  Every failure releases what it made and posts
 * nothing: the failed state change says it. */
static gboolean
gst_vantrel_build_chain (GstVantrel * self)
{
  GstElement *multiqueue, *source, *demuxer;
  CairnRecordingEntry *entry = NULL;
  CairnBlockIter *iter = NULL;

  if (!self->recording_id && !self->location) {
    GST_DEBUG_OBJECT (self, "neither recording-id nor location is set");
    return FALSE;
  }

  multiqueue = gst_element_factory_make ("multiqueue", NULL);
  if (!multiqueue)
    return FALSE;
  g_object_set (multiqueue, "max-size-buffers", 1,
      "max-size-time", self->max_queue_time, NULL);
  g_signal_connect (multiqueue, "overrun",
      G_CALLBACK (demuxer_queue_overrun_cb), self);

  source = gst_element_factory_make ("filesrc", NULL);
  if (!source) {
    gst_object_unref (multiqueue);
    return FALSE;
  }
  demuxer = gst_element_factory_make ("matroskademux", NULL);
  if (!demuxer) {
    gst_object_unref (source);
    gst_object_unref (multiqueue);
    return FALSE;
  }

  if (is_location_mode (self)) {
    g_object_set (source, "location", self->location, NULL);
  } else {
    CairnTime start, stop;
    gchar *block_id, *prefix, *path;
    guint index;

    entry = cairn_get_recording (self->recording_id, self->disk_id);
    if (!entry) {
      GST_DEBUG_OBJECT (self, "no recording '%s'", self->recording_id);
      goto release_children;
    }
    iter = cairn_recording_block_iter_new_by_relative_time (entry, 0);
    if (!iter) {
      g_object_unref (entry);
      goto release_children;
    }
    block_id = cairn_recording_block_iter_block_id (entry, iter, &index);
    if (!block_id) {
      cairn_recording_block_iter_free (entry, iter);
      g_object_unref (entry);
      goto release_children;
    }
    cairn_get_recording_block_times (entry, block_id, &start, &stop);
    CairnTime rec_start = { entry->start_sec, entry->start_usec };
    self->recording_start = cairn_time_to_clock_time (&rec_start);
    self->block_start = cairn_time_to_clock_time (&start);
    self->block_stop = cairn_time_to_clock_time (&stop);

    prefix = cairn_get_recording_block_filename (entry, block_id);
    if (!prefix) {
      g_free (block_id);
      cairn_recording_block_iter_free (entry, iter);
      g_object_unref (entry);
      goto release_children;
    }
    path = g_strconcat (prefix, ".mkv", NULL);
    g_object_set (source, "location", path, NULL);
    GST_DEBUG_OBJECT (self, "recording '%s' starts %" GST_TIME_FORMAT
        ", first block %s (%" GST_TIME_FORMAT " - %" GST_TIME_FORMAT ") %s",
        self->recording_id, GST_TIME_ARGS (self->recording_start), block_id,
        GST_TIME_ARGS (self->block_start), GST_TIME_ARGS (self->block_stop),
        path);
    g_free (block_id);
    g_free (path);
    g_free (prefix);

    self->entry = entry;
    self->iter = iter;
    self->stop_callback_id =
        cairn_add_recording_entry_stop_recording_callback (entry,
        stop_playback_cb, gst_object_ref (self), stop_playback_destroy_notify);
  }

  g_object_set (demuxer, "max-gap-time", (guint64) 0, NULL);

  gst_bin_add (GST_BIN (self), multiqueue);
  gst_bin_add (GST_BIN (self), source);
  gst_bin_add (GST_BIN (self), demuxer);

  if (!gst_element_link (source, demuxer)) {
    gst_bin_remove (GST_BIN (self), multiqueue);
    gst_bin_remove (GST_BIN (self), source);
    gst_bin_remove (GST_BIN (self), demuxer);
    release_recording_unlocked (self);
    return FALSE;
  }

  g_signal_connect (demuxer, "pad-added",
      G_CALLBACK (demuxer_signal_new_pad), self);
  g_signal_connect (demuxer, "no-more-pads",
      G_CALLBACK (demuxer_signal_no_more_pads), self);

  self->multiqueue = multiqueue;
  self->source = source;
  self->demuxer = demuxer;
  self->source_removed = FALSE;
  return TRUE;

release_children:
  gst_object_unref (demuxer);
  gst_object_unref (source);
  gst_object_unref (multiqueue);
  return FALSE;
}

/* Deactivated pads drop their sticky events: when the streams start again
 * from READY, their STREAM_START and CAPS must go downstream once more. */
static void
set_ghost_pads_active (GstVantrel * self, gboolean active)
{
  for (guint i = 0; i < self->num_streams; i++) {
    GstVantrelStream *stream =
        (GstVantrelStream *) g_ptr_array_index (self->streams, i);
    gst_pad_set_active (stream->ghost_pad, active);
    if (!active) {
      stream->started = FALSE;
      gst_clear_caps (&stream->sent_caps);
      stream->eos_sent = FALSE;
      stream->run_end = GST_CLOCK_TIME_NONE;
    }
  }
}

static void
set_report_overrun (GstVantrel * self, gboolean report)
{
  g_mutex_lock (&self->stream_lock);
  g_atomic_int_set (&self->report_overrun, report);
  g_mutex_unlock (&self->stream_lock);
}

/* Like a decoding bin, the element reaches PAUSED only once the demuxer has
 * made its pads (and the application has linked them), so that a pipeline
 * going to PAUSED waits for its sinks to preroll on our streams. */
static void
do_async_start (GstVantrel * self)
{
  g_atomic_int_set (&self->async_pending, TRUE);
  GST_BIN_CLASS (parent_class)->handle_message (GST_BIN (self),
      gst_message_new_async_start (GST_OBJECT (self)));
}

static void
do_async_done (GstVantrel * self)
{
  if (g_atomic_int_compare_and_exchange (&self->async_pending, TRUE, FALSE))
    GST_BIN_CLASS (parent_class)->handle_message (GST_BIN (self),
        gst_message_new_async_done (GST_OBJECT (self), GST_CLOCK_TIME_NONE));
}

static GstStateChangeReturn
gst_vantrel_change_state (GstElement * element, GstStateChange transition)
{
  GstVantrel *self = GST_VANTREL (element);
  GstStateChangeReturn ret;

  GST_DEBUG_OBJECT (self, "%s", gst_state_change_get_name (transition));

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (self->source_removed && !gst_vantrel_build_chain (self))
        return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      set_report_overrun (self, TRUE);
      self->pad_blocked = FALSE;
      set_finished (self, FALSE);
      self->load_failed = FALSE;
      g_atomic_int_set (&self->source_open_failed, FALSE);
      /* A fresh start: running time begins at 0 again. */
      store_time (&self->run_base, 0);
      set_ghost_pads_active (self, TRUE);
      do_async_start (self);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      set_report_overrun (self, FALSE);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      do_async_done (self);
      break;
    default:
      break;
  }

  ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);

  if (transition == GST_STATE_CHANGE_READY_TO_PAUSED) {
    if (ret == GST_STATE_CHANGE_FAILURE)
      do_async_done (self);
    else if (ret == GST_STATE_CHANGE_SUCCESS &&
        g_atomic_int_get (&self->async_pending))
      ret = GST_STATE_CHANGE_ASYNC;
  }

  switch (transition) {
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      set_report_overrun (self, TRUE);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      set_report_overrun (self, FALSE);
      self->pad_blocked = FALSE;
      set_finished (self, FALSE);
      end_demuxer_run_unlocked (self);
      set_ghost_pads_active (self, FALSE);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      end_demuxer_run_unlocked (self);
      g_mutex_lock (&self->stream_lock);
      if (!self->source_removed)
        gst_vantrel_remove_source (self);
      g_mutex_unlock (&self->stream_lock);
      break;
    default:
      break;
  }

  return ret;
}

/* ------------------------------------------------------------------------
 * Playback end and error reporting
 * ------------------------------------------------------------------------ */

/* Pushes end-of-stream into every stream that no demuxer pad feeds now, so
 * that every ghost pad ends when playback ends. */
static void
push_eos_to_unfed_streams (GstVantrel * self)
{
  GPtrArray *pads = g_ptr_array_new_with_free_func (gst_object_unref);

  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->num_streams; i++) {
    GstVantrelStream *stream =
        (GstVantrelStream *) g_ptr_array_index (self->streams, i);

    if (stream->eos_sent || gst_pad_is_linked (stream->qsinkpad))
      continue;
    stream->eos_sent = TRUE;
    g_ptr_array_add (pads, gst_object_ref (stream->qsinkpad));
  }
  g_mutex_unlock (&self->stream_lock);

  for (guint i = 0; i < pads->len; i++) {
    GstPad *pad = GST_PAD (g_ptr_array_index (pads, i));
    GST_DEBUG_OBJECT (self, "end-of-stream into unfed %" GST_PTR_FORMAT, pad);
    gst_pad_send_event (pad, gst_event_new_eos ());
  }
  g_ptr_array_unref (pads);
}

/* Ends playback in PAUSED or PLAYING: called by the recording index when the
 * recording is stopped, and by the next-file thread when no further file can
 * be loaded. */
static void
stop_playback_cb (CairnRecordingEntry * entry, const char *reason,
    gpointer user_data)
{
  GstVantrel *self;
  GstState state;

  (void) entry;
  g_return_if_fail (user_data != NULL);
  self = GST_VANTREL (user_data);

  gboolean end_streams = FALSE;

  GST_STATE_LOCK (self);
  state = running_state (self);
  GST_DEBUG_OBJECT (self, "stop (%s) in %s", reason,
      gst_element_state_get_name (state));
  if (state == GST_STATE_PAUSED || state == GST_STATE_PLAYING) {
    set_finished (self, TRUE);
    gst_element_send_event (self->source, gst_event_new_eos ());
    end_streams = self->load_failed;
  }
  GST_STATE_UNLOCK (self);

  /* After a failed file change no demuxer pad is left to carry the
   * end-of-stream out: end every stream directly.  Not under the state
   * lock: the end-of-stream waits for room in a queue that a paused sink may
   * keep full, and the state change that would free it needs that lock. */
  if (end_streams)
    push_eos_to_unfed_streams (self);
}

struct OverrunCheck
{
  guint64 max_time;
  guint max_bytes;
  gboolean full;
};

static gboolean
queue_pad_is_full (GstElement * multiqueue, GstPad * queue_pad,
    gpointer user_data)
{
  OverrunCheck *check = (OverrunCheck *) user_data;
  guint64 level_time = 0;
  guint level_bytes = 0;

  (void) multiqueue;
  g_object_get (queue_pad, "current-level-time", &level_time,
      "current-level-bytes", &level_bytes, NULL);
  if ((check->max_time > 0 && level_time >= check->max_time) ||
      (check->max_bytes > 0 && level_bytes >= check->max_bytes)) {
    check->full = TRUE;
    return FALSE;
  }
  return TRUE;
}

/* The multiqueue signals "overrun" whenever a queue is full by any limit,
 * also by its buffer count of 1 at an ordinary preroll.  A real overrun is
 * a queue that holds max-queue-time (or the byte limit) of data while
 * another stream waits: only that is an error, and only while PAUSED. */
static void
demuxer_queue_overrun_cb (GstElement * multiqueue, gpointer user_data)
{
  GstVantrel *self = GST_VANTREL (user_data);
  OverrunCheck check = { 0, 0, FALSE };
  gchar *what;

  if (is_finished (self) || !g_atomic_int_get (&self->report_overrun))
    return;

  g_object_get (multiqueue, "max-size-time", &check.max_time,
      "max-size-bytes", &check.max_bytes, NULL);
  gst_element_foreach_sink_pad (multiqueue, queue_pad_is_full, &check);
  if (!check.full)
    return;

  /* In location mode there is no recording id: name the file instead. */
  GST_OBJECT_LOCK (self);
  what = g_strdup (self->recording_id ? self->recording_id :
      (self->location ? self->location : ""));
  GST_OBJECT_UNLOCK (self);
  POST_RESOURCE_ERROR (self, NO_SPACE_LEFT,
      "Queue overrun for recording '%s'.", what);
  g_free (what);
}

static void
gst_vantrel_handle_message (GstBin * bin, GstMessage * message)
{
  GstVantrel *self = GST_VANTREL (bin);

  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR &&
      GST_MESSAGE_SRC (message) == GST_OBJECT_CAST (self->source)) {
    GError *err = NULL;
    gchar *debug = NULL;
    gboolean drop;

    gst_message_parse_error (message, &err, &debug);
    drop = g_error_matches (err, GST_RESOURCE_ERROR,
        GST_RESOURCE_ERROR_NOT_FOUND) ||
        g_error_matches (err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ);
    if (drop) {
      g_atomic_int_set (&self->source_open_failed, TRUE);
    } else if (g_error_matches (err, GST_CORE_ERROR,
            GST_CORE_ERROR_STATE_CHANGE) &&
        g_atomic_int_get (&self->source_open_failed)) {
      /* The file source adds a generic "could not start" error to the one
       * that says why it could not open the file: it belongs to the same
       * failure, which the element reports itself. */
      drop = TRUE;
    } else {
      g_atomic_int_set (&self->source_open_failed, FALSE);
    }
    g_error_free (err);
    g_free (debug);
    if (drop) {
      GST_DEBUG_OBJECT (self, "dropping file source error %" GST_PTR_FORMAT,
          message);
      gst_message_unref (message);
      return;
    }
  }

  /* An error that reaches the application ends the wait for pads. */
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    GST_BIN_CLASS (parent_class)->handle_message (bin, message);
    do_async_done (self);
    return;
  }
  GST_BIN_CLASS (parent_class)->handle_message (bin, message);
}

/* ------------------------------------------------------------------------
 * Block switching
 * ------------------------------------------------------------------------ */

/* Flushes every stream: the events go into the multiqueue sink pads, so that
 * the queues are flushed too and travel on through identity and ghost pad
 * to downstream.  (Flushing only downstream of the multiqueue would leave
 * its queues refusing data after the block switch.) */
static void
push_flush_to_streams (GstVantrel * self, gboolean flush_start)
{
  GPtrArray *pads = g_ptr_array_new_with_free_func (gst_object_unref);

  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->num_streams; i++) {
    GstVantrelStream *stream =
        (GstVantrelStream *) g_ptr_array_index (self->streams, i);
    g_ptr_array_add (pads, gst_object_ref (stream->qsinkpad));
  }
  g_mutex_unlock (&self->stream_lock);

  for (guint i = 0; i < pads->len; i++) {
    GstPad *pad = GST_PAD (g_ptr_array_index (pads, i));
    gst_pad_send_event (pad, flush_start ? gst_event_new_flush_start () :
        gst_event_new_flush_stop (TRUE));
  }
  g_ptr_array_unref (pads);
}

/* Running time at which the data of the run just stopped ends, the largest
 * over its streams; and every stream starts the coming run afresh. */
static GstClockTime
take_run_end (GstVantrel * self)
{
  GstClockTime end = load_time (&self->run_base);

  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->num_streams; i++) {
    GstVantrelStream *stream =
        (GstVantrelStream *) g_ptr_array_index (self->streams, i);
    if (GST_CLOCK_TIME_IS_VALID (stream->run_end) && stream->run_end > end)
      end = stream->run_end;
    stream->run_end = GST_CLOCK_TIME_NONE;
  }
  g_mutex_unlock (&self->stream_lock);
  return end;
}

static gboolean
set_child_state (GstElement * child, GstState state)
{
  GstStateChangeReturn ret = gst_element_set_state (child, state);

  if (ret == GST_STATE_CHANGE_ASYNC)
    ret = gst_element_get_state (child, NULL, NULL, CHILD_STATE_WAIT);
  return ret == GST_STATE_CHANGE_SUCCESS;
}

/* Loads path into the running chain: file source and demuxer down to READY,
 * the new file, both back to state.  The caller holds the state lock. */
static void
gst_vantrel_change_file_unlocked (GstVantrel * self, gchar * path,
    GstState state, gboolean flush, gboolean * ok)
{
  GstClockTime next_base;

  GST_DEBUG_OBJECT (self, "loading %s in %s%s", path,
      gst_element_state_get_name (state), flush ? ", flushing" : "");

  g_mutex_lock (&self->stream_lock);
  self->control_probe_set = FALSE;
  g_mutex_unlock (&self->stream_lock);

  if (flush)
    push_flush_to_streams (self, TRUE);

  set_child_state (self->source, GST_STATE_READY);
  set_child_state (self->demuxer, GST_STATE_READY);

  end_demuxer_run_unlocked (self);
  /* Without a flush the new file's data follows the old one's in running
   * time; a flush starts running time at 0 again. */
  next_base = take_run_end (self);
  store_time (&self->run_base, flush ? 0 : next_base);

  if (flush)
    push_flush_to_streams (self, FALSE);

  g_object_set (self->source, "location", path, NULL);
  g_free (path);

  /* A seek's stop is a recording time: it never applies to a file played
   * in location mode, even by an element that played a recording before. */
  GstClockTime segment_stop = load_time (&self->segment_stop);
  if (!is_location_mode (self) && GST_CLOCK_TIME_IS_VALID (segment_stop) &&
      segment_stop <= self->block_stop) {
    GstEvent *stop_seek = gst_event_new_seek (1.0, GST_FORMAT_TIME,
        GST_SEEK_FLAG_ACCURATE, GST_SEEK_TYPE_NONE, -1, GST_SEEK_TYPE_SET,
        (gint64) (segment_stop - self->block_start));

    GST_DEBUG_OBJECT (self, "stop seek for the new run: %" GST_PTR_FORMAT,
        stop_seek);
    g_mutex_lock (&self->pending_lock);
    gst_event_replace (&self->pending_event, NULL);
    self->pending_event = stop_seek;
    self->pending_run = current_run (self);
    g_mutex_unlock (&self->pending_lock);
  }

  if (!set_child_state (self->demuxer, state) ||
      !set_child_state (self->source, state)) {
    g_object_set (self->source, "location", "/dev/null", NULL);
    self->load_failed = TRUE;
    POST_RESOURCE_ERROR (self, OPEN_READ, "Could not load file.");
    return;
  }

  self->load_failed = FALSE;
  g_atomic_int_set (&self->source_open_failed, FALSE);
  *ok = TRUE;
}

/* Chooses the next file (the following block, the block holding
 * seek_target, or the same file again) and loads it.  The caller holds the
 * state lock; ok becomes TRUE only when the new file is loaded and the
 * children are back in the element's state. */
static void
iterate_and_get_next_file (GstVantrel * self, gboolean * ok)
{
  GstState state;
  gboolean flush;
  gchar *path;

  *ok = FALSE;

  state = running_state (self);
  if (state != GST_STATE_READY && state != GST_STATE_PAUSED &&
      state != GST_STATE_PLAYING)
    return;
  /* A seek's switch (READY or PAUSED) flushes: the running demuxer may be
   * blocked pushing into full queues, and what they hold is not wanted.  At
   * the natural end of a file the demuxer has pushed everything and waits
   * for nothing, in PAUSED as in PLAYING: the queued data of the old file
   * must still play, so nothing is flushed. */
  flush = GST_CLOCK_TIME_IS_VALID (self->seek_target);

  GST_OBJECT_LOCK (self);
  if (self->location) {
    path = g_strdup (self->location);
  } else {
    CairnTime start, stop;
    gchar *block_id, *prefix;
    guint index;

    if (!self->entry || !self->iter) {
      GST_OBJECT_UNLOCK (self);
      return;
    }

    if (!GST_CLOCK_TIME_IS_VALID (self->seek_target)) {
      cairn_recording_block_iter_next (self->entry, self->iter);
      block_id = cairn_recording_block_iter_block_id (self->entry, self->iter,
          &index);
      if (!block_id) {
        GST_OBJECT_UNLOCK (self);
        GST_DEBUG_OBJECT (self, "no block follows");
        return;
      }
    } else {
      CairnTime target = clock_time_to_cairn_time (self->seek_target);
      CairnBlockIter *iter;

      self->seek_target = GST_CLOCK_TIME_NONE;
      iter = cairn_recording_block_iter_new_by_absolute_time (self->entry,
          &target);
      if (!iter) {
        GST_OBJECT_UNLOCK (self);
        GST_DEBUG_OBJECT (self, "no block at the seek target");
        return;
      }
      block_id = cairn_recording_block_iter_block_id (self->entry, iter,
          &index);
      if (!block_id) {
        cairn_recording_block_iter_free (self->entry, iter);
        GST_OBJECT_UNLOCK (self);
        return;
      }
      cairn_recording_block_iter_free (self->entry, self->iter);
      self->iter = iter;
    }

    cairn_get_recording_block_times (self->entry, block_id, &start, &stop);
    self->block_start = cairn_time_to_clock_time (&start);
    self->block_stop = cairn_time_to_clock_time (&stop);

    prefix = cairn_get_recording_block_filename (self->entry, block_id);
    if (!prefix) {
      g_free (block_id);
      GST_OBJECT_UNLOCK (self);
      return;
    }
    path = g_strconcat (prefix, ".mkv", NULL);
    GST_DEBUG_OBJECT (self, "block %s (%u): %" GST_TIME_FORMAT " - %"
        GST_TIME_FORMAT, block_id, index, GST_TIME_ARGS (self->block_start),
        GST_TIME_ARGS (self->block_stop));
    g_free (prefix);
    g_free (block_id);
  }
  GST_OBJECT_UNLOCK (self);

  gst_vantrel_change_file_unlocked (self, path, state, flush, ok);
}

struct RunTask
{
  GstVantrel *self;
  guint run;
  GstEvent *event;
};

/* Loads the next file after the end of a block or of a replay.  It belongs
 * to the demuxer run whose end-of-stream started it: if that run has ended
 * meanwhile (a seek switched blocks, the element was stopped), there is
 * nothing left for it to do. */
static gpointer
next_file_thread (gpointer data)
{
  RunTask *task = (RunTask *) data;
  GstVantrel *self = task->self;
  gboolean ok = FALSE, stale;

  GST_STATE_LOCK (self);
  stale = task->run != current_run (self);
  if (!stale)
    iterate_and_get_next_file (self, &ok);
  GST_STATE_UNLOCK (self);

  if (stale)
    GST_DEBUG_OBJECT (self, "run %u is over, no file change", task->run);
  else if (!ok)
    stop_playback_cb (self->entry, "normal", self);

  gst_object_unref (self);
  delete task;
  return NULL;
}

static gboolean
start_run_thread (GstVantrel * self, const gchar * name, GThreadFunc func,
    guint run, GstEvent * event)
{
  RunTask *task = new RunTask { GST_VANTREL (gst_object_ref (self)), run,
    event
  };
  GThread *thread = g_thread_try_new (name, func, task, NULL);

  if (!thread) {
    gst_object_unref (self);
    delete task;
    return FALSE;
  }
  g_thread_unref (thread);
  return TRUE;
}

/* ------------------------------------------------------------------------
 * Pad-block handshake
 * ------------------------------------------------------------------------ */

/* Hands a stop seek to the demuxer of the run it was made for.  The seek is
 * sent from here, never from the demuxer's own streaming thread. */
static gpointer
send_pending_event_thread (gpointer data)
{
  RunTask *task = (RunTask *) data;
  GstVantrel *self = task->self;

  g_mutex_lock (&self->pending_lock);
  if (task->run == current_run (self)) {
    GST_DEBUG_OBJECT (self, "sending stop seek %" GST_PTR_FORMAT, task->event);
    gst_element_send_event (self->demuxer, task->event);
  } else {
    gst_event_unref (task->event);
  }
  g_mutex_unlock (&self->pending_lock);

  gst_object_unref (self);
  delete task;
  return NULL;
}

/* The demuxer pushes through the first pad of its run: it delivers.  The
 * block is released at once (the probe goes away and the item passes). */
static GstPadProbeReturn
demuxer_pad_blocked_cb (GstPad * pad, GstPadProbeInfo * info,
    gpointer user_data)
{
  GstVantrel *self = GST_VANTREL (user_data);
  GstEvent *stop_seek;
  guint run;

  (void) pad;
  (void) info;
  self->block_requested = FALSE;

  g_mutex_lock (&self->pending_lock);
  stop_seek = self->pending_event;
  self->pending_event = NULL;
  run = current_run (self);
  if (stop_seek && self->pending_run != run) {
    /* Made for a run that a flushing seek has ended. */
    gst_event_unref (stop_seek);
    stop_seek = NULL;
  }
  g_mutex_unlock (&self->pending_lock);

  if (stop_seek) {
    if (!start_run_thread (self, "vantrel-stopseek", send_pending_event_thread,
            run, stop_seek)) {
      g_mutex_lock (&self->pending_lock);
      if (run == current_run (self) && !self->pending_event) {
        self->pending_event = stop_seek;
        self->pending_run = run;
      }
      else
        gst_event_unref (stop_seek);
      g_mutex_unlock (&self->pending_lock);
    }
    return GST_PAD_PROBE_REMOVE;
  }

  g_mutex_lock (&self->stream_lock);
  self->pad_blocked = TRUE;
  g_cond_signal (&self->block_cond);
  if (self->hold_block) {
    /* A seek into this block is about to seek the new demuxer: its first
     * item stays here until that seek's flush, so that nothing from the
     * start of the block reaches a sink before the target does.  After the
     * flush the next item comes through here again and passes. */
    self->hold_block = FALSE;
    self->held_pad = GST_PAD (gst_object_ref (pad));
    g_mutex_unlock (&self->stream_lock);
    return GST_PAD_PROBE_OK;
  }
  if (self->held_pad == pad)
    gst_clear_object (&self->held_pad);
  g_mutex_unlock (&self->stream_lock);
  return GST_PAD_PROBE_REMOVE;
}

/* A seek that held the new demuxer's first item back, and then did not
 * flush it away, lets it go.  (After a flushing seek the item has passed
 * or been flushed, and the probe has gone by itself.) */
static void
release_held_block_unlocked (GstVantrel * self, gboolean flushed)
{
  GstPad *pad;

  g_mutex_lock (&self->stream_lock);
  self->hold_block = FALSE;
  pad = flushed ? NULL : self->held_pad;
  if (!flushed)
    self->held_pad = NULL;
  g_mutex_unlock (&self->stream_lock);
  if (pad) {
    gst_pad_remove_probe (pad, self->held_probe);
    gst_object_unref (pad);
  }
}

/* Waits, with stream_lock held, until a demuxer run has completed a pad
 * block or the deadline passes. */
static gboolean
wait_for_pad_blocked_unlocked (GstVantrel * self)
{
  gint64 deadline = g_get_monotonic_time () + PAD_BLOCK_WAIT;

  while (!self->pad_blocked) {
    if (!g_cond_wait_until (&self->block_cond, &self->stream_lock, deadline))
      return self->pad_blocked;
  }
  return TRUE;
}

/* ------------------------------------------------------------------------
 * Stream table and ghost pads
 * ------------------------------------------------------------------------ */

static GstVantrelStream *
gst_vantrel_new_stream_unlocked (GstVantrel * self, GstPad * mux_pad,
    GstCaps * caps)
{
  GstVantrelStream *stream = new GstVantrelStream ();
  GstState pending, current;
  GstPadTemplate *templ;
  GstPad *mq_src, *id_sink, *id_src;
  gchar *name, *src_name;
  const gchar *sink_name;

  stream->run_end = GST_CLOCK_TIME_NONE;
  gst_segment_init (&stream->segment, GST_FORMAT_UNDEFINED);

  stream->qsinkpad = gst_element_request_pad_simple (self->multiqueue,
      "sink_%u");
  stream->identity = gst_element_factory_make ("identity", NULL);
  if (!stream->qsinkpad || !stream->identity) {
    GST_ELEMENT_ERROR (self, CORE, MISSING_PLUGIN, (NULL),
        ("cannot make an output stream for %" GST_PTR_FORMAT, mux_pad));
    if (stream->qsinkpad) {
      gst_element_release_request_pad (self->multiqueue, stream->qsinkpad);
      gst_object_unref (stream->qsinkpad);
    }
    if (stream->identity)
      gst_object_unref (stream->identity);
    delete stream;
    return NULL;
  }
  gst_bin_add (GST_BIN (self), stream->identity);

  GST_OBJECT_LOCK (self);
  pending = GST_STATE_PENDING (self);
  current = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  gst_element_set_state (stream->identity,
      pending != GST_STATE_VOID_PENDING ? pending : current);

  gst_pad_link (mux_pad, stream->qsinkpad);

  /* The multiqueue source pad paired with sink_N is src_N. */
  sink_name = GST_PAD_NAME (stream->qsinkpad);
  src_name = g_strdup_printf ("src_%s", sink_name + strlen ("sink_"));
  mq_src = gst_element_get_static_pad (self->multiqueue, src_name);
  id_sink = gst_element_get_static_pad (stream->identity, "sink");
  gst_pad_link (mq_src, id_sink);
  gst_object_unref (id_sink);
  gst_object_unref (mq_src);
  g_free (src_name);

  id_src = gst_element_get_static_pad (stream->identity, "src");
  name = g_strdup_printf ("media_%02u", self->num_streams);
  self->num_streams++;
  templ = gst_static_pad_template_get (&src_template);
  stream->ghost_pad = gst_ghost_pad_new_from_template (name, id_src, templ);
  g_free (name);
  gst_object_unref (templ);
  gst_object_unref (id_src);

  gst_pad_set_active (stream->ghost_pad, TRUE);
  gst_pad_set_event_function (stream->ghost_pad, gst_vantrel_src_event);
  gst_pad_set_query_function (stream->ghost_pad, gst_vantrel_src_query);

  gst_pad_add_probe (stream->qsinkpad, (GstPadProbeType)
      (GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
          GST_PAD_PROBE_TYPE_EVENT_FLUSH), stream_sink_probe, stream, NULL);

  stream->caps = caps ? gst_caps_copy (caps) : NULL;
  g_ptr_array_add (self->streams, stream);

  GST_DEBUG_OBJECT (self, "new stream %s:%s for %" GST_PTR_FORMAT,
      GST_DEBUG_PAD_NAME (stream->ghost_pad), caps);
  gst_element_add_pad (GST_ELEMENT (self), stream->ghost_pad);
  return stream;
}

static void
demuxer_signal_new_pad (GstElement * demuxer, GstPad * mux_pad,
    gpointer user_data)
{
  GstVantrel *self = GST_VANTREL (user_data);
  GstVantrelStream *stream = NULL;
  GstCaps *caps;

  (void) demuxer;
  if (!self->block_requested) {
    self->held_probe = gst_pad_add_probe (mux_pad,
        GST_PAD_PROBE_TYPE_BLOCK_DOWNSTREAM, demuxer_pad_blocked_cb, self,
        NULL);
    self->block_requested = TRUE;
  }

  caps = gst_pad_get_current_caps (mux_pad);

  g_mutex_lock (&self->stream_lock);
  for (guint i = 0; i < self->num_streams; i++) {
    GstVantrelStream *candidate =
        (GstVantrelStream *) g_ptr_array_index (self->streams, i);

    if (gst_pad_is_linked (candidate->qsinkpad))
      continue;
    if (!caps || !candidate->caps ||
        !gst_caps_is_equal_fixed (candidate->caps, caps))
      continue;
    if (GST_PAD_LINK_SUCCESSFUL (gst_pad_link (mux_pad, candidate->qsinkpad))) {
      stream = candidate;
      stream->eos_sent = FALSE;
      GST_DEBUG_OBJECT (self, "%s:%s feeds %s:%s again",
          GST_DEBUG_PAD_NAME (mux_pad), GST_DEBUG_PAD_NAME (stream->ghost_pad));
    }
    break;
  }
  if (!stream)
    stream = gst_vantrel_new_stream_unlocked (self, mux_pad, caps);

  if (stream) {
    const GstPadProbeType mask = (GstPadProbeType)
        (GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH);

    if (self->control_probe_set) {
      gst_pad_add_probe (mux_pad, mask, event_probe_plain, self, NULL);
    } else {
      gst_pad_add_probe (mux_pad, mask, event_probe_control, self, NULL);
      self->control_probe_set = TRUE;
    }
  }
  g_mutex_unlock (&self->stream_lock);

  if (caps)
    gst_caps_unref (caps);
}

static void
demuxer_signal_no_more_pads (GstElement * demuxer, gpointer user_data)
{
  (void) demuxer;
  gst_element_no_more_pads (GST_ELEMENT (user_data));
  do_async_done (GST_VANTREL (user_data));
}

/* On the multiqueue sink pad of a stream: what reaches downstream is one
 * stream per ghost pad, so a new demuxer run's STREAM_START, and its CAPS
 * when they have not changed, stop here.  Dropped on a sink pad, they count
 * as delivered upstream and are not sent again.  The probe also follows the
 * stream's segment and data, for the running time at which a run ends. */
static GstPadProbeReturn
stream_sink_probe (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  GstVantrelStream *stream = (GstVantrelStream *) user_data;

  (void) pad;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    GstClockTime ts = GST_BUFFER_PTS_IS_VALID (buf) ? GST_BUFFER_PTS (buf) :
        GST_BUFFER_DTS (buf);

    if (stream->segment.format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (ts)) {
      GstClockTime end, rt;

      if (GST_BUFFER_DURATION_IS_VALID (buf))
        ts += GST_BUFFER_DURATION (buf);
      end = ts;
      if (GST_CLOCK_TIME_IS_VALID (stream->segment.stop)
          && end > stream->segment.stop)
        end = stream->segment.stop;
      rt = gst_segment_to_running_time (&stream->segment, GST_FORMAT_TIME, end);
      if (GST_CLOCK_TIME_IS_VALID (rt) &&
          (!GST_CLOCK_TIME_IS_VALID (stream->run_end) || rt > stream->run_end))
        stream->run_end = rt;
    }
    return GST_PAD_PROBE_OK;
  }

  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_STREAM_START:
      if (stream->started)
        return GST_PAD_PROBE_DROP;
      stream->started = TRUE;
      break;
    case GST_EVENT_CAPS:{
      GstCaps *caps;

      gst_event_parse_caps (event, &caps);
      if (stream->sent_caps && gst_caps_is_equal (stream->sent_caps, caps))
        return GST_PAD_PROBE_DROP;
      gst_caps_replace (&stream->sent_caps, caps);
      break;
    }
    case GST_EVENT_SEGMENT:
      gst_event_copy_segment (event, &stream->segment);
      break;
    case GST_EVENT_FLUSH_STOP:
      stream->run_end = GST_CLOCK_TIME_NONE;
      stream->eos_sent = FALSE;
      gst_segment_init (&stream->segment, GST_FORMAT_UNDEFINED);
      break;
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

/* ------------------------------------------------------------------------
 * Demuxer event probes and the timeline translation
 * ------------------------------------------------------------------------ */

/* Replaces a TIME segment of the demuxer by one in recording time:
 *   recording time = stream time in the file + block_start - recording_start
 * (recording mode only; a file played in location mode keeps its own time).
 * Running time runs on from where the previous file's data ended (run_base),
 * and the applied rate becomes 1.0.  FALSE for a segment in another format,
 * which passes unchanged. */
static gboolean
translate_and_push_newsegment_event (GstPad * pad, GstVantrel * self,
    GstPadProbeInfo * info)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  const GstSegment *in;
  GstSegment out;
  GstEvent *translated;

  (void) pad;
  gst_event_parse_segment (event, &in);
  if (in->format != GST_FORMAT_TIME)
    return FALSE;

  gst_segment_copy_into (in, &out);
  if (!is_location_mode (self)) {
    GstClockTime segment_stop = load_time (&self->segment_stop);

    if (GST_CLOCK_TIME_IS_VALID (in->time))
      out.time = in->time + self->block_start - self->recording_start;
    /* A seek's stop inside this block bounds the segment at once; the stop
     * seek that tells the demuxer comes from another thread and may come a
     * few buffers late. */
    if (GST_CLOCK_TIME_IS_VALID (segment_stop) &&
        segment_stop >= self->block_start && segment_stop <= self->block_stop) {
      guint64 file_stop = segment_stop - self->block_start;
      if (!GST_CLOCK_TIME_IS_VALID (out.stop) || out.stop > file_stop)
        out.stop = MAX (file_stop, out.start);
    }
  }
  out.applied_rate = 1.0;
  out.base = load_time (&self->run_base) + in->base;

  translated = gst_event_new_segment (&out);
  gst_event_set_seqnum (translated, gst_event_get_seqnum (event));
  GST_LOG_OBJECT (self, "%" GST_SEGMENT_FORMAT " -> %" GST_SEGMENT_FORMAT,
      in, &out);
  gst_event_unref (event);
  GST_PAD_PROBE_INFO_DATA (info) = translated;
  return TRUE;
}

static GstPadProbeReturn
event_probe_plain (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  GstVantrel *self = GST_VANTREL (user_data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_EOS:
      return is_finished (self) ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    case GST_EVENT_SEGMENT:
      translate_and_push_newsegment_event (pad, self, info);
      return GST_PAD_PROBE_OK;
    case GST_EVENT_FLUSH_STOP:
      /* A flushing seek of the demuxer: running time starts at 0 again. */
      store_time (&self->run_base, 0);
      return GST_PAD_PROBE_OK;
    default:
      return GST_PAD_PROBE_OK;
  }
}

/* Playback ends with this file: the end-of-stream passes on every pad, and
 * streams that this file does not feed end too. */
static GstPadProbeReturn
let_final_eos_pass (GstVantrel * self)
{
  set_finished (self, TRUE);
  push_eos_to_unfed_streams (self);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn
event_probe_control (GstPad * pad, GstPadProbeInfo * info, gpointer user_data)
{
  GstVantrel *self = GST_VANTREL (user_data);
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  GstState state;
  gboolean last = FALSE;

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT:
      translate_and_push_newsegment_event (pad, self, info);
      return GST_PAD_PROBE_OK;
    case GST_EVENT_FLUSH_STOP:
      /* A flushing seek of the demuxer: what ended before it is over (a
       * next-file thread started by an end of file before the flush finds
       * its run ended), and running time starts at 0 again. */
      g_atomic_int_inc ((gint *) & self->run_id);
      store_time (&self->run_base, 0);
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS:
      break;
    default:
      return GST_PAD_PROBE_OK;
  }

  /* The iterator may be replaced by a seek's block switch, which holds the
   * object lock while it does so. */
  state = running_state (self);
  GST_OBJECT_LOCK (self);
  if (!is_location_mode (self) && self->entry && self->iter)
    last = cairn_recording_block_iter_is_last (self->entry, self->iter);
  GST_OBJECT_UNLOCK (self);

  if (state != GST_STATE_PAUSED && state != GST_STATE_PLAYING)
    return GST_PAD_PROBE_OK;
  if (is_finished (self))
    return let_final_eos_pass (self);

  if (is_location_mode (self)) {
    gint replays = g_atomic_int_get (&self->num_replays);
    gint done = g_atomic_int_get (&self->replay_count);

    if ((guint) done >= (guint) replays) {
      GST_DEBUG_OBJECT (self, "replays done (%d)", done);
      return let_final_eos_pass (self);
    }
    g_atomic_int_set (&self->replay_count, done + 1);
  } else {
    GstClockTime segment_stop = load_time (&self->segment_stop);

    if (GST_CLOCK_TIME_IS_VALID (segment_stop) &&
        self->block_stop >= segment_stop) {
      GST_DEBUG_OBJECT (self, "seek stop %" GST_TIME_FORMAT " reached",
          GST_TIME_ARGS (segment_stop));
      return let_final_eos_pass (self);
    }
    if (last) {
      GST_DEBUG_OBJECT (self, "end of the last block");
      return let_final_eos_pass (self);
    }
  }

  if (!start_run_thread (self, "vantrel-nextfile", next_file_thread,
          current_run (self), NULL))
    return let_final_eos_pass (self);

  GST_DEBUG_OBJECT (self, "end of file held back, loading the next one");
  return GST_PAD_PROBE_DROP;
}

/* ------------------------------------------------------------------------
 * Seek and position
 * ------------------------------------------------------------------------ */

/* A seek starts the demuxer's data afresh: an end of file that it reached
 * before (a next-file thread waiting for the state lock, a stop seek not yet
 * sent) belongs to data the seek replaces, and playback no longer ends with
 * the file that had ended. */
static void
begin_seek_run_unlocked (GstVantrel * self, GstSeekFlags flags)
{
  /* A flushing seek ends the run when its FLUSH_STOP passes the control pad
   * (event_probe_control), after every end of file of the old data; a seek
   * without a flush can only end it here. */
  drop_pending_event (self, !(flags & GST_SEEK_FLAG_FLUSH));
  set_finished (self, FALSE);
}

static gboolean
seek_demuxer (GstVantrel * self, gdouble rate, GstSeekFlags flags,
    gint64 start, gint64 stop)
{
  begin_seek_run_unlocked (self, flags);
  GST_DEBUG_OBJECT (self, "demuxer seek %" GST_STIME_FORMAT " - %"
      GST_STIME_FORMAT " rate %f flags 0x%x", GST_STIME_ARGS (start),
      GST_STIME_ARGS (stop), rate, flags);
  return gst_element_seek (self->demuxer, rate, GST_FORMAT_TIME, flags,
      GST_SEEK_TYPE_SET, start, GST_SEEK_TYPE_SET, stop);
}

static gboolean
gst_vantrel_perform_seek_unlocked (GstVantrel * self, GstEvent * event)
{
  GstState state;
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  GstClockTime abs_start, abs_stop;

  state = running_state (self);
  if (state != GST_STATE_READY && state != GST_STATE_PAUSED) {
    GST_DEBUG_OBJECT (self, "no seek in %s", gst_element_state_get_name (state));
    return FALSE;
  }

  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start,
      &stop_type, &stop);
  if (format != GST_FORMAT_TIME || start_type != stop_type)
    return FALSE;

  if (is_location_mode (self)) {
    g_atomic_int_set (&self->num_replays, 0);
    return seek_demuxer (self, rate, flags, start, stop);
  }

  store_time (&self->segment_stop, GST_CLOCK_TIME_NONE);
  if (start_type != GST_SEEK_TYPE_SET)
    return FALSE;
  if (stop != -1 && start > stop)
    return FALSE;

  abs_start = self->recording_start + (guint64) start;
  abs_stop = stop != -1 ? self->recording_start + (guint64) stop :
      GST_CLOCK_TIME_NONE;

  if (abs_start < self->block_start || abs_start > self->block_stop) {
    gboolean ok;

    /* Let a demuxer that is just starting deliver before it is taken down.
     * In READY no data flows, so there is nothing to wait for. */
    gboolean delivered;
    guint run = current_run (self);

    g_mutex_lock (&self->stream_lock);
    delivered = state == GST_STATE_PAUSED ?
        wait_for_pad_blocked_unlocked (self) : self->pad_blocked;
    if (!delivered)
      GST_DEBUG_OBJECT (self, "running demuxer has not delivered, switching");
    self->pad_blocked = FALSE;
    g_mutex_unlock (&self->stream_lock);

    self->seek_target = abs_start;
    if (state == GST_STATE_PAUSED && (flags & GST_SEEK_FLAG_FLUSH)) {
      g_mutex_lock (&self->stream_lock);
      self->hold_block = TRUE;
      g_mutex_unlock (&self->stream_lock);
    }
    iterate_and_get_next_file (self, &ok);
    if (!ok) {
      release_held_block_unlocked (self, FALSE);
      /* No block there: the running demuxer was not touched, and what it
       * delivered still counts for the next seek. */
      if (run == current_run (self)) {
        g_mutex_lock (&self->stream_lock);
        self->pad_blocked = delivered;
        g_mutex_unlock (&self->stream_lock);
      }
      return FALSE;
    }

    /* The new demuxer takes a seek once it delivers. */
    if (state == GST_STATE_PAUSED) {
      g_mutex_lock (&self->stream_lock);
      delivered = wait_for_pad_blocked_unlocked (self);
      g_mutex_unlock (&self->stream_lock);
      if (!delivered) {
        GST_DEBUG_OBJECT (self, "new demuxer never delivered");
        release_held_block_unlocked (self, FALSE);
        return FALSE;
      }
    }
  }

  /* A target in a gap between blocks lands on the start of the block after
   * the gap. */
  gint64 rel_start = abs_start > self->block_start ?
      (gint64) (abs_start - self->block_start) : 0;
  gint64 rel_stop = -1;
  if (abs_stop <= self->block_stop)
    rel_stop = abs_stop > self->block_start ?
        (gint64) (abs_stop - self->block_start) : 0;
  store_time (&self->segment_stop, abs_stop);

  gboolean res = seek_demuxer (self, rate, flags, rel_start, rel_stop);
  release_held_block_unlocked (self, res && (flags & GST_SEEK_FLAG_FLUSH));
  return res;
}

static gboolean
gst_vantrel_perform_seek (GstVantrel * self, GstEvent * event)
{
  gboolean res;

  GST_DEBUG_OBJECT (self, "seek %" GST_PTR_FORMAT, event);
  GST_STATE_LOCK (self);
  res = gst_vantrel_perform_seek_unlocked (self, event);
  GST_STATE_UNLOCK (self);
  GST_DEBUG_OBJECT (self, "seek answered %d", res);
  return res;
}

static gboolean
gst_vantrel_send_event (GstElement * element, GstEvent * event)
{
  GstVantrel *self = GST_VANTREL (element);
  gboolean res = TRUE;

  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK)
    res = gst_vantrel_perform_seek (self, event);
  gst_event_unref (event);
  return res;
}

static gboolean
gst_vantrel_src_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  gboolean res = TRUE;

  (void) pad;
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK)
    res = parent ? gst_vantrel_perform_seek (GST_VANTREL (parent), event) :
        FALSE;
  gst_event_unref (event);
  return res;
}

/* The recording's length in recording time, from the index. */
static gboolean
recording_duration (GstVantrel * self, GstClockTime * duration)
{
  gboolean res = FALSE;

  GST_OBJECT_LOCK (self);
  if (!self->location && self->entry) {
    CairnTime stop = { self->entry->stop_sec, self->entry->stop_usec };
    CairnTime start = { self->entry->start_sec, self->entry->start_usec };
    *duration = cairn_time_to_clock_time (&stop) -
        cairn_time_to_clock_time (&start);
    res = TRUE;
  }
  GST_OBJECT_UNLOCK (self);
  return res;
}

/* Queries from downstream on the ghost pads.  A block file's own duration
 * means nothing to a player's seek bar in recording mode: duration and
 * seeking are answered for the whole recording.  Everything else, and every
 * query in location mode, takes the default path to the demuxer. */
static gboolean
gst_vantrel_src_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  GstClockTime duration;
  GstFormat format;

  if (parent) {
    GstVantrel *self = GST_VANTREL (parent);

    switch (GST_QUERY_TYPE (query)) {
      case GST_QUERY_DURATION:
        gst_query_parse_duration (query, &format, NULL);
        if (format == GST_FORMAT_TIME && recording_duration (self, &duration)) {
          gst_query_set_duration (query, GST_FORMAT_TIME, (gint64) duration);
          return TRUE;
        }
        break;
      case GST_QUERY_SEEKING:
        gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
        if (format == GST_FORMAT_TIME && recording_duration (self, &duration)) {
          gst_query_set_seeking (query, GST_FORMAT_TIME, TRUE, 0,
              (gint64) duration);
          return TRUE;
        }
        break;
      default:
        break;
    }
  }
  return gst_pad_query_default (pad, parent, query);
}

static gboolean
gst_vantrel_query (GstElement * element, GstQuery * query)
{
  GstVantrel *self = GST_VANTREL (element);
  gboolean res = FALSE;

  if (GST_QUERY_TYPE (query) != GST_QUERY_POSITION)
    return FALSE;

  GST_STATE_LOCK (self);
  if (current_state (self) != GST_STATE_NULL && self->demuxer &&
      gst_element_query (self->demuxer, query)) {
    res = TRUE;
    if (!is_location_mode (self)) {
      GstFormat format;
      gint64 position;

      /* Only a position in the file's time can be put into recording time. */
      gst_query_parse_position (query, &format, &position);
      if (format == GST_FORMAT_TIME && position >= 0) {
        position = (gint64) ((guint64) position + self->block_start -
            self->recording_start);
        gst_query_set_position (query, GST_FORMAT_TIME, position);
      } else {
        res = FALSE;
      }
    }
  }
  GST_STATE_UNLOCK (self);
  return res;
}

/* ------------------------------------------------------------------------
 * URI handler
 *
 *   vantrel://DISK/RECORDING        a recording on one disk
 *   vantrel:///RECORDING            a recording on any disk
 *   vantrel-file:///abs/path.mkv    one file; ?replays=N plays it N more times
 *
 * Ids are single path components, as the recording index takes them;
 * setting a URI sets the properties, reading it gives it back.
 * ------------------------------------------------------------------------ */

#define URI_SCHEME_RECORDING "vantrel"
#define URI_SCHEME_FILE "vantrel-file"

static GstURIType
gst_vantrel_uri_get_type (GType type)
{
  (void) type;
  return GST_URI_SRC;
}

static const gchar *const *
gst_vantrel_uri_get_protocols (GType type)
{
  static const gchar *protocols[] = { URI_SCHEME_RECORDING, URI_SCHEME_FILE,
    NULL
  };
  (void) type;
  return protocols;
}

static gchar *
gst_vantrel_uri_get_uri (GstURIHandler * handler)
{
  GstVantrel *self = GST_VANTREL (handler);
  gchar *uri = NULL;

  GST_OBJECT_LOCK (self);
  if (self->location) {
    gint replays = g_atomic_int_get (&self->num_replays);
    gchar *query = replays ? g_strdup_printf ("replays=%d", replays) : NULL;
    uri = g_uri_join (G_URI_FLAGS_NONE, URI_SCHEME_FILE, NULL, "", -1,
        self->location, query, NULL);
    g_free (query);
  } else if (self->recording_id) {
    gchar *path = g_strconcat ("/", self->recording_id, NULL);
    uri = g_uri_join (G_URI_FLAGS_NON_DNS, URI_SCHEME_RECORDING, NULL,
        self->disk_id ? self->disk_id : "", -1, path, NULL, NULL);
    g_free (path);
  }
  GST_OBJECT_UNLOCK (self);
  return uri;
}

/* An id as the recording index accepts it: one path component. */
static gboolean
is_plain_id (const gchar * id)
{
  return id && *id && strlen (id) <= 255 && !strchr (id, '/') &&
      strcmp (id, ".") != 0 && strcmp (id, "..") != 0;
}

static gboolean
uri_error (GError ** error, const gchar * uri, const gchar * why)
{
  g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI,
      "Invalid vantrel URI '%s': %s", uri, why);
  return FALSE;
}

static gboolean
gst_vantrel_uri_set_uri (GstURIHandler * handler, const gchar * uri,
    GError ** error)
{
  GstVantrel *self = GST_VANTREL (handler);
  GError *parse_error = NULL;
  GUri *parsed;
  gboolean ok = FALSE;

  if (current_state (self) != GST_STATE_NULL) {
    g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
        "The URI of a vantrel element can only be set in NULL");
    return FALSE;
  }

  parsed = g_uri_parse (uri, G_URI_FLAGS_NON_DNS, &parse_error);
  if (!parsed) {
    ok = uri_error (error, uri, parse_error->message);
    g_error_free (parse_error);
    return ok;
  }

  const gchar *scheme = g_uri_get_scheme (parsed);
  const gchar *host = g_uri_get_host (parsed);
  const gchar *path = g_uri_get_path (parsed);
  const gchar *query = g_uri_get_query (parsed);

  if (g_uri_get_userinfo (parsed) || g_uri_get_port (parsed) != -1 ||
      g_uri_get_fragment (parsed)) {
    uri_error (error, uri, "no user, port or fragment is allowed");
  } else if (g_ascii_strcasecmp (scheme, URI_SCHEME_RECORDING) == 0) {
    const gchar *recording = path[0] == '/' ? path + 1 : NULL;

    if (query)
      uri_error (error, uri, "a recording takes no query");
    else if (!recording || !is_plain_id (recording))
      uri_error (error, uri, "the path must be one recording id, as in "
          "vantrel://DISK/RECORDING or vantrel:///RECORDING");
    else if (host && *host && !is_plain_id (host))
      uri_error (error, uri, "the host must be a disk id");
    else {
      g_object_set (self, "location", NULL, "recording-id", recording,
          "disk-id", host && *host ? host : NULL, NULL);
      ok = TRUE;
    }
  } else if (g_ascii_strcasecmp (scheme, URI_SCHEME_FILE) == 0) {
    gint64 replays = 0;

    if (host && *host && g_ascii_strcasecmp (host, "localhost") != 0)
      uri_error (error, uri, "only local files can be played");
    else if (path[0] != '/')
      uri_error (error, uri, "the path must be absolute");
    else if (query && (!g_str_has_prefix (query, "replays=") ||
            !g_ascii_string_to_signed (query + strlen ("replays="), 10, 0, 256,
                &replays, NULL)))
      uri_error (error, uri, "the only query is replays=N, N from 0 to 256");
    else {
      g_object_set (self, "location", path, "num-replays", (gint) replays,
          NULL);
      ok = TRUE;
    }
  } else {
    g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
        "Unsupported URI scheme '%s'", scheme);
  }
  g_uri_unref (parsed);
  return ok;
}

static void
gst_vantrel_uri_handler_init (gpointer g_iface, gpointer data)
{
  GstURIHandlerInterface *iface = (GstURIHandlerInterface *) g_iface;

  (void) data;
  iface->get_type = gst_vantrel_uri_get_type;
  iface->get_protocols = gst_vantrel_uri_get_protocols;
  iface->get_uri = gst_vantrel_uri_get_uri;
  iface->set_uri = gst_vantrel_uri_set_uri;
}

/* ------------------------------------------------------------------------
 * Plugin entry
 * ------------------------------------------------------------------------ */

static gboolean
plugin_init (GstPlugin * plugin)
{
  return gst_element_register (plugin, "vantrel", GST_RANK_NONE,
      GST_TYPE_VANTREL);
}

#define PACKAGE "gst-plugins-vantrel"

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, vantrel, "Vantrel",
    plugin_init, "0.10.0.1", "Proprietary", "Vantrel", "https://vantrel.invalid/")
