/* Trick modes: the rate measurement (rate.cc) with key units at 8x and
 * 64x, and backwards at -1, for the element and for splitmuxsrc on the same
 * block files: every run to its end, key frames only, every frame once in
 * the right block order. */
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <map>

#include "bench.h"
#include "measurements.h"

/* The key-frame trick modes and reverse play: the "rate" measurement with
 * --trick key-units at 8x and 64x, and at -1 without a trick mode, for the
 * element and for splitmuxsrc on the same block files. */
void
report_trick (Report &report)
{
  std::string rec = recording_name ((guint) opt.rate_blocks);
  const char *sources[] = { "vantrel", "splitmuxsrc" };
  // The name is also the key into the result maps below, so two modes with the same name would
  // have their runs merged.
  struct TrickMode
  {
    const char *name;
    double rate;
    bool key_units;
    int runs;
  } modes[] = {
    { "8x key", 8, true, opt.trick_runs },
    { "64x key", 64, true, opt.trick_runs },
    { "-1", -1, false, opt.reverse_runs },
  };

  // This returns before any report.check, so a missing recording adds neither a pass nor a
  // failure.
  if (!recording_exists (rec)) {
    section ("9", ("Trick modes: no recording " + rec + ", skipped").c_str ());
    return;
  }
  // Nominal length, from the options and not from the files: 100 blocks of 2 s give 200 s, so the
  // ideal wall time is 25 s at 8x, 3.125 s at 64x and 200 s at -1.
  double media = opt.rate_blocks * opt.block_seconds;
  /* [mode][source] */
  std::map<std::string, std::map<std::string, std::vector<Result>>> ok,
      failed;
  for (const TrickMode &t : modes) {
    gchar rate[G_ASCII_DTOSTR_BUF_SIZE];
    // Writes a point as the decimal separator whatever the locale, which printf would not.
    g_ascii_dtostr (rate, sizeof (rate), t.rate);
    std::vector<std::string> extra = { "--rate", rate, "--trick",
      t.key_units ? "key-units" : "none"
    };
    g_printerr ("trick mode %s: %d blocks, %d run%s per source (about %.0f s "
        "each)\n", t.name, opt.rate_blocks, t.runs, t.runs == 1 ? "" : "s",
        media / std::fabs (t.rate));
    // The sources take turns within each run, so a slow change in the machine's load falls on both
    // and not on one of them.
    for (int r = 0; r < t.runs; r++)
      for (const char *m : sources) {
        std::vector<Result> got = run_child ("rate", m, rec, r, 1, extra);
        if (got.empty ())
          got.push_back ({ {"reason", "no-result"} });
        // Only the presence of "ok" sorts a result; its value is not looked at here.
        for (const Result &x : got)
          (x.count ("ok") ? ok : failed)[t.name][m].push_back (x);
      }
  }

  section ("9", "Trick modes: key frames at 8x and 64x, backwards at -1");
  printf ("   recording %s (%d blocks of %g s, one key frame "
      "per block), preroll, a flushing accurate seek to 0 (start SET 0; for\n"
      "   -1 also stop SET -1, the end) with the rate, \"key\" = "
      "GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, then "
      "PLAYING into fakesink\n"
      "   sync=true until end-of-stream; runs per source: %d for 8x and 64x, "
      "%d for -1 (it takes the media's duration); medians.\n"
      "   wall s = wall time from the seek to end-of-stream, (ratio) = "
      "vantrel / splitmuxsrc; ideal = duration / |rate|;\n"
      "   frames = video buffers after the seek (all = every frame of the "
      "recording); key / delta = buffers without / with the delta flag;\n"
      "   repeats = buffers whose stream time came before; order = blocks "
      "(each buffer in the block of its group's key frame, by stream time)\n"
      "   in the direction of play, first block-last block, else the number "
      "of steps against it; failed = runs without end-of-stream\n"
      "   (refused = the seek returned false).\n", rec.c_str (),
      opt.rate_blocks, opt.block_seconds, opt.trick_runs, opt.reverse_runs);
  printf ("%-8s %-12s %-17s %-8s %-9s %-7s %-6s %-6s %-7s %-7s %-17s %s\n",
      "mode", "source", "wall s", "ideal s", "vs ideal", "frames", "key",
      "delta", "all", "repeats", "order", "failed runs");
  for (const TrickMode &t : modes) {
    double ideal = media / std::fabs (t.rate);
    double base = median_of (ok[t.name]["splitmuxsrc"], "wall_s");
    for (const char *m : sources) {
      std::vector<Result> &r = ok[t.name][m];
      std::vector<Result> &f = failed[t.name][m];
      bool refused = false;
      // One refused seek is enough to set this, but the word is printed only when no run of this
      // source succeeded.
      for (const Result &x : f)
        refused |= x.count ("reason") && x.at ("reason") == "seek-refused";
      printf ("%-8s %-12s ", t.name, m);
      if (r.empty ()) {
        printf ("%-17s %-8.2f %-9s %-7s %-6s %-6s %-7s %-7s %-17s %zu/%d\n",
            refused ? "refused" : "failed", ideal, "n/a", "n/a", "n/a", "n/a",
            "n/a", "n/a", "n/a", f.size (), t.runs);
      } else {
        double wall = median_of (r, "wall_s");
        double frames = median_of (r, "frames");
        double delta = median_of (r, "delta");
        // strcmp is nonzero for vantrel, which gets the baseline for its ratio. splitmuxsrc is the
        // baseline itself and gets NAN instead.
        cell (wall, strcmp (m, "splitmuxsrc") ? base : NAN, "%.3f", 18);
        double breaks = median_of (r, "order_breaks");
        double first = median_of (r, "first_block");
        double last = median_of (r, "last_block");
        // Without a step against the direction of play the cell shows the end blocks, such as
        // "last-first 99-0" for 100 blocks played backwards; with a median of 3 such steps it
        // shows "3 against". Both branches allocate, hence the single g_free.
        gchar *order = breaks == 0 ? g_strdup_printf ("%s %.0f-%.0f",
            t.rate < 0 ? "last-first" : "first-last", first, last) :
            g_strdup_printf ("%.0f against", breaks);
        // The key column is the difference of two medians, not a median of per-run differences.
        printf ("%-8.2f %-9.3f %-7.0f %-6.0f %-6.0f %-7.0f %-7.0f %-17s "
            "%zu/%d\n", ideal, wall / ideal, frames, frames - delta, delta,
            median_of (r, "all_frames"), median_of (r, "repeats"), order,
            f.size (), t.runs);
        g_free (order);
      }
      // Failures are listed even when other runs succeeded. Fields that a result lacks print as
      // "?", as for the no-result entry, which carries only a reason.
      for (const Result &x : f)
        printf ("   %s %s failed: %s after %s s, position %s s, %s frames\n",
            t.name, m, x.count ("reason") ? x.at ("reason").c_str () : "?",
            x.count ("wall_s") ? x.at ("wall_s").c_str () : "?",
            x.count ("position_s") ? x.at ("position_s").c_str () : "?",
            x.count ("frames") ? x.at ("frames").c_str () : "?");
    }

    /* The element: every run to end-of-stream, key frames only in the
     * trick modes, every frame once in the right block order backwards. */
    std::vector<Result> &v = ok[t.name]["vantrel"];
    double vwall = median_of (v, "wall_s");
    double vframes = median_of (v, "frames");
    // One failed run spoils the mode, however good the others are. The test on v also rejects a
    // mode that was given zero runs, where failed is empty as well. Comparisons with NaN are
    // false, so a figure that is NaN fails the == tests here and below.
    bool good = failed[t.name]["vantrel"].empty () && !v.empty () &&
        median_of (v, "order_breaks") == 0;
    // Tests base before dividing, so the text says "n/a" and not "nan" when there is no baseline.
    gchar *ratio = std::isnan (base) ? g_strdup ("n/a") :
        g_strdup_printf ("%.2f", vwall / base);
    gchar *what;
    if (t.key_units) {
      // Zero delta frames would also hold for a run that showed nothing, so at least one frame is
      // required too.
      good = good && median_of (v, "delta") == 0 && vframes > 0;
      what = g_strdup_printf ("trick mode %s: vantrel %zu/%d runs to "
          "end-of-stream, %.0f frames, %.0f delta, wall %.3f of ideal, %s of "
          "splitmuxsrc's", t.name, v.size (), t.runs, vframes,
          median_of (v, "delta"), vwall / ideal, ratio);
    } else {
      // The count and the repeats are needed together: one frame lost and another shown twice
      // would leave the count right. For 100 blocks, play must also begin in block 99 and end in
      // block 0, which a run covering only part of the recording would not do.
      good = good && vframes == median_of (v, "all_frames") &&
          median_of (v, "repeats") == 0 &&
          median_of (v, "first_block") == opt.rate_blocks - 1 &&
          median_of (v, "last_block") == 0;
      what = g_strdup_printf ("reverse at -1: vantrel %zu/%d runs to "
          "end-of-stream, %.0f of %.0f frames, %.0f repeats, blocks %s, wall "
          "%.3f of ideal, %s of splitmuxsrc's", v.size (), t.runs, vframes,
          median_of (v, "all_frames"), median_of (v, "repeats"),
          median_of (v, "order_breaks") == 0 ? "last-first" : "out of order",
          vwall / ideal, ratio);
    }
    // Wall time and ratio appear only in the text; slow play alone does not fail the check.
    report.check (good, what);
    g_free (what);
    g_free (ratio);
  }
}

