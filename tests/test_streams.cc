/* Output streams: ghost pads made from the demuxer's pads and kept across
 * demuxer runs, the end of playback, and what reaches the bus. */
#include "harness.h"

#include <algorithm>

using namespace vt;

namespace {

/* Buffer timestamps in order: nothing doubled (strict), nothing out of
 * order.  Buffers without a timestamp are skipped; Vorbis has two packets
 * at 0, so audio is only checked to be non-decreasing. */
::testing::AssertionResult
in_order (const std::vector<GstClockTime> &v, bool strict = true)
{
  GstClockTime last = GST_CLOCK_TIME_NONE;
  size_t valid = 0;
  for (size_t i = 0; i < v.size (); i++) {
    if (!GST_CLOCK_TIME_IS_VALID (v[i]))
      continue;
    if (GST_CLOCK_TIME_IS_VALID (last) && (strict ? v[i] <= last : v[i] < last))
      return ::testing::AssertionFailure () << "at " << i << ": "
          << ts (last) << " then " << ts (v[i]);
    last = v[i];
    valid++;
  }
  if (valid == 0)
    return ::testing::AssertionFailure () << "no timestamps";
  return ::testing::AssertionSuccess ();
}

/* Counts the overrun signals of the element's queue (built at NULL to
 * READY) in *count, with a time limit of its own when one is given. */
void
count_overruns (GstElement *vantrel, gint *count,
    GstClockTime max_time = GST_CLOCK_TIME_NONE)
{
  GstIterator *it = gst_bin_iterate_elements (GST_BIN (vantrel));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    GstElement *child = GST_ELEMENT (g_value_get_object (&v));
    GstElementFactory *f = gst_element_get_factory (child);
    if (f && g_str_equal (GST_OBJECT_NAME (f), "multiqueue")) {
      if (GST_CLOCK_TIME_IS_VALID (max_time))
        g_object_set (child, "max-size-time", (guint64) max_time, NULL);
      g_signal_connect (child, "overrun", G_CALLBACK (+[] (GstElement *,
                  gpointer data) { g_atomic_int_inc ((gint *) data); }), count);
    }
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
}

class StreamsTest : public ::testing::Test {
protected:
  TempDir dir;
};

}  // namespace

TEST_F (StreamsTest, SingleFileWithTwoTracksPlaysToOneEndPerPad)
{
  MkvParams params;
  params.seconds = 1.0;
  params.audio = true;
  ASSERT_TRUE (make_mkv (dir.file ("av.mkv"), params));

  Player p (true);
  g_object_set (p.vantrel (), "location", dir.file ("av.mkv").c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());

  EXPECT_EQ (p.pad_names (), (std::vector<std::string> { "media_00", "media_01" }));
  EXPECT_EQ (p.no_more_pads_count (), 1);
  EXPECT_EQ (p.eos_messages (), 1);
  for (size_t i = 0; i < 2; i++) {
    PadLog log = p.log (i);
    SCOPED_TRACE (log.ghost_name);
    EXPECT_EQ (log.eos, 1);
    EXPECT_EQ (log.stream_starts, 1);
    EXPECT_TRUE (in_order (log.pts, i == 0));
    EXPECT_EQ (log.late, 0);
  }
  EXPECT_EQ (p.log ("media_00").pts.size (), 30u);   /* every video frame */
  EXPECT_GT (p.log ("media_01").pts.size (), 30u);   /* ~43 Vorbis packets */
  EXPECT_TRUE (p.errors ().empty ());
}

/* PAUSED to READY and back restarts the demuxer: its pads take the same
 * streams again, and the first of them carries the end-of-stream decision
 * again (playback still ends).  Going through NULL starts afresh. */
