/* One catalog for a site: recordings catalogued in a real PostgreSQL (a
 * throwaway cluster started by the test program, scripts/pg-cluster.sh)
 * whose blocks are http:// URIs on an HTTP server of the test's own.  The
 * element plays them as the same recording on local files (the same
 * frames, the same first frames after accurate seeks across blocks),
 * follows a recording growing in the catalog, ends at a stop through the
 * catalog, goes on across a restart of the database, and fails a block
 * whose server goes away with an error naming it, then EOS.  The tools
 * (vantrel-web, vantrel-serve) run on the catalog as root, read by curl,
 * ffmpeg and ffprobe. */
#include "http_server.h"

#include "../cairn/tests/cairn-pg.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>

#include <regex>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;
const gint64 kOrigin = G_GINT64_CONSTANT (1300000000) * GST_SECOND;

/* Sets CAIRN_ROOT for the lifetime of the object, and puts the one before
 * back. */
class RootIs {
public:
  explicit RootIs (const std::string &root)
  {
    const char *was = g_getenv ("CAIRN_ROOT");
    had_ = was != nullptr;
    if (had_)
      was_ = was;
    g_setenv ("CAIRN_ROOT", root.c_str (), TRUE);
  }
  ~RootIs ()
  {
    if (had_)
      g_setenv ("CAIRN_ROOT", was_.c_str (), TRUE);
    else
      g_unsetenv ("CAIRN_ROOT");
  }
private:
  bool had_ = false;
  std::string was_;
};

/* Appends block k (of kSeconds from the recording's start) to a writer. */
bool append_block (CairnRecordingWriter *w, int k, double seconds,
    const std::string &prefix, std::string *why)
{
  CairnTime a = cairn_time_from_unix_ns (kOrigin + (gint64) (k * secs (seconds)));
  CairnTime b = cairn_time_from_unix_ns (kOrigin + (gint64) ((k + 1) * secs (seconds)));
  std::string id = std::to_string (10000 + k);
  GError *err = nullptr;
  if (cairn_recording_writer_add_block (w, id.c_str (), &a, &b, prefix.c_str (),
          &err))
    return true;
  *why = err ? err->message : "(no error)";
  g_clear_error (&err);
  return false;
}

/* Waits until every pad has its EOS; true when it came in time. */
bool every_pad_ends (Player &p, GstClockTime timeout)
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
      }, timeout);
}

int run_client (const std::vector<std::string> &args, std::string *out,
    std::string *err_out = nullptr);

/* The time of second s of the recordings, as the tools take it. */
std::string iso_at (double s)
{
  GDateTime *t = g_date_time_new_from_unix_utc ((gint64) (kOrigin / GST_SECOND));
  GDateTime *u = g_date_time_add (t, (GTimeSpan) (s * G_USEC_PER_SEC));
  gchar *text = g_date_time_format (u, "%Y-%m-%dT%H:%M:%S.%fZ");
  std::string r = text;
  g_free (text);
  g_date_time_unref (u);
  g_date_time_unref (t);
  return r;
}

class SiteTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    std::string why;
    catalog = PgCluster::Get ().NewDatabase (&why);
    ASSERT_FALSE (catalog.empty ()) << why;
    for (int k = 0; k < kBlocks; k++)
      ASSERT_TRUE (make_noisy_block (files.file ("b" + std::to_string (k) +
          ".mkv"), kSeconds, 160));
    /* The same blocks as local files of a recording in a directory root. */
    std::string dir = local_root.path () + "/d1/local/blocks";
    g_mkdir_with_parents (dir.c_str (), 0755);
    std::vector<std::string> local;
    for (int k = 0; k < kBlocks; k++) {
      std::string name = "b" + std::to_string (k);
      gchar *data = nullptr;
      gsize len = 0;
      ASSERT_TRUE (g_file_get_contents (files.file (name + ".mkv").c_str (),
          &data, &len, nullptr));
      ASSERT_TRUE (g_file_set_contents ((dir + "/" + name + ".mkv").c_str (),
          data, len, nullptr));
      g_free (data);
      local.push_back ("blocks/" + name);
    }
    {
      RootIs at (local_root.path ());
      ASSERT_TRUE (write_blocks ("d1", "local", local, kSeconds));
    }
  }

  std::vector<std::string> http_blocks (BlockServer &s) const
  {
    std::vector<std::string> uris;
    for (int k = 0; k < kBlocks; k++)
      uris.push_back (s.uri ("b" + std::to_string (k)));
    return uris;
  }

  static constexpr int kBlocks = 3;
  static constexpr double kSeconds = 1.0;
  std::string catalog;
  TempDir local_root;
  TempDir files;
  BlockServer server { files.path () };
};

