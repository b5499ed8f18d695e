/* Seeks through a decoder: accurate seeks in PAUSED with vp8dec !
 * videoconvert before the video sink (the decoder decodes from the key
 * frame to the target, as a player's does), on the 100-block recording,
 * against the same seeks on one bare file of the same frames (the blocks
 * joined without re-encoding: the same key frames). */
#include <stdio.h>

#include "bench.h"
#include "measurements.h"

void
report_decoder (Report &report)
{
  guint n = (guint) opt.seek_blocks;
  std::string rec = recording_name (n), joined = joined_name (n);
  SeekResults res;

  if (!recording_exists (rec) || !recording_exists (joined)) {
    section ("7", ("Seeks through a decoder: no recordings " + rec + " and " +
            joined + ", skipped").c_str ());
    return;
  }
  std::vector<std::string> extra = { "--pattern", "random", "--decode",
    "--seeks", std::to_string (opt.decoder_seeks) };
  g_printerr ("seeks through a decoder: %u blocks, %d runs of %d seeks\n", n,
      opt.decoder_runs, opt.decoder_seeks);
  collect_seeks ("seek", "bare", joined, opt.decoder_runs, extra, &res);
  collect_seeks ("seek", "vantrel", rec, opt.decoder_runs, extra, &res);

  section ("7", "Seeks through a decoder (vp8dec ! videoconvert), PAUSED");
  printf ("   %d accurate flushing seeks per run at random over the %u blocks "
      "(the same targets for both), median over %d runs; total = the\n"
      "   run's seeks, from each call to its rendered frame, added up; (ratio) "
      "to the floor: the same seeks on one bare file of the same frames\n"
      "   (filesrc ! matroskademux ! vp8dec ! videoconvert ! fakesink).\n",
      opt.decoder_seeks, n, opt.decoder_runs);
  printf ("   %-32s %-18s %-18s %-18s %s\n", "source", "total ms",
      "rendered med ms", "p95", "exact");
  struct { const char *key, *label; } rows[] = {
    { "bare/random", "one bare file (floor)" },
    { "vantrel/random", "vantrel" },
  };
  std::vector<Result> &base = res["bare/random"];
  for (auto &row : rows) {
    std::vector<Result> &r = res[row.key];
    printf ("   %-32s ", row.label);
    cell (median_of (r, "rend_total"), median_of (base, "rend_total"), "%.1f", 19);
    cell (median_of (r, "rend_med"), median_of (base, "rend_med"), "%.3f", 19);
    cell (median_of (r, "rend_p95"), median_of (base, "rend_p95"), "%.3f", 19);
    printf ("%.0f/%.0f\n", sum_of (r, "right"), sum_of (r, "n") + sum_of (r, "failed"));
  }
  report.add (std::to_string (opt.decoder_seeks) +
      " accurate seeks through a decoder (`vp8dec ! videoconvert`), total",
      "the same seeks on one bare file of the same frames",
      median_of (res["vantrel/random"], "rend_total"),
      median_of (base, "rend_total"), "ms", "≤ 1.05×");
  check_seeks (report, "seeks through a decoder", res, { "vantrel/random" },
      opt.decoder_runs);
}