TEST_F (StreamsTest, RestartReusesStreamsAndNullStartsAfresh)
{
  MkvParams params;
  params.seconds = 0.5;
  params.audio = true;
  ASSERT_TRUE (make_mkv (dir.file ("av.mkv"), params));

  Player p (false);
  g_object_set (p.vantrel (), "location", dir.file ("av.mkv").c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  ASSERT_EQ (p.pad_added_count (), 2);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE (round);
    ASSERT_TRUE (p.set_state (GST_STATE_READY));
    p.clear_logs ();
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());
    EXPECT_EQ (p.pad_added_count (), 2);          /* no new ghost pad */
    EXPECT_EQ (p.n_pads (), 2u);
    EXPECT_EQ (p.log ("media_00").pts.size (), 15u);
    EXPECT_EQ (p.log ("media_00").eos, 1);
    EXPECT_EQ (p.log ("media_01").eos, 1);
    /* Back from READY the pads downstream start a stream again, once. */
    EXPECT_EQ (p.log ("media_00").stream_starts, 1);
    EXPECT_EQ (p.log ("media_00").caps_events, 1);
  }

  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  EXPECT_EQ (p.n_pads (), 0u);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  EXPECT_EQ (p.pad_names (), (std::vector<std::string> { "media_00", "media_01" }));
  EXPECT_EQ (p.pad_added_count (), 4);
}

/* Two tracks with equal caps: after a restart the demuxer's pads take the
 * free streams in table order, so each ghost pad carries the same track as
 * before (the tracks differ in content, hence in buffer sizes). */
TEST_F (StreamsTest, EqualCapsTakeFreeStreamsInTableOrder)
{
  /* Two video tracks of equal caps but other content. */
  std::string path = dir.file ("twin.mkv");
  GError *err = NULL;
  gchar *desc = g_strdup_printf (
      "videotestsrc num-buffers=10 pattern=ball ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 ! mux. "
      "videotestsrc num-buffers=10 pattern=snow ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 ! mux. "
      "matroskamux name=mux ! filesink location=%s", path.c_str ());
  GstElement *maker = gst_parse_launch (desc, &err);
  g_free (desc);
  ASSERT_NE (maker, nullptr);
  gst_element_set_state (maker, GST_STATE_PLAYING);
  GstMessage *m = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (maker), scaled (30 * GST_SECOND),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (m, nullptr);
  EXPECT_EQ (GST_MESSAGE_TYPE (m), GST_MESSAGE_EOS);
  gst_message_unref (m);
  gst_element_set_state (maker, GST_STATE_NULL);
  gst_object_unref (maker);

  Player p (false);
  g_object_set (p.vantrel (), "location", path.c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  std::vector<gsize> first0 = p.log ("media_00").sizes;
  std::vector<gsize> first1 = p.log ("media_01").sizes;
  ASSERT_EQ (first0.size (), 10u);
  ASSERT_NE (first0, first1);

  ASSERT_TRUE (p.set_state (GST_STATE_READY));
  p.clear_logs ();
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ());
  EXPECT_EQ (p.pad_added_count (), 2);
  EXPECT_EQ (p.log ("media_00").sizes, first0);
  EXPECT_EQ (p.log ("media_01").sizes, first1);
}

/* A later run with another set of tracks: a replay that loads a file with
 * one more track adds a stream with the next number; a replay with one
 * track fewer leaves that stream unfed, and it still ends when playback
 * ends. */
TEST_F (StreamsTest, ReplayWithOtherTracksAddsOrLeavesStreams)
{
  MkvParams v;
  v.seconds = 3.0;
  ASSERT_TRUE (make_mkv (dir.file ("v.mkv"), v));
  MkvParams av = v;
  av.audio = true;
  ASSERT_TRUE (make_mkv (dir.file ("av.mkv"), av));

  {
    Player p (true);
    g_object_set (p.vantrel (), "location", dir.file ("v.mkv").c_str (),
        "num-replays", 1, NULL);
    /* The first play takes "location" at NULL to READY; the replay reads it
     * afresh (the demuxer reads ahead: the replay may start at once). */
    ASSERT_TRUE (p.set_state (GST_STATE_READY));
    g_object_set (p.vantrel (), "location", dir.file ("av.mkv").c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());
    EXPECT_EQ (p.pad_names (), (std::vector<std::string> { "media_00", "media_01" }));
    EXPECT_EQ (p.log ("media_00").pts.size (), 180u);
    EXPECT_EQ (p.log ("media_00").stream_starts, 1);
    EXPECT_EQ (p.log ("media_00").eos, 1);
    EXPECT_EQ (p.log ("media_01").eos, 1);
    EXPECT_EQ (p.no_more_pads_count (), 2);
  }
  {
    Player p (true);
    g_object_set (p.vantrel (), "location", dir.file ("av.mkv").c_str (),
        "num-replays", 1, NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_READY));
    g_object_set (p.vantrel (), "location", dir.file ("v.mkv").c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());
    EXPECT_EQ (p.pad_names (), (std::vector<std::string> { "media_00", "media_01" }));
    EXPECT_EQ (p.log ("media_00").pts.size (), 180u);
    /* The audio stream was fed by the first play only, and ends too. */
    EXPECT_EQ (p.log ("media_01").eos, 1);
    EXPECT_EQ (p.eos_messages (), 1);
  }
}

