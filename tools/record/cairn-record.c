/* cairn-record: makes a recording in the recording index's on-disk layout
 *
 *   ROOT/DISK/RECORDING/index.sqlite3      (--format db, the default)
 *   ROOT/DISK/RECORDING/recording.ini      (--format ini)
 *   ROOT/DISK/RECORDING/blocks/00000.mkv, 00001.mkv, ...
 *
 * from a GStreamer video source (a moving test pattern by default) and,
 * optionally, a test audio track.
 *
 * Design
 * ------
 * One capture pipeline produces raw video (and raw audio) at fixed caps:
 *
 *   SOURCE ! videoconvert ! videoscale ! videorate ! capsfilter ! appsink
 *   audiotestsrc ! audioconvert ! audioresample ! capsfilter ! appsink
 *
 * videorate makes the video timestamps perfect (frame i at first + i / fps),
 * so the frames can be cut into blocks by counting: block k is frames
 * k * (F + G) ... k * (F + G) + F - 1, where F = round (seconds * fps) and G
 * is the number of frames skipped for --gap.
 *
 * The main thread pulls both appsinks and handles samples in time order.
 * Every block is encoded and muxed by a small pipeline of its own,
 *
 *   appsrc ! [videoscale ! capsfilter] ! timeoverlay ! textoverlay ! ENC
 *     ! queue ! matroskamux ! filesink
 *   appsrc ! audioconvert ! AENC ! queue ! mux.
 *
 * fed with the block's raw frames and samples, timestamps shifted so that
 * the block starts at 0.  Because every block has a fresh encoder, its
 * first frame is necessarily a key frame and its end is fully drained at
 * EOS; the raw audio is cut at the exact sample where the block's video
 * starts and stops.  Several block pipelines finish in parallel, which is
 * what makes the default (non-live) mode fast.
 *
 * The index receives the block times measured on the frames: start is the
 * recording start plus the running time of the block's first frame
 * (relative to the first frame of the recording), stop is the end of its
 * last frame.  By default (--format db) it is written through libcairn's
 * writer: the recording is created before the first frame, each block is
 * added as soon as its file is in place (so a player can follow a --live
 * recording while it grows), and the recording is stopped at the end.
 * With --format ini, recording.ini is written once, at the end,
 * atomically.
 */

#include <errno.h>
#include <locale.h>
#include <signal.h>
#include <stdarg.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>
#include <sys/stat.h>

#include <gio/gio.h>
#include <glib.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include "cairn.h"

/* Exit codes, documented in --help. */
enum {
  EXIT_OK = 0,
  EXIT_USAGE = 2,
  EXIT_PIPELINE = 3,
  EXIT_IO = 4,
  EXIT_INTERRUPTED = 130,
};

/* The raw audio format between the capture pipeline and the block
 * pipelines; fixed so that samples can be cut without parsing caps. */
#define AUDIO_RATE 48000
#define AUDIO_CHANNELS 1
#define AUDIO_BPF (2 * AUDIO_CHANNELS)  /* S16LE */

/* How long the main thread waits on an appsink before it looks at errors
 * and interruptions again. */
#define PULL_TIMEOUT (100 * GST_MSECOND)

/* How much raw data a block pipeline's appsrc may hold before the main
 * thread waits for it to be encoded (bounds memory in fast mode; the
 * unbounded queues after the encoders keep the tracks from waiting on
 * each other, so these limits can be small). */
#define APPSRC_MAX_TIME (1 * GST_SECOND)
#define APPSRC_MAX_BYTES (16 * 1024 * 1024)

/* A block being written: its pipeline, what has been fed into it, and the
 * times measured on its frames (running times of the capture pipeline). */
typedef struct {
  guint index;
  gchar *id;                    /* "00000" */
  gchar *file;                  /* "blocks/00000" (index key) */
  gchar *path;                  /* final .mkv path */
  gchar *part_path;             /* path written while encoding */
  gboolean created;             /* a file of ours exists at path */

  GstElement *pipeline;
  GstElement *vsrc, *asrc;
  gboolean v_closed, a_closed;  /* EOS sent to the appsrc */
  gboolean started, stopped;    /* first / last frame seen */
  GstClockTime start_rt, stop_rt;
  guint frames;
  guint64 samples;
  gint width, height;

  /* Filled in by the bus sync handler, under state.lock. */
  gboolean eos;
  gchar *error;
  gboolean error_is_io;         /* writing the file failed */

  /* Final index times, microseconds relative to the recording start. */
  gint64 rel_start_us, rel_stop_us;
} Block;

/* Command-line options. */
typedef struct {
  gchar *root, *disk, *recording, *source, *codec, *audio_codec, *start;
  gchar *framerate, *resolution_change;
  gint blocks, width, height, keyframe_interval, jobs;
  gint64 timecodescale;
  gdouble seconds, gap, audio_offset;
  gboolean audio, live, clone, quiet, force, no_overlay;
  gchar *format;
  gboolean use_db;
} Options;

/* Global state, so that die () can clean up whatever has been written. */
static struct {
  Options o;
  gint fps_n, fps_d;
  guint frames_per_block;       /* F */
  guint gap_frames;             /* G */
  gint change_block;            /* first block of --resolution-change, -1 */
  gint change_w, change_h;
  gint64 start_us;              /* recording start, Unix microseconds */
  gint64 play_wall_us;          /* wall clock when the source started */

  gchar *root_dir, *disk_dir, *rec_dir, *blocks_dir, *index_path, *db_path;
  CairnRecordingWriter *writer;
  gboolean made_root_dir, made_disk_dir, made_rec_dir, made_blocks_dir;

  Block *blocks;
  guint n_blocks;

  GstElement *capture;
  GMutex lock;
  GCond cond;
  gchar *capture_error;
} state;

static volatile sig_atomic_t interrupted = 0;

static void index_block (const Block * b);

static void
on_signal (int sig)
{
  (void) sig;
  interrupted = 1;
}

/* Removes the database index and its WAL files; FALSE with errno set when
 * one of them cannot be removed. */
static gboolean
remove_db_files (void)
{
  static const gchar *const suffixes[] = { "", "-wal", "-shm", ".new" };

  for (guint i = 0; i < G_N_ELEMENTS (suffixes); i++) {
    gchar *p = g_strconcat (state.db_path, suffixes[i], NULL);
    int rc = g_unlink (p);
    g_free (p);
    if (rc != 0 && errno != ENOENT)
      return FALSE;
  }
  return TRUE;
}

/* Removes what this run has written, so that a failed run leaves neither a
 * half-made recording nor stray files. */
static void
cleanup_partial (void)
{
  if (state.writer != NULL) {
    cairn_recording_writer_free (state.writer);
    state.writer = NULL;
    remove_db_files ();
  }
  if (state.blocks != NULL) {
    for (guint k = 0; k < state.n_blocks; k++) {
      Block *b = &state.blocks[k];
      if (b->pipeline != NULL)
        gst_element_set_state (b->pipeline, GST_STATE_NULL);
      if (b->part_path != NULL)
        g_unlink (b->part_path);
      if (b->created && b->path != NULL)
        g_unlink (b->path);
    }
  }
  if (state.made_blocks_dir)
    g_rmdir (state.blocks_dir);
  if (state.made_rec_dir)
    g_rmdir (state.rec_dir);
  if (state.made_disk_dir)
    g_rmdir (state.disk_dir);
  if (state.made_root_dir)
    g_rmdir (state.root_dir);
}

/* Prints one line to stderr and exits; for codes other than usage errors,
 * partial output is removed first. */