/* Played to the end with sinks that sync, then sought in PAUSED across the
 * blocks: a catalog recording of HTTP blocks gives every pad the same
 * buffers at the same times, and every seek the same first frame, as the
 * recording on local files in a directory root. */
TEST_F (SiteTest, PlaysAndSeeksAsFromFiles)
{
  Watchdog wd ("catalog playback and seeks", 120);
  {
    RootIs at (catalog);
    ASSERT_TRUE (write_blocks ("cam1", "remote", http_blocks (server), kSeconds));
  }
  const GstSeekFlags accurate = (GstSeekFlags) (GST_SEEK_FLAG_FLUSH |
      GST_SEEK_FLAG_ACCURATE);
  const double targets[] = { 2.4, 0.3, 1.0, 1.77, 2.98, 0.5 };
  std::map<std::string, PadLog> logs[2];
  std::vector<GstClockTime> first[2];
  const std::string roots[2] = { local_root.path (), catalog };
  const char *recs[2] = { "local", "remote" };
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE (recs[i]);
    RootIs at (roots[i]);
    {
      Player p (true);
      g_object_set (p.vantrel (), "recording-id", recs[i], NULL);
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
      ASSERT_TRUE (p.wait_eos (scaled (30 * GST_SECOND)));
      for (const std::string &name : p.pad_names ())
        logs[i][name] = p.log (name);
      EXPECT_TRUE (p.errors ().empty ());
      ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    }
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", recs[i], NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    for (double t : targets) {
      p.clear_logs ();
      ASSERT_TRUE (gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME,
          accurate, GST_SEEK_TYPE_SET, (gint64) secs (t), GST_SEEK_TYPE_NONE,
          -1)) << t;
      ASSERT_TRUE (p.set_state (GST_STATE_PAUSED)) << t;
      ASSERT_TRUE (eventually ([&] {
            return GST_CLOCK_TIME_IS_VALID (p.first_rendered (0)); },
          scaled (5 * GST_SECOND))) << t;
      first[i].push_back (p.first_rendered (0));
    }
    EXPECT_TRUE (p.errors ().empty ());
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
  ASSERT_EQ (logs[0].size (), 2u);
  ASSERT_EQ (logs[1].size (), logs[0].size ());
  for (auto &[name, log] : logs[0]) {
    SCOPED_TRACE (name);
    const PadLog &remote = logs[1][name];
    EXPECT_GT (log.pts.size (), 60u);
    EXPECT_EQ (remote.pts, log.pts);
    EXPECT_EQ (remote.stream_time, log.stream_time);
    EXPECT_EQ (remote.running_time, log.running_time);
    EXPECT_EQ (remote.eos, 1);
  }
  EXPECT_EQ (first[1], first[0]);
  for (size_t k = 0; k < first[0].size (); k++)
    EXPECT_NEAR ((double) first[0][k], (double) secs (targets[k]),
        (double) kFrame) << targets[k];
  EXPECT_GT (server.ranged_requests.load (), 0);
}

/* Followed, a recording growing in the catalog plays on into the blocks
 * appended after it started (told through the catalog's notifications)
 * and ends at the stop; not followed, a stop through the catalog ends the
 * playing recording at once, EOS on every pad, before its last block. */
