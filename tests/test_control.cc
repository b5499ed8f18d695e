/* The element's control flow as a player uses it: seeks from several
 * threads and in every state, stops from the index, from a seek and from an
 * EOS event, rates, bad block files, failed starts, and running time over
 * many blocks.  Every scenario runs in a real pipeline with clock-synced
 * sinks where timing matters, on blocks written by ordinary encoders and
 * muxers, and under a watchdog: a hang fails the test with every thread's
 * stack instead of stalling the run. */
#include "harness.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <map>
#include <mutex>
#include <thread>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;   /* every fixture runs at 30 fps */
const GstSeekFlags kAccurate = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE);

/* A TIME seek; stop -1 is no stop (stop type SET with -1, as
 * gst_element_seek_simple sends it). */
gboolean
seek (GstElement *e, GstClockTime start, gint64 stop = -1, gdouble rate = 1.0,
    GstSeekFlags flags = kAccurate)
{
  return gst_element_send_event (e, gst_event_new_seek (rate, GST_FORMAT_TIME,
          flags, GST_SEEK_TYPE_SET, (gint64) start, GST_SEEK_TYPE_SET, stop));
}

::testing::AssertionResult
near_time (GstClockTime got, GstClockTime want, GstClockTime tol = kFrame)
{
  if (GST_CLOCK_TIME_IS_VALID (got) &&
      (got > want ? got - want : want - got) <= tol)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << ts (got) << " is not " << ts (want)
      << " (within " << ts (tol) << ")";
}

GstClockTime
position (GstElement *e)
{
  gint64 pos = -1;
  if (!gst_element_query_position (e, GST_FORMAT_TIME, &pos))
    return GST_CLOCK_TIME_NONE;
  return (GstClockTime) pos;
}

GstClockTime
last_of (const std::vector<GstClockTime> &v)
{
  return v.empty () ? GST_CLOCK_TIME_NONE : v.back ();
}

/* Whether a frame at or after t has been rendered since the last flush. */
bool
shown_from (Player &p, GstClockTime t)
{
  std::vector<GstClockTime> r = p.rendered ();
  return !r.empty () && r.back () >= t;
}

GstClockTime
min_of (const std::vector<GstClockTime> &v)
{
  return v.empty () ? GST_CLOCK_TIME_NONE : *std::min_element (v.begin (), v.end ());
}

GstClockTime
max_of (const std::vector<GstClockTime> &v)
{
  return v.empty () ? GST_CLOCK_TIME_NONE : *std::max_element (v.begin (), v.end ());
}

/* Every ERROR on the bus so far, as text, for failure messages. */
std::string
errors_text (Player &p)
{
  p.drain_bus ();
  std::string s;
  for (size_t i = 0; i < p.errors ().size (); i++)
    s += "[" + p.error_sources ()[i] + ": " + p.errors ()[i]->message +
        (i < p.error_debugs ().size () ? " (" + p.error_debugs ()[i] + ")" : "") + "] ";
  return s.empty () ? "no error" : s;
}

class ControlTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    /* Our recorder's kind of block: vp8, no tag on the video track. */
    MkvParams plain;
    plain.seconds = 2;
    plain.width = 160;
    plain.height = 120;
    ASSERT_TRUE (make_mkv (dir->file ("plain2.mkv"), plain));
    plain.seconds = 1;
    ASSERT_TRUE (make_mkv (dir->file ("plain1.mkv"), plain));
    plain.seconds = 0.1;
    ASSERT_TRUE (make_mkv (dir->file ("tenth.mkv"), plain));
    plain.seconds = 2;
    plain.audio = true;
    ASSERT_TRUE (make_mkv (dir->file ("av2.mkv"), plain));

    /* Cameras' kinds of block. */
    CameraParams c;
    c.codec = Codec::VP8_TAGGED;
    ASSERT_TRUE (make_camera_mkv (dir->file ("vp8-tagged.mkv"), c));
    c.audio = AudioCodec::OPUS;
    ASSERT_TRUE (make_camera_mkv (dir->file ("vp8-tagged-opus.mkv"), c));
    c.audio = AudioCodec::NONE;
    c.codec = Codec::H264;
    c.key_int = 12;
    ASSERT_TRUE (make_camera_mkv (dir->file ("h264.mkv"), c));
    c.audio = AudioCodec::VORBIS;
    ASSERT_TRUE (make_camera_mkv (dir->file ("h264-vorbis.mkv"), c));
    c.audio = AudioCodec::NONE;
    c.codec = Codec::H264_BFRAMES;
    c.key_int = 30;
    ASSERT_TRUE (make_camera_mkv (dir->file ("h264-bframes.mkv"), c));
    c.codec = Codec::VP8_TAGGED;
    c.key_int = 15;
    c.seconds = 1;
    c.width = 320;
    c.height = 240;
    ASSERT_TRUE (make_camera_mkv (dir->file ("vp8-big.mkv"), c));
    c.width = 160;
    c.height = 120;
    ASSERT_TRUE (make_camera_mkv (dir->file ("vp8-small.mkv"), c));
  }
  static void TearDownTestSuite () { delete dir; }

  static std::string file (const char *name) { return dir->file (name); }

  static TempDir *dir;
  CairnRoot root;
};

TempDir *ControlTest::dir = nullptr;

}  // namespace

/* A seek near the end of a block, with its stop in the next block, lets the
 * demuxer reach the end of the file while PAUSED: the element switches to
 * the next block, which holds the stop, while the prerolled sink holds the
 * streaming thread.  The next seek, position queries and NULL all return,
 * and the stop still ends playback where it said. */
