/* Many playbacks in one process, as a server runs them: --many pipelines
 * at once, each playing the recording in real time into fakesink
 * sync=true; the process's CPU time, its peak threads and fds, against as
 * many of the element's own chains bare (filesrc ! matroskademux !
 * multiqueue) each playing the same frames from one file. */
#include <stdio.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "bench.h"
#include "measurements.h"
#include "player.h"
#include "exit.h"
#include "gstwait.h"

// Returns 0 only if each pipeline started and reached end-of-stream before the deadline. A failed
// start, a bus error or a timeout gives ok=0 and exit code 1, but the RESULT line is still printed
// with what was measured.
int
cmd_many ()
{
  ModeSpec m = parse_mode (opt.mode);
  std::vector<std::string> files = block_files (opt.recording);

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt.recording).c_str ());
    return 1;
  }
  // Read before the first pipeline is made: report_many subtracts these from the peaks, so what
  // the process already held is not charged to the playbacks.
  int threads0 = count_threads (), fds0 = count_fds ();
  double cpu0 = cpu_seconds ();
  GstClockTime t0 = now_ns ();
  std::vector<Player *> players;
  for (int i = 0; i < opt.many; i++) {
    Player *p = player_new (m.mode, source_of (m.mode, opt.recording, files),
        true, false);
    // The flag must be set before the pipeline starts, because new_sink reads it when the source's
    // first pad appears.
    p->queue = m.queue;
    players.push_back (p);
  }
  bool ok = true;
  // The && stops at the first failure: later pipelines are not started, and the wait loop below is
  // skipped.
  for (Player *p : players)
    ok = ok && gst_element_set_state (p->pipeline, GST_STATE_PLAYING) !=
        GST_STATE_CHANGE_FAILURE;

  /* Every pipeline to its end, the threads and fds sampled on the way. */
  double media_s = files.size () * opt.block_seconds;
  // One deadline for all playbacks together. 10 blocks of 2 s are 20 s of media, which allows 30 +
  // 2 * 20 = 70 s.
  gint64 deadline = g_get_monotonic_time () +
      (gint64) ((30 + 2 * media_s) * G_TIME_SPAN_SECOND);
  std::vector<bool> done (players.size (), false);
  size_t left = players.size ();
  int threads = threads0, fds = fds0;
  while (ok && left > 0 && g_get_monotonic_time () < deadline) {
    for (size_t i = 0; i < players.size (); i++) {
      if (done[i])
        continue;
      vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (players[i]->pipeline));
      vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (),
          (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR), 0);
      if (!msg)
        continue;
      // A failed playback also counts as done, so it is not polled again. ok=false then ends the
      // outer loop once this sweep and its samples are finished.
      if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
        g_printerr ("playback %zu: an error\n", i);
        ok = false;
      }
      done[i] = true;
      left--;
    }
    // Sampled once a sweep, roughly every 100 ms, so a shorter peak between two sweeps can be
    // missed.
    threads = std::max (threads, count_threads ());
    fds = std::max (fds, count_fds ());
    g_usleep (100 * 1000);
  }
  // Wall and CPU time are closed before player_free runs, which keeps the teardown out of both.
  // The wall time can include up to about one sleep after the last end-of-stream.
  GstClockTime t1 = now_ns ();
  double cpu = cpu_seconds () - cpu0;
  if (left > 0)
    g_printerr ("%zu playbacks did not end\n", left);
  ok = ok && left == 0;
  for (Player *p : players)
    player_free (p);
  printf ("RESULT ok=%d playbacks=%d cpu_s=%.3f wall_s=%.3f threads=%d "
      "threads0=%d fds=%d fds0=%d\n", ok, opt.many, cpu,
      (double) (t1 - t0) / GST_SECOND, threads, threads0, fds, fds0);
  return ok ? 0 : 1;
}