static void G_GNUC_NORETURN G_GNUC_PRINTF (2, 3)
die (int code, const gchar *fmt, ...)
{
  va_list ap;
  gchar *msg;

  va_start (ap, fmt);
  msg = g_strdup_vprintf (fmt, ap);
  va_end (ap);
  fprintf (stderr, "cairn-record: %s\n", msg);
  g_free (msg);

  if (state.capture != NULL)
    gst_element_set_state (state.capture, GST_STATE_NULL);
  cleanup_partial ();
  exit (code);
}

/* ---------------------------------------------------------------- times */

/* Running time of frame i relative to the first frame: the formula
 * videorate uses, so it matches the frames' own timestamps. */
static GstClockTime
frame_time (guint64 i)
{
  return gst_util_uint64_scale (i, (guint64) state.fps_d * GST_SECOND,
      state.fps_n);
}

static gint64
ns_to_us (GstClockTime ns)
{
  return (gint64) ((ns + 500) / 1000);
}

/* Formats Unix microseconds as 2011-03-13T07:06:40.000000Z. */
static gchar *
format_time (gint64 unix_us)
{
  gint64 sec = unix_us / G_USEC_PER_SEC;
  gint usec = (gint) (unix_us % G_USEC_PER_SEC);
  GDateTime *dt = g_date_time_new_from_unix_utc (sec);
  gchar *base = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  gchar *out = g_strdup_printf ("%s.%06dZ", base, usec);

  g_free (base);
  g_date_time_unref (dt);
  return out;
}

static GDateTime *
datetime_from_us (gint64 unix_us)
{
  GDateTime *base = g_date_time_new_from_unix_utc (unix_us / G_USEC_PER_SEC);
  GDateTime *dt = g_date_time_add (base, unix_us % G_USEC_PER_SEC);

  g_date_time_unref (base);
  return dt;
}

/* ------------------------------------------------------------ arguments */

/* A disk or recording id must be one plain path component. */
static gboolean
valid_id (const gchar *s)
{
  return s != NULL && s[0] != '\0' && strchr (s, '/') == NULL
      && strcmp (s, ".") != 0 && strcmp (s, "..") != 0 && strlen (s) <= 255;
}

/* Accepts "30", "30000/1001" or "29.97". */
static gboolean
parse_framerate (const gchar *s, gint * n, gint * d)
{
  gchar *end = NULL;
  gint64 num, den = 1;

  if (strchr (s, '/') != NULL) {
    num = g_ascii_strtoll (s, &end, 10);
    if (end == s || *end != '/')
      return FALSE;
    s = end + 1;
    den = g_ascii_strtoll (s, &end, 10);
    if (end == s || *end != '\0')
      return FALSE;
  } else {
    gdouble v = g_ascii_strtod (s, &end);
    if (end == s || *end != '\0' || !(v > 0) || v > 1000)
      return FALSE;
    gst_util_double_to_fraction (v, n, d);
    return *n > 0 && *d > 0;
  }
  if (num <= 0 || den <= 0 || num > G_MAXINT || den > G_MAXINT
      || (gdouble) num / den > 1000)
    return FALSE;
  *n = (gint) num;
  *d = (gint) den;
  return TRUE;
}

/* Accepts "K:WxH". */
static gboolean
parse_resolution_change (const gchar *s, gint * k, gint * w, gint * h)
{
  gchar *end = NULL;
  gint64 v;

  v = g_ascii_strtoll (s, &end, 10);
  if (end == s || *end != ':' || v < 0 || v > G_MAXINT)
    return FALSE;
  *k = (gint) v;
  s = end + 1;
  v = g_ascii_strtoll (s, &end, 10);
  if (end == s || (*end != 'x' && *end != 'X') || v <= 0 || v > G_MAXINT)
    return FALSE;
  *w = (gint) v;
  s = end + 1;
  v = g_ascii_strtoll (s, &end, 10);
  if (end == s || *end != '\0' || v <= 0 || v > G_MAXINT)
    return FALSE;
  *h = (gint) v;
  return TRUE;
}

static gboolean
valid_size (gint v)
{
  return v >= 16 && v <= 8192;
}

static const gchar summary[] =
    "Makes a recording in the recording index layout:\n"
    "  ROOT/DISK/RECORDING/index.sqlite3 and blocks/00000.mkv, ...\n"
    "N blocks of S seconds (rounded to whole frames), each a standalone\n"
    "Matroska file whose timestamps start at 0 and whose first frame is a\n"
    "key frame. The index gets the block times measured on the frames:\n"
    "the database index.sqlite3 through libcairn (--format db, the default),\n"
    "one block as soon as its file is closed and the recording stopped at\n"
    "the end, or recording.ini, written at the end (--format ini).\n"
    "\n"
    "By default the source runs as fast as possible (not in real time), for\n"
    "tests and benchmarks; --live runs it in real time. The video shows the\n"
    "recording time (UTC) of each frame and the block id.";

static const gchar description[] =
    "--source: the tool appends videoconvert ! videoscale ! videorate and\n"
    "the caps of --width, --height and --framerate.\n"
    "--gap skips the source frames of the gap (rounded up to whole frames):\n"
    "the index times and the picture both jump by the gap.\n"
    "--audio delivers, per block, the samples between the block's start and\n"
    "stop; opus and pcm decode to exactly those, vorbis to a few ms more.\n"
    "--audio-offset delays the audio on the recording timeline: blocks that\n"
    "end before it starts have no audio track, the block where it starts\n"
    "has audio from that time on.\n"
    "--clone encodes the first block only and hard-links (or copies) it as\n"
    "every other block; their index times are still consecutive.\n"
    "--root defaults to $CAIRN_ROOT, then /var/lib/cairn/recordings.\n"
    "\n"
    "Output (unless --quiet): one line per block, \"ID START STOP PATH\",\n"
    "then the recording directory.\n"
    "\n"
    "Exit status:\n"
    "  0    the recording was made\n"
    "  2    bad usage (bad or missing option, bad source description,\n"
    "       the recording exists and --force was not given)\n"
    "  3    pipeline or encoding error (including a source that fails or\n"
    "       ends early)\n"
    "  4    I/O error (cannot create directories, write, link or copy files,\n"
    "       e.g. no space left)\n"
    "  130  interrupted\n";

static void
usage_error (const gchar * fmt, ...) G_GNUC_PRINTF (1, 2) G_GNUC_NORETURN;

static void
usage_error (const gchar * fmt, ...)
{
  va_list ap;
  gchar *msg;

  va_start (ap, fmt);
  msg = g_strdup_vprintf (fmt, ap);
  va_end (ap);
  fprintf (stderr, "cairn-record: %s (see --help)\n", msg);
  exit (EXIT_USAGE);
}

