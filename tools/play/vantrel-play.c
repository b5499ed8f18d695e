/* vantrel-play: plays a recording (or one Matroska file) through the vantrel
 * element, exports it (or a range of it) into one Matroska file without
 * re-encoding, or makes a contact sheet of frames at regular recording
 * times.
 *
 *   play:        vantrel ! decodebin ! funnel ! videoconvert ! autovideosink
 *                        ! decodebin ! funnel ! audioconvert ! audioresample
 *                                      ! autoaudiosink
 *                (--headless: every decoded stream into fakesink sync=true)
 *   export:      vantrel ! queue ! matroskamux ! filesink   (one queue per pad)
 *   thumbnails:  vantrel ! decodebin ! videoconvert ! videoscale ! RGB tile caps
 *                        ! funnel ! textoverlay ! videoconvert ! appsink
 *                then appsrc ! videoconvert ! pngenc ! filesink for the sheet
 *
 * A range (--from/--to) is a flushing accurate seek with a stop, sent to the
 * element in PAUSED before PLAYING.  Until then the buffers of its pads are
 * held, so that nothing before the range reaches the sinks or the muxer (a
 * muxer that has written data cannot start again).  An export starts at the
 * last key frame at or before --from, found by reading the block that holds
 * it.
 *
 * Every wait has a bound: the bus is polled with timed pops against a
 * deadline derived from the duration of what is played, a playback whose
 * position stops moving is given up, and a watchdog thread ends the tool
 * should a call into the pipeline itself never return.  Exit codes are
 * listed in --help. */
#include <gst/gst.h>
#include <glib/gstdio.h>

#include <errno.h>
#include <math.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "cairn.h"

#define EXIT_OK 0
#define EXIT_USAGE 2
#define EXIT_UNKNOWN_RECORDING 3
#define EXIT_BAD_FILE 4
#define EXIT_PIPELINE 5
#define EXIT_OUTPUT 6

/* The contact sheet: tiles of TILE_W x TILE_H, at most SHEET_COLUMNS wide. */
#define TILE_W 160
#define TILE_H 120
#define SHEET_COLUMNS 5
#define MAX_TILES 1000
#define FRAME_TIME_SLACK GST_MSECOND

/* Bounds of the waits. */
#define PREROLL_WAIT (30 * G_TIME_SPAN_SECOND)
#define TILE_WAIT (15 * G_TIME_SPAN_SECOND)
#define END_MARGIN (30 * G_TIME_SPAN_SECOND)
#define STALL_LIMIT (30 * G_TIME_SPAN_SECOND)
#define PROGRESS_INTERVAL (250 * G_TIME_SPAN_MILLISECOND)
#define TEARDOWN_WAIT (10 * G_TIME_SPAN_SECOND)
#define WATCHDOG_SLACK (10 * G_TIME_SPAN_SECOND)
#define KEY_SCAN_WAIT (30 * G_TIME_SPAN_SECOND)
/* What a seek may take inside the element (it waits for its demuxers). */
#define SEEK_WAIT (30 * G_TIME_SPAN_SECOND)

typedef enum
{
  MODE_PLAY,
  MODE_EXPORT,
  MODE_THUMBNAILS
} Mode;

typedef struct
{
  /* What to do. */
  Mode mode;
  gchar *recording;
  gchar *disk;
  gchar *file;
  gint replays;
  gboolean headless;
  GstClockTime from;            /* NONE: from the start */
  GstClockTime to;              /* NONE: to the end */
  gchar *output;                /* export file or sheet */
  GstClockTime every;
  gboolean progress;            /* stdout is a terminal */

  /* The recording, from the index. */
  CairnRecordingEntry *entry;
  guint n_blocks;

  /* The pipeline. */
  GstElement *pipeline;
  GstElement *vantrel;
  GstElement *mux;              /* export */
  GstElement *out_sink;         /* the filesink of the output */
  GstElement *tile_in;          /* thumbnails: head of the tile chain */
  GstElement *overlay;          /* thumbnails: the label, NULL without pango */
  GstElement *appsink;          /* thumbnails */
  GstElement *video_out;        /* play: the funnels before the sinks */
  GstElement *audio_out;
  GMutex out_lock;

  /* Shared with the streaming threads. */
  GMutex lock;
  gboolean hold;                /* new pads are held until the seek */
  GPtrArray *held;              /* HeldPad */
  gboolean have_video;
  gboolean have_audio;
  gboolean pads_complete;       /* the element's first no-more-pads */
  GstClockTime export_start;    /* recording time of the first segment */

  gdouble rate;                 /* --rate: playback rate, 1 by default */
  gboolean follow;              /* --follow: a recording still being made */
  gint exit_code;               /* set by the first error */
  gboolean output_started;      /* the output file may be partly written */
} App;

/* A ghost pad whose buffers wait for the seek. */
typedef struct
{
  App *app;
  GstPad *pad;
  gulong probe;
  gboolean waiting;             /* a buffer is held there */
} HeldPad;

static void
held_pad_free (gpointer data)
{
  HeldPad *h = data;

  gst_object_unref (h->pad);
  g_free (h);
}

/* The signal that interrupted the run, or 0. */
static volatile sig_atomic_t interrupted = 0;

static void
on_signal (int sig)
{
  interrupted = sig;
}

static gint
interrupted_code (void)
{
  return 128 + (gint) interrupted;
}

/* The last resort against a call into the pipeline that never returns
 * (the waits of the tool have their own, shorter bounds): every phase sets
 * a deadline, and past it the tool ends itself. */
static gint64 watchdog_deadline = G_MAXINT64;

static void
arm_watchdog (gint64 wait_us)
{
  gint64 now = g_get_monotonic_time ();
  gint64 deadline = wait_us >= G_MAXINT64 - now ? G_MAXINT64 : now + wait_us;

  __atomic_store_n (&watchdog_deadline, deadline, __ATOMIC_RELEASE);
}

static gpointer
watchdog_thread (gpointer data)
{
  App *app = data;

  for (;;) {
    g_usleep (100 * 1000);
    if (g_get_monotonic_time () > __atomic_load_n (&watchdog_deadline,
            __ATOMIC_ACQUIRE))
      break;
  }
  fflush (stdout);
  g_printerr ("\nvantrel-play: the pipeline does not respond; giving up\n");
  if (app->output_started && app->output)
    g_unlink (app->output);
  _exit (app->exit_code != EXIT_OK ? app->exit_code : EXIT_PIPELINE);
  return NULL;
}

/* ------------------------------------------------------------------------
 * Messages and times
 * ------------------------------------------------------------------------ */

static gint
fail (App * app, gint code, const gchar * format, ...) G_GNUC_PRINTF (3, 4);

/* Prints one line on stderr and keeps the first exit code. */
static gint
fail (App * app, gint code, const gchar * format, ...)
{
  va_list args;
  gchar *text;

  va_start (args, format);
  text = g_strdup_vprintf (format, args);
  va_end (args);
  if (app->exit_code == EXIT_OK) {
    /* One line: a multi-line reason is folded. */
    g_strdelimit (text, "\n\r", ' ');
    g_printerr ("vantrel-play: %s\n", text);
    app->exit_code = code;
  }
  g_free (text);
  return app->exit_code;
}

static gchar *
format_time (GstClockTime t)
{
  guint64 ms;

  if (!GST_CLOCK_TIME_IS_VALID (t))
    return g_strdup ("-:--:--.---");
  ms = (t + GST_MSECOND / 2) / GST_MSECOND;
  return g_strdup_printf ("%" G_GUINT64_FORMAT ":%02u:%02u.%03u",
      ms / 3600000, (guint) (ms / 60000 % 60), (guint) (ms / 1000 % 60),
      (guint) (ms % 1000));
}

/* Digits only, as an unsigned number; FALSE when empty or too long. */
static gboolean
parse_digits (const gchar * s, gsize len, guint64 * value)
{
  guint64 v = 0;

  if (len == 0 || len > 12)
    return FALSE;
  for (gsize i = 0; i < len; i++) {
    if (!g_ascii_isdigit (s[i]))
      return FALSE;
    v = v * 10 + (guint64) (s[i] - '0');
  }
  *value = v;
  return TRUE;
}

/* A time of the recording: "SECONDS[.FRACTION]" or "H:MM:SS[.FRACTION]",
 * exact to the nanosecond (no floating point on the way). */
static gboolean
parse_time (const gchar * text, GstClockTime * out)
{
  const gchar *dot, *secs = text;
  guint64 hours = 0, minutes = 0, seconds, fraction = 0;
  gsize secs_len;

  if (!text || !*text)
    return FALSE;

  if (strchr (text, ':')) {
    const gchar *c1 = strchr (text, ':');
    const gchar *c2 = strchr (c1 + 1, ':');

    if (!c2 || strchr (c2 + 1, ':'))
      return FALSE;
    if (!parse_digits (text, (gsize) (c1 - text), &hours) ||
        c2 - c1 - 1 != 2 || !parse_digits (c1 + 1, 2, &minutes) ||
        minutes > 59)
      return FALSE;
    secs = c2 + 1;
  }

  dot = strchr (secs, '.');
  secs_len = dot ? (gsize) (dot - secs) : strlen (secs);
  if (secs != text && secs_len != 2)
    return FALSE;
  if (!parse_digits (secs, secs_len, &seconds))
    return FALSE;
  if (secs != text && seconds > 59)
    return FALSE;
  if (dot) {
    gsize flen = strlen (dot + 1);
    guint64 f;

    if (flen == 0 || flen > 9 || !parse_digits (dot + 1, flen, &f))
      return FALSE;
    fraction = f;
    for (gsize i = flen; i < 9; i++)
      fraction *= 10;
  }
  if (hours > 100000 || seconds > G_GUINT64_CONSTANT (360000000))
    return FALSE;
  *out = ((hours * 60 + minutes) * 60 + seconds) * GST_SECOND + fraction;
  return TRUE;
}