void
report_many (Report &report)
{
  guint n = (guint) opt.many_blocks;
  std::string rec = recording_name (n), joined = joined_name (n);

  if (!recording_exists (rec) || !recording_exists (joined)) {
    section ("10", ("Many playbacks: no recordings " + rec + " and " + joined +
            ", skipped").c_str ());
    return;
  }
  std::map<std::string, std::vector<Result>> res;
  g_printerr ("%d playbacks in one process: %u blocks in real time, %d runs\n",
      opt.many, n, opt.many_runs);
  // Floor and element take turns within each run, so a slow change in the machine's load tends to
  // reach both.
  for (int r = 0; r < opt.many_runs; r++) {
    for (const Result &x : run_child ("many", "bare-queue", joined, r))
      res["bare-queue"].push_back (x);
    for (const Result &x : run_child ("many", "vantrel", rec, r))
      res["vantrel"].push_back (x);
  }

  section ("10", "Many playbacks in one process, in real time into fakesink sync=true");
  printf ("   %d playbacks at once of %u blocks (%.0f s), median of %d runs; CPU "
      "= user + system seconds of the process from making the pipelines\n"
      "   to the last end-of-stream; threads and fds = the process's peak less "
      "what it held before; (ratio) to the floor: %d chains\n"
      "   filesrc ! matroskademux ! multiqueue ! fakesink, each playing the "
      "same frames from one file.\n", opt.many, n, n * opt.block_seconds,
      opt.many_runs, opt.many);
  printf ("   %-44s %-16s %-16s %-18s %-16s %s\n", "source", "CPU s", "wall s",
      "threads", "per playback", "fds");
  // A std::map reference stays valid when other keys are inserted, so base can be kept while
  // res[m] is looked up below.
  std::vector<Result> &base = res["bare-queue"];
  // Subtracts within each run before taking the median, as each process has its own starting
  // count. Peaks 70, 75, 72 over 4, 5, 4 give 66, 70, 68, so 68.
  auto extra = [] (const std::vector<Result> &r, const char *peak, const char *before) {
    std::vector<double> v;
    for (const Result &x : r)
      v.push_back (num (x, peak) - num (x, before));
    return median (v);
  };
  double bthreads = extra (base, "threads", "threads0");
  double bfds = extra (base, "fds", "fds0");
  // The floor's row comes first and is compared with itself; the second row uses the same base.
  for (const char *m : { "bare-queue", "vantrel" }) {
    std::vector<Result> &r = res[m];
    double threads = extra (r, "threads", "threads0");
    printf ("   %-44s ", !std::string ("vantrel").compare (m) ? "vantrel" :
        "filesrc ! matroskademux ! multiqueue (floor)");
    cell (median_of (r, "cpu_s"), median_of (base, "cpu_s"), "%.2f", 17);
    printf ("%-17.2f", median_of (r, "wall_s"));
    cell (threads, bthreads, "%.0f", 19);
    printf ("%-17.2f", threads / opt.many);
    cell (extra (r, "fds", "fds0"), bfds, "%.0f", 10);
    printf ("\n");
  }
  std::vector<Result> &v = res["vantrel"];
  report.add (std::to_string (opt.many) + " playbacks in one process, CPU",
      std::to_string (opt.many) + " chains `filesrc ! matroskademux ! multiqueue`",
      median_of (v, "cpu_s"), median_of (base, "cpu_s"), "s", "≤ 1.1×");
  // The text carries the total and the share of each playback: 192 extra threads over 64 playbacks
  // read "192 (3.00 a playback)". The ratio becomes NAN when the floor added no threads, which
  // avoids a division by zero.
  double vthreads = extra (v, "threads", "threads0");
  gchar *vt_text = g_strdup_printf ("%.0f (%.2f a playback)", vthreads, vthreads / opt.many);
  gchar *bt_text = g_strdup_printf ("%.0f (%.2f a chain)", bthreads, bthreads / opt.many);
  report.add_text (std::to_string (opt.many) + " playbacks in one process, threads",
      "the same chains", vt_text, bt_text,
      bthreads > 0 ? vthreads / bthreads : NAN, "≤ 3 a playback, flat");
  g_free (vt_text);
  g_free (bt_text);
}
