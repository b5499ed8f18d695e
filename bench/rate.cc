/* Play at a rate: the whole recording at --rate (forwards, or backwards
 * for a negative rate; --trick key-units for the key-frame trick modes)
 * into fakesink sync=true, against splitmuxsrc on the same blocks. */
#include <stdio.h>
#include <string.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "bench.h"
#include "measurements.h"
#include "player.h"

/* Plays the whole recording at --rate: preroll, a flushing accurate seek
 * to 0 with that rate (forwards: start SET 0, no stop; backwards: start SET
 * 0, stop SET -1, the end), with --trick key-units also
 * GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS, then PLAYING
 * into fakesink sync=true until end-of-stream.  The wall time runs from the
 * seek to end-of-stream.  For a trick mode or a negative rate every video
 * buffer after the seek is logged: delta frames among them, frames that
 * came more than once (same stream time), and the order of the blocks they
 * belong to (by stream time). */
int
cmd_rate (void)
{
  Mode mode = parse_mode (opt.mode).mode;
  std::vector<std::string> files = block_files (opt.recording);
  bool key_units = opt.trick && !strcmp (opt.trick, "key-units");

  if (files.empty () || mode == Mode::kBare) {
    g_printerr ("rate: no block files in %s, or mode bare\n",
        blocks_dir (opt.recording).c_str ());
    return 1;
  }
  if (opt.trick && !key_units && strcmp (opt.trick, "none")) {
    g_printerr ("rate: unknown --trick '%s'\n", opt.trick);
    return 2;
  }

  bool record = key_units || opt.rate < 0;
  Player *p = player_new (mode, source_of (mode, opt.recording, files), true, record);
  if (!preroll (p, play_timeout (files.size ()))) {
    g_printerr ("no preroll\n");
    printf ("RESULT kind=fail reason=no-preroll\n");
    fflush (stdout);
    player_free (p);
    return 1;
  }
  gint64 duration = -1;
  if (!gst_element_query_duration (p->pipeline, GST_FORMAT_TIME, &duration))
    duration = -1;
  double media_s = duration > 0 ? (double) duration / GST_SECOND :
      files.size () * opt.block_seconds;

  /* Only the segments that follow the seek count. */
  g_mutex_lock (&p->lock);
  for (SinkLog *l : p->sinks) {
    l->segments = 0;
    l->min_rate = l->max_rate = NAN;
  }
  SinkLog *vlog = video_log_unlocked (p);
  size_t mark = vlog ? vlog->entries.size () : 0;
  g_mutex_unlock (&p->lock);
  guint64 before = video_buffers (p);
  GstSeekFlags flags = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
      GST_SEEK_FLAG_ACCURATE);
  if (key_units)
    flags = (GstSeekFlags) (flags | GST_SEEK_FLAG_TRICKMODE |
        GST_SEEK_FLAG_TRICKMODE_KEY_UNITS);
  GstClockTime t0 = now_ns ();
  if (!gst_element_seek (p->pipeline, opt.rate, GST_FORMAT_TIME, flags,
          GST_SEEK_TYPE_SET, 0, opt.rate < 0 ? GST_SEEK_TYPE_SET :
          GST_SEEK_TYPE_NONE, -1)) {
    g_printerr ("seek with rate %g%s refused\n", opt.rate,
        key_units ? " (key units)" : "");
    printf ("RESULT kind=fail reason=seek-refused\n");
    fflush (stdout);
    player_free (p);
    return 1;
  }
  /* The flushing seek makes the sinks preroll again. */
  if (gst_element_get_state (p->pipeline, nullptr, nullptr, 10 * GST_SECOND) ==
      GST_STATE_CHANGE_ASYNC)
    g_printerr ("no preroll after the seek within 10 s\n");
  GstClockTime t_seeked = now_ns ();
  guint64 prerolled = video_buffers (p);

  /* Real time of the media at that rate, and as much again and 30 s more
   * before it counts as a hang. */
  GstClockTime timeout = 30 * GST_SECOND +
      (GstClockTime) (2 * media_s / std::fabs (opt.rate) * GST_SECOND);
  bool ok = play_to_eos (p, timeout);
  GstClockTime t1 = now_ns ();

  gint64 position = -1;
  if (!gst_element_query_position (p->pipeline, GST_FORMAT_TIME, &position))
    position = -1;
  set_state_wait (p, GST_STATE_NULL, 10 * GST_SECOND);
  int segments = 0;
  double min_rate = NAN, max_rate = NAN;
  /* The log of the buffers: delta frames, repeats, block order. */
  guint64 logged = 0, delta = 0, repeats = 0, outside = 0, order_breaks = 0;
  guint64 blocks_seen = 0, expected = 0;
  gint64 first_block = -1, last_block = -1;
  g_mutex_lock (&p->lock);
  SinkLog *v = video_log_unlocked (p);
  if (v) {
    segments = v->segments;
    min_rate = v->min_rate;
    max_rate = v->max_rate;
  }
  if (v && record) {
    const GstClockTime block = (GstClockTime) (opt.block_seconds * GST_SECOND);
    GstClockTime frame = GST_CLOCK_TIME_IS_VALID (v->frame) ? v->frame :
        GST_SECOND / 30;
    expected = (guint64) std::llround (media_s * GST_SECOND / frame);
    std::vector<GstClockTime> times;
    gint64 prev_block = -1, key_block = -1;
    for (size_t i = mark; i < v->entries.size (); i++) {
      const Entry &e = v->entries[i];
      if (e.kind != EntryKind::kBuffer)
        continue;
      logged++;
      delta += e.delta;
      outside += !e.in_segment;
      if (!GST_CLOCK_TIME_IS_VALID (e.pts))
        continue;
      times.push_back (e.stream_time);
      /* A buffer belongs to the block of the key frame that began its group
       * (backwards, the demuxer gives a group forwards from its key frame):
       * the key frame at a block's start, rounded to the nearest frame, is
       * in that block however the source's times drift over the blocks,
       * where the last frame of a block may round into the next. */
      if (!e.delta || prev_block < 0)
        key_block = (gint64) ((e.stream_time + frame / 2) / block);
      gint64 b = key_block;
      if (first_block < 0)
        first_block = b;
      last_block = b;
      /* A step into a block against the direction of play. */
      if (prev_block >= 0 && (opt.rate < 0 ? b > prev_block : b < prev_block))
        order_breaks++;
      if (b != prev_block) {
        blocks_seen++;
        if (g_getenv ("VANTREL_BENCH_VERBOSE"))
          g_printerr ("block %" G_GINT64_FORMAT " from buffer %" G_GUINT64_FORMAT
              " (stream time %" GST_TIME_FORMAT ")\n", b, logged - 1,
              GST_TIME_ARGS (e.stream_time));
      }
      prev_block = b;
    }
    std::sort (times.begin (), times.end ());
    for (size_t i = 1; i < times.size (); i++)
      repeats += times[i] == times[i - 1];
  }
  g_mutex_unlock (&p->lock);
  guint64 frames = video_buffers (p) - before;

  gchar *log = record ? g_strdup_printf (" logged=%" G_GUINT64_FORMAT
      " delta=%" G_GUINT64_FORMAT " repeats=%" G_GUINT64_FORMAT
      " outside=%" G_GUINT64_FORMAT " order_breaks=%" G_GUINT64_FORMAT
      " block_runs=%" G_GUINT64_FORMAT " first_block=%" G_GINT64_FORMAT
      " last_block=%" G_GINT64_FORMAT " all_frames=%" G_GUINT64_FORMAT,
      logged, delta, repeats, outside, order_breaks, blocks_seen,
      first_block, last_block, expected) : g_strdup ("");
  if (ok)
    printf ("RESULT ok=1 kind=rate blocks=%zu media_s=%.3f wall_s=%.3f "
        "seek_ms=%.3f frames=%" G_GUINT64_FORMAT " preroll_frames=%"
        G_GUINT64_FORMAT " segments=%d min_rate=%.3f max_rate=%.3f%s\n",
        files.size (), media_s, (double) (t1 - t0) / GST_SECOND,
        ns_to_ms (t_seeked - t0), frames, prerolled - before, segments,
        min_rate, max_rate, log);
  else
    printf ("RESULT kind=fail reason=no-eos wall_s=%.3f position_s=%.3f "
        "frames=%" G_GUINT64_FORMAT " segments=%d min_rate=%.3f "
        "max_rate=%.3f%s\n", (double) (t1 - t0) / GST_SECOND,
        position >= 0 ? (double) position / GST_SECOND : NAN, frames,
        segments, min_rate, max_rate, log);
  g_free (log);
  fflush (stdout);
  player_free (p);
  return ok ? 0 : 1;
}


