/* vantrel-bench: how the vantrel element performs against the floor of
 * each figure, measured in the same run: the bare chain "filesrc !
 * matroskademux" (with the element's own queue where the element has one),
 * splitmuxsrc over the same block files, one file of the same frames,
 * ffmpeg for the export.  bench/run.sh makes the recordings and runs it.
 *
 *   vantrel-bench report --root DIR [--disk D] [options]
 *       runs every measurement (--sections), each in processes of its own,
 *       and prints a table per section and a closing summary (Markdown):
 *       medians, each figure with its ratio to its floor.
 *
 * One measurement, printed as "RESULT key=value ..." lines (the report
 * runs them; see measurements.h for what each measures):
 *   throughput | preroll | stall | seek | seek-playing | rate | many
 *       --mode M --recording R: M = vantrel, vantrel-file (location mode on
 *       the first block file), splitmuxsrc, bare / bare-new (a new bare
 *       pipeline per block file), bare-reuse (one reused via NULL),
 *       bare-queue (bare-reuse with the element's multiqueue before the
 *       sinks).
 *
 * Every wait is bounded: a seek that does not come back within 20 s ends
 * its process with what was measured so far and a "kind=hang" result, and
 * every measurement process ends itself after --watchdog seconds.
 */
#include <sched.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <functional>

#include "bench.h"
#include "measurements.h"
#include "report.h"
#include "exit.h"
#include "gstwait.h"
#include "probe.h"

static const char *kAllSections =
    "throughput,process,preroll,stall,seek,seek-playing,decoder,rate,trick,many,export";

