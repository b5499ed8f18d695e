/* The position after an accurate seek, on every kind of block file: within
 * one frame of the target, as the bare demuxer answers on the same file,
 * and the first frame a sink shows is the target's.  Camera files have a
 * key frame every 2 s, so a target between two key frames makes the
 * demuxer start at the key frame before it: that frame ends inside the
 * segment (or before it) and must not push the answer ahead. */
#include "harness.h"

#include <cmath>

using namespace vt;

namespace {

constexpr int kFps = 30;
constexpr GstClockTime kFrame = GST_SECOND / kFps;

struct FileKind {
  const char *name;
  bool recorder;                  /* made by cairn-record, not a camera */
  Codec codec;
  AudioCodec audio;
};

const FileKind kFileKinds[] = {
  { "recorder", true, Codec::VP8_TAGGED, AudioCodec::NONE },
  { "h264", false, Codec::H264, AudioCodec::NONE },
  { "h264-bframes", false, Codec::H264_BFRAMES, AudioCodec::NONE },
  { "vp8-tagged", false, Codec::VP8_TAGGED, AudioCodec::NONE },
  { "vp8-opus", false, Codec::VP8_TAGGED, AudioCodec::OPUS },
};

struct SeekKind {
  const char *name;
  bool playing;
  double rate;
};

const SeekKind kSeekKinds[] = {
  { "paused", false, 1.0 },
  { "paused-rate-2", false, 2.0 },
  { "paused-rate-0.5", false, 0.5 },
  { "playing", true, 1.0 },
  { "playing-rate-2", true, 2.0 },
  /* Backwards the target is the seek's stop, where playback starts. */
  { "paused-backwards", false, -1.0 },
  { "playing-backwards", true, -1.0 },
};

class PositionTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    root = new CairnRoot ();
    for (const FileKind &k : kFileKinds) {
      if (k.recorder) {
        /* Three blocks of 4 s from the recorder; one of them alone. */
        ASSERT_EQ (run_recorder (root->path (), "d1", "recorder", 3, 4.0), 0);
        continue;
      }
      CameraParams c;
      c.codec = k.codec;
      c.seconds = 4.0;
      c.fps = kFps;
      c.key_int = 2 * kFps;
      c.audio = k.audio;
      std::string file = dir->file (std::string (k.name) + ".mkv");
      ASSERT_TRUE (make_camera_mkv (file, c));
      ASSERT_TRUE (write_recording (root->path (), "d1", k.name,
          { { file, 4.0 }, { file, 4.0 }, { file, 4.0 } }));
    }
  }
  static void TearDownTestSuite ()
  {
    delete root;
    delete dir;
  }

  static std::string one_file (const FileKind &k)
  {
    return k.recorder ? block_path (root->path (), "d1", "recorder", 0) :
        dir->file (std::string (k.name) + ".mkv");
  }

  static TempDir *dir;
  static CairnRoot *root;
};

TempDir *PositionTest::dir = nullptr;
CairnRoot *PositionTest::root = nullptr;

GstClockTime query_position (GstElement *pipeline)
{
  gint64 pos = -1;
  if (!gst_element_query_position (pipeline, GST_FORMAT_TIME, &pos) || pos < 0)
    return GST_CLOCK_TIME_NONE;
  return (GstClockTime) pos;
}

double diff_s (GstClockTime a, GstClockTime b)
{
  return ((double) a - (double) b) / GST_SECOND;
}

/* A table of file kinds x seek kinds x one file or across blocks.  In
 * PLAYING the clock runs between the seek's preroll and the query: the
 * bound grows by the wall time that passed, at the rate. */
TEST_F (PositionTest, AfterAccurateSeekWithinOneFrame)
{
  for (const FileKind &k : kFileKinds) {
    for (bool across : { false, true }) {
      for (const SeekKind &s : kSeekKinds) {
        std::string what = std::string (k.name) + (across ? " across blocks" :
            " one file") + ", " + s.name;
        SCOPED_TRACE (what);
        Watchdog wd (what, 30);
        Player p (true);
        /* In one file 1.5 s; across blocks 5.5 s (block 1 at 1.5 s), sought
         * to from the first block. */
        GstClockTime target = across ? secs (5.5) : secs (1.5);
        if (across)
          g_object_set (p.vantrel (), "recording-id", k.name, NULL);
        else
          g_object_set (p.vantrel (), "location", one_file (k).c_str (), NULL);
        ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
        if (s.playing) {
          ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
        }
        p.clear_logs ();
        gint64 t0 = g_get_monotonic_time ();
        bool backwards = s.rate < 0.0;
        ASSERT_TRUE (gst_element_seek (p.pipeline (), s.rate, GST_FORMAT_TIME,
                (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                GST_SEEK_TYPE_SET, backwards ? 0 : (gint64) target,
                GST_SEEK_TYPE_SET, backwards ? (gint64) target : -1));
        ASSERT_NE (gst_element_get_state (p.pipeline (), nullptr, nullptr,
                10 * GST_SECOND * sanitizer_factor ()), GST_STATE_CHANGE_FAILURE);
        /* The pipeline's answer (its syncing sinks give it) and the
         * element's own, which sinks that do not sync pass on.  Playing,
         * the position moves on from the target in the direction of play. */
        for (GstElement *asked : { p.pipeline (), p.vantrel () }) {
          GstClockTime pos = query_position (asked);
          double ran = s.playing ?
              (g_get_monotonic_time () - t0) / 1e6 * std::fabs (s.rate) : 0.0;
          double ahead = backwards ? -diff_s (pos, target) : diff_s (pos, target);
          ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (pos)) << GST_OBJECT_NAME (asked);
          EXPECT_GE (ahead, -1.0 / kFps) << GST_OBJECT_NAME (asked)
              << ": position " << ts (pos) << " for " << ts (target);
          EXPECT_LE (ahead, 1.0 / kFps + ran)
              << GST_OBJECT_NAME (asked) << ": position " << ts (pos) << " for "
              << ts (target);
        }
        /* The first frame shown on every pad is the one at the target.
         * (Backwards the demuxer sends each group of frames from its key
         * frame on, which a decoder turns round: the first to arrive is the
         * group's key frame.) */
        if (backwards) {
          EXPECT_TRUE (p.errors ().empty ());
          ASSERT_TRUE (p.set_state (GST_STATE_NULL));
          continue;
        }
        for (size_t i = 0; i < p.n_pads (); i++) {
          GstClockTime first = p.first_rendered (i);
          ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (first)) << "pad " << i;
          EXPECT_LT (std::fabs (diff_s (first, target)), 1.0 / kFps)
              << "pad " << i << " first shows " << ts (first);
        }
        EXPECT_TRUE (p.errors ().empty ());
        ASSERT_TRUE (p.set_state (GST_STATE_NULL));
      }
    }
  }
}

