/* Preroll: NULL -> PAUSED until the sinks have prerolled, in a fresh
 * process, for recordings of every size, against one bare block file;
 * with the process's peak memory, fds and threads. */
#include <stdio.h>

#include "bench.h"
#include "measurements.h"
#include "player.h"

// Measures in a child process and reports in the parent. cmd_preroll builds one player, times it
// to READY and on to preroll, and prints its readings as a single RESULT line. report_preroll
// starts that command through run_child for each run and looks the same keys up by name, so a key
// renamed in the printf has to be renamed there too. A run that prints ok=0 is dropped by
// run_child, which makes its sample smaller.
int
cmd_preroll ()
{
  ModeSpec m = parse_mode (opt.mode);
  std::string first;
  size_t n_blocks = scan_blocks (opt.recording, &first);

  if (n_blocks == 0) {
    g_printerr ("no block files in %s\n", blocks_dir (opt.recording).c_str ());
    return 1;
  }

  // The baseline has to be read before player_new; read later, it would already hold part of what
  // the pipeline costs.
  long hwm0 = vm_hwm_kb ();
  int fds0 = count_fds (), threads0 = count_threads ();
  Player *p = player_new (m.mode, source_of (m.mode, opt.recording, { first }),
      true, false);
  GstClockTime t0 = now_ns ();
  /* NULL -> READY apart: there the element loads the recording index. */
  bool ok = set_state_wait (p, GST_STATE_READY, 60 * GST_SECOND);
  GstClockTime t_ready = now_ns ();
  // Both times count from t0, so preroll_ms includes ready_ms. When READY fails, preroll is not
  // tried and the two come out nearly equal.
  ok = ok && preroll (p, play_timeout (n_blocks));
  GstClockTime t1 = now_ns ();
  // Counted while the pipeline still stands, since player_free comes after. VmHWM is a peak that
  // does not fall back, which is why one process can measure only one pipeline.
  int fds = count_fds (), threads = count_threads ();
  long hwm = vm_hwm_kb ();

  printf ("RESULT ok=%d preroll_ms=%.3f ready_ms=%.3f hwm_kb=%ld hwm0_kb=%ld "
      "fds=%d fds0=%d threads=%d threads0=%d\n", ok, ns_to_ms (t1 - t0),
      ns_to_ms (t_ready - t0), hwm, hwm0, fds, fds0, threads, threads0);
  player_free (p);
  return ok ? 0 : 1;
}