/* ------------------------------------------------------------------------
 * The recording's blocks, for "block k of n"
 * ------------------------------------------------------------------------ */

static guint
count_blocks (CairnRecordingEntry * entry)
{
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
      (entry, 0);
  guint n = 0;

  if (!iter)
    return 0;
  do {
    n++;
  } while (cairn_recording_block_iter_next (entry, iter));
  cairn_recording_block_iter_free (entry, iter);
  return n;
}

/* 1-based number of the block that holds recording time t. */
static guint
block_at (App * app, GstClockTime t)
{
  CairnBlockIter *iter =
      cairn_recording_block_iter_new_by_relative_time (app->entry, t);
  guint index = app->n_blocks ? app->n_blocks - 1 : 0;

  if (iter) {
    gchar *id = cairn_recording_block_iter_block_id (app->entry, iter, &index);
    g_free (id);
    cairn_recording_block_iter_free (app->entry, iter);
  }
  return index + 1;
}

static GstClockTime
recording_duration (App * app)
{
  gint64 start = (gint64) app->entry->start_sec * GST_SECOND +
      (gint64) app->entry->start_usec * GST_USECOND;
  gint64 stop = (gint64) app->entry->stop_sec * GST_SECOND +
      (gint64) app->entry->stop_usec * GST_USECOND;

  return stop > start ? (GstClockTime) (stop - start) : 0;
}

/* The first block whose file cannot be read: its id and path (free both),
 * or FALSE when every block file is there. */
static gboolean
find_unreadable_block (App * app, gchar ** id_out, gchar ** path_out)
{
  CairnBlockIter *iter;
  gboolean found = FALSE;

  if (!app->entry)
    return FALSE;
  iter = cairn_recording_block_iter_new_by_relative_time (app->entry, 0);
  if (!iter)
    return FALSE;
  do {
    gchar *id = cairn_recording_block_iter_block_id (app->entry, iter, NULL);
    gchar *prefix = id ? cairn_get_recording_block_filename (app->entry,
        id) : NULL;
    gchar *path = prefix ? g_strconcat (prefix, ".mkv", NULL) : NULL;
    FILE *f = path && g_file_test (path, G_FILE_TEST_IS_REGULAR) ?
        g_fopen (path, "rb") : NULL;

    if (f)
      fclose (f);
    if (id && !f) {
      *id_out = id;
      *path_out = path ? path : g_strdup ("(no file name)");
      found = TRUE;
    } else {
      g_free (id);
      g_free (path);
    }
    g_free (prefix);
  } while (!found && cairn_recording_block_iter_next (app->entry, iter));
  cairn_recording_block_iter_free (app->entry, iter);
  return found;
}

/* A state change failed without a reason on the bus: the element keeps
 * its file source's open errors to itself, so a block file that cannot be
 * read is looked for here. */
static gint
fail_state_change (App * app, const gchar * what)
{
  gchar *id, *path;

  if (app->exit_code != EXIT_OK)
    return app->exit_code;
  if (find_unreadable_block (app, &id, &path)) {
    fail (app, EXIT_BAD_FILE, "block %s of recording '%s' is missing or "
        "unreadable: %s", id, app->recording, path);
    g_free (id);
    g_free (path);
    return app->exit_code;
  }
  return fail (app, EXIT_PIPELINE, "%s failed", what);
}

/* ------------------------------------------------------------------------
 * Building the pipeline: what each ghost pad of the element gets
 * ------------------------------------------------------------------------ */

/* Reports a failure of our own, from a streaming thread, as an error on
 * the bus: the main loop ends on it like on any other. */
static void
post_error (App * app, const gchar * format, ...) G_GNUC_PRINTF (2, 3);

static void
post_error (App * app, const gchar * format, ...)
{
  va_list args;
  GError *err;
  gchar *text;

  va_start (args, format);
  text = g_strdup_vprintf (format, args);
  va_end (args);
  err = g_error_new_literal (GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION, text);
  gst_element_post_message (app->pipeline,
      gst_message_new_error (GST_OBJECT (app->pipeline), err, NULL));
  g_error_free (err);
  g_free (text);
}

static GstElement *
add_element (App * app, const gchar * factory)
{
  GstElement *e = gst_element_factory_make (factory, NULL);

  if (e)
    gst_bin_add (GST_BIN (app->pipeline), e);
  else
    post_error (app, "missing GStreamer element '%s'", factory);
  return e;
}

static gboolean
link_pad_to (App * app, GstPad * pad, GstElement * element)
{
  GstPad *sinkpad = gst_element_get_static_pad (element, "sink");
  GstPadLinkReturn ret = gst_pad_link (pad, sinkpad);

  gst_object_unref (sinkpad);
  if (GST_PAD_LINK_FAILED (ret)) {
    post_error (app, "cannot link %s: %s", GST_PAD_NAME (pad),
        gst_pad_link_get_name (ret));
    return FALSE;
  }
  return TRUE;
}

/* Makes factory ! ... (NULL-terminated) in the pipeline, links pad to the
 * first and brings them to the pipeline's state, last first. */
static gboolean
add_chain (App * app, GstPad * pad, ...)
{
  GPtrArray *chain = g_ptr_array_new ();
  const gchar *factory;
  gboolean ok = TRUE;
  va_list args;

  va_start (args, pad);
  while ((factory = va_arg (args, const gchar *))) {
    GstElement *e = add_element (app, factory);

    if (!e) {
      ok = FALSE;
      break;
    }
    if (g_str_equal (factory, "fakesink"))
      g_object_set (e, "sync", app->mode == MODE_PLAY, NULL);
    if (chain->len > 0 && !gst_element_link (g_ptr_array_index (chain,
                chain->len - 1), e)) {
      post_error (app, "cannot link %s to %s", GST_ELEMENT_NAME
          (g_ptr_array_index (chain, chain->len - 1)), factory);
      ok = FALSE;
      break;
    }
    g_ptr_array_add (chain, e);
  }
  va_end (args);

  if (ok && chain->len > 0) {
    for (guint i = chain->len; i > 0; i--)
      gst_element_sync_state_with_parent (g_ptr_array_index (chain, i - 1));
    ok = link_pad_to (app, pad, g_ptr_array_index (chain, 0));
  }
  g_ptr_array_free (chain, TRUE);
  return ok;
}

static GstCaps *
tile_caps (void)
{
  return gst_caps_new_simple ("video/x-raw", "format", G_TYPE_STRING, "RGB",
      "width", G_TYPE_INT, TILE_W, "height", G_TYPE_INT, TILE_H,
      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
}

/* The end of one stream goes no further than the funnel: a stream that
 * ends while the one that follows it is still being linked (a seek into a
 * block of another picture size) would end the thumbnail chain. */
static GstPadProbeReturn
drop_eos_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  (void) pad;
  (void) data;
  return GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_EOS ?
      GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
}

/* A decoded video stream: videoconvert ! videoscale ! tile caps ! funnel
 * (aspect ratio kept, with borders). */
static void
link_tile_branch (App * app, GstPad * pad)
{
  GstElement *convert = add_element (app, "videoconvert");
  GstElement *scale = add_element (app, "videoscale");
  GstElement *filter = add_element (app, "capsfilter");
  GstPad *src, *funnel_pad;
  GstCaps *caps;

  if (!convert || !scale || !filter)
    return;
  caps = tile_caps ();
  g_object_set (filter, "caps", caps, NULL);
  gst_caps_unref (caps);
  if (!gst_element_link_many (convert, scale, filter, NULL)) {
    post_error (app, "cannot scale %s to the tile size", GST_PAD_NAME (pad));
    return;
  }
  funnel_pad = gst_element_request_pad_simple (app->tile_in, "sink_%u");
  if (funnel_pad)
    gst_pad_add_probe (funnel_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
        drop_eos_probe, NULL, NULL);
  src = gst_element_get_static_pad (filter, "src");
  if (!funnel_pad || GST_PAD_LINK_FAILED (gst_pad_link (src, funnel_pad)))
    post_error (app, "cannot add %s to the thumbnails", GST_PAD_NAME (pad));
  gst_object_unref (src);
  if (funnel_pad)
    gst_object_unref (funnel_pad);
  gst_element_sync_state_with_parent (filter);
  gst_element_sync_state_with_parent (scale);
  gst_element_sync_state_with_parent (convert);
  link_pad_to (app, pad, convert);
}

/* The screen or the speakers: funnel ! convert ! sink, made for the first
 * decoded stream of its kind.  Every stream of the kind goes into the
 * funnel: a recording whose picture size changes has a stream per size,
 * played one after the other. */
static GstElement *
output_funnel (App * app, gboolean video)
{
  GstElement **out = video ? &app->video_out : &app->audio_out;
  GstElement *funnel;

  g_mutex_lock (&app->out_lock);
  if (!*out) {
    const gchar *const video_chain[] = { "funnel", "videoconvert",
      "autovideosink", NULL
    };
    const gchar *const audio_chain[] = { "funnel", "audioconvert",
      "audioresample", "autoaudiosink", NULL
    };
    const gchar *const *names = video ? video_chain : audio_chain;
    GstElement *chain[4] = { NULL };
    guint n = 0;
    gboolean ok = TRUE;

    for (; names[n] && ok; n++) {
      chain[n] = add_element (app, names[n]);
      ok = chain[n] && (n == 0 || gst_element_link (chain[n - 1], chain[n]));
    }
    if (ok) {
      for (guint i = n; i > 0; i--)
        gst_element_sync_state_with_parent (chain[i - 1]);
      *out = chain[0];
    } else {
      post_error (app, "cannot make the %s output", video ? "video" :
          "audio");
    }
  }
  funnel = *out;
  g_mutex_unlock (&app->out_lock);
  return funnel;
}