TEST_F (ControlTest, PausedSwitchIntoABlockWithTheStopThenSeekQueryAndNull)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", file ("av2.mkv"), 4, 2.0));
  /* Each step is bounded on its own: none may wait for ever, nor for a
   * time-out of the element's. */
  Watchdog wd ("seek, query and NULL after a paused switch into a stop", 4);
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));

  for (int k = 0; k < 3; k++) {
    SCOPED_TRACE (k);
    int runs = p.no_more_pads_count ();
    GstClockTime end = secs (2 * k + 2);
    ASSERT_TRUE (seek (p.vantrel (), end - 20 * GST_MSECOND, (gint64) (end + GST_SECOND)));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED, 3 * GST_SECOND));
    wd.progress ();
    /* The end of the file comes while PAUSED: the next block is loaded. */
    EXPECT_TRUE (eventually ([&] { return p.no_more_pads_count () > runs; },
            3 * GST_SECOND));
    wd.progress ();
    p.clear_logs ();
    GstClockTime target = secs (2 * k + 1);
    ASSERT_TRUE (seek (p.vantrel (), target));
    wd.progress ();
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED, 3 * GST_SECOND));
    wd.progress ();
    EXPECT_TRUE (near_time (p.first_rendered (), target));
    EXPECT_TRUE (near_time (position (p.pipeline ()), target));
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (position (p.vantrel ())));
    wd.progress ();
  }

  /* The same once more, now played: the stop in the next block ends it. */
  int runs = p.no_more_pads_count ();
  ASSERT_TRUE (seek (p.vantrel (), secs (2) - 20 * GST_MSECOND, (gint64) secs (3)));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED, 3 * GST_SECOND));
  EXPECT_TRUE (eventually ([&] { return p.no_more_pads_count () > runs; },
          3 * GST_SECOND));
  p.clear_logs ();
  wd.progress ();
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING, 3 * GST_SECOND));
  ASSERT_TRUE (p.wait_eos (3 * GST_SECOND)) << errors_text (p);
  wd.progress ();
  std::vector<GstClockTime> shown = p.rendered ();
  ASSERT_FALSE (shown.empty ());
  EXPECT_LT (max_of (shown), secs (3));
  EXPECT_TRUE (near_time (max_of (shown) + kFrame, secs (3)));
  EXPECT_TRUE (p.set_state (GST_STATE_NULL, 3 * GST_SECOND));
}

/* "pad-added" comes from a streaming thread while a seek, in another
 * thread, switches blocks; an application handler that asks for the
 * position there gets its answer at once (within the recording, when there
 * is one), and the seek returns.  Blocks with and without audio make the
 * seek itself add a pad. */
TEST_F (ControlTest, PositionQueryInPadAddedWhileAnotherThreadSeeks)
{
  std::string v = file ("plain2.mkv"), av = file ("av2.mkv");
  ASSERT_TRUE (write_recording (root.path (), "disk0", "mixed",
      { { v, 2 }, { av, 2 }, { v, 2 }, { av, 2 } }));
  struct Counts {
    std::mutex lock;
    int calls = 0;
    gint64 longest_us = 0;                  /* the longest query */
    std::vector<gint64> outside;            /* answers outside the recording */
  } counts;
  const int rounds = std::max (2, 10 / sanitizer_factor ());
  Watchdog wd ("position query in pad-added during a seek", 30);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE (round);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "mixed", NULL);
    g_signal_connect (p.vantrel (), "pad-added", G_CALLBACK (+[] (GstElement *e,
                GstPad *, gpointer data) {
              Counts *c = (Counts *) data;
              gint64 pos = -1;
              gint64 t0 = g_get_monotonic_time ();
              gboolean answered = gst_element_query_position (e, GST_FORMAT_TIME, &pos);
              gint64 took = g_get_monotonic_time () - t0;
              std::lock_guard<std::mutex> g (c->lock);
              c->calls++;
              c->longest_us = std::max (c->longest_us, took);
              if (answered && (pos < 0 || pos > (gint64) secs (8)))
                c->outside.push_back (pos);
            }), &counts);
    gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
    std::thread seeker ([&] {
          const double targets[] = { 2.5, 0.5, 6.5, 4.5, 3.0 };
          for (double t : targets) {
            seek (p.vantrel (), secs (t));
            wd.progress ();
            g_usleep (g_random_int_range (0, 3000));
          }
        });
    seeker.join ();
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
    EXPECT_TRUE (near_time (p.first_rendered (), secs (3)));
    EXPECT_EQ (p.n_pads (), 2u);
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
    wd.progress ();
  }
  std::lock_guard<std::mutex> g (counts.lock);
  EXPECT_GE (counts.calls, 2 * rounds);
  /* A query that waited for the seek's switch would take the element's
   * own bound on a wait (seconds). */
  EXPECT_LT (counts.longest_us, G_USEC_PER_SEC * sanitizer_factor ())
      << "a position query in pad-added waited";
  EXPECT_TRUE (counts.outside.empty ()) << counts.outside.size ()
      << " answers outside the recording, the first " << counts.outside.front ();
}

/* A seek right after READY to PAUSED stops the demuxer's first start while
 * it is still making its pads.  A pad that the stop deactivates before its
 * "pad-added" reaches the element has lost its caps and carries nothing:
 * it gets no stream (and ghost pad) of its own, and the streams stay one
 * per track. */
