/* Trick modes as people review footage: backwards across blocks, key
 * frames only at 8x and 64x (forwards and backwards), and rate changes
 * without a flush.  Every case runs through gst_element_seek on the
 * pipeline (which reaches the element once per ghost pad) into clock-synced
 * sinks, on blocks written by ordinary encoders. */
#include "harness.h"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;

const GstSeekFlags kKeyUnits = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
    GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS);

/* A TIME seek on the pipeline; stop -1 is none. */
bool
seek (Player &p, gdouble rate, GstClockTime start, gint64 stop,
    GstSeekFlags flags = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE))
{
  return gst_element_seek (p.pipeline (), rate, GST_FORMAT_TIME, flags,
      GST_SEEK_TYPE_SET, (gint64) start, GST_SEEK_TYPE_SET, stop);
}

GstClockTime
position (Player &p)
{
  gint64 pos = -1;
  if (!gst_element_query_position (p.pipeline (), GST_FORMAT_TIME, &pos))
    return GST_CLOCK_TIME_NONE;
  return (GstClockTime) pos;
}

/* The frame index (at 30 fps) of a stream time. */
long
frame_of (GstClockTime t)
{
  return std::lround ((double) t / (double) kFrame);
}

/* The frames of the video pad since the last flush that start inside
 * their segment, as frame indexes in arrival order (a key frame before the
 * segment, there only for decoding, is none of them). */
std::vector<long>
rendered_frames (Player &p)
{
  PadLog v = p.log ((size_t) 0);
  std::vector<long> frames;
  for (size_t i = v.after_flush; i < v.pts.size (); i++)
    if (v.in_segment[i] && v.shown_from[i] == v.stream_time[i])
      frames.push_back (frame_of (v.stream_time[i]));
  return frames;
}

std::string
show (const std::vector<long> &v)
{
  std::string s;
  for (size_t i = 0; i < v.size () && i < 400; i++)
    s += std::to_string (v[i]) + " ";
  return s;
}

/* Whether every frame of [first, last] came exactly once. */
::testing::AssertionResult
each_frame_once (const std::vector<long> &frames, long first, long last)
{
  std::vector<long> sorted = frames;
  std::sort (sorted.begin (), sorted.end ());
  std::vector<long> want;
  for (long f = first; f <= last; f++)
    want.push_back (f);
  if (sorted == want)
    return ::testing::AssertionSuccess ();
  std::set<long> seen;
  std::string dup, missing;
  for (long f : sorted) {
    if (!seen.insert (f).second)
      dup += std::to_string (f) + " ";
  }
  for (long f : want)
    if (!seen.count (f))
      missing += std::to_string (f) + " ";
  return ::testing::AssertionFailure () << "frames " << first << ".." << last
      << ": missing [" << missing << "] twice [" << dup << "] outside ["
      << (sorted.empty () || (sorted.front () >= first && sorted.back () <= last)
          ? "" : std::to_string (sorted.front ()) + ".." + std::to_string (sorted.back ()))
      << "]; got " << show (frames);
}

/* Whether the frames come block by block from the last block to the first:
 * the block of each frame (blocks of `per_block` frames) never rises. */
::testing::AssertionResult
blocks_last_first (const std::vector<long> &frames, long per_block)
{
  for (size_t i = 1; i < frames.size (); i++)
    if (frames[i] / per_block > frames[i - 1] / per_block)
      return ::testing::AssertionFailure () << "frame " << frames[i]
          << " after " << frames[i - 1] << ": " << show (frames);
  return ::testing::AssertionSuccess ();
}

/* Whether a frame after `frame` has been shown. */
bool
shown_beyond (Player &p, long frame)
{
  std::vector<long> frames = rendered_frames (p);
  return !frames.empty () && frames.back () > frame;
}

class TrickTest : public ::testing::Test {
protected:
  TempDir dir;
  CairnRoot root;

  /* A recording of n blocks of the given length (2 s unless told) of one
   * camera file. */
  ::testing::AssertionResult camera_recording (const std::string &rec,
      Codec codec, size_t n, double seconds = 2.0,
      AudioCodec audio = AudioCodec::NONE)
  {
    CameraParams c;
    c.codec = codec;
    c.seconds = seconds;
    c.key_int = 12;
    c.audio = audio;
    std::string file = dir.file (rec + ".mkv");
    ::testing::AssertionResult made = make_camera_mkv (file, c);
    if (!made)
      return made;
    return write_uniform_recording (root.path (), "disk0", rec, file, n, seconds);
  }
};

struct Fixture {
  const char *name;
  Codec codec;
  AudioCodec audio;
};