/* A decoded stream of decodebin. */
static void
on_decoded_pad (GstElement * decodebin, GstPad * pad, gpointer data)
{
  App *app = data;
  GstCaps *caps = gst_pad_get_current_caps (pad);
  const gchar *name = "";
  gboolean video, audio;

  (void) decodebin;
  if (!caps)
    caps = gst_pad_query_caps (pad, NULL);
  if (caps && gst_caps_get_size (caps) > 0)
    name = gst_structure_get_name (gst_caps_get_structure (caps, 0));
  video = g_str_has_prefix (name, "video/");
  audio = g_str_has_prefix (name, "audio/");

  g_mutex_lock (&app->lock);
  app->have_video |= video;
  app->have_audio |= audio;
  g_mutex_unlock (&app->lock);

  if (app->mode == MODE_THUMBNAILS && video) {
    link_tile_branch (app, pad);
  } else if (app->mode == MODE_PLAY && !app->headless && (video || audio)) {
    GstElement *funnel = output_funnel (app, video);
    GstPad *sinkpad = funnel ?
        gst_element_request_pad_simple (funnel, "sink_%u") : NULL;

    if (sinkpad && GST_PAD_LINK_FAILED (gst_pad_link (pad, sinkpad)))
      post_error (app, "cannot play %s", name);
    if (sinkpad)
      gst_object_unref (sinkpad);
  } else {
    add_chain (app, pad, "fakesink", NULL);
  }
  if (caps)
    gst_caps_unref (caps);
}

/* Holds the first buffer of a pad until the seek.  Only buffers are held:
 * the stream's first events (stream-start, caps) go on, so that the seek
 * flushes no stream that is still starting. */
static GstPadProbeReturn
hold_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  HeldPad *h = data;

  (void) pad;
  (void) info;
  g_mutex_lock (&h->app->lock);
  h->waiting = TRUE;
  g_mutex_unlock (&h->app->lock);
  return GST_PAD_PROBE_OK;
}

/* On the way into the muxer: the recording time at which the export starts
 * is the segment of the first buffer, earliest over the streams. */
static GstPadProbeReturn
export_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  App *app = data;
  GstEvent *event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  const GstSegment *seg;

  (void) info;
  if (!event)
    return GST_PAD_PROBE_OK;
  gst_event_parse_segment (event, &seg);
  g_mutex_lock (&app->lock);
  if (seg->format == GST_FORMAT_TIME && (!GST_CLOCK_TIME_IS_VALID
          (app->export_start) || seg->time < app->export_start))
    app->export_start = seg->time;
  g_mutex_unlock (&app->lock);
  gst_event_unref (event);
  return GST_PAD_PROBE_REMOVE;
}

/* --to on the element's pads: a buffer that starts at --to or later (in
 * recording time) is not part of the range.  The element ends playback at
 * the stop of its seek, but in a later block the stop reaches the demuxer
 * only after the block has started, and a demuxer that runs ahead (an
 * export runs as fast as it can) may be past it by then; and the demuxer
 * lets a frame that starts exactly at the stop through now and then. */
static GstPadProbeReturn
range_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  App *app = data;
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  GstEvent *event;
  const GstSegment *seg;
  GstPadProbeReturn ret = GST_PAD_PROBE_OK;
  guint64 t;

  if (!GST_BUFFER_PTS_IS_VALID (buf))
    return GST_PAD_PROBE_OK;
  event = gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0);
  if (!event)
    return GST_PAD_PROBE_OK;
  gst_event_parse_segment (event, &seg);
  if (seg->format == GST_FORMAT_TIME &&
      gst_segment_to_stream_time_full (seg, GST_FORMAT_TIME,
          GST_BUFFER_PTS (buf), &t) > 0 && t >= app->to)
    ret = GST_PAD_PROBE_DROP;
  gst_event_unref (event);
  return ret;
}

/* "video/x-vp8 320x240": what a pad carries, for messages. */
static gchar *
describe_stream (GstPad * pad)
{
  GstCaps *caps = gst_pad_query_caps (pad, NULL);
  GstStructure *st;
  gint w, h;
  gchar *s;

  if (!caps || gst_caps_is_empty (caps) || gst_caps_is_any (caps)) {
    if (caps)
      gst_caps_unref (caps);
    return g_strdup ("unknown");
  }
  st = gst_caps_get_structure (caps, 0);
  if (gst_structure_get_int (st, "width", &w) &&
      gst_structure_get_int (st, "height", &h))
    s = g_strdup_printf ("%s %dx%d", gst_structure_get_name (st), w, h);
  else
    s = g_strdup (gst_structure_get_name (st));
  gst_caps_unref (caps);
  return s;
}

/* pad ! queue ! the muxer's pad for pad's caps; downstream first, so that
 * nothing flows into an unlinked queue. */
static void
link_export_pad (App * app, GstPad * pad)
{
  GstElement *queue;
  GstPad *qsrc, *qsink, *muxpad;

  muxpad = gst_element_get_compatible_pad (app->mux, pad, NULL);
  if (!muxpad) {
    gchar *s = describe_stream (pad);

    post_error (app, "stream %s (%s) cannot be added to the export",
        GST_PAD_NAME (pad), s);
    g_free (s);
    return;
  }
  queue = add_element (app, "queue");
  if (!queue) {
    gst_element_release_request_pad (app->mux, muxpad);
    gst_object_unref (muxpad);
    return;
  }
  qsrc = gst_element_get_static_pad (queue, "src");
  if (GST_PAD_LINK_FAILED (gst_pad_link (qsrc, muxpad)))
    post_error (app, "cannot link stream %s to the muxer", GST_PAD_NAME (pad));
  gst_object_unref (qsrc);
  gst_object_unref (muxpad);

  qsink = gst_element_get_static_pad (queue, "sink");
  gst_pad_add_probe (qsink, GST_PAD_PROBE_TYPE_BUFFER, export_probe, app,
      NULL);
  gst_object_unref (qsink);
  gst_element_sync_state_with_parent (queue);
  link_pad_to (app, pad, queue);
}

/* A stream's first events, from when its pad was added.  A flushing seek
 * that comes while the element's queue is still passing them on loses them
 * now and then (a seek right after a block switch, say): data then comes
 * without stream-start and caps, which no decoder or muxer takes.  They are
 * sent again in front of the first buffer that lacks them. */
typedef struct
{
  gchar *stream_id;
  GstCaps *caps;
} StreamStart;

static void
stream_start_free (gpointer data)
{
  StreamStart *st = data;

  g_free (st->stream_id);
  gst_caps_unref (st->caps);
  g_free (st);
}

static GstPadProbeReturn
restart_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  StreamStart *st = data;
  GstEvent *event;

  (void) info;
  if (gst_pad_has_current_caps (pad))
    return GST_PAD_PROBE_OK;
  event = gst_pad_get_sticky_event (pad, GST_EVENT_STREAM_START, 0);
  if (event)
    gst_event_unref (event);
  else
    gst_pad_push_event (pad, gst_event_new_stream_start (st->stream_id));
  gst_pad_push_event (pad, gst_event_new_caps (st->caps));
  return GST_PAD_PROBE_OK;
}

static void
watch_stream_start (GstPad * pad)
{
  GstCaps *caps = gst_pad_query_caps (pad, NULL);
  StreamStart *st;

  if (!caps || !gst_caps_is_fixed (caps)) {
    if (caps)
      gst_caps_unref (caps);
    return;
  }
  st = g_new0 (StreamStart, 1);
  st->stream_id = g_strdup_printf ("vantrel-play/%s", GST_PAD_NAME (pad));
  st->caps = caps;
  gst_pad_add_probe (pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_BUFFER_LIST), restart_probe, st,
      stream_start_free);
}

/* A new ghost pad of the element, in its streaming thread. */
static void
on_pad_added (GstElement * vantrel, GstPad * pad, gpointer data)
{
  App *app = data;

  (void) vantrel;
  /* Until the seek, no data of what the element delivers may reach the
   * muxer or the sinks: it is held here and flushed by the seek. */
  g_mutex_lock (&app->lock);
  if (app->hold) {
    HeldPad *h = g_new0 (HeldPad, 1);

    h->app = app;
    h->pad = gst_object_ref (pad);
    h->probe = gst_pad_add_probe (pad, (GstPadProbeType)
        (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_BUFFER_LIST), hold_probe, h, NULL);
    g_ptr_array_add (app->held, h);
  }
  g_mutex_unlock (&app->lock);
  watch_stream_start (pad);
  if (GST_CLOCK_TIME_IS_VALID (app->to))
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, range_probe, app, NULL);

  if (app->mode == MODE_EXPORT) {
    gboolean late;

    g_mutex_lock (&app->lock);
    late = app->pads_complete;
    g_mutex_unlock (&app->lock);
    /* A stream that starts in a later block (the picture size changes, say)
     * would be a new track, and the muxer has written its tracks. */
    if (late) {
      gchar *s = describe_stream (pad);

      post_error (app, "the recording has a new stream from a later block on "
          "(%s): an export cannot add a track to its file", s);
      g_free (s);
      return;
    }
    link_export_pad (app, pad);
  } else {
    GstElement *decodebin = add_element (app, "decodebin");

    if (!decodebin)
      return;
    g_signal_connect (decodebin, "pad-added", G_CALLBACK (on_decoded_pad),
        app);
    gst_element_sync_state_with_parent (decodebin);
    link_pad_to (app, pad, decodebin);
  }
}

static void
on_no_more_pads (GstElement * vantrel, gpointer data)
{
  App *app = data;

  (void) vantrel;
  g_mutex_lock (&app->lock);
  app->pads_complete = TRUE;
  g_mutex_unlock (&app->lock);
}

static void
release_held_pads (App * app)
{
  GPtrArray *held;

  g_mutex_lock (&app->lock);
  app->hold = FALSE;
  held = app->held;
  app->held = g_ptr_array_new_with_free_func (held_pad_free);
  g_mutex_unlock (&app->lock);
  for (guint i = 0; i < held->len; i++) {
    HeldPad *h = g_ptr_array_index (held, i);

    gst_pad_remove_probe (h->pad, h->probe);
  }
  g_ptr_array_free (held, TRUE);
}