TEST_F (ControlTest, SeekWhileTheFirstStartMakesItsPads)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "early", file ("av2.mkv"), 3, 2.0));
  const int rounds = std::max (20, 200 / sanitizer_factor ());
  Watchdog wd ("seek while the first start makes its pads", 30);
  for (int round = 0; round < rounds; round++) {
    SCOPED_TRACE (round);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "early", NULL);
    gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
    g_usleep (g_random_int_range (0, 400));
    ASSERT_TRUE (seek (p.vantrel (), secs (2.5)));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
    ASSERT_EQ (p.n_pads (), 2u);
    EXPECT_TRUE (near_time (p.first_rendered (), secs (2.5)));
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    wd.progress ();
  }
}

/* Accurate seeks across blocks written by camera-style pipelines (a TAG
 * event first on the video pad; H.264 with and without B frames; Opus or
 * Vorbis beside it): the first frame rendered is the target's, and
 * playback goes on from there to the end of the recording. */
TEST_F (ControlTest, SeeksAcrossCameraBlocks)
{
  struct Row { const char *file; int tracks; int bframes; };
  const Row rows[] = {
    { "vp8-tagged.mkv", 1, 0 },
    { "vp8-tagged-opus.mkv", 2, 0 },
    { "h264.mkv", 1, 0 },
    { "h264-vorbis.mkv", 2, 0 },
    { "h264-bframes.mkv", 1, 2 },
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (r.file);
    std::string rec = std::string ("cam-") + r.file;
    ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", rec, file (r.file), 3, 2.0));
    Watchdog wd (std::string ("seeks across blocks of ") + r.file, 30);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", rec.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
    ASSERT_EQ (p.n_pads (), (size_t) r.tracks);
    /* Frames come in decoding order: with B frames the one shown first
     * may come after a later reference frame. */
    GstClockTime tol = kFrame * (r.bframes + 1);
    for (double t : { 3.0, 5.5, 0.7, 2.0, 4.1 }) {
      SCOPED_TRACE (t);
      p.clear_logs ();
      ASSERT_TRUE (seek (p.vantrel (), secs (t)));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
      EXPECT_TRUE (near_time (p.first_rendered (), secs (t), tol));
      for (size_t i = 1; i < (size_t) r.tracks; i++)
        EXPECT_TRUE (near_time (p.first_rendered (i), secs (t), secs (0.1))) << describe (p.log (i));
      wd.progress ();
    }
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (15 * GST_SECOND)) << errors_text (p);
    std::vector<GstClockTime> shown = p.rendered ();
    EXPECT_TRUE (near_time (min_of (shown), secs (4.1)));
    EXPECT_TRUE (near_time (max_of (shown) + kFrame, secs (6)));
    /* Every frame from the target to the end, once. */
    EXPECT_NEAR ((double) shown.size (), (6 - 4.1) * 30, 2.0);
    /* Without a decoder, B frames reach the sink after the later frame
     * they depend on: late by nature. */
    if (r.bframes == 0) {
      EXPECT_EQ (p.log ((size_t) 0).late, 0);
    }
    EXPECT_TRUE (p.errors ().empty ()) << errors_text (p);
  }
}

/* A seek made before the element has prerolled — in READY, or right after
 * set_state (PAUSED) answered ASYNC — is carried out: playback starts at the
 * target, not at the recording's or the block's start. */
TEST_F (ControlTest, SeekBeforePrerollTakesEffect)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", file ("plain2.mkv"), 3, 2.0));
  struct Row { const char *when; bool ready; double target; };
  const Row rows[] = {
    { "in READY, first block", true, 1.0 },
    { "in READY, another block", true, 4.5 },
    { "while PAUSED is ASYNC, first block", false, 1.0 },
    { "while PAUSED is ASYNC, another block", false, 4.5 },
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (r.when);
    Watchdog wd (r.when, 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    if (r.ready) {
      ASSERT_TRUE (p.set_state (GST_STATE_READY));
      EXPECT_TRUE (seek (p.vantrel (), secs (r.target)));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
    } else {
      /* ASYNC as a rule; on an idle machine the sinks may have prerolled
       * before the call returns. */
      ASSERT_NE (gst_element_set_state (p.pipeline (), GST_STATE_PAUSED),
          GST_STATE_CHANGE_FAILURE);
      EXPECT_TRUE (seek (p.vantrel (), secs (r.target)));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
    }
    EXPECT_TRUE (near_time (p.first_rendered (), secs (r.target)));
    EXPECT_TRUE (near_time (position (p.pipeline ()), secs (r.target)));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (eventually ([&] { return shown_from (p, secs (r.target + 0.3)); },
            5 * GST_SECOND));
    EXPECT_TRUE (near_time (min_of (p.rendered ()), secs (r.target)));
  }
}

/* A seek's stop inside a gap between blocks: playback ends at the last
 * frame before the gap; nothing of the block after the gap is rendered, and
 * every pad gets its end of stream. */
