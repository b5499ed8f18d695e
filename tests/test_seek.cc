/* Seeks and positions in recording time. */
#include "harness.h"

#include <atomic>
#include <cmath>
#include <thread>
#include <unistd.h>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 10;  /* the fixtures run at 10 fps */

/* Three blocks of 60 s: recording time 0-60, 60-120, 120-180. */
class SeekTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    MkvParams params;
    params.seconds = 60;
    params.fps = 10;
    params.width = 160;
    params.height = 120;
    ASSERT_TRUE (make_mkv (dir->file ("minute.mkv"), params));
    params.seconds = 4;
    params.audio = true;
    ASSERT_TRUE (make_mkv (dir->file ("av4.mkv"), params));
  }
  static void TearDownTestSuite () { delete dir; }

  void SetUp () override
  {
    std::string m = dir->file ("minute.mkv");
    ASSERT_TRUE (write_recording (root.path (), "disk0",
        "rec", { { m, 60 }, { m, 60 }, { m, 60 } }));
  }

  /* A player on "rec", prerolled, with block 60-120 loaded. */
  ::testing::AssertionResult start_in_second_block (Player &p)
  {
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    if (!p.set_state (GST_STATE_PAUSED))
      return ::testing::AssertionFailure () << "\"rec\" did not preroll";
    if (!seek (p.vantrel (), secs (60), -1))
      return ::testing::AssertionFailure () << "the seek to 60 s was refused";
    if (!p.set_state (GST_STATE_PAUSED))
      return ::testing::AssertionFailure () << "no preroll after the seek to 60 s";
    return ::testing::AssertionSuccess ();
  }

  /* A player on three 4 s blocks with video and audio, prerolled. */
  ::testing::AssertionResult start_on_av_recording (Player &p)
  {
    std::string f = dir->file ("av4.mkv");
    ::testing::AssertionResult written = write_recording (root.path (), "disk0",
        "av", { { f, 4 }, { f, 4 }, { f, 4 } });
    if (!written)
      return written;
    g_object_set (p.vantrel (), "recording-id", "av", NULL);
    if (!p.set_state (GST_STATE_PAUSED))
      return ::testing::AssertionFailure () << "\"av\" did not preroll";
    return ::testing::AssertionSuccess ();
  }

  static bool seek (GstElement *e, GstClockTime start, gint64 stop,
      GstSeekFlags flags = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GstSeekType type = GST_SEEK_TYPE_SET, gdouble rate = 1.0,
      GstFormat format = GST_FORMAT_TIME)
  {
    return gst_element_send_event (e, gst_event_new_seek (rate, format, flags,
            type, (gint64) start, type, stop));
  }

  static TempDir *dir;
  CairnRoot root;
};

TempDir *SeekTest::dir = nullptr;

::testing::AssertionResult
near_time (GstClockTime got, GstClockTime want, GstClockTime tol = kFrame)
{
  if (GST_CLOCK_TIME_IS_VALID (got) &&
      (got > want ? got - want : want - got) <= tol)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << ts (got) << " is not " << ts (want);
}

}  // namespace

/* The edge cases of a seek in recording mode, with block 60-120 loaded:
 * where playback starts, whether the block switches, and where a stop ends
 * playback. */
