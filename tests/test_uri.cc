/* The URI handler: what players (playbin, gst-play-1.0) use to open a
 * recording or a file. */
#include "harness.h"

using namespace vt;

namespace {


// The count starts at -1, which no row expects, so a property that could not be read shows up as a
// mismatch instead of passing for the default of 0.
gint
replays (GstElement *e)
{
  gint n = -1;
  g_object_get (e, "num-replays", &n, NULL);
  return n;
}

}  // namespace

// Each URI goes through GStreamer's element factory lookup, so the scheme alone has to select the
// element. The properties are then read back one by one, and the URI is rebuilt from them.
TEST (Uri, ValidUrisSetThePropertiesAndComeBack)
{
  // "(null)" is what a row expects for a string the URI leaves unset. `back` is the normal form,
  // not always the input: the scheme comes back in lower case, follow=0 and the localhost host are
  // dropped, and escapes such as %20 stay.
  struct Row { const char *uri, *recording, *disk, *location; int replays; const char *back; };
  const Row rows[] = {
    { "vantrel://disk0/rec", "rec", "disk0", "(null)", 0, "vantrel://disk0/rec" },
    { "vantrel:///rec", "rec", "(null)", "(null)", 0, "vantrel:///rec" },
    { "vantrel://disk0/rec?follow=1", "rec", "disk0", "(null)", 0, "vantrel://disk0/rec?follow=1" },
    { "vantrel://disk0/rec?follow=0", "rec", "disk0", "(null)", 0, "vantrel://disk0/rec" },
    { "VANTREL:///rec%20one", "rec one", "(null)", "(null)", 0, "vantrel:///rec%20one" },
    { "vantrel-file:///tmp/a.mkv?replays=2", NULL, NULL, "/tmp/a.mkv", 2, "vantrel-file:///tmp/a.mkv?replays=2" },
    { "vantrel-file://localhost/tmp/a%20b.mkv", NULL, NULL, "/tmp/a b.mkv", 0, "vantrel-file:///tmp/a%20b.mkv" },
  };
  for (const Row &r : rows) {
    SCOPED_TRACE (r.uri);
    GstElement *e = gst_element_make_from_uri (GST_URI_SRC, r.uri, NULL, NULL);
    ASSERT_NE (e, nullptr);
    EXPECT_STREQ (G_OBJECT_TYPE_NAME (e), "GstVantrel");
    // File rows carry NULL here and skip both checks.
    if (r.recording) {
      EXPECT_EQ (string_property (e, "recording-id"), r.recording);
      EXPECT_EQ (string_property (e, "disk-id"), r.disk);
    }
    EXPECT_EQ (string_property (e, "location"), r.location);
    EXPECT_EQ (replays (e), r.replays);
    gboolean follow = FALSE;
    g_object_get (e, "follow", &follow, NULL);
    // The expected value comes from the URI text itself, so rows with follow=0 or no query both
    // expect FALSE.
    EXPECT_EQ ((bool) follow, strstr (r.uri, "follow=1") != NULL);
    gchar *back = gst_uri_handler_get_uri (GST_URI_HANDLER (e));
    EXPECT_STREQ (back, r.back);
    g_free (back);
    gst_object_unref (e);
  }
}

// One element takes all the bad URIs in turn, so anything a refused URI left behind would also
// show in the rounds after it.
TEST (Uri, MalformedUrisAreRefusedWithAReason)
{
  const char *bad[] = {
    "vantrel://disk0/",             /* no recording */
    "vantrel://disk0/a/b",          /* two components */
    "vantrel:///a%2Fb",             /* an escaped slash is still a slash */
    "vantrel:///..",
    "vantrel:///%2e%2e",
    "vantrel:///rec?replays=1",     /* a recording takes follow=1 only */
    "vantrel:///rec?follow=yes",
    "vantrel://user@disk0/rec",
    "vantrel://disk0:80/rec",
    "vantrel:///rec#frag",
    "vantrel-file://otherhost/tmp/a.mkv",
    "vantrel-file:relative.mkv",
    "vantrel-file:///tmp/a.mkv?replays=257",
    "vantrel-file:///tmp/a.mkv?replays=-1",
    "vantrel-file:///tmp/a.mkv?loop=1",
    "vantrel:///a%00b",
  };
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  // A known value set beforehand reveals a handler that clears or overwrites properties before it
  // has checked the whole URI.
  g_object_set (e, "recording-id", "keep", NULL);
  for (const char *uri : bad) {
    SCOPED_TRACE (uri);
    GError *err = NULL;
    EXPECT_FALSE (gst_uri_handler_set_uri (GST_URI_HANDLER (e), uri, &err));
    ASSERT_NE (err, nullptr);
    EXPECT_TRUE (g_error_matches (err, GST_URI_ERROR, GST_URI_ERROR_BAD_URI))
        << err->message;
    // The message has to quote the URI exactly as given, escapes included.
    EXPECT_NE (std::string (err->message).find (uri), std::string::npos) << err->message;
    g_error_free (err);
    /* Nothing changed. */
    EXPECT_EQ (string_property (e, "recording-id"), "keep");
    EXPECT_EQ (string_property (e, "location"), "(null)");
  }
  // A foreign scheme is told apart from a malformed URI by its own error code.
  GError *err = NULL;
  EXPECT_FALSE (gst_uri_handler_set_uri (GST_URI_HANDLER (e), "http://x/y", &err));
  EXPECT_TRUE (g_error_matches (err, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL));
  g_clear_error (&err);
  gst_object_unref (e);
}

class PlayerUriTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    // A fatal failure here makes googletest skip the test body, so no test runs without its four
    // blocks of 1 s.
    ASSERT_EQ (run_recorder (root.path (), "disk0", "rec", 4, 1.0, { "--audio" }), 0);
  }
  CairnRoot root;
};

// Runs on the sink's streaming thread and takes no lock, so the test touches the vector only while
// the pipeline is paused or after end-of-stream. fakesink emits "handoff" on rendering, not on
// preroll.
static void
count_frame (GstElement *, GstBuffer *buf, GstPad *, gpointer data)
{
  auto *v = (std::vector<GstClockTime> *) data;
  v->push_back (GST_BUFFER_PTS (buf));
}

/* playbin opens the recording by URI, decodes it, plays it to the end, and
 * seeks across blocks with the duration and position of the recording. */
TEST_F (PlayerUriTest, PlaybinPlaysAndSeeksARecording)
{
  GstElement *playbin = gst_element_factory_make ("playbin", NULL);
  ASSERT_NE (playbin, nullptr);
  GstElement *vsink = gst_element_factory_make ("fakesink", NULL);
  GstElement *asink = gst_element_factory_make ("fakesink", NULL);
  std::vector<GstClockTime> frames;
  // Handoff signals are off by default in fakesink, and without them nothing would be counted.
  g_object_set (vsink, "sync", TRUE, "signal-handoffs", TRUE, NULL);
  g_object_set (asink, "sync", TRUE, NULL);
  g_signal_connect (vsink, "handoff", G_CALLBACK (count_frame), &frames);
  // The URI names no disk, so the recording must be found by its id alone. playbin takes over the
  // floating sinks, which is why only playbin is unreffed at the end.
  g_object_set (playbin, "uri", "vantrel:///rec", "video-sink", vsink,
      "audio-sink", asink, NULL);

  gst_element_set_state (playbin, GST_STATE_PAUSED);
  // The change to PAUSED is asynchronous; the duration is asked for only once both sinks have
  // prerolled.
  ASSERT_EQ (gst_element_get_state (playbin, NULL, NULL, scaled (20 * GST_SECOND)),
      GST_STATE_CHANGE_SUCCESS);
  gint64 dur = -1, pos = -1;
  ASSERT_TRUE (gst_element_query_duration (playbin, GST_FORMAT_TIME, &dur));
  EXPECT_EQ (dur, (gint64) secs (4));

  ASSERT_TRUE (gst_element_seek_simple (playbin, GST_FORMAT_TIME,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), secs (2.5)));
  // The flushing seek discards the preroll, so wait for the new one before reading the position.
  ASSERT_EQ (gst_element_get_state (playbin, NULL, NULL, scaled (20 * GST_SECOND)),
      GST_STATE_CHANGE_SUCCESS);
  ASSERT_TRUE (gst_element_query_position (playbin, GST_FORMAT_TIME, &pos));
  // The tolerance is a little over one frame: 1/30 s is about 0.033 s.
  EXPECT_NEAR ((double) pos, (double) secs (2.5), (double) secs (0.04));

  frames.clear ();
  gst_element_set_state (playbin, GST_STATE_PLAYING);
  // Errors are awaited too, so a failure ends the wait at once. GST_ELEMENT_BUS only borrows the
  // bus, so there is no unref.
  GstMessage *msg = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (playbin),
      scaled (20 * GST_SECOND), (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  ASSERT_NE (msg, nullptr);
  EXPECT_EQ (GST_MESSAGE_TYPE (msg), GST_MESSAGE_EOS);
  gst_message_unref (msg);
  /* From 2.5 s to the end: 45 frames, the last one of the fourth block. */
  EXPECT_NEAR ((double) frames.size (), 45.0, 1.0);
  gst_element_set_state (playbin, GST_STATE_NULL);
  gst_object_unref (playbin);
}

/* The stock command-line player plays a recording by URI to its end. */
TEST_F (PlayerUriTest, GstPlayPlaysARecording)
{
  /* An instrumented plugin cannot be loaded into the stock player. */
  if (g_getenv ("VANTREL_TEST_SANITIZED"))
    GTEST_SKIP () << "the player is not built with the sanitizers";
  // No shell is involved: each sink description is one argument, space included. fakesink does not
  // sync by default, and without sync=true the run would finish well before 4 s.
  gchar *argv[] = { (gchar *) "gst-play-1.0", (gchar *) "--no-interactive",
    (gchar *) "--videosink=fakesink sync=true",
    (gchar *) "--audiosink=fakesink sync=true",
    (gchar *) "vantrel://disk0/rec", NULL };
  gchar *out = NULL, *err = NULL;
  gint status = -1;
  gint64 t0 = g_get_monotonic_time ();
  ASSERT_TRUE (g_spawn_sync (NULL, argv, NULL, G_SPAWN_SEARCH_PATH, NULL, NULL,
          &out, &err, &status, NULL));
  EXPECT_TRUE (g_spawn_check_wait_status (status, NULL)) << out << err;
  /* In real time: the whole 4 s. */
  EXPECT_GE (g_get_monotonic_time () - t0, 3900 * 1000);
  // Leaving out the first letter matches both "Error" and "error".
  EXPECT_EQ (std::string (out).find ("rror"), std::string::npos) << out;
  g_free (out);
  g_free (err);
}