static void
parse_options (int *argc, char ***argv)
{
  Options *o = &state.o;
  GError *err = NULL;
  GOptionContext *ctx;

  /* Sentinels that no command line can produce, to tell "missing". */
  o->blocks = G_MININT;
  o->seconds = -G_MAXDOUBLE;
  o->width = 320;
  o->height = 240;
  o->keyframe_interval = -1;
  o->jobs = 0;
  o->timecodescale = 1000000;

  GOptionEntry entries[] = {
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &o->root,
        "Root directory of the recordings", "DIR"},
    {"disk", 0, 0, G_OPTION_ARG_STRING, &o->disk, "Disk id (required)", "D"},
    {"recording", 0, 0, G_OPTION_ARG_STRING, &o->recording,
        "Recording id (required)", "R"},
    {"blocks", 0, 0, G_OPTION_ARG_INT, &o->blocks,
        "Number of blocks (required, > 0)", "N"},
    {"seconds", 0, 0, G_OPTION_ARG_DOUBLE, &o->seconds,
        "Duration of a block (required, > 0, may be fractional)", "S"},
    {"start", 0, 0, G_OPTION_ARG_STRING, &o->start,
        "Recording start, ISO 8601 (default: now; no zone means UTC)",
        "TIME"},
    {"source", 0, 0, G_OPTION_ARG_STRING, &o->source,
        "Video source, a gst-launch description producing raw video "
        "(default: videotestsrc pattern=ball)", "DESC"},
    {"width", 0, 0, G_OPTION_ARG_INT, &o->width, "Width (default 320)", "W"},
    {"height", 0, 0, G_OPTION_ARG_INT, &o->height, "Height (default 240)",
        "H"},
    {"framerate", 0, 0, G_OPTION_ARG_STRING, &o->framerate,
        "Frame rate, e.g. 30, 25, 30000/1001 (default 30)", "F"},
    {"codec", 0, 0, G_OPTION_ARG_STRING, &o->codec,
        "Video codec: vp8 (default) or jpeg (all key frames)", "C"},
    {"keyframe-interval", 0, 0, G_OPTION_ARG_INT, &o->keyframe_interval,
        "vp8: at most this many frames between key frames; 0: only the "
        "first frame of each block (default: 2 seconds of frames)", "FRAMES"},
    {"timecodescale", 0, 0, G_OPTION_ARG_INT64, &o->timecodescale,
        "Matroska timestamp unit in ns (default 1000000: 1 ms; 1000 makes "
        "frame times exact to the microsecond)", "NS"},
    {"audio", 0, 0, G_OPTION_ARG_NONE, &o->audio,
        "Add an audio track (test ticks, 48 kHz mono)", NULL},
    {"audio-codec", 0, 0, G_OPTION_ARG_STRING, &o->audio_codec,
        "Audio codec: opus (default), vorbis or pcm; implies --audio", "C"},
    {"audio-offset", 0, 0, G_OPTION_ARG_DOUBLE, &o->audio_offset,
        "Delay the audio by this many seconds (>= 0); implies --audio",
        "SECONDS"},
    {"gap", 0, 0, G_OPTION_ARG_DOUBLE, &o->gap,
        "Gap between consecutive blocks (>= 0)", "SECONDS"},
    {"resolution-change", 0, 0, G_OPTION_ARG_STRING, &o->resolution_change,
        "Blocks from K on are W x H", "K:WxH"},
    {"live", 0, 0, G_OPTION_ARG_NONE, &o->live,
        "Run the source in real time (default: as fast as possible)", NULL},
    {"clone", 0, 0, G_OPTION_ARG_NONE, &o->clone,
        "Encode the first block only and hard-link it as the others", NULL},
    {"no-overlay", 0, 0, G_OPTION_ARG_NONE, &o->no_overlay,
        "Do not draw the time and block id on the video", NULL},
    {"jobs", 0, 0, G_OPTION_ARG_INT, &o->jobs,
        "Blocks encoded in parallel (default: number of CPUs, at most 8)",
        "J"},
    {"force", 0, 0, G_OPTION_ARG_NONE, &o->force,
        "Replace an existing recording", NULL},
    {"format", 0, 0, G_OPTION_ARG_STRING, &o->format,
        "Index format: db (index.sqlite3, written block by block; default) "
        "or ini (recording.ini, written at the end)", "F"},
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &o->quiet,
        "Print nothing but errors", NULL},
    {NULL, 0, 0, 0, NULL, NULL, NULL}
  };

  ctx = g_option_context_new ("- make a recording of Matroska blocks");
  g_option_context_set_summary (ctx, summary);
  g_option_context_set_description (ctx, description);
  g_option_context_add_main_entries (ctx, entries, NULL);
  /* GStreamer's own options (--gst-debug ...) are accepted too. */
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  if (!g_option_context_parse (ctx, argc, argv, &err))
    usage_error ("%s", err->message);
  g_option_context_free (ctx);

  if (*argc > 1)
    usage_error ("unexpected argument '%s'", (*argv)[1]);

  if (o->disk == NULL)
    usage_error ("--disk is required");
  if (o->recording == NULL)
    usage_error ("--recording is required");
  if (o->blocks == G_MININT)
    usage_error ("--blocks is required");
  if (o->seconds == -G_MAXDOUBLE)
    usage_error ("--seconds is required");
  if (!valid_id (o->disk))
    usage_error ("bad disk id '%s': must be one path component", o->disk);
  if (!valid_id (o->recording))
    usage_error ("bad recording id '%s': must be one path component",
        o->recording);
  if (o->blocks <= 0)
    usage_error ("--blocks must be positive");
  if (!(o->seconds > 0) || o->seconds > 1e6)
    usage_error ("--seconds must be positive");
  if (!valid_size (o->width) || !valid_size (o->height))
    usage_error ("--width and --height must be 16 ... 8192");

  if (o->framerate == NULL) {
    state.fps_n = 30;
    state.fps_d = 1;
  } else if (!parse_framerate (o->framerate, &state.fps_n, &state.fps_d)) {
    usage_error ("bad --framerate '%s' (e.g. 30, 30000/1001)", o->framerate);
  }

  {
    gdouble f = o->seconds * state.fps_n / state.fps_d;
    if (f < 0.5)
      usage_error ("--seconds %g is less than one frame at %d/%d fps",
          o->seconds, state.fps_n, state.fps_d);
    if (f > G_MAXINT32)
      usage_error ("--seconds is too large");
    state.frames_per_block = (guint) (f + 0.5);
  }

  if (!(o->gap >= 0) || o->gap > 1e6)
    usage_error ("--gap must be >= 0 seconds");
  /* The gap is skipped as whole frames: at least the requested time. */
  state.gap_frames = (guint) gst_util_uint64_scale_ceil (
      (guint64) (o->gap * GST_SECOND + 0.5), state.fps_n,
      (guint64) state.fps_d * GST_SECOND);

  /* Say so on stderr when rounding to frames changed a duration. */
  if (!o->quiet) {
    gdouble block = (gdouble) frame_time (state.frames_per_block) / GST_SECOND;
    gdouble gap = (gdouble) frame_time (state.gap_frames) / GST_SECOND;
    if (block - o->seconds > 1e-6 || o->seconds - block > 1e-6)
      fprintf (stderr, "cairn-record: note: a block is %u frames, %.6f s\n",
          state.frames_per_block, block);
    if (gap - o->gap > 1e-6 || o->gap - gap > 1e-6)
      fprintf (stderr, "cairn-record: note: the gap is %u frames, %.6f s\n",
          state.gap_frames, gap);
  }

  if (!(o->audio_offset >= 0) || o->audio_offset > 1e6)
    usage_error ("--audio-offset must be >= 0 seconds");
  if (o->audio_offset > 0)
    o->audio = TRUE;
  if (o->audio_codec != NULL) {
    if (strcmp (o->audio_codec, "vorbis") != 0
        && strcmp (o->audio_codec, "opus") != 0
        && strcmp (o->audio_codec, "pcm") != 0)
      usage_error ("bad --audio-codec '%s' (opus, vorbis or pcm)",
          o->audio_codec);
    o->audio = TRUE;
  } else {
    o->audio_codec = g_strdup ("opus");
  }

  if (o->codec == NULL)
    o->codec = g_strdup ("vp8");
  if (strcmp (o->codec, "vp8") != 0 && strcmp (o->codec, "jpeg") != 0)
    usage_error ("bad --codec '%s' (vp8 or jpeg)", o->codec);
  if (o->keyframe_interval < -1)
    usage_error ("--keyframe-interval must be >= 0");
  if (o->keyframe_interval == -1)
    o->keyframe_interval = MAX (1, (2 * state.fps_n + state.fps_d / 2)
        / state.fps_d);

  state.change_block = -1;
  if (o->resolution_change != NULL) {
    if (!parse_resolution_change (o->resolution_change, &state.change_block,
            &state.change_w, &state.change_h))
      usage_error ("bad --resolution-change '%s' (K:WxH, e.g. 3:640x480)",
          o->resolution_change);
    if (state.change_block >= o->blocks)
      usage_error ("--resolution-change block %d is past the last block",
          state.change_block);
    if (!valid_size (state.change_w) || !valid_size (state.change_h))
      usage_error ("--resolution-change size must be 16 ... 8192");
    if (o->clone && state.change_block > 0)
      usage_error ("--clone cannot be combined with --resolution-change");
  }

  if (o->timecodescale < 1 || o->timecodescale > GST_MSECOND)
    usage_error ("--timecodescale must be 1 ... 1000000 ns");
  if (o->jobs < 0)
    usage_error ("--jobs must be positive");
  if (o->jobs == 0)
    o->jobs = CLAMP ((gint) g_get_num_processors (), 1, 8);

  if (o->format == NULL || strcmp (o->format, "db") == 0)
    o->use_db = TRUE;
  else if (strcmp (o->format, "ini") == 0)
    o->use_db = FALSE;
  else
    usage_error ("--format must be ini or db");

  if (o->start != NULL) {
    GTimeZone *utc = g_time_zone_new_utc ();
    GDateTime *dt = g_date_time_new_from_iso8601 (o->start, utc);
    g_time_zone_unref (utc);
    if (dt == NULL)
      usage_error ("bad --start '%s' (ISO 8601, e.g. "
          "2011-03-13T07:06:40.000000Z)", o->start);
    state.start_us = g_date_time_to_unix (dt) * G_USEC_PER_SEC
        + g_date_time_get_microsecond (dt);
    g_date_time_unref (dt);
  } else {
    state.start_us = g_get_real_time ();
  }

  /* Players turn index times into 64-bit nanoseconds since the Unix
   * epoch: refuse recordings outside what that can represent. */
  {
    guint64 last = (guint64) o->blocks * (state.frames_per_block
        + state.gap_frames);
    gint64 end_us = state.start_us + ns_to_us (frame_time (last));
    if (state.start_us < 0 || end_us / G_USEC_PER_SEC >
        G_MAXINT64 / GST_SECOND - 1)
      usage_error ("recording times must lie between 1970 and 2262-04-11");
  }

  if (o->root == NULL) {
    const gchar *env = g_getenv ("CAIRN_ROOT");
    o->root = g_strdup (env != NULL && env[0] != '\0' ? env
        : "/var/lib/cairn/recordings");
  }
  if (o->root[0] == '\0')
    usage_error ("--root must not be empty");
}

