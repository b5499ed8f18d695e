/* vantrel-bench: how the vantrel element performs next to splitmuxsrc over
 * the same block files and next to the bare chain
 * "filesrc ! matroskademux ! fakesink", on recordings of 2 s blocks made by
 * cairn-record (bench/run.sh makes them and runs everything).
 *
 *   vantrel-bench report --root DIR [--disk D] [options]
 *       runs every measurement, each in child processes of its own, and
 *       prints the tables: medians over runs, each figure with its ratio to
 *       the baseline measured in the same run.  The recordings must be
 *       DIR/D/bN for N in --sizes (cairn-record --clone, 2 s blocks), and
 *       optionally "long" (one block of 200 s) and "single" (one block as
 *       long as the boundary measurement's recording).
 *
 * One measurement, printed as "RESULT key=value ..." lines:
 *   vantrel-bench throughput --mode M --recording R [--loops N]
 *       plays the whole recording into fakesink sync=false: frames, wall
 *       time, frames/s.  M = vantrel; vantrel-file (location mode on the
 *       first block file); splitmuxsrc; bare-new (a new bare pipeline per
 *       block file); bare-reuse (one bare pipeline, taken to NULL and given
 *       the next location); bare-queue (bare-reuse with the element's
 *       multiqueue ! identity in front of the sink).
 *   vantrel-bench preroll --mode M --recording R
 *       M = vantrel | splitmuxsrc | bare (the first block file only):
 *       NULL -> PAUSED until the sinks have prerolled, then VmHWM, open file
 *       descriptors and threads of the process.
 *   vantrel-bench stall --mode M --recording R
 *       M = vantrel | splitmuxsrc | bare (the first block file only): plays
 *       in PLAYING into fakesink sync=true and logs every video buffer's
 *       arrival: late buffers and the largest extra gaps, at block
 *       boundaries and elsewhere.
 *   vantrel-bench seek --mode M --recording R
 *       M = vantrel | splitmuxsrc: flushing accurate seeks in PAUSED, inside
 *       the loaded block and into other blocks; M = bare: the preroll time
 *       of the first block file, and seeks inside it.
 *   vantrel-bench seek-playing --mode M --recording R
 *       the same seeks with the pipeline PLAYING into fakesink sync=true,
 *       targets in the first 45 % of a block (the element's queue reads
 *       about a second ahead, so the loaded block stays the one sought);
 *       M = bare also measures the preroll of the first block file.
 *   vantrel-bench rate --mode M --recording R [--rate X]
 *       M = vantrel | splitmuxsrc: prerolls, seeks (flushing, accurate)
 *       to 0 with rate X (default 2), plays into fakesink sync=true until
 *       end-of-stream: wall time from the seek, frames, the rates of the
 *       segments that reached the sink.  A negative X plays backwards
 *       (stop SET -1, the end); --trick key-units adds TRICKMODE |
 *       TRICKMODE_KEY_UNITS to the seek.  With either, also the delta
 *       frames, repeated frames and the order of the blocks that reached
 *       the sink (report section "trick": 8x and 64x key units, and -1).
 *
 * Every wait is bounded.  A seek that does not return within 20 s ends its
 * process with what was measured so far and a "kind=hang" result; any
 * measurement process ends itself with SIGALRM after --watchdog seconds.
 */
#include <gst/gst.h>

#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <vector>

/* ------------------------------------------------------------------------
 * Options
 * ------------------------------------------------------------------------ */

static gchar *opt_root = NULL;
static gchar *opt_disk = NULL;
static gchar *opt_recording = NULL;
static gchar *opt_mode = NULL;
static gchar *opt_sizes = NULL;
static gint opt_reps = 5;
static gint opt_reps_large = 3;
static gint opt_preroll_reps = 5;
static gint opt_stall_runs = 3;
static gint opt_seek_runs = 3;
static gint opt_seeks = 50;
static gint opt_splitmux_max = 1000;
static gint opt_stall_blocks = 10;
static gint opt_seek_blocks = 100;
static gint opt_watchdog = 900;
static gint opt_seed = 20110313;
static gint opt_loops = 1;
static gchar *opt_sections = NULL;
static gchar *opt_single = NULL;
static gchar *opt_long = NULL;
static gdouble opt_block_seconds = 2.0;
static gdouble opt_rate = 2.0;
static gint opt_rate_blocks = 100;
static gint opt_rate_runs = 3;
static gchar *opt_trick = NULL;
static gint opt_trick_runs = 3;
static gint opt_reverse_runs = 1;

static GOptionEntry option_entries[] = {
  {"root", 0, 0, G_OPTION_ARG_FILENAME, &opt_root,
      "Root directory of the recordings (CAIRN_ROOT)", "DIR"},
  {"disk", 0, 0, G_OPTION_ARG_STRING, &opt_disk,
      "Disk id of the recordings (default: bench)", "D"},
  {"recording", 0, 0, G_OPTION_ARG_STRING, &opt_recording,
      "Recording id (one measurement)", "R"},
  {"mode", 0, 0, G_OPTION_ARG_STRING, &opt_mode,
      "vantrel, vantrel-file, splitmuxsrc, bare, bare-new, bare-reuse or "
      "bare-queue", "M"},
  {"sizes", 0, 0, G_OPTION_ARG_STRING, &opt_sizes,
      "Block counts of the recordings bN (default: 10,100,1000,10000)",
      "LIST"},
  {"reps", 0, 0, G_OPTION_ARG_INT, &opt_reps,
      "Throughput runs per configuration (default 5)", "N"},
  {"reps-large", 0, 0, G_OPTION_ARG_INT, &opt_reps_large,
      "Throughput runs for 10 000 blocks and more (default 3)", "N"},
  {"preroll-reps", 0, 0, G_OPTION_ARG_INT, &opt_preroll_reps,
      "Preroll runs (fresh processes) per configuration (default 5)", "N"},
  {"stall-runs", 0, 0, G_OPTION_ARG_INT, &opt_stall_runs,
      "Runs of the block boundary measurement (default 3)", "N"},
  {"seek-runs", 0, 0, G_OPTION_ARG_INT, &opt_seek_runs,
      "Runs of the seek measurement (default 3)", "N"},
  {"seeks", 0, 0, G_OPTION_ARG_INT, &opt_seeks,
      "Seeks of each kind per run (default 50)", "N"},
  {"splitmux-max", 0, 0, G_OPTION_ARG_INT, &opt_splitmux_max,
      "Largest block count given to splitmuxsrc (default 1000)", "N"},
  {"stall-blocks", 0, 0, G_OPTION_ARG_INT, &opt_stall_blocks,
      "Recording (block count) for the boundary measurement (default 10)",
      "N"},
  {"seek-blocks", 0, 0, G_OPTION_ARG_INT, &opt_seek_blocks,
      "Recording (block count) for the seek measurement (default 100)", "N"},
  {"block-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &opt_block_seconds,
      "Duration of a block (default 2)", "S"},
  {"watchdog", 0, 0, G_OPTION_ARG_INT, &opt_watchdog,
      "A measurement process ends itself after this many seconds "
      "(default 900)", "S"},
  {"rate", 0, 0, G_OPTION_ARG_DOUBLE, &opt_rate,
      "rate: the playback rate (default 2)", "X"},
  {"rate-blocks", 0, 0, G_OPTION_ARG_INT, &opt_rate_blocks,
      "Recording (block count) for the play at a rate (default 100)", "N"},
  {"rate-runs", 0, 0, G_OPTION_ARG_INT, &opt_rate_runs,
      "Runs of the play at a rate, per source (default 3)", "N"},
  {"trick", 0, 0, G_OPTION_ARG_STRING, &opt_trick,
      "rate: key-units adds GST_SEEK_FLAG_TRICKMODE | "
      "GST_SEEK_FLAG_TRICKMODE_KEY_UNITS to the seek (default: none)", "T"},
  {"trick-runs", 0, 0, G_OPTION_ARG_INT, &opt_trick_runs,
      "Runs of each key-frame trick mode play, per source (default 3)", "N"},
  {"reverse-runs", 0, 0, G_OPTION_ARG_INT, &opt_reverse_runs,
      "Runs of the reverse play at rate -1, per source (default 1: it takes "
      "the media's duration)", "N"},
  {"seed", 0, 0, G_OPTION_ARG_INT, &opt_seed,
      "Seed of the seek targets", "N"},
  {"sections", 0, 0, G_OPTION_ARG_STRING, &opt_sections,
      "report: the measurements to run (default: "
      "throughput,preroll,stall,seek,seek-playing,rate,trick)", "LIST"},
  {"single", 0, 0, G_OPTION_ARG_STRING, &opt_single,
      "report: a recording of one block as long as the boundary "
      "measurement's, played by the bare chain (default: single, if it "
      "exists)", "R"},
  {"loops", 0, 0, G_OPTION_ARG_INT, &opt_loops,
      "throughput: play the recording this many times (default 1)", "N"},
  {"long", 0, 0, G_OPTION_ARG_STRING, &opt_long,
      "report: a recording of one long block, for the cost per buffer "
      "(default: long, if it exists)", "R"},
  {NULL, 0, 0, G_OPTION_ARG_NONE, NULL, NULL, NULL}
};

/* ------------------------------------------------------------------------
 * Small helpers
 * ------------------------------------------------------------------------ */

static GstClockTime
now_ns (void)
{
  return gst_util_get_timestamp ();
}

static double
ns_to_ms (double ns)
{
  return ns / 1e6;
}

