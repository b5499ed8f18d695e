/* The tools on recordings whose blocks are named by URI and on a catalog
 * root, as they are used: vantrel-play, vantrel-info and cairn-index run
 * as programs (under timeout(1)) on blocks that an HTTP server of the
 * test's own (libsoup's SoupServer, with Range) serves, one of them
 * missing, and on a recording catalogued in a real PostgreSQL that the
 * test starts (scripts/pg-cluster.sh).  Every URI carries a password,
 * which no output may show. */
#include "harness.h"

#include <glib/gstdio.h>
#include <libsoup/soup.h>
#include <sys/wait.h>

#include <algorithm>
#include <set>

#include "cairn-pg.h"
#include "http_server.h"

using namespace vt;

namespace {

const char *const kSecret = "s3cret-pw";
const std::string kUserinfo = std::string ("viewer:") + kSecret;

/* The tests' block server (http_server.h: Range, 404 for the names in
 * missing, half a body for those in dropped), its URIs with the password
 * the tools must never show. */
class ToolServer : public vt::BlockServer {
public:
  using vt::BlockServer::BlockServer;
  /* The URI of a file served (a prefix: without ".mkv"), with the
   * password. */
  std::string uri (const std::string &name) const
  {
    return vt::BlockServer::uri (name, kUserinfo);
  }
  /* The same as the tools may show it. */
  std::string shown (const std::string &name) const
  {
    return vt::BlockServer::uri (name, "viewer");
  }
};

struct Result {
  int code = -1;
  std::string out, err;
  std::string all () const { return out + err; }
};

/* A tool ($ENV names it) under timeout(1). */
Result run (const char *env, const std::vector<std::string> &args,
    int limit_s = 60)
{
  Result r;
  const char *tool = g_getenv (env);
  if (!tool) {
    ADD_FAILURE () << env << " is not set";
    return r;
  }
  limit_s *= sanitizer_factor ();
  std::vector<std::string> cmd = { "timeout", "-k", "5",
    std::to_string (limit_s), tool };
  cmd.insert (cmd.end (), args.begin (), args.end ());
  std::vector<gchar *> argv;
  for (auto &a : cmd)
    argv.push_back ((gchar *) a.c_str ());
  argv.push_back (nullptr);
  gchar *sout = nullptr, *serr = nullptr;
  gint status = -1;
  GError *err = nullptr;
  if (!g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_SEARCH_PATH,
          nullptr, nullptr, &sout, &serr, &status, &err)) {
    ADD_FAILURE () << "cannot run " << tool << ": " << err->message;
    g_error_free (err);
    return r;
  }
  r.out = sout ? sout : "";
  r.err = serr ? serr : "";
  g_free (sout);
  g_free (serr);
  r.code = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  EXPECT_NE (r.code, 124) << tool << " did not finish within " << limit_s << " s";
  return r;
}

bool contains (const std::string &s, const std::string &part)
{
  return s.find (part) != std::string::npos;
}

std::string read_text (const std::string &path)
{
  gchar *data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &data, &len, nullptr))
    return "";
  std::string text (data, len);
  g_free (data);
  return text;
}

/* The stream times of the video frames of an exported file. */
std::vector<GstClockTime> video_times (const std::string &path)
{
  std::vector<GstClockTime> times;
  std::string desc = "filesrc location=\"" + path + "\" ! matroskademux ! "
      "video/x-vp8 ! fakesink name=sink sync=false";
  GstElement *pipe = gst_parse_launch (desc.c_str (), nullptr);
  if (!pipe)
    return times;
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipe), "sink");
  GstPad *pad = gst_element_get_static_pad (sink, "sink");
  std::mutex m;
  struct Ctx { std::mutex *m; std::vector<GstClockTime> *times; } ctx { &m, &times };
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, +[] (GstPad *,
          GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        auto *c = static_cast<Ctx *> (data);
        std::lock_guard<std::mutex> g (*c->m);
        c->times->push_back (GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info)));
        return GST_PAD_PROBE_OK;
      }, &ctx, nullptr);
  gst_object_unref (pad);
  gst_object_unref (sink);
  gst_element_set_state (pipe, GST_STATE_PLAYING);
  GstMessage *msg = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (pipe),
      scaled (30 * GST_SECOND), (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (msg)
    gst_message_unref (msg);
  gst_element_set_state (pipe, GST_STATE_NULL);
  gst_object_unref (pipe);
  std::lock_guard<std::mutex> g (m);
  return times;
}

