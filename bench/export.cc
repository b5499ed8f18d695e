/* Export: `vantrel-play --export` of the 150-block recording (5 minutes)
 * into one Matroska file, against ffmpeg's concat demuxer copying the same
 * blocks into one file (`ffmpeg -f concat -c copy`); wall and CPU time of
 * each process. */
#include <glib/gstdio.h>
#include <stdio.h>

#include <cmath>
#include <map>

#include "bench.h"
#include "measurements.h"

// Gives -1 when the file cannot be read by stat, which keeps a missing output apart from an empty
// one (0).
static gint64
file_size (const std::string &path)
{
  GStatBuf st;
  return g_stat (path.c_str (), &st) == 0 ? (gint64) st.st_size : -1;
}

void
report_export (Report &report)
{
  guint n = (guint) opt.export_blocks;
  std::string rec = recording_name (n);
  std::vector<std::string> files = block_files (rec);

  // Checked before the temporary directory is made, so this return leaves nothing to remove.
  if (files.empty () || !opt.play_tool) {
    section ("11", ("Export: no recording " + rec + " or no --play-tool, "
            "skipped").c_str ());
    return;
  }
  gchar *tmp = g_dir_make_tmp ("vantrel-bench-export-XXXXXX", nullptr);
  if (!tmp) {
    section ("11", "Export: no temporary directory, skipped");
    return;
  }
  std::string dir = tmp;
  g_free (tmp);
  std::string list = dir + "/blocks.txt", out_v = dir + "/vantrel.mkv",
      out_f = dir + "/ffmpeg.mkv";
  std::string text;
  // One "file" line per block, in the order block_files returned them; the concat demuxer joins
  // them in list order.
  for (const std::string &f : files)
    text += "file '" + f + "'\n";
  g_file_set_contents (list.c_str (), text.c_str (), -1, nullptr);

  const char *ffmpeg = opt.ffmpeg ? opt.ffmpeg : "ffmpeg";
  struct Config {
    const char *key, *label;
    std::vector<std::string> argv;
    std::string out;
  } configs[] = {
    { "ffmpeg", "ffmpeg -f concat -c copy (floor)", { ffmpeg, "-nostdin",
        "-loglevel", "error", "-y", "-f", "concat", "-safe", "0", "-i", list,
        "-c", "copy", out_f }, out_f },
    { "vantrel", "vantrel-play --export", { opt.play_tool, "--recording", rec,
        "--disk", opt.disk, "--export", out_v }, out_v },
  };
  // Keyed by Config::key. A failed run adds no sample to wall or cpu, so the medians cover
  // successful runs only.
  std::map<std::string, std::vector<double>> wall, cpu;
  std::map<std::string, gint64> size;
  std::map<std::string, int> failed;
  double media = n * opt.block_seconds;

  g_printerr ("export: %u blocks, %d runs\n", n, opt.export_runs);
  // The two processes alternate within each run, so a slow change in the machine's load falls on
  // both rather than on one.
  for (int r = 0; r < opt.export_runs; r++)
    for (const Config &c : configs) {
      double w, u;
      // Without this, a file left by the previous run could be measured as this run's output.
      g_unlink (c.out.c_str ());
      if (run_timed (c.argv, 60 + media, &w, &u,
              { std::string ("CAIRN_ROOT=") + opt.root })) {
        wall[c.key].push_back (w);
        cpu[c.key].push_back (u);
        // Overwritten by each successful run, so the table shows the size from the last one.
        size[c.key] = file_size (c.out);
      } else {
        failed[c.key]++;
      }
    }
  g_unlink (out_v.c_str ());
  g_unlink (out_f.c_str ());
  g_unlink (list.c_str ());
  // g_rmdir removes only an empty directory, so the outputs and the list have to go first.
  g_rmdir (dir.c_str ());

  section ("11", "Export: the recording into one Matroska file, without re-encoding");
  printf ("   %u blocks (%.0f s of media), a process per run, median of %d; "
      "(ratio) to the floor: ffmpeg's concat demuxer copying the same\n"
      "   block files; CPU = user + system seconds of the process.\n", n, media,
      opt.export_runs);
  printf ("   %-40s %-16s %-16s %-14s %s\n", "process", "wall s", "CPU s",
      "output MiB", "failed");
  double fw = median (wall["ffmpeg"]), fc = median (cpu["ffmpeg"]);
  for (const Config &c : configs) {
    printf ("   %-40s ", c.label);
    cell (median (wall[c.key]), fw, "%.3f", 17);
    cell (median (cpu[c.key]), fc, "%.3f", 17);
    // count() tells a process with no successful run, printed as nan, from one with a size;
    // 52428800 bytes print as 50.0. failed[] starts a missing key at 0.
    printf ("%-14.1f %d/%d\n", size.count (c.key) ? size[c.key] / 1048576.0 : NAN,
        failed[c.key], opt.export_runs);
  }
  // The medians are in seconds and the report row in ms: 1.25 s is passed as 1250.
  report.add ("export of " + with_unit (media, "s") + " over " +
      std::to_string (n) + " blocks (`vantrel-play --export`)",
      "`ffmpeg -f concat -c copy` of the same blocks",
      median (wall["vantrel"]) * 1e3, fw * 1e3, "ms", "≤ 1.0×");
  report.check (failed["vantrel"] == 0, "export: every vantrel-play --export run "
      "ended with 0");
}