// Needs at least one size: sizes[0] is the base of the "vs" column, and the last entry is the far
// end of the flatness check.
void
report_preroll (const std::vector<guint> &sizes, Report &report)
{
  struct Config {
    const char *mode;
    guint blocks;
    std::string label;
  };
  std::vector<Config> configs;

  // The order matters below: res[0] is the floor, and res[1] to res[sizes.size ()] are the vantrel
  // runs in the order of sizes. Anything new belongs after those.
  configs.push_back ({"bare", sizes[0], "bare, 1 file"});
  for (guint n : sizes)
    configs.push_back ({"vantrel", n, "vantrel " + std::to_string (n)});
  for (guint n : sizes)
    if (n <= (guint) opt.splitmux_max)
      configs.push_back ({"splitmuxsrc", n, "splitmuxsrc " + std::to_string (n)});

  std::vector<std::vector<Result>> res (configs.size ());
  g_printerr ("preroll: %zu configurations, %d runs\n", configs.size (),
      opt.preroll_reps);
  /* One unrecorded run of each first, for warm caches. */
  for (const Config &c : configs)
    run_child ("preroll", c.mode, recording_name (c.blocks));
  // Each round runs every configuration once, so a slow drift of the machine spreads over all of
  // them instead of falling on one.
  for (int r = 0; r < opt.preroll_reps; r++)
    for (size_t i = 0; i < configs.size (); i++)
      for (const Result &x : run_child ("preroll", configs[i].mode,
              recording_name (configs[i].blocks)))
        res[i].push_back (x);

  section ("3", "Preroll: NULL -> PAUSED until the sinks have prerolled");
  printf ("   sinks linked on pad-added; then the process's VmHWM, and the open "
      "fds and threads the pipeline added; a fresh process per run, median of %d;\n"
      "   (ratio) to the floor, one bare block file (filesrc ! matroskademux, "
      "the same sinks); +MiB = VmHWM growth from before the pipeline;\n"
      "   vs %u = over the same source at %u blocks; READY ms = the part from "
      "NULL to READY (vantrel: the index's open).\n", opt.preroll_reps,
      sizes[0], sizes[0]);
  gchar *vs = g_strdup_printf ("vs %u", sizes[0]);
  printf ("%-18s %-18s %-6s %-10s %-16s %-16s %-14s %-14s\n",
      "source, blocks", "preroll ms", vs, "READY ms", "VmHWM MiB", "+MiB",
      "fds", "threads");
  g_free (vs);

  // The readings are in KiB, shown as MiB: a median of 20480 before and 25600 after gives 20 and
  // 25, a growth of 5.
  double b_ms = median_of (res[0], "preroll_ms");
  double b_hwm = median_of (res[0], "hwm_kb") / 1024;
  double b_grow = b_hwm - median_of (res[0], "hwm0_kb") / 1024;
  /* What the pipeline added to the process (the bench's own threads and
   * files before it are not the source's). */
  auto added = [] (const std::vector<Result> &r, const char *after, const char *before) {
    // The difference is taken within each run and the median after that, so a run is compared only
    // with its own baseline.
    std::vector<double> v;
    for (const Result &x : r)
      v.push_back (num (x, after) - num (x, before));
    return median (v);
  };
  double b_fds = added (res[0], "fds", "fds0");
  double b_thr = added (res[0], "threads", "threads0");
  std::map<std::string, double> first_ms;

  for (size_t i = 0; i < configs.size (); i++) {
    const Config &c = configs[i];
    double ms = median_of (res[i], "preroll_ms");
    double hwm = median_of (res[i], "hwm_kb") / 1024;
    double grow = hwm - median_of (res[i], "hwm0_kb") / 1024;
    // Keeps the first row of each mode as its own base, so that row shows 1.00 and later sizes
    // show how the same source grows.
    if (!first_ms.count (c.mode))
      first_ms[c.mode] = ms;

    printf ("%-18s ", c.label.c_str ());
    cell (ms, b_ms, "%.2f", 19);
    if (i == 0)
      printf ("%-7s", "-");
    else
      printf ("%-7.2f", ms / first_ms[c.mode]);
    printf ("%-11.2f", median_of (res[i], "ready_ms"));
    cell (hwm, b_hwm, "%.1f", 17);
    cell (grow, b_grow, "%.1f", 17);
    cell (added (res[i], "fds", "fds0"), b_fds, "%.0f", 15);
    cell (added (res[i], "threads", "threads0"), b_thr, "%.0f", 15);
    printf ("\n");
    // compare gives 0 on equality, so only the vantrel rows reach the summary. The aim is text for
    // the table and is not tested here.
    if (!std::string ("vantrel").compare (c.mode))
      report.add ("preroll at " + std::to_string (c.blocks) + " blocks",
          "one bare block file (`filesrc ! matroskademux`, same sinks)", ms,
          b_ms, "ms", "≤ 1.5×");
  }
  if (sizes.back () > (guint) opt.splitmux_max)
    printf ("   splitmuxsrc is capped at %d blocks (it opens every part "
        "before it prerolls).\n", opt.splitmux_max);

  /* Flat: fds and threads the same for every size, memory within 10 %. */
  size_t lo = 1, hi = sizes.size ();
  // With a single size lo equals hi and there is nothing to compare. With sizes 1, 10 and 100,
  // res[1] and res[3] are the runs at 1 and 100 blocks.
  if (hi > lo) {
    double ma = median_of (res[lo], "hwm_kb"), mb = median_of (res[hi], "hwm_kb");
    double fa = added (res[lo], "fds", "fds0"), fb = added (res[hi], "fds", "fds0");
    double ta = added (res[lo], "threads", "threads0");
    double tb = added (res[hi], "threads", "threads0");
    gchar *t = g_strdup_printf ("preroll flat in the recording's length: %u vs "
        "%u blocks: VmHWM %.2f×, fds %.0f -> %.0f, threads %.0f -> %.0f",
        sizes.back (), sizes[0], mb / ma, fa, fb, ta, tb);
    // Fewer fds or threads also pass. A peak of 54000 against 50000 is 1.08 and met, 56000 is 1.12
    // and missed; a NAN fails the comparison and counts as missed.
    report.check (mb / ma <= 1.10 && fb <= fa && tb <= ta, t);
    g_free (t);
  }
}