/* ---------------------------------------------------------- directories */

/* Removes the files of an existing recording that this tool would write:
 * recording.ini first (so the recording stops being listed), then the
 * block files. */
static void
remove_existing_recording (void)
{
  GDir *dir;
  const gchar *name;

  if (g_unlink (state.index_path) != 0 && errno != ENOENT)
    die (EXIT_IO, "cannot remove %s: %s", state.index_path,
        g_strerror (errno));
  if (!remove_db_files ())
    die (EXIT_IO, "cannot remove %s: %s", state.db_path, g_strerror (errno));

  dir = g_dir_open (state.blocks_dir, 0, NULL);
  if (dir == NULL)
    return;
  while ((name = g_dir_read_name (dir)) != NULL) {
    if (g_str_has_suffix (name, ".mkv") || g_str_has_suffix (name, ".part")) {
      gchar *p = g_build_filename (state.blocks_dir, name, NULL);
      if (g_unlink (p) != 0)
        die (EXIT_IO, "cannot remove %s: %s", p, g_strerror (errno));
      g_free (p);
    }
  }
  g_dir_close (dir);
}

static void
prepare_directories (void)
{
  Options *o = &state.o;
  gchar *disk_dir = g_build_filename (o->root, o->disk, NULL);

  state.root_dir = g_strdup (o->root);
  state.disk_dir = disk_dir;
  state.rec_dir = g_build_filename (disk_dir, o->recording, NULL);
  state.blocks_dir = g_build_filename (state.rec_dir, "blocks", NULL);
  state.index_path = g_build_filename (state.rec_dir, "recording.ini", NULL);
  state.db_path = g_build_filename (state.rec_dir, "index.sqlite3", NULL);

  if (g_file_test (state.rec_dir, G_FILE_TEST_EXISTS)
      || g_file_test (state.rec_dir, G_FILE_TEST_IS_SYMLINK)) {
    if (!o->force)
      usage_error ("recording %s/%s already exists in %s (use --force to "
          "replace it)", o->disk, o->recording, o->root);
    if (!g_file_test (state.rec_dir, G_FILE_TEST_IS_DIR))
      die (EXIT_IO, "%s exists and is not a directory", state.rec_dir);
    remove_existing_recording ();
  } else {
    /* Remember which directories are new, to remove them (when still
     * empty) after a failure. */
    state.made_root_dir = !g_file_test (o->root, G_FILE_TEST_EXISTS);
    state.made_disk_dir = !g_file_test (disk_dir, G_FILE_TEST_EXISTS);
    if (g_mkdir_with_parents (disk_dir, 0755) != 0)
      die (EXIT_IO, "cannot create %s: %s", disk_dir, g_strerror (errno));
    if (g_mkdir (state.rec_dir, 0755) != 0)
      die (EXIT_IO, "cannot create %s: %s", state.rec_dir,
          g_strerror (errno));
    state.made_rec_dir = TRUE;
  }

  if (!g_file_test (state.blocks_dir, G_FILE_TEST_IS_DIR)) {
    if (g_mkdir (state.blocks_dir, 0755) != 0)
      die (EXIT_IO, "cannot create %s: %s", state.blocks_dir,
          g_strerror (errno));
    state.made_blocks_dir = TRUE;
  }
  if (access (state.blocks_dir, W_OK) != 0)
    die (EXIT_IO, "cannot write to %s: %s", state.blocks_dir,
        g_strerror (errno));
}

/* ------------------------------------------------------------ pipelines */

/* Bus sync handler of the block pipelines: records EOS and the first
 * error in the block and wakes the main thread. */
static GstBusSyncReply
block_bus_handler (GstBus * bus, GstMessage * msg, gpointer user_data)
{
  Block *b = user_data;
  (void) bus;

  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS
      || GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    g_mutex_lock (&state.lock);
    if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) {
      b->eos = TRUE;
    } else if (b->error == NULL) {
      GError *err = NULL;
      gst_message_parse_error (msg, &err, NULL);
      b->error = g_strdup_printf ("%s: %s", GST_OBJECT_NAME (msg->src),
          err->message);
      /* Resource errors here come from the file sink: an I/O error. */
      b->error_is_io = err->domain == GST_RESOURCE_ERROR;
      g_error_free (err);
    }
    g_cond_broadcast (&state.cond);
    g_mutex_unlock (&state.lock);
  }
  gst_message_unref (msg);
  return GST_BUS_DROP;
}

/* Bus sync handler of the capture pipeline: records the first error. */
static GstBusSyncReply
capture_bus_handler (GstBus * bus, GstMessage * msg, gpointer user_data)
{
  (void) bus;
  (void) user_data;

  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    g_mutex_lock (&state.lock);
    if (state.capture_error == NULL) {
      GError *err = NULL;
      gchar *dbg = NULL;
      gst_message_parse_error (msg, &err, &dbg);
      state.capture_error = g_strdup_printf ("%s: %s",
          GST_OBJECT_NAME (msg->src), err->message);
      g_error_free (err);
      g_free (dbg);
    }
    g_cond_broadcast (&state.cond);
    g_mutex_unlock (&state.lock);
  }
  gst_message_unref (msg);
  return GST_BUS_DROP;
}

