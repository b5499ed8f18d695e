/* Throughput: whole recordings into fakesink sync=false against the bare
 * chain run block by block, and the cost per frame on one long file
 * against the element's own chain bare (filesrc ! matroskademux !
 * multiqueue, set as the element sets it). */
#include <stdio.h>
#include <string.h>

#include <cmath>
#include <map>

#include "bench.h"
#include "measurements.h"
#include "player.h"

/* Plays the recording once; adds its frames and wall time. */
static bool
throughput_once (const ModeSpec &m, const std::vector<std::string> &files,
    guint64 *frames, GstClockTime *wall)
{
  bool ok = true;
  GstClockTime t0, t1;

  // One pipeline plays everything here; with m.file set it gets the first block file alone. The
  // clock starts after the pipeline is built and stops before it is freed, and the buffers must be
  // counted before player_free.
  if (m.mode != Mode::kBare) {
    Player *p = player_new (m.mode, m.file ? files[0] :
        source_of (m.mode, opt.recording, files), false, false);
    t0 = now_ns ();
    ok = play_to_eos (p, play_timeout (files.size ()));
    t1 = now_ns ();
    *frames += video_buffers (p);
    player_free (p);
  } else if (!m.reuse) {
    // The clock covers building and freeing each pipeline, because that restart is part of what
    // this mode costs per block. Each player counts only its own file, so its frames are added
    // before it goes.
    t0 = now_ns ();
    for (const std::string &f : files) {
      Player *p = player_new (Mode::kBare, f, false, false);
      ok = play_to_eos (p, play_timeout (1));
      *frames += video_buffers (p);
      player_free (p);
      // A failure ends the pass, but the frames and time so far are still added; the caller has to
      // look at the return value before it uses them.
      if (!ok)
        break;
    }
    t1 = now_ns ();
  } else {
    // The first file only serves to build the pipeline; the loop sets the location again for every
    // file, the first included. The buffers are counted once, after the last file.
    Player *p = player_new (Mode::kBare, files[0], false, false);
    p->queue = m.queue;
    t0 = now_ns ();
    for (const std::string &f : files) {
      // The pipeline has to be stopped before the location changes, as filesrc does not accept a
      // new one while its file is open. Going through NULL also clears the end-of-stream of the
      // previous block.
      ok = set_state_wait (p, GST_STATE_NULL, 10 * GST_SECOND);
      g_object_set (p->source, "location", f.c_str (), nullptr);
      ok = ok && play_to_eos (p, play_timeout (1));
      if (!ok)
        break;
    }
    // The last block's stop falls inside the timed span as well, like the stops between the
    // blocks.
    set_state_wait (p, GST_STATE_NULL, 10 * GST_SECOND);
    t1 = now_ns ();
    *frames += video_buffers (p);
    player_free (p);
  }
  *wall += t1 - t0;
  return ok;
}

// The child's side of the measurement: it plays the recording opt.loops times and prints one
// RESULT line, which run_child leaves out of the report if ok=0.
int
cmd_throughput ()
{
  ModeSpec m = parse_mode (opt.mode);
  std::vector<std::string> files = block_files (opt.recording);
  guint64 frames = 0;
  GstClockTime wall_ns = 0;
  bool ok = true;

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt.recording).c_str ());
    return 1;
  }
  // CPU time is taken around all the loops, so it includes building and freeing pipelines even in
  // the modes whose wall time leaves that out.
  double cpu0 = cpu_seconds ();
  // A loop count of zero or less still plays once, and the first failure stops the rest.
  for (int i = 0; i < MAX (opt.loops, 1) && ok; i++)
    ok = throughput_once (m, files, &frames, &wall_ns);
  double cpu = cpu_seconds () - cpu0;

  double wall = (double) wall_ns / GST_SECOND;
  // frames and wall_s are totals over all loops, while blocks counts one pass. For example, 3000
  // frames in 0.5 s of wall time and 0.03 s of CPU give fps=6000 and cpu_us_frame=10. The guards
  // keep a run without frames or time from dividing by zero.
  printf ("RESULT ok=%d blocks=%zu frames=%" G_GUINT64_FORMAT
      " wall_s=%.6f fps=%.1f cpu_us_frame=%.4f\n", ok, files.size (), frames,
      wall, wall > 0 ? frames / wall : 0.0, frames ? cpu * 1e6 / frames : 0.0);
  return ok ? 0 : 1;
}

/* The cost per frame on one long file (no block switch): the bare
 * demuxer, the element's own chain bare, the element on that file. */
