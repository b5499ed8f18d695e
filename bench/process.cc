/* The whole process: a process that plays the 100-block recording through
 * the element into fakesink, from exec to exit (GStreamer's start, the
 * index, every block switch), against a process that plays the same frames
 * from one file through the element's own chain bare (filesrc !
 * matroskademux ! multiqueue). */
#include <stdio.h>

#include <map>

#include "bench.h"
#include "measurements.h"

// Times whole child processes from outside. report_process starts this same executable, found
// through self_exe, with the throughput command, and run_timed hands back wall and CPU seconds, so
// no RESULT line is read here. Successful runs are gathered by mode name, and the medians of the
// bare-queue mode are the floor for both rows.
static std::string
self_exe ()
{
  gchar *p = g_file_read_link ("/proc/self/exe", nullptr);
  std::string s = p ? p : "vantrel-bench";
  g_free (p);
  return s;
}

void
report_process (Report &report)
{
  guint n = (guint) opt.seek_blocks;
  std::string rec = recording_name (n), joined = joined_name (n);

  if (!recording_exists (rec) || !recording_exists (joined)) {
    section ("2", "Whole process: no recordings b100 and cat100, skipped");
    return;
  }
  // The mode doubles as the key of the maps below, so each entry needs its own; "bare-queue" and
  // "vantrel" are also looked up by name further down.
  struct Config {
    const char *mode;
    std::string recording, label;
  } configs[] = {
    { "bare-queue", joined, "filesrc ! matroskademux ! multiqueue, one file (floor)" },
    { "vantrel", rec, "vantrel, " + std::to_string (n) + " blocks" },
  };
  std::map<std::string, std::vector<double>> wall, cpu;
  std::map<std::string, int> failed;

  g_printerr ("whole process: %u blocks, %d runs\n", n, opt.process_runs);
  // The two sources take turns, so a change in the machine's load touches both samples.
  for (int r = 0; r < opt.process_runs; r++)
    for (const Config &c : configs) {
      double w, u;
      // The watchdog value goes to the child as an option and also serves as run_timed's deadline
      // in the parent.
      std::vector<std::string> argv = { self_exe (), "throughput", "--root",
        opt.root, "--disk", opt.disk, "--recording", c.recording, "--mode",
        c.mode, "--watchdog", std::to_string (opt.watchdog) };
      if (run_timed (argv, opt.watchdog, &w, &u)) {
        wall[c.mode].push_back (w);
        cpu[c.mode].push_back (u);
      } else {
        // A failed run adds no time, so the medians cover successful runs only and the last column
        // tells how many are left out.
        failed[c.mode]++;
      }
    }

  section ("2", "Whole process: the recording into fakesink sync=false, exec to exit");
  printf ("   a fresh process per run, median of %d; (ratio) to the floor: the "
      "same frames from one file (the blocks joined without re-encoding)\n"
      "   through filesrc ! matroskademux ! multiqueue ! fakesink; CPU = user "
      "+ system seconds of the process.\n", opt.process_runs);
  printf ("   %-56s %-16s %-16s %s\n", "process", "wall s", "CPU s", "failed");
  double fw = median (wall["bare-queue"]), fc = median (cpu["bare-queue"]);
  for (const Config &c : configs) {
    printf ("   %-56s ", c.label.c_str ());
    cell (median (wall[c.mode]), fw, "%.3f", 17);
    cell (median (cpu[c.mode]), fc, "%.3f", 17);
    printf ("%d/%d\n", failed[c.mode], opt.process_runs);
  }
  // The medians are in seconds and the row is in ms: 1.25 becomes 1250.
  report.add ("whole process, " + std::to_string (n) + " blocks to `fakesink`",
      "the same frames from one file, `filesrc ! matroskademux ! multiqueue`",
      median (wall["vantrel"]) * 1e3, fw * 1e3, "ms", "≤ 1.3×");
}