static void
check_capture_error (void)
{
  gchar *e;

  g_mutex_lock (&state.lock);
  e = g_strdup (state.capture_error);
  g_mutex_unlock (&state.lock);
  if (e != NULL)
    die (EXIT_PIPELINE, "source pipeline: %s", e);
}

static void
check_block_error (Block * b)
{
  gchar *e;
  gboolean io;

  g_mutex_lock (&state.lock);
  e = g_strdup (b->error);
  io = b->error_is_io;
  g_mutex_unlock (&state.lock);
  if (e != NULL)
    die (io ? EXIT_IO : EXIT_PIPELINE, "block %s: %s", b->id, e);
}

static GstCaps *
video_caps (gint w, gint h)
{
  return gst_caps_new_simple ("video/x-raw",
      "format", G_TYPE_STRING, "I420",
      "width", G_TYPE_INT, w, "height", G_TYPE_INT, h,
      "framerate", GST_TYPE_FRACTION, state.fps_n, state.fps_d,
      "pixel-aspect-ratio", GST_TYPE_FRACTION, 1, 1, NULL);
}

static GstCaps *
audio_caps (void)
{
  return gst_caps_new_simple ("audio/x-raw",
      "format", G_TYPE_STRING, "S16LE", "layout", G_TYPE_STRING, "interleaved",
      "rate", G_TYPE_INT, AUDIO_RATE, "channels", G_TYPE_INT, AUDIO_CHANNELS,
      NULL);
}

/* Builds the capture pipeline: raw video at the requested caps and, with
 * --audio, raw audio, each into an appsink.  In fast mode the sinks do not
 * sync, so the sources run as fast as the encoders take the data. */