/* TRUE once every held pad has a buffer waiting. */
static gboolean
all_pads_waiting (App * app)
{
  gboolean all = TRUE;

  g_mutex_lock (&app->lock);
  for (guint i = 0; i < app->held->len; i++)
    all &= ((HeldPad *) g_ptr_array_index (app->held, i))->waiting;
  g_mutex_unlock (&app->lock);
  return all;
}

static GstElement *
make_or_fail (App * app, const gchar * factory)
{
  GstElement *e = gst_element_factory_make (factory, NULL);

  if (!e)
    fail (app, EXIT_PIPELINE, "missing GStreamer element '%s'", factory);
  return e;
}

/* The end of the thumbnail chain: funnel ! textoverlay ! videoconvert !
 * appsink.  Every video stream comes into the funnel scaled to the tile: a
 * recording whose picture size changes has a stream per size, and the
 * frame at a time is on whichever of them plays there.  The label goes at
 * the bottom right (the recorder draws its time at the top left and the
 * block id at the bottom left). */
static gboolean
build_tile_chain (App * app)
{
  GstElement *funnel, *convert;
  GstCaps *caps;

  funnel = make_or_fail (app, "funnel");
  convert = make_or_fail (app, "videoconvert");
  app->appsink = make_or_fail (app, "appsink");
  if (!funnel || !convert || !app->appsink) {
    gst_clear_object (&funnel);
    gst_clear_object (&convert);
    gst_clear_object (&app->appsink);
    return FALSE;
  }
  app->overlay = gst_element_factory_make ("textoverlay", NULL);
  if (!app->overlay)
    g_printerr ("vantrel-play: warning: no textoverlay element (Debian "
        "package gstreamer1.0-x): the tiles have no time labels\n");

  caps = tile_caps ();
  g_object_set (app->appsink, "caps", caps, "sync", FALSE, "max-buffers", 1,
      "enable-last-sample", FALSE, NULL);
  gst_caps_unref (caps);
  if (app->overlay)
    g_object_set (app->overlay, "font-desc", "Sans Bold 9", "auto-resize",
        FALSE, "halignment", 2 /* right */ , "valignment", 1 /* bottom */ ,
        "shaded-background", TRUE, "xpad", 3, "ypad", 2, NULL);

  gst_bin_add_many (GST_BIN (app->pipeline), funnel, convert, app->appsink,
      NULL);
  if (app->overlay)
    gst_bin_add (GST_BIN (app->pipeline), app->overlay);
  if (!(app->overlay ? gst_element_link_many (funnel, app->overlay, convert,
              NULL) : gst_element_link (funnel, convert)) ||
      !gst_element_link (convert, app->appsink))
    return fail (app, EXIT_PIPELINE, "cannot build the thumbnail chain"),
        FALSE;
  app->tile_in = funnel;
  return TRUE;
}

static gboolean
build_pipeline (App * app)
{
  app->pipeline = gst_pipeline_new ("vantrel-play");
  app->vantrel = make_or_fail (app, "vantrel");
  if (!app->vantrel)
    return FALSE;
  gst_bin_add (GST_BIN (app->pipeline), app->vantrel);
  if (app->file)
    g_object_set (app->vantrel, "location", app->file, "num-replays",
        app->replays, NULL);
  else
    g_object_set (app->vantrel, "recording-id", app->recording, "disk-id",
        app->disk, "follow", app->follow, NULL);
  g_signal_connect (app->vantrel, "pad-added", G_CALLBACK (on_pad_added), app);
  g_signal_connect (app->vantrel, "no-more-pads", G_CALLBACK (on_no_more_pads),
      app);

  if (app->mode == MODE_EXPORT) {
    app->mux = make_or_fail (app, "matroskamux");
    app->out_sink = make_or_fail (app, "filesink");
    if (!app->mux || !app->out_sink) {
      gst_clear_object (&app->mux);
      gst_clear_object (&app->out_sink);
      return FALSE;
    }
    g_object_set (app->out_sink, "location", app->output, "sync", FALSE,
        "async", TRUE, NULL);
    g_object_set (app->mux, "writing-app", "vantrel-play", NULL);
    gst_bin_add_many (GST_BIN (app->pipeline), app->mux, app->out_sink, NULL);
    if (!gst_element_link (app->mux, app->out_sink))
      return fail (app, EXIT_PIPELINE, "cannot link the muxer"), FALSE;
  } else if (app->mode == MODE_THUMBNAILS) {
    if (!build_tile_chain (app))
      return FALSE;
  }
  return TRUE;
}

/* ------------------------------------------------------------------------
 * Waiting on the bus
 * ------------------------------------------------------------------------ */

/* An error on the bus ends the run: its text goes to stderr.  Errors of the
 * output file are the output's; everything else is the pipeline's. */
static void
handle_error (App * app, GstMessage * msg)
{
  GError *err = NULL;
  gchar *debug = NULL;
  gboolean output;

  gst_message_parse_error (msg, &err, &debug);
  output = app->out_sink && GST_MESSAGE_SRC (msg) == GST_OBJECT (app->out_sink);
  if (output) {
    fail (app, EXIT_OUTPUT, "cannot write %s: %s", app->output, err->message);
  } else if (GST_MESSAGE_SRC (msg) == GST_OBJECT (app->vantrel) &&
      (g_error_matches (err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ) ||
          g_error_matches (err, GST_RESOURCE_ERROR,
              GST_RESOURCE_ERROR_NOT_FOUND))) {
    gchar *id, *path;
    gboolean starting;

    g_mutex_lock (&app->lock);
    starting = !app->pads_complete;
    g_mutex_unlock (&app->lock);
    /* The element refused to start on the first file: a bad file, like
     * one this tool finds itself. */
    if (starting && find_unreadable_block (app, &id, &path)) {
      fail (app, EXIT_BAD_FILE, "block %s of recording '%s' is missing or "
          "unreadable: %s", id, app->recording, path);
      g_free (id);
      g_free (path);
    } else if (starting) {
      fail (app, EXIT_BAD_FILE, "%s", err->message);
    } else if (find_unreadable_block (app, &id, &path)) {
      /* Which block it was, when it is plain to see. */
      fail (app, EXIT_PIPELINE, "%s (block %s: %s)", err->message, id, path);
      g_free (id);
      g_free (path);
    } else {
      fail (app, EXIT_PIPELINE, "%s", err->message);
    }
  } else {
    fail (app, EXIT_PIPELINE, "%s", err->message);
  }
  g_error_free (err);
  g_free (debug);
}

/* Takes the messages that are on the bus now, or waits up to timeout_us for
 * one.  FALSE once an error was seen. */
static gboolean
poll_bus (App * app, GstBus * bus, gint64 timeout_us, gboolean * eos)
{
  GstMessage *msg;
  GstClockTime timeout = (GstClockTime) MAX (timeout_us, 0) * GST_USECOND;

  while ((msg = gst_bus_timed_pop_filtered (bus, timeout,
              (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS)))) {
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
      handle_error (app, msg);
    else if (eos)
      *eos = TRUE;
    gst_message_unref (msg);
    timeout = 0;
    if (app->exit_code != EXIT_OK)
      return FALSE;
  }
  return app->exit_code == EXIT_OK;
}

/* Waits until element has completed its state change (bounded). */
static gboolean
wait_settled (App * app, GstElement * element, gint64 wait_us,
    const gchar * what)
{
  GstBus *bus = gst_element_get_bus (app->pipeline);
  gint64 deadline = g_get_monotonic_time () + wait_us;
  gboolean ok = FALSE;

  for (;;) {
    GstStateChangeReturn ret = gst_element_get_state (element, NULL, NULL, 0);

    if (!poll_bus (app, bus, 0, NULL))
      break;
    if (ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL) {
      ok = TRUE;
      break;
    }
    if (ret == GST_STATE_CHANGE_FAILURE) {
      /* The reason, if any, follows on the bus. */
      poll_bus (app, bus, 200 * G_TIME_SPAN_MILLISECOND, NULL);
      fail_state_change (app, what);
      break;
    }
    if (interrupted) {
      fail (app, interrupted_code (), "interrupted");
      break;
    }
    if (g_get_monotonic_time () > deadline) {
      fail (app, EXIT_PIPELINE, "%s did not complete within %d s", what,
          (int) (wait_us / G_TIME_SPAN_SECOND));
      break;
    }
    if (!poll_bus (app, bus, 20 * G_TIME_SPAN_MILLISECOND, NULL))
      break;
  }
  gst_object_unref (bus);
  return ok;
}

static gboolean
set_state (App * app, GstState state, const gchar * what)
{
  if (gst_element_set_state (app->pipeline, state) ==
      GST_STATE_CHANGE_FAILURE) {
    GstBus *bus = gst_element_get_bus (app->pipeline);

    poll_bus (app, bus, 200 * G_TIME_SPAN_MILLISECOND, NULL);
    gst_object_unref (bus);
    return fail_state_change (app, what), FALSE;
  }
  return TRUE;
}

static gboolean
seek (App * app, GstSeekFlags flags, GstClockTime start, GstClockTime stop)
{
  /* Beyond twice the speed, key frames only: a decoder and a display keep
   * up with them at any rate. */
  if (fabs (app->rate) > 2.0)
    flags = (GstSeekFlags) ((flags & ~GST_SEEK_FLAG_ACCURATE) |
        GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS);
  GstEvent *event = gst_event_new_seek (app->rate, GST_FORMAT_TIME,
      (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | flags), GST_SEEK_TYPE_SET,
      (gint64) start, GST_SEEK_TYPE_SET,
      GST_CLOCK_TIME_IS_VALID (stop) ? (gint64) stop : -1);
  gchar *s = format_time (start);
  gboolean ok;

  /* Sent to the element itself: once, whatever the number of its pads. */
  ok = gst_element_send_event (app->vantrel, event);
  if (!ok)
    fail (app, EXIT_PIPELINE, "seek to %s refused", s);
  g_free (s);
  return ok;
}