/* Frames near a block's edge may lie either side of it. */
const GstClockTime kFrameSlack = 40 * GST_MSECOND;

const gint64 kOrigin = G_GINT64_CONSTANT (1300000000) * GST_SECOND;

/* Writes a recording through libcairn's writer (under the root CAIRN_ROOT
 * names now): block k is [k, k+1) s, its file prefixes[k]. */
::testing::AssertionResult write_blocks (const std::string &disk,
    const std::string &rec, const std::vector<std::string> &prefixes)
{
  CairnTime start = cairn_time_from_unix_ns (kOrigin);
  GError *err = nullptr;
  CairnRecordingWriter *w = cairn_recording_writer_new (disk.c_str (),
      rec.c_str (), &start, &err);
  if (!w) {
    ::testing::AssertionResult r = ::testing::AssertionFailure ()
        << "writer: " << err->message;
    g_error_free (err);
    return r;
  }
  for (size_t k = 0; k < prefixes.size (); k++) {
    CairnTime a = cairn_time_from_unix_ns (kOrigin + (gint64) k * GST_SECOND);
    CairnTime b = cairn_time_from_unix_ns (kOrigin + (gint64) (k + 1) * GST_SECOND);
    std::string id = std::to_string (10000 + k);
    if (!cairn_recording_writer_add_block (w, id.c_str (), &a, &b,
            prefixes[k].c_str (), &err)) {
      ::testing::AssertionResult r = ::testing::AssertionFailure ()
          << "add block: " << err->message;
      g_error_free (err);
      cairn_recording_writer_free (w);
      return r;
    }
  }
  cairn_recording_writer_stop (w, nullptr, nullptr);
  cairn_recording_writer_free (w);
  return ::testing::AssertionSuccess ();
}

class ToolUriTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    MkvParams p;
    p.seconds = 1.0;
    std::vector<std::string> prefixes;
    for (int k = 0; k < kBlocks; k++) {
      std::string name = "b" + std::to_string (k);
      ASSERT_TRUE (make_mkv (files.file (name + ".mkv"), p));
      prefixes.push_back (server.uri (name));
    }
    ASSERT_TRUE (write_blocks ("d1", "remote", prefixes));
  }

  /* No output of a run shows the password. */
  static void expect_no_secret (const Result &r, const std::string &what)
  {
    EXPECT_FALSE (contains (r.all (), kSecret)) << what << ":\n" << r.all ();
  }

  static constexpr int kBlocks = 3;
  CairnRoot root;
  TempDir files, out;
  ToolServer server { files.path () };
};

/* cairn-index shows a block's URI without its password, in show and in
 * what add-block prints and refuses; add-block --from-file reads a block
 * on the server (its length from its frames) and indexes it by its URI. */
