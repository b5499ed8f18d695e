/* Seeks in PAUSED on the 100-block recording: alternately inside the loaded
 * block and into another (against one fresh bare preroll of a block with
 * the same sinks, the work a seek into another block cannot avoid), and at
 * random over the recording, mostly across blocks (against splitmuxsrc on
 * the same blocks and targets). */
#include <stdio.h>
#include <string.h>

#include "bench.h"
#include "measurements.h"

// Measures nothing in this process: child runs do the seeking, and the RESULT lines they print are
// collected in one SeekResults map under "mode/kind" keys such as "vantrel/other".
// report_seek_paused fills that map in two passes, alternating targets and then random ones,
// before it prints anything. print_rows turns chosen keys into a table, with the medians set
// against the medians of one base key and the 95th percentiles left without a ratio. The same map
// then feeds the hang counts, the summary rows and the pass/fail checks.
static void
print_rows (SeekResults &res, const char *base_key,
    const std::vector<std::pair<const char *, const char *>> &rows)
{
  std::vector<Result> &base = res[base_key];
  printf ("%-28s %-16s %-9s %-16s %-9s %-10s %s\n", "source, targets",
      "first med ms", "p95", "rendered med ms", "p95", "exact", "early frames");
  for (const auto &row : rows) {
    std::vector<Result> &r = res[row.first];
    printf ("%-28s ", row.second);
    cell (median_of (r, "first_med"), median_of (base, "first_med"), "%.3f", 17);
    printf ("%-10.3f", median_of (r, "first_p95"));
    cell (median_of (r, "rend_med"), median_of (base, "rend_med"), "%.3f", 17);
    printf ("%-10.3f", median_of (r, "rend_p95"));
    // A preroll has no target, so print_bare_prerolls stores right = false for each one; the exact
    // column would read 0/n, and a dash stands there instead.
    if (!strcmp (row.first, "bare/preroll")) {
      printf ("-\n");
      continue;
    }
    // Failed seeks count in the total though they have no sample: 99 exact out of n=99 with
    // failed=1 prints 99/100.
    gchar *exact = g_strdup_printf ("%.0f/%.0f", sum_of (r, "right"),
        sum_of (r, "n") + sum_of (r, "failed"));
    printf ("%-10s %.0f\n", exact, sum_of (r, "wrong_frames"));
    g_free (exact);
  }
}

void
report_seek_paused (Report &report)
{
  std::string rec = recording_name ((guint) opt.seek_blocks);
  SeekResults res;

  // The section title is printed even when the recording is missing, because the smoke test looks
  // for the titles.
  if (!recording_exists (rec)) {
    section ("5", ("Seeks in PAUSED: no recording " + rec + ", skipped").c_str ());
    return;
  }
  g_printerr ("seeks in PAUSED: %d blocks, %d runs of %d seeks of each kind\n",
      opt.seek_blocks, opt.seek_runs, opt.seeks);
  // The bare child yields two keys, "bare/preroll" and "bare/in"; its pipeline holds a single
  // block, so it has no "other" kind.
  for (const char *m : { "bare", "vantrel", "splitmuxsrc" })
    collect_seeks ("seek", m, rec, opt.seek_runs, {}, &res);
  // The bare chain is left out here because its one block file cannot serve targets across the
  // whole recording.
  for (const char *m : { "vantrel", "splitmuxsrc" })
    collect_seeks ("seek", m, rec, opt.seek_runs, { "--pattern", "random" }, &res);

  section ("5", "Seeks in PAUSED (flushing + accurate, on the pipeline)");
  printf ("   %d blocks, %d seeks of each kind per run, median over %d runs of "
      "each run's median and 95th percentile.  first = seek sent -> first\n"
      "   buffer at the video sink after the (last) flush; rendered = -> first "
      "buffer inside the new segment; exact = rendered buffer within one\n"
      "   frame of the target, all runs; early frames = seeks where a buffer of "
      "an intermediate segment reached the sink inside its segment.\n"
      "   (ratio) to the floor of a seek into another block: that block file "
      "from NULL to prerolled in a fresh bare pipeline (filesrc !\n"
      "   matroskademux, the same sinks).\n", opt.seek_blocks, opt.seeks,
      opt.seek_runs);
  print_rows (res, "bare/preroll", {
    {"bare/preroll", "bare preroll (floor)"},
    {"bare/in", "bare, seek in the file"},
    {"vantrel/in", "vantrel, loaded block"},
    {"vantrel/other", "vantrel, other block"},
    {"splitmuxsrc/in", "splitmuxsrc, same part"},
    {"splitmuxsrc/other", "splitmuxsrc, other part"},
  });
  printf ("\n   Random targets over the recording (mostly in another block), "
      "the same for both; (ratio) to splitmuxsrc (the floor).\n");
  print_rows (res, "splitmuxsrc/random", {
    {"splitmuxsrc/random", "splitmuxsrc, random (floor)"},
    {"vantrel/random", "vantrel, random"},
  });
  // A hung run prints one kind=hang line and exits, so the number of lines is the number of runs.
  // The seek that hung is in neither n nor failed, so the exact column does not show it.
  printf ("   runs in which a seek never came back: vantrel %zu, splitmuxsrc "
      "%zu, bare %zu.\n", res["vantrel/hang"].size (),
      res["splitmuxsrc/hang"].size (), res["bare/hang"].size ());

  report.add ("accurate seek into another block, PAUSED, to the rendered frame",
      "one fresh bare preroll of that block (`filesrc ! matroskademux`, same sinks)",
      median_of (res["vantrel/other"], "rend_med"),
      median_of (res["bare/preroll"], "rend_med"), "ms", "≤ 1.5×");
  report.add ("seek median over a " + std::to_string (opt.seek_blocks) +
      "-block recording, mostly across blocks (PAUSED)",
      "splitmuxsrc on the same blocks and targets",
      median_of (res["vantrel/random"], "rend_med"),
      median_of (res["splitmuxsrc/random"], "rend_med"), "ms", "≤ 1.0×");
  // The keys must all belong to one mode: check_seeks takes the mode for its hang check from the
  // first key, up to the slash.
  check_seeks (report, "seeks in PAUSED", res,
      { "vantrel/in", "vantrel/other", "vantrel/random" }, opt.seek_runs);
}