/* A recording stopped from outside ends playback with end-of-stream on
 * every fed ghost pad, long before the recording's end; stopped while READY,
 * nothing changes. */
TEST_F (StreamsTest, StopRecordingEndsPlayback)
{
  CairnRoot root;
  ASSERT_EQ (run_recorder (root.path (), "disk0", "rec", 4, 1.0, { "--audio" }), 0);

  for (GstState state : { GST_STATE_PLAYING, GST_STATE_PAUSED }) {
    SCOPED_TRACE (gst_element_state_get_name (state));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (state));
    ASSERT_EQ (p.n_pads (), 2u);
    /* The index tells the element in this state. */
    ASSERT_TRUE (stop_recording_and_wait ("rec", "disk0", "test"));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    gint64 t0 = g_get_monotonic_time ();
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
    /* 4 s of recording: ended early, inside the first block. */
    EXPECT_LT (g_get_monotonic_time () - t0, 1500 * 1000 * sanitizer_factor ());
    for (size_t i = 0; i < 2; i++) {
      EXPECT_EQ (p.log (i).eos, 1);
      ASSERT_FALSE (p.log (i).pts.empty ());
      EXPECT_LT (p.log (i).stream_time.back (), secs (1.5));
    }
  }

  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_READY));
  ASSERT_TRUE (stop_recording_and_wait ("rec", "disk0", "test"));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (20 * GST_SECOND));
  std::vector<GstClockTime> shown = p.log ("media_00").stream_time;
  ASSERT_FALSE (shown.empty ());
  EXPECT_GE (shown.back (), secs (3.9));
  p.drain_bus ();
  EXPECT_TRUE (p.errors ().empty ());
}

/* The multiqueue's "overrun" means an error only when a queue really holds
 * "max-queue-time" of data while another stream waits, and only in PAUSED. */
TEST_F (StreamsTest, OverrunIsAnErrorOnlyWhenAQueueIsReallyFullInPaused)
{
  MkvParams av;
  av.seconds = 1.0;
  av.audio = true;
  ASSERT_TRUE (make_mkv (dir.file ("av.mkv"), av));

  {
    /* PAUSED with a 10 ms limit: a prerolled queue holds a whole frame. */
    Player p (true);
    g_object_set (p.vantrel (), "location", dir.file ("av.mkv").c_str (),
        "max-queue-time", (guint64) (10 * GST_MSECOND), NULL);
    gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
    GstMessage *msg = p.wait_error (10 * GST_SECOND);
    ASSERT_NE (msg, nullptr);
    EXPECT_EQ (GST_MESSAGE_SRC (msg), GST_OBJECT (p.vantrel ()));
    GError *e = NULL;
    gst_message_parse_error (msg, &e, NULL);
    EXPECT_TRUE (g_error_matches (e, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT));
    /* In location mode there is no recording id: the file is named. */
    EXPECT_EQ (std::string (e->message),
        "Queue overrun for recording '" + dir.file ("av.mkv") + "'.");
    g_error_free (e);
    gst_message_unref (msg);
  }
  {
    /* An ordinary preroll of two tracks with the default limit: the queue
     * is "full" by its one buffer only, which is no error.  The queue's
     * overrun signal comes while PAUSED; the element judges it in its own
     * handler, connected before this test's. */
    Player p (true);
    g_object_set (p.vantrel (), "location", dir.file ("av.mkv").c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_READY));
    gint overruns = 0;
    count_overruns (p.vantrel (), &overruns);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_TRUE (eventually ([&] { return g_atomic_int_get (&overruns) > 0; }))
        << "the queue did not fill in PAUSED";
    p.drain_bus ();
    EXPECT_TRUE (p.errors ().empty ());
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ());
    EXPECT_TRUE (p.errors ().empty ());
  }
  {
    /* Recording mode names the recording. */
    CairnRoot root;
    ASSERT_EQ (run_recorder (root.path (), "disk0", "rec", 1, 1.0, { "--audio" }), 0);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "rec",
        "max-queue-time", (guint64) (10 * GST_MSECOND), NULL);
    gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
    GstMessage *msg = p.wait_error (10 * GST_SECOND);
    ASSERT_NE (msg, nullptr);
    GError *e = NULL;
    gst_message_parse_error (msg, &e, NULL);
    EXPECT_EQ (std::string (e->message), "Queue overrun for recording 'rec'.");
    g_error_free (e);
    gst_message_unref (msg);
  }
}