TEST_F (ToolUriTest, CairnIndexShowsBlockUrisWithoutTheirPassword)
{
  Result show = run ("CAIRN_INDEX", { "show", "--disk", "d1", "--recording", "remote" });
  EXPECT_EQ (show.code, 0) << show.all ();
  EXPECT_TRUE (contains (show.out, server.shown ("b1"))) << show.out;
  expect_no_secret (show, "show");

  ASSERT_EQ (run ("CAIRN_INDEX", { "create", "--disk", "d1", "--recording", "added",
        "--start", "2011-03-13T07:06:40Z" }).code, 0);
  Result add = run ("CAIRN_INDEX", { "add-block", "--disk", "d1", "--recording",
      "added", "--from-file", server.uri ("b0") + ".mkv" });
  EXPECT_EQ (add.code, 0) << add.all ();
  EXPECT_TRUE (contains (add.out, "b0 2011-03-13T07:06:40.000000Z 2011-03-13T07:06:41."))
      << add.out;
  EXPECT_TRUE (contains (add.out, server.shown ("b0"))) << add.out;
  expect_no_secret (add, "add-block --from-file");
  GError *err = nullptr;
  CairnRecordingEntry *entry = cairn_open_recording ("added", "d1", &err);
  ASSERT_TRUE (entry) << err->message;
  char *prefix = cairn_get_recording_block_filename (entry, "b0");
  EXPECT_STREQ (prefix, server.uri ("b0").c_str ());
  g_free (prefix);

  struct Case { std::string from_file, file; int code; };
  const Case refused[] = {
    { server.uri ("nosuch") + ".mkv", "", 3 },       /* the server has none */
    { server.uri ("b0"), "", 2 },                    /* not a .mkv */
    { "", "http://viewer:" + std::string (kSecret) + "@/x", 4 },   /* no host */
  };
  for (const Case &c : refused) {
    std::vector<std::string> args = { "add-block", "--disk", "d1", "--recording",
      "added", "--block", "x", "--start", "2011-03-13T07:07:00Z" };
    if (!c.from_file.empty ())
      args.insert (args.end (), { "--from-file", c.from_file });
    else
      args.insert (args.end (), { "--stop", "2011-03-13T07:07:01Z", "--file", c.file });
    Result r = run ("CAIRN_INDEX", args);
    EXPECT_EQ (r.code, c.code) << c.from_file << c.file << ": " << r.all ();
    EXPECT_FALSE (r.err.empty ());
    expect_no_secret (r, c.from_file + c.file);
  }
}

/* An export, a contact sheet and headless playback of a recording on the
 * server whose middle block it does not have: that block's range is
 * missing (reported with the block and its URI, exit 7), the rest is
 * there. */
TEST_F (ToolUriTest, ABlockTheServerDoesNotHaveIsAMissingRange)
{
  server.missing = { "b1.mkv" };
  std::string clip = out.file ("clip.mkv");
  struct Case { const char *what; std::vector<std::string> args; };
  const Case cases[] = {
    { "export", { "--recording", "remote", "--export", clip } },
    { "thumbnails", { "--recording", "remote", "--thumbnails", out.file ("sheet.png"),
        "--every", "0.5" } },
    { "playback", { "--recording", "remote", "--headless", "--skip-damaged" } },
  };
  for (const Case &c : cases) {
    Result r = run ("VANTREL_PLAY", c.args, 90);
    EXPECT_EQ (r.code, 7) << c.what << ": " << r.all ();
    EXPECT_TRUE (contains (r.err, "missing 0:00:01.000 - 0:00:02.000")) << c.what
        << ": " << r.err;
    EXPECT_TRUE (contains (r.err, "block 10001 of recording 'remote'")) << r.err;
    EXPECT_TRUE (contains (r.err, server.shown ("b1.mkv"))) << r.err;
    EXPECT_FALSE (contains (r.err, "block 10000")) << r.err;
    EXPECT_FALSE (contains (r.err, "block 10002")) << r.err;
    expect_no_secret (r, c.what);
  }

  std::vector<GstClockTime> times = video_times (clip);
  ASSERT_FALSE (times.empty ());
  size_t first = 0, last = 0, hole = 0;
  for (GstClockTime t : times) {
    first += t < secs (1);
    hole += t >= secs (1) + kFrameSlack && t < secs (2) - kFrameSlack;
    last += t >= secs (2);
  }
  EXPECT_GE (first, 28u);
  EXPECT_EQ (hole, 0u);
  EXPECT_GE (last, 28u);
  EXPECT_GE (times.back (), secs (2.9));
  std::string record = read_text (clip + ".json");
  EXPECT_TRUE (contains (record, "10001")) << record;
  EXPECT_FALSE (contains (record, kSecret)) << record;
}

/* Blocks named by file:// URIs, one of them gone: its range is missing
 * (3 for it, 7 for the run), the others exported. */
