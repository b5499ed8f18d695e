/* The seeks of one run: flushing accurate seeks sent to the pipeline, in
 * PAUSED or with the pipeline PLAYING into fakesink sync=true, each timed
 * from the call to the first buffer the video sink renders (inside the new
 * segment).  Targets (--pattern): alternate = alternately inside the
 * loaded block and in another block; random = anywhere in the recording
 * (over 100 blocks mostly in another block).  The bare chain also gives
 * the floor: its block file from NULL to prerolled in a new pipeline each
 * time, with the same sinks. */
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <map>
#include <mutex>

#include "bench.h"
#include "measurements.h"
#include "player.h"
#include "exit.h"
#include "gstwait.h"

/* One seek's outcome. */
struct SeekSample {
  double first_ms;              /* seek sent -> first buffer after the last flush */
  double rendered_ms;           /* seek sent -> first buffer inside the segment */
  bool right;                   /* that buffer is within one frame of the target */
  bool wrong_frame;             /* a buffer inside an earlier segment of the
                                 * same seek reached the sink */
};

/* A seek that does not come back within this long ends the run. */
static const double kSeekStall = 20.0;

/* Sends a flushing accurate seek to the pipeline and waits (bounded) for
 * the first buffer that the sink renders after it. */
static bool
do_seek (Player *p, GstClockTime target, SeekSample *s)
{
  g_mutex_lock (&p->lock);
  SinkLog *v = video_log_unlocked (p);
  size_t mark = v ? v->entries.size () : 0;
  g_mutex_unlock (&p->lock);
  if (!v)
    return false;

  GstClockTime t0 = now_ns ();
  if (!gst_element_seek_simple (p->pipeline, GST_FORMAT_TIME, (GstSeekFlags)
          (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), (gint64) target)) {
    g_printerr ("seek to %" GST_TIME_FORMAT " refused\n", GST_TIME_ARGS (target));
    return false;
  }
  gst_element_get_state (p->pipeline, nullptr, nullptr, 10 * GST_SECOND);

  /* All flushes of the seek are done once the seek call returns; the
   * buffers of the new segment follow the last one. */
  gint64 deadline = g_get_monotonic_time () + 10 * G_TIME_SPAN_SECOND;
  bool found = false;
  g_mutex_lock (&p->lock);
  while (!found) {
    size_t first_flush = SIZE_MAX, last_flush = SIZE_MAX;
    for (size_t i = mark; i < v->entries.size (); i++)
      if (v->entries[i].kind == EntryKind::kFlushStop) {
        if (first_flush == SIZE_MAX)
          first_flush = i;
        last_flush = i;
      }
    if (last_flush != SIZE_MAX) {
      const Entry *first = nullptr, *rendered = nullptr;
      for (size_t i = last_flush; i < v->entries.size () && !rendered; i++) {
        const Entry &e = v->entries[i];
        if (e.kind != EntryKind::kBuffer)
          continue;
        if (!first)
          first = &e;
        if (e.in_segment)
          rendered = &e;
      }
      if (rendered) {
        GstClockTime frame = GST_CLOCK_TIME_IS_VALID (v->frame) ? v->frame :
            GST_SECOND / 30;
        GstClockTime st = rendered->stream_time;
        s->first_ms = ns_to_ms (first->arrival - t0);
        s->rendered_ms = ns_to_ms (rendered->arrival - t0);
        s->right = GST_CLOCK_TIME_IS_VALID (st) &&
            (st > target ? st - target : target - st) <= frame;
        s->wrong_frame = false;
        for (size_t i = first_flush; i < last_flush; i++)
          if (v->entries[i].kind == EntryKind::kBuffer && v->entries[i].in_segment)
            s->wrong_frame = true;
        found = true;
        break;
      }
    }
    if (!g_cond_wait_until (&p->cond, &p->lock, deadline))
      break;
  }
  g_mutex_unlock (&p->lock);
  if (!found)
    g_printerr ("no buffer after the seek to %" GST_TIME_FORMAT "\n",
        GST_TIME_ARGS (target));
  return found;
}

static void
print_samples (const char *kind, const std::vector<SeekSample> &samples, int failed)
{
  std::vector<double> first, rendered;
  int right = 0, wrong_frames = 0;
  double total = 0;

  for (const SeekSample &s : samples) {
    first.push_back (s.first_ms);
    rendered.push_back (s.rendered_ms);
    total += s.rendered_ms;
    right += s.right;
    wrong_frames += s.wrong_frame;
  }
  printf ("RESULT kind=%s n=%zu failed=%d first_med=%.3f first_p95=%.3f "
      "rend_med=%.3f rend_p95=%.3f rend_total=%.3f right=%d wrong_frames=%d\n",
      kind, samples.size (), failed, median (first), percentile95 (first),
      median (rendered), percentile95 (rendered), total, right, wrong_frames);
  fflush (stdout);
}

/* The floor of a seek into another block: one block file from NULL to
 * prerolled, in a new pipeline each time, with the same sinks. */
static void
print_bare_prerolls (const std::string &file)
{
  std::vector<SeekSample> prerolls;

  for (int i = 0; i < opt.seeks; i++) {
    Player *p = player_new (Mode::kBare, file, true, false);
    GstClockTime t0 = now_ns ();
    if (preroll (p, 10 * GST_SECOND)) {
      double ms = ns_to_ms (now_ns () - t0);
      prerolls.push_back ({ ms, ms, false, false });
    }
    player_free (p);
  }
  print_samples ("preroll", prerolls, opt.seeks - (int) prerolls.size ());
}