TEST_F (SeekTest, RecordingModeTable)
{
  struct Row {
    double start, stop;        /* recording seconds; stop < 0: none */
    double first;              /* first frame rendered */
    bool switches;             /* another block loaded by the seek */
    double end;                /* last frame's end (< 0: the recording's end) */
  };
  const Row rows[] = {
    { 70, -1, 70, false, -1 },
    { 70, 90, 70, false, 90 },
    { 70, 150, 70, false, 150 },   /* the stop applies in the next block */
    { 70, 120, 70, false, 120 },   /* a stop at the block's end still ends there */
    { 60, -1, 60, false, -1 },
    { 120, -1, 120, true, -1 },    /* at the shared boundary: the next block's */
    { 130, -1, 130, true, -1 },
    { 10, 20, 10, true, 20 },
    { 175.5, -1, 175.5, true, -1 },
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (testing::Message () << r.start << " - " << r.stop);
    Player p (false);
    ASSERT_TRUE (start_in_second_block (p));
    int runs = p.no_more_pads_count ();
    p.clear_logs ();
    ASSERT_TRUE (seek (p.vantrel (), secs (r.start), r.stop < 0 ? -1 : (gint64) secs (r.stop)));
    EXPECT_EQ (p.no_more_pads_count () - runs, r.switches ? 1 : 0);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_TRUE (near_time (p.first_rendered (), secs (r.first)));
    /* Nothing from before the target reached the sink on the way, not
     * even the start of a block the seek switched to. */
    PadLog before = p.log ((size_t) 0);
    for (size_t i = 0; i < before.pts.size (); i++) {
      if (before.in_segment[i]) {
        EXPECT_GE (before.stream_time[i] + kFrame, secs (r.first)) << i;
      }
    }
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (60 * GST_SECOND));
    PadLog l = p.log ((size_t) 0);
    ASSERT_FALSE (l.stream_time.empty ());
    double end = r.end < 0 ? 180 : r.end;
    /* The last frame rendered starts within a frame before the end. */
    GstClockTime last = GST_CLOCK_TIME_NONE;
    for (size_t i = 0; i < l.pts.size (); i++)
      if (l.in_segment[i])
        last = l.stream_time[i];
    EXPECT_TRUE (near_time (last + kFrame, secs (end), kFrame));
    EXPECT_EQ (l.eos, 1);
  }
}

/* Refused seeks answer FALSE and change nothing: the earlier seek's stop
 * stays in force only where the refusal comes before it is cleared.  Seeks
 * in PLAYING and seeks without a stop (type NONE) are carried out; other
 * events are answered TRUE without effect. */
TEST_F (SeekTest, RefusalsAnswerFalse)
{
  Player p (false);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  /* NULL */
  EXPECT_FALSE (seek (p.vantrel (), secs (10), -1));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));

  struct Refusal { const char *what; GstFormat format; GstSeekType start_type, stop_type; double start, stop, rate; };
  const Refusal refusals[] = {
    { "bytes", GST_FORMAT_BYTES, GST_SEEK_TYPE_SET, GST_SEEK_TYPE_SET, 10, 20, 1 },
    { "start type none", GST_FORMAT_TIME, GST_SEEK_TYPE_NONE, GST_SEEK_TYPE_SET, 10, 20, 1 },
    { "none", GST_FORMAT_TIME, GST_SEEK_TYPE_NONE, GST_SEEK_TYPE_NONE, 10, 20, 1 },
    { "end", GST_FORMAT_TIME, GST_SEEK_TYPE_END, GST_SEEK_TYPE_END, 0, 0, 1 },
    { "start after stop", GST_FORMAT_TIME, GST_SEEK_TYPE_SET, GST_SEEK_TYPE_SET, 90, 70, 1 },
  };
  for (const auto &r : refusals) {
    SCOPED_TRACE (r.what);
    int runs = p.no_more_pads_count ();
    EXPECT_FALSE (gst_element_send_event (p.vantrel (), gst_event_new_seek (r.rate,
                r.format, GST_SEEK_FLAG_FLUSH, r.start_type, (gint64) secs (r.start),
                r.stop_type, (gint64) secs (r.stop))));
    EXPECT_EQ (p.no_more_pads_count (), runs);
  }

  /* Stop type NONE: no stop. */
  p.clear_logs ();
  ASSERT_TRUE (gst_element_send_event (p.vantrel (), gst_event_new_seek (1.0,
              GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET,
              (gint64) secs (130), GST_SEEK_TYPE_NONE, (gint64) secs (1))));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  EXPECT_TRUE (near_time (p.first_rendered (), secs (130), secs (2)));

  /* A refused seek changes nothing: the stop of the seek before it still
   * ends playback there, without a frame lost before it or played past it. */
  ASSERT_TRUE (seek (p.vantrel (), secs (50), (gint64) secs (55)));
  EXPECT_FALSE (seek (p.vantrel (), secs (90), (gint64) secs (70)));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));

  /* Other events: answered TRUE, no effect (an end of stream that the
   * event caused would come before the stop's own). */
  GstPad *ghost = gst_element_get_static_pad (p.vantrel (), "media_00");
  ASSERT_NE (ghost, nullptr);
  EXPECT_TRUE (gst_pad_send_event (ghost, gst_event_new_qos (GST_QOS_TYPE_UNDERFLOW, 1.0, 0, 0)));
  gst_object_unref (ghost);

  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] {
        PadLog l = p.log ((size_t) 0);
        return l.eos > 0 || (!l.stream_time.empty () && l.stream_time.back () > secs (56)); },
          30 * GST_SECOND)) << describe (p.log ((size_t) 0));
  PadLog played = p.log ((size_t) 0);
  ASSERT_FALSE (played.stream_time.empty ());
  EXPECT_EQ (played.eos, 1) << describe (played);
  std::vector<GstClockTime> shown = p.rendered ();
  ASSERT_FALSE (shown.empty ());
  EXPECT_LT (shown.back (), secs (55)) << describe (played);
  EXPECT_GT (shown.back (), secs (54.7)) << describe (played);
  /* PLAYING: carried out. */
  EXPECT_TRUE (seek (p.vantrel (), secs (10), -1));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] { return !p.rendered ().empty (); }));
  EXPECT_TRUE (near_time (p.first_rendered (), secs (10)));
}