TEST_F (ToolUriTest, AFileUriBlockThatIsGoneIsAMissingRange)
{
  std::vector<std::string> prefixes;
  for (int k = 0; k < kBlocks; k++) {
    gchar *uri = g_filename_to_uri (files.file ("b" + std::to_string (k)).c_str (),
        nullptr, nullptr);
    prefixes.push_back (uri);
    g_free (uri);
  }
  ASSERT_TRUE (write_blocks ("d1", "byfile", prefixes));
  std::string moved = out.file ("b1.mkv");
  ASSERT_EQ (g_rename (files.file ("b1.mkv").c_str (), moved.c_str ()), 0);
  std::string clip = out.file ("byfile.mkv");
  Result r = run ("VANTREL_PLAY", { "--recording", "byfile", "--export", clip });
  EXPECT_EQ (r.code, 7) << r.all ();
  EXPECT_TRUE (contains (r.err, "missing 0:00:01.000 - 0:00:02.000")) << r.err;
  EXPECT_TRUE (contains (r.err, "block 10001 of recording 'byfile'")) << r.err;
  EXPECT_GE (video_times (clip).size (), 58u);
  r = run ("VANTREL_PLAY", { "--recording", "byfile", "--from", "1.2", "--export",
      out.file ("none.mkv"), "--no-skip-damaged" });
  EXPECT_EQ (r.code, 3) << r.all ();
}

/* The server gone in the middle of a block: the block is a missing range
 * from where its frames stop (7), the blocks after it exported. */
TEST_F (ToolUriTest, TheServerGoneInTheMiddleOfABlock)
{
  server.dropped = { "b1.mkv" };
  std::string clip = out.file ("dropped.mkv");
  Result r = run ("VANTREL_PLAY", { "--recording", "remote", "--export", clip }, 90);
  EXPECT_EQ (r.code, 7) << r.all ();
  EXPECT_TRUE (contains (r.err, "missing 0:00:01.")) << r.err;
  EXPECT_TRUE (contains (r.err, "- 0:00:02.000")) << r.err;
  EXPECT_TRUE (contains (r.err, "block 10001 of recording 'remote'")) << r.err;
  expect_no_secret (r, "server gone");
  std::vector<GstClockTime> times = video_times (clip);
  ASSERT_FALSE (times.empty ());
  EXPECT_GE (times.back (), secs (2.9));
}

/* The first block missing on the server: the element starts without it
 * (a block on a server is fetched when it plays, not to get ready), so it
 * is a missing range like any other (7), the rest exported; a range export
 * on the server starts on the key frame before --from, read from it. */
TEST_F (ToolUriTest, FirstBlockMissingAndARangeExport)
{
  server.missing = { "b0.mkv" };
  std::string rest = out.file ("rest.mkv");
  Result r = run ("VANTREL_PLAY", { "--recording", "remote", "--export", rest });
  EXPECT_EQ (r.code, 7) << r.all ();
  EXPECT_TRUE (contains (r.err, "missing 0:00:00.000 - 0:00:01.000")) << r.err;
  EXPECT_TRUE (contains (r.err, "block 10000 of recording 'remote'")) << r.err;
  expect_no_secret (r, "first block missing");
  EXPECT_GE (video_times (rest).size (), 58u);
  /* Not skipped, a block the server does not have is "not found", first
   * or met on the way. */
  for (const char *name : { "b0.mkv", "b1.mkv" }) {
    server.missing = { name };
    r = run ("VANTREL_PLAY", { "--recording", "remote", "--export",
        out.file ("stopped.mkv"), "--no-skip-damaged" });
    EXPECT_EQ (r.code, 3) << name << ": " << r.all ();
    EXPECT_TRUE (contains (r.err, std::string ("lock 1000") + name[1])) << r.err;
    EXPECT_TRUE (contains (r.err, "HTTP 404")) << r.err;
    expect_no_secret (r, name);
  }

  server.missing.clear ();
  std::string clip = out.file ("range.mkv");
  r = run ("VANTREL_PLAY", { "--recording", "remote", "--from", "1.7", "--export", clip });
  EXPECT_EQ (r.code, 0) << r.all ();
  expect_no_secret (r, "range export");
  /* Key frames come every 0.5 s: the one at or before 1.7 s is at 1.5 s,
   * and the export holds 1.5 s to 3.0 s. */
  EXPECT_TRUE (contains (r.all (), "exported 0:00:01.500")) << r.all ();
  std::vector<GstClockTime> times = video_times (clip);
  EXPECT_GE (times.size (), 44u);
  EXPECT_LE (times.size (), 46u);
}

