/* Block boundaries: the recording played in PLAYING into fakesink
 * sync=true, every video buffer's arrival logged: late buffers and the
 * largest extra gaps, at block boundaries and elsewhere, against one bare
 * file as long (no boundary: its largest gap is the noise floor). */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "bench.h"
#include "measurements.h"
#include "player.h"

int
cmd_stall ()
{
  ModeSpec m = parse_mode (opt.mode);
  std::vector<std::string> files = block_files (opt.recording);

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt.recording).c_str ());
    return 1;
  }

  size_t n_blocks = m.mode == Mode::kBare ? 1 : files.size ();
  Player *p = player_new (m.mode, source_of (m.mode, opt.recording, files),
      true, true);
  GstClockTime timeout = 30 * GST_SECOND +
      (GstClockTime) (1.5 * n_blocks * opt.block_seconds * GST_SECOND);
  bool ok = play_to_eos (p, timeout);
  set_state_wait (p, GST_STATE_NULL, 10 * GST_SECOND);

  const GstClockTime block = (GstClockTime) (opt.block_seconds * GST_SECOND);
  int buffers = 0, late = 0, boundaries = 0;
  double worst_late = NAN, max_boundary = NAN, max_other = NAN;

  g_mutex_lock (&p->lock);
  SinkLog *v = video_log_unlocked (p);
  if (v) {
    GstClockTime frame = GST_CLOCK_TIME_IS_VALID (v->frame) ? v->frame :
        GST_SECOND / 30;
    const Entry *prev = nullptr;

    for (const Entry &e : v->entries) {
      if (e.kind == EntryKind::kFlushStop)
        prev = nullptr;
      if (e.kind != EntryKind::kBuffer)
        continue;
      buffers++;
      if (e.playing) {
        late += e.lateness > 0;
        worst_late = std::isnan (worst_late) ? ns_to_ms (e.lateness) :
            std::max (worst_late, ns_to_ms (e.lateness));
      }
      if (prev && prev->playing && e.playing &&
          GST_CLOCK_TIME_IS_VALID (prev->running_time) &&
          GST_CLOCK_TIME_IS_VALID (e.running_time)) {
        /* The sink is free for the next buffer once the previous one is
         * due (or once it came, if it came late): the extra gap is how much
         * later the next one came.  In steady state this is the arrival gap
         * minus the frame interval that paced it, free of the rounding of
         * the file's millisecond timestamps. */
        double prev_arrival = (double) prev->running_time + prev->lateness;
        double arrival = (double) e.running_time + e.lateness;
        double extra = ns_to_ms (arrival -
            std::max (prev_arrival, (double) prev->running_time));
        bool boundary = m.mode != Mode::kBare &&
            (prev->stream_time + frame / 2) / block !=
            (e.stream_time + frame / 2) / block;
        if (boundary) {
          boundaries++;
          max_boundary = std::isnan (max_boundary) ? extra :
              std::max (max_boundary, extra);
        } else {
          max_other = std::isnan (max_other) ? extra : std::max (max_other, extra);
        }
      }
      prev = &e;
    }
  }
  g_mutex_unlock (&p->lock);
  player_free (p);

  printf ("RESULT ok=%d buffers=%d late=%d worst_late_ms=%.3f "
      "boundaries=%d max_boundary_ms=%.3f max_other_ms=%.3f\n", ok, buffers,
      late, worst_late, boundaries, max_boundary, max_other);
  return ok ? 0 : 1;
}

void
report_boundaries (Report &report)
{
  const char *modes[] = { "bare", "vantrel", "splitmuxsrc" };
  std::map<std::string, std::vector<Result>> res;
  std::string rec = recording_name ((guint) opt.stall_blocks);

  if (!recording_exists (rec)) {
    section ("4", ("Block boundaries: no recording " + rec + ", skipped").c_str ());
    return;
  }
  g_printerr ("block boundaries: %d blocks, %d runs\n", opt.stall_blocks,
      opt.stall_runs);
  /* The bare chain plays one file as long as the recording when there is
   * one (as many buffers, so a comparable noise floor), else its first
   * block. */
  std::string single = opt.single ? opt.single : "single";
  std::string bare_rec = recording_exists (single) ? single : rec;
  for (int r = 0; r < opt.stall_runs; r++)
    for (const char *m : modes)
      for (const Result &x : run_child ("stall", m, strcmp (m, "bare") ? rec : bare_rec))
        res[m].push_back (x);

  section ("4", "Block boundaries in PLAYING into fakesink sync=true");
  printf ("   %d blocks of %g s, median of %d runs.  late = video buffers that "
      "reach the sink after their running time on the pipeline clock;\n"
      "   max lateness = the latest arrival against its running time, ms (< 0: "
      "that early); extra gap = how long after the previous buffer was due\n"
      "   (or came, if later) the next one came, at the block boundaries and "
      "elsewhere; (ratio) to the floor, the bare chain's largest gap on\n"
      "   one file of %s (no boundary: its largest gap is the noise floor).\n",
      opt.stall_blocks, opt.block_seconds, opt.stall_runs,
      bare_rec == single ? "the same length" : "one block");
  printf ("%-14s %-9s %-11s %-6s %-15s %-24s %-18s\n", "source", "buffers",
      "boundaries", "late", "max lateness", "boundary extra gap ms",
      "other gap ms");
  double floor = median_of (res["bare"], "max_other_ms");
  for (const char *m : modes) {
    std::vector<Result> &r = res[m];
    printf ("%-14s %-9.0f %-11.0f %-6.0f %-15.2f ", m, median_of (r, "buffers"),
        median_of (r, "boundaries"), median_of (r, "late"),
        median_of (r, "worst_late_ms"));
    if (!strcmp (m, "bare"))
      printf ("%-25s", "-");
    else
      cell (median_of (r, "max_boundary_ms"), floor, "%.2f", 25);
    cell (median_of (r, "max_other_ms"), floor, "%.2f", 18);
    printf ("\n");
  }
  double late = median_of (res["vantrel"], "late");
  double gap = median_of (res["vantrel"], "max_boundary_ms");
  gchar *t = g_strdup_printf ("boundaries: vantrel %.0f late buffers, largest "
      "boundary extra gap %.2f ms (no late buffer, no stall beyond 1 ms)", late, gap);
  report.check (late == 0 && gap <= 1.0, t);
  g_free (t);
}