static double
median (std::vector<double> v)
{
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  size_t n = v.size ();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* The smallest value that at least 95 % of the values do not exceed. */
static double
percentile95 (std::vector<double> v)
{
  if (v.empty ())
    return NAN;
  std::sort (v.begin (), v.end ());
  size_t k = (size_t) std::ceil (0.95 * v.size ());
  return v[k > 0 ? k - 1 : 0];
}

/* Entries of a directory under /proc, not counting the one that the
 * counting itself opens (for /proc/self/fd). */
static int
count_dir (const char *path, int own)
{
  GDir *dir = g_dir_open (path, 0, NULL);
  int n = 0;

  if (!dir)
    return -1;
  while (g_dir_read_name (dir))
    n++;
  g_dir_close (dir);
  return n - own;
}

static int
count_fds (void)
{
  return count_dir ("/proc/self/fd", 1);
}

static int
count_threads (void)
{
  return count_dir ("/proc/self/task", 0);
}

/* Peak resident memory of this process in KiB. */
static long
vm_hwm_kb (void)
{
  gchar *status = NULL;
  long kb = -1;

  if (!g_file_get_contents ("/proc/self/status", &status, NULL, NULL))
    return -1;
  const char *line = strstr (status, "VmHWM:");
  if (line)
    kb = strtol (line + strlen ("VmHWM:"), NULL, 10);
  g_free (status);
  return kb;
}

static std::string
blocks_dir (const char *recording)
{
  gchar *p = g_build_filename (opt_root, opt_disk, recording, "blocks", NULL);
  std::string s = p;
  g_free (p);
  return s;
}

/* The block files of a recording, in order. */
static std::vector<std::string>
block_files (const char *recording)
{
  std::vector<std::string> files;
  std::string dir = blocks_dir (recording);
  GDir *d = g_dir_open (dir.c_str (), 0, NULL);
  const gchar *name;

  if (!d)
    return files;
  while ((name = g_dir_read_name (d)))
    if (g_str_has_suffix (name, ".mkv"))
      files.push_back (dir + "/" + name);
  g_dir_close (d);
  std::sort (files.begin (), files.end ());
  return files;
}

/* The number of block files of a recording and the first of them, without
 * keeping the list (the memory measurement should not see it). */
static size_t
scan_blocks (const char *recording, std::string * first)
{
  std::string dir = blocks_dir (recording);
  GDir *d = g_dir_open (dir.c_str (), 0, NULL);
  const gchar *name;
  size_t n = 0;

  first->clear ();
  if (!d)
    return 0;
  while ((name = g_dir_read_name (d))) {
    if (!g_str_has_suffix (name, ".mkv"))
      continue;
    std::string path = dir + "/" + name;
    if (first->empty () || path < *first)
      *first = path;
    n++;
  }
  g_dir_close (d);
  return n;
}

/* ------------------------------------------------------------------------
 * A pipeline around one source, each of its pads linked to a fakesink on
 * "pad-added" (as an application does), with a probe on each sink pad.
 * ------------------------------------------------------------------------ */

enum Mode
{
  MODE_VANTREL,
  MODE_SPLITMUX,
  MODE_BARE
};

enum EntryKind
{
  ENTRY_BUFFER,
  ENTRY_FLUSH_STOP,
  ENTRY_SEGMENT
};

/* One item that reached a sink pad. */
struct Entry
{
  EntryKind kind;
  GstClockTime arrival;         /* monotonic clock */
  GstClockTime pts;
  GstClockTime running_time;
  GstClockTime stream_time;     /* segment.time + pts - segment.start */
  gboolean in_segment;          /* the sink renders it */
  gboolean playing;             /* arrived while the pipeline was PLAYING */
  gint64 lateness;              /* running time of the clock minus the buffer's */
  gboolean delta;               /* a buffer with GST_BUFFER_FLAG_DELTA_UNIT */
};

struct Player;

struct SinkLog
{
  Player *player;
  GstElement *sink;
  GstPad *pad;                  /* the sink's pad, one reference */
  GstPad *input;                /* where a source pad is linked: pad, or the
                                 * queue's sink pad in front of it; one
                                 * reference */
  gboolean video = FALSE;
  GstClockTime frame = GST_CLOCK_TIME_NONE;     /* from the caps */
  GstSegment segment;
  int segments = 0;             /* segment events seen */
  double min_rate = NAN, max_rate = NAN;        /* over those segments */
  guint64 buffers = 0;          /* atomic */
  std::vector<Entry> entries;   /* only when the player records */
};

struct Player
{
  Mode mode;
  GstElement *pipeline = NULL;
  GstElement *source = NULL;    /* vantrel, splitmuxsrc or filesrc */
  GstElement *demuxer = NULL;   /* the element whose pads get sinks */
  gboolean sync = FALSE;
  gboolean record = FALSE;
  gboolean queue = FALSE;       /* multiqueue ! identity in front of each sink */
  gboolean no_more_pads = FALSE;
  GMutex lock;
  GCond cond;                   /* signalled on every recorded buffer and
                                 * on no-more-pads */
  std::vector<SinkLog *> sinks;
};

static GstPadProbeReturn
on_sink_data (GstPad * pad, GstPadProbeInfo * info, gpointer data)
{
  SinkLog *log = (SinkLog *) data;
  Player *p = log->player;

  (void) pad;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    GstClockTime arrival = now_ns ();

    __atomic_add_fetch (&log->buffers, 1, __ATOMIC_RELAXED);
    if (!p->record)
      return GST_PAD_PROBE_OK;

    Entry e = { ENTRY_BUFFER, arrival, GST_BUFFER_PTS (buf),
      GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, FALSE, FALSE, 0,
      GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT)
    };
    g_mutex_lock (&p->lock);
    const GstSegment *seg = &log->segment;
    if (seg->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (e.pts)) {
      GstClockTime end = GST_BUFFER_DURATION_IS_VALID (buf) ?
          e.pts + GST_BUFFER_DURATION (buf) : GST_CLOCK_TIME_NONE;
      guint64 cstart, cstop;

      e.running_time = gst_segment_to_running_time (seg, GST_FORMAT_TIME,
          e.pts);
      e.stream_time = (GstClockTime) ((gint64) seg->time + (gint64) e.pts -
          (gint64) seg->start);
      e.in_segment = gst_segment_clip (seg, GST_FORMAT_TIME, e.pts, end,
          &cstart, &cstop);
    }
    if (p->sync && GST_CLOCK_TIME_IS_VALID (e.running_time)) {
      GstElement *pipe = p->pipeline;
      GstClock *clock = NULL;
      GstClockTime base;

      GST_OBJECT_LOCK (pipe);
      if (GST_STATE (pipe) == GST_STATE_PLAYING &&
          GST_STATE_PENDING (pipe) == GST_STATE_VOID_PENDING &&
          GST_ELEMENT_CLOCK (pipe))
        clock = (GstClock *) gst_object_ref (GST_ELEMENT_CLOCK (pipe));
      base = GST_ELEMENT_CAST (pipe)->base_time;
      GST_OBJECT_UNLOCK (pipe);
      if (clock) {
        GstClockTime now = gst_clock_get_time (clock);
        e.playing = TRUE;
        e.lateness = (gint64) (now - base) - (gint64) e.running_time;
        gst_object_unref (clock);
      }
    }
    log->entries.push_back (e);
    g_cond_broadcast (&p->cond);
    g_mutex_unlock (&p->lock);
    return GST_PAD_PROBE_OK;
  }

  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS:{
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      GstStructure *s = gst_caps_get_structure (caps, 0);
      gint num, den;
      g_mutex_lock (&p->lock);
      log->video = g_str_has_prefix (gst_structure_get_name (s), "video/");
      if (gst_structure_get_fraction (s, "framerate", &num, &den) && num > 0)
        log->frame = gst_util_uint64_scale_int (GST_SECOND, den, num);
      g_mutex_unlock (&p->lock);
      break;
    }
    case GST_EVENT_SEGMENT:
      g_mutex_lock (&p->lock);
      gst_event_copy_segment (event, &log->segment);
      log->segments++;
      log->min_rate = std::isnan (log->min_rate) ? log->segment.rate :
          std::min (log->min_rate, log->segment.rate);
      log->max_rate = std::isnan (log->max_rate) ? log->segment.rate :
          std::max (log->max_rate, log->segment.rate);
      if (p->record) {
        Entry e = { ENTRY_SEGMENT, now_ns (), GST_CLOCK_TIME_NONE,
          GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, FALSE, FALSE, 0, FALSE
        };
        log->entries.push_back (e);
      }
      g_mutex_unlock (&p->lock);
      break;
    case GST_EVENT_FLUSH_STOP:
      if (p->record) {
        Entry e = { ENTRY_FLUSH_STOP, now_ns (), GST_CLOCK_TIME_NONE,
          GST_CLOCK_TIME_NONE, GST_CLOCK_TIME_NONE, FALSE, FALSE, 0, FALSE
        };
        g_mutex_lock (&p->lock);
        log->entries.push_back (e);
        g_mutex_unlock (&p->lock);
      }
      break;
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

/* Links a new source pad to a sink: an unlinked sink left by an earlier
 * run (the bare chain reused), or a new fakesink. */
static void
on_pad_added (GstElement * element, GstPad * pad, gpointer data)
{
  Player *p = (Player *) data;
  SinkLog *log = NULL;

  (void) element;
  g_mutex_lock (&p->lock);
  for (SinkLog *l : p->sinks) {
    if (!gst_pad_is_linked (l->input)) {
      log = l;
      break;
    }
  }
  if (!log) {
    log = new SinkLog ();
    log->player = p;
    gst_segment_init (&log->segment, GST_FORMAT_UNDEFINED);
    log->sink = gst_element_factory_make ("fakesink", NULL);
    g_object_set (log->sink, "sync", p->sync, "qos", FALSE,
        "enable-last-sample", FALSE, NULL);
    log->pad = gst_element_get_static_pad (log->sink, "sink");
    gst_pad_add_probe (log->pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
            GST_PAD_PROBE_TYPE_EVENT_FLUSH), on_sink_data, log, NULL);
    gst_bin_add (GST_BIN (p->pipeline), log->sink);
    gst_element_sync_state_with_parent (log->sink);
    if (p->queue) {
      /* The element's own chain per stream, for comparison. */
      GstElement *mq = gst_element_factory_make ("multiqueue", NULL);
      GstElement *identity = gst_element_factory_make ("identity", NULL);
      g_object_set (mq, "max-size-buffers", 1, "max-size-time",
          (guint64) 20 * GST_SECOND, NULL);
      gst_bin_add_many (GST_BIN (p->pipeline), mq, identity, NULL);
      log->input = gst_element_request_pad_simple (mq, "sink_%u");
      gchar *src_name = g_strdup_printf ("src_%s",
          GST_PAD_NAME (log->input) + strlen ("sink_"));
      GstPad *mq_src = gst_element_get_static_pad (mq, src_name);
      GstPad *id_sink = gst_element_get_static_pad (identity, "sink");
      gst_pad_link (mq_src, id_sink);
      gst_element_link (identity, log->sink);
      gst_object_unref (id_sink);
      gst_object_unref (mq_src);
      g_free (src_name);
      gst_element_sync_state_with_parent (identity);
      gst_element_sync_state_with_parent (mq);
    } else {
      log->input = GST_PAD (gst_object_ref (log->pad));
    }
    p->sinks.push_back (log);
  }
  if (GST_PAD_LINK_FAILED (gst_pad_link (pad, log->input)))
    g_printerr ("cannot link %s:%s\n", GST_DEBUG_PAD_NAME (pad));
  g_mutex_unlock (&p->lock);
}

static void
on_no_more_pads (GstElement * element, gpointer data)
{
  Player *p = (Player *) data;

  (void) element;
  g_mutex_lock (&p->lock);
  p->no_more_pads = TRUE;
  g_cond_broadcast (&p->cond);
  g_mutex_unlock (&p->lock);
}

static Player *
player_new (Mode mode, const std::string & what, gboolean sync,
    gboolean record)
{
  Player *p = new Player ();

  p->mode = mode;
  p->sync = sync;
  p->record = record;
  g_mutex_init (&p->lock);
  g_cond_init (&p->cond);
  p->pipeline = gst_pipeline_new (NULL);

  switch (mode) {
    case MODE_VANTREL:
      p->source = gst_element_factory_make ("vantrel", NULL);
      /* A path: location mode (one file); else a recording id. */
      if (p->source && what[0] == '/')
        g_object_set (p->source, "location", what.c_str (), NULL);
      else if (p->source)
        g_object_set (p->source, "recording-id", what.c_str (), "disk-id",
            opt_disk, NULL);
      p->demuxer = p->source;
      break;
    case MODE_SPLITMUX:
      p->source = gst_element_factory_make ("splitmuxsrc", NULL);
      if (p->source)
        g_object_set (p->source, "location", what.c_str (), NULL);
      p->demuxer = p->source;
      break;
    case MODE_BARE:
      p->source = gst_element_factory_make ("filesrc", NULL);
      p->demuxer = gst_element_factory_make ("matroskademux", NULL);
      if (p->source)
        g_object_set (p->source, "location", what.c_str (), NULL);
      break;
  }
  if (!p->source || !p->demuxer) {
    g_printerr ("missing element (is GST_PLUGIN_PATH set?)\n");
    exit (1);
  }
  gst_bin_add (GST_BIN (p->pipeline), p->source);
  if (p->demuxer != p->source) {
    gst_bin_add (GST_BIN (p->pipeline), p->demuxer);
    gst_element_link (p->source, p->demuxer);
  }
  g_signal_connect (p->demuxer, "pad-added", G_CALLBACK (on_pad_added), p);
  g_signal_connect (p->demuxer, "no-more-pads", G_CALLBACK (on_no_more_pads),
      p);
  return p;
}

static void
player_free (Player * p)
{
  gst_element_set_state (p->pipeline, GST_STATE_NULL);
  gst_object_unref (p->pipeline);
  for (SinkLog *l : p->sinks) {
    gst_object_unref (l->pad);
    gst_object_unref (l->input);
    delete l;
  }
  g_mutex_clear (&p->lock);
  g_cond_clear (&p->cond);
  delete p;
}

/* Pops bus messages until one of types (or an error) arrives, or timeout.
 * Returns the type that ended the wait, or 0 on timeout. */
static GstMessageType
wait_bus (Player * p, GstMessageType types, GstClockTime timeout)
{
  GstBus *bus = gst_element_get_bus (p->pipeline);
  GstClockTime deadline = now_ns () + timeout;
  GstMessageType got = (GstMessageType) 0;

  while (!got) {
    GstClockTime now = now_ns ();
    if (now >= deadline)
      break;
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, deadline - now,
        (GstMessageType) (types | GST_MESSAGE_ERROR));
    if (!msg)
      break;
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
      GError *err = NULL;
      gchar *debug = NULL;
      gst_message_parse_error (msg, &err, &debug);
      g_printerr ("error from %s: %s (%s)\n", GST_MESSAGE_SRC_NAME (msg),
          err->message, debug ? debug : "");
      g_error_free (err);
      g_free (debug);
    }
    got = GST_MESSAGE_TYPE (msg);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
  if (!got)
    g_printerr ("timed out waiting on the bus\n");
  return got;
}