/* The seeks of a run so far, as the watchdog finds them if one hangs. */
struct SeekRun {
  std::mutex mutex;
  std::map<std::string, std::vector<SeekSample>> samples;
  std::map<std::string, int> failed;
  GstClockTime target = GST_CLOCK_TIME_NONE;
  size_t done = 0;

  void print (const std::vector<const char *> &kinds)
  {
    for (const char *k : kinds)
      print_samples (k, samples[k], failed[k]);
  }
};

int
cmd_seek (bool playing)
{
  ModeSpec m = parse_mode (opt.mode);
  std::vector<std::string> files = block_files (opt.recording);
  bool random = opt.pattern && !strcmp (opt.pattern, "random");

  if (files.empty ()) {
    g_printerr ("no block files in %s\n", blocks_dir (opt.recording).c_str ());
    return 1;
  }
  if (m.mode == Mode::kBare && !random)
    print_bare_prerolls (files[0]);

  Player *p = player_new (m.mode, source_of (m.mode, opt.recording, files), true, true);
  if (!preroll (p, play_timeout (files.size ()))) {
    g_printerr ("no preroll\n");
    return 1;
  }
  if (playing && !set_state_wait (p, GST_STATE_PLAYING, 10 * GST_SECOND))
    return 1;

  const GstClockTime block = (GstClockTime) (opt.block_seconds * GST_SECOND);
  const GstClockTime frame = GST_SECOND / 30;
  gint64 duration = -1;
  if (!gst_element_query_duration (p->pipeline, GST_FORMAT_TIME, &duration) ||
      duration <= 0)
    duration = (gint64) (files.size () * block);
  guint n_blocks = m.mode == Mode::kBare ? 1 : (guint) files.size ();
  std::vector<const char *> kinds;
  if (random)
    kinds = { "random" };
  else if (m.mode == Mode::kBare)
    kinds = { "in" };
  else
    kinds = { "in", "other" };
  int n_seeks = random || m.mode == Mode::kBare ? opt.seeks : 2 * opt.seeks;

  /* While PLAYING the element reads about a second ahead (its queue): a
   * target late in a block would already have the next block loaded by
   * the time of the next seek, so "inside the loaded block" would no
   * longer hold. */
  const double span = playing ? 0.45 * block : (double) (block - frame);
  GRand *rand = g_rand_new_with_seed ((guint32) opt.seed);
  SeekRun run;
  vt::Watchdog watchdog (kSeekStall, [&run, &kinds] {
    std::lock_guard<std::mutex> lock (run.mutex);
    run.print (kinds);
    printf ("RESULT kind=hang target_ms=%.3f after=%zu\n",
        ns_to_ms (run.target), run.done);
    fflush (stdout);
    g_printerr ("the seek to %" GST_TIME_FORMAT " did not come back in %.0f s\n",
        GST_TIME_ARGS (run.target), kSeekStall);
    _exit (vt::kFailed);
  });
  guint current = 0;

  for (int i = 0; i < n_seeks; i++) {
    const char *kind;
    GstClockTime target;
    if (random) {
      kind = "random";
      target = (GstClockTime) g_rand_double_range (rand, 0, (double) (duration - frame));
    } else {
      bool other = n_blocks > 1 && i % 2 == 1;
      guint k = current;
      if (other) {
        k = (guint) g_rand_int_range (rand, 0, (gint32) n_blocks - 1);
        if (k >= current)
          k++;
      }
      kind = other ? "other" : "in";
      target = k * block + (GstClockTime) g_rand_double_range (rand, 0, span);
      current = k;
    }
    target -= target % GST_USECOND;
    {
      std::lock_guard<std::mutex> lock (run.mutex);
      run.target = target;
    }
    SeekSample s;
    bool ok = do_seek (p, target, &s);
    std::lock_guard<std::mutex> lock (run.mutex);
    if (ok)
      run.samples[kind].push_back (s);
    else
      run.failed[kind]++;
    run.done++;
    watchdog.kick ();
  }
  {
    std::lock_guard<std::mutex> lock (run.mutex);
    run.print (kinds);
  }
  int failed = 0;
  for (const char *k : kinds)
    failed += run.failed[k];
  g_rand_free (rand);
  player_free (p);
  return failed == 0 ? 0 : 1;
}

void
collect_seeks (const char *cmd, const char *mode, const std::string &recording,
    int runs, const std::vector<std::string> &extra, SeekResults *res)
{
  for (int r = 0; r < runs; r++)
    for (const Result &x : run_child (cmd, mode, recording, r, 1, extra))
      (*res)[std::string (mode) + "/" + (x.count ("kind") ? x.at ("kind") :
              "")].push_back (x);
}

void
check_seeks (Report &report, const char *what, SeekResults &res,
    const std::vector<std::string> &keys, int runs)
{
  for (const std::string &key : keys) {
    std::vector<Result> &v = res[key];
    double total = sum_of (v, "n") + sum_of (v, "failed");
    double right = sum_of (v, "right"), early = sum_of (v, "wrong_frames");
    gchar *t = g_strdup_printf ("%s, %s: %.0f/%.0f exact, %.0f with an early "
        "frame", what, key.c_str (), right, total, early);
    report.check (total > 0 && right == total && early == 0, t);
    g_free (t);
  }
  std::string mode = keys.empty () ? "" : keys[0].substr (0, keys[0].find ('/'));
  size_t hangs = res[mode + "/hang"].size ();
  gchar *t = g_strdup_printf ("%s, %s: runs in which a seek never came back: "
      "%zu of %d", what, mode.c_str (), hangs, runs);
  report.check (hangs == 0, t);
  g_free (t);
}
