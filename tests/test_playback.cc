/* A recording plays across its blocks as one stream; a file replays. */
#include "harness.h"

#include <algorithm>
#include <cmath>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;

/* Every buffer's stream time is frame i at i/30 s (within a millisecond),
 * running from 0 across every block. */
::testing::AssertionResult
continuous_frames (const PadLog &log, size_t expected, GstClockTime first = 0)
{
  if (log.stream_time.size () != expected)
    return ::testing::AssertionFailure () << log.stream_time.size ()
        << " frames, expected " << expected;
  for (size_t i = 0; i < expected; i++) {
    GstClockTime want = first + gst_util_uint64_scale (i, GST_SECOND, 30);
    GstClockTime got = log.stream_time[i];
    if (!GST_CLOCK_TIME_IS_VALID (got) ||
        (got > want ? got - want : want - got) > GST_MSECOND)
      return ::testing::AssertionFailure () << "frame " << i << " at "
          << ts (got) << ", expected " << ts (want);
  }
  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
running_time_grows (const PadLog &log)
{
  for (size_t i = 1; i < log.running_time.size (); i++)
    if (!(log.running_time[i] > log.running_time[i - 1]))
      return ::testing::AssertionFailure () << "at " << i << ": "
          << ts (log.running_time[i - 1]) << " then "
          << ts (log.running_time[i]);
  return ::testing::AssertionSuccess ();
}

/* The largest wall-clock gap between consecutive buffers, beyond the
 * frame interval, at the given buffer indices (the first buffer of each
 * later file). */
gint64
largest_stall_us (const PadLog &log, const std::vector<size_t> &at)
{
  gint64 worst = 0;
  for (size_t i : at) {
    if (i == 0 || i >= log.arrival_us.size ())
      continue;
    gint64 gap = log.arrival_us[i] - log.arrival_us[i - 1] -
        (gint64) (kFrame / 1000);
    worst = std::max (worst, gap);
  }
  return worst;
}

class PlaybackTest : public ::testing::Test {
protected:
  TempDir dir;
  CairnRoot root;
};

}  // namespace

TEST_F (PlaybackTest, RecordingPlaysAsOneContinuousStream)
{
  struct Case { const char *name; bool audio; };
  for (Case c : { Case { "video", false }, Case { "av", true } }) {
    SCOPED_TRACE (c.name);
    std::vector<std::string> extra;
    if (c.audio)
      extra.push_back ("--audio");
    ASSERT_EQ (run_recorder (root.path (), "disk0", c.name, 5, 1.0, extra), 0);

    Player p (false);
    g_object_set (p.vantrel (), "recording-id", c.name, NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());
    EXPECT_EQ (p.eos_messages (), 1);
    EXPECT_EQ (p.pad_added_count (), c.audio ? 2 : 1);
    EXPECT_EQ (p.no_more_pads_count (), 5);
    /* One stream start for the whole playback (the pipeline posts it once
     * every sink has its stream). */
    EXPECT_EQ (p.stream_start_messages (), 1);

    PadLog video = p.log ("media_00");
    EXPECT_TRUE (continuous_frames (video, 150));
    EXPECT_EQ (video.eos, 1);
    EXPECT_EQ (video.stream_starts, 1);
    EXPECT_EQ (video.caps_events, 1);
    if (c.audio) {
      PadLog audio = p.log ("media_01");
      EXPECT_EQ (audio.eos, 1);
      EXPECT_EQ (audio.stream_starts, 1);
      /* In order (two Vorbis packets may share a timestamp). */
      for (size_t i = 1; i < audio.stream_time.size (); i++) {
        if (GST_CLOCK_TIME_IS_VALID (audio.stream_time[i])) {
          ASSERT_GE (audio.stream_time[i], audio.stream_time[i - 1]) << i;
        }
      }
      ASSERT_FALSE (audio.stream_time.empty ());
      EXPECT_GT (audio.stream_time.back (), secs (4.9));
    }
    /* Segments say recording time: block k's segment time is k s. */
    ASSERT_EQ (video.segments.size (), 5u);
    for (size_t k = 0; k < 5; k++)
      EXPECT_NEAR ((double) video.segments[k].time, (double) secs (k),
          (double) GST_MSECOND) << k;
  }
}