TEST_F (ControlTest, StopInAGapBetweenBlocks)
{
  std::string v = file ("plain2.mkv");
  ASSERT_TRUE (write_recording (root.path (), "disk0",
      "gap", { { v, 2 }, { v, 2, 2.0 }, { v, 2 } }));
  struct Row { double start, stop; };
  for (Row r : { Row { 0.5, 3.0 }, Row { 1.5, 2.2 }, Row { 1.9, 3.9 } }) {
    SCOPED_TRACE (testing::Message () << r.start << " - " << r.stop);
    Watchdog wd ("a stop in a gap", 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "gap", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    p.clear_logs ();
    ASSERT_TRUE (seek (p.vantrel (), secs (r.start), (gint64) secs (r.stop)));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND)) << errors_text (p);
    std::vector<GstClockTime> shown = p.rendered ();
    ASSERT_FALSE (shown.empty ());
    EXPECT_TRUE (near_time (shown.front (), secs (r.start)));
    EXPECT_LT (max_of (shown), secs (2)) << "a frame after the gap was rendered";
    EXPECT_TRUE (near_time (max_of (shown) + kFrame, secs (2)));
    EXPECT_EQ (p.log ((size_t) 0).eos, 1);
  }
}

/* The recording stopped through the index, whenever that comes: end of
 * stream on every pad, once, and never an error.  Stopped in PAUSED or
 * PLAYING, playback ends within the block being shown. */
TEST_F (ControlTest, StopFromTheIndexEndsWithEosWheneverItComes)
{
  ASSERT_EQ (run_recorder (root.path (), "disk0", "rec", 8, 0.25, { "--audio" }), 0);
  enum When { STARTING, READY_THEN_PLAYING, AT_SWITCHES, PAUSED, PLAYING };
  struct Row { const char *what; When when; int repeats; bool sync; double shown_before; };
  const Row rows[] = {
    { "while starting", STARTING, 6, false, -1 },
    { "in READY, then PLAYING", READY_THEN_PLAYING, 10, false, -1 },
    { "at block switches", AT_SWITCHES, 6, true, 1.25 },
    { "paused", PAUSED, 3, true, 0.5 },
    { "playing", PLAYING, 3, true, 0.75 },
  };
  for (const Row &r : rows) {
    for (int i = 0; i < r.repeats; i++) {
      SCOPED_TRACE (testing::Message () << r.what << " #" << i);
      Watchdog wd (r.what, 20);
      Player p (r.sync);
      g_object_set (p.vantrel (), "recording-id", "rec", NULL);
      switch (r.when) {
        case STARTING:
          gst_element_set_state (p.pipeline (), GST_STATE_PLAYING);
          g_usleep (g_random_int_range (0, 5000));
          ASSERT_TRUE (cairn_stop_recording ("rec", NULL, "test"));
          break;
        case READY_THEN_PLAYING:
          ASSERT_TRUE (p.set_state (GST_STATE_READY));
          ASSERT_TRUE (cairn_stop_recording ("rec", NULL, "test"));
          gst_element_set_state (p.pipeline (), GST_STATE_PLAYING);
          break;
        case AT_SWITCHES: {
          ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
          /* Around the switch from block 3 to block 4 (1.0 s): once a frame
           * from up to 40 ms before it is shown. */
          GstClockTime near = secs (0.96) + g_random_int_range (0, 40) * GST_MSECOND;
          ASSERT_TRUE (eventually ([&] { return shown_from (p, near - kFrame); }))
              << describe (p.log ((size_t) 0));
          ASSERT_TRUE (cairn_stop_recording ("rec", NULL, "test"));
          break;
        }
        case PAUSED:
          ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
          /* The stop reaches the element while it stands still. */
          ASSERT_TRUE (stop_recording_and_wait ("rec", NULL, "test"));
          gst_element_set_state (p.pipeline (), GST_STATE_PLAYING);
          break;
        case PLAYING:
          ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
          ASSERT_TRUE (eventually ([&] { return shown_from (p, secs (0.3)); }))
              << describe (p.log ((size_t) 0));
          ASSERT_TRUE (stop_recording_and_wait ("rec", NULL, "test"));
          break;
      }
      ASSERT_TRUE (p.wait_eos (10 * GST_SECOND)) << errors_text (p);
      ASSERT_EQ (p.n_pads (), 2u);
      for (size_t k = 0; k < 2; k++)
        EXPECT_EQ (p.log (k).eos, 1) << k;
      if (r.shown_before > 0) {
        EXPECT_LT (last_of (p.rendered ()), secs (r.shown_before));
      }
      /* NULL ends the element's controller after whatever it still had to
       * do: an error it would post comes before. */
      EXPECT_TRUE (p.set_state (GST_STATE_NULL));
      EXPECT_TRUE (p.errors ().empty ()) << errors_text (p);
    }
  }
}

/* What a playback leaves behind does not shape the next one: a seek's stop
 * ends at NULL and at READY, and a start after an end (READY, then PLAYING)
 * plays the whole recording from its start again — also another recording
 * set while NULL. */
