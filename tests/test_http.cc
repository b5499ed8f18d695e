/* Blocks by URI: a recording whose index names its blocks by http:// URIs,
 * served by an HTTP server of the test's own (libsoup's SoupServer on
 * 127.0.0.1, with Range) from the same block files, plays exactly as the
 * same recording on local files: the same frames and timestamps, the same
 * first frames after accurate seeks across blocks, backwards across blocks,
 * a recording growing by HTTP blocks followed to its stop.  A block that
 * cannot be fetched (404, the server dropping the connection in the middle
 * of the block, a server without Range when a seek needs one) is a failed
 * load naming the block's URI, without its password, then EOS on every
 * pad. */
#include "http_server.h"

#include "../cairn/tests/cairn-pg.h"

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;

/* With VANTREL_TEST_CATALOG=1 every test runs on a catalog instead of the
 * directory root: a new database of a throwaway PostgreSQL cluster
 * (CAIRN_PG_CLUSTER) as CAIRN_ROOT, its relative blocks under the
 * directory (CAIRN_BLOCK_ROOT), as a directory root keeps them. */
class OnCatalog {
public:
  explicit OnCatalog (const CairnRoot &dir)
  {
    if (g_strcmp0 (g_getenv ("VANTREL_TEST_CATALOG"), "1") != 0)
      return;
    std::string why;
    std::string uri = PgCluster::Get ().NewDatabase (&why);
    if (uri.empty ()) {
      ADD_FAILURE () << why;
      return;
    }
    g_setenv ("CAIRN_ROOT", uri.c_str (), TRUE);
    g_setenv ("CAIRN_BLOCK_ROOT", dir.path ().c_str (), TRUE);
  }
  ~OnCatalog () { g_unsetenv ("CAIRN_BLOCK_ROOT"); }
};

class HttpTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    for (int k = 0; k < kBlocks; k++)
      ASSERT_TRUE (make_noisy_block (files.file ("b" + std::to_string (k) +
          ".mkv"), kSeconds, 160));
    std::vector<std::string> local, remote, file_uris;
    std::string dir = root.path () + "/d1/local/blocks";
    g_mkdir_with_parents (dir.c_str (), 0755);
    for (int k = 0; k < kBlocks; k++) {
      std::string name = "b" + std::to_string (k);
      std::string copy = dir + "/" + name + ".mkv";
      gchar *data = nullptr;
      gsize len = 0;
      ASSERT_TRUE (g_file_get_contents (files.file (name + ".mkv").c_str (),
          &data, &len, nullptr));
      ASSERT_TRUE (g_file_set_contents (copy.c_str (), data, len, nullptr));
      g_free (data);
      local.push_back ("blocks/" + name);
      gchar *file_uri = g_filename_to_uri ((dir + "/" + name).c_str (), nullptr,
          nullptr);
      file_uris.push_back (file_uri);
      g_free (file_uri);
      remote.push_back (server.uri (name));
    }
    ASSERT_TRUE (write_blocks ("d1", "local", local, kSeconds));
    ASSERT_TRUE (write_blocks ("d1", "remote", remote, kSeconds));
    ASSERT_TRUE (write_blocks ("d1", "fileuri", file_uris, kSeconds));
    plain.ranges = false;
    std::vector<std::string> unranged;
    for (int k = 0; k < kBlocks; k++)
      unranged.push_back (plain.uri ("b" + std::to_string (k)));
    ASSERT_TRUE (write_blocks ("d1", "unranged", unranged, kSeconds));
  }

  /* Waits until every pad has its EOS; true when it came in time. */
  static bool every_pad_ends (Player &p, GstClockTime timeout)
  {
    return eventually ([&] {
          p.drain_bus ();
          size_t n = p.n_pads ();
          if (n == 0)
            return false;
          for (size_t i = 0; i < n; i++)
            if (p.log (i).eos == 0)
              return false;
          return true;
        }, timeout * sanitizer_factor ());
  }

  static constexpr int kBlocks = 3;
  static constexpr double kSeconds = 1.0;
  CairnRoot root;
  OnCatalog catalog { root };
  TempDir files;
  BlockServer server { files.path () };
  BlockServer plain { files.path () };     /* without Range */
};

