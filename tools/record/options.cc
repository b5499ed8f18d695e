/*
 * Turns the command line into a checked Options value. GOption first fills a Raw with plain
 * values, then the take_* functions check one group of options each, convert units and fill in
 * defaults. They run in a fixed order, because later ones read what earlier ones stored: the block
 * count, the frame rate, the index format. A bad value ends in vt::usage_error, which the code
 * counts on not to return, so the lines after a check may take it as passed.
 */
#include "options.h"

#include <cairn.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <ctime>

#include "exit.h"
#include "gref.h"
#include "timefmt.h"

namespace record {

namespace {

// Printed by --help above the list of options.
const char kSummary[] =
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
    "recording time (UTC) of each frame and the block id.\n"
    "\n"
    "With --uri it records what a camera or a file sends, without\n"
    "re-encoding: the stream's own H.264, H.265, AAC, G.711, Opus ... into\n"
    "blocks that start on key frames, cut at the first key frame at or\n"
    "after --seconds, until the stream ends (a file), --blocks are made or\n"
    "SIGTERM/SIGINT (the block being written is ended and the recording\n"
    "stopped; exit 0).";

// Printed by --help below the options. It ends in an empty line because read_command_line appends
// the exit code table straight to it.
const char kDescription[] =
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
    "An existing recording is replaced only with --force; an id left\n"
    "without an index (a recorder killed before its first block) is taken\n"
    "as new. Either way the block files a killed recorder left half\n"
    "written (blocks/*.mkv.part) are removed first. A recording that\n"
    "another recorder is writing is never touched.\n"
    "\n"
    "--uri: rtsp:// over TCP; udp:// (MPEG-TS); file:// (as fast as it is\n"
    "read, in real time with --live). Block times are the stream's own\n"
    "timestamps from its first frame (the wall clock then, or --start). A\n"
    "live stream that drops is reconnected (after 0.5, 1, 2, 4, 5, 5 ... s),\n"
    "leaving a gap in the index, until it has been away --max-outage; a\n"
    "killed recorder loses at most the block it was writing. A password in\n"
    "the URI is never printed. GST_DEBUG_DUMP_DOT_DIR gets the ingest\n"
    "pipeline's graph (cairn-record-ingest.dot) at each block's start.\n"
    "A service keeps its disk: --retention-days and --max-bytes prune the\n"
    "disk's oldest blocks (of every recording on it, then the recordings\n"
    "left without one) after each block; so does free space under\n"
    "--min-free, or a block write that fails for space (that block is\n"
    "lost, the next starts at the next key frame). Held ranges (cairn-index\n"
    "hold) and the block being written are never pruned; a recording's\n"
    "time 0 stays its start. When the disk is full and nothing can be\n"
    "pruned, the recording is stopped and the run ends with exit 5.\n"
    "--block-dir DIR --block-url URL: block files go to\n"
    "DIR/DISK/RECORDING/blocks/ instead of the recording's directory, and\n"
    "the index names each as URL/DISK/RECORDING/blocks/ID (each path\n"
    "segment URL-escaped); such blocks are not pruned by the recorder.\n"
    "--recording-template (a service): the id is the UTC start through\n"
    "strftime, with -2, -3 ... when taken; at start the recordings of the\n"
    "disk a killed recorder left are cleaned up (the half-written block\n"
    "removed, the index stopped).\n"
    "\n"
    "Output (unless --quiet): one line per block, \"ID START STOP PATH\",\n"
    "then the recording directory.\n"
    "\n";

// Follows the tools' common exit code table in --help and says what those codes mean for this
// tool.
const char kCodesHere[] =
    "Here: 1 the source or an encoder failed or made no progress for 60 s,\n"
    "or the source ended early; 2 also a bad source description, or a\n"
    "recording that exists without --force; 3 or 4 the source's input is\n"
    "missing or damaged; 5 the directories, block files or index cannot be\n"
    "written (no space left, a recording another recorder is writing).\n"
    "Interrupted by a signal: 128 + its number (130 for SIGINT, 143 for\n"
    "SIGTERM). After a failure what the run wrote is removed.\n"
    "With --uri: a signal stops the recording, exit 0; 1 also a live\n"
    "stream away longer than --max-outage (its recorded blocks stay, the\n"
    "index stopped with the reason); 3 a file that is not there; 4 a\n"
    "stream without video; 5 also a full disk where nothing can be pruned\n"
    "(the recording kept up to there, stopped with the reason).\n";

/* What GOption fills in; strings GLib allocated, freed here. */
struct Raw {
  // Null means the option was not given, which the take_* functions tell apart from an empty
  // string. A string added here must also go into the destructor's list.
  gchar *root = nullptr, *disk = nullptr, *recording = nullptr;
  gchar *source = nullptr, *codec = nullptr, *audio_codec = nullptr;
  gchar *start = nullptr, *framerate = nullptr, *resolution_change = nullptr;
  gchar *format = nullptr, *uri = nullptr, *recording_template = nullptr;
  gchar *max_bytes = nullptr, *min_free = nullptr;
  gchar *block_dir = nullptr, *block_url = nullptr;
  gchar *uri_env = nullptr, *source_name = nullptr;
  // A retention of 0 days means no age limit.
  gdouble max_outage = 300, retention_days = 0;
  /* Sentinels that no command line can produce, to tell "missing". */
  gint blocks = G_MININT;
  // take_identity compares with this exact value to see that --seconds is missing; the range is
  // checked later, in take_timing.
  gdouble seconds = -G_MAXDOUBLE;
  // Two of these defaults stand for "work it out": a keyframe_interval of -1 becomes two seconds
  // of frames, and jobs 0 becomes the number of CPUs within 1 ... 8, both in take_video.
  gint width = 320, height = 240, keyframe_interval = -1, jobs = 0;
  // In nanoseconds: one millisecond, which is also the largest value take_video accepts.
  gint64 timecodescale = 1000000;
  gdouble gap = 0, audio_offset = 0;
  // gboolean and not bool, because GOption writes a whole gint through the pointer it is given and
  // would overwrite the neighbours of a one-byte bool.
  gboolean audio = FALSE, live = FALSE, clone = FALSE, quiet = FALSE;
  gboolean force = FALSE, no_overlay = FALSE;