/* Sets a state and waits (bounded) for it to complete. */
static gboolean
set_state_wait (Player * p, GstState state, GstClockTime timeout)
{
  if (gst_element_set_state (p->pipeline, state) == GST_STATE_CHANGE_FAILURE)
    return FALSE;
  GstStateChangeReturn ret = gst_element_get_state (p->pipeline, NULL, NULL,
      timeout);
  if (ret == GST_STATE_CHANGE_ASYNC)
    g_printerr ("timed out waiting for %s\n",
        gst_element_state_get_name (state));
  return ret == GST_STATE_CHANGE_SUCCESS ||
      ret == GST_STATE_CHANGE_NO_PREROLL;
}

/* NULL -> PAUSED until every sink has prerolled.  A pipeline whose
 * demuxer adds its pads only once it runs (the bare chain) reaches PAUSED
 * before it has any sink: the wait goes on until the demuxer has made all
 * its pads and each sink has prerolled. */
static gboolean
preroll (Player * p, GstClockTime timeout)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / 1000);
  gboolean ok = set_state_wait (p, GST_STATE_PAUSED, timeout);
  std::vector<GstElement *> sinks;

  g_mutex_lock (&p->lock);
  while (ok && !p->no_more_pads)
    if (!g_cond_wait_until (&p->cond, &p->lock, deadline))
      ok = FALSE;
  for (SinkLog *l : p->sinks)
    sinks.push_back (GST_ELEMENT (gst_object_ref (l->sink)));
  g_mutex_unlock (&p->lock);
  if (!ok)
    g_printerr ("timed out waiting for the source's pads\n");

  for (GstElement *sink : sinks) {
    gint64 left = deadline - g_get_monotonic_time ();
    if (ok && gst_element_get_state (sink, NULL, NULL,
            left > 0 ? (GstClockTime) left * 1000 : 0) !=
        GST_STATE_CHANGE_SUCCESS) {
      g_printerr ("a sink did not preroll\n");
      ok = FALSE;
    }
    gst_object_unref (sink);
  }
  return ok && !sinks.empty ();
}

/* Plays from NULL to end-of-stream. */
static gboolean
play_to_eos (Player * p, GstClockTime timeout)
{
  if (gst_element_set_state (p->pipeline,
          GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
    return FALSE;
  return wait_bus (p, GST_MESSAGE_EOS, timeout) == GST_MESSAGE_EOS;
}

static guint64
video_buffers (Player * p)
{
  guint64 n = 0;

  g_mutex_lock (&p->lock);
  for (SinkLog *l : p->sinks)
    if (l->video)
      n += __atomic_load_n (&l->buffers, __ATOMIC_RELAXED);
  g_mutex_unlock (&p->lock);
  return n;
}

/* The sink of the (first) video track; the caller holds the lock. */
static SinkLog *
video_log_unlocked (Player * p)
{
  for (SinkLog *l : p->sinks)
    if (l->video)
      return l;
  return NULL;
}

static Mode
parse_mode (const char *mode, gboolean * reuse, gboolean * queue = NULL)
{
  if (reuse)
    *reuse = FALSE;
  if (queue)
    *queue = FALSE;
  if (!mode) {
    g_printerr ("--mode is required\n");
    exit (2);
  }
  if (!strcmp (mode, "vantrel") || !strcmp (mode, "vantrel-file"))
    return MODE_VANTREL;
  if (!strcmp (mode, "splitmuxsrc"))
    return MODE_SPLITMUX;
  if (!strcmp (mode, "bare") || !strcmp (mode, "bare-new"))
    return MODE_BARE;
  if (!strcmp (mode, "bare-reuse")) {
    if (reuse)
      *reuse = TRUE;
    return MODE_BARE;
  }
  if (!strcmp (mode, "bare-queue")) {
    if (reuse)
      *reuse = TRUE;
    if (queue)
      *queue = TRUE;
    return MODE_BARE;
  }
  g_printerr ("unknown mode '%s'\n", mode);
  exit (2);
}

/* What the source of a mode is given: the recording id, the glob over the
 * block files, or the first block file. */
static std::string
source_of (Mode mode, const std::vector<std::string> &files)
{
  switch (mode) {
    case MODE_VANTREL:
      return opt_recording;
    case MODE_SPLITMUX:
      return blocks_dir (opt_recording) + "/*.mkv";
    case MODE_BARE:
      break;
  }
  return files[0];
}

/* A bound for playing a whole recording as fast as possible. */
static GstClockTime
play_timeout (size_t n_blocks)
{
  return 60 * GST_SECOND + n_blocks * 30 * GST_MSECOND;
}

/* ------------------------------------------------------------------------
 * Measurements (one per process)
 * ------------------------------------------------------------------------ */

/* Plays the recording once; adds its frames and wall time. */
static gboolean
throughput_once (const std::vector<std::string> &files, guint64 * frames,
    GstClockTime * wall)
{
  gboolean reuse, queue;
  Mode mode = parse_mode (opt_mode, &reuse, &queue);
  gboolean ok = TRUE;
  GstClockTime t0, t1;

  if (mode != MODE_BARE) {
    gboolean file = !strcmp (opt_mode, "vantrel-file");
    Player *p = player_new (mode, file ? files[0] : source_of (mode, files),
        FALSE, FALSE);
    t0 = now_ns ();
    ok = play_to_eos (p, play_timeout (files.size ()));
    t1 = now_ns ();
    *frames += video_buffers (p);
    player_free (p);
  } else if (!reuse) {
    t0 = now_ns ();
    for (const std::string &f : files) {
      Player *p = player_new (MODE_BARE, f, FALSE, FALSE);
      ok = play_to_eos (p, play_timeout (1));
      *frames += video_buffers (p);
      player_free (p);
      if (!ok)
        break;
    }
    t1 = now_ns ();
  } else {
    Player *p = player_new (MODE_BARE, files[0], FALSE, FALSE);
    p->queue = queue;
    t0 = now_ns ();
    for (const std::string &f : files) {
      gst_element_set_state (p->pipeline, GST_STATE_NULL);
      g_object_set (p->source, "location", f.c_str (), NULL);
      ok = play_to_eos (p, play_timeout (1));
      if (!ok)
        break;
    }
    gst_element_set_state (p->pipeline, GST_STATE_NULL);
    t1 = now_ns ();
    *frames += video_buffers (p);
    player_free (p);
  }
  *wall += t1 - t0;
  return ok;
}

static int
cmd_throughput (void)
{
  std::vector<std::string> files = block_files (opt_recording);
  guint64 frames = 0;
  GstClockTime wall_ns = 0;
  gboolean ok = TRUE;

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt_recording).c_str ());
    return 1;
  }
  for (int i = 0; i < MAX (opt_loops, 1) && ok; i++)
    ok = throughput_once (files, &frames, &wall_ns);

  double wall = (double) wall_ns / GST_SECOND;
  printf ("RESULT ok=%d blocks=%zu frames=%" G_GUINT64_FORMAT
      " wall_s=%.6f fps=%.1f\n", ok, files.size (), frames, wall,
      wall > 0 ? frames / wall : 0.0);
  return ok ? 0 : 1;
}

static int
cmd_preroll (void)
{
  Mode mode = parse_mode (opt_mode, NULL);
  std::string first;
  size_t n_blocks = scan_blocks (opt_recording, &first);

  if (n_blocks == 0) {
    g_printerr ("no block files in %s\n", blocks_dir (opt_recording).c_str ());
    return 1;
  }

  long hwm0 = vm_hwm_kb ();
  int fds0 = count_fds (), threads0 = count_threads ();
  Player *p = player_new (mode, source_of (mode, { first }), TRUE, FALSE);
  GstClockTime t0 = now_ns ();
  /* NULL -> READY apart: there the element loads the recording index. */
  gboolean ok = set_state_wait (p, GST_STATE_READY, 60 * GST_SECOND);
  GstClockTime t_ready = now_ns ();
  ok = ok && preroll (p, play_timeout (n_blocks));
  GstClockTime t1 = now_ns ();
  int fds = count_fds (), threads = count_threads ();
  long hwm = vm_hwm_kb ();

  printf ("RESULT ok=%d preroll_ms=%.3f ready_ms=%.3f hwm_kb=%ld hwm0_kb=%ld "
      "fds=%d fds0=%d threads=%d threads0=%d\n", ok, ns_to_ms (t1 - t0),
      ns_to_ms (t_ready - t0), hwm, hwm0, fds, fds0, threads, threads0);
  player_free (p);
  return ok ? 0 : 1;
}

static int
cmd_stall (void)
{
  Mode mode = parse_mode (opt_mode, NULL);
  std::vector<std::string> files = block_files (opt_recording);

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt_recording).c_str ());
    return 1;
  }

  size_t n_blocks = mode == MODE_BARE ? 1 : files.size ();
  Player *p = player_new (mode, source_of (mode, files), TRUE, TRUE);
  GstClockTime timeout = 30 * GST_SECOND +
      (GstClockTime) (1.5 * n_blocks * opt_block_seconds * GST_SECOND);
  gboolean ok = play_to_eos (p, timeout);
  gst_element_set_state (p->pipeline, GST_STATE_NULL);

  const GstClockTime block = (GstClockTime) (opt_block_seconds * GST_SECOND);
  int buffers = 0, late = 0, boundaries = 0;
  double worst_late = NAN, max_boundary = NAN, max_other = NAN;

  g_mutex_lock (&p->lock);
  SinkLog *v = video_log_unlocked (p);
  if (v) {
    GstClockTime frame = GST_CLOCK_TIME_IS_VALID (v->frame) ? v->frame :
        GST_SECOND / 30;
    const Entry *prev = NULL;

    for (const Entry &e : v->entries) {
      if (e.kind == ENTRY_FLUSH_STOP)
        prev = NULL;
      if (e.kind != ENTRY_BUFFER)
        continue;
      buffers++;
      if (e.playing) {
        late += e.lateness > 0;
        worst_late = std::isnan (worst_late) ? ns_to_ms (e.lateness) :
            std::max (worst_late, ns_to_ms (e.lateness));
      }
      if (prev && prev->playing && e.playing &&
          GST_CLOCK_TIME_IS_VALID (prev->running_time) &&
          GST_CLOCK_TIME_IS_VALID (e.running_time)) {
        /* The sink is free for the next buffer once the previous one is
         * due (or once it came, if it came late): the extra gap is how much
         * later the next one came.  In steady state this is the arrival gap
         * minus the frame interval that paced it, free of the rounding of
         * the file's millisecond timestamps. */
        double prev_arrival = (double) prev->running_time + prev->lateness;
        double arrival = (double) e.running_time + e.lateness;
        double extra = ns_to_ms (arrival -
            std::max (prev_arrival, (double) prev->running_time));
        gboolean boundary = mode != MODE_BARE &&
            (prev->stream_time + frame / 2) / block !=
            (e.stream_time + frame / 2) / block;
        if (g_getenv ("VANTREL_BENCH_VERBOSE") && extra > 5)
          g_printerr ("gap %.2f ms before buffer %d (stream time %"
              GST_TIME_FORMAT ", running time %" GST_TIME_FORMAT ")%s\n",
              extra, buffers - 1, GST_TIME_ARGS (e.stream_time),
              GST_TIME_ARGS (e.running_time), boundary ? " at a boundary" : "");
        if (boundary) {
          boundaries++;
          max_boundary = std::isnan (max_boundary) ? extra :
              std::max (max_boundary, extra);
        } else {
          max_other = std::isnan (max_other) ? extra :
              std::max (max_other, extra);
        }
      }
      prev = &e;
    }
  }
  g_mutex_unlock (&p->lock);
  player_free (p);

  printf ("RESULT ok=%d buffers=%d late=%d worst_late_ms=%.3f "
      "boundaries=%d max_boundary_ms=%.3f max_other_ms=%.3f\n", ok, buffers,
      late, worst_late, boundaries, max_boundary, max_other);
  return ok ? 0 : 1;
}

/* One seek's outcome. */
struct SeekSample
{
  double first_ms;              /* seek sent -> first buffer after the last flush */
  double rendered_ms;           /* seek sent -> first buffer inside the segment */
  gboolean right;               /* that buffer is within one frame of the target */
  gboolean wrong_frame;         /* a buffer inside an earlier segment of the
                                 * same seek reached the sink */
};

/* Sends a flushing accurate seek to the pipeline and waits (bounded) for
 * the first buffer that the sink renders after it. */