/* The index takes file://, http:// and https:// URIs as a block's file and
 * hands them out unchanged (a relative path still lives in the recording
 * directory); a URI without a host, or climbing with "..", is refused. */
TEST (HttpIndex, BlockFilesByUri)
{
  CairnRoot root;
  OnCatalog catalog { root };
  struct Case { const char *prefix; bool taken; };
  const Case cases[] = {
    { "http://127.0.0.1:8080/cam/00001", true },
    { "https://store.example/bucket/cam%201/00001", true },
    { "file:///srv/blocks/00001", true },
    { "blocks/00001", true },
    { "http:///no-host", false },
    { "https://h/a/../../etc/passwd", false },
    { "http://[::1/bad", false },
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.prefix);
    std::string rec = "r" + std::to_string (n++);
    ::testing::AssertionResult written = write_blocks ("d1", rec, { c.prefix },
        1.0);
    EXPECT_EQ ((bool) written, c.taken) << written.message ();
    if (!c.taken || !written)
      continue;
    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording (rec.c_str (), "d1", &err);
    ASSERT_NE (entry, nullptr) << err->message;
    gchar *file = cairn_get_recording_block_filename (entry, "10000");
    ASSERT_NE (file, nullptr);
    if (g_str_has_prefix (c.prefix, "blocks/"))
      EXPECT_EQ (std::string (file), root.path () + "/d1/" + rec + "/" + c.prefix);
    else
      EXPECT_STREQ (file, c.prefix);
    g_free (file);
    g_object_unref (entry);
  }
}

/* Played to the end with sinks that sync: every pad sees the same buffers
 * at the same stream and running times as from local files, also from a
 * server without Range (read from start to end) and by file:// URIs. */
TEST_F (HttpTest, PlaysAsFromFiles)
{
  Watchdog wd ("http playback", 60);
  std::map<std::string, PadLog> logs[4];
  const char *recs[4] = { "local", "remote", "unranged", "fileuri" };
  for (int i = 0; i < 4; i++) {
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", recs[i], NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING)) << recs[i];
    ASSERT_TRUE (p.wait_eos (scaled (30 * GST_SECOND))) << recs[i];
    for (const std::string &name : p.pad_names ())
      logs[i][name] = p.log (name);
    EXPECT_TRUE (p.errors ().empty ()) << recs[i];
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
  ASSERT_EQ (logs[0].size (), 2u);
  for (int i = 1; i < 4; i++) {
    SCOPED_TRACE (recs[i]);
    ASSERT_EQ (logs[i].size (), logs[0].size ());
    for (auto &[name, log] : logs[0]) {
      SCOPED_TRACE (name);
      const PadLog &remote = logs[i][name];
      EXPECT_GT (log.pts.size (), 60u);
      EXPECT_EQ (remote.pts, log.pts);
      EXPECT_EQ (remote.stream_time, log.stream_time);
      EXPECT_EQ (remote.running_time, log.running_time);
      EXPECT_EQ (remote.eos, 1);
      EXPECT_EQ (remote.stream_starts, 1);
    }
  }
  EXPECT_GT (server.ranged_requests.load (), 0);
}

/* One file by its http:// URI in "location", played twice: the same as
 * the local file. */
TEST_F (HttpTest, LocationByUri)
{
  Watchdog wd ("http location", 40);
  std::vector<GstClockTime> seen[2];
  const std::string where[2] = { files.file ("b1.mkv"), server.uri ("b1.mkv") };
  for (int i = 0; i < 2; i++) {
    Player p (false);
    g_object_set (p.vantrel (), "location", where[i].c_str (), "num-replays", 1,
        NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING)) << where[i];
    ASSERT_TRUE (p.wait_eos (scaled (30 * GST_SECOND))) << where[i];
    seen[i] = p.log ("media_00").stream_time;
    EXPECT_TRUE (p.errors ().empty ()) << where[i];
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
  ASSERT_GT (seen[0].size (), 50u);
  EXPECT_EQ (seen[1], seen[0]);
}

/* Flushing seeks in PAUSED, accurate and key-unit, forwards and back,
 * into other blocks and inside the loaded one: the first frame a sink
 * renders is the same as from local files. */
TEST_F (HttpTest, SeeksLandAsOnFiles)
{
  Watchdog wd ("http seeks", 60);
  struct Case { double target; GstSeekFlags flags; };
  const GstSeekFlags accurate = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
      GST_SEEK_FLAG_ACCURATE);
  const GstSeekFlags key = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
      GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE);
  const Case cases[] = {
    { 2.4, accurate }, { 0.3, accurate }, { 0.5, accurate }, { 1.0, accurate },
    { 1.77, accurate }, { 2.98, accurate }, { 1.6, key }, { 0.7, key },
  };
  std::vector<GstClockTime> first[2];
  const char *recs[2] = { "local", "remote" };
  for (int i = 0; i < 2; i++) {
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", recs[i], NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << recs[i];
    for (const Case &c : cases) {
      p.clear_logs ();
      ASSERT_TRUE (gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME,
          c.flags, GST_SEEK_TYPE_SET, (gint64) secs (c.target),
          GST_SEEK_TYPE_NONE, -1)) << recs[i] << " " << c.target;
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << recs[i] << " " << c.target;
      ASSERT_TRUE (eventually ([&] {
            return GST_CLOCK_TIME_IS_VALID (p.first_rendered (0)); },
          scaled (5 * GST_SECOND))) << recs[i] << " " << c.target;
      first[i].push_back (p.first_rendered (0));
    }
    EXPECT_TRUE (p.errors ().empty ()) << recs[i];
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
  EXPECT_EQ (first[1], first[0]);
  /* Accurate seeks land on their target. */
  for (size_t k = 0; k < 6; k++)
    EXPECT_NEAR ((double) first[0][k], (double) secs (cases[k].target),
        (double) kFrame) << cases[k].target;
}