  // Declaring the copy constructor below, even as deleted, suppresses the implicit default
  // constructor, so it is asked for here.
  Raw () = default;
  // A copy would hold the same pointers, and both destructors would free them.
  Raw (const Raw &) = delete;
  ~Raw ()
  {
    // g_free takes null, so options that were not given need no test.
    for (gchar *s : { root, disk, recording, source, codec, audio_codec,
             start, framerate, resolution_change, format, uri,
             recording_template, max_bytes, min_free, block_dir, block_url,
             uri_env, source_name })
      g_free (s);
  }
};

// Fills r and removes from argc and argv what it understood. It judges syntax only; ranges and
// combinations are left to the take_* functions.
void read_command_line (Raw &r, int *argc, char ***argv)
{
  // Not static, since the entries hold the addresses of this call's r. Each entry's type must
  // match the field it points to, as GOption writes through an untyped pointer.
  const GOptionEntry entries[] = {
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &r.root,
        "Root directory of the recordings", "DIR"},
    {"disk", 0, 0, G_OPTION_ARG_STRING, &r.disk, "Disk id (required)", "D"},
    {"recording", 0, 0, G_OPTION_ARG_STRING, &r.recording,
        "Recording id (required)", "R"},
    {"recording-template", 0, 0, G_OPTION_ARG_STRING, &r.recording_template,
        "Instead of --recording: a new recording on every start, its id the "
        "UTC start through strftime (e.g. %Y%m%dT%H%M%SZ)", "T"},
    {"blocks", 0, 0, G_OPTION_ARG_INT, &r.blocks,
        "Number of blocks (required, > 0; with --uri optional: without it "
        "until the stream ends or a signal stops the recording)", "N"},
    {"seconds", 0, 0, G_OPTION_ARG_DOUBLE, &r.seconds,
        "Duration of a block (required, > 0, may be fractional)", "S"},
    {"start", 0, 0, G_OPTION_ARG_STRING, &r.start,
        "Recording start, ISO 8601 (default: now; no zone means UTC)",
        "TIME"},
    {"source", 0, 0, G_OPTION_ARG_STRING, &r.source,
        "Video source, a gst-launch description producing raw video "
        "(default: videotestsrc pattern=ball)", "DESC"},
    {"uri", 0, 0, G_OPTION_ARG_STRING, &r.uri,
        "Record what this URI sends without re-encoding: rtsp:// (over TCP, "
        "reconnected when it drops), file://, udp:// (MPEG-TS) ...", "URI"},
    {"uri-env", 0, 0, G_OPTION_ARG_STRING, &r.uri_env,
        "Instead of --uri: the URI is the value of this environment "
        "variable (a camera's password then never shows in the process "
        "list)", "NAME"},
    {"source-name", 0, 0, G_OPTION_ARG_STRING, &r.source_name,
        "The camera the recording comes from, kept with it in the index "
        "(default: the disk id)", "NAME"},
    {"max-outage", 0, 0, G_OPTION_ARG_DOUBLE, &r.max_outage,
        "With --uri: give up (exit 1) when the stream has been away this "
        "long (default 300)", "SECONDS"},
    {"retention-days", 0, 0, G_OPTION_ARG_DOUBLE, &r.retention_days,
        "With --uri: prune the disk's blocks older than this many days as "
        "it records (may be fractional; default: no age limit)", "D"},
    {"max-bytes", 0, 0, G_OPTION_ARG_STRING, &r.max_bytes,
        "With --uri: prune the disk's oldest blocks while its block files "
        "take more than this (e.g. 500G; K, M, G, T are powers of 1024)",
        "N"},
    {"min-free", 0, 0, G_OPTION_ARG_STRING, &r.min_free,
        "With --uri: prune the disk's oldest blocks while its free space is "
        "under this (default 64M; 0: only when a write fails for space)",
        "N"},
    {"block-dir", 0, 0, G_OPTION_ARG_FILENAME, &r.block_dir,
        "With --uri: write the block files under this directory (one a web "
        "server exports), as DIR/DISK/RECORDING/blocks/ID.mkv", "DIR"},
    {"block-url", 0, 0, G_OPTION_ARG_STRING, &r.block_url,
        "With --block-dir: index each block as this URL followed by its "
        "path relative to DIR (http://, https:// or file://)", "URL"},
    {"width", 0, 0, G_OPTION_ARG_INT, &r.width, "Width (default 320)", "W"},
    {"height", 0, 0, G_OPTION_ARG_INT, &r.height, "Height (default 240)",
        "H"},
    {"framerate", 0, 0, G_OPTION_ARG_STRING, &r.framerate,
        "Frame rate, e.g. 30, 25, 30000/1001 (default 30)", "F"},
    {"codec", 0, 0, G_OPTION_ARG_STRING, &r.codec,
        "Video codec: vp8 (default), h264 (4:2:0, as browsers take it) or "
        "jpeg (all key frames)", "C"},
    {"keyframe-interval", 0, 0, G_OPTION_ARG_INT, &r.keyframe_interval,
        "vp8, h264: at most this many frames between key frames; 0: only the "
        "first frame of each block (default: 2 seconds of frames)", "FRAMES"},
    {"timecodescale", 0, 0, G_OPTION_ARG_INT64, &r.timecodescale,
        "Matroska timestamp unit in ns (default 1000000: 1 ms; 1000 makes "
        "frame times exact to the microsecond)", "NS"},
    {"audio", 0, 0, G_OPTION_ARG_NONE, &r.audio,
        "Add an audio track (test ticks, 48 kHz mono)", nullptr},
    {"audio-codec", 0, 0, G_OPTION_ARG_STRING, &r.audio_codec,
        "Audio codec: opus (default), vorbis or pcm; implies --audio", "C"},
    {"audio-offset", 0, 0, G_OPTION_ARG_DOUBLE, &r.audio_offset,
        "Delay the audio by this many seconds (>= 0); implies --audio",
        "SECONDS"},
    {"gap", 0, 0, G_OPTION_ARG_DOUBLE, &r.gap,
        "Gap between consecutive blocks (>= 0)", "SECONDS"},
    {"resolution-change", 0, 0, G_OPTION_ARG_STRING, &r.resolution_change,
        "Blocks from K on are W x H", "K:WxH"},
    {"live", 0, 0, G_OPTION_ARG_NONE, &r.live,
        "Run the source in real time (default: as fast as possible)", nullptr},
    {"clone", 0, 0, G_OPTION_ARG_NONE, &r.clone,
        "Encode the first block only and hard-link it as the others", nullptr},
    {"no-overlay", 0, 0, G_OPTION_ARG_NONE, &r.no_overlay,
        "Do not draw the time and block id on the video", nullptr},
    {"jobs", 0, 0, G_OPTION_ARG_INT, &r.jobs,
        "Blocks encoded in parallel (default: number of CPUs, at most 8)",
        "J"},
    {"force", 0, 0, G_OPTION_ARG_NONE, &r.force,
        "Replace an existing recording", nullptr},
    {"format", 0, 0, G_OPTION_ARG_STRING, &r.format,
        "Index format: db (index.sqlite3, written block by block; default) "
        "or ini (recording.ini, written at the end)", "F"},
    {"quiet", 'q', 0, G_OPTION_ARG_NONE, &r.quiet,
        "Print nothing but errors", nullptr},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
  };