TEST_F (ControlTest, NothingCarriesOverToTheNextPlayback)
{
  std::string v = file ("plain2.mkv");
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "three", v, 3, 2.0));
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "two", v, 2, 2.0));
  struct Row { const char *what; bool with_stop; GstState reset; };
  const Row rows[] = {
    { "stop, NULL", true, GST_STATE_NULL },
    { "stop, READY", true, GST_STATE_READY },
    { "end, READY", false, GST_STATE_READY },
    { "end, NULL", false, GST_STATE_NULL },
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (r.what);
    Watchdog wd (r.what, 30);
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", "three", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    if (r.with_stop) {
      ASSERT_TRUE (seek (p.vantrel (), secs (0.5), (gint64) secs (1.0)));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    }
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ()) << errors_text (p);
    EXPECT_LT (last_of (p.rendered ()), secs (r.with_stop ? 1.0 : 6.0));

    for (const char *rec : { "three", "two" }) {
      SCOPED_TRACE (rec);
      ASSERT_TRUE (p.set_state (r.reset));
      if (r.reset == GST_STATE_NULL)
        g_object_set (p.vantrel (), "recording-id", rec, NULL);
      else if (g_str_equal (rec, "two"))
        continue;      /* the recording id is read at NULL to READY only */
      p.clear_logs ();
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
      ASSERT_TRUE (p.wait_eos ()) << errors_text (p);
      std::vector<GstClockTime> shown = p.rendered ();
      size_t frames = g_str_equal (rec, "three") ? 180 : 120;
      ASSERT_EQ (shown.size (), frames);
      EXPECT_EQ (shown.front (), 0u);
      EXPECT_TRUE (near_time (shown.back () + kFrame, secs (frames / 30.0)));
      EXPECT_EQ (p.log ((size_t) 0).eos, 1);
    }
  }
}

/* Block files that are no Matroska file: a FIFO (whose open() would block),
 * a zero-byte file, garbage, a directory.  set_state never hangs.  As the
 * first block or as "location" the start fails with a resource error from
 * the element first; as a later block, "Could not load file." and then end
 * of stream on every pad. */
TEST_F (ControlTest, BadBlockFiles)
{
  std::string v = file ("plain2.mkv");
  enum Where { FIRST_BLOCK, LATER_BLOCK, LOCATION };
  const char *where_name[] = { "first block", "later block", "location" };
  int n = 0;
  for (BadFile kind : { BadFile::FIFO, BadFile::EMPTY, BadFile::GARBAGE, BadFile::DIRECTORY }) {
    for (Where where : { FIRST_BLOCK, LATER_BLOCK, LOCATION }) {
      SCOPED_TRACE (testing::Message () << bad_file_name (kind) << " as " << where_name[where]);
      std::string rec = "bad" + std::to_string (n++);
      std::string bad = dir->file (rec + ".mkv");
      Watchdog wd (std::string (bad_file_name (kind)) + " as " + where_name[where], 20);
      Player p (false);
      if (where == LOCATION) {
        ASSERT_TRUE (make_bad_file (bad, kind));
        g_object_set (p.vantrel (), "location", bad.c_str (), NULL);
      } else {
        ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", rec, v, 3, 2.0));
        ASSERT_TRUE (replace_block (root.path (), "disk0",
            rec, where == FIRST_BLOCK ? 0 : 1, kind));
        g_object_set (p.vantrel (), "recording-id", rec.c_str (), NULL);
      }
      if (where != LATER_BLOCK) {
        GstStateChangeReturn ret = gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
        if (ret != GST_STATE_CHANGE_FAILURE)
          ret = gst_element_get_state (p.pipeline (), NULL, NULL, scaled (10 * GST_SECOND));
        EXPECT_EQ (ret, GST_STATE_CHANGE_FAILURE);
        GstMessage *msg = p.wait_error (5 * GST_SECOND);
        ASSERT_NE (msg, nullptr) << "no error posted";
        ErrorInfo e = error_info (msg);
        gst_message_unref (msg);
        EXPECT_EQ (e.source, GST_OBJECT_NAME (p.vantrel ())) << e.message;
        EXPECT_TRUE (e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND) ||
            e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ))
            << g_quark_to_string (e.domain) << " " << e.code << ": " << e.message;
      } else {
        /* The bad block may be reached while the pipeline is still on its
         * way to PLAYING (the demuxer reads ahead of the sinks), and a bin
         * reports a child's error as the result of that state change. */
        ASSERT_NE (gst_element_set_state (p.pipeline (), GST_STATE_PLAYING),
            GST_STATE_CHANGE_FAILURE);
        GstMessage *msg = p.wait_error (10 * GST_SECOND);
        ASSERT_NE (msg, nullptr) << "no error posted";
        ErrorInfo e = error_info (msg);
        gst_message_unref (msg);
        EXPECT_EQ (e.source, GST_OBJECT_NAME (p.vantrel ()));
        EXPECT_TRUE (e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ));
        EXPECT_EQ (e.message, "Could not load file.");
        EXPECT_EQ (e.debug.find ("Success"), std::string::npos) << e.debug;
        EXPECT_TRUE (eventually ([&] { return p.log ((size_t) 0).eos == 1; }, 5 * GST_SECOND));
        EXPECT_EQ (p.rendered ().size (), 60u);   /* the first block, whole */
      }
      EXPECT_TRUE (p.set_state (GST_STATE_NULL));
    }
  }
}

/* Properties written and read from another thread while the element goes
 * from NULL to READY and back, which reads them (clean under
 * AddressSanitizer: no value freed while it is copied).  Every start
 * succeeds and takes one whole set of values: its file source reads the
 * file that "location" or the recording named. */