/* The same seeks on the bare demuxer give the reference: our answer lies
 * within a frame of it (a check of the fixture as much as of the element:
 * if the bare chain answers something else, the bound above is wrong). */
TEST_F (PositionTest, BareDemuxerAgrees)
{
  for (const FileKind &k : kFileKinds) {
    SCOPED_TRACE (k.name);
    Watchdog wd (k.name, 30);
    std::string desc = "filesrc location=\"" + one_file (k) +
        "\" ! matroskademux name=d d.video_0 ! fakesink sync=true";
    GError *error = nullptr;
    GstElement *bare = gst_parse_launch (desc.c_str (), &error);
    ASSERT_NE (bare, nullptr) << (error ? error->message : "");
    gst_element_set_state (bare, GST_STATE_PAUSED);
    ASSERT_NE (gst_element_get_state (bare, nullptr, nullptr,
            10 * GST_SECOND * sanitizer_factor ()), GST_STATE_CHANGE_FAILURE);
    GstClockTime target = secs (1.5);
    ASSERT_TRUE (gst_element_seek (bare, 1.0, GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            GST_SEEK_TYPE_SET, (gint64) target, GST_SEEK_TYPE_NONE, -1));
    ASSERT_NE (gst_element_get_state (bare, nullptr, nullptr,
            10 * GST_SECOND * sanitizer_factor ()), GST_STATE_CHANGE_FAILURE);
    GstClockTime bare_pos = query_position (bare);
    gst_element_set_state (bare, GST_STATE_NULL);
    gst_object_unref (bare);
    ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (bare_pos));
    EXPECT_LE (std::fabs (diff_s (bare_pos, target)), 1.0 / kFps)
        << "the bare demuxer answers " << ts (bare_pos);

    Player p (true);
    g_object_set (p.vantrel (), "location", one_file (k).c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            GST_SEEK_TYPE_SET, (gint64) target, GST_SEEK_TYPE_NONE, -1));
    ASSERT_NE (gst_element_get_state (p.pipeline (), nullptr, nullptr,
            10 * GST_SECOND * sanitizer_factor ()), GST_STATE_CHANGE_FAILURE);
    GstClockTime pos = query_position (p.vantrel ());
    EXPECT_LE (std::fabs (diff_s (pos, bare_pos)), 1.0 / kFps)
        << "element " << ts (pos) << ", bare demuxer " << ts (bare_pos);
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* An accurate flushing seek in PAUSED after playback ended (its EOS came)
 * or was stopped (an EOS event to the element, as when the index stops the
 * recording) prerolls on the target frame. */
TEST_F (PositionTest, SeekAfterAnEndOrAStopPrerolls)
{
  for (bool stopped : { false, true }) {
    for (bool across : { false, true }) {
      std::string what = std::string (stopped ? "after a stop" : "after the end")
          + (across ? ", recording" : ", one file");
      SCOPED_TRACE (what);
      Watchdog wd (what, 30);
      Player p (false);
      if (across)
        g_object_set (p.vantrel (), "recording-id", "vp8-opus", NULL);
      else
        g_object_set (p.vantrel (), "location", one_file (kFileKinds[3]).c_str (),
            NULL);
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
      if (stopped) {
        g_usleep (100 * 1000);
        gst_element_send_event (p.vantrel (), gst_event_new_eos ());
      }
      ASSERT_TRUE (p.wait_eos (20 * GST_SECOND * sanitizer_factor ()));
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
      for (GstClockTime target : { secs (1.5), secs (across ? 5.5 : 2.5) }) {
        p.clear_logs ();
        ASSERT_TRUE (gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME,
                (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                GST_SEEK_TYPE_SET, (gint64) target, GST_SEEK_TYPE_NONE, -1));
        ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
        for (size_t i = 0; i < p.n_pads (); i++) {
          GstClockTime first = p.first_rendered (i);
          ASSERT_TRUE (GST_CLOCK_TIME_IS_VALID (first))
              << "pad " << i << ": no first buffer after the seek to " << ts (target);
          EXPECT_LT (std::fabs (diff_s (first, target)), 1.0 / kFps)
              << "pad " << i << " first shows " << ts (first);
        }
      }
      ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    }
  }
}

}  // namespace
