/* Seeks with the pipeline PLAYING into fakesink sync=true on the 100-block
 * recording, alternately inside the loaded block and into another, against
 * splitmuxsrc on the same blocks and targets. */
#include <stdio.h>
#include <string.h>

#include <cmath>

#include "bench.h"
#include "measurements.h"

// Runs the playing seeks in child processes, gathers their RESULT lines under "mode/kind" keys,
// and prints one table in which each vantrel row is set against the splitmuxsrc row for the same
// kind of target. The bare preroll median serves as a second yardstick with a column of its own.
// All children finish before the table starts, since a row may need the figures of another mode.
// The closing summary row and the checks read the same map.
void
report_seek_playing (Report &report)
{
  std::string rec = recording_name ((guint) opt.seek_blocks);
  SeekResults res;

  if (!recording_exists (rec)) {
    section ("6", ("Seeks in PLAYING: no recording " + rec + ", skipped").c_str ());
    return;
  }
  g_printerr ("seeks in PLAYING: %d blocks, %d runs of %d seeks of each kind\n",
      opt.seek_blocks, opt.seek_runs, opt.seeks);
  for (const char *m : { "bare", "vantrel", "splitmuxsrc" })
    collect_seeks ("seek-playing", m, rec, opt.seek_runs, {}, &res);

  section ("6", "Seeks in PLAYING into fakesink sync=true (flushing + accurate)");
  // The 45 % in this text repeats the 0.45 factor that cmd_seek applies to the target span while
  // playing, so the two have to change together.
  printf ("   %d blocks, %d seeks of each kind per run, targets in the first "
      "45 %% of a block, median over %d runs of each run's median and 95th\n"
      "   percentile; first and rendered as in table 5; (ratio) to "
      "splitmuxsrc's figure for the same kind of target (the floor);\n"
      "   vs preroll = rendered median over the bare block preroll (NULL -> "
      "prerolled, the reference row).\n", opt.seek_blocks, opt.seeks,
      opt.seek_runs);
  printf ("%-26s %-16s %-16s %-16s %-16s %-10s %-9s %s\n", "source, targets",
      "first med ms", "p95", "rendered med ms", "p95", "vs preroll", "exact",
      "early frames");

  // The bare child times its prerolls before it starts its own playing pipeline, so this reference
  // is free of playback.
  double preroll_ms = median_of (res["bare/preroll"], "rend_med");
  // A null base marks a row that is itself a floor or a reference and so has no ratio.
  struct Row {
    const char *key, *base, *label;
  } rows[] = {
    {"splitmuxsrc/in", nullptr, "splitmuxsrc, same part"},
    {"vantrel/in", "splitmuxsrc/in", "vantrel, loaded block"},
    {"splitmuxsrc/other", nullptr, "splitmuxsrc, other part"},
    {"vantrel/other", "splitmuxsrc/other", "vantrel, other block"},
    {"bare/in", nullptr, "bare, seek in the file"},
    {"bare/preroll", nullptr, "bare block preroll (ref)"},
  };
  for (const Row &row : rows) {
    std::vector<Result> &r = res[row.key];
    // With no base, b refers to the row's own results just to have something to bind to; the loop
    // below then passes NAN and does not read it.
    std::vector<Result> &b = res[row.base ? row.base : row.key];
    printf ("%-26s ", row.label);
    // Unlike the table for PAUSED, the 95th percentiles get a ratio too, each against the same
    // percentile of the base row.
    for (const char *key : { "first_med", "first_p95", "rend_med", "rend_p95" })
      cell (median_of (r, key), row.base ? median_of (b, key) : NAN, "%.3f", 17);
    // The preroll row ends here: it would be compared with itself, and its samples carry no
    // exactness.
    if (!strcmp (row.key, "bare/preroll")) {
      printf ("-\n");
      continue;
    }
    // Either median can be NaN when there are no figures, hence the n/a. Otherwise 12 ms rendered
    // over an 8 ms preroll prints 1.50.
    double rend = median_of (r, "rend_med");
    if (std::isnan (rend) || std::isnan (preroll_ms))
      printf ("%-11s", "n/a");
    else
      printf ("%-11.2f", rend / preroll_ms);
    gchar *exact = g_strdup_printf ("%.0f/%.0f", sum_of (r, "right"),
        sum_of (r, "n") + sum_of (r, "failed"));
    printf ("%-9s %.0f\n", exact, sum_of (r, "wrong_frames"));
    g_free (exact);
  }
  printf ("   runs in which a seek never came back: vantrel %zu, splitmuxsrc "
      "%zu, bare %zu.\n", res["vantrel/hang"].size (),
      res["splitmuxsrc/hang"].size (), res["bare/hang"].size ());

  report.add ("seek into another block, PLAYING, to the rendered frame",
      "splitmuxsrc on the same blocks and targets",
      median_of (res["vantrel/other"], "rend_med"),
      median_of (res["splitmuxsrc/other"], "rend_med"), "ms", "≤ 1.0×");
  check_seeks (report, "seeks in PLAYING", res,
      { "vantrel/in", "vantrel/other" }, opt.seek_runs);
}