static gboolean
do_seek (Player * p, GstClockTime target, SeekSample * s)
{
  size_t mark;

  g_mutex_lock (&p->lock);
  SinkLog *v = video_log_unlocked (p);
  mark = v ? v->entries.size () : 0;
  g_mutex_unlock (&p->lock);
  if (!v)
    return FALSE;

  GstClockTime t0 = now_ns ();
  if (!gst_element_seek_simple (p->pipeline, GST_FORMAT_TIME, (GstSeekFlags)
          (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), (gint64) target)) {
    g_printerr ("seek to %" GST_TIME_FORMAT " refused\n",
        GST_TIME_ARGS (target));
    return FALSE;
  }
  gst_element_get_state (p->pipeline, NULL, NULL, 10 * GST_SECOND);

  /* All flushes of the seek are done once the seek call returns; the
   * buffers of the new segment follow the last one. */
  gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  gboolean found = FALSE;
  g_mutex_lock (&p->lock);
  while (!found) {
    size_t first_flush = SIZE_MAX, last_flush = SIZE_MAX;
    for (size_t i = mark; i < v->entries.size (); i++) {
      if (v->entries[i].kind == ENTRY_FLUSH_STOP) {
        if (first_flush == SIZE_MAX)
          first_flush = i;
        last_flush = i;
      }
    }
    if (last_flush != SIZE_MAX) {
      const Entry *first = NULL, *rendered = NULL;
      for (size_t i = last_flush; i < v->entries.size () && !rendered; i++) {
        const Entry &e = v->entries[i];
        if (e.kind != ENTRY_BUFFER)
          continue;
        if (!first)
          first = &e;
        if (e.in_segment)
          rendered = &e;
      }
      if (rendered) {
        GstClockTime frame = GST_CLOCK_TIME_IS_VALID (v->frame) ? v->frame :
            GST_SECOND / 30;
        GstClockTime st = rendered->stream_time;
        s->first_ms = ns_to_ms (first->arrival - t0);
        s->rendered_ms = ns_to_ms (rendered->arrival - t0);
        s->right = GST_CLOCK_TIME_IS_VALID (st) &&
            (st > target ? st - target : target - st) <= frame;
        if (!s->right && g_getenv ("VANTREL_BENCH_VERBOSE"))
          gst_printerr ("inexact: target %" GST_TIME_FORMAT " rendered %"
              GST_TIME_FORMAT " (pts %" GST_TIME_FORMAT ", segment %"
              GST_SEGMENT_FORMAT ")\n", GST_TIME_ARGS (target),
              GST_TIME_ARGS (st), GST_TIME_ARGS (rendered->pts), &v->segment);
        s->wrong_frame = FALSE;
        for (size_t i = first_flush; i < last_flush; i++)
          if (v->entries[i].kind == ENTRY_BUFFER && v->entries[i].in_segment)
            s->wrong_frame = TRUE;
        found = TRUE;
        break;
      }
    }
    if (!g_cond_wait_until (&p->cond, &p->lock, deadline))
      break;
  }
  g_mutex_unlock (&p->lock);
  if (!found)
    g_printerr ("no buffer after the seek to %" GST_TIME_FORMAT "\n",
        GST_TIME_ARGS (target));
  return found;
}

static void
print_seek_result (const char *kind, const std::vector<SeekSample> &samples,
    int failed)
{
  std::vector<double> first, rendered;
  int right = 0, wrong_frames = 0;

  for (const SeekSample &s : samples) {
    first.push_back (s.first_ms);
    rendered.push_back (s.rendered_ms);
    right += s.right;
    wrong_frames += s.wrong_frame;
  }
  printf ("RESULT kind=%s n=%zu failed=%d first_med=%.3f first_p95=%.3f "
      "rend_med=%.3f rend_p95=%.3f right=%d wrong_frames=%d\n", kind,
      samples.size (), failed, median (first), percentile95 (first),
      median (rendered), percentile95 (rendered), right, wrong_frames);
}

/* The seeks of one run.  They run in a thread of their own, so that a
 * seek that never returns (the element stuck) is noticed: the main thread
 * then reports what was measured so far and ends the process. */
struct SeekRun
{
  Player *player;
  guint n_blocks;
  int n_seeks;
  GRand *rand;
  gboolean playing;             /* targets in the first 45 % of a block */

  GMutex lock;
  GCond cond;
  int done = 0;                 /* seeks finished */
  gboolean finished = FALSE;
  GstClockTime target = GST_CLOCK_TIME_NONE;    /* the seek in progress */
  std::vector<SeekSample> in_block, other_block;
  int failed_in = 0, failed_other = 0;
};

static gpointer
seek_thread (gpointer data)
{
  SeekRun *run = (SeekRun *) data;
  const GstClockTime block = (GstClockTime) (opt_block_seconds * GST_SECOND);
  const GstClockTime frame = GST_SECOND / 30;
  /* While PLAYING the element reads about a second ahead (its queue of 32
   * buffers): a target late in a block would already have the next block
   * loaded by the time of the next seek, so "inside the loaded block"
   * would no longer hold. */
  const double span = run->playing ? 0.45 * block : (double) (block - frame);
  guint current = 0;

  for (int i = 0; i < run->n_seeks; i++) {
    /* Alternately a target in the loaded block and one in another block. */
    gboolean other = run->n_blocks > 1 && i % 2 == 1;
    guint k = current;
    if (other) {
      k = (guint) g_rand_int_range (run->rand, 0, (gint32) run->n_blocks - 1);
      if (k >= current)
        k++;
    }
    GstClockTime target = k * block + (GstClockTime)
        g_rand_double_range (run->rand, 0, span);
    target -= target % GST_USECOND;

    g_mutex_lock (&run->lock);
    run->target = target;
    g_mutex_unlock (&run->lock);

    if (g_getenv ("VANTREL_BENCH_VERBOSE"))
      g_printerr ("seek %d to %" GST_TIME_FORMAT " (%s block %u)\n", i,
          GST_TIME_ARGS (target), other ? "other" : "loaded", k);
    SeekSample s;
    gboolean ok = do_seek (run->player, target, &s);

    g_mutex_lock (&run->lock);
    if (ok)
      (other ? run->other_block : run->in_block).push_back (s);
    else
      (other ? run->failed_other : run->failed_in)++;
    run->done++;
    g_cond_signal (&run->cond);
    g_mutex_unlock (&run->lock);
    current = k;
  }

  g_mutex_lock (&run->lock);
  run->finished = TRUE;
  g_cond_signal (&run->cond);
  g_mutex_unlock (&run->lock);
  return NULL;
}

/* The baseline of the seeks: one block file from NULL to prerolled, in a
 * new pipeline each time. */
static void
print_bare_prerolls (const std::string &file)
{
  std::vector<double> prerolls;

  for (int i = 0; i < opt_seeks; i++) {
    Player *p = player_new (MODE_BARE, file, TRUE, FALSE);
    GstClockTime t0 = now_ns ();
    if (preroll (p, 10 * GST_SECOND))
      prerolls.push_back (ns_to_ms (now_ns () - t0));
    player_free (p);
  }
  printf ("RESULT kind=preroll n=%zu failed=%d first_med=%.3f "
      "first_p95=%.3f rend_med=%.3f rend_p95=%.3f right=0 wrong_frames=0\n",
      prerolls.size (), opt_seeks - (int) prerolls.size (),
      median (prerolls), percentile95 (prerolls), median (prerolls),
      percentile95 (prerolls));
}

/* The seeks of one run, in PAUSED or (playing) with the pipeline PLAYING
 * and the sinks syncing to the clock. */
static int
cmd_seek (gboolean playing)
{
  Mode mode = parse_mode (opt_mode, NULL);
  std::vector<std::string> files = block_files (opt_recording);

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt_recording).c_str ());
    return 1;
  }

  if (mode == MODE_BARE)
    print_bare_prerolls (files[0]);

  SeekRun *run = new SeekRun ();
  run->player = player_new (mode, source_of (mode, files), TRUE, TRUE);
  run->n_blocks = mode == MODE_BARE ? 1 : (guint) files.size ();
  run->n_seeks = mode == MODE_BARE ? opt_seeks : 2 * opt_seeks;
  run->rand = g_rand_new_with_seed ((guint32) opt_seed);
  run->playing = playing;
  g_mutex_init (&run->lock);
  g_cond_init (&run->cond);
  if (!preroll (run->player, play_timeout (files.size ()))) {
    g_printerr ("no preroll\n");
    return 1;
  }
  if (playing && !set_state_wait (run->player, GST_STATE_PLAYING,
          10 * GST_SECOND)) {
    g_printerr ("did not reach PLAYING\n");
    return 1;
  }

  GThread *thread = g_thread_new ("seeks", seek_thread, run);
  gboolean hung = FALSE;
  g_mutex_lock (&run->lock);
  while (!run->finished) {
    int done = run->done;
    gint64 deadline = g_get_monotonic_time () + 20 * G_TIME_SPAN_SECOND;
    while (!run->finished && run->done == done)
      if (!g_cond_wait_until (&run->cond, &run->lock, deadline))
        break;
    if (!run->finished && run->done == done) {
      hung = TRUE;
      break;
    }
  }
  g_mutex_unlock (&run->lock);

  /* Once hung, the seek thread stays blocked: its results so far are
   * complete, and it is left behind. */
  g_mutex_lock (&run->lock);
  std::vector<SeekSample> in_block = run->in_block;
  std::vector<SeekSample> other_block = run->other_block;
  int failed_in = run->failed_in, failed_other = run->failed_other;
  GstClockTime target = run->target;
  g_mutex_unlock (&run->lock);

  print_seek_result ("in", in_block, failed_in);
  if (mode != MODE_BARE)
    print_seek_result ("other", other_block, failed_other);
  if (hung) {
    printf ("RESULT kind=hang target_ms=%.3f after=%zu\n",
        ns_to_ms (target), in_block.size () + other_block.size ());
    g_printerr ("the seek to %" GST_TIME_FORMAT " did not return in 20 s\n",
        GST_TIME_ARGS (target));
    fflush (stdout);
    _exit (3);
  }

  g_thread_join (thread);
  player_free (run->player);
  g_rand_free (run->rand);
  g_mutex_clear (&run->lock);
  g_cond_clear (&run->cond);
  delete run;
  return failed_in + failed_other == 0 ? 0 : 1;
}

/* Plays the whole recording at --rate: preroll, a flushing accurate seek
 * to 0 with that rate (forwards: start SET 0, no stop; backwards: start SET
 * 0, stop SET -1, the end), with --trick key-units also
 * GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, then PLAYING
 * into fakesink sync=true until end-of-stream.  The wall time runs from the
 * seek to end-of-stream.  For a trick mode or a negative rate every video
 * buffer after the seek is logged: delta frames among them, frames that
 * came more than once (same stream time), and the order of the blocks they
 * belong to (by stream time). */