TEST_F (PlaybackTest, ClockSyncedPlaybackHasNoLateBufferAndNoStall)
{
  ASSERT_EQ (run_recorder (root.path (), "disk0", "rec", 4, 0.5, { "--audio" }), 0);
  MkvParams params;
  params.seconds = 0.5;
  ASSERT_TRUE (make_mkv (dir.file ("half.mkv"), params));

  struct Case { const char *name; bool replays; };
  for (Case c : { Case { "recording", false }, Case { "replays", true } }) {
    SCOPED_TRACE (c.name);
    Player p (true);
    if (c.replays)
      g_object_set (p.vantrel (), "location", dir.file ("half.mkv").c_str (),
          "num-replays", 3, NULL);
    else
      g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());

    PadLog video = p.log ("media_00");
    if (!c.replays) {
      EXPECT_TRUE (continuous_frames (video, 60));
    }
    ASSERT_EQ (video.pts.size (), 60u);
    EXPECT_EQ (video.late, 0);
    EXPECT_TRUE (running_time_grows (video));
    /* Running time runs on across files as the frames do: the next file
     * starts where the data of the last one ended, which for a stream
     * beside audio may be a fraction of an audio packet later. */
    EXPECT_EQ (video.running_time[0], 0u);
    for (size_t i = 1; i < 60; i++) {
      GstClockTime step = video.running_time[i] - video.running_time[i - 1];
      EXPECT_GE (step + GST_MSECOND, kFrame) << i;
      EXPECT_LE (step, kFrame + 5 * GST_MSECOND) << i;
    }
    gint64 stall = largest_stall_us (video, { 15, 30, 45 });
    EXPECT_LT (stall, (gint64) (std::max (kFrame, timing_slack ()) / 1000))
        << "stall " << stall << " us";
  }
}

/* A natural block switch while PAUSED: the first block is one frame long,
 * so the demuxer reaches its end during preroll.  The switch completes, the
 * first block's frame is not lost, and PLAYING plays on into the next
 * blocks without a jump in running time. */
TEST_F (PlaybackTest, BlockSwitchInPausedPrerollsAndPlaysOn)
{
  MkvParams one;
  one.seconds = 1.0 / 30;
  ASSERT_TRUE (make_mkv (dir.file ("one.mkv"), one));
  MkvParams sec;
  ASSERT_TRUE (make_mkv (dir.file ("sec.mkv"), sec));
  ASSERT_TRUE (write_recording (root.path (), "disk0", "rec", {
        { dir.file ("one.mkv"), 1.0 / 30 }, { dir.file ("sec.mkv"), 1.0 },
        { dir.file ("sec.mkv"), 1.0 } }));

  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  /* The second block was loaded while PAUSED. */
  ASSERT_TRUE (eventually ([&] { return p.no_more_pads_count () >= 2; }));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  PadLog video = p.log ("media_00");
  EXPECT_TRUE (continuous_frames (video, 61));
  EXPECT_TRUE (running_time_grows (video));
  EXPECT_EQ (video.flush_stop, 0);
  EXPECT_EQ (video.late, 0);
  EXPECT_EQ (video.eos, 1);
}

/* A gap between blocks shows in stream time (recording time) but not in
 * running time: the sinks do not wait through it. */
TEST_F (PlaybackTest, GapBetweenBlocksSkipsInRunningTime)
{
  MkvParams params;
  params.seconds = 0.5;
  ASSERT_TRUE (make_mkv (dir.file ("b.mkv"), params));
  ASSERT_TRUE (write_recording (root.path (), "disk0", "gap", {
        { dir.file ("b.mkv"), 0.5 }, { dir.file ("b.mkv"), 0.5, 2.0 } }));

  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "gap", NULL);
  gint64 t0 = g_get_monotonic_time ();
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  EXPECT_LT (g_get_monotonic_time () - t0, 2 * G_USEC_PER_SEC * sanitizer_factor ());
  PadLog video = p.log ("media_00");
  ASSERT_EQ (video.pts.size (), 30u);
  EXPECT_NEAR ((double) video.stream_time[15], (double) secs (2.5), (double) GST_MSECOND);
  EXPECT_NEAR ((double) video.running_time[15], (double) secs (0.5), (double) GST_MSECOND);
  EXPECT_EQ (video.late, 0);
}