TEST_F (SeekTest, LocationModePassesTheSeekOn)
{
  Player p (false);
  g_object_set (p.vantrel (), "location", dir->file ("av4.mkv").c_str (),
      "num-replays", 3, NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  p.clear_logs ();
  ASSERT_TRUE (seek (p.vantrel (), secs (1), -1,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET, 2.0));
  gint replays = -1;
  g_object_get (p.vantrel (), "num-replays", &replays, NULL);
  EXPECT_EQ (replays, 0);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  PadLog l = p.log ((size_t) 0);
  ASSERT_FALSE (l.segments.empty ());
  EXPECT_DOUBLE_EQ (l.segments.back ().rate, 2.0);
  EXPECT_TRUE (near_time (p.first_rendered (), secs (1)));
  /* From there to the end once: the replays are cancelled. */
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  l = p.log ((size_t) 0);
  EXPECT_EQ (l.eos, 1);
  EXPECT_EQ (p.no_more_pads_count (), 1);

  /* In READY no demuxer runs: the seek is kept for the next start and
   * answered at once, and PAUSED then prerolls at its target. */
  ASSERT_TRUE (p.set_state (GST_STATE_READY));
  p.clear_logs ();
  gint64 t0 = g_get_monotonic_time ();
  EXPECT_TRUE (seek (p.vantrel (), secs (3), -1));
  EXPECT_LT (g_get_monotonic_time () - t0, G_USEC_PER_SEC * sanitizer_factor ());
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  EXPECT_TRUE (near_time (p.first_rendered (), secs (3)));
}

/* A pipeline seek reaches the element once per ghost pad: the first switches
 * blocks, the others find the target loaded.  Every stream lands right. */
TEST_F (SeekTest, PipelineSeekWithSeveralSinks)
{
  Player p (true);
  ASSERT_TRUE (start_on_av_recording (p));
  ASSERT_EQ (p.n_pads (), 2u);
  p.clear_logs ();
  ASSERT_TRUE (gst_element_seek_simple (p.pipeline (), GST_FORMAT_TIME,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), secs (9.5)));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  EXPECT_TRUE (near_time (p.first_rendered (0), secs (9.5)));
  EXPECT_TRUE (near_time (p.first_rendered (1), secs (9.5), 50 * GST_MSECOND));

  gint64 pos = -1, dur = -1, epos = -1;
  ASSERT_TRUE (gst_element_query_position (p.pipeline (), GST_FORMAT_TIME, &pos));
  ASSERT_TRUE (gst_element_query_duration (p.pipeline (), GST_FORMAT_TIME, &dur));
  ASSERT_TRUE (gst_element_query_position (p.vantrel (), GST_FORMAT_TIME, &epos));
  EXPECT_TRUE (near_time (pos, secs (9.5)));
  EXPECT_EQ (dur, (gint64) secs (12));
  /* The demuxer reads a little ahead of what the sinks show. */
  EXPECT_TRUE (near_time (epos, secs (9.5), secs (0.5)));

  /* A seeking query from downstream answers for the whole recording. */
  GstQuery *q = gst_query_new_seeking (GST_FORMAT_TIME);
  ASSERT_TRUE (gst_element_query (p.pipeline (), q));
  gboolean seekable;
  gint64 qstart, qend;
  gst_query_parse_seeking (q, NULL, &seekable, &qstart, &qend);
  EXPECT_TRUE (seekable);
  EXPECT_EQ (qstart, 0);
  EXPECT_EQ (qend, (gint64) secs (12));
  gst_query_unref (q);

  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  for (size_t i = 0; i < 2; i++)
    EXPECT_EQ (p.log (i).late, 0) << i;
}

