/* The recorder as a process: what a killed recorder leaves and what the
 * next one does with it, one recorder per recording at a time, and the exit
 * codes of the tools' one table. */
#include "harness.h"

#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <thread>

using namespace vt;

namespace {

/* A recorder running in the background (killed and reaped at the end). */
class Background {
public:
  Background (const std::string &root, const std::string &rec, int blocks,
      double seconds, const std::vector<std::string> &extra)
  {
    const gchar *tool = g_getenv ("CAIRN_RECORD");
    gchar *secs = g_strdup_printf ("%g", seconds);
    std::vector<std::string> args = { tool ? tool : "cairn-record", "--root",
      root, "--disk", "disk0", "--recording", rec, "--blocks",
      std::to_string (blocks), "--seconds", secs, "--live", "--quiet" };
    g_free (secs);
    args.insert (args.end (), extra.begin (), extra.end ());
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back ((gchar *) a.c_str ());
    argv.push_back (NULL);
    GError *err = NULL;
    if (!g_spawn_async (NULL, argv.data (), NULL, G_SPAWN_DO_NOT_REAP_CHILD,
            NULL, NULL, &pid_, &err)) {
      ADD_FAILURE () << "cannot start the recorder: " << err->message;
      g_error_free (err);
    }
  }
  ~Background ()
  {
    if (pid_ > 0) {
      kill (pid_, SIGKILL);
      waitpid (pid_, NULL, 0);
    }
  }
  void signal (int sig) { if (pid_ > 0) kill (pid_, sig); }
  bool running () const { return pid_ > 0 && kill (pid_, 0) == 0; }
  /* The exit status (-1 when killed by a signal), or -2 when it has not
   * ended within timeout_s (times sanitizer_factor ()). */
  int wait (double timeout_s)
  {
    gint64 deadline = g_get_monotonic_time () +
        (gint64) (timeout_s * sanitizer_factor () * G_USEC_PER_SEC);
    while (pid_ > 0 && g_get_monotonic_time () < deadline) {
      int status;
      if (waitpid (pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
      }
      g_usleep (20 * 1000);
    }
    return pid_ > 0 ? -2 : -1;
  }
private:
  GPid pid_ = 0;
};

std::string rec_dir (const std::string &root, const std::string &rec)
{
  return root + "/disk0/" + rec;
}

bool exists (const std::string &path)
{
  return g_file_test (path.c_str (), G_FILE_TEST_EXISTS);
}

/* The names in a recording's blocks/ directory. */
std::set<std::string> block_files (const std::string &root,
    const std::string &rec)
{
  std::set<std::string> names;
  GDir *dir = g_dir_open ((rec_dir (root, rec) + "/blocks").c_str (), 0, NULL);
  if (!dir)
    return names;
  while (const gchar *n = g_dir_read_name (dir))
    names.insert (n);
  g_dir_close (dir);
  return names;
}

bool has_part (const std::string &root, const std::string &rec)
{
  for (const auto &n : block_files (root, rec))
    if (g_str_has_suffix (n.c_str (), ".mkv.part"))
      return true;
  return false;
}

/* What the index says of disk0/rec: its block count, -1 when the library
 * finds no recording. */
long index_blocks (const std::string &rec)
{
  GError *err = NULL;
  GPtrArray *list = cairn_list_recordings ("disk0", &err);
  if (!list) {
    g_clear_error (&err);
    return -1;
  }
  long n = -1;
  for (guint i = 0; i < list->len; i++) {
    auto *info = (CairnRecordingInfo *) g_ptr_array_index (list, i);
    if (rec == info->recording_id && !info->error)
      n = (long) info->n_blocks;
  }
  g_ptr_array_unref (list);
  return n;
}

double bound (double seconds)
{
  return seconds * sanitizer_factor ();
}

/* Waits until the recorder has written everything it will write before a
 * kill: the blocks in place and a block half written. */
void wait_for_files (const std::string &root, const std::string &rec,
    int blocks_in_place)
{
  ASSERT_TRUE (eventually ([&] {
        auto files = block_files (root, rec);
        int in_place = 0;
        for (const auto &n : files)
          in_place += g_str_has_suffix (n.c_str (), ".mkv") ? 1 : 0;
        return in_place >= blocks_in_place && has_part (root, rec);
      }, secs (bound (30)))) << "the recorder never wrote its blocks";
}

}  // namespace

/* A recorder killed before its first block is indexed (the database
 * without --start, recording.ini before the end) leaves an id the library
 * calls no recording, with half-written and stale block files: the next
 * recorder takes the id as new without --force and leaves only its own
 * blocks. */
TEST (Record, AnIdLeftWithoutAnIndexIsReusedAndItsLeftoversRemoved)
{
  struct Case {
    const char *format;
    int blocks_in_place;       /* before the kill */
  };
  for (const Case &c : { Case { "db", 0 }, Case { "ini", 2 } }) {
    SCOPED_TRACE (c.format);
    CairnRoot root;
    const std::string rec = std::string ("killed-") + c.format;
    {
      Background first (root.path (), rec, 20,
          c.blocks_in_place ? 0.3 : 60, { "--format", c.format });
      wait_for_files (root.path (), rec, c.blocks_in_place);
      first.signal (SIGKILL);
      EXPECT_EQ (first.wait (10), -1);
    }
    ASSERT_TRUE (has_part (root.path (), rec));
    ASSERT_EQ (index_blocks (rec), -1) << "the killed run left an index";

    std::string out;
    ASSERT_EQ (run_recorder (root.path (), "disk0", rec, 1, 0.5,
            { "--format", c.format }, &out), 0) << out;
    EXPECT_EQ (block_files (root.path (), rec),
        std::set<std::string> { "00000.mkv" });
    EXPECT_EQ (index_blocks (rec), 1);
  }
}

/* A recording with an index stays unless --force replaces it; replacing
 * it removes the half-written block its killed recorder left. */
TEST (Record, ARecordingWithAnIndexIsReplacedOnlyWithForce)
{
  CairnRoot root;
  {
    Background first (root.path (), "indexed", 20, 60,
        { "--start", "2030-01-01T00:00:00Z" });
    wait_for_files (root.path (), "indexed", 0);
    first.signal (SIGKILL);
    first.wait (10);
  }
  ASSERT_EQ (index_blocks ("indexed"), 0);
  ASSERT_TRUE (has_part (root.path (), "indexed"));

  std::string out;
  EXPECT_EQ (run_recorder (root.path (), "disk0", "indexed", 1, 0.5, {}, &out),
      2) << out;
  EXPECT_NE (out.find ("--force"), std::string::npos) << out;
  EXPECT_TRUE (has_part (root.path (), "indexed")) << "touched without --force";

  ASSERT_EQ (run_recorder (root.path (), "disk0", "indexed", 2, 0.5,
          { "--force" }, &out), 0) << out;
  EXPECT_EQ (block_files (root.path (), "indexed"),
      (std::set<std::string> { "00000.mkv", "00001.mkv" }));
  EXPECT_EQ (index_blocks ("indexed"), 2);
}

/* While a recorder writes a recording (before its first block, when it
 * has no index yet, too), another recorder of the same id is refused, with
 * --force as well, and leaves the running one's files alone; a recorder
 * stopped by SIGTERM exits 143 and removes its partial recording. */
TEST (Record, ARunningRecordingIsNeverTouchedAndATerminatedOneIsRemoved)
{
  CairnRoot root;
  Background first (root.path (), "busy", 20, 60, {});
  wait_for_files (root.path (), "busy", 0);
  for (const std::vector<std::string> &extra :
           { std::vector<std::string> {}, { "--force" } }) {
    SCOPED_TRACE (extra.empty () ? "without --force" : "with --force");
    std::string out;
    EXPECT_EQ (run_recorder (root.path (), "disk0", "busy", 1, 0.5, extra,
            &out), 5) << out;
    EXPECT_NE (out.find ("another recorder"), std::string::npos) << out;
  }
  EXPECT_TRUE (has_part (root.path (), "busy"));
  EXPECT_TRUE (first.running ());

  first.signal (SIGTERM);
  EXPECT_EQ (first.wait (30), 143);
  EXPECT_FALSE (exists (rec_dir (root.path (), "busy")));
}

/* The exit codes of the one table, and a failed run leaving nothing. */
TEST (Record, ExitCodesFollowTheToolsTable)
{
  CairnRoot root;
  std::string file = root.path () + "/a-file";
  ASSERT_TRUE (g_file_set_contents (file.c_str (), "x", -1, NULL));
  ASSERT_EQ (run_recorder (root.path (), "disk0", "there", 1, 0.2), 0);

  struct Case {
    const char *what;
    std::string root, rec;
    std::vector<std::string> extra;
    int code;
  };
  const Case cases[] = {
    { "bad option value", root.path (), "r1", { "--jobs", "-1" }, 2 },
    { "bad recording id", root.path (), "a\\b", {}, 2 },
    { "offset as --start", root.path (), "r2", { "--start", "1:30" }, 2 },
    { "bad source description", root.path (), "r3",
      { "--source", "nosuch" }, 2 },
    { "exists without --force", root.path (), "there", {}, 2 },
    { "source ends early", root.path (), "r4",
      { "--source", "videotestsrc num-buffers=3" }, 1 },
    { "source's file missing", root.path (), "r5",
      { "--source", "filesrc location=/nonexistent/x.mkv ! decodebin" }, 3 },
    { "root under a file", file + "/sub", "r6", {}, 5 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    std::string out;
    EXPECT_EQ (run_recorder (c.root, "disk0", c.rec, 2, 0.5, c.extra, &out),
        c.code) << out;
    if (c.rec != "there") {
      EXPECT_FALSE (exists (rec_dir (root.path (), c.rec)));
    }
  }
}

/* --start takes ISO 8601 through the tools' one parser: no zone is UTC,
 * an offset zone is honoured. */
TEST (Record, StartIsWallClockTimeAndNoZoneMeansUtc)
{
  CairnRoot root;
  struct Case { const char *start; gint64 unix_s; };
  const Case cases[] = {
    { "2011-03-13T07:06:40", 1300000000 },
    { "2011-03-13T07:06:40Z", 1300000000 },
    { "2011-03-13T09:06:40+02:00", 1300000000 },
    { "2011-03-13T07:06:40.25", 1300000000 },
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.start);
    std::string rec = "start" + std::to_string (i++);
    std::string out;
    ASSERT_EQ (run_recorder (root.path (), "disk0", rec, 1, 0.2,
            { "--start", c.start }, &out), 0) << out;
    GError *err = NULL;
    GPtrArray *list = cairn_list_recordings ("disk0", &err);
    ASSERT_NE (list, nullptr);
    bool seen = false;
    for (guint k = 0; k < list->len; k++) {
      auto *info = (CairnRecordingInfo *) g_ptr_array_index (list, k);
      if (rec != info->recording_id)
        continue;
      seen = true;
      EXPECT_EQ (info->start.tv_sec, c.unix_s);
      EXPECT_EQ (info->start.tv_usec,
          g_str_has_suffix (c.start, ".25") ? 250000 : 0);
    }
    g_ptr_array_unref (list);
    EXPECT_TRUE (seen);
  }
}

/* A source that never delivers a frame (a camera that does not answer)
 * ends the run with 1 after the recorder's stall bound of 60 s, instead of
 * holding it for ever, and the run leaves nothing behind. */
TEST (Record, ASourceThatNeverDeliversFailsAfterTheStallBound)
{
  CairnRoot root;
  Background stuck (root.path (), "stuck", 1, 1.0, { "--source",
      "appsrc is-live=true format=time caps=video/x-raw,format=I420,"
      "width=320,height=240,framerate=30/1" });
  EXPECT_EQ (stuck.wait (60 + 30), 1);
  EXPECT_FALSE (exists (rec_dir (root.path (), "stuck")));
}

namespace {

/* What a real pipeline reads from one block file: the demuxed video's
 * caps (after a parser that fills in the profile and chroma format where
 * the codec has them), whether its first frame is a key frame, how many
 * frames it has, and how many a decoder gives. */
struct BlockRead {
  std::string caps;
  bool first_is_key = false;
  int frames = 0;
  int decoded = 0;
};

BlockRead read_block (const std::string &path, const char *parser)
{
  BlockRead r;
  std::string desc = "filesrc location=\"" + path + "\" ! matroskademux "
      "name=d d.video_0 ! " + parser + " ! tee name=t "
      "t. ! queue ! appsink name=enc sync=false "
      "t. ! queue ! decodebin ! appsink name=raw sync=false";
  GError *err = NULL;
  GstElement *p = gst_parse_launch (desc.c_str (), &err);
  if (!p) {
    ADD_FAILURE () << desc << ": " << err->message;
    g_error_free (err);
    return r;
  }
  auto count = [] (GstElement *sink, BlockRead *r, bool encoded) {
    for (;;) {
      GstSample *s = NULL;
      g_signal_emit_by_name (sink, "try-pull-sample",
          (guint64) (10 * GST_SECOND), &s);
      if (!s)
        return;
      if (encoded) {
        if (r->frames == 0) {
          gchar *c = gst_caps_to_string (gst_sample_get_caps (s));
          r->caps = c;
          g_free (c);
          r->first_is_key = !GST_BUFFER_FLAG_IS_SET (gst_sample_get_buffer (s),
              GST_BUFFER_FLAG_DELTA_UNIT);
        }
        r->frames++;
      } else {
        r->decoded++;
      }
      gst_sample_unref (s);
    }
  };
  GstElement *enc = gst_bin_get_by_name (GST_BIN (p), "enc");
  GstElement *raw = gst_bin_get_by_name (GST_BIN (p), "raw");
  gst_element_set_state (p, GST_STATE_PLAYING);
  std::thread decoded ([&] { count (raw, &r, false); });
  count (enc, &r, true);
  decoded.join ();
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (enc);
  gst_object_unref (raw);
  gst_object_unref (p);
  return r;
}

}  // namespace

/* Every codec's blocks are whole streams of their own: the first frame a
 * key frame, every frame there and decodable.  H.264 is 4:2:0 High (what
 * browsers decode), not the 4:4:4 x264 would make of full-chroma input. */
TEST (Record, EveryCodecsBlocksStartOnAKeyFrameAndDecode)
{
  struct Case {
    const char *codec, *parser, *caps;
  };
  const Case cases[] = {
    { "h264", "h264parse", "chroma-format=(string)4:2:0" },
    { "vp8", "identity", "video/x-vp8" },
    { "jpeg", "jpegparse", "image/jpeg" },
  };
  CairnRoot root;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.codec);
    std::string out;
    /* Key frames every 10 frames: a block of 25 starts mid-interval. */
    ASSERT_EQ (run_recorder (root.path (), "disk0", c.codec, 3, 25.0 / 30,
            { "--codec", c.codec, "--keyframe-interval", "10", "--audio" },
            &out), 0) << out;
    for (int k = 0; k < 3; k++) {
      SCOPED_TRACE (k);
      BlockRead r = read_block (block_path (root.path (), "disk0", c.codec,
              k), c.parser);
      EXPECT_NE (r.caps.find (c.caps), std::string::npos) << r.caps;
      if (strcmp (c.codec, "h264") == 0) {
        EXPECT_NE (r.caps.find ("profile=(string)high,"), std::string::npos)
            << r.caps;
      }
      EXPECT_TRUE (r.first_is_key);
      EXPECT_EQ (r.frames, 25);
      EXPECT_EQ (r.decoded, 25);
    }
  }
}