TEST_F (SiteTest, FollowAndStopThroughTheCatalog)
{
  Watchdog wd ("catalog follow and stop", 90);
  RootIs at (catalog);
  std::vector<std::string> uris = http_blocks (server);
  {
    CairnRecordingWriter *w = nullptr;
    ASSERT_TRUE (write_blocks ("cam1", "growing", { uris[0] }, kSeconds, false,
        &w));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "growing", "follow", TRUE, NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    std::string why;
    for (int k = 1; k < kBlocks; k++) {
      g_usleep (600 * 1000);
      ASSERT_TRUE (append_block (w, k, kSeconds, uris[k], &why)) << why;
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
  {
    /* Appends and the stop from another process (as a camera's recorder
     * elsewhere on the site): cairn-index on the same catalog. */
    CairnRecordingWriter *w = nullptr;
    ASSERT_TRUE (write_blocks ("cam2", "elsewhere", { uris[0] }, kSeconds, false,
        &w));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "elsewhere", "follow", TRUE,
        NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    const char *tool = g_getenv ("CAIRN_INDEX");
    ASSERT_NE (tool, nullptr) << "CAIRN_INDEX is not set";
    std::string out, err;
    for (int k = 1; k < kBlocks; k++) {
      g_usleep (600 * 1000);
      ASSERT_EQ (run_client ({ tool, "--root", catalog, "add-block", "--disk",
          "cam2", "--recording", "elsewhere", "--block",
          std::to_string (10000 + k), "--start", iso_at (k * kSeconds),
          "--stop", iso_at ((k + 1) * kSeconds), "--file", uris[k] }, &out,
          &err), 0) << out << err;
    }
    g_usleep (300 * 1000);
    ASSERT_EQ (run_client ({ tool, "--root", catalog, "stop", "--disk", "cam2",
        "--recording", "elsewhere" }, &out, &err), 0) << out << err;
    ASSERT_TRUE (every_pad_ends (p, scaled (30 * GST_SECOND)));
    PadLog video = p.log ("media_00");
    ASSERT_FALSE (video.stream_time.empty ());
    EXPECT_GE (video.stream_time.back (), secs (kBlocks * kSeconds) - 3 * kFrame);
    EXPECT_TRUE (p.errors ().empty ());
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    cairn_recording_writer_free (w);
  }
  {
    ASSERT_TRUE (write_blocks ("cam1", "tostop", uris, kSeconds, false));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", "tostop", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    g_usleep (500 * 1000);
    ASSERT_TRUE (stop_recording_and_wait ("tostop", "cam1", "operator"));
    ASSERT_TRUE (every_pad_ends (p, scaled (5 * GST_SECOND)));
    PadLog video = p.log ("media_00");
    ASSERT_FALSE (video.stream_time.empty ());
    EXPECT_LT (video.stream_time.back (), secs (2 * kSeconds));
    EXPECT_TRUE (p.errors ().empty ());
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* The database restarted (as a crash stops it), or down for a while,
 * under an element following a recording: it plays on through what it
 * has (the next block too, over HTTP), the writer's appends (the first
 * one sent while the database is down: the writer tries again) reach it,
 * and it ends at the stop: every block played, no error, no hang. */
TEST_F (SiteTest, DatabaseRestartedUnderAFollowingElement)
{
  struct Case { const char *name; bool down_while_appending; };
  const Case cases[] = { { "restarted", false }, { "down", true } };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    Watchdog wd (std::string ("catalog ") + c.name, 120);
    RootIs at (catalog);
    const int n = 5;
    std::vector<std::string> uris;
    for (int k = 0; k < n; k++)
      uris.push_back (server.uri ("b" + std::to_string (k % kBlocks)));
    CairnRecordingWriter *w = nullptr;
    ASSERT_TRUE (write_blocks ("cam1", c.name, { uris[0], uris[1] }, kSeconds,
        false, &w));
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", c.name, "follow", TRUE, NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    g_usleep (300 * 1000);
    std::string why;
    std::thread back;
    if (c.down_while_appending) {
      /* Down across the switch to block 1 and the next append. */
      ASSERT_TRUE (PgCluster::Get ().StopServer (&why)) << why;
      back = std::thread ([] {
            g_usleep (1500 * 1000);
            std::string e;
            EXPECT_TRUE (PgCluster::Get ().StartServer (&e)) << e;
          });
    } else {
      ASSERT_TRUE (PgCluster::Get ().Restart (&why)) << why;
    }
    for (int k = 2; k < n; k++) {
      EXPECT_TRUE (append_block (w, k, kSeconds, uris[k], &why)) << k << ": "
          << why;
      if (k == 2 && back.joinable ())
        back.join ();
      g_usleep (500 * 1000);
    }
    if (back.joinable ())
      back.join ();
    GError *err = nullptr;
    EXPECT_TRUE (cairn_recording_writer_stop (w, nullptr, &err))
        << (err ? err->message : "");
    g_clear_error (&err);
    cairn_recording_writer_free (w);
    ASSERT_TRUE (every_pad_ends (p, scaled (30 * GST_SECOND)))
        << describe (p.log ("media_00"));
    PadLog video = p.log ("media_00");
    ASSERT_FALSE (video.stream_time.empty ());
    EXPECT_GE (video.stream_time.back (), secs (n * kSeconds) - 3 * kFrame)
        << describe (video);
    EXPECT_EQ (video.pts.size (), (size_t) (n * kSeconds * 30)) << describe (video);
    for (GError *e : p.errors ())
      ADD_FAILURE () << "error: " << e->message;
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* The HTTP server of a catalog recording gone in the middle of a block:
 * "Could not load file." naming the block's URI, then EOS on every pad. */
TEST_F (SiteTest, ServerGoneMidBlock)
{
  Watchdog wd ("catalog block server gone", 60);
  RootIs at (catalog);
  BlockServer own (files.path ());
  own.dropped.insert ("b1.mkv");
  ASSERT_TRUE (write_blocks ("cam1", "dropped", http_blocks (own), kSeconds));
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "dropped", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (every_pad_ends (p, scaled (20 * GST_SECOND))) << "a pad got no EOS";
  GstMessage *msg = p.wait_error (scaled (2 * GST_SECOND));
  ASSERT_NE (msg, nullptr) << "no error";
  ErrorInfo e = error_info (msg);
  gst_message_unref (msg);
  EXPECT_EQ (e.message, "Could not load file.") << e.debug;
  EXPECT_NE (e.debug.find (own.uri ("b1.mkv")), std::string::npos) << e.debug;
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* ---- The tools on the catalog ------------------------------------------ */

/* A tool of the build run as a server: its stdout read line by line. */
class ToolServer {
public:
  ToolServer (const char *env, const std::vector<std::string> &args)
  {
    const char *path = g_getenv (env);
    if (path == nullptr) {
      ADD_FAILURE () << env << " is not set";
      return;
    }
    std::vector<std::string> all = { path };
    all.insert (all.end (), args.begin (), args.end ());
    std::vector<char *> argv;
    for (const std::string &a : all)
      argv.push_back (const_cast<char *> (a.c_str ()));
    argv.push_back (nullptr);
    GError *err = nullptr;
    if (!g_spawn_async_with_pipes (nullptr, argv.data (), nullptr,
            G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid_, nullptr, &out_,
            nullptr, &err)) {
      ADD_FAILURE () << path << ": " << err->message;
      g_error_free (err);
      pid_ = 0;
    }
  }
  ~ToolServer ()
  {
    if (pid_ > 0) {
      kill (pid_, SIGTERM);
      int status = 0;
      gint64 deadline = g_get_monotonic_time () + 10 * G_USEC_PER_SEC;
      while (waitpid (pid_, &status, WNOHANG) == 0) {
        if (g_get_monotonic_time () > deadline) {
          kill (pid_, SIGKILL);
          waitpid (pid_, &status, 0);
          break;
        }
        g_usleep (20 * 1000);
      }
    }
    if (out_ >= 0)
      close (out_);
  }
  /* The next line on stdout that matches re (its first group), within the
   * bound; "" if none. */
  std::string wait_line (const std::string &re, int seconds)
  {
    std::regex pattern (re);
    gint64 deadline = g_get_monotonic_time () + seconds * G_USEC_PER_SEC *
        sanitizer_factor ();
    while (out_ >= 0) {
      size_t nl;
      while ((nl = buffer_.find ('\n')) != std::string::npos) {
        std::string line = buffer_.substr (0, nl);
        buffer_.erase (0, nl + 1);
        std::smatch m;
        if (std::regex_search (line, m, pattern))
          return m.size () > 1 ? m[1].str () : m[0].str ();
      }
      gint64 left = deadline - g_get_monotonic_time ();
      if (left <= 0)
        return "";
      struct pollfd pfd = { out_, POLLIN, 0 };
      if (poll (&pfd, 1, (int) (left / 1000)) <= 0)
        return "";
      char chunk[4096];
      ssize_t got = read (out_, chunk, sizeof chunk);
      if (got <= 0)
        return "";
      buffer_.append (chunk, got);
    }
    return "";
  }
  /* What it printed since, within the bound: for failure messages. */
  std::string lines (int seconds)
  {
    std::string all, line;
    while (!(line = wait_line ("^.*$", seconds)).empty ())
      all += line + "\n";
    return all;
  }
private:
  GPid pid_ = 0;
  int out_ = -1;
  std::string buffer_;
};

/* Runs a client (bounded by timeout(1)); its exit status, stdout in *out. */
int run_client (const std::vector<std::string> &args, std::string *out,
    std::string *err_out)
{
  std::vector<std::string> all = { "timeout", "60" };
  all.insert (all.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (const std::string &a : all)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  char *o = nullptr, *e = nullptr;
  int status = -1;
  GError *err = nullptr;
  if (!g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_SEARCH_PATH,
          nullptr, nullptr, &o, &e, &status, &err)) {
    *out = err->message;
    g_error_free (err);
    return -1;
  }
  *out = o ? o : "";
  if (err_out)
    *err_out = e ? e : "";
  g_free (o);
  g_free (e);
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/* Two cameras of a site in one catalog, their blocks over HTTP:
 * vantrel-web on the catalog lists both, finds both at one time, and
 * serves a recording's HLS that ffmpeg reads to the right frame count;
 * vantrel-serve on the same root answers ffprobe over RTSP. */
TEST_F (SiteTest, ToolsOnTheCatalog)
{
  Watchdog wd ("tools on the catalog", 200);
  {
    RootIs at (catalog);
    ASSERT_TRUE (write_blocks ("cam1", "rec1", http_blocks (server), kSeconds));
    ASSERT_TRUE (write_blocks ("cam2", "rec2", http_blocks (server), kSeconds));
  }
  /* The video frames of the recording, counted on local files. */
  size_t frames = 0;
  {
    RootIs at (local_root.path ());
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", "local", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (scaled (30 * GST_SECOND)));
    frames = p.log ("media_00").pts.size ();
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
  ASSERT_EQ (frames, (size_t) (kBlocks * kSeconds * 30));

  std::string out, err;
  {
    ToolServer web ("VANTREL_WEB", { "--root", catalog, "--port", "0" });
    std::string url = web.wait_line ("(http://[^ ]+/)", 20);
    ASSERT_FALSE (url.empty ()) << "vantrel-web printed no URL";
    ASSERT_EQ (run_client ({ "curl", "-sS", "-f", url + "api/v1/recordings" },
        &out, &err), 0) << out << err;
    EXPECT_NE (out.find ("\"rec1\""), std::string::npos) << out;
    EXPECT_NE (out.find ("\"rec2\""), std::string::npos) << out;
    EXPECT_NE (out.find ("\"cam1\""), std::string::npos) << out;
    EXPECT_NE (out.find ("\"cam2\""), std::string::npos) << out;
    ASSERT_EQ (run_client ({ "curl", "-sS", "-f", url + "api/v1/cameras" },
        &out, &err), 0) << out << err;
    EXPECT_NE (out.find ("\"cam1\""), std::string::npos) << out;
    EXPECT_NE (out.find ("\"cam2\""), std::string::npos) << out;
    /* 1.5 s into both recordings (started at 1300000000 s). */
    ASSERT_EQ (run_client ({ "curl", "-sS", "-f",
        url + "api/v1/find?time=2011-03-13T07:06:41.5Z" }, &out, &err), 0)
        << out << err;
    EXPECT_NE (out.find ("\"rec1\""), std::string::npos) << out;
    EXPECT_NE (out.find ("\"rec2\""), std::string::npos) << out;
    /* Both 1.5 s in, and nothing else. */
    std::regex offset ("\"offset\" *: *1\\.5[\\s,}]");
    EXPECT_EQ (std::distance (std::sregex_iterator (out.begin (), out.end (),
        offset), std::sregex_iterator ()), 2) << out;
    EXPECT_EQ (out.find ("\"local\""), std::string::npos) << out;
    ASSERT_EQ (run_client ({ "curl", "-sS", "-i",
        url + "api/v1/recordings/cam1/rec1/index.m3u8" }, &out, &err), 0)
        << out << err;
    ASSERT_NE (out.find ("#EXTM3U"), std::string::npos) << out;
    ASSERT_EQ (run_client ({ "ffprobe", "-v", "error", "-count_frames",
        "-select_streams", "v:0", "-show_entries", "stream=nb_read_frames",
        "-of", "csv=p=0", url + "api/v1/recordings/cam1/rec1/index.m3u8" },
        &out, &err), 0) << out << err;
    EXPECT_EQ (std::stoul ("0" + out), frames) << out << err;
  }
  {
    ToolServer rtsp ("VANTREL_SERVE", { "--root", catalog, "--port", "0" });
    std::string url = rtsp.wait_line ("listening on (rtsp://[^ ]+/)", 20);
    ASSERT_FALSE (url.empty ()) << "vantrel-serve printed no URL";
    ASSERT_EQ (run_client ({ "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
        "-show_entries", "stream=codec_name", "-of", "csv=p=0",
        url + "cam2/rec2" }, &out, &err), 0) << out << err << rtsp.lines (1);
    EXPECT_NE (out.find ("h264"), std::string::npos) << out << err;
    /* Played to its end: every frame of the three HTTP blocks. */
    ASSERT_EQ (run_client ({ "ffmpeg", "-nostdin", "-hide_banner",
        "-rtsp_transport", "tcp", "-i", url + "cam2/rec2", "-map", "0:v",
        "-c", "copy", "-f", "null", "-" }, &out, &err), 0) << err;
    size_t f = err.rfind ("frame=");
    ASSERT_NE (f, std::string::npos) << err;
    EXPECT_NEAR ((double) frames, atoi (err.c_str () + f + 6), 1) << err.substr (f, 80);
    /* The catalog down: a failure of the server, not "no such recording"
     * (which a client takes for an answer). */
    std::string why;
    ASSERT_TRUE (PgCluster::Get ().StopServer (&why)) << why;
    EXPECT_NE (run_client ({ "ffprobe", "-v", "error", "-rtsp_transport", "tcp",
        url + "cam2/rec2" }, &out, &err), 0);
    EXPECT_NE (err.find ("503"), std::string::npos) << err;
    EXPECT_EQ (err.find ("404"), std::string::npos) << err;
    ASSERT_TRUE (PgCluster::Get ().StartServer (&why)) << why;
  }
}

}  // namespace