  // The context keeps its own copy of the text, so this string may go at the end of the function.
  std::string description = std::string (kDescription) +
      vt::exit_codes_help () + kCodesHere;
  GOptionContext *ctx =
      g_option_context_new ("- make a recording of Matroska blocks");
  g_option_context_set_summary (ctx, kSummary);
  g_option_context_set_description (ctx, description.c_str ());
  g_option_context_add_main_entries (ctx, entries, nullptr);
  /* GStreamer's own options (--gst-debug ...) are accepted too. */
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  GError *err = nullptr;
  // GStreamer's group also initializes the library as part of this parse, before main () reaches
  // gst_init. take_uri relies on that when it asks which URI protocols have a source element.
  gboolean parsed = g_option_context_parse (ctx, argc, argv, &err);
  g_option_context_free (ctx);
  if (!parsed) {
    // The error is set whenever the parse failed; the owner frees it.
    vt::ErrorPtr owned (err);
    vt::usage_error ("%s", owned->message);
  }
  // Parsed options are gone from argv by now and argv[0] stays, so a count above 1 means a
  // leftover word. The tool takes no positional arguments.
  if (*argc > 1)
    vt::usage_error ("unexpected argument '%s'", (*argv)[1]);
}

/* Accepts "30", "30000/1001" or "29.97". */
bool parse_framerate (const char *s, int *n, int *d)
{
  gchar *end = nullptr;
  // Without a slash it is a decimal number. The g_ascii_ functions read a point as the decimal
  // separator in every locale, which matters because main () calls setlocale.
  if (!strchr (s, '/')) {
    gdouble v = g_ascii_strtod (s, &end);
    // Written as !(v > 0) so that NaN, which compares false with everything, is refused too; the
    // upper bound also stops infinity.
    if (end == s || *end != '\0' || !(v > 0) || v > 1000)
      return false;
    // Gives a fraction close to the decimal number. 29.97 is not exactly 30000/1001
    // (29.97002997...), so a rate that must be exact has to be written as a fraction.
    gst_util_double_to_fraction (v, n, d);
    // A tiny positive number can come out as a fraction of 0, which would later mean blocks
    // without frames.
    return *n > 0 && *d > 0;
  }
  gint64 num = g_ascii_strtoll (s, &end, 10);
  // No digits, or something other than the slash after them.
  if (end == s || *end != '/')
    return false;
  s = end + 1;
  gint64 den = g_ascii_strtoll (s, &end, 10);
  if (end == s || *end != '\0')
    return false;
  // Checked before the casts to int. g_ascii_strtoll returns the 64-bit limit on overflow, so a
  // number with too many digits fails here as well. The rate itself is bounded as in the decimal
  // form: 30000/1001 gives 29.97 and passes, 30000/1 does not.
  if (num <= 0 || den <= 0 || num > G_MAXINT || den > G_MAXINT ||
      (gdouble) num / den > 1000)
    return false;
  *n = (int) num;
  *d = (int) den;
  return true;
}

/* Accepts "K:WxH". */
bool parse_resolution_change (const char *s, int *k, int *w, int *h)
{
  // "3:640x480" is read in three steps, each starting one past the separator that ended the last:
  // 3 up to the colon, 640 up to the x, 480 up to the end of the string.
  gchar *end = nullptr;
  gint64 v = g_ascii_strtoll (s, &end, 10);
  // Block 0 is allowed and gives the new size to the whole recording. Whether the block exists is
  // checked in take_video, which knows the block count.
  if (end == s || *end != ':' || v < 0 || v > G_MAXINT)
    return false;
  *k = (int) v;
  s = end + 1;
  v = g_ascii_strtoll (s, &end, 10);
  if (end == s || (*end != 'x' && *end != 'X') || v <= 0 || v > G_MAXINT)
    return false;
  *w = (int) v;
  s = end + 1;
  v = g_ascii_strtoll (s, &end, 10);
  // The height must end the string, so "3:640x480p" is refused. On a false return *k and *w may
  // already be set.
  if (end == s || *end != '\0' || v <= 0 || v > G_MAXINT)
    return false;
  *h = (int) v;
  return true;
}

// The one range for widths and heights, both ends included, used for --width and --height and for
// the size in --resolution-change.
bool valid_size (int v)
{
  return v >= 16 && v <= 8192;
}

/* A recording id from --recording-template: the UTC time now through
 * strftime, then "-2", "-3" ... while a recording of that id exists on
 * the disk, so every start makes a new recording. */
std::string id_from_template (const char *tmpl, const std::string &disk_dir)
{
  // Whole seconds: the template sees no fraction, so two starts within one second get the same
  // base id and are told apart by the suffix below.
  time_t now = (time_t) (g_get_real_time () / G_USEC_PER_SEC);
  struct tm tm;
  gmtime_r (&now, &tm);
  char buf[256];
  // strftime returns 0 both for an empty result and for one that does not fit in buf, whose
  // contents are then undefined. An empty template is kept from it and treated the same way.
  size_t n = *tmpl ? strftime (buf, sizeof buf, tmpl, &tm) : 0;
  if (n == 0)
    vt::usage_error ("--recording-template '%s' gives no recording id", tmpl);
  std::string base (buf, n);
  GError *err = nullptr;
  // Checked before a path is built from it.
  if (!cairn_check_id ("recording id", base.c_str (), &err)) {
    vt::ErrorPtr owned (err);
    vt::usage_error ("--recording-template '%s': %s", tmpl, owned->message);
  }
  // k = 1 tries the bare id and later rounds add the number: with 20110313T070640Z taken, the next
  // is 20110313T070640Z-2, and the last one tried ends in -999.
  for (int k = 1; k < 1000; k++) {
    std::string id = k == 1 ? base : base + "-" + std::to_string (k);
    std::string dir = disk_dir + G_DIR_SEPARATOR_S + id;
    // Anything of that name counts as taken, be it a directory, a file or a recording without an
    // index.
    if (!g_file_test (dir.c_str (), G_FILE_TEST_EXISTS))
      return id;
  }
  // No return follows, since vt::usage_error ends the run.
  vt::usage_error ("--recording-template '%s': every id from '%s' on is "
      "taken", tmpl, base.c_str ());
}

/* The recording, its place and its ids (the one id rule, libcairn's). */
void take_identity (const Raw &r, Options &o)
{
  if (!r.disk)
    vt::usage_error ("--disk is required");
  // Together with the next check this leaves exactly one of the two set, which the branch on
  // recording_template below depends on.
  if (r.recording && r.recording_template)
    vt::usage_error ("--recording and --recording-template exclude each "
        "other");
  if (!r.recording && !r.recording_template)
    vt::usage_error ("--recording (or --recording-template) is required");
  // With --uri the stream's end or a signal can end the recording, so no count is needed. A URI
  // from --uri-env counts too, as take_uri_env has already stored it in r.uri.
  if (r.blocks == G_MININT && !r.uri)
    vt::usage_error ("--blocks is required");
  // Comparing doubles for equality works here because the sentinel is stored and read back, never
  // computed.
  if (r.seconds == -G_MAXDOUBLE)
    vt::usage_error ("--seconds is required");
  {
    GError *err = nullptr;
    if (!cairn_check_id ("disk id", r.disk, &err)) {
      vt::ErrorPtr owned (err);
      vt::usage_error ("%s", owned->message);
    }
  }
  o.disk = r.disk;

  // The option wins over CAIRN_ROOT, which wins over the built-in directory. An empty CAIRN_ROOT
  // counts as unset, but an empty --root is passed on and refused below.
  if (r.root) {
    o.root = r.root;
  } else {
    const char *env = g_getenv ("CAIRN_ROOT");
    o.root = env && *env ? env : "/var/lib/cairn/recordings";
  }
  if (o.root.empty ())
    vt::usage_error ("--root must not be empty");

  // Comes after the root and the disk id are settled, because looking for a free id means looking
  // into ROOT/DISK.
  if (r.recording_template) {
    vt::GStr disk_dir (g_build_filename (o.root.c_str (), r.disk, nullptr));
    o.recording_template = r.recording_template;
    o.recording = id_from_template (r.recording_template, disk_dir.get ());
  } else {
    GError *err = nullptr;
    if (!cairn_check_id ("recording id", r.recording, &err)) {
      vt::ErrorPtr owned (err);
      vt::usage_error ("%s", owned->message);
    }
    o.recording = r.recording;
  }

  // Compared exactly, case included. take_uri reads the result, so it must be set before that
  // runs.
  if (!r.format || strcmp (r.format, "db") == 0)
    o.format = IndexFormat::kDatabase;
  else if (strcmp (r.format, "ini") == 0)
    o.format = IndexFormat::kKeyFile;
  else
    vt::usage_error ("--format must be ini or db");
  o.force = r.force;
  o.quiet = r.quiet;
  o.live = r.live;
  o.clone = r.clone;
}

/* A size: a whole number of bytes, or of K, M, G or T (powers of 1024). */
guint64 parse_size (const char *option, const char *s)
{
  char *end = nullptr;
  // g_ascii_strtoull would skip leading blanks and accept a minus sign, turning "-1" into a huge
  // size. Requiring a digit first rules both out.
  if (!g_ascii_isdigit (*s))
    vt::usage_error ("%s needs a size (e.g. 500G), not '%s'", option, s);
  guint64 v = g_ascii_strtoull (s, &end, 10);
  int shift = 0;
  if (*end) {
    const char *units = "KMGT";
    // *end is not the terminator here, so strchr cannot match the end of units. Lower-case letters
    // work too, and a second character after the unit ("5GB") is refused.
    const char *u = strchr (units, g_ascii_toupper (*end));
    if (!u || end[1] != '\0')
      vt::usage_error ("%s needs a size (e.g. 500G), not '%s'", option, s);
    // The position in "KMGT" gives the power of 1024: G is at index 2, so the shift is 30, and
    // 500G becomes 500 << 30 = 536870912000 bytes.
    shift = 10 * (int) (u - units + 1);
  }
  // The first test catches a number that overflowed while being read, the second one that would
  // lose bits in the shift: with T (shift 40) the largest accepted is 16777215T.
  if (v == G_MAXUINT64 || (shift && v > (G_MAXUINT64 >> shift)))
    vt::usage_error ("%s '%s' is too large", option, s);
  // 0 is a valid result. --max-bytes refuses it in take_uri, while --min-free takes it.
  return v << shift;
}

/* --block-dir and --block-url go together; the URL is one the index takes
 * as a block's place (a host for http and https). */
void take_block_place (const Raw &r, Options &o)
{
  // With neither option given, both fields of o stay as they are and blocks go into the
  // recording's directory.
  if (!r.block_dir && !r.block_url)
    return;
  if (!r.block_dir || !r.block_url)
    vt::usage_error ("--block-dir and --block-url go together");
  if (!*r.block_dir)
    vt::usage_error ("--block-dir must not be empty");
  GError *err = nullptr;
  // The ENCODED flag keeps percent escapes as written instead of decoding them while the URL is
  // checked.
  GUri *uri = g_uri_parse (r.block_url, G_URI_FLAGS_ENCODED, &err);
  // Owns the error if there is one. Its text is not printed, as the message below covers each
  // reason for refusing a URL.
  vt::ErrorPtr owned (err);
  const char *scheme = uri ? g_uri_get_scheme (uri) : nullptr;
  bool web = scheme && (g_ascii_strcasecmp (scheme, "http") == 0 ||
      g_ascii_strcasecmp (scheme, "https") == 0);
  bool ok = uri && scheme && (web || g_ascii_strcasecmp (scheme, "file") ==
      0) && (!web || (g_uri_get_host (uri) && *g_uri_get_host (uri))) &&
      !g_uri_get_query (uri) && !g_uri_get_fragment (uri);
  // The scheme and host strings belong to uri, so it is released only after ok has been worked
  // out.
  if (uri)
    g_uri_unref (uri);
  if (!ok)
    vt::usage_error ("--block-url '%s' is not an http://, https:// or "
        "file:// URL without query or fragment", r.block_url);
  // Refused instead of ignored, so that nobody counts on a limit that would not be applied to
  // these files.
  if (r.retention_days > 0 || r.max_bytes)
    vt::usage_error ("--retention-days and --max-bytes prune blocks in the "
        "recording's directory, not under --block-dir");
  o.block_dir = r.block_dir;
  o.block_url = r.block_url;
  while (o.block_url.size () > 1 && o.block_url.back () == '/')
    o.block_url.pop_back ();
}

/* --uri: a URI some installed source element takes, recorded into the
 * database index block by block (recording.ini, written at the end, would
 * lose a whole service run to a crash). */
void take_uri (const Raw &r, Options &o)
{
  // Read before the return below, because --source-name is accepted without --uri as well.
  if (r.source_name) {
    GError *err = nullptr;
    if (!cairn_check_id ("source name", r.source_name, &err)) {
      vt::ErrorPtr owned (err);
      vt::usage_error ("--source-name: %s", owned->message);
    }
    o.source_name = r.source_name;
  }
  if (!r.uri) {
    // The comparison with 0 and not > 0 also reports a negative --retention-days given without
    // --uri.
    if (r.retention_days != 0 || r.max_bytes || r.min_free || r.block_dir ||
        r.block_url)
      vt::usage_error ("--retention-days, --max-bytes, --min-free, "
          "--block-dir and --block-url are for a recording service (--uri)");
    return;
  }
  if (r.source)
    vt::usage_error ("--uri and --source exclude each other");
  // These shape blocks that the tool encodes itself; with --uri the stream's own frames go in as
  // they come.
  if (r.clone || r.gap != 0 || r.resolution_change)
    vt::usage_error ("--clone, --gap and --resolution-change are for the "
        "test pattern, not --uri");
  // Reads o.format and not r.format, so the default is covered; take_identity must have run.
  if (o.format != IndexFormat::kDatabase)
    vt::usage_error ("--uri writes the database index (--format db)");
  // The URI is left out of the message because it may contain a password. The next check prints
  // the protocol alone.
  if (!gst_uri_is_valid (r.uri))
    vt::usage_error ("--uri: not a URI");
  vt::GStr protocol (gst_uri_get_protocol (r.uri));
  // Asks GStreamer's registry, so the answer depends on the plugins installed on this machine.
  if (!gst_uri_protocol_is_supported (GST_URI_SRC, protocol.get ()))
    vt::usage_error ("--uri: no source element takes %s:// URIs",
        protocol.get ());
  // Negated so that NaN fails; the same form is used for the other floating-point options.
  if (!(r.max_outage > 0) || r.max_outage > 1e7)
    vt::usage_error ("--max-outage must be positive");
  if (!(r.retention_days >= 0) || r.retention_days > 1e6)
    vt::usage_error ("--retention-days must be positive");
  // Days to seconds: half a day becomes 43200. 0 stays 0, no age limit.
  o.retention_s = r.retention_days * 86400;
  if (r.max_bytes) {
    o.max_bytes = parse_size ("--max-bytes", r.max_bytes);
    if (o.max_bytes == 0)
      vt::usage_error ("--max-bytes must be above 0");
  }
  // Without the option, the default in Options stays.
  if (r.min_free)
    o.min_free = parse_size ("--min-free", r.min_free);
  take_block_place (r, o);
  o.uri = r.uri;
  o.max_outage_s = r.max_outage;
  // A stream is cut by time and not by a frame count, so the length is kept in nanoseconds,
  // rounded to the nearest: 2.5 s is 2500000000.
  o.block_ns = (GstClockTime) (r.seconds * GST_SECOND + 0.5);
}

/* Blocks, frames and gaps: how the source's frames are cut. */
void take_timing (const Raw &r, Options &o)
{
  // 0 stands for "no limit" and can arise only here: a count of 0 given on the command line is
  // refused by the next branch.
  if (r.uri && r.blocks == G_MININT)
    o.blocks = 0;
  else if (r.blocks <= 0)
    vt::usage_error ("--blocks must be positive");
  else
    o.blocks = r.blocks;
  if (!(r.seconds > 0) || r.seconds > 1e6)
    vt::usage_error ("--seconds must be positive");

  // Without --framerate, fps_n and fps_d keep their defaults from Options. They must be final
  // before the frame counts below.
  if (r.framerate && !parse_framerate (r.framerate, &o.fps_n, &o.fps_d))
    vt::usage_error ("bad --framerate '%s' (e.g. 30, 30000/1001)",
        r.framerate);

  // For 10 s at 30000/1001 fps this is 299.7, which is rounded to 300 frames below.
  gdouble frames = r.seconds * o.fps_n / o.fps_d;
  // Below half a frame the rounding would give a block of 0 frames.
  if (frames < 0.5)
    vt::usage_error ("--seconds %g is less than one frame at %d/%d fps",
        r.seconds, o.fps_n, o.fps_d);
  // Bounds the value before the cast, since converting a double that does not fit in the integer
  // type is undefined.
  if (frames > G_MAXINT32)
    vt::usage_error ("--seconds is too large");
  o.frames_per_block = (guint) (frames + 0.5);

  // The frame count of the gap is rounded up, unlike the block's: 0.05 s at 30 fps is 1.5 frames
  // and becomes 2.
  if (!(r.gap >= 0) || r.gap > 1e6)
    vt::usage_error ("--gap must be >= 0 seconds");
  /* The gap is skipped as whole frames: at least the requested time. */
  o.gap_frames = (guint) gst_util_uint64_scale_ceil (
      (guint64) (r.gap * GST_SECOND + 0.5), o.fps_n,
      (guint64) o.fps_d * GST_SECOND);

  /* Say so on stderr when rounding to frames changed a duration. */
  if (!r.quiet && !r.uri) {
    // The 300 frames of a 10 s block at 30000/1001 fps last 10.01 s, so the note is printed. With
    // --uri there is none, as blocks are not cut by these counts.
    gdouble block = (gdouble) o.frame_time (o.frames_per_block) / GST_SECOND;
    gdouble gap = (gdouble) o.frame_time (o.gap_frames) / GST_SECOND;
    // A microsecond of tolerance, the last digit printed, keeps rounding noise in the doubles from
    // causing a note.
    if (std::fabs (block - r.seconds) > 1e-6)
      vt::warn ("note: a block is %u frames, %.6f s", o.frames_per_block,
          block);
    if (std::fabs (gap - r.gap) > 1e-6)
      vt::warn ("note: the gap is %u frames, %.6f s", o.gap_frames, gap);
  }
}

/* The recording's start (--start through the tools' one time parser, as
 * wall-clock time; no zone means UTC), and the range every time of the
 * recording must lie in: players turn index times into 64-bit
 * nanoseconds since the Unix epoch. */
void take_start (const Raw &r, Options &o)
{
  if (r.start) {
    vt::TimeArg t;
    std::string why;
    if (!vt::parse_time (r.start, &t, &why))
      vt::usage_error ("--start: %s", why.c_str ());
    // The parser also knows times that are not wall-clock ones, and those cannot place a recording
    // on the calendar.
    if (t.kind != vt::TimeArg::kWall)
      vt::usage_error ("--start '%s' is not a wall-clock time (ISO 8601, "
          "e.g. 2011-03-13T07:06:40.000000Z)", r.start);
    /* The index keeps microseconds: start where it will say. */
    CairnTime start = cairn_time_from_unix_ns (t.ns);
    o.has_start = true;
    // Converted to the index's time and back, which drops what lies below a microsecond, so that
    // start_ns equals the start the index gives back.
    o.start_ns = cairn_time_to_unix_ns (&start);
  } else {
    // The clock counts in microseconds, hence the factor; this start needs no trimming.
    o.start_ns = g_get_real_time () * 1000;
  }

  // Needs the counts from take_timing. For a stream without --blocks the count is 0, so last is 0
  // and the check below covers just the start.
  guint64 last = (guint64) o.blocks * o.period ();
  // In microseconds; adding 500 rounds the nanoseconds to the nearest one.
  gint64 end_us = o.start_ns / 1000 +
      (gint64) ((o.frame_time (last) + 500) / 1000);
  // G_MAXINT64 nanoseconds are 9223372036 whole seconds, reached on 2262-04-11. The -1 keeps the
  // end clear of that limit, including the fraction of a second that the division cuts off.
  if (o.start_ns < 0 || end_us / G_USEC_PER_SEC > G_MAXINT64 / GST_SECOND - 1)
    vt::usage_error ("recording times must lie between 1970 and 2262-04-11");
}

// Any one of --audio, --audio-codec and an --audio-offset above 0 turns the track on; an offset of
// 0 alone does not.
void take_audio (const Raw &r, Options &o)
{
  if (!(r.audio_offset >= 0) || r.audio_offset > 1e6)
    vt::usage_error ("--audio-offset must be >= 0 seconds");
  o.audio_offset = (GstClockTime) (r.audio_offset * GST_SECOND + 0.5);
  o.audio = r.audio || r.audio_offset > 0 || r.audio_codec;
  // The codec gets a value even when there is no audio track; o.audio is what tells.
  if (!r.audio_codec || strcmp (r.audio_codec, "opus") == 0)
    o.audio_codec = AudioCodec::kOpus;
  else if (strcmp (r.audio_codec, "vorbis") == 0)
    o.audio_codec = AudioCodec::kVorbis;
  else if (strcmp (r.audio_codec, "pcm") == 0)
    o.audio_codec = AudioCodec::kPcm;
  else
    vt::usage_error ("bad --audio-codec '%s' (opus, vorbis or pcm)",
        r.audio_codec);
}

// Runs after take_timing, whose frame rate and block count it uses, and after take_identity, which
// stores the clone flag.
void take_video (const Raw &r, Options &o)
{
  if (!valid_size (r.width) || !valid_size (r.height))
    vt::usage_error ("--width and --height must be 16 ... 8192");
  o.width = r.width;
  o.height = r.height;
  // Otherwise the default source in Options stays.
  if (r.source)
    o.source = r.source;
  o.overlay = !r.no_overlay;

  if (!r.codec || strcmp (r.codec, "vp8") == 0)
    o.codec = VideoCodec::kVp8;
  else if (strcmp (r.codec, "jpeg") == 0)
    o.codec = VideoCodec::kJpeg;
  else if (strcmp (r.codec, "h264") == 0)
    o.codec = VideoCodec::kH264;
  else
    vt::usage_error ("bad --codec '%s' (vp8, h264 or jpeg)", r.codec);
  if (r.keyframe_interval < -1)
    vt::usage_error ("--keyframe-interval must be >= 0");
  // The default is two seconds of frames, rounded: 30000/1001 gives (60000 + 500) / 1001 = 60. At
  // 1/5 fps the division gives 0, which would mean "first frame of the block only", so it is
  // raised to 1.
  o.keyframe_interval = r.keyframe_interval >= 0 ? r.keyframe_interval :
      std::max (1, (2 * o.fps_n + o.fps_d / 2) / o.fps_d);

  if (r.resolution_change) {
    if (!parse_resolution_change (r.resolution_change, &o.change_block,
            &o.change_w, &o.change_h))
      vt::usage_error ("bad --resolution-change '%s' (K:WxH, e.g. "
          "3:640x480)", r.resolution_change);
    // Blocks count from 0, so with --blocks 4 the last valid K is 3. The count is above 0 here,
    // because take_uri has already refused --resolution-change for a stream.
    if (o.change_block >= o.blocks)
      vt::usage_error ("--resolution-change block %d is past the last "
          "block", o.change_block);
    if (!valid_size (o.change_w) || !valid_size (o.change_h))
      vt::usage_error ("--resolution-change size must be 16 ... 8192");
    // Clones are copies of the first block and share its size. K = 0 is fine, as the first block
    // then has the new size already.
    if (o.clone && o.change_block > 0)
      vt::usage_error ("--clone cannot be combined with --resolution-change");
  }

  if (r.timecodescale < 1 || r.timecodescale > (gint64) GST_MSECOND)
    vt::usage_error ("--timecodescale must be 1 ... 1000000 ns");
  o.timecodescale = r.timecodescale;
  if (r.jobs < 0)
    vt::usage_error ("--jobs must be positive");
  // The limit of 8 applies to the default; a number given with --jobs is used as it is.
  o.jobs = r.jobs > 0 ? r.jobs :
      std::clamp ((int) g_get_num_processors (), 1, 8);
}

/* --uri-env: the URI from the environment, as if given by --uri. */
void take_uri_env (Raw &r)
{
  // Stores the value in r.uri, so the checks for --uri apply to it unchanged.
  if (!r.uri_env)
    return;
  if (r.uri)
    vt::usage_error ("--uri and --uri-env exclude each other");
  const char *value = g_getenv (r.uri_env);
  // A variable that is set but empty counts as not set.
  if (!value || !*value)
    vt::usage_error ("--uri-env: the environment variable %s is not set",
        r.uri_env);
  // Copied because Raw's destructor frees r.uri, while the string from g_getenv belongs to the
  // environment.
  r.uri = g_strdup (value);
}

}  // namespace

Options parse_options (int *argc, char ***argv)
{
  // Its strings are freed on return, so Options must hold copies and not these pointers.
  Raw raw;
  read_command_line (raw, argc, argv);
  // Must come before the take_* calls, several of which test r.uri to tell a stream from a test
  // recording.
  take_uri_env (raw);

  Options o;
  // The order matters: take_uri reads the format set here, take_video the frame rate and block
  // count from take_timing, and take_start the length of the whole recording.
  take_identity (raw, o);
  take_uri (raw, o);
  take_timing (raw, o);
  take_video (raw, o);
  take_audio (raw, o);
  take_start (raw, o);
  return o;
}

}  // namespace record