static void
build_capture (GstElement ** vsink, GstElement ** asink)
{
  Options *o = &state.o;
  const gchar *live = o->live ? "true" : "false";
  gchar *source = o->source != NULL ? g_strdup (o->source)
      : g_strdup_printf ("videotestsrc pattern=ball is-live=%s", live);
  GString *desc = g_string_new (NULL);
  GError *err = NULL;
  GstElement *caps;
  GstCaps *c;

  g_string_append_printf (desc, "%s ! videoconvert ! videoscale ! videorate "
      "! capsfilter name=vcaps ! appsink name=vsink sync=%s max-buffers=8 "
      "drop=false enable-last-sample=false", source, live);
  if (o->audio)
    g_string_append_printf (desc, " audiotestsrc wave=ticks volume=0.5 "
        "samplesperbuffer=960 is-live=%s ! audioconvert ! audioresample "
        "! capsfilter name=acaps ! appsink name=asink sync=%s max-buffers=64 "
        "drop=false enable-last-sample=false", live, live);

  state.capture = gst_parse_launch_full (desc->str, NULL,
      GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (state.capture == NULL || err != NULL)
    usage_error ("bad source description '%s': %s", source,
        err ? err->message : "cannot be parsed");
  g_string_free (desc, TRUE);
  g_free (source);

  caps = gst_bin_get_by_name (GST_BIN (state.capture), "vcaps");
  c = video_caps (o->width, o->height);
  g_object_set (caps, "caps", c, NULL);
  gst_caps_unref (c);
  gst_object_unref (caps);
  *vsink = gst_bin_get_by_name (GST_BIN (state.capture), "vsink");

  if (o->audio) {
    caps = gst_bin_get_by_name (GST_BIN (state.capture), "acaps");
    c = audio_caps ();
    g_object_set (caps, "caps", c, NULL);
    gst_caps_unref (c);
    gst_object_unref (caps);
    *asink = gst_bin_get_by_name (GST_BIN (state.capture), "asink");
  } else {
    *asink = NULL;
  }

  gst_bus_set_sync_handler (GST_ELEMENT_BUS (state.capture),
      capture_bus_handler, NULL, NULL);
}

static gint
block_bitrate (gint w, gint h)
{
  gdouble bps = (gdouble) w * h * state.fps_n / state.fps_d * 0.1;
  return (gint) CLAMP (bps, 64000, 20000000);
}

/* Builds and starts the pipeline that encodes and muxes block k.  The
 * queues after the encoders are unbounded: they hold encoded data while
 * the muxer waits for the other track (e.g. audio that starts late), so
 * the bounded appsrcs never wait on each other. */
static void
block_open (Block * b, GstClockTime start_rt)
{
  Options *o = &state.o;
  GString *desc = g_string_new (NULL);
  gboolean scaled = state.change_block >= 0
      && (gint) b->index >= state.change_block;
  GError *err = NULL;
  GstElement *e;
  GstCaps *c;
  GDateTime *dt;

  b->width = scaled ? state.change_w : o->width;
  b->height = scaled ? state.change_h : o->height;
  b->started = TRUE;
  b->start_rt = start_rt;
  /* The picture shows the recording time, counted from the block start as
   * the index will record it. */
  b->rel_start_us = ns_to_us (start_rt);

  g_string_append_printf (desc, "appsrc name=vsrc format=time block=false "
      "max-bytes=0 max-buffers=0 ! ");
  if (scaled)
    g_string_append (desc, "videoscale ! capsfilter name=scale ! ");
  if (!o->no_overlay) {
    gint font = MAX (6, b->height / 18);
    g_string_append_printf (desc, "timeoverlay name=clock halignment=left "
        "valignment=top show-times-as-dates=true "
        "datetime-format=\"%%Y-%%m-%%d %%H:%%M:%%S.%%f\" "
        "shaded-background=true font-desc=\"Sans %d\" ! textoverlay name=label "
        "halignment=left valignment=bottom shaded-background=true "
        "font-desc=\"Sans %d\" ! ", font, font);
  }
  if (strcmp (o->codec, "vp8") == 0) {
    g_string_append_printf (desc, "vp8enc deadline=1 cpu-used=16 threads=2 "
        "lag-in-frames=0 target-bitrate=%d ", block_bitrate (b->width,
            b->height));
    if (o->keyframe_interval == 0)
      g_string_append (desc, "keyframe-mode=disabled ! ");
    else
      g_string_append_printf (desc, "keyframe-max-dist=%d ! ",
          o->keyframe_interval);
  } else {
    g_string_append (desc, "jpegenc quality=85 ! ");
  }
  g_string_append_printf (desc, "queue max-size-buffers=0 max-size-bytes=0 "
      "max-size-time=0 ! matroskamux name=mux writing-app=cairn-record "
      "timecodescale=%" G_GINT64_FORMAT " "
      "! filesink name=sink sync=false async=false", o->timecodescale);
  if (o->audio) {
    g_string_append (desc, " appsrc name=asrc format=time block=false "
        "max-bytes=0 max-buffers=0 ! audioconvert ! ");
    if (strcmp (o->audio_codec, "vorbis") == 0)
      g_string_append (desc, "vorbisenc ! ");
    else if (strcmp (o->audio_codec, "opus") == 0)
      g_string_append (desc, "opusenc ! ");
    g_string_append (desc, "queue max-size-buffers=0 max-size-bytes=0 "
        "max-size-time=0 ! mux.");
  }

  b->pipeline = gst_parse_launch_full (desc->str, NULL,
      GST_PARSE_FLAG_FATAL_ERRORS, &err);
  if (b->pipeline == NULL || err != NULL)
    die (EXIT_PIPELINE, "cannot make the encoder for block %s: %s", b->id,
        err ? err->message : "?");
  g_string_free (desc, TRUE);

  b->vsrc = gst_bin_get_by_name (GST_BIN (b->pipeline), "vsrc");
  c = video_caps (o->width, o->height);
  g_object_set (b->vsrc, "caps", c, NULL);
  gst_caps_unref (c);

  if (scaled) {
    e = gst_bin_get_by_name (GST_BIN (b->pipeline), "scale");
    c = video_caps (b->width, b->height);
    g_object_set (e, "caps", c, NULL);
    gst_caps_unref (c);
    gst_object_unref (e);
  }

  dt = datetime_from_us (state.start_us + b->rel_start_us);
  if (!o->no_overlay) {
    gchar *label = g_strdup_printf ("block %s", b->id);
    e = gst_bin_get_by_name (GST_BIN (b->pipeline), "clock");
    g_object_set (e, "datetime-epoch", dt, NULL);
    gst_object_unref (e);
    e = gst_bin_get_by_name (GST_BIN (b->pipeline), "label");
    g_object_set (e, "text", label, NULL);
    gst_object_unref (e);
    g_free (label);
  }
  e = gst_bin_get_by_name (GST_BIN (b->pipeline), "mux");
  g_object_set (e, "creation-time", dt, NULL);
  gst_object_unref (e);
  g_date_time_unref (dt);

  e = gst_bin_get_by_name (GST_BIN (b->pipeline), "sink");
  g_object_set (e, "location", b->part_path, NULL);
  gst_object_unref (e);

  if (o->audio) {
    /* The audio caps are set with the first samples (see handle_audio):
     * a block without any audio then has no audio track, whatever the
     * codec (an encoder that gets no data declares no track either). */
    b->asrc = gst_bin_get_by_name (GST_BIN (b->pipeline), "asrc");
  }

  gst_bus_set_sync_handler (GST_ELEMENT_BUS (b->pipeline), block_bus_handler,
      b, NULL);
  if (gst_element_set_state (b->pipeline, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE) {
    check_block_error (b);
    die (EXIT_PIPELINE, "cannot start the encoder for block %s", b->id);
  }
}

/* Feeds one buffer into a block's appsrc, waiting while the appsrc holds
 * more than APPSRC_MAX_TIME or APPSRC_MAX_BYTES (so memory stays bounded)
 * and watching for errors of the block pipeline meanwhile. */
static void
block_push (Block * b, GstElement * src, GstBuffer * buf)
{
  GstFlowReturn ret;

  for (;;) {
    guint64 level_time = 0, level_bytes = 0;
    g_object_get (src, "current-level-time", &level_time,
        "current-level-bytes", &level_bytes, NULL);
    if (level_time < APPSRC_MAX_TIME && level_bytes < APPSRC_MAX_BYTES)
      break;
    check_block_error (b);
    if (interrupted)
      die (EXIT_INTERRUPTED, "interrupted");
    g_usleep (500);
  }
  g_signal_emit_by_name (src, "push-buffer", buf, &ret);
  gst_buffer_unref (buf);
  if (ret != GST_FLOW_OK) {
    check_block_error (b);
    die (EXIT_PIPELINE, "block %s: encoder refused data (%s)", b->id,
        gst_flow_get_name (ret));
  }
}

static void
block_close_src (Block * b, GstElement * src, gboolean * closed)
{
  GstFlowReturn ret;

  if (*closed)
    return;
  *closed = TRUE;
  if (src != NULL) {
    g_signal_emit_by_name (src, "end-of-stream", &ret);
    if (ret != GST_FLOW_OK) {
      check_block_error (b);
      die (EXIT_PIPELINE, "block %s: cannot end the stream", b->id);
    }
  }
}

/* One line per block on stdout: "ID START STOP PATH". */
static void
print_block (const Block * b)
{
  gchar *s, *e;

  if (state.o.quiet)
    return;
  s = format_time (state.start_us + b->rel_start_us);
  e = format_time (state.start_us + b->rel_stop_us);
  printf ("%s %s %s %s\n", b->id, s, e, b->path);
  g_free (s);
  g_free (e);
}

/* Waits until block b's file is complete, then moves it into place. */
static void
block_finish (Block * b)
{
  g_mutex_lock (&state.lock);
  while (!b->eos && b->error == NULL && !interrupted)
    g_cond_wait_until (&state.cond, &state.lock,
        g_get_monotonic_time () + 100 * G_TIME_SPAN_MILLISECOND);
  g_mutex_unlock (&state.lock);
  if (interrupted)
    die (EXIT_INTERRUPTED, "interrupted");
  check_block_error (b);

  gst_element_set_state (b->pipeline, GST_STATE_NULL);
  gst_object_unref (b->vsrc);
  if (b->asrc != NULL)
    gst_object_unref (b->asrc);
  gst_object_unref (b->pipeline);
  b->pipeline = b->vsrc = b->asrc = NULL;

  if (g_rename (b->part_path, b->path) != 0)
    die (EXIT_IO, "cannot rename %s: %s", b->part_path, g_strerror (errno));
  b->created = TRUE;
  g_free (b->part_path);
  b->part_path = NULL;
  index_block (b);
  print_block (b);
  /* Progress is visible line by line, e.g. in live mode. */
  fflush (stdout);
}

/* ---------------------------------------------------------------- index */

static void
to_cairn_time (gint64 unix_us, CairnTime * t)
{
  t->tv_sec = unix_us / G_USEC_PER_SEC;
  t->tv_usec = (gint32) (unix_us % G_USEC_PER_SEC);
}

static int
index_exit_code (const GError * err)
{
  return g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_IO) ? EXIT_IO :
      g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_EXISTS) ? EXIT_USAGE :
      EXIT_IO;
}

/* --format db: makes the recording in the index, once its start is known:
 * at once with --start, else with its first block (the start is the time
 * of the first frame). */
static void
index_create (void)
{
  GError *err = NULL;
  CairnTime start;

  if (!state.o.use_db || state.writer != NULL)
    return;
  to_cairn_time (state.start_us, &start);
  g_setenv ("CAIRN_ROOT", state.root_dir, TRUE);
  state.writer = cairn_recording_writer_new (state.o.disk, state.o.recording,
      &start, &err);
  if (state.writer == NULL)
    die (index_exit_code (err), "%s", err->message);
}

/* --format db: one transaction per block, once its file is in place. */
static void
index_block (const Block * b)
{
  GError *err = NULL;
  CairnTime start, stop;

  if (!state.o.use_db)
    return;
  index_create ();
  to_cairn_time (state.start_us + b->rel_start_us, &start);
  to_cairn_time (state.start_us + b->rel_stop_us, &stop);
  if (!cairn_recording_writer_add_block (state.writer, b->id, &start, &stop,
          b->file, &err))
    die (index_exit_code (err), "%s", err->message);
}

/* --format db: the recording is complete. */
static void
index_stop (void)
{
  GError *err = NULL;

  if (state.writer == NULL)
    return;
  if (!cairn_recording_writer_stop (state.writer, "recorded", &err))
    die (index_exit_code (err), "%s", err->message);
  cairn_recording_writer_free (state.writer);
  state.writer = NULL;
}

/* --------------------------------------------------------------- record */

/* Blocks whose appsrcs have all been closed and that are still encoding,
 * oldest first. */
static GQueue finishing = G_QUEUE_INIT;

/* Moves finished blocks into place, oldest first (so they are reported in
 * order): those already at EOS, and the oldest ones while more than --jobs
 * are still encoding. */