/* ------------------------------------------------------------------------
 * Playing and exporting
 * ------------------------------------------------------------------------ */

/* Where playback is, in recording time.  The element knows what it has
 * handed on; backwards it hands on each group of frames from its key frame
 * forwards at once, so at any rate but 1 the sinks, which count on the
 * clock, tell it better. */
static gboolean
query_play_position (App * app, gint64 * pos)
{
  if (app->rate != 1.0 &&
      gst_element_query_position (app->pipeline, GST_FORMAT_TIME, pos) &&
      *pos >= 0)
    return TRUE;
  return gst_element_query_position (app->vantrel, GST_FORMAT_TIME, pos);
}

/* "TIME of TOTAL, block K of N", in place.  The element reads a little
 * ahead of what is shown: the time stays within what is played, and at the
 * end it is the end. */
static void
print_progress (App * app, GstClockTime total, GstClockTime end, gboolean done)
{
  gint64 pos = -1;
  gchar *p, *t, *line;

  gchar *r;

  if (done && app->rate < 0.0)
    pos = GST_CLOCK_TIME_IS_VALID (app->from) ? (gint64) app->from : 0;
  else if (done && GST_CLOCK_TIME_IS_VALID (end))
    pos = (gint64) end;
  else if (!query_play_position (app, &pos) || pos < 0)
    return;
  if (GST_CLOCK_TIME_IS_VALID (end) && (GstClockTime) pos > end)
    pos = (gint64) end;
  p = format_time ((GstClockTime) pos);
  t = format_time (total);
  r = app->rate != 1.0 ? g_strdup_printf (" at %gx", app->rate) : g_strdup ("");
  if (app->entry)
    line = g_strdup_printf ("%s of %s%s, block %u of %u", p, t, r,
        block_at (app, (GstClockTime) pos), app->n_blocks);
  else
    line = g_strdup_printf ("%s of %s%s", p, t, r);
  g_free (r);
  printf ("\r%-60s", line);
  fflush (stdout);
  g_free (line);
  g_free (p);
  g_free (t);
}

/* PLAYING until end-of-stream, an error, the deadline or a stall. */
static gboolean
run_to_end (App * app, GstClockTime total, GstClockTime end,
    GstClockTime length)
{
  GstBus *bus = gst_element_get_bus (app->pipeline);
  gint64 now = g_get_monotonic_time ();
  gint64 deadline = GST_CLOCK_TIME_IS_VALID (length) ?
      now + (gint64) (length / GST_USECOND) + END_MARGIN : G_MAXINT64;
  gint64 next_progress = now, last_move = now;
  gint64 last_pos = -1;
  gboolean eos = FALSE, printed = FALSE;

  while (!eos && app->exit_code == EXIT_OK) {
    if (!poll_bus (app, bus, 50 * G_TIME_SPAN_MILLISECOND, &eos))
      break;
    if (eos)
      break;
    now = g_get_monotonic_time ();
    if (interrupted) {
      fail (app, interrupted_code (), "interrupted");
      break;
    }
    if (now > deadline) {
      fail (app, EXIT_PIPELINE, "playback did not end in time");
      break;
    }
    /* Position and stall watch, every PROGRESS_INTERVAL. */
    if (now >= next_progress) {
      gint64 pos = -1;

      next_progress = now + PROGRESS_INTERVAL;
      if (query_play_position (app, &pos) && pos != last_pos) {
        last_pos = pos;
        last_move = now;
      } else if (now - last_move > STALL_LIMIT && !app->follow) {
        /* (Following, the wait for the next block is as long as the
         * recorder takes to close it.) */
        fail (app, EXIT_PIPELINE, "playback stalled");
        break;
      }
      if (app->progress) {
        print_progress (app, total, end, FALSE);
        printed = TRUE;
      }
    }
  }
  if (printed) {
    if (eos)
      print_progress (app, total, end, TRUE);
    printf ("\n");
    fflush (stdout);
  }
  gst_object_unref (bus);
  return eos && app->exit_code == EXIT_OK;
}

static gint64
pads_duration (App * app)
{
  GstIterator *it = gst_element_iterate_src_pads (app->vantrel);
  GValue v = G_VALUE_INIT;
  gint64 longest = -1;

  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    gint64 d = -1;

    if (gst_pad_query_duration (g_value_get_object (&v), GST_FORMAT_TIME, &d))
      longest = MAX (longest, d);
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
  return longest;
}

/* The length of the recording (from the index) or of the file (asked of
 * the element's pads, longest stream).  A short file may already be over
 * while the pipeline prerolls, and its demuxer starting again for a replay
 * knows no duration for a moment: it is asked again. */
static GstClockTime
query_duration (App * app)
{
  gint64 d = -1;

  if (app->entry)
    return recording_duration (app);
  for (int i = 0; i < 40 && d <= 0; i++) {
    if (i > 0)
      g_usleep (50 * 1000);
    d = pads_duration (app);
  }
  return d > 0 ? (GstClockTime) d : GST_CLOCK_TIME_NONE;
}

/* --from/--to against the duration; TRUE when they make a range. */
static gboolean
check_range (App * app, GstClockTime duration)
{
  if (GST_CLOCK_TIME_IS_VALID (duration) && GST_CLOCK_TIME_IS_VALID
      (app->from) && app->from >= duration) {
    gchar *f = format_time (app->from), *d = format_time (duration);

    fail (app, EXIT_USAGE, "--from %s is not before the end (%s)", f, d);
    g_free (f);
    g_free (d);
    return FALSE;
  }
  return TRUE;
}

/* Where an export can start: the last key frame at or before a time.  The
 * file that holds it (the block, or the file of --file) is read from the
 * index point before the time up to it. */
typedef struct
{
  GMutex lock;
  GstClockTime until;           /* file time */
  GstClockTime key;             /* the last key frame so far, file time */
  gboolean all_pads;
  GstElement *pipeline;
} KeyScan;

static void
key_scan_no_more_pads (GstElement * demuxer, gpointer data)
{
  KeyScan *scan = data;

  (void) demuxer;
  g_mutex_lock (&scan->lock);
  scan->all_pads = TRUE;
  g_mutex_unlock (&scan->lock);
}

static gboolean
key_scan_has_all_pads (KeyScan * scan)
{
  gboolean all;

  g_mutex_lock (&scan->lock);
  all = scan->all_pads;
  g_mutex_unlock (&scan->lock);
  return all;
}

static GstPadProbeReturn
key_scan_probe (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  KeyScan *scan = data;

  (void) pad;
  g_mutex_lock (&scan->lock);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);

    if (GST_BUFFER_PTS_IS_VALID (buf) && GST_BUFFER_PTS (buf) <= scan->until
        && !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT))
      scan->key = GST_BUFFER_PTS (buf);
  } else if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) ==
      GST_EVENT_FLUSH_STOP) {
    scan->key = GST_CLOCK_TIME_NONE;
  }
  g_mutex_unlock (&scan->lock);
  return GST_PAD_PROBE_OK;
}

static void
key_scan_pad (GstElement * demuxer, GstPad * pad, gpointer data)
{
  KeyScan *scan = data;
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  GstCaps *caps = gst_pad_get_current_caps (pad);
  GstPad *sinkpad;

  (void) demuxer;
  if (!sink)
    return;
  /* One streaming thread feeds every sink: none may hold up the state
   * change waiting for its first buffer. */
  g_object_set (sink, "sync", FALSE, "async", FALSE, NULL);
  gst_bin_add (GST_BIN (scan->pipeline), sink);
  gst_element_sync_state_with_parent (sink);
  sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
  if (caps && g_str_has_prefix (gst_structure_get_name
          (gst_caps_get_structure (caps, 0)), "video/"))
    gst_pad_add_probe (pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_EVENT_FLUSH), key_scan_probe, scan, NULL);
  if (caps)
    gst_caps_unref (caps);
}

/* The file time of the last key frame at or before file time t in path, or
 * NONE.  Bounded (three waits of 10 s: KEY_SCAN_WAIT); any trouble just
 * gives NONE. */
static GstClockTime
scan_key_frame (const gchar * path, GstClockTime t)
{
  KeyScan scan;
  GstElement *src, *demux;
  GstBus *bus;
  GstMessage *msg;
  GstClockTime key = GST_CLOCK_TIME_NONE;
  gint64 deadline;

  g_mutex_init (&scan.lock);
  scan.all_pads = FALSE;
  scan.until = t + FRAME_TIME_SLACK;
  scan.key = GST_CLOCK_TIME_NONE;
  scan.pipeline = gst_pipeline_new ("key-scan");
  src = gst_element_factory_make ("filesrc", NULL);
  demux = gst_element_factory_make ("matroskademux", NULL);
  if (!src || !demux) {
    gst_clear_object (&src);
    gst_clear_object (&demux);
    goto done;
  }
  g_object_set (src, "location", path, NULL);
  gst_bin_add_many (GST_BIN (scan.pipeline), src, demux, NULL);
  gst_element_link (src, demux);
  g_signal_connect (demux, "pad-added", G_CALLBACK (key_scan_pad), &scan);

  g_signal_connect (demux, "no-more-pads", G_CALLBACK (key_scan_no_more_pads),
      &scan);

  /* PAUSED once the demuxer has made its pads and their sinks preroll. */
  bus = gst_element_get_bus (scan.pipeline);
  gst_element_set_state (scan.pipeline, GST_STATE_PAUSED);
  deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  msg = NULL;
  while (!msg && !key_scan_has_all_pads (&scan) &&
      g_get_monotonic_time () < deadline)
    msg = gst_bus_timed_pop_filtered (bus, 10 * GST_MSECOND,
        GST_MESSAGE_ERROR);
  if (!msg && key_scan_has_all_pads (&scan) &&
      gst_element_get_state (scan.pipeline, NULL, NULL, 10 * GST_SECOND) ==
      GST_STATE_CHANGE_SUCCESS &&
      gst_element_seek (scan.pipeline, 1.0, GST_FORMAT_TIME, (GstSeekFlags)
          (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT |
              GST_SEEK_FLAG_SNAP_BEFORE), GST_SEEK_TYPE_SET, (gint64) t,
          GST_SEEK_TYPE_SET, (gint64) scan.until)) {
    gst_element_set_state (scan.pipeline, GST_STATE_PLAYING);
    msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    if (msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
      g_mutex_lock (&scan.lock);
      key = scan.key;
      g_mutex_unlock (&scan.lock);
    }
  }
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
done:
  gst_element_set_state (scan.pipeline, GST_STATE_NULL);
  gst_object_unref (scan.pipeline);
  g_mutex_clear (&scan.lock);
  return key;
}