/* Backwards across the blocks, and key frames only at 8x either way: the
 * same frames in the same order as from local files. */
TEST_F (HttpTest, RatesAsOnFiles)
{
  Watchdog wd ("http rates", 60);
  const GstSeekFlags trick = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
      GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS |
      GST_SEEK_FLAG_TRICKMODE_NO_AUDIO);
  struct Case { double rate; GstSeekFlags flags; size_t at_least; };
  const Case cases[] = {
    { -1.0, (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE), 40 },
    { 8.0, trick, 4 },
    { -8.0, trick, 4 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.rate);
    std::vector<GstClockTime> seen[2];
    const char *recs[2] = { "local", "remote" };
    for (int i = 0; i < 2; i++) {
      Player p (false);
      g_object_set (p.vantrel (), "recording-id", recs[i], NULL);
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << recs[i];
      p.clear_logs ();
      ASSERT_TRUE (gst_element_seek (p.pipeline (), c.rate, GST_FORMAT_TIME,
          c.flags, GST_SEEK_TYPE_SET, (gint64) secs (0.5), GST_SEEK_TYPE_SET,
          (gint64) secs (2.5))) << recs[i];
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING)) << recs[i];
      ASSERT_TRUE (p.wait_eos (scaled (30 * GST_SECOND))) << recs[i];
      seen[i] = p.log ("media_00").stream_time;
      EXPECT_TRUE (p.errors ().empty ()) << recs[i];
      ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    }
    ASSERT_GE (seen[0].size (), c.at_least);
    EXPECT_EQ (seen[1], seen[0]);
  }
}

/* A recording growing by HTTP blocks while the element follows it: it
 * plays on into blocks indexed after it started and ends at the stop. */