static int
cmd_rate (void)
{
  Mode mode = parse_mode (opt_mode, NULL);
  std::vector<std::string> files = block_files (opt_recording);
  gboolean key_units = opt_trick && !strcmp (opt_trick, "key-units");

  if (files.empty () || mode == MODE_BARE) {
    g_printerr ("rate: no block files in %s, or mode bare\n",
        blocks_dir (opt_recording).c_str ());
    return 1;
  }
  if (opt_trick && !key_units && strcmp (opt_trick, "none")) {
    g_printerr ("rate: unknown --trick '%s'\n", opt_trick);
    return 2;
  }

  gboolean record = key_units || opt_rate < 0;
  Player *p = player_new (mode, source_of (mode, files), TRUE, record);
  if (!preroll (p, play_timeout (files.size ()))) {
    g_printerr ("no preroll\n");
    printf ("RESULT kind=fail reason=no-preroll\n");
    fflush (stdout);
    player_free (p);
    return 1;
  }
  gint64 duration = -1;
  if (!gst_element_query_duration (p->pipeline, GST_FORMAT_TIME, &duration))
    duration = -1;
  double media_s = duration > 0 ? (double) duration / GST_SECOND :
      files.size () * opt_block_seconds;

  /* Only the segments that follow the seek count. */
  g_mutex_lock (&p->lock);
  for (SinkLog *l : p->sinks) {
    l->segments = 0;
    l->min_rate = l->max_rate = NAN;
  }
  SinkLog *vlog = video_log_unlocked (p);
  size_t mark = vlog ? vlog->entries.size () : 0;
  g_mutex_unlock (&p->lock);
  guint64 before = video_buffers (p);
  GstSeekFlags flags = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
      GST_SEEK_FLAG_ACCURATE);
  if (key_units)
    flags = (GstSeekFlags) (flags | GST_SEEK_FLAG_TRICKMODE |
        GST_SEEK_FLAG_TRICKMODE_KEY_UNITS);
  GstClockTime t0 = now_ns ();
  if (!gst_element_seek (p->pipeline, opt_rate, GST_FORMAT_TIME, flags,
          GST_SEEK_TYPE_SET, 0, opt_rate < 0 ? GST_SEEK_TYPE_SET :
          GST_SEEK_TYPE_NONE, -1)) {
    g_printerr ("seek with rate %g%s refused\n", opt_rate,
        key_units ? " (key units)" : "");
    printf ("RESULT kind=fail reason=seek-refused\n");
    fflush (stdout);
    player_free (p);
    return 1;
  }
  /* The flushing seek makes the sinks preroll again. */
  if (gst_element_get_state (p->pipeline, NULL, NULL, 10 * GST_SECOND) ==
      GST_STATE_CHANGE_ASYNC)
    g_printerr ("no preroll after the seek within 10 s\n");
  GstClockTime t_seeked = now_ns ();
  guint64 prerolled = video_buffers (p);

  /* Real time of the media at that rate, and as much again and 30 s more
   * before it counts as a hang. */
  GstClockTime timeout = 30 * GST_SECOND +
      (GstClockTime) (2 * media_s / std::fabs (opt_rate) * GST_SECOND);
  gboolean ok = play_to_eos (p, timeout);
  GstClockTime t1 = now_ns ();

  gint64 position = -1;
  if (!gst_element_query_position (p->pipeline, GST_FORMAT_TIME, &position))
    position = -1;
  gst_element_set_state (p->pipeline, GST_STATE_NULL);
  int segments = 0;
  double min_rate = NAN, max_rate = NAN;
  /* The log of the buffers: delta frames, repeats, block order. */
  guint64 logged = 0, delta = 0, repeats = 0, outside = 0, order_breaks = 0;
  guint64 blocks_seen = 0, expected = 0;
  gint64 first_block = -1, last_block = -1;
  g_mutex_lock (&p->lock);
  SinkLog *v = video_log_unlocked (p);
  if (v) {
    segments = v->segments;
    min_rate = v->min_rate;
    max_rate = v->max_rate;
  }
  if (v && record) {
    const GstClockTime block = (GstClockTime) (opt_block_seconds * GST_SECOND);
    GstClockTime frame = GST_CLOCK_TIME_IS_VALID (v->frame) ? v->frame :
        GST_SECOND / 30;
    expected = (guint64) std::llround (media_s * GST_SECOND / frame);
    std::vector<GstClockTime> times;
    gint64 prev_block = -1, key_block = -1;
    for (size_t i = mark; i < v->entries.size (); i++) {
      const Entry &e = v->entries[i];
      if (e.kind != ENTRY_BUFFER)
        continue;
      logged++;
      delta += e.delta;
      outside += !e.in_segment;
      if (!GST_CLOCK_TIME_IS_VALID (e.pts))
        continue;
      times.push_back (e.stream_time);
      /* A buffer belongs to the block of the key frame that began its group
       * (backwards, the demuxer gives a group forwards from its key frame):
       * the key frame at a block's start, rounded to the nearest frame, is
       * in that block however the source's times drift over the blocks,
       * where the last frame of a block may round into the next. */
      if (!e.delta || prev_block < 0)
        key_block = (gint64) ((e.stream_time + frame / 2) / block);
      gint64 b = key_block;
      if (first_block < 0)
        first_block = b;
      last_block = b;
      /* A step into a block against the direction of play. */
      if (prev_block >= 0 && (opt_rate < 0 ? b > prev_block : b < prev_block))
        order_breaks++;
      if (b != prev_block) {
        blocks_seen++;
        if (g_getenv ("VANTREL_BENCH_VERBOSE"))
          g_printerr ("block %" G_GINT64_FORMAT " from buffer %" G_GUINT64_FORMAT
              " (stream time %" GST_TIME_FORMAT ")\n", b, logged - 1,
              GST_TIME_ARGS (e.stream_time));
      }
      prev_block = b;
    }
    std::sort (times.begin (), times.end ());
    for (size_t i = 1; i < times.size (); i++)
      repeats += times[i] == times[i - 1];
  }
  g_mutex_unlock (&p->lock);
  guint64 frames = video_buffers (p) - before;

  gchar *log = record ? g_strdup_printf (" logged=%" G_GUINT64_FORMAT
      " delta=%" G_GUINT64_FORMAT " repeats=%" G_GUINT64_FORMAT
      " outside=%" G_GUINT64_FORMAT " order_breaks=%" G_GUINT64_FORMAT
      " block_runs=%" G_GUINT64_FORMAT " first_block=%" G_GINT64_FORMAT
      " last_block=%" G_GINT64_FORMAT " all_frames=%" G_GUINT64_FORMAT,
      logged, delta, repeats, outside, order_breaks, blocks_seen,
      first_block, last_block, expected) : g_strdup ("");
  if (ok)
    printf ("RESULT ok=1 kind=rate blocks=%zu media_s=%.3f wall_s=%.3f "
        "seek_ms=%.3f frames=%" G_GUINT64_FORMAT " preroll_frames=%"
        G_GUINT64_FORMAT " segments=%d min_rate=%.3f max_rate=%.3f%s\n",
        files.size (), media_s, (double) (t1 - t0) / GST_SECOND,
        ns_to_ms (t_seeked - t0), frames, prerolled - before, segments,
        min_rate, max_rate, log);
  else
    printf ("RESULT kind=fail reason=no-eos wall_s=%.3f position_s=%.3f "
        "frames=%" G_GUINT64_FORMAT " segments=%d min_rate=%.3f "
        "max_rate=%.3f%s\n", (double) (t1 - t0) / GST_SECOND,
        position >= 0 ? (double) position / GST_SECOND : NAN, frames,
        segments, min_rate, max_rate, log);
  g_free (log);
  fflush (stdout);
  player_free (p);
  return ok ? 0 : 1;
}

/* ------------------------------------------------------------------------
 * The report: every measurement in child processes, then the tables
 * ------------------------------------------------------------------------ */

typedef std::map<std::string, std::string> Result;

static gchar *self_exe = NULL;

/* Runs "vantrel-bench CMD ARGS..." and returns its RESULT lines; extra
 * options come last (and so win over the defaults passed before them). */
static std::vector<Result>
run_child (const char *cmd, const char *mode, const std::string &recording,
    int run = 0, int loops = 1, const std::vector<std::string> &extra = {})
{
  std::vector<Result> results;
  gchar *watchdog = g_strdup_printf ("%d", opt_watchdog);
  gchar *seconds = g_strdup_printf ("%g", opt_block_seconds);
  gchar *seeks = g_strdup_printf ("%d", opt_seeks);
  gchar *seed = g_strdup_printf ("%d", opt_seed + run);
  gchar *nloops = g_strdup_printf ("%d", loops);
  gchar rate[G_ASCII_DTOSTR_BUF_SIZE];
  g_ascii_dtostr (rate, sizeof (rate), opt_rate);
  std::vector<const gchar *> argv = { self_exe, cmd, "--root", opt_root,
    "--disk", opt_disk, "--recording", recording.c_str (), "--mode", mode,
    "--watchdog", watchdog, "--block-seconds", seconds, "--seeks", seeks,
    "--seed", seed, "--loops", nloops, "--rate", rate
  };
  for (const std::string &a : extra)
    argv.push_back (a.c_str ());
  argv.push_back (NULL);
  gchar *out = NULL;
  gint status = 0;
  GError *err = NULL;

  if (!g_spawn_sync (NULL, (gchar **) argv.data (), NULL, G_SPAWN_DEFAULT,
          NULL, NULL, &out, NULL, &status, &err)) {
    g_printerr ("cannot run %s: %s\n", self_exe, err->message);
    g_error_free (err);
  } else {
    if (!g_spawn_check_wait_status (status, &err)) {
      g_printerr ("%s %s %s: %s\n", cmd, mode, recording.c_str (),
          err->message);
      g_clear_error (&err);
    }
    gchar **lines = g_strsplit (out, "\n", -1);
    for (gchar **l = lines; *l; l++) {
      if (!g_str_has_prefix (*l, "RESULT "))
        continue;
      Result r;
      gchar **fields = g_strsplit (*l + strlen ("RESULT "), " ", -1);
      for (gchar **f = fields; *f; f++) {
        const gchar *eq = strchr (*f, '=');
        if (eq)
          r[std::string (*f, eq - *f)] = eq + 1;
      }
      g_strfreev (fields);
      if (r.count ("ok") && r["ok"] != "1")
        continue;
      results.push_back (r);
    }
    g_strfreev (lines);
  }
  g_free (out);
  g_free (watchdog);
  g_free (seconds);
  g_free (seeks);
  g_free (seed);
  g_free (nloops);
  return results;
}

static double
num (const Result & r, const char *key)
{
  auto it = r.find (key);
  return it == r.end () ? NAN : g_ascii_strtod (it->second.c_str (), NULL);
}

/* The median of one field over results. */
static double
median_of (const std::vector<Result> &results, const char *key)
{
  std::vector<double> v;
  for (const Result &r : results) {
    double x = num (r, key);
    if (!std::isnan (x))
      v.push_back (x);
  }
  return median (v);
}

static double
sum_of (const std::vector<Result> &results, const char *key)
{
  double s = 0;
  for (const Result &r : results)
    s += num (r, key);
  return s;
}

/* "value (ratio)" in a column of width w. */
static void
cell (double value, double base, const char *fmt, int w)
{
  char v[32], c[64];

  if (std::isnan (value)) {
    printf ("%-*s", w, "n/a");
    return;
  }
  g_snprintf (v, sizeof (v), fmt, value);
  if (std::isnan (base) || base == 0)
    g_snprintf (c, sizeof (c), "%s", v);
  else
    g_snprintf (c, sizeof (c), "%s (%.2f)", v, value / base);
  printf ("%-*s", w, c);
}

static std::string
recording_name (guint blocks)
{
  return "b" + std::to_string (blocks);
}

static gboolean
recording_exists (guint blocks)
{
  return !block_files (recording_name (blocks).c_str ()).empty ();
}

struct Targets
{
  std::vector<std::string> lines;
  void add (const char *state, const std::string &what)
  {
    gchar *line = g_strdup_printf ("%-7s %s", state, what.c_str ());
    lines.push_back (line);
    g_free (line);
  }
  void add (gboolean met, const std::string &what)
  {
    add (met ? "met" : "MISSED", what);
  }
};