TEST_F (ControlTest, PropertyWritesRacingNullToReady)
{
  std::string v = file ("plain2.mkv");
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", v, 2, 2.0));
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec2", v, 2, 2.0));
  const std::string files[] = { v, block_path (root.path (), "disk0", "rec", 0),
    block_path (root.path (), "disk0", "rec2", 0) };
  Watchdog wd ("property writes racing NULL to READY", 60);
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  ASSERT_NE (e, nullptr);
  g_object_set (e, "recording-id", "rec", NULL);
  std::atomic<bool> stop { false };
  std::thread writer ([&] {
        for (int i = 0; !stop; i++) {
          g_object_set (e, "recording-id", i % 2 ? "rec" : "rec2",
              "disk-id", i % 3 ? "disk0" : NULL,
              "location", i % 5 == 0 ? v.c_str () : NULL, NULL);
          /* Reads race the start's own reads. */
          string_property (e, "recording-id");
          string_property (e, "disk-id");
          string_property (e, "location");
        }
      });
  const int cycles = 300 / sanitizer_factor ();
  int failed = 0;
  std::map<std::string, int> read;
  for (int i = 0; i < cycles; i++) {
    if (gst_element_set_state (e, GST_STATE_READY) != GST_STATE_CHANGE_SUCCESS) {
      failed++;
    } else {
      GstIterator *it = gst_bin_iterate_sources (GST_BIN (e));
      GValue item = G_VALUE_INIT;
      if (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
        read[string_property (GST_ELEMENT (g_value_get_object (&item)), "location")]++;
        g_value_unset (&item);
      } else {
        read["(no source)"]++;
      }
      gst_iterator_free (it);
    }
    EXPECT_EQ (gst_element_set_state (e, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    wd.progress ();
  }
  stop = true;
  writer.join ();
  gst_object_unref (e);
  EXPECT_EQ (failed, 0) << "of " << cycles << " starts failed";
  for (const auto &kv : read)
    EXPECT_NE (std::find (std::begin (files), std::end (files), kv.first), std::end (files))
        << kv.second << " starts read " << kv.first;
}

/* Flushing seeks from several threads at once on the element: every one is
 * carried out (answered TRUE, one after another) and nothing hangs.  The
 * same from the pipeline (which sends each seek upstream from every sink)
 * never hangs either; a pipeline seek that reaches a sink while another
 * thread's flush is on its way down is refused by GStreamer itself (the
 * sink pad is flushing), so those answers are not counted.  The pipeline is
 * sound afterwards. */
TEST_F (ControlTest, ConcurrentFlushingSeeksAreAllCarriedOut)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", file ("av2.mkv"), 3, 2.0));
  for (int threads : { 2, 8 }) {
    for (bool on_pipeline : { false, true }) {
      SCOPED_TRACE (testing::Message () << threads << (on_pipeline ? " on the pipeline" : " on the element"));
      Watchdog wd ("concurrent seeks", 20);
      Player p (true);
      g_object_set (p.vantrel (), "recording-id", "rec", NULL);
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
      const int each = 80 / threads;
      std::atomic<int> refused { 0 };
      std::vector<std::thread> pool;
      for (int t = 0; t < threads; t++)
        pool.emplace_back ([&, t] {
              GRand *r = g_rand_new_with_seed (t + 1);
              for (int i = 0; i < each; i++) {
                GstClockTime target = g_rand_int_range (r, 0, 590) * GST_SECOND / 100;
                gboolean ok = on_pipeline ?
                    gst_element_seek_simple (p.pipeline (), GST_FORMAT_TIME, kAccurate, target) :
                    seek (p.vantrel (), target);
                if (!ok)
                  refused++;
                wd.progress ();
              }
              g_rand_free (r);
            });
      for (auto &th : pool)
        th.join ();
      if (!on_pipeline) {
        EXPECT_EQ (refused.load (), 0) << "of " << threads * each;
      }
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << errors_text (p);
      p.clear_logs ();
      ASSERT_TRUE (seek (p.vantrel (), secs (4.2)));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
      EXPECT_TRUE (near_time (p.first_rendered (0), secs (4.2))) << describe (p.log ((size_t) 0));
      EXPECT_TRUE (near_time (p.first_rendered (1), secs (4.2), secs (0.05))) << describe (p.log (1));
      EXPECT_TRUE (p.errors ().empty ()) << errors_text (p);
    }
  }
}

/* A player's seek while PLAYING (gst_element_seek_simple on the pipeline,
 * as gst-play's arrow keys do): answered TRUE, playback goes on from the
 * target, and positions after it are right. */
TEST_F (ControlTest, SeekSimpleOnThePipelineWhilePlaying)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", file ("av2.mkv"), 3, 2.0));
  Watchdog wd ("seeks in PLAYING", 30);
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] { return shown_from (p, secs (0.2)); }));
  for (double t : { 4.5, 1.0, 3.9, 2.1 }) {
    SCOPED_TRACE (t);
    p.clear_logs ();
    ASSERT_TRUE (gst_element_seek_simple (p.pipeline (), GST_FORMAT_TIME, kAccurate, secs (t)));
    gint64 t0 = g_get_monotonic_time ();
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (eventually ([&] { return p.rendered ().size () >= 5; }, 5 * GST_SECOND));
    EXPECT_TRUE (near_time (p.first_rendered (0), secs (t)));
    /* The position runs on from the target, never ahead of the wall clock. */
    GstClockTime pos = GST_CLOCK_TIME_NONE;
    EXPECT_TRUE (eventually ([&] {
          pos = position (p.pipeline ());
          return GST_CLOCK_TIME_IS_VALID (pos) && pos >= secs (t + 0.2); }, 5 * GST_SECOND))
        << ts (pos);
    GstClockTime elapsed = (GstClockTime) (g_get_monotonic_time () - t0) * 1000;
    EXPECT_LE (pos, secs (t) + elapsed + timing_slack ());
    wd.progress ();
  }
  EXPECT_EQ (p.log ((size_t) 0).late, 0);
  ASSERT_TRUE (p.wait_eos (10 * GST_SECOND)) << errors_text (p);
}