TEST_F (StreamsTest, OverrunInPlayingOrAfterTheEndIsNoError)
{
  /* The audio ends after 0.3 s, the video runs on for 2 s: from then on the
   * video queue fills to its time limit while nothing else flows. */
  std::string path = dir.file ("short-audio.mkv");
  GError *err = NULL;
  gchar *desc = g_strdup_printf (
      "videotestsrc num-buffers=60 ! video/x-raw,width=320,height=240,framerate=30/1 ! vp8enc deadline=1 ! mux. "
      "audiotestsrc num-buffers=13 samplesperbuffer=1024 ! audio/x-raw,rate=44100,channels=1 ! audioconvert ! vorbisenc ! mux. "
      "matroskamux name=mux ! filesink location=%s", path.c_str ());
  GstElement *maker = gst_parse_launch (desc, &err);
  g_free (desc);
  ASSERT_NE (maker, nullptr);
  gst_element_set_state (maker, GST_STATE_PLAYING);
  GstMessage *m = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (maker), scaled (30 * GST_SECOND),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (m, nullptr);
  gst_message_unref (m);
  gst_element_set_state (maker, GST_STATE_NULL);
  gst_object_unref (maker);

  /* Preroll with the default limit, then lower the queue's time limit to
   * 200 ms once PLAYING, so that only PLAYING sees it full (in PAUSED a
   * queue that holds its whole time limit is an overrun, rightly).  Whether
   * the queue signals an overrun then depends on how far the demuxer is
   * ahead: a play that saw none is tried again (six at most). */
  gint overruns = 0;
  for (int attempt = 0; attempt < 6 && g_atomic_int_get (&overruns) == 0; attempt++) {
    SCOPED_TRACE (attempt);
    Player p (true);
    g_object_set (p.vantrel (), "location", path.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    count_overruns (p.vantrel (), &overruns, 200 * GST_MSECOND);
    ASSERT_TRUE (p.wait_eos ());
    EXPECT_TRUE (p.errors ().empty ());
    /* After the end, PAUSED holds the queues full: no error either, up to
     * NULL, which stops the queues' threads (where overruns are judged). */
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_TRUE (p.errors ().empty ());
  }
  EXPECT_GT (g_atomic_int_get (&overruns), 0) << "no overrun in six plays";
}

/* A "location" that cannot be played fails the start with the element's
 * own resource error, posted first; the file source's not-found error stays
 * off the bus. */
TEST_F (StreamsTest, FileSourceNotFoundStaysOffTheBusTheElementReports)
{
  g_file_set_contents (dir.file ("garbage.mkv").c_str (),
      "this is not a matroska file, not at all, really", -1, NULL);
  for (const char *name : { "missing.mkv", "garbage.mkv" }) {
    SCOPED_TRACE (name);
    Watchdog wd (name, 20);
    Player p (false);
    g_object_set (p.vantrel (), "location", dir.file (name).c_str (), NULL);
    EXPECT_FALSE (p.set_state (GST_STATE_PAUSED));
    GstMessage *msg = p.wait_error (5 * GST_SECOND);
    ASSERT_NE (msg, nullptr) << "no error posted";
    ErrorInfo e = error_info (msg);
    gst_message_unref (msg);
    EXPECT_EQ (e.source, GST_OBJECT_NAME (p.vantrel ()));
    EXPECT_TRUE (e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND) ||
        e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ))
        << g_quark_to_string (e.domain) << " " << e.code << ": " << e.message;
    EXPECT_NE ((e.message + e.debug).find (name), std::string::npos)
        << "does not name the file: " << e.message << " / " << e.debug;
    p.drain_bus ();
    ASSERT_FALSE (p.errors ().empty ());
    for (const std::string &src : p.error_sources ())
      EXPECT_EQ (src.find ("filesrc"), std::string::npos) << src;
    EXPECT_TRUE (p.set_state (GST_STATE_NULL));
  }
}