const Fixture kFixtures[] = {
  { "vp8", Codec::VP8_TAGGED, AudioCodec::NONE },
  { "h264", Codec::H264, AudioCodec::NONE },
  { "h264-bframes", Codec::H264_BFRAMES, AudioCodec::NONE },
  { "h264-opus", Codec::H264, AudioCodec::OPUS },
};

}  // namespace

/* Backwards from the end of the recording and from inside a block, to the
 * start of the recording or of a seek inside another block: every frame of
 * the range once, the blocks last first, positions and segments in
 * recording time, and end-of-stream at the seek's start. */
TEST_F (TrickTest, BackwardsAcrossBlocks)
{
  for (const Fixture &f : kFixtures) {
    SCOPED_TRACE (f.name);
    ASSERT_TRUE (camera_recording (f.name, f.codec, 3, 1.0, f.audio));
    struct Case {
      GstClockTime start;
      gint64 stop;
      long first, last;           /* frames shown */
    } cases[] = {
      { 0, -1, 0, 89 },                                  /* whole recording */
      { secs (0.5), (gint64) secs (2.5), 15, 74 },       /* mid-block to mid-block */
    };
    for (const Case &c : cases) {
      SCOPED_TRACE (testing::Message () << "from " << c.stop << " back to " << ts (c.start));
      Watchdog wd (std::string ("backwards ") + f.name, 30);
      Player p (true);
      g_object_set (p.vantrel (), "recording-id", f.name, NULL);
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
      ASSERT_TRUE (seek (p, -1.0, c.start, c.stop));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
      GstClockTime pos0 = position (p);
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
      ASSERT_TRUE (p.wait_eos (20 * GST_SECOND)) << "no end";
      std::vector<long> frames = rendered_frames (p);
      EXPECT_TRUE (each_frame_once (frames, c.first, c.last));
      EXPECT_TRUE (blocks_last_first (frames, 30));
      /* Where playback starts, in recording time. */
      EXPECT_LE (frame_of (pos0), c.last + 1) << ts (pos0);
      EXPECT_GE (frame_of (pos0), c.last - 12) << ts (pos0);
      PadLog v = p.log ((size_t) 0);
      EXPECT_EQ (v.eos, 1);
      EXPECT_EQ (v.stream_starts, 1);
      ASSERT_FALSE (v.segments.empty ());
      EXPECT_LT (v.segments.back ().rate, 0.0);
      /* Running time runs on across the blocks, backwards in recording
       * time: a frame at recording time t is due at (from - t), with no
       * drift at any block switch. */
      GstClockTime from = c.stop < 0 ? secs (3.0) : (GstClockTime) c.stop;
      int off = 0;
      for (size_t i = v.after_flush; i < v.pts.size (); i++) {
        if (!v.in_segment[i] || v.shown_from[i] != v.stream_time[i])
          continue;
        GstClockTime want = from - v.stream_time[i];
        GstClockTime got = v.running_time[i];
        if (!GST_CLOCK_TIME_IS_VALID (got) ||
            (got > want ? got - want : want - got) > 2 * GST_MSECOND) {
          off++;
          ADD_FAILURE () << "frame at " << ts (v.stream_time[i]) << " due at "
              << ts (got) << ", not " << ts (want);
        }
      }
      EXPECT_EQ (off, 0) << "frames off their running time";
      if (f.audio != AudioCodec::NONE) {
        PadLog a = p.log ((size_t) 1);
        EXPECT_EQ (a.eos, 1);
      }
    }
  }
}

/* Key frames only, at 8x and 64x forwards and at 8x backwards: nothing but
 * key frames reaches the sinks, in the direction of the rate, the whole
 * range is covered, and at 8x the position advances at the rate over wall
 * time with a sink that syncs to the clock. */