static GOptionEntry option_entries[] = {
  {"root", 0, 0, G_OPTION_ARG_FILENAME, &opt.root,
      "Root directory of the recordings (CAIRN_ROOT)", "DIR"},
  {"disk", 0, 0, G_OPTION_ARG_STRING, &opt.disk,
      "Disk id of the recordings (default: bench)", "D"},
  {"recording", 0, 0, G_OPTION_ARG_STRING, &opt.recording,
      "Recording id (one measurement)", "R"},
  {"mode", 0, 0, G_OPTION_ARG_STRING, &opt.mode,
      "vantrel, vantrel-file, splitmuxsrc, bare, bare-new, bare-reuse or "
      "bare-queue", "M"},
  {"sizes", 0, 0, G_OPTION_ARG_STRING, &opt.sizes,
      "Throughput: block counts of the recordings bN (default: 10,100,1000,10000)",
      "LIST"},
  {"preroll-sizes", 0, 0, G_OPTION_ARG_STRING, &opt.preroll_sizes,
      "Preroll: block counts (default: 10,1000,100000)", "LIST"},
  {"sections", 0, 0, G_OPTION_ARG_STRING, &opt.sections,
      "report: the measurements to run (default: all of throughput, process, "
      "preroll, stall, seek, seek-playing, decoder, rate, trick, many, export)",
      "LIST"},
  {"reps", 0, 0, G_OPTION_ARG_INT, &opt.reps,
      "Throughput runs per configuration (default 5)", "N"},
  {"reps-large", 0, 0, G_OPTION_ARG_INT, &opt.reps_large,
      "Throughput runs for 10 000 blocks and more (default 3)", "N"},
  {"preroll-reps", 0, 0, G_OPTION_ARG_INT, &opt.preroll_reps,
      "Preroll runs (fresh processes) per configuration (default 5)", "N"},
  {"stall-runs", 0, 0, G_OPTION_ARG_INT, &opt.stall_runs,
      "Runs of the block boundary measurement (default 3)", "N"},
  {"seek-runs", 0, 0, G_OPTION_ARG_INT, &opt.seek_runs,
      "Runs of the seek measurements (default 3)", "N"},
  {"seeks", 0, 0, G_OPTION_ARG_INT, &opt.seeks,
      "Seeks of each kind per run (default 50)", "N"},
  {"pattern", 0, 0, G_OPTION_ARG_STRING, &opt.pattern,
      "seek: alternate (inside the loaded block, then another; default) or "
      "random (anywhere in the recording)", "P"},
  {"decode", 0, 0, G_OPTION_ARG_NONE, &opt.decode,
      "seek: vp8dec ! videoconvert before the video sink", nullptr},
  {"decoder-seeks", 0, 0, G_OPTION_ARG_INT, &opt.decoder_seeks,
      "Seeks per run through the decoder (default 100)", "N"},
  {"decoder-runs", 0, 0, G_OPTION_ARG_INT, &opt.decoder_runs,
      "Runs of the seeks through the decoder (default 3)", "N"},
  {"splitmux-max", 0, 0, G_OPTION_ARG_INT, &opt.splitmux_max,
      "Largest block count given to splitmuxsrc (default 1000)", "N"},
  {"stall-blocks", 0, 0, G_OPTION_ARG_INT, &opt.stall_blocks,
      "Recording (block count) for the boundary measurement (default 10)", "N"},
  {"seek-blocks", 0, 0, G_OPTION_ARG_INT, &opt.seek_blocks,
      "Recording (block count) for the seeks and the whole process (default 100)",
      "N"},
  {"block-seconds", 0, 0, G_OPTION_ARG_DOUBLE, &opt.block_seconds,
      "Duration of a block (default 2)", "S"},
  {"watchdog", 0, 0, G_OPTION_ARG_INT, &opt.watchdog,
      "A measurement process ends itself after this many seconds (default 900)", "S"},
  {"process-runs", 0, 0, G_OPTION_ARG_INT, &opt.process_runs,
      "Runs of the whole-process measurement (default 5)", "N"},
  {"rate", 0, 0, G_OPTION_ARG_DOUBLE, &opt.rate,
      "rate: the playback rate (default 2)", "X"},
  {"rate-blocks", 0, 0, G_OPTION_ARG_INT, &opt.rate_blocks,
      "Recording (block count) for the play at a rate and the trick modes "
      "(default 100)", "N"},
  {"rate-runs", 0, 0, G_OPTION_ARG_INT, &opt.rate_runs,
      "Runs of the play at a rate, per source (default 3)", "N"},
  {"trick", 0, 0, G_OPTION_ARG_STRING, &opt.trick,
      "rate: key-units adds GST_SEEK_FLAG_TRICKMODE | "
      "GST_SEEK_FLAG_TRICKMODE_KEY_UNITS to the seek (default: none)", "T"},
  {"trick-runs", 0, 0, G_OPTION_ARG_INT, &opt.trick_runs,
      "Runs of each key-frame trick mode play, per source (default 3)", "N"},
  {"reverse-runs", 0, 0, G_OPTION_ARG_INT, &opt.reverse_runs,
      "Runs of the reverse play at rate -1, per source (default 1: it takes "
      "the media's duration)", "N"},
  {"many", 0, 0, G_OPTION_ARG_INT, &opt.many,
      "Playbacks at once in one process (default 64)", "N"},
  {"many-blocks", 0, 0, G_OPTION_ARG_INT, &opt.many_blocks,
      "Recording (block count) each of those plays (default 10)", "N"},
  {"many-runs", 0, 0, G_OPTION_ARG_INT, &opt.many_runs,
      "Runs of the many playbacks (default 3)", "N"},
  {"export-blocks", 0, 0, G_OPTION_ARG_INT, &opt.export_blocks,
      "Recording (block count) for the export (default 150: 5 minutes)", "N"},
  {"export-runs", 0, 0, G_OPTION_ARG_INT, &opt.export_runs,
      "Runs of the export (default 3)", "N"},
  {"play-tool", 0, 0, G_OPTION_ARG_FILENAME, &opt.play_tool,
      "vantrel-play, for the export", "PATH"},
  {"ffmpeg", 0, 0, G_OPTION_ARG_FILENAME, &opt.ffmpeg,
      "ffmpeg, the export's floor (default: ffmpeg on PATH)", "PATH"},
  {"seed", 0, 0, G_OPTION_ARG_INT, &opt.seed, "Seed of the seek targets", "N"},
  {"single", 0, 0, G_OPTION_ARG_STRING, &opt.single,
      "report: a recording of one block as long as the boundary "
      "measurement's, played by the bare chain (default: single, if it exists)",
      "R"},
  {"loops", 0, 0, G_OPTION_ARG_INT, &opt.loops,
      "throughput: play the recording this many times (default 1)", "N"},
  {"long", 0, 0, G_OPTION_ARG_STRING, &opt.long_rec,
      "report: a recording of one long block, for the cost per frame "
      "(default: long, if it exists)", "R"},
  {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
};

static bool
wanted (const char *section)
{
  gchar **names = g_strsplit (opt.sections ? opt.sections : kAllSections, ",", -1);
  bool found = g_strv_contains ((const gchar *const *) names, section);
  g_strfreev (names);
  return found;
}

/* What the figures depend on: the CPUs this process may use and the load
 * of the machine while it runs. */
static std::string
machine (const char *when)
{
  cpu_set_t set;
  int usable = sched_getaffinity (0, sizeof (set), &set) == 0 ? CPU_COUNT (&set) : -1;
  gchar *load = nullptr;
  g_file_get_contents ("/proc/loadavg", &load, nullptr, nullptr);
  std::string l = load ? std::string (load, strcspn (load, " ")) : "?";
  if (load)
    l += std::string (" ") + std::string (load + strcspn (load, " ") + 1).substr (0, 9);
  g_free (load);
  gchar *s = g_strdup_printf ("%ld CPUs online, %d usable; load average %s "
      "(1 and 5 min) %s", sysconf (_SC_NPROCESSORS_ONLN), usable,
      l.c_str (), when);
  std::string out = s;
  g_free (s);
  return out;
}

/* What the blocks hold, from the first block of a recording. */
static std::string
describe (const std::string &recording)
{
  std::vector<std::string> files = block_files (recording);
  std::vector<vt::Track> tracks;
  GError *error = nullptr;

  if (files.empty ())
    return "no blocks";
  if (!vt::probe_block (files[0].c_str (), &tracks, &error)) {
    std::string why = error ? error->message : "unreadable";
    g_clear_error (&error);
    return why;
  }
  std::string out;
  for (const vt::Track &t : tracks) {
    gchar *caps = t.caps ? gst_caps_to_string (t.caps.get ()) : nullptr;
    out += (out.empty () ? "" : "; ") + std::string (caps ? caps : t.media_type.c_str ());
    g_free (caps);
  }
  return out;
}

static int
cmd_report ()
{
  std::vector<guint> sizes, preroll_sizes;
  for (guint n : parse_counts (opt.sizes ? opt.sizes : "10,100,1000,10000"))
    if (recording_exists (recording_name (n)))
      sizes.push_back (n);
    else
      g_printerr ("no recording b%u under %s/%s, left out\n", n, opt.root, opt.disk);
  for (guint n : parse_counts (opt.preroll_sizes ? opt.preroll_sizes :
          "10,1000,100000"))
    if (recording_exists (recording_name (n)))
      preroll_sizes.push_back (n);
    else
      g_printerr ("no recording b%u under %s/%s, left out\n", n, opt.root, opt.disk);

  Report report;
  printf ("vantrel benchmarks: %s/%s, recordings of %g s blocks, cloned "
      "(%s); %s\n%s\n", opt.root, opt.disk, opt.block_seconds,
      describe (recording_name ((guint) opt.seek_blocks)).c_str (),
      gst_version_string (), machine ("at the start").c_str ());
  struct Section {
    const char *name;
    std::function<void ()> run;
  } sections[] = {
    { "throughput", [&] { if (!sizes.empty ()) report_throughput (sizes, report); } },
    { "process", [&] { report_process (report); } },
    { "preroll", [&] { if (!preroll_sizes.empty ()) report_preroll (preroll_sizes, report); } },
    { "stall", [&] { report_boundaries (report); } },
    { "seek", [&] { report_seek_paused (report); } },
    { "seek-playing", [&] { report_seek_playing (report); } },
    { "decoder", [&] { report_decoder (report); } },
    { "rate", [&] { report_rate (report); } },
    { "trick", [&] { report_trick (report); } },
    { "many", [&] { report_many (report); } },
    { "export", [&] { report_export (report); } },
  };
  for (const Section &s : sections) {
    if (!wanted (s.name))
      continue;
    s.run ();
    fflush (stdout);
  }
  report.print ();
  printf ("\nMeasured with %s; %s.\n", gst_version_string (),
      machine ("at the end").c_str ());
  return 0;
}

int
main (int argc, char **argv)
{
  GOptionContext *ctx = g_option_context_new ("COMMAND - benchmarks of the "
      "vantrel element");
  GError *err = nullptr;

  std::string summary = std::string ("Commands: report (runs everything and "
      "prints the tables), throughput, preroll, stall, seek, seek-playing, "
      "rate, many (one measurement each, printed as RESULT lines).\n\n") +
      vt::exit_codes_help ();
  g_option_context_set_summary (ctx, summary.c_str ());
  g_option_context_add_main_entries (ctx, option_entries, nullptr);
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  vt::set_tool_name ("vantrel-bench");
  if (!g_option_context_parse (ctx, &argc, &argv, &err))
    vt::usage_error ("%s", err->message);
  g_option_context_free (ctx);
  if (argc < 2 || !opt.root)
    vt::usage_error ("a COMMAND and --root DIR are needed");
  if (!opt.disk)
    opt.disk = g_strdup ("bench");
  g_setenv ("CAIRN_ROOT", opt.root, TRUE);
  gst_init (nullptr, nullptr);

  std::string cmd = argv[1];
  if (cmd == "report")
    return cmd_report ();

  if (!opt.recording)
    vt::usage_error ("--recording is required");
  /* A measurement never outlives the watchdog: nothing kicks it. */
  vt::Watchdog watchdog (opt.watchdog);
  struct {
    const char *name;
    std::function<int ()> run;
  } commands[] = {
    { "throughput", cmd_throughput },
    { "preroll", cmd_preroll },
    { "stall", cmd_stall },
    { "seek", [] { return cmd_seek (false); } },
    { "seek-playing", [] { return cmd_seek (true); } },
    { "rate", cmd_rate },
    { "many", cmd_many },
  };
  for (auto &c : commands)
    if (cmd == c.name)
      return c.run ();
  vt::usage_error ("unknown command '%s'", cmd.c_str ());
}