static void
reap_finished (void)
{
  for (;;) {
    Block *head = g_queue_peek_head (&finishing);
    gboolean ready;

    if (head == NULL)
      return;
    g_mutex_lock (&state.lock);
    ready = head->eos || head->error != NULL;
    g_mutex_unlock (&state.lock);
    if (!ready && (gint) g_queue_get_length (&finishing) < state.o.jobs)
      return;
    block_finish (g_queue_pop_head (&finishing));
  }
}

/* Once both tracks of a block are closed it finishes in the background. */
static void
block_maybe_done (Block * b)
{
  if (!b->v_closed || !b->a_closed)
    return;
  g_queue_push_tail (&finishing, b);
  reap_finished ();
}

static GstClockTime
sample_running_time (GstSample * s)
{
  GstBuffer *buf = gst_sample_get_buffer (s);
  const GstSegment *seg = gst_sample_get_segment (s);
  GstClockTime rt = GST_CLOCK_TIME_NONE;

  if (buf != NULL && GST_BUFFER_PTS_IS_VALID (buf))
    rt = gst_segment_to_running_time (seg, GST_FORMAT_TIME,
        GST_BUFFER_PTS (buf));
  if (!GST_CLOCK_TIME_IS_VALID (rt))
    die (EXIT_PIPELINE, "the source produced a buffer without timestamp");
  return rt;
}

/* Pulls the next sample from an appsink; NULL at EOS (and *eos set) or
 * after a timeout.  Errors of the capture pipeline end the program. */
static GstSample *
pull (GstElement * sink, gboolean * eos)
{
  GstSample *s = NULL;

  g_signal_emit_by_name (sink, "try-pull-sample", (guint64) PULL_TIMEOUT, &s);
  if (s == NULL) {
    check_capture_error ();
    g_object_get (sink, "eos", eos, NULL);
  }
  if (interrupted)
    die (EXIT_INTERRUPTED, "interrupted");
  return s;
}

/* The video side: frame i of the source belongs to block i / (F + G) if
 * i % (F + G) < F; the other frames are the gap and are skipped. */
typedef struct {
  guint64 frame;                /* source frames seen */
  GstClockTime t0;              /* running time of the first frame */
  guint n_encode;               /* blocks made from the source */
  gboolean video_done, audio_done, audio_eos;
  guint audio_block;            /* first block whose audio is open */
} Recorder;

static void
handle_video (Recorder * r, GstSample * s, GstClockTime rt)
{
  guint period = state.frames_per_block + state.gap_frames;
  guint64 i = r->frame++;
  guint k = (guint) (i / period);
  guint pos = (guint) (i % period);
  GstBuffer *in = gst_sample_get_buffer (s);
  GstBuffer *buf;
  GstClockTime dur;
  Block *b;

  /* Blocks that finished meanwhile are moved into place now. */
  if (!g_queue_is_empty (&finishing))
    reap_finished ();

  if (i == 0) {
    r->t0 = rt;
    /* Without --start, the recording starts when its first frame was
     * taken: the wall clock at running time 0 plus the frame's running
     * time (in fast mode simply the time the source started). */
    if (state.o.start == NULL)
      state.start_us = state.play_wall_us + ns_to_us (rt);
  }
  if (k >= r->n_encode || pos >= state.frames_per_block)
    return;                     /* gap frame */

  b = &state.blocks[k];
  if (pos == 0) {
    block_open (b, rt - r->t0);
    /* With the audio already at its end, this block gets no audio. */
    if (r->audio_eos || !state.o.audio)
      block_close_src (b, b->asrc, &b->a_closed);
  }

  dur = GST_BUFFER_DURATION (in);
  if (!GST_CLOCK_TIME_IS_VALID (dur) || dur == 0)
    dur = frame_time (i + 1) - frame_time (i);

  buf = gst_buffer_copy (in);
  GST_BUFFER_PTS (buf) = rt - r->t0 - b->start_rt;
  GST_BUFFER_DTS (buf) = GST_CLOCK_TIME_NONE;
  GST_BUFFER_DURATION (buf) = dur;
  GST_BUFFER_OFFSET (buf) = pos;
  GST_BUFFER_OFFSET_END (buf) = pos + 1;
  if (pos == 0)
    GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
  else
    GST_BUFFER_FLAG_UNSET (buf, GST_BUFFER_FLAG_DISCONT);
  block_push (b, b->vsrc, buf);
  b->frames++;

  if (pos + 1 == state.frames_per_block) {
    b->stopped = TRUE;
    b->stop_rt = rt - r->t0 + dur;
    b->rel_stop_us = ns_to_us (b->stop_rt);
    block_close_src (b, b->vsrc, &b->v_closed);
    if (k + 1 == r->n_encode)
      r->video_done = TRUE;
    block_maybe_done (b);
  }
}

/* Closes the audio of the current audio block (it is complete) and moves
 * on to the next block. */
static void
next_audio_block (Recorder * r)
{
  Block *b = &state.blocks[r->audio_block++];

  block_close_src (b, b->asrc, &b->a_closed);
  block_maybe_done (b);
  if (r->audio_block >= r->n_encode)
    r->audio_done = TRUE;
}

/* The audio source has ended: the open blocks and the blocks still to come
 * get no more audio. */
static void
audio_ended (Recorder * r)
{
  r->audio_eos = TRUE;
  r->audio_done = TRUE;
  for (guint k = r->audio_block; k < r->n_encode; k++) {
    Block *b = &state.blocks[k];
    if (b->started && !b->a_closed) {
      block_close_src (b, b->asrc, &b->a_closed);
      block_maybe_done (b);
    }
  }
}

/* The audio side.  Samples are assigned by their own time: sample j of a
 * buffer starting at p is at p + j / rate, and belongs to the block with
 * start <= time < stop; samples in gaps or outside the blocks are dropped.
 * The main loop hands an audio buffer over only when every frame before
 * its end has been handled, so all block times it needs are known. */
static void
handle_audio (Recorder * r, GstSample * s, GstClockTime p)
{
  GstBuffer *in = gst_sample_get_buffer (s);
  guint64 n = gst_buffer_get_size (in) / AUDIO_BPF;
  guint64 j = 0;

  if (r->frame == 0)
    return;                     /* before the first frame */

  while (j < n && !r->audio_done) {
    Block *b = &state.blocks[r->audio_block];
    GstClockTime t = p + gst_util_uint64_scale (j, GST_SECOND, AUDIO_RATE);
    GstClockTime start, stop;
    guint64 jend;

    if (!b->started)
      return;                   /* the block starts after this buffer */
    start = r->t0 + b->start_rt;
    if (t < start) {
      /* Before the block (the gap): skip to its first sample. */
      j = gst_util_uint64_scale_ceil (start - p, AUDIO_RATE, GST_SECOND);
      continue;
    }
    stop = b->stopped ? r->t0 + b->stop_rt : GST_CLOCK_TIME_NONE;
    if (b->stopped && t >= stop) {
      next_audio_block (r);
      continue;
    }
    jend = n;
    if (b->stopped)
      jend = MIN (n, gst_util_uint64_scale_ceil (stop - p, AUDIO_RATE,
              GST_SECOND));

    {
      GstBuffer *buf = gst_buffer_copy_region (in, GST_BUFFER_COPY_ALL,
          j * AUDIO_BPF, (jend - j) * AUDIO_BPF);
      GstClockTime end = p + gst_util_uint64_scale (jend, GST_SECOND,
          AUDIO_RATE);
      GST_BUFFER_PTS (buf) = t - start;
      GST_BUFFER_DTS (buf) = GST_CLOCK_TIME_NONE;
      GST_BUFFER_DURATION (buf) = end - t;
      GST_BUFFER_OFFSET (buf) = b->samples;
      GST_BUFFER_OFFSET_END (buf) = b->samples + (jend - j);
      if (b->samples == 0) {
        GstCaps *c = audio_caps ();
        g_object_set (b->asrc, "caps", c, NULL);
        gst_caps_unref (c);
        GST_BUFFER_FLAG_SET (buf, GST_BUFFER_FLAG_DISCONT);
      } else
        GST_BUFFER_FLAG_UNSET (buf, GST_BUFFER_FLAG_DISCONT);
      b->samples += jend - j;
      block_push (b, b->asrc, buf);
    }
    j = jend;
    /* Close the block's audio as soon as it is complete, so that it can
     * finish while later blocks are being fed. */
    if (b->stopped && p + gst_util_uint64_scale (j, GST_SECOND,
            AUDIO_RATE) >= stop)
      next_audio_block (r);
  }
}