/* A rate holds across block switches, forwards and backwards: positions
 * (recording time) move at the rate over wall time until the end, every
 * segment says the rate, every frame is shown once. */
TEST_F (ControlTest, RatesAcrossBlocks)
{
  for (double rate : { 2.0, 8.0, -2.0 }) {
    SCOPED_TRACE (rate);
    Watchdog wd ("rates", 30);
    const int blocks = (int) (3 * std::fabs (rate));
    std::string rec = "rate" + std::to_string ((int) rate);
    ASSERT_TRUE (write_uniform_recording (root.path (), "disk0",
        rec, file ("plain1.mkv"), blocks, 1.0));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", rec.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    p.clear_logs ();
    ASSERT_TRUE (seek (p.vantrel (), 0, -1, rate));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    std::vector<std::pair<gint64, GstClockTime>> samples;
    gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC * sanitizer_factor ();
    while (p.eos_messages () == 0 && g_get_monotonic_time () < deadline) {
      GstClockTime pos = position (p.pipeline ());
      if (GST_CLOCK_TIME_IS_VALID (pos))
        samples.emplace_back (g_get_monotonic_time (), pos);
      g_usleep (50 * 1000);
      p.drain_bus ();
    }
    ASSERT_GT (p.eos_messages (), 0) << errors_text (p);
    /* From 0.5 s into the recording to 1 s before its end: several block
     * switches, sampled in wall time. */
    std::vector<std::pair<gint64, GstClockTime>> mid;
    for (auto &s : samples)
      if (s.second > secs (0.5) && s.second < secs (blocks - 1))
        mid.push_back (s);
    ASSERT_GE (mid.size (), 4u);
    double wall = (mid.back ().first - mid.front ().first) / 1e6;
    double recorded = ((double) mid.back ().second - (double) mid.front ().second) /
        GST_SECOND;
    EXPECT_GE (std::fabs (recorded), 0.5 * blocks) << "too few block switches sampled";
    EXPECT_NEAR (recorded / wall, rate, 0.15 * std::fabs (rate))
        << recorded << " s in " << wall << " s";
    PadLog l = p.log ((size_t) 0);
    ASSERT_FALSE (l.segments.empty ());
    for (const GstSegment &s : l.segments)
      EXPECT_DOUBLE_EQ (s.rate * s.applied_rate, rate);
    EXPECT_EQ (p.rendered ().size (), (size_t) blocks * 30);
    /* Backwards, the demuxer gives each group of frames in decoding order:
     * without a decoder to turn them round, lateness means nothing. */
    if (rate > 0) {
      EXPECT_EQ (l.late, 0);
    }
  }
}

/* EOS sent to the element (what gst-launch-1.0 -e does on Ctrl-C) ends
 * playback as a stop does: one end of stream per pad, the pipeline's EOS
 * message, long before the recording's end. */
TEST_F (ControlTest, EosEventEndsPlayback)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", file ("av2.mkv"), 3, 2.0));
  for (GstState state : { GST_STATE_PLAYING, GST_STATE_PAUSED }) {
    SCOPED_TRACE (gst_element_state_get_name (state));
    Watchdog wd ("EOS event", 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (state));
    if (state == GST_STATE_PLAYING) {
      ASSERT_TRUE (eventually ([&] { return shown_from (p, secs (0.3)); }));
    }
    EXPECT_TRUE (gst_element_send_event (p.vantrel (), gst_event_new_eos ()));
    if (state == GST_STATE_PAUSED)
      gst_element_set_state (p.pipeline (), GST_STATE_PLAYING);
    ASSERT_TRUE (p.wait_eos (5 * GST_SECOND)) << errors_text (p);
    for (size_t k = 0; k < 2; k++)
      EXPECT_EQ (p.log (k).eos, 1) << k;
    EXPECT_LT (last_of (p.rendered ()), secs (1.5));
    /* NULL ends the element's controller after whatever it still had to
     * do: a second end or an error it would post comes before. */
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_EQ (p.eos_messages (), 1);
    EXPECT_TRUE (p.errors ().empty ()) << errors_text (p);
  }
}

/* playbin on vantrel:///REC over blocks whose resolution changes (same
 * codec): the video goes on after the change, at the new size, through the
 * element's one video pad. */
