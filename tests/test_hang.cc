/* Scenarios that once hung the element for good (or for a reply bound
 * after another): each is bounded by a watchdog that prints every thread's
 * stack. */
#include "harness.h"

#include <atomic>
#include <thread>

using namespace vt;

namespace {

class HangTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    /* Long enough that the element's queues fill while the sinks hold
     * their preroll. */
    CameraParams c;
    c.codec = Codec::VP8_TAGGED;
    c.seconds = 6.0;
    c.audio = AudioCodec::OPUS;
    make_camera_mkv (dir->file ("av.mkv"), c);
  }
  static void TearDownTestSuite () { delete dir; }
  static TempDir *dir;
};

TempDir *HangTest::dir = nullptr;

/* The element alone goes to READY while the pipeline's sinks stay PAUSED
 * on their preroll: the element's streaming threads wait in those sinks,
 * and its pads could not stop until it flushes them. */
TEST_F (HangTest, ElementAloneToReadyWhileSinksHoldPreroll)
{
  Watchdog wd ("element alone to READY", 20);
  Player p (true);
  g_object_set (p.vantrel (), "location", dir->file ("av.mkv").c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  g_usleep (200 * 1000);              /* the queues fill behind the preroll */
  EXPECT_NE (gst_element_set_state (p.vantrel (), GST_STATE_READY),
      GST_STATE_CHANGE_FAILURE);
  wd.progress ();
  /* And back: it plays again from the start. */
  EXPECT_NE (gst_element_set_state (p.vantrel (), GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* A seek without a flush while the sinks hold their preroll and the
 * queues are full: the demuxer would wait for its streaming thread for
 * ever.  It is answered within a few seconds, and the pipeline then goes
 * down at once. */
TEST_F (HangTest, SeekWithoutFlushWhilePrerolledIsAnswered)
{
  for (bool location : { true, false }) {
    SCOPED_TRACE (location ? "location" : "recording");
    CairnRoot root;
    std::string f = dir->file ("av.mkv");
    write_recording (root.path (), "d1", "rec", { { f, 6.0 }, { f, 6.0 } });
    Watchdog wd ("seek without flush", 20);
    Player p (true);
    if (location)
      g_object_set (p.vantrel (), "location", f.c_str (), NULL);
    else
      g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    g_usleep (200 * 1000);
    gint64 t0 = g_get_monotonic_time ();
    gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE,
        GST_SEEK_TYPE_SET, (gint64) secs (3), GST_SEEK_TYPE_NONE, -1);
    double took = (g_get_monotonic_time () - t0) / 1e6;
    EXPECT_LT (took, 5.0 * sanitizer_factor ()) << "the seek took " << took << " s";
    wd.progress ();
    t0 = g_get_monotonic_time ();
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    took = (g_get_monotonic_time () - t0) / 1e6;
    EXPECT_LT (took, 5.0 * sanitizer_factor ()) << "NULL took " << took << " s";
  }
}

/* Instant rate changes sent to the element itself (which then holds its
 * own state lock) while the pipeline changes state and its asynchronous
 * continuation runs in another thread, and seeks through the pipeline. */
TEST_F (HangTest, InstantRateChangesDuringStateChanges)
{
  const int rounds = 150 / sanitizer_factor ();
  Watchdog wd ("instant rate changes during state changes", 30);
  Player p (true);
  g_object_set (p.vantrel (), "location", dir->file ("av.mkv").c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  std::atomic<bool> stop { false };
  std::thread rates ([&] {
        double rate = 1.0;
        while (!stop.load ()) {
          rate = rate == 1.0 ? 1.5 : 1.0;
          gst_element_seek (p.vantrel (), rate, GST_FORMAT_TIME,
              GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
              GST_SEEK_TYPE_NONE, 0);
          gst_element_seek (p.pipeline (), rate, GST_FORMAT_TIME,
              GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
              GST_SEEK_TYPE_NONE, 0);
          g_usleep (500);
        }
      });
  for (int i = 0; i < rounds; i++) {
    static const GstState states[] = { GST_STATE_PAUSED, GST_STATE_PLAYING,
      GST_STATE_READY, GST_STATE_PLAYING };
    gst_element_set_state (p.pipeline (), states[i % 4]);
    if (i % 7 == 0)
      gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
          GST_SEEK_TYPE_SET, (gint64) secs (1 + i % 4), GST_SEEK_TYPE_NONE, -1);
    gst_element_get_state (p.pipeline (), nullptr, nullptr, 20 * GST_MSECOND);
    g_usleep (5 * 1000);
    wd.progress ();
  }
  stop.store (true);
  rates.join ();
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

}  // namespace