TEST_F (HttpTest, FollowsARecordingGrowingByHttpBlocks)
{
  Watchdog wd ("http follow", 60);
  CairnRecordingWriter *w = nullptr;
  ASSERT_TRUE (write_blocks ("d1", "growing", { server.uri ("b0") }, kSeconds,
      false, &w));
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "growing", "follow", TRUE, NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  const gint64 origin = G_GINT64_CONSTANT (1300000000) * GST_SECOND;
  for (int k = 1; k < kBlocks; k++) {
    g_usleep (600 * 1000);
    CairnTime a = cairn_time_from_unix_ns (origin + (gint64) (k * secs (kSeconds)));
    CairnTime b = cairn_time_from_unix_ns (origin + (gint64) ((k + 1) * secs (kSeconds)));
    std::string id = std::to_string (10000 + k);
    ASSERT_TRUE (cairn_recording_writer_add_block (w, id.c_str (), &a, &b,
        server.uri ("b" + std::to_string (k)).c_str (), nullptr));
  }
  g_usleep (300 * 1000);
  ASSERT_TRUE (cairn_recording_writer_stop (w, nullptr, nullptr));
  cairn_recording_writer_free (w);
  ASSERT_TRUE (p.wait_eos (scaled (30 * GST_SECOND)));
  PadLog video = p.log ("media_00");
  ASSERT_FALSE (video.stream_time.empty ());
  EXPECT_GE (video.stream_time.back (), secs (kBlocks * kSeconds) - 3 * kFrame);
  EXPECT_TRUE (p.errors ().empty ());
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* A recording whose first block cannot be fetched does not start: the
 * start fails with an error naming the block's URI and why (as a missing
 * first file does). */
TEST_F (HttpTest, FirstBlockThatCannotBeFetched)
{
  Watchdog wd ("first block missing", 40);
  BlockServer own (files.path ());
  own.missing.insert ("b0.mkv");
  std::vector<std::string> uris;
  for (int k = 0; k < kBlocks; k++)
    uris.push_back (own.uri ("b" + std::to_string (k), "viewer:s3cret"));
  ASSERT_TRUE (write_blocks ("d1", "nofirst", uris, kSeconds));
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "nofirst", NULL);
  EXPECT_FALSE (p.set_state (GST_STATE_PAUSED));
  GstMessage *msg = p.wait_error (scaled (2 * GST_SECOND));
  ASSERT_NE (msg, nullptr);
  ErrorInfo e = error_info (msg);
  gst_message_unref (msg);
  EXPECT_NE ((e.message + e.debug).find (own.uri ("b0.mkv", "viewer")),
      std::string::npos) << e.message << " / " << e.debug;
  EXPECT_NE (e.debug.find ("404"), std::string::npos) << e.debug;
  EXPECT_EQ ((e.message + e.debug).find ("s3cret"), std::string::npos);
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* Stopped while the range reader waits for a server that says nothing:
 * the wait is cut short, not sat out to the I/O timeout. */