static void
report_per_frame (const std::vector<guint> &sizes,
    std::map<guint, std::map<std::string, std::vector<Result>>> &res,
    Report &report)
{
  std::string lrec = opt.long_rec ? opt.long_rec : "long";
  if (!recording_exists (lrec)) {
    section ("1b", "Cost per frame: no recording 'long', skipped");
    return;
  }
  const char *lmodes[] = { "bare-reuse", "bare-queue", "vantrel-file" };
  /* The queue's thread hand-off makes a run's figure depend on where the
   * scheduler puts the two threads (one core or two, near or far): runs
   * differ by up to 2x, so this cheap table takes three times the runs. */
  const int loops = 10, runs = 3 * opt.reps;
  std::map<std::string, std::vector<Result>> lres;
  g_printerr ("throughput: one long file, %d runs\n", runs);
  // The modes take turns within each run, so a slow drift in the machine's load falls on all of
  // them instead of on one.
  for (int r = 0; r < runs; r++)
    for (const char *m : lmodes)
      for (const Result &x : run_child ("throughput", m, lrec, 0, loops))
        lres[m].push_back (x);

  double floor_fps = median_of (lres["bare-queue"], "fps");
  // The child reports the frames of all its loops together: 90000 over 10 loops is a file of 9000.
  double lframes = median_of (lres["bare-reuse"], "frames") / loops;
  section ("1b", "Cost per frame");
  printf ("   one file of %.0f frames (recording %s, no block boundary) played "
      "%d times per run, median of %d runs;\n"
      "   us per frame = wall time / frames; CPU us = the process's user + "
      "system time / frames; (ratio) to the element's own chain bare\n"
      "   (the floor: filesrc ! matroskademux ! multiqueue max-size-buffers=32).\n",
      lframes, lrec.c_str (), loops, runs);
  printf ("   %-56s %-12s %-16s %s\n", "chain", "frames/s", "us per frame",
      "CPU us per frame");
  struct {
    const char *mode, *label;
  } rows[] = {
    {"bare-reuse", "filesrc ! matroskademux ! fakesink"},
    {"bare-queue", "filesrc ! matroskademux ! multiqueue ! fakesink (floor)"},
    {"vantrel-file", "vantrel location=FILE ! fakesink"},
  };
  // Kept beyond the table, because the summary row and the per-block figures below subtract or
  // compare these costs.
  std::map<std::string, double> us;
  for (auto &row : rows) {
    double fps = median_of (lres[row.mode], "fps");
    // Time per frame is the inverse of the rate, 500000 frames/s being 2.00 us, so in this table a
    // ratio above 1 means slower, the reverse of the throughput table.
    us[row.mode] = 1e6 / fps;
    printf ("   %-56s %-12.0f ", row.label, fps);
    cell (us[row.mode], 1e6 / floor_fps, "%.2f", 17);
    cell (median_of (lres[row.mode], "cpu_us_frame"),
        median_of (lres["bare-queue"], "cpu_us_frame"), "%.2f", 14);
    printf ("\n");
  }
  report.add ("per-frame cost (one long file)",
      "`filesrc ! matroskademux ! multiqueue` (its own chain bare)",
      us["vantrel-file"], us["bare-queue"], "µs", "≤ 1.05×");
  report.add ("per-frame CPU (one long file)", "the same chain bare",
      median_of (lres["vantrel-file"], "cpu_us_frame"),
      median_of (lres["bare-queue"], "cpu_us_frame"), "µs", "≤ 1.05×");
  gchar *t = g_strdup_printf ("   the bare demuxer alone: %.2f us per frame; "
      "the element %.2f× it, its chain bare %.2f× it.\n", us["bare-reuse"],
      us["vantrel-file"] / us["bare-reuse"], us["bare-queue"] / us["bare-reuse"]);
  printf ("%s", t);
  g_free (t);

  /* Per block: the wall time of a block minus its frames at the one-file
   * cost per frame. */
  guint n = sizes.back ();
  // These are the whole-recording runs that report_throughput collected, not the long-file runs
  // above.
  auto &m = res[n];
  double fpb = median_of (m["bare-new"], "frames") / n;
  // Wall seconds become microseconds per block: 0.8 s over 1000 blocks is 800 us. If a block has
  // 300 frames at 2 us each, 600 us are playback and 200 us remain for the switch.
  double v_block = median_of (m["vantrel"], "wall_s") * 1e6 / n;
  double r_block = median_of (m["bare-reuse"], "wall_s") * 1e6 / n;
  double n_block = median_of (m["bare-new"], "wall_s") * 1e6 / n;
  // Each chain is charged its own cost per frame: vantrel the figure with its queue, both bare
  // chains that of the bare demuxer, since they run without a multiqueue.
  printf ("   per block at %u blocks (%.0f frames each), wall time minus the "
      "frames at the one-file cost:\n"
      "   vantrel %.0f us (its switch), bare reused %.0f us, bare new "
      "pipeline %.0f us (their restart).\n", n, fpb,
      v_block - fpb * us["vantrel-file"], r_block - fpb * us["bare-reuse"],
      n_block - fpb * us["bare-reuse"]);
}