TEST_F (ControlTest, ResolutionChangeInPlaybinKeepsTheVideoComing)
{
  std::string big = file ("vp8-big.mkv"), small = file ("vp8-small.mkv");
  ASSERT_TRUE (write_recording (root.path (), "disk0", "res",
      { { big, 1 }, { big, 1 }, { small, 1 }, { small, 1 } }));
  Watchdog wd ("playbin with a resolution change", 30);

  struct Seen { std::mutex lock; int frames = 0, small_frames = 0; GstElement *source = nullptr; } seen;
  GstElement *playbin = gst_element_factory_make ("playbin", NULL);
  ASSERT_NE (playbin, nullptr);
  GstElement *vsink = gst_element_factory_make ("fakesink", NULL);
  GstElement *asink = gst_element_factory_make ("fakesink", NULL);
  g_object_set (vsink, "sync", TRUE, "signal-handoffs", TRUE, NULL);
  g_object_set (playbin, "uri", "vantrel:///res", "video-sink", vsink,
      "audio-sink", asink, NULL);
  g_signal_connect (vsink, "handoff", G_CALLBACK (+[] (GstElement *, GstBuffer *,
              GstPad *pad, gpointer data) {
            Seen *s = (Seen *) data;
            GstCaps *caps = gst_pad_get_current_caps (pad);
            gint width = 0;
            if (caps)
              gst_structure_get_int (gst_caps_get_structure (caps, 0), "width", &width);
            std::lock_guard<std::mutex> g (s->lock);
            s->frames++;
            if (width == 160)
              s->small_frames++;
            if (caps)
              gst_caps_unref (caps);
          }), &seen);
  g_signal_connect (playbin, "source-setup", G_CALLBACK (+[] (GstElement *,
              GstElement *source, gpointer data) {
            Seen *s = (Seen *) data;
            std::lock_guard<std::mutex> g (s->lock);
            if (!s->source)
              s->source = (GstElement *) gst_object_ref (source);
          }), &seen);

  gst_element_set_state (playbin, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (playbin);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, scaled (20 * GST_SECOND),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr) << "playbin did not finish";
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR)
    ADD_FAILURE () << error_info (msg).message;
  gst_message_unref (msg);
  {
    std::lock_guard<std::mutex> g (seen.lock);
    EXPECT_GE (seen.frames, 115) << "of 120";
    EXPECT_GE (seen.small_frames, 57) << "of 60 after the change";
    ASSERT_NE (seen.source, nullptr);
    EXPECT_EQ (seen.source->numsrcpads, 1u);
  }
  gst_element_set_state (playbin, GST_STATE_NULL);
  if (seen.source)
    gst_object_unref (seen.source);
  gst_object_unref (bus);
  gst_object_unref (playbin);
}

/* A start that cannot succeed posts an ERROR before it fails, so that a
 * player waiting on its bus ends instead of hanging. */
TEST_F (ControlTest, FailedStartPostsAnError)
{
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "rec", file ("plain2.mkv"), 2, 2.0));
  struct Row { const char *what; const char *uri; const char *recording, *disk; bool not_found; };
  const Row rows[] = {
    { "unknown recording", nullptr, "nosuch", nullptr, true },
    { "unknown disk", nullptr, "rec", "nodisk", true },
    { "neither recording nor location", nullptr, nullptr, nullptr, false },
    { "playbin, unknown recording", "vantrel:///nosuch", nullptr, nullptr, true },
    { "playbin, unknown disk", "vantrel://nodisk/rec", nullptr, nullptr, true },
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (r.what);
    Watchdog wd (r.what, 20);
    GstElement *pipeline;
    if (r.uri) {
      pipeline = gst_element_factory_make ("playbin", NULL);
      g_object_set (pipeline, "uri", r.uri, "video-sink", gst_element_factory_make ("fakesink", NULL),
          "audio-sink", gst_element_factory_make ("fakesink", NULL), NULL);
    } else {
      pipeline = gst_pipeline_new (NULL);
      GstElement *e = gst_element_factory_make ("vantrel", NULL);
      g_object_set (e, "recording-id", r.recording, "disk-id", r.disk, NULL);
      gst_bin_add (GST_BIN (pipeline), e);
    }
    GstStateChangeReturn ret = gst_element_set_state (pipeline, GST_STATE_PAUSED);
    if (ret != GST_STATE_CHANGE_FAILURE)
      ret = gst_element_get_state (pipeline, NULL, NULL, scaled (10 * GST_SECOND));
    EXPECT_EQ (ret, GST_STATE_CHANGE_FAILURE);
    GstBus *bus = gst_element_get_bus (pipeline);
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, scaled (5 * GST_SECOND), GST_MESSAGE_ERROR);
    EXPECT_NE (msg, nullptr) << "no error on the bus";
    if (msg) {
      ErrorInfo e = error_info (msg);
      if (r.not_found) {
        EXPECT_TRUE (e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND))
            << g_quark_to_string (e.domain) << " " << e.code << ": " << e.message;
      }
      gst_message_unref (msg);
    }
    gst_element_set_state (pipeline, GST_STATE_NULL);
    gst_object_unref (bus);
    gst_object_unref (pipeline);
  }
}

/* Running time equals recording time in a gapless recording, whatever the
 * number of blocks: after 1000 blocks of 0.1 s the last frame's running
 * time is its recording time within a frame (no drift of a fraction of a
 * millisecond per block). */
TEST_F (ControlTest, RunningTimeEqualsRecordingTimeOverManyBlocks)
{
  const size_t blocks = 1000 / (size_t) sanitizer_factor ();
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0",
      "many", file ("tenth.mkv"), blocks, 0.1));
  Watchdog wd ("many blocks", 60);
  Player p (false);
  g_object_set (p.vantrel (), "recording-id", "many", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (120 * GST_SECOND)) << errors_text (p);
  PadLog l = p.log ((size_t) 0);
  ASSERT_EQ (l.pts.size (), 3 * blocks);
  GstClockTimeDiff worst = 0;
  size_t worst_at = 0;
  for (size_t i = 0; i < l.pts.size (); i++) {
    GstClockTimeDiff d = GST_CLOCK_DIFF (l.stream_time[i], l.running_time[i]);
    if (std::abs (d) > std::abs (worst)) {
      worst = d;
      worst_at = i;
    }
  }
  EXPECT_LE (std::abs (worst), (GstClockTimeDiff) kFrame)
      << "frame " << worst_at << ": running time " << ts (l.running_time[worst_at])
      << ", recording time " << ts (l.stream_time[worst_at]);
  EXPECT_TRUE (near_time (l.stream_time.back (), secs (blocks * 0.1) - kFrame, GST_MSECOND * 2));
}
