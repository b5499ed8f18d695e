/* vantrel-play: plays a recording (or one Matroska file) through the vantrel
 * element, exports it (or a range of it) into one Matroska file without
 * re-encoding, or makes a contact sheet of frames at regular recording
 * times.
 *
 *   play:        vantrel ! decodebin ! funnel ! videoconvert ! autovideosink
 *                        ! decodebin ! funnel ! audioconvert ! audioresample
 *                                      ! autoaudiosink
 *                (--headless: every decoded stream into fakesink sync=true)
 *   export:      vantrel ! queue ! matroskamux ! filesink   (one queue per pad;
 *                webmmux or mp4mux faststart=true by the name's extension),
 *                then OUT.json and OUT.sha256 beside it
 *   thumbnails:  vantrel ! decodebin ! videoconvert ! videoscale ! RGB tile caps
 *                        ! funnel ! textoverlay ! videoconvert ! appsink
 *                then appsrc ! videoconvert ! pngenc ! filesink for the sheet
 *
 * This file is the options and the dispatch: options.cc reads the command
 * line, source.cc opens the recording or the file, session.cc is the
 * pipeline around the element every mode shares (skip_damaged.cc its going
 * on past blocks that cannot be loaded), and play.cc, export.cc and
 * thumbnails.cc (with sheet.cc) are the three modes.  Every wait has a
 * bound, and a watchdog ends the tool should a call into the pipeline
 * itself never return.  Exit codes are the tools' one table (--help). */
#include <gst/gst.h>
#include <glib/gstdio.h>

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include "exit.h"
#include "export.h"
#include "gstwait.h"
#include "grid.h"
#include "custody.h"
#include "timefmt.h"
#include "options.h"
#include "play.h"
#include "session.h"
#include "source.h"
#include "thumbnails.h"