TEST_F (SeekTest, PositionInRecordingTime)
{
  Player p (false);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  gint64 pos = -1;
  /* NULL: no answer; the element answers nothing but position. */
  EXPECT_FALSE (gst_element_query_position (p.vantrel (), GST_FORMAT_TIME, &pos));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  GstQuery *q = gst_query_new_duration (GST_FORMAT_TIME);
  EXPECT_FALSE (gst_element_query (p.vantrel (), q));
  gst_query_unref (q);

  for (double target : { 30.0, 70.0, 150.0, 0.0 }) {
    SCOPED_TRACE (target);
    ASSERT_TRUE (seek (p.vantrel (), secs (target), -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (gst_element_query_position (p.vantrel (), GST_FORMAT_TIME, &pos));
    EXPECT_TRUE (near_time (pos, secs (target), secs (0.5)));
  }
  /* Across a natural block switch the position runs on. */
  ASSERT_TRUE (seek (p.vantrel (), secs (59.5), -1));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] {
        PadLog l = p.log ((size_t) 0);
        return !l.stream_time.empty () && l.stream_time.back () > secs (60.5); }));
  ASSERT_TRUE (gst_element_query_position (p.vantrel (), GST_FORMAT_TIME, &pos));
  EXPECT_GT (pos, (gint64) secs (60));
  ASSERT_TRUE (p.set_state (GST_STATE_READY));
}