/* vantrel-info on a recording of blocks on the server and on one block by
 * URI: what the element builds (its range reader), without the password;
 * vantrel-play on one file by URI. */
TEST_F (ToolUriTest, InfoOnBlocksByUri)
{
  Result r = run ("VANTREL_INFO", { "--recording", "remote" });
  EXPECT_EQ (r.code, 0) << r.all ();
  EXPECT_TRUE (contains (r.out, "VantrelHttpSrc")) << r.out;
  EXPECT_TRUE (contains (r.out, "duration 0:00:03")) << r.out;
  expect_no_secret (r, "info --recording");
  r = run ("VANTREL_INFO", { "--file", server.uri ("b2") + ".mkv" });
  EXPECT_EQ (r.code, 0) << r.all ();
  EXPECT_TRUE (contains (r.out, "file " + server.shown ("b2.mkv"))) << r.out;
  expect_no_secret (r, "info --file");
  /* vantrel-play takes one file by URI too; its record names it so. */
  std::string clip = out.file ("one.mkv");
  r = run ("VANTREL_PLAY", { "--file", server.uri ("b2") + ".mkv", "--export", clip });
  EXPECT_EQ (r.code, 0) << r.all ();
  expect_no_secret (r, "play --file");
  EXPECT_GE (video_times (clip).size (), 29u);
  std::string record = read_text (clip + ".json");
  EXPECT_TRUE (contains (record, server.shown ("b2.mkv"))) << record;
  EXPECT_FALSE (contains (record, kSecret)) << record;

  server.missing = { "b2.mkv" };
  r = run ("VANTREL_INFO", { "--file", server.uri ("b2") + ".mkv" });
  EXPECT_NE (r.code, 0) << r.all ();
  expect_no_secret (r, "info --file missing");
}

/* The tools on a catalog root (a real PostgreSQL, a URI with a password):
 * vantrel-play exports a catalogued recording of blocks on the server
 * (one missing: 7), vantrel-info shows it, an unknown recording is 3
 * naming the catalog; no output shows either password. */
TEST_F (ToolUriTest, ToolsOnACatalogRoot)
{
  std::string why;
  std::string db = PgCluster::Get ().NewDatabase (&why);
  ASSERT_FALSE (db.empty ()) << why;
  std::string catalog = db + "&password=" + kSecret;
  std::vector<std::string> prefixes;
  for (int k = 0; k < kBlocks; k++)
    prefixes.push_back (server.uri ("b" + std::to_string (k)));
  std::string dir_root = g_getenv ("CAIRN_ROOT");
  g_setenv ("CAIRN_ROOT", catalog.c_str (), TRUE);
  ::testing::AssertionResult written = write_blocks ("cam7", "site", prefixes);
  g_setenv ("CAIRN_ROOT", dir_root.c_str (), TRUE);
  ASSERT_TRUE (written);

  server.missing = { "b2.mkv" };
  std::string clip = out.file ("site.mkv");
  Result r = run ("VANTREL_PLAY", { "--root", catalog, "--recording", "site",
      "--export", clip }, 90);
  EXPECT_EQ (r.code, 7) << r.all ();
  EXPECT_TRUE (contains (r.err, "missing 0:00:02.000 - 0:00:03.000")) << r.err;
  expect_no_secret (r, "play on the catalog");
  std::vector<GstClockTime> times = video_times (clip);
  EXPECT_GE (times.size (), 58u);
  EXPECT_FALSE (contains (read_text (clip + ".json"), kSecret));

  server.missing.clear ();
  r = run ("VANTREL_INFO", { "--root", catalog, "--recording", "site", "--disk", "cam7" });
  EXPECT_EQ (r.code, 0) << r.all ();
  EXPECT_TRUE (contains (r.out, "duration 0:00:03")) << r.out;
  expect_no_secret (r, "info on the catalog");

  r = run ("VANTREL_PLAY", { "--root", catalog, "--recording", "nosuch",
      "--headless" });
  EXPECT_EQ (r.code, 3) << r.all ();
  EXPECT_TRUE (contains (r.err, "nosuch")) << r.err;
  expect_no_secret (r, "unknown recording in the catalog");
}

}  // namespace
