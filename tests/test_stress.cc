/* Bounded stress on one pipeline: several threads mix seeks (with and
 * without stops, at several positive rates, on the element and on the
 * pipeline), state changes in every order, stops from the index and
 * natural block switches in PAUSED; between runs the element is switched
 * to another recording in NULL.  A watchdog ends the program with every
 * thread's stack when no operation has finished for a while.  After each
 * run the pipeline goes back to NULL and then still plays correctly. */
#include "harness.h"

#include <atomic>
#include <thread>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;

struct Recording {
  const char *id;
  double seconds;         /* its length */
  double block;           /* the length of each block */
};

}  // namespace

TEST (Stress, MixedOperationsFromSeveralThreadsOnOnePipeline)
{
  TempDir dir;
  CairnRoot root;
  MkvParams av;
  av.seconds = 1;
  av.width = 160;
  av.height = 120;
  av.audio = true;
  ASSERT_TRUE (make_mkv (dir.file ("av1.mkv"), av));
  MkvParams tenth = av;
  tenth.seconds = 0.1;
  tenth.audio = false;
  ASSERT_TRUE (make_mkv (dir.file ("tenth.mkv"), tenth));
  CameraParams cam;
  cam.seconds = 1;
  cam.audio = AudioCodec::OPUS;
  ASSERT_TRUE (make_camera_mkv (dir.file ("cam1.mkv"), cam));
  cam.codec = Codec::H264_BFRAMES;
  cam.audio = AudioCodec::NONE;
  cam.key_int = 30;
  ASSERT_TRUE (make_camera_mkv (dir.file ("h264b.mkv"), cam));

  const Recording recordings[] = {
    { "av", 20, 1 }, { "cam", 20, 1 }, { "tiny", 5, 0.1 }, { "h264", 10, 1 },
  };
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0", "av", dir.file ("av1.mkv"), 20, 1));
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0",
      "cam", dir.file ("cam1.mkv"), 20, 1));
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0",
      "tiny", dir.file ("tenth.mkv"), 50, 0.1));
  ASSERT_TRUE (write_uniform_recording (root.path (), "disk0",
      "h264", dir.file ("h264b.mkv"), 10, 1));

  const int f = sanitizer_factor ();
  const int runs = 5;
  const int seekers = 3, seeks_each = 100 / f, changes = 60 / f, stops = 30 / f,
      switches = 30 / f;

  /* What the storm can show is a hang: every operation that returns tells
   * the watchdog, which ends the program with every thread's stack when
   * none has returned for 20 s. */
  std::atomic<int> seeks_answered { 0 };
  Watchdog wd ("stress", 20);
  Player p (true);
  GstElement *pipeline = p.pipeline ();
  GstElement *vantrel = p.vantrel ();

  for (int run = 0; run < runs; run++) {
    const Recording &rec = recordings[run % G_N_ELEMENTS (recordings)];
    SCOPED_TRACE (rec.id);
    /* Another recording, set in NULL. */
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    g_object_set (vantrel, "recording-id", rec.id, NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    wd.progress ();

    auto seeker = [&] (guint32 seed) {
      GRand *r = g_rand_new_with_seed (seed);
      const double rates[] = { 1.0, 1.0, 2.0, 4.0, 0.5 };
      for (int i = 0; i < seeks_each; i++) {
        GstClockTime start = (GstClockTime) (g_rand_double (r) * rec.seconds * GST_SECOND);
        gint64 stop = -1;
        if (g_rand_int_range (r, 0, 3) == 0)
          stop = (gint64) (start + g_rand_int_range (r, 100, 3000) * GST_MSECOND);
        GstSeekFlags flags = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
            (g_rand_boolean (r) ? GST_SEEK_FLAG_ACCURATE : GST_SEEK_FLAG_KEY_UNIT));
        GstElement *target = g_rand_boolean (r) ? vantrel : pipeline;
        if (gst_element_seek (target, rates[g_rand_int_range (r, 0, 5)],
                GST_FORMAT_TIME, flags, GST_SEEK_TYPE_SET, (gint64) start,
                GST_SEEK_TYPE_SET, stop))
          seeks_answered++;
        wd.progress ();
        g_usleep (g_rand_int_range (r, 0, 4000));
      }
      g_rand_free (r);
    };
    auto changer = [&] (guint32 seed) {
      GRand *r = g_rand_new_with_seed (seed);
      const GstState states[] = { GST_STATE_NULL, GST_STATE_READY, GST_STATE_PAUSED,
        GST_STATE_PLAYING };
      for (int i = 0; i < changes; i++) {
        gst_element_set_state (pipeline, states[g_rand_int_range (r, 0, 4)]);
        gst_element_get_state (pipeline, NULL, NULL, 2 * GST_SECOND);
        wd.progress ();
        g_usleep (g_rand_int_range (r, 0, 30000));
      }
      g_rand_free (r);
    };
    auto stopper = [&] (guint32 seed) {
      GRand *r = g_rand_new_with_seed (seed);
      for (int i = 0; i < stops; i++) {
        g_usleep (g_rand_int_range (r, 10000, 80000));
        cairn_stop_recording (rec.id, NULL, "stress");
        wd.progress ();
      }
      g_rand_free (r);
    };
    /* A seek just before a block's end in PAUSED: the demuxer reaches the
     * end of the file and the element switches blocks without playing. */
    auto switcher = [&] (guint32 seed) {
      GRand *r = g_rand_new_with_seed (seed);
      for (int i = 0; i < switches; i++) {
        int blocks = (int) (rec.seconds / rec.block + 0.5);
        int k = g_rand_int_range (r, 1, blocks);
        gst_element_set_state (pipeline, GST_STATE_PAUSED);
        gst_element_seek (vantrel, 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_FLUSH,
            GST_SEEK_TYPE_SET, (gint64) (secs (k * rec.block) - 20 * GST_MSECOND),
            GST_SEEK_TYPE_SET, g_rand_boolean (r) ? -1 :
            (gint64) secs (k * rec.block + rec.block / 2));
        wd.progress ();
        g_usleep (g_rand_int_range (r, 10000, 50000));
      }
      g_rand_free (r);
    };

    std::vector<std::thread> threads;
    for (int s = 0; s < seekers; s++)
      threads.emplace_back (seeker, run * 10 + s + 1);
    threads.emplace_back (changer, run * 10 + 5);
    threads.emplace_back (stopper, run * 10 + 6);
    threads.emplace_back (switcher, run * 10 + 7);
    for (auto &t : threads)
      t.join ();

    /* Back to NULL, whatever the storm left. */
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_EQ (GST_STATE (pipeline), GST_STATE_NULL);
    EXPECT_EQ (GST_STATE (vantrel), GST_STATE_NULL);
    EXPECT_EQ (p.n_pads (), 0u);
    EXPECT_EQ (GST_BIN_NUMCHILDREN (vantrel), 0);
    wd.progress ();

    /* And the element still works: prerolls at a seek's target, plays on. */
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    p.clear_logs ();
    GstClockTime target = secs (rec.seconds / 2 + 0.25);
    ASSERT_TRUE (gst_element_seek (vantrel, 1.0, GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            GST_SEEK_TYPE_SET, (gint64) target, GST_SEEK_TYPE_SET, -1));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    GstClockTime first = p.first_rendered ();
    EXPECT_TRUE (GST_CLOCK_TIME_IS_VALID (first) &&
        (first > target ? first - target : target - first) <= 3 * kFrame)
        << ts (first) << " for " << ts (target);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    EXPECT_TRUE (eventually ([&] {
          std::vector<GstClockTime> r = p.rendered ();
          return !r.empty () && r.back () > target + secs (0.2); }, 5 * GST_SECOND));
    wd.progress ();
  }
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  /* Some of the seeks came while the pipeline was PAUSED or PLAYING and
   * were carried out. */
  EXPECT_GT (seeks_answered.load (), 0);
  fprintf (stderr, "stress: %d of %d seeks answered TRUE\n", seeks_answered.load (),
      runs * seekers * seeks_each);
}