TEST_F (TrickTest, KeyUnitsAtHighRates)
{
  ASSERT_TRUE (camera_recording ("keys", Codec::H264, 8, 2.0));     /* 16 s, a key frame every 12 */
  struct Case {
    double rate;
  } cases[] = { { 8.0 }, { 64.0 }, { -8.0 } };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.rate);
    Watchdog wd ("key units", 40);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "keys", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (seek (p, c.rate, 0, -1, kKeyUnits));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    gint64 t0 = g_get_monotonic_time ();
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    std::vector<std::pair<gint64, GstClockTime>> samples;
    if (c.rate == 8.0) {
      for (int i = 0; i < 10; i++) {
        g_usleep (100 * 1000);
        samples.emplace_back (g_get_monotonic_time (), position (p));
      }
    }
    ASSERT_TRUE (p.wait_eos (20 * GST_SECOND));
    double wall = (g_get_monotonic_time () - t0) / 1e6;
    std::vector<long> frames = rendered_frames (p);
    PadLog v = p.log ((size_t) 0);
    ASSERT_FALSE (frames.empty ());
    for (size_t i = 0; i < v.key.size (); i++)
      EXPECT_TRUE (v.key[i]) << "a delta frame at " << ts (v.stream_time[i]);
    /* Key frames every 12 frames: of 16 s, 40 key frames. */
    EXPECT_GE (frames.size (), 30u) << show (frames);
    EXPECT_LE (frames.size (), 41u) << show (frames);
    if (c.rate > 0) {
      EXPECT_TRUE (std::is_sorted (frames.begin (), frames.end ())) << show (frames);
      EXPECT_GE (frames.back (), 16 * 30 - 24);
    } else {
      EXPECT_TRUE (blocks_last_first (frames, 60));
      EXPECT_LE (*std::min_element (frames.begin (), frames.end ()), 12);
    }
    EXPECT_LT (wall, 16.0 / std::fabs (c.rate) + 1.5 * sanitizer_factor ())
        << "the sink did not keep up";
    if (c.rate == 8.0) {
      /* Over the middle of the run: 8 s of recording per second. */
      auto a = samples[2], b = samples[7];
      ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (a.second) && GST_CLOCK_TIME_IS_VALID (b.second));
      double speed = ((double) b.second - (double) a.second) / GST_SECOND /
          ((b.first - a.first) / 1e6);
      EXPECT_GT (speed, 5.0);
      EXPECT_LT (speed, 11.0);
    }
  }
}

/* A key-unit seek snaps to the key frame at or before the target
 * (SNAP_BEFORE) or after it (SNAP_AFTER), also across a block boundary:
 * the first frame shown. */