/* Waits that nothing would end: each returns, with an answer. */
TEST_F (SeekTest, SeeksNeverWaitForEver)
{
  {
    /* READY: no data flows; a seek into another block is answered without
     * waiting, and PAUSED then plays from its target. */
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_READY));
    gint64 t0 = g_get_monotonic_time ();
    EXPECT_TRUE (seek (p.vantrel (), secs (130), -1));
    EXPECT_LT (g_get_monotonic_time () - t0, G_USEC_PER_SEC * sanitizer_factor ());
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_TRUE (near_time (p.first_rendered (), secs (130)));
  }
  {
    /* A target after the recording: the switch finds no block.  The next
     * seek into another block does not wait for a delivery that the
     * untouched demuxer already made. */
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    gint64 t0 = g_get_monotonic_time ();
    EXPECT_FALSE (seek (p.vantrel (), secs (500), -1));
    EXPECT_TRUE (seek (p.vantrel (), secs (130), -1));
    EXPECT_LT (g_get_monotonic_time () - t0, 2 * G_USEC_PER_SEC * sanitizer_factor ());
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    p.clear_logs ();
    EXPECT_TRUE (seek (p.vantrel (), secs (10), -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_TRUE (near_time (p.first_rendered (), secs (10)));
  }
  {
    /* A block whose file cannot be loaded: the seek fails, and a later one
     * waits a bounded time for a demuxer that will never deliver. */
    std::string m = dir->file ("minute.mkv");
    ASSERT_TRUE (write_recording (root.path (), "disk0",
        "hole", { { m, 60 }, { "", 60 }, { m, 60 } }));
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", "hole", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    gint64 t0 = g_get_monotonic_time ();
    EXPECT_FALSE (seek (p.vantrel (), secs (70), -1));
    /* Answered either way (the failed load ended playback): what this
     * case shows is that it returns. */
    seek (p.vantrel (), secs (130), -1);
    EXPECT_LT (g_get_monotonic_time () - t0, 8 * G_USEC_PER_SEC * sanitizer_factor ());
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* A seek just before the end of a block lets the demuxer reach that end
 * while PAUSED; a seek that follows into the same block must win over the
 * block switch that the end of the file asked for (and must not hang). */
TEST_F (SeekTest, SeekAfterAnEndOfBlockInPaused)
{
  MkvParams two;
  two.seconds = 2;
  two.fps = 10;
  two.width = 160;
  two.height = 120;
  ASSERT_TRUE (make_mkv (dir->file ("two.mkv"), two));
  std::vector<BlockSpec> blocks (12, BlockSpec { dir->file ("two.mkv"), 2 });
  ASSERT_TRUE (write_recording (root.path (), "disk0", "short", blocks));

  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "short", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  for (int k = 1; k < 11; k++) {
    SCOPED_TRACE (k);
    ASSERT_TRUE (seek (p.vantrel (), secs (2 * k + 2) - 40 * GST_MSECOND, -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    p.clear_logs ();
    ASSERT_TRUE (seek (p.vantrel (), secs (2 * k + 1), -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    gint64 pos = -1;
    ASSERT_TRUE (gst_element_query_position (p.pipeline (), GST_FORMAT_TIME, &pos));
    EXPECT_TRUE (near_time (pos, secs (2 * k + 1)));
    /* Played on for half a second, block k goes on from the target, frame
     * after frame: a switch to block k + 1 that the earlier end of the
     * file asked for, carried out late, would flush and jump to its start. */
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (eventually ([&] {
          std::vector<GstClockTime> r = p.rendered ();
          return !r.empty () && r.back () >= secs (2 * k + 1.5); }));
    std::vector<GstClockTime> shown = p.rendered ();
    EXPECT_TRUE (near_time (shown.front (), secs (2 * k + 1)));
    for (size_t i = 1; i < shown.size (); i++)
      EXPECT_TRUE (near_time (shown[i] - shown[i - 1], kFrame, GST_MSECOND)) << i;
    EXPECT_EQ (p.log ((size_t) 0).flush_start, 1) << "only the seek's flush";
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  }
}

/* A SEEK on a ghost pad that no longer belongs to the element: the pad is
 * kept active, so that the event reaches the pad's own handler instead of
 * being refused by GStreamer for a flushing pad.  It is refused and does
 * not act on the element, which plays on from where it was. */
TEST_F (SeekTest, SeekOnARemovedGhostPad)
{
  Player p (false);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  GstPad *ghost = gst_element_get_static_pad (p.vantrel (), "media_00");
  ASSERT_NE (ghost, nullptr);
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  ASSERT_EQ (GST_OBJECT_PARENT (ghost), nullptr);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  p.clear_logs ();
  GST_OBJECT_FLAG_UNSET (ghost, GST_PAD_FLAG_NEED_PARENT);
  gst_pad_set_active (ghost, TRUE);
  EXPECT_FALSE (gst_pad_send_event (ghost, gst_event_new_seek (1.0, GST_FORMAT_TIME,
              GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, (gint64) secs (130),
              GST_SEEK_TYPE_SET, -1)));
  gst_pad_set_active (ghost, FALSE);
  gst_object_unref (ghost);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  EXPECT_EQ (p.log ((size_t) 0).flush_stop, 0);
  gint64 pos = -1;
  ASSERT_TRUE (gst_element_query_position (p.pipeline (), GST_FORMAT_TIME, &pos));
  EXPECT_LT (pos, (gint64) secs (1));
}

/* Seeks, state changes and stops from several threads at once on a 50-block
 * recording, with a watchdog: every operation returns and the pipeline
 * always reaches NULL. */
TEST_F (SeekTest, StressNeverHangs)
{
  std::string m = dir->file ("av4.mkv");
  std::vector<BlockSpec> blocks (50, BlockSpec { m, 4 });
  ASSERT_TRUE (write_recording (root.path (), "disk0", "long", blocks));

  /* What this test catches is a hang: the watchdog prints every thread's
   * stack and fails the program when no operation ends for 30 s. */
  Watchdog watchdog ("seek stress", 30);
  for (int round = 0; round < 3; round++) {
    Player p (round % 2 == 0);
    g_object_set (p.vantrel (), "recording-id", "long", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    GstElement *pipeline = p.pipeline ();
    GstElement *vantrel = p.vantrel ();
    auto seeker = [&] (int seed) {
      GRand *r = g_rand_new_with_seed (seed);
      for (int i = 0; i < 40; i++) {
        GstClockTime t = g_rand_int_range (r, 0, 200) * GST_SECOND;
        GstElement *target = g_rand_boolean (r) ? vantrel : pipeline;
        gst_element_seek_simple (target, GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), t);
        watchdog.progress ();
        g_usleep (g_rand_int_range (r, 0, 5000));
      }
      g_rand_free (r);
    };
    auto changer = [&] (int seed) {
      GRand *r = g_rand_new_with_seed (seed);
      const GstState states[] = { GST_STATE_NULL, GST_STATE_READY, GST_STATE_PAUSED, GST_STATE_PLAYING };
      for (int i = 0; i < 20; i++) {
        gst_element_set_state (pipeline, states[g_rand_int_range (r, 0, 4)]);
        gst_element_get_state (pipeline, NULL, NULL, 5 * GST_SECOND);
        if (g_rand_int_range (r, 0, 4) == 0)
          cairn_stop_recording ("long", NULL, "stress");
        watchdog.progress ();
        g_usleep (g_rand_int_range (r, 0, 20000));
      }
      g_rand_free (r);
    };
    std::thread a (seeker, round * 10 + 1), b (seeker, round * 10 + 2), c (changer, round * 10 + 3);
    a.join ();
    b.join ();
    c.join ();
    /* The storm leaves nothing behind at NULL: no child running, no ghost
     * pad. */
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_EQ (GST_STATE (p.vantrel ()), GST_STATE_NULL);
    EXPECT_EQ (p.n_pads (), 0u);
    EXPECT_EQ (GST_BIN_NUMCHILDREN (p.vantrel ()), 0);
    /* After the storm the element still prerolls at a seek's target. */
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    p.clear_logs ();
    ASSERT_TRUE (seek (p.vantrel (), secs (101), -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_TRUE (near_time (p.first_rendered (), secs (101)));
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* A seek whose stop lies in a later block, played in real time: the stop
 * is applied to that block when it loads, and running time runs on across
 * the boundary without a late buffer. */
TEST_F (SeekTest, StopInALaterBlockInRealTime)
{
  Player p (true);
  ASSERT_TRUE (start_on_av_recording (p));
  p.clear_logs ();
  ASSERT_TRUE (seek (p.vantrel (), secs (3), (gint64) secs (5)));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
  PadLog l = p.log ((size_t) 0);
  std::vector<GstClockTime> shown, running;
  for (size_t i = l.after_flush; i < l.pts.size (); i++)
    if (l.in_segment[i]) {
      shown.push_back (l.stream_time[i]);
      running.push_back (l.running_time[i]);
    }
  ASSERT_FALSE (shown.empty ());
  EXPECT_TRUE (near_time (shown.front (), secs (3)));
  EXPECT_TRUE (near_time (shown.back () + kFrame, secs (5)));
  EXPECT_EQ (shown.size (), 20u);
  /* The next block starts where the last data of this one ended: its
   * Vorbis track runs up to a packet (~20 ms) past the video. */
  for (size_t i = 1; i < running.size (); i++)
    EXPECT_TRUE (near_time (running[i] - running[i - 1], kFrame, 20 * GST_MSECOND)) << i;
  EXPECT_EQ (l.late, 0);
}

/* Seeks inside the loaded block while its demuxer reaches the end of the
 * file (a short block read ahead whole into the queue): the end of the data
 * the seek replaced never passes for the end of the seek's own run, so the
 * first frame shown is the target's, never the next block's start. */
TEST_F (SeekTest, SeeksInsideABlockAtItsEnd)
{
  MkvParams params;
  params.seconds = 1.0;
  params.width = 160;
  params.height = 120;
  std::string f = dir->file ("short.mkv");
  ASSERT_TRUE (make_mkv (f, params));
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "short", f, 2, 1.0));
  Watchdog wd ("seeks at a block's end", 60);
  Player p (false);
  g_object_set (p.vantrel (), "recording-id", "short", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  int wrong = 0;
  for (int i = 0; i < 200; i++) {
    GstClockTime target = secs (0.1) + (GstClockTime) (i % 20) * secs (0.04);
    p.clear_logs ();
    ASSERT_TRUE (seek (p.vantrel (), target, -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (eventually ([&] { return !p.rendered ().empty (); }, 5 * GST_SECOND));
    GstClockTime first = p.first_rendered ();
    if (!near_time (first, target, secs (0.04)))
      ADD_FAILURE () << "seek " << i << " to " << ts (target) << " showed "
          << ts (first) << (++wrong > 5 ? " (and more)" : "");
    if (wrong > 5)
      break;
    wd.progress ();
  }
}