// Runs every size and mode first, then prints the table, and hands the collected results on to
// report_per_frame, which needs them for its per-block figures. The sizes are expected in
// ascending order, as the last one is taken for the largest.
void
report_throughput (const std::vector<guint> &sizes, Report &report)
{
  const char *modes[] = { "bare-new", "bare-reuse", "vantrel", "splitmuxsrc" };
  std::map<guint, std::map<std::string, std::vector<Result>>> res;

  for (guint n : sizes) {
    int reps = n >= 10000 ? opt.reps_large : opt.reps;
    g_printerr ("throughput: %u blocks, %d runs\n", n, reps);
    for (int r = 0; r < reps; r++)
      for (const char *m : modes) {
        // Above the cap nothing is stored for splitmuxsrc, so its medians further down have no
        // runs behind them.
        if (!strcmp (m, "splitmuxsrc") && n > (guint) opt.splitmux_max)
          continue;
        for (const Result &x : run_child ("throughput", m, recording_name (n)))
          res[n][m].push_back (x);
      }
  }

  section ("1", "Throughput into fakesink sync=false");
  printf ("   frames/s, median of %d runs (%d for 10 000 blocks and more); "
      "(ratio) = fps / the floor's fps; floor = the faster bare chain\n"
      "   (filesrc ! matroskademux ! fakesink for each block file in turn: a "
      "new pipeline each, or one reused via NULL);\n"
      "   wall s = NULL to end-of-stream, vantrel / splitmuxsrc / floor.\n",
      opt.reps, opt.reps_large);
  printf ("%-7s %-8s %-15s %-15s %-15s %-15s %s\n", "blocks", "frames",
      "bare new", "bare reuse", "vantrel", "splitmuxsrc", "wall s");
  for (guint n : sizes) {
    auto &m = res[n];
    double bnew = median_of (m["bare-new"], "fps");
    double breuse = median_of (m["bare-reuse"], "fps");
    // The floor is chosen anew for each size. With 4000 fps for new pipelines and 5000 for the
    // reused one, the base is 5000 and the first gets a ratio of 0.80. A NaN for the reused chain
    // leaves the new-pipeline figure as the base.
    bool reuse_faster = !std::isnan (breuse) && breuse > bnew;
    double base = reuse_faster ? breuse : bnew;
    double frames = median_of (m["bare-new"], "frames");
    double v = median_of (m["vantrel"], "fps");
    double s = median_of (m["splitmuxsrc"], "fps");
    double vframes = median_of (m["vantrel"], "frames");
    double sframes = median_of (m["splitmuxsrc"], "frames");

    printf ("%-7u %-8.0f ", n, frames);
    cell (bnew, base, "%.0f", 16);
    cell (breuse, base, "%.0f", 16);
    cell (v, base, "%.0f", 16);
    // Only a size over the cap is labelled as capped; a missing figure at a smaller size goes
    // through cell like any other value.
    if (std::isnan (s) && n > (guint) opt.splitmux_max)
      printf ("%-16s", "(capped)");
    else
      cell (s, base, "%.0f", 16);
    double swall = median_of (m["splitmuxsrc"], "wall_s");
    gchar *swall_text = std::isnan (swall) ? g_strdup ("-") :
        g_strdup_printf ("%.3f", swall);
    // The last wall time comes from the same bare chain that gave the base fps. A missing
    // splitmuxsrc count does not raise the warning, but a missing vantrel count does, since NaN
    // differs from every number.
    printf ("%.3f / %s / %.3f%s\n", median_of (m["vantrel"], "wall_s"), swall_text,
        median_of (m[reuse_faster ? "bare-reuse" : "bare-new"], "wall_s"),
        (vframes != frames || (!std::isnan (sframes) && sframes != frames)) ?
        "  (frame counts differ!)" : "");
    g_free (swall_text);
    gchar *t = g_strdup_printf ("throughput %u blocks: vantrel plays every "
        "frame (%.0f of %.0f)", n, vframes, frames);
    // The comparison is exact, so one frame lost in the median run misses the check, and so does a
    // NaN count.
    report.check (vframes == frames, t);
    g_free (t);
  }
  if (!sizes.empty () && sizes.back () > (guint) opt.splitmux_max)
    printf ("   splitmuxsrc is capped at %d blocks: it opens every part at "
        "start (a reader with its own threads and file per part).\n",
        opt.splitmux_max);

  report_per_frame (sizes, res, report);
}
