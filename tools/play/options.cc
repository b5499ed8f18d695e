/*
 * Turns the command line into one Options record, or ends the tool with a usage error. GLib's
 * parser first fills local variables; these, and the DISK/RECORDING arguments left over, are then
 * copied into the record, so the caller holds no memory owned by GLib. The order matters:
 * recordings are gathered before the options that depend on their number, the mode is settled
 * before the default for damaged blocks, and the rules between options are checked once the fields
 * they read are set. Parsing also acts on the process: it initialises GStreamer, and --root
 * replaces CAIRN_ROOT in the environment.
 */
#include "options.h"

#include <cmath>
#include <cstring>
#include <memory>
#include <string>

#include "exit.h"
#include "gref.h"
#include "thumbnails.h"

namespace play {

namespace {

// Built at run time because the tile size, the tiles per row and the exit codes are taken from the
// code that uses them, so the text follows when those change. The defaults and limits written out
// in the literals have to be kept in step by hand.
std::string help_text ()
{
  return std::string (
      "Plays a recording of the recording index (or one Matroska file) to the\n"
      "screen and speakers, exports it without re-encoding, or makes a\n"
      "contact sheet of its frames.  A time is recording time, from the start\n"
      "of the recording (SECONDS[.FRAC], M:SS or H:MM:SS[.FRAC]: 90.5, 1:30,\n"
      "0:01:30), or wall-clock time in ISO 8601 (2027-01-02T08:01:00Z,\n"
      "...+02:00; no zone means UTC), mapped through the recording's start.\n"
      "\n"
      "  --from/--to       play (or export, or take frames of) this range only;\n"
      "                    playback ends at --to (not with --replays)\n"
      "  --follow          a recording still being made: play on as blocks are\n"
      "                    added, end when the recording is stopped\n"
      "  --rate R          play at rate R: 2, 8, 64 ... forwards, -1, -8 ...\n"
      "                    backwards (from --to or the end back to --from or\n"
      "                    the start); beyond 2x only key frames are shown\n"
      "  --export OUT.mkv  write the recording (or the range) as one file of the\n"
      "                    container its name says: .mkv Matroska, .webm WebM\n"
      "                    (VP8, VP9, Opus, Vorbis only), .mp4 MP4 with its index\n"
      "                    at the front (H.264, H.265, AAC, Opus ...; not VP8);\n"
      "                    timestamps from 0, as fast as possible; beside it\n"
      "                    OUT.json (what it came from, its SHA-256) and\n"
      "                    OUT.sha256 (for sha256sum -c); without\n"
      "                    re-encoding a file can only start on a key frame, so\n"
      "                    an export starts at the last key frame at or before\n"
      "                    --from (printed: \"exported START - END to OUT\")\n"
      "  --thumbnails OUT.png --every S\n"
      "                    one PNG of frames at recording times 0, S, 2S, ...\n"
      "                    (from --from, before --to or the end), ")
      + std::to_string (kTileWidth) + "x" + std::to_string (kTileHeight) + "\n"
      "                    tiles labelled with their wall-clock time and their\n"
      "                    recording time, " + std::to_string (kSheetColumns) +
      " to a row\n"
      "  --skip-damaged    past a block that cannot be loaded (missing, damaged,\n"
      "                    unreadable), go on from the next block: every readable\n"
      "                    block is kept, each missing range printed on stderr in\n"
      "                    recording and wall-clock time, exit 7; the default for\n"
      "                    --export and --thumbnails (--no-skip-damaged: stop at\n"
      "                    the block, exit 3 or 4)\n"
      "\n"
      "Several recordings (--recording again, or DISK/RECORDING arguments),\n"
      "over one wall-clock range (--from/--to wall-clock times; by default\n"
      "from the latest start), play side by side in one window, a grid aligned\n"
      "by wall-clock time (a cell without a frame says \"no recording\" and the\n"
      "time), or are exported into a file each, OUT-DISK-RECORDING.EXT, on one\n"
      "timeline: each starts on its key frame at or before the common start,\n"
      "at its place after the earliest.\n"
      "\n"
      "On a terminal a progress line shows the recording time, the total and\n"
      "the block being played (both growing with --follow).  Recordings are\n"
      "looked up under $CAIRN_ROOT.\n"
      "\n"
      "Examples:\n"
      "  vantrel-play --recording cam1-0815\n"
      "  vantrel-play --recording cam1-0815 --disk disk0 --from 0:01:30 --to 0:02:00\n"
      "  vantrel-play --recording cam1-0815 --from 2027-01-02T08:01:00 --to 2027-01-02T08:02:00\n"
      "  vantrel-play --file /srv/clip.mkv --replays 2 --headless\n"
      "  vantrel-play --recording cam1-0815 --from 90 --to 120.5 --export clip.mkv\n"
      "  vantrel-play --recording cam1-0815 --thumbnails sheet.png --every 10\n"
      "  vantrel-play disk0/cam1-0815 disk1/cam2-0815 --from 2027-01-02T08:01:00 \\\n"
      "      --to 2027-01-02T08:02:00 --export incident.mp4\n"
      "\n" + vt::exit_codes_help () +
      "  130  interrupted (SIGINT; 143 for SIGTERM)";
}

// Reads one time option. Without the option both results stay as they were, so an empty optional
// means "not given"; they are set only after the text has parsed, and the original text is kept
// for later messages.
void parse_time_option (const char *name, const char *text,
    std::optional<vt::TimeArg> *out, std::string *kept)
{
  if (!text)
    return;
  vt::TimeArg t;
  std::string why;
  if (!vt::parse_time (text, &t, &why)) {
    /* The reason without its "bad time 'TEXT': ", which is said here. */
    std::string said = std::string ("bad time '") + text + "': ";
    // Only an exact match of the prefix is cut off; a reason worded differently is printed whole.
    if (why.compare (0, said.size (), said) == 0)
      why.erase (0, said.size ());
    vt::usage_error ("bad time for %s '%s': %s", name, text, why.c_str ());
  }
  *out = t;
  *kept = text;
}

/* What goes with what. */
void check (const Options &o, bool has_every)
{
  bool exporting = o.mode == Mode::kExport, thumbs = o.mode == Mode::kThumbnails;

  // Two equal answers mean that neither or both were given, and both cases are refused. With
  // several recordings the recording field holds the first of them, so this also refuses --file
  // beside them.
  if (o.recording.empty () == o.file.empty ())
    vt::usage_error ("give either --recording or --file");
  if (!o.disk.empty () && o.recording.empty ())
    vt::usage_error ("--disk goes with --recording");
  // The option parser stores any integer, so the range is enforced here. Playback multiplies its
  // expected length by replays + 1, which a negative count would spoil.
  if (o.replays < 0 || o.replays > 256)
    vt::usage_error ("--replays %d is not within 0-256", o.replays);
  if (o.replays > 0 && o.file.empty ())
    vt::usage_error ("--replays goes with --file");
  /* Of the same kind, the order is plain now; mixed, once the recording's
   * start is known. */
  if (o.from && o.to && o.from->kind == o.to->kind && o.from->ns >= o.to->ns)
    vt::usage_error ("--from %s is not before --to %s", o.from_text.c_str (),
        o.to_text.c_str ());
  /* A seek in a file ends its replays. */
  if (o.replays > 0 && (o.from || o.to))
    vt::usage_error ("--replays cannot be combined with --from or --to");
  // Playback divides the length of the range by the rate, so zero must not get through. The test
  // for a finite number is needed for NaN, which would pass both comparisons; -256 and 256
  // themselves are accepted.
  if (o.rate == 0.0 || !std::isfinite (o.rate) || std::fabs (o.rate) > 256.0)
    vt::usage_error ("--rate %g is not a rate (non-zero, at most 256 either way)",
        o.rate);
  // The exact comparison is sound: the default is 1.0 and "--rate 1" parses to the same value, so
  // naming the normal rate with an export is no error.
  if (o.rate != 1.0 && (exporting || thumbs))
    vt::usage_error ("--rate goes with playback, not with --export or --thumbnails");
  // An export may follow a growing recording; only a contact sheet may not.
  if (o.follow && (o.recording.empty () || thumbs))
    vt::usage_error ("--follow goes with --recording, not with --thumbnails");
  if (o.rate != 1.0 && o.replays > 0)
    vt::usage_error ("--replays cannot be combined with --rate");
  // Exports and contact sheets, which skip by default, have been refused above at any rate but 1,
  // so this is reached only when --skip-damaged was asked for in playback.
  if (o.skip_damaged && o.rate < 0.0)
    vt::usage_error ("--skip-damaged goes with forward playback, not with --rate %g",
        o.rate);
  // The opposite case, --thumbnails without --every, is caught in parse_options after this check.
  if (has_every && !thumbs)
    vt::usage_error ("--every goes with --thumbnails");
}

/* The container of an export, from the extension of its name. */
Container container_of (const std::string &path)
{
  // The directory is taken off first, so that a dot in its name is not read as an extension:
  // "/srv/a.mp4/clip" leaves "clip", which has none and is refused.
  std::string base = vt::take_string (g_path_get_basename (path.c_str ()));
  const char *dot = strrchr (base.c_str (), '.');
  // The last dot counts and case does not: "cam.1.MKV" gives "mkv". A name that ends in a dot
  // gives an empty extension, like a name without one.
  std::string ext = dot ? vt::take_string (g_ascii_strdown (dot + 1, -1)) : "";
  if (ext == "mkv")
    return Container::kMatroska;
  if (ext == "webm")
    return Container::kWebM;
  if (ext == "mp4")
    return Container::kMp4;
  // No return follows because usage_error ends the process; the function relies on that for every
  // unknown extension.
  vt::usage_error ("--export %s: the file name says no container "
      "(.mkv, .webm or .mp4)", path.c_str ());
}

}  // namespace

// Runs GLib's parser, gathers the recordings, then fills the remaining fields in the order their
// checks need. The usage errors on the way end the process, so later steps can count on the
// earlier ones having passed.
Options parse_options (int argc, char **argv)
{
  Options o;
  // GLib writes to these only for options that were given, so a null pointer further down means
  // the option is absent, which an empty string does not.
  gchar **recordings = nullptr;
  gchar *disk = nullptr, *file = nullptr, *from = nullptr,
      *to = nullptr, *every = nullptr, *export_path = nullptr, *thumbs = nullptr,
      *video_sink = nullptr, *root = nullptr;
  // GLib stores a flag as a gboolean, which is an int and wider than bool, so flags cannot point
  // straight at the bool fields and are copied over later.
  gboolean headless = FALSE, follow = FALSE, skip = FALSE, no_skip = FALSE;
  // Replays and rate are written directly into the record, so their defaults stand when the
  // options are absent. The entry with a null name ends the table and must stay last.
  GOptionEntry entries[] = {
    { "recording", 'r', 0, G_OPTION_ARG_STRING_ARRAY, &recordings,
      "Recording to play (again for several; or DISK/RECORDING)", "R" },
    { "disk", 'd', 0, G_OPTION_ARG_STRING, &disk,
      "Disk of the recording (default: every disk, in name order)", "D" },
    { "root", 0, 0, G_OPTION_ARG_FILENAME, &root,
      "Root of the recordings: a directory or a catalog's postgresql:// URI "
      "(default $CAIRN_ROOT)", "DIR|URI" },
    { "file", 'f', 0, G_OPTION_ARG_FILENAME, &file, "One Matroska file to play instead", "F" },
    { "replays", 0, 0, G_OPTION_ARG_INT, &o.replays,
      "With --file: play it N more times (0-256)", "N" },
    { "headless", 0, 0, G_OPTION_ARG_NONE, &headless,
      "No window and no sound: fakesinks, in real time", nullptr },
    { "video-sink", 0, 0, G_OPTION_ARG_STRING, &video_sink,
      "With several recordings: the grid's video sink, a gst-launch "
      "description (default autovideosink)", "DESC" },
    { "from", 0, 0, G_OPTION_ARG_STRING, &from,
      "Start at time T (recording or wall-clock time)", "T" },
    { "to", 0, 0, G_OPTION_ARG_STRING, &to, "End at time T (recording or wall-clock time)", "T" },
    { "follow", 0, 0, G_OPTION_ARG_NONE, &follow,
      "With --recording: play on while the recording grows, to its stop", nullptr },
    { "rate", 0, 0, G_OPTION_ARG_DOUBLE, &o.rate,
      "Play at rate R (negative: backwards; beyond 2x key frames only)", "R" },
    { "export", 'o', 0, G_OPTION_ARG_FILENAME, &export_path,
      "Write a file (.mkv, .webm, .mp4) instead of playing", "OUT" },
    { "thumbnails", 't', 0, G_OPTION_ARG_FILENAME, &thumbs,
      "Write a PNG contact sheet instead of playing", "OUT.png" },
    { "skip-damaged", 0, 0, G_OPTION_ARG_NONE, &skip,
      "Go on past a block that cannot be loaded (default with --export and "
      "--thumbnails)", nullptr },
    { "no-skip-damaged", 0, 0, G_OPTION_ARG_NONE, &no_skip,
      "Stop at a block that cannot be loaded", nullptr },
    { "every", 0, 0, G_OPTION_ARG_STRING, &every,
      "With --thumbnails: a frame every S seconds", "S" },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
  };
  std::string description = help_text ();
  GOptionContext *ctx = g_option_context_new ("[DISK/RECORDING ...] - play a recording");
  g_option_context_add_main_entries (ctx, entries, nullptr);
  // With this group in the context, parsing also initialises GStreamer, which is why main calls
  // gst_init only if that has not happened.
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  g_option_context_set_description (ctx, description.c_str ());
  GError *raw = nullptr;
  // GLib removes the options it recognises from argv and lowers argc to match; what is left after
  // the program name is read below as recordings.
  bool parsed = g_option_context_parse (ctx, &argc, &argv, &raw);
  g_option_context_free (ctx);
  vt::ErrorPtr err (raw);
  // From here these objects own the parsed strings, while the code below goes on reading them
  // through the raw pointers, which stay valid until the function returns.
  std::unique_ptr<gchar *, void (*) (gchar **)> recordings_s (recordings, g_strfreev);
  vt::GStr root_s (root), disk_s (disk), file_s (file), from_s (from),
      to_s (to), every_s (every), export_s (export_path), thumbs_s (thumbs);
  if (!parsed)
    vt::usage_error ("%s", err->message);
  if (root) {
    if (!*root)
      vt::usage_error ("--root must not be empty");
    /* Where libcairn and the element look, for the whole run. */
    g_setenv ("CAIRN_ROOT", root, TRUE);
  }
  /* --recording R (on --disk, or every disk), --recording DISK/R, and
   * DISK/R arguments. */
  auto camera = [&] (const char *text, bool argument) {
    Options::Camera c;
    const char *slash = strchr (text, '/');
    if (slash) {
      c.disk.assign (text, slash);
      c.recording = slash + 1;
      // "disk0/cam1-0815" splits into "disk0" and "cam1-0815"; "disk0/", "/cam1-0815" and "a/b/c"
      // are refused.
      if (c.disk.empty () || c.recording.empty () || strchr (slash + 1, '/'))
        vt::usage_error ("'%s' is not DISK/RECORDING", text);
    } else if (argument) {
      // A bare word is accepted only as the value of --recording; as an argument it must name its
      // disk.
      vt::usage_error ("unexpected argument '%s' (a recording is DISK/RECORDING)", text);
    } else {
      if (!*text)
        vt::usage_error ("empty --recording");
      c.recording = text;
      c.disk = disk ? disk : "";
    }
    o.cameras.push_back (c);
  };
  // The array is null when --recording was not given and otherwise ends with a null entry. These
  // recordings come before the plain arguments, whatever their order on the command line.
  for (gchar **r = recordings; r && *r; r++)
    camera (*r, false);
  for (int i = 1; i < argc; i++)
    camera (argv[i], true);
  // The first recording also fills the single fields, which serve a run with just one and let the
  // check of --recording against --file work for several.
  if (!o.cameras.empty ()) {
    o.recording = o.cameras[0].recording;
    o.disk = o.cameras[0].disk;
  } else {
    // Kept even without a recording, so that check can refuse a --disk that has nothing to apply
    // to.
    o.disk = disk ? disk : "";
  }
  if (o.cameras.size () > 1) {
    if (thumbs)
      vt::usage_error ("several recordings go with playback or --export, not with "
          "--thumbnails");
    for (const auto *t : { &from_s, &to_s })
      if (t->get ()) {
        vt::TimeArg arg;
        std::string why;
        // A text that does not parse is passed over here; parse_time_option reports it below with
        // the reason.
        if (vt::parse_time (t->get (), &arg, &why) && arg.kind != vt::TimeArg::kWall)
          vt::usage_error ("with several recordings --from and --to are wall-clock "
              "times (%s is a time from one recording's start)", t->get ());
      }
  } else {
    // A single recording is described by the recording and disk fields alone. The list is
    // therefore either empty or holds at least two, and main picks the single or the several path
    // by that.
    o.cameras.clear ();
  }
  o.file = file ? file : "";
  o.headless = headless;
  o.video_sink = video_sink ? video_sink : "";
  // This string has no owning object above, so it is freed by hand once copied and must not be
  // read afterwards.
  g_free (video_sink);
  if (!o.video_sink.empty () && o.cameras.size () < 2)
    vt::usage_error ("--video-sink is for the grid of several recordings");
  o.follow = follow;
  parse_time_option ("--from", from, &o.from, &o.from_text);
  parse_time_option ("--to", to, &o.to, &o.to_text);
  if (export_path && thumbs)
    vt::usage_error ("--export and --thumbnails exclude each other");
  if (thumbs) {
    o.mode = Mode::kThumbnails;
    o.output = thumbs;
  } else if (export_path) {
    o.mode = Mode::kExport;
    o.output = export_path;
    /* (A directory is refused as an output that cannot be written.) */
    if (!g_file_test (export_path, G_FILE_TEST_IS_DIR))
      o.container = container_of (o.output);
  }
  if (skip && no_skip)
    vt::usage_error ("--skip-damaged and --no-skip-damaged exclude each other");
  // Needs the mode set above. Playback gives false unless --skip-damaged is there; an export or a
  // contact sheet gives true unless --no-skip-damaged is there.
  o.skip_damaged = skip || (!no_skip && o.mode != Mode::kPlay);
  check (o, every != nullptr);
  if (thumbs) {
    if (!every)
      vt::usage_error ("--thumbnails needs --every");
    vt::TimeArg t;
    std::string why;
    // The time parser also takes wall-clock times, which are no interval, so the kind is checked
    // as well. The value must be above zero before it is cast to the unsigned clock type: "10"
    // becomes 10,000,000,000 ns, while a negative one would turn into a huge interval.
    if (!vt::parse_time (every, &t, &why) || t.kind != vt::TimeArg::kOffset ||
        t.ns <= 0)
      vt::usage_error ("bad interval for --every: '%s' (SECONDS[.FRAC] > 0)", every);
    o.every = static_cast<GstClockTime> (t.ns);
  }
  return o;
}

}  // namespace play