/* A later block with another resolution (same codec) continues on the same
 * ghost pad with a new CAPS event; a block of another codec gets a new
 * ghost pad with the next number, and the old stream gets no more data.  At
 * the end every ghost pad gets end-of-stream, the unfed one too, so the
 * pipeline ends. */
TEST_F (PlaybackTest, CapsChangeKeepsThePadAnotherCodecAddsAStream)
{
  MkvParams big;
  big.seconds = 0.5;
  ASSERT_TRUE (make_mkv (dir.file ("big.mkv"), big));
  MkvParams small = big;
  small.width = 160;
  small.height = 120;
  ASSERT_TRUE (make_mkv (dir.file ("small.mkv"), small));
  CameraParams h264;
  h264.codec = Codec::H264;
  h264.seconds = 0.5;
  ASSERT_TRUE (make_camera_mkv (dir.file ("h264.mkv"), h264));
  ASSERT_TRUE (write_recording (root.path (), "disk0", "res", {
        { dir.file ("big.mkv"), 0.5 }, { dir.file ("big.mkv"), 0.5 },
        { dir.file ("small.mkv"), 0.5 }, { dir.file ("h264.mkv"), 0.5 } }));

  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "res", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  EXPECT_EQ (p.pad_names (), (std::vector<std::string> { "media_00", "media_01" }));
  PadLog vp8 = p.log ("media_00");
  PadLog other = p.log ("media_01");
  EXPECT_TRUE (continuous_frames (vp8, 45));
  EXPECT_EQ (vp8.caps_events, 2);
  EXPECT_EQ (vp8.stream_starts, 1);
  EXPECT_TRUE (continuous_frames (other, 15, secs (1.5)));
  EXPECT_EQ (vp8.eos, 1);
  EXPECT_EQ (other.eos, 1);
  EXPECT_EQ (vp8.late, 0);
  EXPECT_EQ (other.late, 0);
}

/* A later block that cannot be loaded (missing, garbage, zero bytes):
 * "Could not load file." from the element, then end-of-stream on every
 * stream; the earlier blocks were played whole.  The first block is longer
 * than the element's queues hold, so the bad one is reached while the
 * pipeline plays (an error on the way to PLAYING would end the state
 * change, and prerolled sinks in PAUSED take no end-of-stream). */
TEST_F (PlaybackTest, MissingAndBadLaterBlocksAreReported)
{
  MkvParams params;
  params.seconds = 2.0;
  params.audio = true;
  ASSERT_TRUE (make_mkv (dir.file ("a.mkv"), params));
  params.seconds = 0.5;
  ASSERT_TRUE (make_mkv (dir.file ("b.mkv"), params));
  g_file_set_contents (dir.file ("garbage.mkv").c_str (),
      "no matroska here, just some words to fill a block file", -1, NULL);
  g_file_set_contents (dir.file ("empty.mkv").c_str (), "", 0, NULL);
  for (const char *bad : { "", "garbage.mkv", "empty.mkv" }) {
    SCOPED_TRACE (*bad ? bad : "missing");
    std::string rec = *bad ? bad : "missing";
    ASSERT_TRUE (write_recording (root.path (), "disk0", rec, {
          { dir.file ("a.mkv"), 2.0 }, { *bad ? dir.file (bad) : "", 0.5 },
          { dir.file ("b.mkv"), 0.5 } }));
    Watchdog wd (rec, 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", rec.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    GstMessage *msg = p.wait_error (10 * GST_SECOND);
    ASSERT_NE (msg, nullptr);
    ErrorInfo e = error_info (msg);
    gst_message_unref (msg);
    EXPECT_EQ (e.source, GST_OBJECT_NAME (p.vantrel ()));
    EXPECT_TRUE (e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ));
    EXPECT_EQ (e.message, "Could not load file.");
    /* Playback ends: every stream gets end-of-stream. */
    ASSERT_TRUE (eventually ([&] {
          return p.log ("media_00").eos == 1 && p.log ("media_01").eos == 1; }));
    EXPECT_EQ (p.log ("media_00").pts.size (), 60u);
    /* NULL stops the controller and every child: whatever else they would
     * post is on the bus by then. */
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_EQ (p.errors ().size (), 1u) << "only the element's own error";
  }
}