static void
record (GstElement * vsink, GstElement * asink)
{
  Options *o = &state.o;
  Recorder r = { 0 };
  GstSample *vs = NULL, *as = NULL;
  GstClockTime vrt = 0, a_pts = 0, a_end = 0;
  GstClockTime offset = (GstClockTime) (o->audio_offset * GST_SECOND + 0.5);
  gboolean eos = FALSE;

  r.n_encode = o->clone ? 1 : state.n_blocks;
  r.audio_done = !o->audio;

  if (gst_element_set_state (state.capture, GST_STATE_PLAYING)
      == GST_STATE_CHANGE_FAILURE) {
    check_capture_error ();
    die (EXIT_PIPELINE, "cannot start the source");
  }
  state.play_wall_us = g_get_real_time ();

  /* Handle samples in time order: a frame goes first when it starts
   * before the pending audio buffer ends; the audio buffer goes first
   * when every frame before its end has been handled.  Both pending
   * samples are needed to decide, so a timeout just loops. */
  while (!r.video_done || !r.audio_done) {
    if (!r.video_done && vs == NULL) {
      vs = pull (vsink, &eos);
      if (vs == NULL) {
        if (eos)
          die (EXIT_PIPELINE, "the source ended after %" G_GUINT64_FORMAT
              " frames; %" G_GUINT64_FORMAT " are needed", r.frame,
              (guint64) (r.n_encode - 1) * (state.frames_per_block
                  + state.gap_frames) + state.frames_per_block);
        continue;
      }
      vrt = sample_running_time (vs);
    }
    if (!r.audio_done && as == NULL) {
      as = pull (asink, &eos);
      if (as == NULL) {
        if (eos)
          audio_ended (&r);
        continue;
      }
      a_pts = sample_running_time (as) + offset;
      a_end = a_pts + gst_util_uint64_scale (gst_buffer_get_size
          (gst_sample_get_buffer (as)) / AUDIO_BPF, GST_SECOND, AUDIO_RATE);
    }

    if (!r.video_done && (r.audio_done || vrt < a_end)) {
      handle_video (&r, vs, vrt);
      gst_sample_unref (vs);
      vs = NULL;
    } else if (as != NULL) {
      handle_audio (&r, as, a_pts);
      gst_sample_unref (as);
      as = NULL;
    }
  }
  if (vs != NULL)
    gst_sample_unref (vs);
  if (as != NULL)
    gst_sample_unref (as);

  gst_element_set_state (state.capture, GST_STATE_NULL);
  gst_object_unref (state.capture);
  state.capture = NULL;

  /* Blocks whose audio never came (audio ended early) close here. */
  for (guint k = 0; k < r.n_encode; k++) {
    Block *b = &state.blocks[k];
    if (b->pipeline != NULL && !b->a_closed) {
      block_close_src (b, b->asrc, &b->a_closed);
      block_maybe_done (b);
    }
  }
  while (!g_queue_is_empty (&finishing))
    block_finish (g_queue_pop_head (&finishing));
}

/* --clone: block k (k >= 1) is a hard link to block 0 (a copy where links
 * are not possible), with the index times the source would have given it.
 * After a failed link the copy becomes the link target, so a file system's
 * link limit costs one copy per limit's worth of blocks. */
static void
make_clones (void)
{
  const gchar *target = state.blocks[0].path;
  guint period = state.frames_per_block + state.gap_frames;

  for (guint k = 1; k < state.n_blocks; k++) {
    Block *b = &state.blocks[k];
    guint64 first = (guint64) k * period;

    b->rel_start_us = ns_to_us (frame_time (first));
    b->rel_stop_us = ns_to_us (frame_time (first + state.frames_per_block));
    if (link (target, b->path) != 0) {
      GFile *src = g_file_new_for_path (target);
      GFile *dst = g_file_new_for_path (b->path);
      GError *err = NULL;
      if (!g_file_copy (src, dst, G_FILE_COPY_NONE, NULL, NULL, NULL, &err))
        die (EXIT_IO, "cannot link or copy %s to %s: %s", target, b->path,
            err->message);
      g_object_unref (src);
      g_object_unref (dst);
      target = b->path;
    }
    b->created = TRUE;
    index_block (b);
    print_block (b);
  }
}

static void
write_index (void)
{
  GKeyFile *kf = g_key_file_new ();
  GError *err = NULL;
  gchar *data, *t;
  gsize len;

  t = format_time (state.start_us);
  g_key_file_set_string (kf, "recording", "start", t);
  g_free (t);
  for (guint k = 0; k < state.n_blocks; k++) {
    Block *b = &state.blocks[k];
    gchar *group = g_strdup_printf ("block %s", b->id);
    t = format_time (state.start_us + b->rel_start_us);
    g_key_file_set_string (kf, group, "start", t);
    g_free (t);
    t = format_time (state.start_us + b->rel_stop_us);
    g_key_file_set_string (kf, group, "stop", t);
    g_free (t);
    g_key_file_set_string (kf, group, "file", b->file);
    g_free (group);
  }
  data = g_key_file_to_data (kf, &len, NULL);
  /* Temp file + rename, so a reader sees the old index or the new one. */
  if (!g_file_set_contents_full (state.index_path, data, len,
          G_FILE_SET_CONTENTS_CONSISTENT, 0644, &err))
    die (EXIT_IO, "cannot write %s: %s", state.index_path, err->message);
  g_free (data);
  g_key_file_free (kf);
}

int
main (int argc, char **argv)
{
  struct sigaction sa;
  GstElement *vsink, *asink;

  setlocale (LC_ALL, "");
  parse_options (&argc, &argv);
  gst_init (NULL, NULL);

  memset (&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sigaction (SIGINT, &sa, NULL);
  sigaction (SIGTERM, &sa, NULL);

  /* The source description is checked before anything is written. */
  build_capture (&vsink, &asink);
  prepare_directories ();

  state.n_blocks = (guint) state.o.blocks;
  state.blocks = g_new0 (Block, state.n_blocks);
  for (guint k = 0; k < state.n_blocks; k++) {
    Block *b = &state.blocks[k];
    b->index = k;
    b->id = g_strdup_printf ("%05u", k);
    b->file = g_strdup_printf ("blocks/%s", b->id);
    b->path = g_strdup_printf ("%s/%s.mkv", state.rec_dir, b->file);
    if (!state.o.clone || k == 0)
      b->part_path = g_strdup_printf ("%s.part", b->path);
  }

  if (state.o.start != NULL)
    index_create ();
  record (vsink, asink);
  if (state.o.clone)
    make_clones ();
  if (state.o.use_db)
    index_stop ();
  else
    write_index ();
  gst_object_unref (vsink);
  if (asink != NULL)
    gst_object_unref (asink);
  if (!state.o.quiet)
    printf ("%s\n", state.rec_dir);
  return EXIT_OK;
}