static void
report_throughput (const std::vector<guint> &sizes, Targets & targets)
{
  const char *modes[] = { "bare-new", "bare-reuse", "vantrel", "splitmuxsrc" };
  std::map<guint, std::map<std::string, std::vector<Result>>> res;

  for (guint n : sizes) {
    int reps = n >= 10000 ? opt_reps_large : opt_reps;
    g_printerr ("throughput: %u blocks, %d runs\n", n, reps);
    for (int r = 0; r < reps; r++) {
      for (const char *m : modes) {
        if (!strcmp (m, "splitmuxsrc") && n > (guint) opt_splitmux_max)
          continue;
        for (const Result &x : run_child ("throughput", m, recording_name (n)))
          res[n][m].push_back (x);
      }
    }
  }

  printf ("\n1. Throughput into fakesink sync=false: frames/s, median of %d "
      "runs (%d for 10 000 blocks and more); (ratio) = fps / baseline fps,\n"
      "   baseline = the faster bare chain (filesrc ! matroskademux ! fakesink "
      "for each block file in turn: a new pipeline each, or one reused via "
      "NULL);\n"
      "   wall s = wall time from NULL to end-of-stream of vantrel / "
      "splitmuxsrc / baseline.\n", opt_reps, opt_reps_large);
  printf ("%-7s %-8s %-15s %-15s %-15s %-15s %s\n", "blocks", "frames",
      "bare new", "bare reuse", "vantrel", "splitmuxsrc", "wall s");
  for (guint n : sizes) {
    auto &m = res[n];
    double bnew = median_of (m["bare-new"], "fps");
    double breuse = median_of (m["bare-reuse"], "fps");
    gboolean reuse_faster = !std::isnan (breuse) && breuse > bnew;
    double base = reuse_faster ? breuse : bnew;
    double frames = median_of (m["bare-new"], "frames");
    double v = median_of (m["vantrel"], "fps");
    double s = median_of (m["splitmuxsrc"], "fps");
    double vframes = median_of (m["vantrel"], "frames");
    double sframes = median_of (m["splitmuxsrc"], "frames");

    printf ("%-7u %-8.0f ", n, frames);
    cell (bnew, base, "%.0f", 16);
    cell (breuse, base, "%.0f", 16);
    cell (v, base, "%.0f", 16);
    if (std::isnan (s) && n > (guint) opt_splitmux_max)
      printf ("%-16s", "(capped)");
    else
      cell (s, base, "%.0f", 16);
    double swall = median_of (m["splitmuxsrc"], "wall_s");
    gchar *swall_text = std::isnan (swall) ? g_strdup ("-") :
        g_strdup_printf ("%.2f", swall);
    printf ("%.2f / %s / %.2f%s\n", median_of (m["vantrel"], "wall_s"),
        swall_text,
        median_of (m[reuse_faster ? "bare-reuse" : "bare-new"], "wall_s"),
        (vframes != frames || (!std::isnan (sframes) && sframes != frames)) ?
        "  (frame counts differ!)" : "");
    g_free (swall_text);

    if (!std::isnan (v) && !std::isnan (base)) {
      gchar *split = std::isnan (s) ? g_strdup ("capped") :
          g_strdup_printf ("%.2f", s / base);
      gchar *t = g_strdup_printf ("throughput %u blocks: vantrel %.2f of "
          "bare, splitmuxsrc %s (at least splitmuxsrc's; aim 0.95)", n,
          v / base, split);
      g_free (split);
      targets.add (v / base >= 0.95 ? "met" : (std::isnan (s) || v >= s) ?
          "partly" : "MISSED", t);
      g_free (t);
    }
  }
  if (!sizes.empty () && sizes.back () > (guint) opt_splitmux_max)
    printf ("   splitmuxsrc is capped at %d blocks: it opens every part at "
        "start (a reader with its own threads and file per part).\n",
        opt_splitmux_max);

  /* Where the time goes: the cost per buffer on one long file (no block
   * switch), and what is left per block. */
  std::string lrec = opt_long ? opt_long : "long";
  std::vector<std::string> lfiles = block_files (lrec.c_str ());
  if (lfiles.empty ())
    return;
  const char *lmodes[] = { "bare-reuse", "bare-queue", "vantrel-file" };
  const int loops = 10;
  std::map<std::string, std::vector<Result>> lres;
  g_printerr ("throughput: one long file, %d runs\n", opt_reps);
  for (int r = 0; r < opt_reps; r++)
    for (const char *m : lmodes)
      for (const Result &x : run_child ("throughput", m, lrec, 0, loops))
        lres[m].push_back (x);

  double lbase = median_of (lres["bare-reuse"], "fps");
  double lframes = median_of (lres["bare-reuse"], "frames") / loops;
  printf ("\n1b. The cost per buffer: one file of %.0f frames (recording %s, "
      "no block boundary) played %d times per run, median of %d runs;\n"
      "    (ratio) = fps / the bare chain's fps on the same file.\n",
      lframes, lrec.c_str (), loops, opt_reps);
  printf ("    %-52s %-18s %s\n", "chain", "frames/s", "us per frame");
  struct
  {
    const char *mode, *label;
  } lrows[] = {
    {"bare-reuse", "filesrc ! matroskademux ! fakesink"},
    {"bare-queue", "... ! multiqueue max-size-buffers=1 ! identity ! ..."},
    {"vantrel-file", "vantrel location=FILE ! fakesink"},
  };
  std::map<std::string, double> us;
  for (auto &row : lrows) {
    double fps = median_of (lres[row.mode], "fps");
    us[row.mode] = 1e6 / fps;
    printf ("    %-52s ", row.label);
    cell (fps, lbase, "%.0f", 19);
    printf ("%.2f\n", us[row.mode]);
  }

  /* Per block: the wall time of a block minus its frames at the one-file
   * cost per frame. */
  guint n = sizes.back ();
  auto &m = res[n];
  double fpb = median_of (m["bare-new"], "frames") / n;
  double v_block = median_of (m["vantrel"], "wall_s") * 1e6 / n;
  double r_block = median_of (m["bare-reuse"], "wall_s") * 1e6 / n;
  double n_block = median_of (m["bare-new"], "wall_s") * 1e6 / n;
  printf ("    per block at %u blocks (%.0f frames each), wall time minus the "
      "frames at the one-file cost:\n"
      "    vantrel %.0f us (its switch), bare reused %.0f us, bare new "
      "pipeline %.0f us (their restart); the frames of a block cost "
      "%.0f us in vantrel, %.0f us bare.\n", n, fpb,
      v_block - fpb * us["vantrel-file"], r_block - fpb * us["bare-reuse"],
      n_block - fpb * us["bare-reuse"], fpb * us["vantrel-file"],
      fpb * us["bare-reuse"]);
}

static void
report_preroll (const std::vector<guint> &sizes, Targets & targets)
{
  struct Config
  {
    const char *mode;
    guint blocks;
    std::string label;
  };
  std::vector<Config> configs;

  configs.push_back ({"bare", sizes[0], "bare, 1 file"});
  for (guint n : sizes)
    configs.push_back ({"vantrel", n, "vantrel " + std::to_string (n)});
  for (guint n : sizes)
    if (n <= (guint) opt_splitmux_max)
      configs.push_back ({"splitmuxsrc", n, "splitmuxsrc " + std::to_string (n)});

  std::vector<std::vector<Result>> res (configs.size ());
  g_printerr ("preroll: %zu configurations, %d runs\n", configs.size (),
      opt_preroll_reps);
  /* One unrecorded run of each first, for warm caches. */
  for (const Config &c : configs)
    run_child ("preroll", c.mode, recording_name (c.blocks));
  for (int r = 0; r < opt_preroll_reps; r++)
    for (size_t i = 0; i < configs.size (); i++)
      for (const Result &x : run_child ("preroll", configs[i].mode,
              recording_name (configs[i].blocks)))
        res[i].push_back (x);

  printf ("\n2. Preroll: NULL -> PAUSED until the sinks (linked on pad-added) "
      "have prerolled; then the process's VmHWM, open fds and threads;\n"
      "   a fresh process per run, median of %d; (ratio) to the bare "
      "block file; +MiB = VmHWM growth from before the pipeline was made;\n"
      "   vs %u = preroll time over the same source's time at that many "
      "blocks; "
      "READY ms = the part of it from NULL to READY (vantrel: index load).\n",
      opt_preroll_reps, sizes[0]);
  gchar *vs = g_strdup_printf ("vs %u", sizes[0]);
  printf ("%-18s %-18s %-6s %-10s %-16s %-16s %-14s %-14s\n",
      "source, blocks", "preroll ms", vs, "READY ms", "VmHWM MiB", "+MiB",
      "fds", "threads");
  g_free (vs);

  double b_ms = median_of (res[0], "preroll_ms");
  double b_hwm = median_of (res[0], "hwm_kb") / 1024;
  double b_grow = b_hwm - median_of (res[0], "hwm0_kb") / 1024;
  double b_fds = median_of (res[0], "fds");
  double b_thr = median_of (res[0], "threads");
  std::map<std::string, double> first_ms;

  for (size_t i = 0; i < configs.size (); i++) {
    const Config &c = configs[i];
    double ms = median_of (res[i], "preroll_ms");
    double hwm = median_of (res[i], "hwm_kb") / 1024;
    double grow = hwm - median_of (res[i], "hwm0_kb") / 1024;
    if (!first_ms.count (c.mode))
      first_ms[c.mode] = ms;

    printf ("%-18s ", c.label.c_str ());
    cell (ms, b_ms, "%.1f", 19);
    if (i == 0)
      printf ("%-7s", "-");
    else
      printf ("%-7.2f", ms / first_ms[c.mode]);
    printf ("%-11.1f", median_of (res[i], "ready_ms"));
    cell (hwm, b_hwm, "%.1f", 17);
    cell (grow, b_grow, "%.1f", 17);
    cell (median_of (res[i], "fds"), b_fds, "%.0f", 15);
    cell (median_of (res[i], "threads"), b_thr, "%.0f", 15);
    printf ("\n");
  }
  if (sizes.back () > (guint) opt_splitmux_max)
    printf ("   splitmuxsrc is capped at %d blocks (it opens every part "
        "before it prerolls).\n", opt_splitmux_max);

  /* Flat: the largest recording within 10 % of the smallest. */
  size_t lo = 1, hi = sizes.size ();
  if (hi > lo) {
    double a = median_of (res[lo], "preroll_ms");
    double b = median_of (res[hi], "preroll_ms");
    double ma = median_of (res[lo], "hwm_kb"), mb = median_of (res[hi], "hwm_kb");
    double fa = median_of (res[lo], "fds"), fb = median_of (res[hi], "fds");
    double ta = median_of (res[lo], "threads");
    double tb = median_of (res[hi], "threads");
    gchar *t = g_strdup_printf ("preroll flat: vantrel %u vs %u blocks: time "
        "%.2f, VmHWM %.2f, fds %.0f -> %.0f, threads %.0f -> %.0f (within "
        "10 %%)", sizes.back (), sizes[0], b / a, mb / ma, fa, fb, ta, tb);
    targets.add (b / a <= 1.10 && mb / ma <= 1.10 && fb <= fa * 1.10 &&
        tb <= ta * 1.10, t);
    g_free (t);
  }
}

static void
report_stall (Targets & targets)
{
  const char *modes[] = { "bare", "vantrel", "splitmuxsrc" };
  std::map<std::string, std::vector<Result>> res;
  std::string rec = recording_name ((guint) opt_stall_blocks);

  if (!recording_exists ((guint) opt_stall_blocks)) {
    printf ("\n3. Block boundaries: no recording %s, skipped.\n", rec.c_str ());
    return;
  }
  g_printerr ("block boundaries: %d blocks, %d runs\n", opt_stall_blocks,
      opt_stall_runs);
  /* The bare chain plays one file as long as the recording when there is
   * one (as many buffers, so a comparable noise floor), else its first
   * block. */
  std::string single = opt_single ? opt_single : "single";
  std::string bare_rec = block_files (single.c_str ()).empty () ? rec : single;
  for (int r = 0; r < opt_stall_runs; r++)
    for (const char *m : modes)
      for (const Result &x : run_child ("stall", m,
              strcmp (m, "bare") ? rec : bare_rec))
        res[m].push_back (x);

  printf ("\n3. Block boundaries in PLAYING into fakesink sync=true, %d blocks "
      "of %g s, median of %d runs.  late = video buffers that reach the sink\n"
      "   after their running time on the pipeline clock; max lateness = the "
      "latest arrival against its running time, ms (< 0: that early);\n"
      "   extra gap = how long after the previous buffer was due (or came, if "
      "later) the next one came, i.e. the arrival gap minus\n"
      "   the frame interval, at the block boundaries and elsewhere;\n"
      "   (ratio) to the bare chain's largest gap (one file of %s: no "
      "boundary, its largest gap is the noise floor).\n", opt_stall_blocks,
      opt_block_seconds, opt_stall_runs, bare_rec == single ?
      "the same length" : "one block");
  printf ("%-14s %-9s %-11s %-6s %-15s %-24s %-18s\n", "source", "buffers",
      "boundaries", "late", "max lateness", "boundary extra gap ms",
      "other gap ms");
  double floor = median_of (res["bare"], "max_other_ms");
  for (const char *m : modes) {
    std::vector<Result> &r = res[m];
    printf ("%-14s %-9.0f %-11.0f %-6.0f %-15.2f ", m,
        median_of (r, "buffers"), median_of (r, "boundaries"),
        median_of (r, "late"), median_of (r, "worst_late_ms"));
    if (!strcmp (m, "bare"))
      printf ("%-25s", "-");
    else
      cell (median_of (r, "max_boundary_ms"), floor, "%.2f", 25);
    cell (median_of (r, "max_other_ms"), floor, "%.2f", 18);
    printf ("\n");
  }
  double late = median_of (res["vantrel"], "late");
  double gap = median_of (res["vantrel"], "max_boundary_ms");
  gchar *t = g_strdup_printf ("boundaries: vantrel %.0f late buffers, largest "
      "boundary extra gap %.2f ms (no late buffer, no stall beyond 1 ms)",
      late, gap);
  targets.add (late == 0 && gap <= 1.0, t);
  g_free (t);
}