TEST_F (PlaybackTest, ReplaysPlayTheFileAgainAndEndOnce)
{
  MkvParams params;
  params.seconds = 0.5;
  ASSERT_TRUE (make_mkv (dir.file ("f.mkv"), params));

  for (int replays : { 0, 2 }) {
    SCOPED_TRACE (replays);
    Player p (false);
    g_object_set (p.vantrel (), "location", dir.file ("f.mkv").c_str (),
        "num-replays", replays, NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());
    PadLog video = p.log ("media_00");
    EXPECT_EQ (video.pts.size (), 15u * (replays + 1));
    EXPECT_EQ (video.eos, 1);
    EXPECT_EQ (p.eos_messages (), 1);
    EXPECT_EQ (p.no_more_pads_count (), replays + 1);
    EXPECT_TRUE (running_time_grows (video));
    /* A file keeps its own time: each play starts at stream time 0. */
    EXPECT_EQ (video.stream_time[0], 0u);
    EXPECT_NEAR ((double) video.stream_time.back (), (double) (14 * kFrame),
        (double) GST_MSECOND);
    gint n;
    g_object_get (p.vantrel (), "num-replays", &n, NULL);
    EXPECT_EQ (n, replays);

    /* Replays used up: a restart plays the file once. */
    if (replays) {
      ASSERT_TRUE (p.set_state (GST_STATE_READY));
      p.clear_logs ();
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
      ASSERT_TRUE (p.wait_eos ());
      EXPECT_EQ (p.log ("media_00").pts.size (), 15u);
    }
  }
}

/* NULL comes at any moment of a playback of one-frame blocks, mostly
 * while the controller loads the next block: the teardown waits for it,
 * nothing touches the torn-down chain (clean under AddressSanitizer), and
 * every NULL succeeds. */
TEST_F (PlaybackTest, NullWhileTheControllerSwitchesBlocks)
{
  MkvParams one;
  one.seconds = 1.0 / 30;
  ASSERT_TRUE (make_mkv (dir.file ("one.mkv"), one));
  std::vector<BlockSpec> blocks (40, BlockSpec { dir.file ("one.mkv"), 1.0 / 30 });
  ASSERT_TRUE (write_recording (root.path (), "disk0", "tiny", blocks));

  for (int i = 0; i < 40; i++) {
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", "tiny", NULL);
    gst_element_set_state (p.pipeline (), GST_STATE_PLAYING);
    g_usleep (g_random_int_range (0, 20000));
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* A recording made after 2038 (beyond 32-bit seconds), kept in either
 * index format: it plays end to end and a seek into its last block lands
 * there, in recording time. */
TEST_F (PlaybackTest, RecordingsAfter2038PlayEndToEnd)
{
  for (const char *format : { "db", "ini" }) {
    SCOPED_TRACE (format);
    std::string rec = std::string ("y2040-") + format;
    ASSERT_EQ (run_recorder (root.path (), "disk0", rec, 3, 1.0,
            { "--start", "2040-06-01T00:00:00Z", "--format", format }), 0);
    Watchdog wd (rec, 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", rec.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    gint64 duration = -1;
    ASSERT_TRUE (gst_element_query_duration (p.pipeline (), GST_FORMAT_TIME, &duration));
    EXPECT_EQ (duration, (gint64) (3 * GST_SECOND));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
    std::vector<GstClockTime> shown = p.rendered ();
    ASSERT_EQ (shown.size (), 90u);
    EXPECT_EQ (shown.front (), 0u);
    EXPECT_NEAR ((double) shown.back (), 89.0 * GST_SECOND / 30, GST_MSECOND);
    /* Into the last block, after the end. */
    p.clear_logs ();
    ASSERT_TRUE (gst_element_seek_simple (p.pipeline (), GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            2500 * GST_MSECOND));
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
    shown = p.rendered ();
    ASSERT_FALSE (shown.empty ());
    EXPECT_NEAR ((double) shown.front (), 2.5 * GST_SECOND, GST_SECOND / 30);
    /* Frames 75 to 89, and the one before that reaches into the segment
     * (times in milliseconds). */
    EXPECT_NEAR ((double) shown.size (), 15.5, 0.5);
    p.drain_bus ();
    EXPECT_TRUE (p.errors ().empty ());
  }
}