TEST_F (HttpTest, StopsWhileTheServerIsSilent)
{
  Watchdog wd ("stop while the server is silent", 40);
  BlockServer own (files.path ());
  own.silent.insert ("b1.mkv");
  std::vector<std::string> uris;
  for (int k = 0; k < kBlocks; k++)
    uris.push_back (own.uri ("b" + std::to_string (k)));
  ASSERT_TRUE (write_blocks ("d1", "quiet", uris, kSeconds));
  for (GstState to : { GST_STATE_READY, GST_STATE_NULL }) {
    SCOPED_TRACE (gst_element_state_get_name (to));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "quiet", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    /* Block 0 played; block 1's start waits for the server. */
    g_usleep ((gulong) (kSeconds * G_USEC_PER_SEC) + 500 * 1000);
    gint64 before = g_get_monotonic_time ();
    ASSERT_TRUE (p.set_state (to));
    EXPECT_LT (g_get_monotonic_time () - before, 4 * G_USEC_PER_SEC *
        sanitizer_factor ());
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* The recording stopped through the index while an HTTP block plays (not
 * followed): playback ends at once, EOS on every pad, before the last
 * block. */
TEST_F (HttpTest, StopThroughTheIndexEndsPlayback)
{
  Watchdog wd ("http stop", 40);
  std::vector<std::string> uris;
  for (int k = 0; k < kBlocks; k++)
    uris.push_back (server.uri ("b" + std::to_string (k)));
  ASSERT_TRUE (write_blocks ("d1", "tostop", uris, kSeconds, false));
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "tostop", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  g_usleep (500 * 1000);
  ASSERT_TRUE (stop_recording_and_wait ("tostop", "d1", "operator"));
  ASSERT_TRUE (every_pad_ends (p, 5 * GST_SECOND));
  PadLog video = p.log ("media_00");
  ASSERT_FALSE (video.stream_time.empty ());
  EXPECT_LT (video.stream_time.back (), secs (2 * kSeconds));
  EXPECT_TRUE (p.errors ().empty ());
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* A block that cannot be fetched: the element's error names the block and
 * its URI (never the URI's password), then EOS on every pad. */
TEST_F (HttpTest, BlocksThatCannotBeFetched)
{
  struct Case {
    const char *name;
    std::function<void (BlockServer &)> harm;
    bool refused;                  /* block 1 on a port nobody listens on */
    double rate;                   /* 0: no seek; else a seek from 1.5 s
                                    * (to the end, or back to it) */
    const char *block;             /* the block that fails */
    const char *says;              /* in the error's debug text */
  };
  /* Without Range a block is read from its start to its end: playback
   * plays, a seek into another block fails that block. */
  const Case cases[] = {
    { "404 in the middle", [] (BlockServer &s) { s.missing.insert ("b1.mkv"); },
      false, 0, "b1.mkv", "404" },
    { "connection refused", [] (BlockServer &) {}, true, 0, "b1.mkv",
      "b1.mkv" },
    { "server silent", [] (BlockServer &s) { s.silent.insert ("b1.mkv"); },
      false, 0, "b1.mkv", "b1.mkv" },
    { "server stalled mid-block",
      [] (BlockServer &s) { s.stalled.insert ("b1.mkv"); }, false, 0, "b1.mkv",
      "b1.mkv" },
    { "server gone mid-block",
      [] (BlockServer &s) { s.dropped.insert ("b1.mkv"); }, false, 0, "b1.mkv",
      "b1.mkv" },
    { "no Range, then a seek", [] (BlockServer &s) { s.ranges = false; },
      false, 1.0, "b1.mkv", "Server does not support seeking." },
    { "no Range, then backwards", [] (BlockServer &s) { s.ranges = false; },
      false, -1.0, "b2.mkv", "Server does not support seeking." },
  };
  int n = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    Watchdog wd (c.name, 40);
    BlockServer own (files.path ());
    c.harm (own);
    std::string rec = "bad" + std::to_string (n++);
    std::string gone;
    if (c.refused) {
      BlockServer closed (files.path ());
      gone = closed.uri ("b1", "viewer:s3cret");
    }
    std::vector<std::string> uris;
    for (int k = 0; k < kBlocks; k++)
      uris.push_back (k == 1 && c.refused ? gone :
          own.uri ("b" + std::to_string (k), "viewer:s3cret"));
    ASSERT_TRUE (write_blocks ("d1", rec, uris, kSeconds));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", rec.c_str (), NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    if (c.rate != 0)
      gst_element_seek (p.pipeline (), c.rate, GST_FORMAT_TIME,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
          GST_SEEK_TYPE_SET, (gint64) secs (1.5), GST_SEEK_TYPE_NONE, -1);
    gst_element_set_state (p.pipeline (), GST_STATE_PLAYING);
    ASSERT_TRUE (every_pad_ends (p, 20 * GST_SECOND)) << "a pad got no EOS";
    GstMessage *msg = p.wait_error (scaled (2 * GST_SECOND));
    ASSERT_NE (msg, nullptr) << "no error";
    ErrorInfo e = error_info (msg);
    gst_message_unref (msg);
    EXPECT_EQ (e.message, "Could not load file.") << e.debug;
    std::string named = c.refused ? gone.substr (0, gone.find (':', 7)) +
        gone.substr (gone.find ('@')) + ".mkv" : own.uri (c.block, "viewer");
    EXPECT_NE (e.debug.find (named), std::string::npos) << e.debug;
    EXPECT_NE (e.debug.find (c.says), std::string::npos) << e.debug;
    EXPECT_EQ (e.debug.find ("s3cret"), std::string::npos) << e.debug;
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

}  // namespace