void
report_rate (Report &report)
{
  std::string rec = recording_name ((guint) opt.rate_blocks);
  const char *modes[] = { "vantrel", "splitmuxsrc" };
  std::map<std::string, std::vector<Result>> ok, failed;

  if (!recording_exists (rec)) {
    section ("8", ("Play at a rate: no recording " + rec + ", skipped").c_str ());
    return;
  }
  g_printerr ("play at rate %g: %d blocks, %d runs per source\n", opt.rate,
      opt.rate_blocks, opt.rate_runs);
  for (int r = 0; r < opt.rate_runs; r++)
    for (const char *m : modes)
      for (const Result &x : run_child ("rate", m, rec, r))
        (x.count ("ok") ? ok : failed)[m].push_back (x);

  section ("8", "Play at a rate, into fakesink sync=true");
  printf ("   rate %g: recording %s (%d blocks of %g s), "
      "preroll, a flushing accurate seek to 0 with rate %g, then PLAYING\n"
      "   into fakesink sync=true until end-of-stream; %d run%s per source "
      "(each takes the media's duration / %g), median wall time from the\n"
      "   seek to end-of-stream; (ratio) to splitmuxsrc (the floor); "
      "ideal = media duration / %g; over ideal = wall minus ideal, ms;\n"
      "   rates = the rates of every segment that reached the video sink "
      "after the seek (min-max); frames = video buffers after the seek.\n", opt.rate, rec.c_str (), opt.rate_blocks,
      opt.block_seconds, opt.rate, opt.rate_runs, opt.rate_runs == 1 ? "" :
      "s", opt.rate, opt.rate);
  printf ("%-14s %-18s %-10s %-10s %-14s %-10s %-10s %-10s %-9s %s\n",
      "source", "wall s", "ideal s", "vs ideal", "over ideal ms", "media s",
      "frames", "segments", "rates", "failed runs");
  double base = median_of (ok["splitmuxsrc"], "wall_s");
  for (const char *m : modes) {
    std::vector<Result> &r = ok[m];
    double wall = median_of (r, "wall_s");
    double media = median_of (r, "media_s");
    double ideal = media / opt.rate;
    printf ("%-14s ", m);
    cell (wall, strcmp (m, "splitmuxsrc") ? base : NAN, "%.3f", 19);
    printf ("%-10.2f %-10.4f %-14.1f %-10.2f %-10.0f %-10.0f ", ideal,
        wall / ideal, (wall - ideal) * 1000, media, median_of (r, "frames"),
        median_of (r, "segments"));
    gchar *rates = r.empty () ? g_strdup ("n/a") : g_strdup_printf ("%g-%g",
        median_of (r, "min_rate"), median_of (r, "max_rate"));
    printf ("%-9s %zu/%d\n", rates, failed[m].size (), opt.rate_runs);
    g_free (rates);
    for (const Result &f : failed[m])
      printf ("   %s failed: %s after %s s, position %s s, %s frames\n", m,
          f.count ("reason") ? f.at ("reason").c_str () : "?",
          f.count ("wall_s") ? f.at ("wall_s").c_str () : "?",
          f.count ("position_s") ? f.at ("position_s").c_str () : "?",
          f.count ("frames") ? f.at ("frames").c_str () : "?");
  }

  std::vector<Result> &v = ok["vantrel"];
  double vframes = median_of (v, "frames");
  double sframes = median_of (ok["splitmuxsrc"], "frames");
  gchar *t = g_strdup_printf ("play at rate %g: vantrel %zu/%d runs to "
      "end-of-stream, wall %.2f of splitmuxsrc's, %.3f of ideal, segment "
      "rates %g-%g, %.0f frames (splitmuxsrc %.0f)", opt.rate, v.size (),
      opt.rate_runs, median_of (v, "wall_s") / base, median_of (v, "wall_s") /
      (median_of (v, "media_s") / opt.rate), median_of (v, "min_rate"),
      median_of (v, "max_rate"), vframes, sframes);
  report.check (failed["vantrel"].empty () && !v.empty () &&
      median_of (v, "min_rate") == opt.rate &&
      median_of (v, "max_rate") == opt.rate &&
      (std::isnan (sframes) || vframes == sframes), t);
  g_free (t);
}