/* The recording time of the last key frame at or before recording time t;
 * t itself when there is none to find (no video, t in a gap). */
static GstClockTime
key_frame_before (App * app, GstClockTime t)
{
  GstClockTime offset = 0, key;
  gchar *path;

  if (app->entry) {
    CairnBlockIter *iter =
        cairn_recording_block_iter_new_by_relative_time (app->entry, t);
    gchar *id = iter ? cairn_recording_block_iter_block_id (app->entry, iter,
        NULL) : NULL;
    gchar *prefix = id ? cairn_get_recording_block_filename (app->entry, id)
        : NULL;
    CairnTime start, stop;
    gint64 rec_start = (gint64) app->entry->start_sec * GST_SECOND +
        (gint64) app->entry->start_usec * GST_USECOND, block_start;

    path = prefix ? g_strconcat (prefix, ".mkv", NULL) : NULL;
    if (id && cairn_get_recording_block_times (app->entry, id, &start, &stop)) {
      block_start = (gint64) start.tv_sec * GST_SECOND +
          (gint64) start.tv_usec * GST_USECOND;
      offset = (GstClockTime) MAX (block_start - rec_start, 0);
    } else {
      g_clear_pointer (&path, g_free);
    }
    g_free (prefix);
    g_free (id);
    if (iter)
      cairn_recording_block_iter_free (app->entry, iter);
    if (!path || t < offset) {
      g_free (path);
      return t;
    }
  } else {
    path = g_strdup (app->file);
  }
  key = scan_key_frame (path, t - offset);
  g_free (path);
  return GST_CLOCK_TIME_IS_VALID (key) ? key + offset : t;
}

static gint
play_or_export (App * app)
{
  gboolean ranged = GST_CLOCK_TIME_IS_VALID (app->from) ||
      GST_CLOCK_TIME_IS_VALID (app->to) || app->rate != 1.0;
  GstClockTime duration, start, end, length;

  app->hold = ranged;
  /* The file sink creates the output when it starts. */
  app->output_started = app->mode == MODE_EXPORT;
  if (!set_state (app, GST_STATE_PAUSED, "starting"))
    return app->exit_code;
  /* Held pads keep the sinks from prerolling: only the element itself
   * settles before the seek. */
  if (!wait_settled (app, ranged ? app->vantrel : app->pipeline, PREROLL_WAIT,
          "starting"))
    return app->exit_code;

  duration = query_duration (app);
  if (!check_range (app, duration))
    return app->exit_code;
  start = GST_CLOCK_TIME_IS_VALID (app->from) ? app->from : 0;
  end = app->to;
  /* A followed recording ends when it is stopped, not at its length now. */
  if (GST_CLOCK_TIME_IS_VALID (duration) && !app->follow &&
      (!GST_CLOCK_TIME_IS_VALID (end) || end > duration))
    end = duration;

  if (ranged) {
    /* The streams have started once a buffer waits on each of them; one
     * that has nothing yet is not waited for longer than this. */
    gint64 until = g_get_monotonic_time () + 5 * G_TIME_SPAN_SECOND;
    GstBus *bus = gst_element_get_bus (app->pipeline);

    while (!all_pads_waiting (app) && g_get_monotonic_time () < until &&
        poll_bus (app, bus, 10 * G_TIME_SPAN_MILLISECOND, NULL));
    gst_object_unref (bus);
    if (app->exit_code != EXIT_OK)
      return app->exit_code;
  }
  if (ranged) {
    /* Without re-encoding a file can only start on a key frame: an export
     * starts at the last one at or before --from (the muxer drops what
     * comes before the segment start).  Playback decodes, so it starts
     * exactly at --from. */
    GstClockTime target = start;

    arm_watchdog (KEY_SCAN_WAIT + SEEK_WAIT + WATCHDOG_SLACK);
    if (app->mode == MODE_EXPORT && start > 0)
      target = key_frame_before (app, start);
    if (!seek (app, GST_SEEK_FLAG_ACCURATE, target, app->to))
      return app->exit_code;
    release_held_pads (app);
  }
  arm_watchdog (PREROLL_WAIT + WATCHDOG_SLACK);
  if (!wait_settled (app, app->pipeline, PREROLL_WAIT, "preroll"))
    return app->exit_code;

  length = GST_CLOCK_TIME_IS_VALID (end) && end > start ?
      (GstClockTime) ((double) (end - start) / fabs (app->rate)) *
      (GstClockTime) (app->replays + 1) : GST_CLOCK_TIME_NONE;
  /* Without a known length the stall watch is what ends a playback that
   * does not move. */
  arm_watchdog (GST_CLOCK_TIME_IS_VALID (length) ? (gint64) (length /
          GST_USECOND) + END_MARGIN + WATCHDOG_SLACK : G_MAXINT64);
  if (!set_state (app, GST_STATE_PLAYING, "playing"))
    return app->exit_code;
  /* With replays the file's time starts again: no end to hold it to. */
  if (!run_to_end (app, duration, app->replays ? GST_CLOCK_TIME_NONE : end,
          length))
    return app->exit_code;

  if (app->mode == MODE_EXPORT) {
    GstClockTime first;
    gchar *s, *e;

    g_mutex_lock (&app->lock);
    first = app->export_start;
    g_mutex_unlock (&app->lock);
    if (!GST_CLOCK_TIME_IS_VALID (first))
      first = start;
    s = format_time (first);
    e = format_time (end);
    if (app->replays > 0)
      printf ("exported %s - %s, %d times, to %s\n", s, e, app->replays + 1,
          app->output);
    else
      printf ("exported %s - %s to %s\n", s, e, app->output);
    g_free (s);
    g_free (e);
  }
  return EXIT_OK;
}

/* ------------------------------------------------------------------------
 * Thumbnails
 * ------------------------------------------------------------------------ */

/* Seeks to t and takes the frame the tile chain prerolls on; its recording
 * time goes to *frame_time. */
static GstSample *
grab_frame (App * app, GstClockTime t, GstClockTime * frame_time)
{
  GstSample *sample = NULL;
  GstBuffer *buf;
  const GstSegment *seg;

  arm_watchdog (SEEK_WAIT + TILE_WAIT + WATCHDOG_SLACK);
  if (!seek (app, GST_SEEK_FLAG_ACCURATE, t, GST_CLOCK_TIME_NONE))
    return NULL;
  if (!wait_settled (app, app->pipeline, TILE_WAIT, "the seek"))
    return NULL;
  g_signal_emit_by_name (app->appsink, "try-pull-preroll",
      (GstClockTime) (2 * GST_SECOND), &sample);
  if (!sample) {
    gchar *s = format_time (t);

    fail (app, EXIT_PIPELINE, "no video frame at %s", s);
    g_free (s);
    return NULL;
  }
  buf = gst_sample_get_buffer (sample);
  seg = gst_sample_get_segment (sample);
  *frame_time = t;
  if (buf && seg && GST_BUFFER_PTS_IS_VALID (buf)) {
    guint64 st;

    if (gst_segment_to_stream_time_full (seg, GST_FORMAT_TIME,
            GST_BUFFER_PTS (buf), &st) > 0)
      *frame_time = st;
  }
  return sample;
}

static void
set_label (App * app, GstClockTime t)
{
  gchar *s;

  if (!app->overlay)
    return;
  s = format_time (t);
  g_object_set (app->overlay, "text", s, NULL);
  g_free (s);
}

static void
blit_tile (guint8 * sheet, gsize sheet_stride, guint index, GstSample * sample)
{
  GstBuffer *buf = gst_sample_get_buffer (sample);
  gsize stride = GST_ROUND_UP_4 (TILE_W * 3);
  guint col = index % SHEET_COLUMNS, row = index / SHEET_COLUMNS;
  GstMapInfo map;

  if (!buf || !gst_buffer_map (buf, &map, GST_MAP_READ))
    return;
  if (map.size >= stride * TILE_H) {
    for (guint y = 0; y < TILE_H; y++)
      memcpy (sheet + (row * TILE_H + y) * sheet_stride + col * TILE_W * 3,
          map.data + y * stride, TILE_W * 3);
  }
  gst_buffer_unmap (buf, &map);
}

/* Writes the RGB sheet as PNG through appsrc ! videoconvert ! pngenc !
 * filesink. */