static void
report_seek (Targets & targets)
{
  std::string rec = recording_name ((guint) opt_seek_blocks);
  const char *modes[] = { "bare", "vantrel", "splitmuxsrc" };
  std::map<std::string, std::vector<Result>> res;

  if (!recording_exists ((guint) opt_seek_blocks)) {
    printf ("\n4. Seeks: no recording %s, skipped.\n", rec.c_str ());
    return;
  }
  g_printerr ("seeks: %d blocks, %d runs of %d seeks of each kind\n",
      opt_seek_blocks, opt_seek_runs, opt_seeks);
  for (int r = 0; r < opt_seek_runs; r++)
    for (const char *m : modes)
      for (const Result &x : run_child ("seek", m, rec, r))
        res[std::string (m) + "/" + (x.count ("kind") ? x.at ("kind") :
                "")].push_back (x);

  printf ("\n4. Seeks in PAUSED (flushing + accurate, gst_element_seek_simple "
      "on the pipeline), %d blocks, %d seeks of each kind per run, median\n"
      "   over %d runs of each run's median and 95th percentile.  first = "
      "seek sent -> first buffer at the video sink after the (last) flush;\n"
      "   rendered = -> first buffer inside the new segment; exact = rendered "
      "buffer within one frame of the target (stream time), all runs;\n"
      "   early frames = seeks where a buffer of an intermediate segment "
      "reached the sink inside its segment (a player would show it);\n"
      "   (ratio) to the baseline: a bare block file from NULL to prerolled.\n",
      opt_seek_blocks, opt_seeks, opt_seek_runs);
  printf ("%-24s %-16s %-9s %-16s %-9s %-10s %s\n", "source, targets",
      "first med ms", "p95", "rendered med ms", "p95", "exact",
      "early frames");

  double base = median_of (res["bare/preroll"], "first_med");
  struct Row
  {
    const char *key, *label;
  } rows[] = {
    {"bare/preroll", "bare preroll (baseline)"},
    {"bare/in", "bare, seek in the file"},
    {"vantrel/in", "vantrel, loaded block"},
    {"vantrel/other", "vantrel, other block"},
    {"splitmuxsrc/in", "splitmuxsrc, same part"},
    {"splitmuxsrc/other", "splitmuxsrc, other part"},
  };
  for (const Row &row : rows) {
    std::vector<Result> &r = res[row.key];
    printf ("%-24s ", row.label);
    cell (median_of (r, "first_med"), base, "%.2f", 17);
    printf ("%-10.2f", median_of (r, "first_p95"));
    cell (median_of (r, "rend_med"), base, "%.2f", 17);
    printf ("%-10.2f", median_of (r, "rend_p95"));
    if (!strcmp (row.key, "bare/preroll")) {
      printf ("-\n");
      continue;
    }
    gchar *exact = g_strdup_printf ("%.0f/%.0f", sum_of (r, "right"),
        sum_of (r, "n") + sum_of (r, "failed"));
    printf ("%-10s %.0f\n", exact, sum_of (r, "wrong_frames"));
    g_free (exact);
  }

  gchar *hangs = g_strdup_printf ("   runs in which a seek never returned "
      "(20 s; the run's seeks up to it are counted): vantrel %zu/%d, "
      "splitmuxsrc %zu/%d, bare %zu/%d.\n", res["vantrel/hang"].size (),
      opt_seek_runs, res["splitmuxsrc/hang"].size (), opt_seek_runs,
      res["bare/hang"].size (), opt_seek_runs);
  printf ("%s", hangs);
  g_free (hangs);
  /* No latency target: what is checked is that every seek returns, lands
   * within a frame of its target and shows nothing before it. */
  for (const char *kind : { "in", "other" }) {
    std::vector<Result> &v = res[std::string ("vantrel/") + kind];
    double total = sum_of (v, "n") + sum_of (v, "failed");
    double right = sum_of (v, "right"), early = sum_of (v, "wrong_frames");
    gchar *t = g_strdup_printf ("seeks %s: vantrel %.0f/%.0f exact, %.0f "
        "with an early frame", !strcmp (kind, "in") ? "inside the loaded block"
        : "into another block", right, total, early);
    targets.add (total > 0 && right == total && early == 0, t);
    g_free (t);
  }
  gchar *t = g_strdup_printf ("seeks: vantrel runs in which a seek never "
      "returned: %zu of %d", res["vantrel/hang"].size (), opt_seek_runs);
  targets.add (res["vantrel/hang"].empty (), t);
  g_free (t);
}

static void
report_seek_playing (Targets & targets)
{
  std::string rec = recording_name ((guint) opt_seek_blocks);
  const char *modes[] = { "bare", "vantrel", "splitmuxsrc" };
  std::map<std::string, std::vector<Result>> res;

  if (!recording_exists ((guint) opt_seek_blocks)) {
    printf ("\n5. Seeks in PLAYING: no recording %s, skipped.\n",
        rec.c_str ());
    return;
  }
  g_printerr ("seeks in PLAYING: %d blocks, %d runs of %d seeks of each "
      "kind\n", opt_seek_blocks, opt_seek_runs, opt_seeks);
  for (int r = 0; r < opt_seek_runs; r++)
    for (const char *m : modes)
      for (const Result &x : run_child ("seek-playing", m, rec, r))
        res[std::string (m) + "/" + (x.count ("kind") ? x.at ("kind") :
                "")].push_back (x);

  printf ("\n5. Seeks in PLAYING into fakesink sync=true (flushing + "
      "accurate, gst_element_seek on the pipeline), %d blocks, %d seeks of\n"
      "   each kind per run, targets in the first 45 %% of a block, median "
      "over %d runs of each run's median and 95th percentile.\n"
      "   first = seek sent -> first buffer at the video sink after the "
      "(last) flush; rendered = -> first buffer inside the new segment;\n"
      "   (ratio) to splitmuxsrc's figure for the same kind of target (the "
      "baseline); vs preroll = rendered median over the bare block\n"
      "   preroll (NULL -> prerolled, the reference row); exact and early "
      "frames as in table 4.\n", opt_seek_blocks, opt_seeks, opt_seek_runs);
  printf ("%-24s %-16s %-16s %-16s %-16s %-10s %-7s %s\n", "source, targets",
      "first med ms", "p95", "rendered med ms", "p95", "vs preroll",
      "exact", "early frames");

  double preroll_ms = median_of (res["bare/preroll"], "first_med");
  struct Row
  {
    const char *key, *base, *label;
  } rows[] = {
    {"vantrel/in", "splitmuxsrc/in", "vantrel, loaded block"},
    {"splitmuxsrc/in", NULL, "splitmuxsrc, same part"},
    {"vantrel/other", "splitmuxsrc/other", "vantrel, other block"},
    {"splitmuxsrc/other", NULL, "splitmuxsrc, other part"},
    {"bare/in", NULL, "bare, seek in the file"},
    {"bare/preroll", NULL, "bare block preroll (ref)"},
  };
  for (const Row &row : rows) {
    std::vector<Result> &r = res[row.key];
    std::vector<Result> &b = res[row.base ? row.base : row.key];
    gboolean base_row = row.base == NULL;
    for (const char *key : { "first_med", "first_p95", "rend_med",
            "rend_p95" }) {
      if (key == std::string ("first_med"))
        printf ("%-24s ", row.label);
      cell (median_of (r, key), base_row ? NAN : median_of (b, key), "%.2f",
          17);
    }
    double rend = median_of (r, "rend_med");
    if (!strcmp (row.key, "bare/preroll")) {
      printf ("-\n");
      continue;
    }
    if (std::isnan (rend) || std::isnan (preroll_ms))
      printf ("%-11s", "n/a");
    else
      printf ("%-11.2f", rend / preroll_ms);
    gchar *exact = g_strdup_printf ("%.0f/%.0f", sum_of (r, "right"),
        sum_of (r, "n") + sum_of (r, "failed"));
    printf ("%-7s %.0f\n", exact, sum_of (r, "wrong_frames"));
    g_free (exact);
  }

  gchar *hangs = g_strdup_printf ("   runs in which a seek never returned "
      "(20 s; the run's seeks up to it are counted): vantrel %zu/%d, "
      "splitmuxsrc %zu/%d, bare %zu/%d.\n", res["vantrel/hang"].size (),
      opt_seek_runs, res["splitmuxsrc/hang"].size (), opt_seek_runs,
      res["bare/hang"].size (), opt_seek_runs);
  printf ("%s", hangs);
  g_free (hangs);
  for (const char *kind : { "in", "other" }) {
    std::vector<Result> &v = res[std::string ("vantrel/") + kind];
    double total = sum_of (v, "n") + sum_of (v, "failed");
    double right = sum_of (v, "right"), early = sum_of (v, "wrong_frames");
    double ratio = median_of (v, "rend_med") /
        median_of (res[std::string ("splitmuxsrc/") + kind], "rend_med");
    gchar *t = g_strdup_printf ("seeks in PLAYING %s: vantrel %.0f/%.0f "
        "exact, %.0f with an early frame (rendered median %.2f of "
        "splitmuxsrc's)", !strcmp (kind, "in") ? "inside the loaded block" :
        "into another block", right, total, early, ratio);
    targets.add (total > 0 && right == total && early == 0, t);
    g_free (t);
  }
  gchar *t = g_strdup_printf ("seeks in PLAYING: vantrel runs in which a "
      "seek never returned: %zu of %d", res["vantrel/hang"].size (),
      opt_seek_runs);
  targets.add (res["vantrel/hang"].empty (), t);
  g_free (t);
}

static void
report_rate (Targets & targets)
{
  std::string rec = recording_name ((guint) opt_rate_blocks);
  const char *modes[] = { "vantrel", "splitmuxsrc" };
  std::map<std::string, std::vector<Result>> ok, failed;

  if (!recording_exists ((guint) opt_rate_blocks)) {
    printf ("\n6. Play at rate %g: no recording %s, skipped.\n", opt_rate,
        rec.c_str ());
    return;
  }
  g_printerr ("play at rate %g: %d blocks, %d runs per source\n", opt_rate,
      opt_rate_blocks, opt_rate_runs);
  for (int r = 0; r < opt_rate_runs; r++)
    for (const char *m : modes)
      for (const Result &x : run_child ("rate", m, rec, r))
        (x.count ("ok") ? ok : failed)[m].push_back (x);

  printf ("\n6. Play at rate %g: recording %s (%d blocks of %g s), "
      "preroll, a flushing accurate seek to 0 with rate %g, then PLAYING\n"
      "   into fakesink sync=true until end-of-stream; %d run%s per source "
      "(each takes the media's duration / %g), median wall time from the\n"
      "   seek to end-of-stream; (ratio) to splitmuxsrc (the baseline); "
      "ideal = media duration / %g; over ideal = wall minus ideal, ms;\n"
      "   rates = the rates of every segment that reached the video sink "
      "after the seek (min-max); frames = video buffers after the seek.\n", opt_rate, rec.c_str (), opt_rate_blocks,
      opt_block_seconds, opt_rate, opt_rate_runs, opt_rate_runs == 1 ? "" :
      "s", opt_rate, opt_rate);
  printf ("%-14s %-18s %-10s %-10s %-14s %-10s %-10s %-10s %-9s %s\n",
      "source", "wall s", "ideal s", "vs ideal", "over ideal ms", "media s",
      "frames", "segments", "rates", "failed runs");
  double base = median_of (ok["splitmuxsrc"], "wall_s");
  for (const char *m : modes) {
    std::vector<Result> &r = ok[m];
    double wall = median_of (r, "wall_s");
    double media = median_of (r, "media_s");
    double ideal = media / opt_rate;
    printf ("%-14s ", m);
    cell (wall, strcmp (m, "splitmuxsrc") ? base : NAN, "%.3f", 19);
    printf ("%-10.2f %-10.4f %-14.1f %-10.2f %-10.0f %-10.0f ", ideal,
        wall / ideal, (wall - ideal) * 1000, media, median_of (r, "frames"),
        median_of (r, "segments"));
    gchar *rates = r.empty () ? g_strdup ("n/a") : g_strdup_printf ("%g-%g",
        median_of (r, "min_rate"), median_of (r, "max_rate"));
    printf ("%-9s %zu/%d\n", rates, failed[m].size (), opt_rate_runs);
    g_free (rates);
    for (const Result &f : failed[m])
      printf ("   %s failed: %s after %s s, position %s s, %s frames\n", m,
          f.count ("reason") ? f.at ("reason").c_str () : "?",
          f.count ("wall_s") ? f.at ("wall_s").c_str () : "?",
          f.count ("position_s") ? f.at ("position_s").c_str () : "?",
          f.count ("frames") ? f.at ("frames").c_str () : "?");
  }

  std::vector<Result> &v = ok["vantrel"];
  double vframes = median_of (v, "frames");
  double sframes = median_of (ok["splitmuxsrc"], "frames");
  gchar *t = g_strdup_printf ("play at rate %g: vantrel %zu/%d runs to "
      "end-of-stream, wall %.2f of splitmuxsrc's, %.3f of ideal, segment "
      "rates %g-%g, %.0f frames (splitmuxsrc %.0f)", opt_rate, v.size (),
      opt_rate_runs, median_of (v, "wall_s") / base, median_of (v, "wall_s") /
      (median_of (v, "media_s") / opt_rate), median_of (v, "min_rate"),
      median_of (v, "max_rate"), vframes, sframes);
  targets.add (failed["vantrel"].empty () && !v.empty () &&
      median_of (v, "min_rate") == opt_rate &&
      median_of (v, "max_rate") == opt_rate &&
      (std::isnan (sframes) || vframes == sframes), t);
  g_free (t);
}