TEST_F (TrickTest, KeyUnitSeekSnapsAcrossBlocks)
{
  /* The demuxer's index of these blocks knows key frames 0 and 24 of each
   * block's 30. */
  ASSERT_TRUE (camera_recording ("snap", Codec::H264, 3, 1.0));
  struct Case {
    GstSeekFlags snap;
    GstClockTime target;
    long want;
  } cases[] = {
    { GST_SEEK_FLAG_SNAP_BEFORE, 35 * kFrame, 30 },   /* block 1, key at its start */
    { GST_SEEK_FLAG_SNAP_AFTER, 5 * kFrame, 24 },     /* inside block 0 */
    { GST_SEEK_FLAG_SNAP_AFTER, 26 * kFrame, 30 },    /* after the last key of block 0 */
    { GST_SEEK_FLAG_SNAP_AFTER, 56 * kFrame, 60 },    /* the same from block 1 */
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (testing::Message () << ts (c.target));
    Watchdog wd ("key unit seek", 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "snap", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (seek (p, 1.0, c.target, -1, (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
                GST_SEEK_FLAG_KEY_UNIT | c.snap)));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (eventually ([&] { return !rendered_frames (p).empty (); },
            5 * GST_SECOND));
    std::vector<long> frames = rendered_frames (p);
    EXPECT_EQ (frames.front (), c.want) << show (frames);
  }
}

/* A rate change without a flush while playing, as players send for their
 * +/- keys: taken where no block switch follows (a single file, the last
 * block), applied at once with every frame still shown once; refused with
 * FALSE before a switch (the sinks would time the next block wrongly) and
 * for a change of direction, and then nothing changes. */
TEST_F (TrickTest, InstantRateChange)
{
  auto instant = [] (Player &p, double rate) {
    return gst_element_seek (p.pipeline (), rate, GST_FORMAT_TIME,
        GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
        GST_SEEK_TYPE_NONE, 0);
  };
  auto speed_over = [] (Player &p, gint64 us) {
    gint64 w0 = g_get_monotonic_time ();
    GstClockTime p0 = position (p);
    g_usleep (us);
    gint64 w1 = g_get_monotonic_time ();
    GstClockTime p1 = position (p);
    if (!GST_CLOCK_TIME_IS_VALID (p0) || !GST_CLOCK_TIME_IS_VALID (p1))
      return -1.0;
    return ((double) p1 - (double) p0) / GST_SECOND / ((w1 - w0) / 1e6);
  };

  {
    SCOPED_TRACE ("before a block switch");
    ASSERT_TRUE (camera_recording ("instant", Codec::VP8_TAGGED, 3, 1.0));
    Watchdog wd ("instant rate change refused", 20);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "instant", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (eventually ([&] { return shown_beyond (p, 6); }));
    EXPECT_FALSE (instant (p, 2.0));
    EXPECT_FALSE (instant (p, -1.0));
    double speed = speed_over (p, 500 * 1000);
    EXPECT_GT (speed, 0.7);
    EXPECT_LT (speed, 1.3);
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
    EXPECT_TRUE (each_frame_once (rendered_frames (p), 0, 89));
  }
  {
    SCOPED_TRACE ("a single file");
    CameraParams c;
    c.codec = Codec::VP8_TAGGED;
    c.seconds = 3.0;
    std::string file = dir.file ("long.mkv");
    ASSERT_TRUE (make_camera_mkv (file, c));
    Watchdog wd ("instant rate change", 20);
    Player p (true);
    g_object_set (p.vantrel (), "location", file.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (eventually ([&] { return shown_beyond (p, 9); }));
    EXPECT_FALSE (instant (p, -1.0));
    ASSERT_TRUE (instant (p, 2.0));
    /* The sinks take the new rate from the event that the demuxer sends
     * down. */
    ASSERT_TRUE (eventually ([&] { return p.log ((size_t) 0).instant_rate_changes > 0; }));
    double speed = speed_over (p, 600 * 1000);
    EXPECT_GT (speed, 1.6);
    EXPECT_LT (speed, 2.4);
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
    EXPECT_TRUE (each_frame_once (rendered_frames (p), 0, 89));
    EXPECT_EQ (p.log ((size_t) 0).flush_start, 0);
  }
}

/* Backwards in a single file, as the demuxer does it within the file. */
TEST_F (TrickTest, BackwardsInLocationMode)
{
  CameraParams c;
  c.codec = Codec::H264;
  c.seconds = 1.0;
  c.key_int = 12;
  std::string file = dir.file ("one.mkv");
  ASSERT_TRUE (make_camera_mkv (file, c));
  Watchdog wd ("backwards in a file", 30);
  Player p (true);
  g_object_set (p.vantrel (), "location", file.c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (seek (p, -1.0, 0, -1));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
  std::vector<long> frames = rendered_frames (p);
  EXPECT_TRUE (each_frame_once (frames, 0, 29));

  /* The order is the demuxer's own, on the same file. */
  GstElement *bare = gst_parse_launch ("filesrc name=src ! matroskademux ! "
      "fakesink name=sink sync=true", NULL);
  ASSERT_NE (bare, nullptr);
  GstElement *src = gst_bin_get_by_name (GST_BIN (bare), "src");
  g_object_set (src, "location", file.c_str (), NULL);
  gst_object_unref (src);
  GstElement *sink = gst_bin_get_by_name (GST_BIN (bare), "sink");
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  struct Seen { std::mutex m; std::vector<long> frames; GstSegment seg; } seen;
  gst_segment_init (&seen.seg, GST_FORMAT_TIME);
  gst_pad_add_probe (sinkpad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      [] (GstPad *, GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        Seen *s = (Seen *) data;
        std::lock_guard<std::mutex> g (s->m);
        if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
          GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
          guint64 cs, ce;
          GstClockTime end = GST_BUFFER_DURATION_IS_VALID (b) ?
              GST_BUFFER_PTS (b) + GST_BUFFER_DURATION (b) : GST_CLOCK_TIME_NONE;
          if (gst_segment_clip (&s->seg, GST_FORMAT_TIME, GST_BUFFER_PTS (b), end,
                  &cs, &ce) && cs == GST_BUFFER_PTS (b))
            s->frames.push_back (frame_of (gst_segment_to_stream_time (&s->seg,
                        GST_FORMAT_TIME, GST_BUFFER_PTS (b))));
        } else if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_SEGMENT) {
          const GstSegment *seg;
          gst_event_parse_segment (GST_PAD_PROBE_INFO_EVENT (info), &seg);
          gst_segment_copy_into (seg, &s->seg);
        } else if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_FLUSH_STOP) {
          s->frames.clear ();
        }
        return GST_PAD_PROBE_OK;
      }, &seen, NULL);
  gst_object_unref (sinkpad);
  gst_object_unref (sink);
  gst_element_set_state (bare, GST_STATE_PAUSED);
  ASSERT_EQ (gst_element_get_state (bare, NULL, NULL, scaled (10 * GST_SECOND)),
      GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (gst_element_seek (bare, -1.0, GST_FORMAT_TIME, (GstSeekFlags)
          (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET, 0,
          GST_SEEK_TYPE_SET, -1));
  gst_element_set_state (bare, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (bare);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, scaled (10 * GST_SECOND),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr);
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (bare, GST_STATE_NULL);
  gst_object_unref (bare);
  EXPECT_EQ (frames, seen.frames) << show (frames) << "| " << show (seen.frames);
}