namespace {

/* The output can be made: a file in a directory we may write, not a
 * directory itself. */
void check_output (const std::string &output)
{
  const char *out = output.c_str ();
  if (g_file_test (out, G_FILE_TEST_IS_DIR))
    vt::fail (vt::kCannotWrite, "cannot write %s: it is a directory", out);
  std::string dir = vt::take_string (g_path_get_dirname (out));
  if (!g_file_test (dir.c_str (), G_FILE_TEST_IS_DIR))
    vt::fail (vt::kCannotWrite, "cannot write %s: no such directory", out);
  if (g_access (dir.c_str (), W_OK) != 0)
    vt::fail (vt::kCannotWrite, "cannot write %s: %s", out, g_strerror (errno));
}

/* What the watchdog needs to end the tool from its own thread. */
struct Guard {
  std::string output;
  std::atomic<bool> output_started { false };
  std::atomic<play::Session *> session { nullptr };
};

std::function<void ()> on_stall (Guard *guard)
{
  return [guard] {
    play::Session *s = guard->session.load ();
    int code = s && s->failed () ? s->failure ().code : vt::kFailed;
    fflush (stdout);
    g_printerr ("\n%s: the pipeline does not respond; giving up\n", vt::tool_name ());
    if (guard->output_started.load () && !guard->output.empty ())
      g_unlink (guard->output.c_str ());
    _exit (code);
  };
}

/* One recording (or file) played, exported or taken frames of: the exit
 * code once done, or the failure reported (vt::fail exits). */
int run (const play::Options &options, const play::Source &source,
    const play::Range &range, GstClockTime output_offset = 0)
{
  Guard guard;
  guard.output = options.output;
  std::optional<vt::Watchdog> watchdog;
  watchdog.emplace (play::kWatchdogSeconds, on_stall (&guard));
  play::Failure failure;
  play::MissingRanges missing;
  play::Exported exported;
  {
    play::Session session (source, range.to, options.follow, options.replays,
        &*watchdog);
    guard.session = &session;
    if (options.skip_damaged && source.is_recording ())
      session.skip_damaged (options.mode != play::Mode::kThumbnails);
    bool progress = isatty (STDOUT_FILENO);
    bool started = false;
    if (!session.failed ()) {
      play::Run run;
      run.range = range;
      run.rate = options.rate;
      run.replays = options.replays;
      run.follow = options.follow;
      run.progress = progress;
      run.output_offset = output_offset;
      switch (options.mode) {
        case play::Mode::kPlay:
          play::play (session, run, options.headless);
          break;
        case play::Mode::kExport:
          play::export_to (session, run, options.output, options.container,
              &started, &exported);
          break;
        case play::Mode::kThumbnails: {
          play::SheetPlan plan;
          plan.range = range;
          plan.every = options.every;
          plan.progress = progress;
          play::make_thumbnails (session, plan, options.output, &started);
          break;
        }
      }
    }
    guard.output_started = started;
    failure = session.failure ();
    missing = session.missing ();
    /* The teardown has a bound of its own. */
    watchdog.emplace (play::kTeardownWait / 1e6, on_stall (&guard));
    session.teardown ();
    guard.session = nullptr;
  }
  watchdog.reset ();
  if (options.mode == play::Mode::kExport)
    g_unlink (play::faststart_file (options.output).c_str ());

  /* The export's record, once its file is closed. */
  if (!failure && options.mode == play::Mode::kExport) {
    failure = play::write_custody (options.output, options.container, source,
        exported, missing);
    if (failure) {
      g_unlink ((options.output + ".json").c_str ());
      g_unlink ((options.output + ".sha256").c_str ());
    }
  }
  missing.print (source);
  if (!failure)
    return missing.empty () ? vt::kDone : vt::kMissingRanges;
  /* No half-written output stays behind. */
  if (guard.output_started && !options.output.empty ())
    g_unlink (options.output.c_str ());
  if (failure.code == vt::kUsage)
    vt::usage_error ("%s", failure.text.c_str ());
  vt::fail (failure.code, "%s", failure.text.c_str ());
}

/* OUT.EXT of recording R on disk D: OUT-D-R.EXT. */
std::string camera_output (const std::string &output, const std::string &disk,
    const std::string &recording)
{
  std::string dir = vt::take_string (g_path_get_dirname (output.c_str ()));
  std::string base = vt::take_string (g_path_get_basename (output.c_str ()));
  size_t dot = base.rfind ('.');
  std::string stem = dot == std::string::npos ? base : base.substr (0, dot);
  std::string ext = dot == std::string::npos ? "" : base.substr (dot);
  std::string name = stem + "-" + disk + "-" + recording + ext;
  return output.find ('/') == std::string::npos ? name :
      vt::take_string (g_build_filename (dir.c_str (), name.c_str (), nullptr));
}

/* Several recordings exported over one wall-clock range: each into a file
 * of its own, all from the same wall-clock time (--from, or the latest of
 * their starts, so that each has footage there), to --to or its own end.
 * Every recording and its range is checked before anything is written. */
int export_several (const play::Options &options)
{
  struct One {
    play::Options options;
    std::unique_ptr<play::Source> source;
    play::Range range;
    gint64 key_ns = 0;      /* where its export starts: a key frame */
  };
  std::vector<One> all;
  gint64 from_ns = G_MININT64;
  for (const auto &cam : options.cameras) {
    One one;
    one.options = options;
    one.options.cameras.clear ();
    one.options.recording = cam.recording;
    one.options.disk = cam.disk;
    one.source = std::make_unique<play::Source> (play::Source::open (one.options));
    from_ns = std::max (from_ns, one.source->start_ns ());
    all.push_back (std::move (one));
  }
  if (options.from)
    from_ns = options.from->ns;
  vt::TimeArg from { vt::TimeArg::kWall, from_ns };
  for (One &one : all) {
    std::string disk = play::disk_of (*one.source);
    one.options.from = from;
    one.options.from_text = vt::format_wall (from_ns);
    one.options.output = camera_output (options.output, disk, one.options.recording);
    one.range = play::resolve_range (one.options, *one.source);
    if (one.range.from >= one.source->length ())
      vt::usage_error ("--from %s is not before the end of recording '%s' (%s)",
          one.options.from_text.c_str (), one.options.recording.c_str (),
          vt::format_wall (one.source->start_ns () +
              static_cast<gint64> (one.source->length ())).c_str ());
    check_output (one.options.output);
    one.key_ns = one.source->start_ns () + static_cast<gint64> (
        play::key_frame_before (*one.source, one.range.from));
  }
  /* Without re-encoding each file starts on a key frame, at or before the
   * common start: the files share one timeline from the earliest of them,
   * the others' first frames later on it. */
  gint64 zero = G_MAXINT64;
  for (const One &one : all)
    zero = std::min (zero, one.key_ns);
  int code = vt::kDone;
  for (One &one : all)
    if (run (one.options, *one.source, one.range,
            static_cast<GstClockTime> (one.key_ns - zero)) == vt::kMissingRanges)
      code = vt::kMissingRanges;
  return code;
}

/* Several recordings side by side, from --from (or the latest of their
 * starts) to --to (or the latest of their ends). */
int play_several (const play::Options &options)
{
  std::vector<std::unique_ptr<play::Source>> sources;
  gint64 from_ns = G_MININT64, to_ns = G_MININT64;
  for (const auto &cam : options.cameras) {
    play::Options one = options;
    one.recording = cam.recording;
    one.disk = cam.disk;
    sources.push_back (std::make_unique<play::Source> (play::Source::open (one)));
    from_ns = std::max (from_ns, sources.back ()->start_ns ());
    to_ns = std::max (to_ns, sources.back ()->start_ns () +
        static_cast<gint64> (sources.back ()->length ()));
  }
  /* (A cell whose recording starts after the grid's start is not
   * offered: its frames are not held back to their wall-clock place.) */
  if (options.from && options.from->ns < from_ns)
    vt::usage_error ("--from %s: side by side, the start is at or after the latest "
        "start of the recordings (%s)", options.from_text.c_str (),
        vt::format_wall (from_ns).c_str ());
  if (options.from)
    from_ns = options.from->ns;
  if (options.to)
    to_ns = options.to->ns;
  if (from_ns >= to_ns)
    vt::usage_error ("--from %s is not before the end (%s)",
        vt::format_wall (from_ns).c_str (), vt::format_wall (to_ns).c_str ());
  return play::play_grid (options, sources, from_ns, to_ns);
}

}  // namespace

int main (int argc, char **argv)
{
  vt::set_tool_name ("vantrel-play");
  play::Options options = play::parse_options (argc, argv);
  if (!gst_is_initialized ())
    gst_init (nullptr, nullptr);
  if (!options.cameras.empty ()) {
    play::catch_interrupts ();
    return options.mode == play::Mode::kExport ? export_several (options) :
        play_several (options);
  }
  play::Source source = play::Source::open (options);
  play::Range range = play::resolve_range (options, source);
  if (!options.output.empty ())
    check_output (options.output);
  play::catch_interrupts ();
  return run (options, source, range);
}