/* The key-frame trick modes and reverse play: the "rate" measurement with
 * --trick key-units at 8x and 64x, and at -1 without a trick mode, for the
 * element and for splitmuxsrc on the same block files. */
static void
report_trick (Targets & targets)
{
  std::string rec = recording_name ((guint) opt_rate_blocks);
  const char *sources[] = { "vantrel", "splitmuxsrc" };
  struct TrickMode
  {
    const char *name;
    double rate;
    gboolean key_units;
    int runs;
  } modes[] = {
    { "8x key", 8, TRUE, opt_trick_runs },
    { "64x key", 64, TRUE, opt_trick_runs },
    { "-1", -1, FALSE, opt_reverse_runs },
  };

  if (!recording_exists ((guint) opt_rate_blocks)) {
    printf ("\n7. Trick modes: no recording %s, skipped.\n", rec.c_str ());
    return;
  }
  double media = opt_rate_blocks * opt_block_seconds;
  /* [mode][source] */
  std::map<std::string, std::map<std::string, std::vector<Result>>> ok,
      failed;
  for (const TrickMode &t : modes) {
    gchar rate[G_ASCII_DTOSTR_BUF_SIZE];
    g_ascii_dtostr (rate, sizeof (rate), t.rate);
    std::vector<std::string> extra = { "--rate", rate, "--trick",
      t.key_units ? "key-units" : "none"
    };
    g_printerr ("trick mode %s: %d blocks, %d run%s per source (about %.0f s "
        "each)\n", t.name, opt_rate_blocks, t.runs, t.runs == 1 ? "" : "s",
        media / std::fabs (t.rate));
    for (int r = 0; r < t.runs; r++)
      for (const char *m : sources) {
        std::vector<Result> got = run_child ("rate", m, rec, r, 1, extra);
        if (got.empty ())
          got.push_back ({ {"reason", "no-result"} });
        for (const Result &x : got)
          (x.count ("ok") ? ok : failed)[t.name][m].push_back (x);
      }
  }

  printf ("\n7. Trick modes: recording %s (%d blocks of %g s, one key frame "
      "per block), preroll, a flushing accurate seek to 0 (start SET 0; for\n"
      "   -1 also stop SET -1, the end) with the rate, \"key\" = "
      "GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, then "
      "PLAYING into fakesink\n"
      "   sync=true until end-of-stream; runs per source: %d for 8x and 64x, "
      "%d for -1 (it takes the media's duration); medians.\n"
      "   wall s = wall time from the seek to end-of-stream, (ratio) = "
      "vantrel / splitmuxsrc; ideal = duration / |rate|;\n"
      "   frames = video buffers after the seek (all = every frame of the "
      "recording); key / delta = buffers without / with the delta flag;\n"
      "   repeats = buffers whose stream time came before; order = blocks "
      "(each buffer in the block of its group's key frame, by stream time)\n"
      "   in the direction of play, first block-last block, else the number "
      "of steps against it; failed = runs without end-of-stream\n"
      "   (refused = the seek returned FALSE).\n", rec.c_str (),
      opt_rate_blocks, opt_block_seconds, opt_trick_runs, opt_reverse_runs);
  printf ("%-8s %-12s %-17s %-8s %-9s %-7s %-6s %-6s %-7s %-7s %-17s %s\n",
      "mode", "source", "wall s", "ideal s", "vs ideal", "frames", "key",
      "delta", "all", "repeats", "order", "failed runs");
  for (const TrickMode &t : modes) {
    double ideal = media / std::fabs (t.rate);
    double base = median_of (ok[t.name]["splitmuxsrc"], "wall_s");
    for (const char *m : sources) {
      std::vector<Result> &r = ok[t.name][m];
      std::vector<Result> &f = failed[t.name][m];
      gboolean refused = FALSE;
      for (const Result &x : f)
        refused |= x.count ("reason") && x.at ("reason") == "seek-refused";
      printf ("%-8s %-12s ", t.name, m);
      if (r.empty ()) {
        printf ("%-17s %-8.2f %-9s %-7s %-6s %-6s %-7s %-7s %-17s %zu/%d\n",
            refused ? "refused" : "failed", ideal, "n/a", "n/a", "n/a", "n/a",
            "n/a", "n/a", "n/a", f.size (), t.runs);
      } else {
        double wall = median_of (r, "wall_s");
        double frames = median_of (r, "frames");
        double delta = median_of (r, "delta");
        cell (wall, strcmp (m, "splitmuxsrc") ? base : NAN, "%.3f", 18);
        double breaks = median_of (r, "order_breaks");
        double first = median_of (r, "first_block");
        double last = median_of (r, "last_block");
        gchar *order = breaks == 0 ? g_strdup_printf ("%s %.0f-%.0f",
            t.rate < 0 ? "last-first" : "first-last", first, last) :
            g_strdup_printf ("%.0f against", breaks);
        printf ("%-8.2f %-9.3f %-7.0f %-6.0f %-6.0f %-7.0f %-7.0f %-17s "
            "%zu/%d\n", ideal, wall / ideal, frames, frames - delta, delta,
            median_of (r, "all_frames"), median_of (r, "repeats"), order,
            f.size (), t.runs);
        g_free (order);
      }
      for (const Result &x : f)
        printf ("   %s %s failed: %s after %s s, position %s s, %s frames\n",
            t.name, m, x.count ("reason") ? x.at ("reason").c_str () : "?",
            x.count ("wall_s") ? x.at ("wall_s").c_str () : "?",
            x.count ("position_s") ? x.at ("position_s").c_str () : "?",
            x.count ("frames") ? x.at ("frames").c_str () : "?");
    }

    /* The element: every run to end-of-stream, key frames only in the
     * trick modes, every frame once in the right block order backwards. */
    std::vector<Result> &v = ok[t.name]["vantrel"];
    double vwall = median_of (v, "wall_s");
    double vframes = median_of (v, "frames");
    gboolean good = failed[t.name]["vantrel"].empty () && !v.empty () &&
        median_of (v, "order_breaks") == 0;
    gchar *ratio = std::isnan (base) ? g_strdup ("n/a") :
        g_strdup_printf ("%.2f", vwall / base);
    gchar *what;
    if (t.key_units) {
      good = good && median_of (v, "delta") == 0 && vframes > 0;
      what = g_strdup_printf ("trick mode %s: vantrel %zu/%d runs to "
          "end-of-stream, %.0f frames, %.0f delta, wall %.3f of ideal, %s of "
          "splitmuxsrc's", t.name, v.size (), t.runs, vframes,
          median_of (v, "delta"), vwall / ideal, ratio);
    } else {
      good = good && vframes == median_of (v, "all_frames") &&
          median_of (v, "repeats") == 0 &&
          median_of (v, "first_block") == opt_rate_blocks - 1 &&
          median_of (v, "last_block") == 0;
      what = g_strdup_printf ("reverse at -1: vantrel %zu/%d runs to "
          "end-of-stream, %.0f of %.0f frames, %.0f repeats, blocks %s, wall "
          "%.3f of ideal, %s of splitmuxsrc's", v.size (), t.runs, vframes,
          median_of (v, "all_frames"), median_of (v, "repeats"),
          median_of (v, "order_breaks") == 0 ? "last-first" : "out of order",
          vwall / ideal, ratio);
    }
    targets.add (good, what);
    g_free (what);
    g_free (ratio);
  }
}

static gboolean
wanted (const char *section)
{
  if (!opt_sections)
    return TRUE;
  gchar **names = g_strsplit (opt_sections, ",", -1);
  gboolean found = g_strv_contains ((const gchar * const *) names, section);
  g_strfreev (names);
  return found;
}

static int
cmd_report (void)
{
  std::vector<guint> sizes;
  gchar **parts = g_strsplit (opt_sizes ? opt_sizes : "10,100,1000,10000",
      ",", -1);
  for (gchar **s = parts; *s; s++) {
    guint n = (guint) g_ascii_strtoull (*s, NULL, 10);
    if (n == 0)
      continue;
    if (recording_exists (n))
      sizes.push_back (n);
    else
      g_printerr ("no recording %s under %s/%s, left out\n",
          recording_name (n).c_str (), opt_root, opt_disk);
  }
  g_strfreev (parts);
  if (sizes.empty ()) {
    g_printerr ("no recordings\n");
    return 1;
  }
  std::sort (sizes.begin (), sizes.end ());
  self_exe = g_file_read_link ("/proc/self/exe", NULL);
  if (!self_exe) {
    g_printerr ("cannot find this program\n");
    return 1;
  }

  Targets targets;
  printf ("vantrel benchmarks: %s/%s, recordings of %g s blocks (320x240, "
      "30 fps vp8, cloned); %s\n", opt_root, opt_disk,
      opt_block_seconds, gst_version_string ());
  if (wanted ("throughput"))
    report_throughput (sizes, targets);
  fflush (stdout);
  if (wanted ("preroll"))
    report_preroll (sizes, targets);
  fflush (stdout);
  if (wanted ("stall"))
    report_stall (targets);
  fflush (stdout);
  if (wanted ("seek"))
    report_seek (targets);
  fflush (stdout);
  if (wanted ("seek-playing"))
    report_seek_playing (targets);
  fflush (stdout);
  if (wanted ("rate"))
    report_rate (targets);
  fflush (stdout);
  if (wanted ("trick"))
    report_trick (targets);
  printf ("\nTargets:\n");
  for (const std::string &l : targets.lines)
    printf ("  %s\n", l.c_str ());
  g_free (self_exe);
  return 0;
}

int
main (int argc, char **argv)
{
  GOptionContext *ctx = g_option_context_new ("COMMAND - benchmarks of the "
      "vantrel element");
  GError *err = NULL;

  g_option_context_set_summary (ctx, "Commands: report (runs everything and "
      "prints the tables), throughput, preroll, stall, seek, seek-playing, "
      "rate (one measurement each, printed as RESULT lines).");
  g_option_context_add_main_entries (ctx, option_entries, NULL);
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  if (!g_option_context_parse (ctx, &argc, &argv, &err)) {
    g_printerr ("%s\n", err->message);
    return 2;
  }
  g_option_context_free (ctx);
  if (argc < 2 || !opt_root) {
    g_printerr ("usage: %s COMMAND --root DIR [options]; see --help\n",
        argv[0]);
    return 2;
  }
  if (!opt_disk)
    opt_disk = g_strdup ("bench");
  g_setenv ("CAIRN_ROOT", opt_root, TRUE);
  gst_init (NULL, NULL);

  const char *cmd = argv[1];
  if (!strcmp (cmd, "report"))
    return cmd_report ();

  if (!opt_recording) {
    g_printerr ("--recording is required\n");
    return 2;
  }
  /* A measurement never outlives the watchdog. */
  alarm ((unsigned) opt_watchdog);
  if (!strcmp (cmd, "throughput"))
    return cmd_throughput ();
  if (!strcmp (cmd, "preroll"))
    return cmd_preroll ();
  if (!strcmp (cmd, "stall"))
    return cmd_stall ();
  if (!strcmp (cmd, "seek"))
    return cmd_seek (FALSE);
  if (!strcmp (cmd, "seek-playing"))
    return cmd_seek (TRUE);
  if (!strcmp (cmd, "rate"))
    return cmd_rate ();
  g_printerr ("unknown command '%s'\n", cmd);
  return 2;
}