static gint
write_png (App * app, guint8 * pixels, gsize size, gint width, gint height)
{
  GstElement *pipeline = gst_pipeline_new ("sheet");
  GstElement *src = make_or_fail (app, "appsrc");
  GstElement *convert = make_or_fail (app, "videoconvert");
  GstElement *enc = make_or_fail (app, "pngenc");
  GstElement *sink = make_or_fail (app, "filesink");
  GstCaps *caps;
  GstBuffer *buf;
  GstFlowReturn flow;
  GstBus *bus;
  GstMessage *msg;

  if (!src || !convert || !enc || !sink) {
    gst_clear_object (&src);
    gst_clear_object (&convert);
    gst_clear_object (&enc);
    gst_clear_object (&sink);
    gst_object_unref (pipeline);
    g_free (pixels);
    return app->exit_code;
  }
  caps = gst_caps_new_simple ("video/x-raw", "format", G_TYPE_STRING, "RGB",
      "width", G_TYPE_INT, width, "height", G_TYPE_INT, height,
      "framerate", GST_TYPE_FRACTION, 0, 1, "pixel-aspect-ratio",
      GST_TYPE_FRACTION, 1, 1, NULL);
  g_object_set (src, "caps", caps, "format", GST_FORMAT_TIME, NULL);
  gst_caps_unref (caps);
  g_object_set (sink, "location", app->output, NULL);
  gst_bin_add_many (GST_BIN (pipeline), src, convert, enc, sink, NULL);
  gst_element_link_many (src, convert, enc, sink, NULL);
  app->out_sink = sink;
  app->output_started = TRUE;

  buf = gst_buffer_new_wrapped (pixels, size);
  GST_BUFFER_PTS (buf) = 0;
  GST_BUFFER_DURATION (buf) = GST_SECOND;

  bus = gst_element_get_bus (pipeline);
  if (gst_element_set_state (pipeline, GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE) {
    msg = gst_bus_timed_pop_filtered (bus, 200 * GST_MSECOND,
        GST_MESSAGE_ERROR);
    if (msg) {
      handle_error (app, msg);
      gst_message_unref (msg);
    }
    fail (app, EXIT_OUTPUT, "cannot write %s", app->output);
    gst_buffer_unref (buf);
  } else {
    g_signal_emit_by_name (src, "push-buffer", buf, &flow);
    gst_buffer_unref (buf);
    g_signal_emit_by_name (src, "end-of-stream", &flow);
    msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_ERROR | GST_MESSAGE_EOS));
    if (!msg)
      fail (app, EXIT_OUTPUT, "writing %s did not complete", app->output);
    else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
      handle_error (app, msg);
    if (msg)
      gst_message_unref (msg);
  }
  gst_object_unref (bus);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  app->out_sink = NULL;
  return app->exit_code;
}

static gint
thumbnails (App * app)
{
  GstClockTime duration, start, end;
  guint n, cols, rows;
  gsize stride;
  guint8 *sheet;
  gint width, height;
  gboolean has_video;

  if (!set_state (app, GST_STATE_PAUSED, "starting") ||
      !wait_settled (app, app->pipeline, PREROLL_WAIT, "starting"))
    return app->exit_code;
  g_mutex_lock (&app->lock);
  has_video = app->have_video;
  g_mutex_unlock (&app->lock);
  if (!has_video)
    return fail (app, EXIT_PIPELINE, "there is no video to take frames of");

  duration = query_duration (app);
  if (!GST_CLOCK_TIME_IS_VALID (duration))
    return fail (app, EXIT_PIPELINE, "the duration is unknown");
  if (!check_range (app, duration))
    return app->exit_code;
  start = GST_CLOCK_TIME_IS_VALID (app->from) ? app->from : 0;
  end = GST_CLOCK_TIME_IS_VALID (app->to) && app->to < duration ? app->to :
      duration;
  n = (guint) ((end - start + app->every - 1) / app->every);
  if (n > MAX_TILES)
    return fail (app, EXIT_USAGE, "--every gives %u frames, more than %d",
        n, MAX_TILES);

  cols = MIN (n, SHEET_COLUMNS);
  rows = (n + SHEET_COLUMNS - 1) / SHEET_COLUMNS;
  width = (gint) cols * TILE_W;
  height = (gint) rows * TILE_H;
  stride = GST_ROUND_UP_4 ((gsize) width * 3);
  /* Cells without a frame stay dark grey. */
  sheet = g_malloc (stride * (gsize) height);
  memset (sheet, 0x20, stride * (gsize) height);

  for (guint i = 0; i < n; i++) {
    GstClockTime t = start + i * app->every, got = t, target;
    GstSample *sample;

    if (app->progress) {
      gchar *s = format_time (t);

      printf ("\rframe %u of %u (%s)   ", i + 1, n, s);
      fflush (stdout);
      g_free (s);
    }
    /* Matroska times are rounded (to the millisecond by default) while
     * frame durations are not: the frame before t may seem to reach just
     * past t and would be taken as the frame at t.  A millisecond later is
     * inside the frame that starts at t. */
    target = t + FRAME_TIME_SLACK < end ? t + FRAME_TIME_SLACK : t;

    set_label (app, t);
    sample = grab_frame (app, target, &got);
    /* A time in a gap between blocks shows the first frame after it:
     * labelled with that frame's time. */
    if (sample && app->overlay && (got > t ? got - t : t - got) >
        40 * GST_MSECOND) {
      gst_sample_unref (sample);
      set_label (app, got);
      sample = grab_frame (app, target, &got);
    }
    if (!sample) {
      g_free (sheet);
      if (app->progress)
        printf ("\n");
      return app->exit_code;
    }
    blit_tile (sheet, stride, i, sample);
    gst_sample_unref (sample);
    if (interrupted) {
      g_free (sheet);
      return fail (app, interrupted_code (), "interrupted");
    }
  }
  if (app->progress)
    printf ("\n");
  gst_element_set_state (app->pipeline, GST_STATE_NULL);

  arm_watchdog (30 * G_TIME_SPAN_SECOND + WATCHDOG_SLACK);
  if (write_png (app, sheet, stride * (gsize) height, width, height) != EXIT_OK)
    return app->exit_code;
  printf ("wrote %u frames (%u x %u tiles of %dx%d) to %s\n", n, cols, rows,
      TILE_W, TILE_H, app->output);
  return EXIT_OK;
}

/* ------------------------------------------------------------------------
 * Arguments
 * ------------------------------------------------------------------------ */

static const gchar *description =
    "Plays a recording of the recording index (or one Matroska file) to the\n"
    "screen and speakers, exports it without re-encoding, or makes a\n"
    "contact sheet of its frames.  Times are recording time: SECONDS[.FRAC]\n"
    "or H:MM:SS[.FRAC] from the start of the recording.\n"
    "\n"
    "  --from/--to       play (or export, or take frames of) this range only;\n"
    "                    playback ends at --to (not with --replays)\n"
    "  --follow          a recording still being made: play on as blocks are\n"
    "                    added, end when the recording is stopped\n"
    "  --rate R          play at rate R: 2, 8, 64 ... forwards, -1, -8 ...\n"
    "                    backwards (from --to or the end back to --from or\n"
    "                    the start); beyond 2x only key frames are shown\n"
    "  --export OUT.mkv  write the recording (or the range) as one Matroska\n"
    "                    file, timestamps from 0, as fast as possible; without\n"
    "                    re-encoding a file can only start on a key frame, so\n"
    "                    an export starts at the last key frame at or before\n"
    "                    --from (printed: \"exported START - END to OUT\")\n"
    "  --thumbnails OUT.png --every S\n"
    "                    one PNG of frames at recording times 0, S, 2S, ...\n"
    "                    (from --from, before --to or the end), " G_STRINGIFY
    (TILE_W) "x" G_STRINGIFY (TILE_H) "\n"
    "                    tiles labelled with their time, " G_STRINGIFY
    (SHEET_COLUMNS) " to a row\n"
    "\n"
    "On a terminal a progress line shows the recording time, the total and\n"
    "the block being played.  Recordings are looked up under $CAIRN_ROOT.\n"
    "\n"
    "Examples:\n"
    "  vantrel-play --recording cam1-0815\n"
    "  vantrel-play --recording cam1-0815 --disk disk0 --from 0:01:30 --to 0:02:00\n"
    "  vantrel-play --file /srv/clip.mkv --replays 2 --headless\n"
    "  vantrel-play --recording cam1-0815 --from 90 --to 120.5 --export clip.mkv\n"
    "  vantrel-play --recording cam1-0815 --thumbnails sheet.png --every 10\n"
    "\n"
    "Exit status:\n"
    "  0    done\n"
    "  2    bad usage or arguments (bad time, --from not before --to or the\n"
    "       end, conflicting options)\n"
    "  3    unknown recording\n"
    "  4    the file is missing or unreadable (--file, or the first block\n"
    "       file of the recording)\n"
    "  5    an error from the pipeline (its text is printed), or it did not\n"
    "       finish in time\n"
    "  6    the export or thumbnail file cannot be written\n"
    "  130  interrupted (SIGINT; 143 for SIGTERM)";

static gboolean
output_writable (App * app)
{
  gchar *dir;
  gboolean ok;

  if (g_file_test (app->output, G_FILE_TEST_IS_DIR))
    return fail (app, EXIT_OUTPUT, "cannot write %s: it is a directory",
        app->output), FALSE;
  dir = g_path_get_dirname (app->output);
  ok = g_file_test (dir, G_FILE_TEST_IS_DIR) && g_access (dir, W_OK) == 0;
  if (!ok)
    fail (app, EXIT_OUTPUT, "cannot write %s: %s", app->output,
        g_file_test (dir, G_FILE_TEST_IS_DIR) ? g_strerror (errno) :
        "no such directory");
  g_free (dir);
  return ok;
}

/* ------------------------------------------------------------------------
 * Teardown
 * ------------------------------------------------------------------------ */

/* Everything downstream of the element stops first: a stream thread of
 * the element that still pushes into a full queue (its end-of-stream after
 * a failed block load, while holding the element's state lock) is released
 * by the flushing pads, instead of waiting for sinks that wait for preroll.
 * Whatever still hangs is cut short by the watchdog. */
static void
teardown (App * app)
{
  GstIterator *it;
  GValue v = G_VALUE_INIT;
  GPtrArray *elements = g_ptr_array_new_with_free_func (gst_object_unref);

  arm_watchdog (TEARDOWN_WAIT);

  it = gst_bin_iterate_sorted (GST_BIN (app->pipeline));
  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    GstElement *e = g_value_get_object (&v);

    if (e != app->vantrel)
      g_ptr_array_add (elements, gst_object_ref (e));
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
  for (guint i = 0; i < elements->len; i++)
    gst_element_set_state (g_ptr_array_index (elements, i), GST_STATE_NULL);
  g_ptr_array_free (elements, TRUE);

  gst_element_set_state (app->pipeline, GST_STATE_NULL);
  gst_object_unref (app->pipeline);
  app->pipeline = NULL;
}

static gint
parse_args (App * app, int *argc, char ***argv)
{
  gchar *from = NULL, *to = NULL, *every = NULL, *export_path = NULL,
      *thumbs = NULL;
  GOptionEntry entries[] = {
    {"recording", 'r', 0, G_OPTION_ARG_STRING, &app->recording,
        "Recording to play", "R"},
    {"disk", 'd', 0, G_OPTION_ARG_STRING, &app->disk,
        "Disk of the recording (default: every disk, in name order)", "D"},
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &app->file,
        "One Matroska file to play instead", "F"},
    {"replays", 0, 0, G_OPTION_ARG_INT, &app->replays,
        "With --file: play it N more times (0-256)", "N"},
    {"headless", 0, 0, G_OPTION_ARG_NONE, &app->headless,
        "No window and no sound: fakesinks, in real time", NULL},
    {"from", 0, 0, G_OPTION_ARG_STRING, &from, "Start at recording time T",
        "T"},
    {"to", 0, 0, G_OPTION_ARG_STRING, &to, "End at recording time T", "T"},
    {"follow", 0, 0, G_OPTION_ARG_NONE, &app->follow,
        "With --recording: play on while the recording grows, to its stop",
        NULL},
    {"rate", 0, 0, G_OPTION_ARG_DOUBLE, &app->rate,
        "Play at rate R (negative: backwards; beyond 2x key frames only)", "R"},
    {"export", 'o', 0, G_OPTION_ARG_FILENAME, &export_path,
        "Write a Matroska file instead of playing", "OUT.mkv"},
    {"thumbnails", 't', 0, G_OPTION_ARG_FILENAME, &thumbs,
        "Write a PNG contact sheet instead of playing", "OUT.png"},
    {"every", 0, 0, G_OPTION_ARG_STRING, &every,
        "With --thumbnails: a frame every S seconds", "S"},
    {NULL}
  };
  GOptionContext *ctx = g_option_context_new ("- play a recording");
  GError *err = NULL;
  gint ret = EXIT_OK;

  g_option_context_add_main_entries (ctx, entries, NULL);
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  g_option_context_set_description (ctx, description);
  if (!g_option_context_parse (ctx, argc, argv, &err)) {
    ret = fail (app, EXIT_USAGE, "%s (see --help)", err->message);
    g_error_free (err);
    goto out;
  }
  if (*argc > 1) {
    ret = fail (app, EXIT_USAGE, "unexpected argument '%s' (see --help)",
        (*argv)[1]);
    goto out;
  }
  if (!app->recording == !app->file) {
    ret = fail (app, EXIT_USAGE, "give either --recording or --file "
        "(see --help)");
    goto out;
  }
  if (app->recording && !*app->recording) {
    ret = fail (app, EXIT_USAGE, "empty --recording");
    goto out;
  }
  if (app->disk && !app->recording) {
    ret = fail (app, EXIT_USAGE, "--disk goes with --recording");
    goto out;
  }
  if (app->replays < 0 || app->replays > 256) {
    ret = fail (app, EXIT_USAGE, "--replays %d is not within 0-256",
        app->replays);
    goto out;
  }
  if (app->replays > 0 && !app->file) {
    ret = fail (app, EXIT_USAGE, "--replays goes with --file");
    goto out;
  }
  if (from && !parse_time (from, &app->from)) {
    ret = fail (app, EXIT_USAGE, "bad time for --from: '%s' (SECONDS[.FRAC] "
        "or H:MM:SS[.FRAC])", from);
    goto out;
  }
  if (to && !parse_time (to, &app->to)) {
    ret = fail (app, EXIT_USAGE, "bad time for --to: '%s' (SECONDS[.FRAC] "
        "or H:MM:SS[.FRAC])", to);
    goto out;
  }
  if (from && to && app->from >= app->to) {
    ret = fail (app, EXIT_USAGE, "--from %s is not before --to %s", from, to);
    goto out;
  }
  if (app->replays > 0 && (from || to)) {
    /* A seek in a file ends its replays. */
    ret = fail (app, EXIT_USAGE, "--replays cannot be combined with "
        "--from or --to");
    goto out;
  }
  if (app->rate == 0.0 || !isfinite (app->rate) || fabs (app->rate) > 256.0) {
    ret = fail (app, EXIT_USAGE, "--rate %g is not a rate (non-zero, at most "
        "256 either way)", app->rate);
    goto out;
  }
  if (app->rate != 1.0 && (export_path || thumbs)) {
    ret = fail (app, EXIT_USAGE, "--rate goes with playback, not with "
        "--export or --thumbnails");
    goto out;
  }
  if (app->follow && (!app->recording || thumbs)) {
    ret = fail (app, EXIT_USAGE, "--follow goes with --recording, not with "
        "--thumbnails");
    goto out;
  }
  if (app->rate != 1.0 && app->replays > 0) {
    /* A seek in a file ends its replays. */
    ret = fail (app, EXIT_USAGE, "--replays cannot be combined with --rate");
    goto out;
  }
  if (export_path && thumbs) {
    ret = fail (app, EXIT_USAGE, "--export and --thumbnails exclude each "
        "other");
    goto out;
  }
  if (every && !thumbs) {
    ret = fail (app, EXIT_USAGE, "--every goes with --thumbnails");
    goto out;
  }
  if (thumbs) {
    if (!every) {
      ret = fail (app, EXIT_USAGE, "--thumbnails needs --every");
      goto out;
    }
    if (!parse_time (every, &app->every) || app->every == 0) {
      ret = fail (app, EXIT_USAGE, "bad interval for --every: '%s' (SECONDS"
          "[.FRAC] > 0)", every);
      goto out;
    }
    app->mode = MODE_THUMBNAILS;
    app->output = g_strdup (thumbs);
  } else if (export_path) {
    app->mode = MODE_EXPORT;
    app->output = g_strdup (export_path);
  }

out:
  g_free (from);
  g_free (to);
  g_free (every);
  g_free (export_path);
  g_free (thumbs);
  g_option_context_free (ctx);
  return ret;
}

/* The source: the recording in the index, or a readable file. */
static gint
check_source (App * app)
{
  if (app->recording) {
    app->entry = cairn_get_recording (app->recording, app->disk);
    if (!app->entry) {
      if (app->disk)
        return fail (app, EXIT_UNKNOWN_RECORDING, "unknown recording '%s' on "
            "disk '%s'", app->recording, app->disk);
      return fail (app, EXIT_UNKNOWN_RECORDING, "unknown recording '%s'",
          app->recording);
    }
    app->n_blocks = count_blocks (app->entry);
    if (app->n_blocks == 0)
      return fail (app, EXIT_UNKNOWN_RECORDING, "recording '%s' has no "
          "blocks", app->recording);
  } else {
    gchar *abs;
    FILE *f;

    if (!g_file_test (app->file, G_FILE_TEST_EXISTS))
      return fail (app, EXIT_BAD_FILE, "%s: no such file", app->file);
    if (!g_file_test (app->file, G_FILE_TEST_IS_REGULAR))
      return fail (app, EXIT_BAD_FILE, "%s: not a regular file", app->file);
    f = g_fopen (app->file, "rb");
    if (!f)
      return fail (app, EXIT_BAD_FILE, "%s: %s", app->file,
          g_strerror (errno));
    fclose (f);
    abs = g_canonicalize_filename (app->file, NULL);
    g_free (app->file);
    app->file = abs;
  }
  return EXIT_OK;
}

int
main (int argc, char **argv)
{
  App app_storage = { 0 }, *app = &app_storage;
  gint ret;

  app->from = app->to = GST_CLOCK_TIME_NONE;
  app->rate = 1.0;
  app->export_start = GST_CLOCK_TIME_NONE;
  g_mutex_init (&app->lock);
  g_mutex_init (&app->out_lock);
  app->held = g_ptr_array_new_with_free_func (held_pad_free);

  ret = parse_args (app, &argc, &argv);
  if (ret == EXIT_OK && !gst_is_initialized ())
    gst_init (NULL, NULL);
  if (ret == EXIT_OK)
    ret = check_source (app);
  if (ret == EXIT_OK && app->output && !output_writable (app))
    ret = app->exit_code;
  if (ret == EXIT_OK) {
    struct sigaction sa;

    /* The first signal ends the run cleanly, a second one at once. */
    memset (&sa, 0, sizeof sa);
    sa.sa_handler = on_signal;
    sa.sa_flags = SA_RESETHAND;
    sigaction (SIGINT, &sa, NULL);
    sigaction (SIGTERM, &sa, NULL);
    app->progress = isatty (STDOUT_FILENO);

    g_thread_unref (g_thread_new ("watchdog", watchdog_thread, app));
    arm_watchdog (PREROLL_WAIT + WATCHDOG_SLACK);
    if (build_pipeline (app))
      ret = app->mode == MODE_THUMBNAILS ? thumbnails (app) :
          play_or_export (app);
    else
      ret = app->exit_code ? app->exit_code : EXIT_PIPELINE;
    /* The first error decides. */
    if (app->exit_code != EXIT_OK)
      ret = app->exit_code;
  }

  if (app->pipeline) {
    release_held_pads (app);
    teardown (app);
  }
  /* No half-written output stays behind. */
  if (ret != EXIT_OK && app->output_started && app->output)
    g_unlink (app->output);
  if (app->entry)
    g_object_unref (app->entry);
  g_ptr_array_free (app->held, TRUE);
  g_mutex_clear (&app->lock);
  g_mutex_clear (&app->out_lock);
  g_free (app->recording);
  g_free (app->disk);
  g_free (app->file);
  g_free (app->output);
  return ret;
}
