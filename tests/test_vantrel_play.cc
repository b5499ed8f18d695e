/* vantrel-play as it is used: the program run on real recordings (made by
 * the recorder, or put together from real Matroska files), what it writes
 * read back by real pipelines.  The tool comes from $VANTREL_PLAY; every run
 * goes through timeout(1), so that a hang fails the test instead of the
 * test program.  Bounds on how long a run takes are scaled by
 * sanitizer_factor (): CI runs the suites under AddressSanitizer too. */
#include "harness.h"

#include <glib/gstdio.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <signal.h>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;

struct Result {
  int code = -1;
  std::string out, err;
  double seconds = 0;
};

std::vector<gchar *>
to_argv (std::vector<std::string> &args)
{
  std::vector<gchar *> argv;
  for (auto &a : args)
    argv.push_back ((gchar *) a.c_str ());
  argv.push_back (NULL);
  return argv;
}

std::string
tool_path ()
{
  const gchar *tool = g_getenv ("VANTREL_PLAY");
  return tool ? tool : "";
}

/* The tool's command line under timeout(1). */
std::vector<std::string>
tool_command (const std::vector<std::string> &args, int limit_s)
{
  std::vector<std::string> cmd = { "timeout", "-k", "5",
    std::to_string (limit_s), tool_path () };
  cmd.insert (cmd.end (), args.begin (), args.end ());
  return cmd;
}

Result
run_argv (std::vector<std::string> cmd, int limit_s)
{
  Result r;
  std::vector<gchar *> argv = to_argv (cmd);
  gchar *sout = NULL, *serr = NULL;
  gint status = -1;
  GError *err = NULL;
  gint64 t0 = g_get_monotonic_time ();

  if (!g_spawn_sync (NULL, argv.data (), NULL, G_SPAWN_SEARCH_PATH, NULL,
          NULL, &sout, &serr, &status, &err)) {
    ADD_FAILURE () << "cannot run " << cmd[0] << ": " << err->message;
    g_error_free (err);
    return r;
  }
  r.seconds = (g_get_monotonic_time () - t0) / 1e6;
  r.out = sout ? sout : "";
  r.err = serr ? serr : "";
  g_free (sout);
  g_free (serr);
  r.code = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  EXPECT_NE (r.code, 124) << "did not finish within " << limit_s << " s: "
      << cmd[4] << " ...";
  return r;
}

Result
run_tool (const std::vector<std::string> &args, int limit_s = 60)
{
  if (tool_path ().empty ()) {
    ADD_FAILURE () << "VANTREL_PLAY is not set";
    return Result ();
  }
  limit_s *= sanitizer_factor ();
  return run_argv (tool_command (args, limit_s), limit_s);
}

/* The tool on a terminal (script(1)), for its progress line. */
Result
run_on_terminal (const std::vector<std::string> &args, int limit_s)
{
  limit_s *= sanitizer_factor ();
  std::string cmd;
  for (const auto &a : tool_command (args, limit_s)) {
    gchar *q = g_shell_quote (a.c_str ());
    cmd += std::string (q) + " ";
    g_free (q);
  }
  return run_argv ({ "script", "-qec", cmd, "/dev/null" }, limit_s + 10);
}

bool
have_script ()
{
  gchar *script = g_find_program_in_path ("script");
  g_free (script);
  return script != nullptr;
}

/* The lines a progress line went through (each rewrite after a \r),
 * trailing blanks cut. */
std::vector<std::string>
progress_lines (const std::string &out)
{
  std::vector<std::string> lines;
  gchar **parts = g_regex_split_simple ("[\r\n]+", out.c_str (),
      (GRegexCompileFlags) 0, (GRegexMatchFlags) 0);
  for (gchar **p = parts; *p; p++) {
    std::string l = g_strchomp (*p);
    if (!l.empty ())
      lines.push_back (l);
  }
  g_strfreev (parts);
  return lines;
}

bool
contains (const std::string &s, const std::string &part)
{
  return s.find (part) != std::string::npos;
}

/* ------------------------------------------------------------------------
 * Reading files back
 * ------------------------------------------------------------------------ */

struct Track {
  std::string caps;                 /* media type */
  std::vector<GstClockTime> pts, dur;
  std::vector<bool> key;
  std::vector<gsize> size;
  int decoded = 0;                  /* frames out of the decoder */
};

struct MkvInfo {
  bool ok = false;
  std::string error;
  GstClockTime duration = GST_CLOCK_TIME_NONE;
  std::vector<Track> tracks;

  const Track *track (const std::string &media) const
  {
    for (const Track &t : tracks)
      if (g_str_has_prefix (t.caps.c_str (), media.c_str ()))
        return &t;
    return nullptr;
  }
};

class MkvReader {
public:
  explicit MkvReader (bool decode) : decode_ (decode) {}

  MkvInfo read (const std::string &path)
  {
    GstElement *pipe = gst_pipeline_new (NULL);
    GstElement *src = gst_element_factory_make ("filesrc", NULL);
    GstElement *demux = gst_element_factory_make ("matroskademux", NULL);
    g_object_set (src, "location", path.c_str (), NULL);
    gst_bin_add_many (GST_BIN (pipe), src, demux, NULL);
    gst_element_link (src, demux);
    pipe_ = pipe;
    g_signal_connect (demux, "pad-added", G_CALLBACK (on_pad), this);

    g_signal_connect (demux, "no-more-pads", G_CALLBACK (on_no_more_pads), this);

    /* The duration in the file's header, once the demuxer has read it. */
    GstBus *bus = gst_element_get_bus (pipe);
    gst_element_set_state (pipe, GST_STATE_PAUSED);
    if (eventually ([&] { return all_pads_.load (); })) {
      gint64 d = -1;
      if (gst_element_query_duration (demux, GST_FORMAT_TIME, &d) && d >= 0)
        info_.duration = (GstClockTime) d;
    }
    gst_element_set_state (pipe, GST_STATE_PLAYING);
    GstMessage *msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    info_.ok = msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS;
    if (msg && !info_.ok) {
      GError *e = NULL;
      gst_message_parse_error (msg, &e, NULL);
      info_.error = e->message;
      g_error_free (e);
    } else if (!msg) {
      info_.error = "no end-of-stream";
    }
    if (msg)
      gst_message_unref (msg);
    gst_object_unref (bus);
    gst_element_set_state (pipe, GST_STATE_NULL);
    gst_object_unref (pipe);
    std::lock_guard<std::mutex> g (lock_);
    for (auto &t : tracks_)
      info_.tracks.push_back (*t);
    return info_;
  }

private:
  struct Probe { MkvReader *self; Track *track; };

  static GstPadProbeReturn on_buffer (GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    Probe *p = (Probe *) data;
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    std::lock_guard<std::mutex> g (p->self->lock_);
    p->track->pts.push_back (GST_BUFFER_PTS (buf));
    p->track->dur.push_back (GST_BUFFER_DURATION (buf));
    p->track->key.push_back (!GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT));
    p->track->size.push_back (gst_buffer_get_size (buf));
    return GST_PAD_PROBE_OK;
  }

  static GstPadProbeReturn on_decoded (GstPad *, GstPadProbeInfo *, gpointer data)
  {
    Probe *p = (Probe *) data;
    std::lock_guard<std::mutex> g (p->self->lock_);
    p->track->decoded++;
    return GST_PAD_PROBE_OK;
  }

  static void on_no_more_pads (GstElement *, gpointer data)
  {
    ((MkvReader *) data)->all_pads_ = true;
  }

  static void on_pad (GstElement *, GstPad *pad, gpointer data)
  {
    MkvReader *self = (MkvReader *) data;
    GstCaps *caps = gst_pad_get_current_caps (pad);
    Track *track;
    {
      std::lock_guard<std::mutex> g (self->lock_);
      self->tracks_.emplace_back (new Track ());
      track = self->tracks_.back ().get ();
      track->caps = caps ? gst_structure_get_name (gst_caps_get_structure (caps, 0)) : "";
    }
    bool vp8 = track->caps == "video/x-vp8";
    if (caps)
      gst_caps_unref (caps);

    Probe *probe = new Probe { self, track };
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, on_buffer, probe,
        [] (gpointer d) { delete (Probe *) d; });

    /* One streaming thread feeds every sink: none waits for preroll. */
    GstElement *sink = gst_element_factory_make ("fakesink", NULL);
    g_object_set (sink, "sync", FALSE, "async", FALSE, NULL);
    gst_bin_add (GST_BIN (self->pipe_), sink);
    GstElement *first = sink;
    if (self->decode_ && vp8) {
      GstElement *dec = gst_element_factory_make ("vp8dec", NULL);
      gst_bin_add (GST_BIN (self->pipe_), dec);
      gst_element_link (dec, sink);
      GstPad *spad = gst_element_get_static_pad (sink, "sink");
      gst_pad_add_probe (spad, GST_PAD_PROBE_TYPE_BUFFER, on_decoded,
          new Probe { self, track }, [] (gpointer d) { delete (Probe *) d; });
      gst_object_unref (spad);
      gst_element_sync_state_with_parent (sink);
      first = dec;
    }
    gst_element_sync_state_with_parent (first);
    GstPad *sinkpad = gst_element_get_static_pad (first, "sink");
    gst_pad_link (pad, sinkpad);
    gst_object_unref (sinkpad);
  }

  bool decode_;
  std::atomic<bool> all_pads_ { false };
  GstElement *pipe_ = nullptr;
  std::mutex lock_;
  std::vector<std::unique_ptr<Track>> tracks_;
  MkvInfo info_;
};

MkvInfo
read_mkv (const std::string &path, bool decode = false)
{
  MkvReader r (decode);
  return r.read (path);
}

/* An RGB picture decoded from a PNG file by pngdec. */
struct Image {
  int width = 0, height = 0;
  size_t stride = 0;
  std::vector<guint8> data;

  std::array<int, 3> at (int x, int y) const
  {
    const guint8 *p = &data[y * stride + x * 3];
    return { p[0], p[1], p[2] };
  }
};

Image
read_png (const std::string &path)
{
  Image img;
  std::string desc = "filesrc location=\"" + path + "\" ! pngdec ! "
      "videoconvert ! video/x-raw,format=RGB ! fakesink name=s";
  GError *err = NULL;
  GstElement *pipe = gst_parse_launch (desc.c_str (), &err);
  if (!pipe) {
    ADD_FAILURE () << err->message;
    g_error_free (err);
    return img;
  }
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipe), "s");
  GstPad *pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, [] (GstPad *p,
          GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        Image *img = (Image *) data;
        GstCaps *caps = gst_pad_get_current_caps (p);
        GstStructure *s = gst_caps_get_structure (caps, 0);
        gst_structure_get_int (s, "width", &img->width);
        gst_structure_get_int (s, "height", &img->height);
        gst_caps_unref (caps);
        img->stride = GST_ROUND_UP_4 (img->width * 3);
        GstMapInfo map;
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
        gst_buffer_map (buf, &map, GST_MAP_READ);
        img->data.assign (map.data, map.data + map.size);
        gst_buffer_unmap (buf, &map);
        return GST_PAD_PROBE_REMOVE;
      }, &img, NULL);
  gst_object_unref (pad);
  gst_object_unref (sink);
  gst_element_set_state (pipe, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipe);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE (msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS)
      << path << " is not a readable PNG";
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipe, GST_STATE_NULL);
  gst_object_unref (pipe);
  if (img.data.size () < img.stride * img.height)
    img = Image ();
  return img;
}

/* Runs a gst-launch description to its end. */
void
launch (const std::string &desc)
{
  GError *err = NULL;
  GstElement *pipe = gst_parse_launch (desc.c_str (), &err);
  ASSERT_NE (pipe, nullptr) << err->message;
  gst_element_set_state (pipe, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipe);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE (msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS) << desc;
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipe, GST_STATE_NULL);
  gst_object_unref (pipe);
}

/* Frame i at i/30 s, from i = 0.  Matroska keeps milliseconds, and the
 * element's running time gains a third of a millisecond at each block
 * boundary (a block's data ends at its last frame's rounded time plus the
 * frame duration): a few milliseconds, far less than a frame. */
::testing::AssertionResult
frames_from_zero (const Track &t, size_t expected, GstClockTime tol = 3 * GST_MSECOND)
{
  if (t.pts.size () != expected)
    return ::testing::AssertionFailure () << t.pts.size () << " frames, expected "
        << expected;
  for (size_t i = 0; i < expected; i++) {
    GstClockTime want = gst_util_uint64_scale (i, GST_SECOND, 30);
    if (!GST_CLOCK_TIME_IS_VALID (t.pts[i]) ||
        (t.pts[i] > want ? t.pts[i] - want : want - t.pts[i]) > tol)
      return ::testing::AssertionFailure () << "frame " << i << " at "
          << ts (t.pts[i]) << ", expected " << ts (want);
  }
  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
near (GstClockTime got, GstClockTime want, GstClockTime tol)
{
  if (GST_CLOCK_TIME_IS_VALID (got) &&
      (got > want ? got - want : want - got) <= tol)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << ts (got) << " is not " << ts (want)
      << " (within " << ts (tol) << ")";
}

/* Solid colours, one per half second of the "colors" recording. */
struct Colour { const char *pattern; std::array<int, 3> rgb; };
const Colour kHalves[] = {
  { "red", { 255, 0, 0 } }, { "green", { 0, 255, 0 } },
  { "blue", { 0, 0, 255 } }, { "white", { 255, 255, 255 } },
};

/* The recordings every test uses, made once:
 *   av     4 x 1 s, VP8 + Opus, key frames at block starts (the recorder)
 *   vid    4 x 1 s, VP8, key frames at block starts
 *   kf1    4 x 1 s, VP8, every frame a key frame
 *   colors 2 x 1 s, by hand: each half second one solid colour (red, green |
 *          blue, white), a key frame only at each block start
 *   sizes  colors with its second block at 160x120 (new caps on the same stream)
 *   holey  vid's blocks 0 and 2 with block 1's file missing
 *   nofirst  vid's block 1 after a missing first block file
 *   damaged  vid's blocks 0 and 1, then a block 2 that is no Matroska file
 *          and a block 3 whose file is missing
 * kf1 starts at 2027-01-02T08:00:00Z, the hand-made ones at
 * 2011-03-13T07:06:40Z. */
class VantrelPlayTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    root = new CairnRoot ();
    files = new TempDir ();
    const std::string &r = root->path ();
    ASSERT_EQ (run_recorder (r, "disk0", "av", 4, 1.0, { "--audio" }), 0);
    ASSERT_EQ (run_recorder (r, "disk0", "vid", 4, 1.0), 0);
    ASSERT_EQ (run_recorder (r, "disk0", "kf1", 4, 1.0,
            { "--keyframe-interval", "1", "--start", "2027-01-02T08:00:00" }), 0);

    /* Block k of "colors", in the given size. */
    auto colour_block = [&] (int k, int width, int height) {
      std::string f = files->file ("colors" + std::to_string (k) + "-" +
          std::to_string (width) + ".mkv");
      std::string desc = "concat name=c ! videoconvert ! vp8enc deadline=1 "
          "keyframe-max-dist=300 ! matroskamux ! filesink location=\"" + f + "\"";
      for (int h = 0; h < 2; h++)
        desc += std::string (" videotestsrc num-buffers=15 pattern=") +
            kHalves[2 * k + h].pattern + " ! video/x-raw,format=I420,width=" +
            std::to_string (width) + ",height=" + std::to_string (height) +
            ",framerate=30/1 ! c.";
      launch (desc);
      return f;
    };
    std::string c0 = colour_block (0, 320, 240);
    ASSERT_TRUE (write_recording (r, "disk0", "colors", { { c0, 1 }, { colour_block (1, 320, 240), 1 } }));
    ASSERT_TRUE (write_recording (r, "disk0", "sizes", { { c0, 1 }, { colour_block (1, 160, 120), 1 } }));

    std::string b0 = block_path (r, "disk0", "vid", 0);
    std::string b1 = block_path (r, "disk0", "vid", 1);
    std::string b2 = block_path (r, "disk0", "vid", 2);
    ASSERT_TRUE (write_recording (r, "disk0", "holey", { { b0, 1 }, { "", 1 }, { b2, 1 } }));
    ASSERT_TRUE (write_recording (r, "disk0", "nofirst", { { "", 1 }, { b1, 1 } }));
    std::string garbage = files->file ("garbage.mkv");
    ASSERT_TRUE (make_bad_file (garbage, BadFile::GARBAGE));
    ASSERT_TRUE (write_recording (r, "disk0", "damaged",
          { { b0, 1 }, { b1, 1 }, { garbage, 1 }, { "", 1 } }));
  }

  static void TearDownTestSuite ()
  {
    delete files;
    delete root;
  }

  static std::string block (const std::string &rec, int k)
  {
    return block_path (root->path (), "disk0", rec, k);
  }

  static CairnRoot *root;
  static TempDir *files;
  TempDir out;
};

CairnRoot *VantrelPlayTest::root = nullptr;
TempDir *VantrelPlayTest::files = nullptr;

}  // namespace

/* The whole recording in one file: every frame of every block, in order,
 * packet for packet of the sizes in the blocks (nothing re-encoded),
 * timestamps from 0 running on across the block boundaries, and the
 * recording's duration. */
TEST_F (VantrelPlayTest, ExportCopiesTheRecordingIntoOneContinuousFile)
{
  std::string o = out.file ("all.mkv");
  Result r = run_tool ({ "--recording", "av", "--export", o });
  ASSERT_EQ (r.code, 0) << r.err;
  EXPECT_TRUE (contains (r.out, "exported 0:00:00.000 - 0:00:04.000")) << r.out;
  EXPECT_TRUE (r.err.empty ()) << r.err;

  MkvInfo m = read_mkv (o);
  ASSERT_TRUE (m.ok) << m.error;
  ASSERT_EQ (m.tracks.size (), 2u);
  const Track *v = m.track ("video/x-vp8");
  const Track *a = m.track ("audio/x-opus");
  ASSERT_TRUE (v && a) << m.tracks[0].caps << ", " << m.tracks[1].caps;
  EXPECT_TRUE (frames_from_zero (*v, 120));
  EXPECT_TRUE (v->key[0]);
  EXPECT_TRUE (near (m.duration, secs (4), kFrame));

  /* Each track's packets are the blocks' packets, block after block. */
  std::vector<gsize> vsizes, asizes;
  for (int k = 0; k < 4; k++) {
    MkvInfo b = read_mkv (block ("av", k));
    ASSERT_TRUE (b.ok) << b.error;
    const Track *bv = b.track ("video/"), *ba = b.track ("audio/");
    ASSERT_TRUE (bv && ba);
    vsizes.insert (vsizes.end (), bv->size.begin (), bv->size.end ());
    asizes.insert (asizes.end (), ba->size.begin (), ba->size.end ());
  }
  EXPECT_EQ (v->size, vsizes);
  EXPECT_EQ (a->size, asizes);

  /* The audio starts with the video and has no holes at block boundaries
   * (the container keeps milliseconds). */
  ASSERT_FALSE (a->pts.empty ());
  EXPECT_LE (a->pts[0], GST_MSECOND);
  for (size_t i = 1; i < a->pts.size (); i++) {
    GstClockTime end = a->pts[i - 1] + a->dur[i - 1];
    ASSERT_TRUE (near (a->pts[i], end, 2 * GST_MSECOND)) << "audio buffer " << i;
  }
  EXPECT_TRUE (near (a->pts.back () + a->dur.back (), secs (4), 2 * GST_MSECOND));
}

/* A range: the file starts at 0 on a key frame and ends at --to.  Without
 * re-encoding a file can only start on a key frame: where --from falls
 * between key frames the export starts at the last key frame before it (and
 * says so), not at an earlier index point; the file then decodes from its
 * first frame.  A frame that starts at --to is not in the range. */
TEST_F (VantrelPlayTest, RangeExportStartsOnAKeyFrameAndEndsAtTo)
{
  struct Row {
    std::vector<std::string> args;
    const char *said;       /* "exported ..." */
    size_t frames;
  };
  const Row rows[] = {
    { { "--recording", "kf1", "--from", "1.5", "--to", "3.0" },
      "exported 0:00:01.500 - 0:00:03.000", 45 },
    { { "--recording", "kf1", "--from", "0:00:00.5" },
      "exported 0:00:00.500 - 0:00:04.000", 105 },
    { { "--recording", "kf1", "--to", "1.2" },
      "exported 0:00:00.000 - 0:00:01.200", 36 },
    /* The blocks' index points are half a second apart. */
    { { "--recording", "kf1", "--from", "2.9", "--to", "3.5" },
      "exported 0:00:02.900 - 0:00:03.500", 18 },
    /* Key frames at block starts only: back to 1.0, and 2.0. */
    { { "--recording", "vid", "--from", "1.5", "--to", "3" },
      "exported 0:00:01.000 - 0:00:03.000", 60 },
    { { "--recording", "vid", "--from", "2.9", "--to", "0:00:03.500" },
      "exported 0:00:02.000 - 0:00:03.500", 45 },
    { { "--recording", "av", "--from", "1.5", "--to", "3" },
      "exported 0:00:01.000 - 0:00:03.000", 60 },
    { { "--recording", "vid", "--to", "0.5" },
      "exported 0:00:00.000 - 0:00:00.500", 15 },
    /* A file and its replays, one after the other. */
    { { "--file", block ("vid", 0), "--replays", "1" },
      "exported 0:00:00.000 - 0:00:01.000, 2 times", 60 },
  };
  for (const Row &row : rows) {
    std::string what;
    for (const auto &a : row.args)
      what += a + " ";
    SCOPED_TRACE (what);
    std::string o = out.file ("range.mkv");
    std::vector<std::string> args = row.args;
    args.insert (args.end (), { "--export", o });
    Result r = run_tool (args);
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (contains (r.out, row.said)) << r.out;

    MkvInfo m = read_mkv (o, true);
    ASSERT_TRUE (m.ok) << m.error;
    ASSERT_NE (m.track ("video/x-vp8"), nullptr);
    const Track &v = *m.track ("video/x-vp8");
    EXPECT_TRUE (frames_from_zero (v, row.frames));
    ASSERT_FALSE (v.key.empty ());
    EXPECT_TRUE (v.key[0]) << "the file does not start on a key frame";
    EXPECT_EQ (v.decoded, (int) row.frames) << "not every frame decodes";
    EXPECT_TRUE (near (m.duration, row.frames * kFrame, kFrame));
    g_unlink (o.c_str ());
  }
}

/* --from/--to as wall-clock time (ISO 8601; no zone means UTC) map
 * through the recording's start, mixed with recording time as it comes
 * (kf1 starts at 2027-01-02T08:00:00Z; every frame a key frame). */
TEST_F (VantrelPlayTest, WallClockTimesMapThroughTheRecordingsStart)
{
  struct Row {
    std::vector<std::string> args;
    const char *said;
    size_t frames;
  };
  const Row rows[] = {
    { { "--from", "2027-01-02T08:00:01.5", "--to", "2027-01-02T08:00:03Z" },
      "exported 0:00:01.500 - 0:00:03.000", 45 },
    { { "--from", "2027-01-02T09:00:00.5+01:00", "--to", "1.7" },
      "exported 0:00:00.500 - 0:00:01.700", 36 },
    /* M:SS is recording time too. */
    { { "--from", "0:02", "--to", "2027-01-02 08:00:03.500" },
      "exported 0:00:02.000 - 0:00:03.500", 45 },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.args[1] + " " + row.args[3]);
    std::string o = out.file ("wall.mkv");
    std::vector<std::string> args = { "--recording", "kf1", "--export", o };
    args.insert (args.end (), row.args.begin (), row.args.end ());
    Result r = run_tool (args);
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (contains (r.out, row.said)) << r.out;
    MkvInfo m = read_mkv (o);
    ASSERT_TRUE (m.ok) << m.error;
    ASSERT_NE (m.track ("video/x-vp8"), nullptr);
    EXPECT_TRUE (frames_from_zero (*m.track ("video/x-vp8"), row.frames));
    g_unlink (o.c_str ());
  }
}

/* The contact sheet: one tile per time, five to a row, each the frame of
 * its time.  Each half second of "colors" is another colour and only block
 * starts are key frames, so a tile from the key frame before its time, or
 * from the frame before it, has the wrong colour. */
TEST_F (VantrelPlayTest, ThumbnailSheetHasTheFrameOfEachTime)
{
  const std::array<int, 3> kEmpty = { 0x20, 0x20, 0x20 };
  struct Row {
    const char *recording;
    std::vector<std::string> args;
    int width, height;
    std::vector<int> halves;     /* colour of each tile */
  };
  const Row rows[] = {
    { "colors", { "--every", "0.25" }, 800, 240, { 0, 0, 1, 1, 2, 2, 3, 3 } },
    { "colors", { "--every", "0.5", "--from", "0.5", "--to", "1.5" }, 320, 120, { 1, 2 } },
    { "colors", { "--every", "0:00:01" }, 320, 120, { 0, 2 } },
    /* Back and forth between the streams of the two picture sizes. */
    { "sizes", { "--every", "0.25" }, 800, 240, { 0, 0, 1, 1, 2, 2, 3, 3 } },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (std::string (row.recording) + " " + row.args[1]);
    std::string o = out.file ("sheet.png");
    std::vector<std::string> args = { "--recording", row.recording, "--thumbnails", o };
    args.insert (args.end (), row.args.begin (), row.args.end ());
    Result r = run_tool (args);
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_TRUE (contains (r.out, "wrote " + std::to_string (row.halves.size ()) +
            " frames")) << r.out;

    Image img = read_png (o);
    ASSERT_EQ (img.width, row.width);
    ASSERT_EQ (img.height, row.height);
    size_t cells = (size_t) (row.width / 160) * (row.height / 120);
    for (size_t i = 0; i < cells; i++) {
      int x = (int) (i % 5) * 160 + 80, y = (int) (i / 5) * 120 + 60;
      std::array<int, 3> want = i < row.halves.size () ?
          kHalves[row.halves[i]].rgb : kEmpty;
      std::array<int, 3> got = img.at (x, y);
      for (int c = 0; c < 3; c++)
        EXPECT_NEAR (got[c], want[c], 48) << "tile " << i << " channel " << c;
    }
    g_unlink (o.c_str ());
  }
}

namespace {

/* The label textoverlay draws on a solid red tile, as the tool sets it up. */
Image
rendered_label (const std::string &text)
{
  Image img;
  GError *err = NULL;
  GstElement *pipe = gst_parse_launch ("videotestsrc pattern=red num-buffers=1 ! "
      "video/x-raw,format=RGB,width=160,height=120 ! textoverlay name=o "
      "font-desc=\"Sans Bold 6\" auto-resize=false halignment=right "
      "valignment=bottom line-alignment=right shaded-background=true xpad=3 "
      "ypad=2 ! videoconvert ! video/x-raw,format=RGB ! fakesink name=s", &err);
  if (!pipe) {
    ADD_FAILURE () << err->message;
    g_error_free (err);
    return img;
  }
  GstElement *overlay = gst_bin_get_by_name (GST_BIN (pipe), "o");
  g_object_set (overlay, "text", text.c_str (), NULL);
  gst_object_unref (overlay);
  GstElement *sink = gst_bin_get_by_name (GST_BIN (pipe), "s");
  GstPad *pad = gst_element_get_static_pad (sink, "sink");
  gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, [] (GstPad *,
          GstPadProbeInfo *info, gpointer data) -> GstPadProbeReturn {
        Image *img = (Image *) data;
        img->width = 160;
        img->height = 120;
        img->stride = GST_ROUND_UP_4 (160 * 3);
        GstMapInfo map;
        GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
        gst_buffer_map (buf, &map, GST_MAP_READ);
        img->data.assign (map.data, map.data + map.size);
        gst_buffer_unmap (buf, &map);
        return GST_PAD_PROBE_REMOVE;
      }, &img, NULL);
  gst_object_unref (pad);
  gst_object_unref (sink);
  gst_element_set_state (pipe, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipe);
  GstMessage *msg = gst_bus_timed_pop_filtered (bus, 10 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  EXPECT_TRUE (msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS);
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  gst_element_set_state (pipe, GST_STATE_NULL);
  gst_object_unref (pipe);
  return img;
}

}  // namespace

/* Each tile is labelled with the wall-clock time of its frame (UTC, to the
 * millisecond) over its recording time: the label on the sheet is what the
 * overlay draws for that text, pixel for pixel where it draws (the rest of
 * the tile is the frame). */
TEST_F (VantrelPlayTest, ThumbnailLabelsShowWallClockAndRecordingTime)
{
  std::string o = out.file ("labels.png");
  Result r = run_tool ({ "--recording", "colors", "--thumbnails", o, "--every", "0.25",
        "--to", "0.5" });
  ASSERT_EQ (r.code, 0) << r.err;
  Image sheet = read_png (o);
  ASSERT_EQ (sheet.width, 320);
  ASSERT_EQ (sheet.height, 120);
  const char *labels[] = { "2011-03-13 07:06:40.000\n0:00:00.000",
    "2011-03-13 07:06:40.250\n0:00:00.250" };
  for (int tile = 0; tile < 2; tile++) {
    SCOPED_TRACE (labels[tile]);
    Image want = rendered_label (labels[tile]);
    ASSERT_EQ (want.data.size (), want.stride * 120);
    std::array<int, 3> red = want.at (5, 5);
    int drawn = 0, wrong = 0;
    for (int y = 0; y < 120; y++) {
      for (int x = 0; x < 160; x++) {
        std::array<int, 3> w = want.at (x, y), got = sheet.at (tile * 160 + x, y);
        bool label = false, differs = false;
        for (int c = 0; c < 3; c++) {
          label |= std::abs (w[c] - red[c]) > 64;
          differs |= std::abs (w[c] - got[c]) > 64;
        }
        drawn += label;
        wrong += label && differs;
      }
    }
    EXPECT_GT (drawn, 500) << "the overlay drew nothing";
    EXPECT_LT (wrong, drawn / 20) << wrong << " of " << drawn << " label pixels differ";
  }
}

/* Headless playback runs on the clock and ends at --to (or after the
 * replays); with stdout not a terminal it prints nothing. */
TEST_F (VantrelPlayTest, HeadlessPlaybackTakesTheTimeOfWhatItPlays)
{
  struct Row { std::vector<std::string> args; double seconds; };
  const Row rows[] = {
    { { "--recording", "av", "--from", "1", "--to", "2.5" }, 1.5 },
    { { "--recording", "vid", "--from", "3.5" }, 0.5 },
    { { "--file", block ("vid", 0), "--replays", "2" }, 3.0 },
    /* 4 s of recording at 2x, backwards and at 8x on key frames. */
    { { "--recording", "vid", "--rate", "2" }, 2.0 },
    { { "--recording", "vid", "--rate", "-1", "--from", "1.5" }, 2.5 },
    { { "--recording", "vid", "--rate", "8" }, 0.4 },   /* ends on the last key frame */
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.args[1] + " " + row.args[2]);
    std::vector<std::string> args = row.args;
    args.push_back ("--headless");
    Result r = run_tool (args);
    ASSERT_EQ (r.code, 0) << r.err;
    EXPECT_EQ (r.out, "");
    EXPECT_EQ (r.err, "");
    EXPECT_GT (r.seconds, row.seconds * 0.9);
    EXPECT_LT (r.seconds, row.seconds + 3.0 * sanitizer_factor () +
        timing_slack () / 1e9);
  }
}

/* On a terminal: "TIME of TOTAL, block K of N", rewritten in place, up to
 * the end of what is played. */
TEST_F (VantrelPlayTest, ProgressLineOnATerminal)
{
  if (!have_script ())
    GTEST_SKIP () << "no script(1) to give the tool a terminal";
  Result r = run_on_terminal ({ "--recording", "vid", "--from", "2.5", "--headless" }, 30);
  ASSERT_EQ (r.code, 0) << r.out << r.err;
  EXPECT_TRUE (contains (r.out, "\r")) << r.out;
  EXPECT_TRUE (contains (r.out, " of 0:00:04.000, block 3 of 4")) << r.out;
  EXPECT_TRUE (contains (r.out, "0:00:04.000 of 0:00:04.000, block 4 of 4"))
      << r.out;
  EXPECT_FALSE (contains (r.out, "block 1 of 4")) << r.out;

  /* Backwards at twice the speed: the rate on the line, down to --from. */
  r = run_on_terminal ({ "--recording", "vid", "--from", "1", "--to", "2.5",
        "--rate", "-2", "--headless" }, 30);
  ASSERT_EQ (r.code, 0) << r.out << r.err;
  EXPECT_TRUE (contains (r.out, " of 0:00:04.000 at -2x, block 2 of 4")) << r.out;
  EXPECT_TRUE (contains (r.out, "0:00:01.000 of 0:00:04.000 at -2x, block 2 of 4"))
      << r.out;
  EXPECT_FALSE (contains (r.out, "block 4 of 4")) << r.out;
  EXPECT_FALSE (contains (r.out, "block 1 of 4")) << r.out;
}

/* --follow on a terminal: the progress line follows the recording as it
 * grows (its total and its block count with it), each line within what
 * there is, to the end of the last block. */
TEST_F (VantrelPlayTest, FollowedProgressLineGrowsWithTheRecording)
{
  if (!have_script ())
    GTEST_SKIP () << "no script(1) to give the tool a terminal";
  /* Four blocks of a second each, made in real time. */
  const gchar *recorder = g_getenv ("CAIRN_RECORD");
  ASSERT_NE (recorder, nullptr);
  std::vector<std::string> cmd = { recorder, "--root", root->path (), "--disk",
    "disk0", "--recording", "growing", "--blocks", "4", "--seconds", "1", "--live",
    "--format", "db", "--quiet" };
  std::vector<gchar *> argv = to_argv (cmd);
  GPid pid = 0;
  ASSERT_TRUE (g_spawn_async (NULL, argv.data (), NULL, G_SPAWN_DO_NOT_REAP_CHILD,
          NULL, NULL, &pid, NULL));
  struct Reaper {
    GPid pid;
    int status = -1;
    ~Reaper () { if (pid > 0) { kill (pid, SIGKILL); waitpid (pid, NULL, 0); } }
    bool wait (GstClockTime timeout)
    {
      return eventually ([&] { return waitpid (pid, &status, WNOHANG) == pid &&
            (pid = 0, true); }, timeout);
    }
  } reaper { pid };
  ASSERT_TRUE (eventually ([] {
    CairnRecordingEntry *e = cairn_get_recording ("growing", "disk0");
    CairnBlockIter *it = e ? cairn_recording_block_iter_new_by_relative_time (e, 0) : NULL;
    bool there = it != NULL;
    if (it)
      cairn_recording_block_iter_free (e, it);
    if (e)
      g_object_unref (e);
    return there;
  }, 10 * GST_SECOND * sanitizer_factor ())) << "no first block";

  Result r = run_on_terminal ({ "--recording", "growing", "--follow", "--headless" }, 30);
  ASSERT_TRUE (reaper.wait (10 * GST_SECOND * sanitizer_factor ()));
  EXPECT_TRUE (WIFEXITED (reaper.status) && WEXITSTATUS (reaper.status) == 0);
  ASSERT_EQ (r.code, 0) << r.out << r.err;

  std::vector<std::string> lines = progress_lines (r.out);
  ASSERT_FALSE (lines.empty ());
  EXPECT_EQ (lines.back (), "0:00:04.000 of 0:00:04.000, block 4 of 4") << r.out;
  std::vector<unsigned> totals;
  for (const std::string &l : lines) {
    unsigned k = 0, n = 0, h = 0, m = 0, sec = 0, ms = 0;
    ASSERT_EQ (sscanf (l.c_str (), "%*u:%*u:%*u.%*u of %u:%u:%u.%u, block %u of %u",
            &h, &m, &sec, &ms, &k, &n), 6) << l;
    EXPECT_LE (k, n) << l;
    EXPECT_GE (n, 1u) << l;
    unsigned total_ms = ((h * 60 + m) * 60 + sec) * 1000 + ms;
    if (totals.empty () || totals.back () != total_ms) {
      EXPECT_TRUE (totals.empty () || total_ms > totals.back ()) << l;
      totals.push_back (total_ms);
    }
  }
  EXPECT_GE (totals.size (), 2u) << "the total never grew: " << r.out;
}

/* Ctrl-C ends playback at once, with the shell's code for it. */
TEST_F (VantrelPlayTest, InterruptEndsPlayback)
{
  ASSERT_FALSE (tool_path ().empty ());
  std::vector<std::string> cmd = { tool_path (), "--recording", "vid", "--headless" };
  std::vector<gchar *> argv = to_argv (cmd);
  GPid pid;
  ASSERT_TRUE (g_spawn_async (NULL, argv.data (), NULL, (GSpawnFlags) (G_SPAWN_DO_NOT_REAP_CHILD |
              G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
          NULL, NULL, &pid, NULL));
  g_usleep (G_USEC_PER_SEC);
  kill (pid, SIGINT);
  int status = 0;
  bool ended = eventually ([&] { return waitpid (pid, &status, WNOHANG) == pid; },
      10 * GST_SECOND * sanitizer_factor ());
  if (!ended) {
    kill (pid, SIGKILL);
    waitpid (pid, &status, 0);
  }
  ASSERT_TRUE (ended) << "still running 10 s after SIGINT";
  ASSERT_TRUE (WIFEXITED (status));
  EXPECT_EQ (WEXITSTATUS (status), 130);
  g_spawn_close_pid (pid);
}

/* Bad input: the exit code of the tools' table, one line on stderr that
 * says what is wrong (a usage error adds "Try 'vantrel-play --help'."), at
 * once, and no output file left behind. */
TEST_F (VantrelPlayTest, BadInputGivesItsExitCodeAndOneLine)
{
  std::string mkv = out.file ("o.mkv"), png = out.file ("o.png");
  std::string garbage = out.file ("garbage.mkv");
  g_file_set_contents (garbage.c_str (), "not a matroska file at all", -1, NULL);
  struct Row { std::vector<std::string> args; int code; std::string says; };
  const Row rows[] = {
    { {}, 2, "--recording or --file" },
    { { "--recording", "vid", "--file", block ("vid", 0) }, 2, "--recording or --file" },
    { { "--recording", "vid", "--from", "1,5" }, 2, "bad time for --from" },
    { { "--recording", "vid", "--to", "0:75:00" }, 2, "bad time for --to" },
    { { "--recording", "vid", "--from", "-1" }, 2, "--from" },
    { { "--recording", "vid", "--from", "3", "--to", "2" }, 2, "not before --to" },
    { { "--recording", "vid", "--from", "2", "--to", "2" }, 2, "not before --to" },
    { { "--recording", "vid", "--from", "4", "--headless" }, 2, "not before the end" },
    { { "--recording", "vid", "--from", "9", "--export", mkv }, 2, "not before the end" },
    /* Wall-clock times: before the recording's start, for a file (which
     * has no start), and after a --to given as recording time. */
    { { "--recording", "kf1", "--from", "2027-01-02T07:59:59", "--headless" }, 2,
      "before the start of recording 'kf1' (2027-01-02T08:00:00.000000Z)" },
    { { "--file", block ("vid", 0), "--from", "2027-01-02T08:00:00Z" }, 2,
      "a file has no start" },
    { { "--recording", "kf1", "--from", "2027-01-02T08:00:03Z", "--to", "2" }, 2,
      "not before --to" },
    { { "--recording", "kf1", "--from", "2027-01-02T08:00:09Z", "--headless" }, 2,
      "not before the end" },
    { { "--recording", "vid", "--thumbnails", png }, 2, "needs --every" },
    { { "--recording", "vid", "--thumbnails", png, "--every", "0" }, 2, "--every" },
    { { "--recording", "vid", "--replays", "1" }, 2, "--replays" },
    { { "--recording", "vid", "--export", mkv, "--thumbnails", png, "--every", "1" },
      2, "exclude" },
    { { "--recording", "vid", "--rate", "0" }, 2, "--rate 0" },
    { { "--recording", "vid", "--rate", "2", "--export", mkv }, 2, "--rate goes with playback" },
    /* The container is the file name's, checked before anything is read. */
    { { "--recording", "vid", "--export", out.file ("o.avi") }, 2,
      "--export " + out.file ("o.avi") + ": the file name says no container" },
    { { "--recording", "vid", "--export", out.file ("o") }, 2, "says no container" },
    { { "--recording", "nosuch", "--export", out.file ("o.mkv.bak") }, 2,
      "says no container" },
    { { "--recording", "vid", "--skip-damaged", "--rate", "-1" }, 2,
      "--skip-damaged goes with forward playback" },
    /* Not found, naming the root searched. */
    { { "--recording", "nosuch", "--headless" }, 3,
      "unknown recording 'nosuch' under " + root->path () },
    { { "--recording", "vid", "--disk", "disk9", "--headless" }, 3,
      "disk 'disk9' under " + root->path () },
    { { "--file", out.file ("none.mkv"), "--headless" }, 3, "none.mkv" },
    { { "--recording", "nofirst", "--export", mkv, "--no-skip-damaged" }, 3,
      "block 00000 of recording 'nofirst'" },
    { { "--recording", "holey", "--headless" }, 3,
      "Could not load file. Block 00001 of recording 'holey'" },
    { { "--recording", "holey", "--export", mkv, "--no-skip-damaged" }, 3,
      "Could not load file. Block 00001 of recording 'holey'" },
    /* There, but no Matroska file. */
    { { "--file", out.path (), "--headless" }, 4, "not a regular file" },
    { { "--file", garbage, "--headless" }, 4, "not a Matroska file" },
    /* Nothing is re-encoded: VP8 does not go into MP4. */
    { { "--recording", "vid", "--export", out.file ("o.mp4") }, 4,
      "(video/x-vp8 320x240) cannot go into MP4 without re-encoding; export to .mkv" },
    /* The output cannot be written. */
    { { "--recording", "vid", "--export", out.file ("no/dir/o.mkv") }, 5, "no/dir/o.mkv" },
    { { "--recording", "vid", "--export", out.path () }, 5, "directory" },
    { { "--recording", "vid", "--thumbnails", out.file ("no/o.png"), "--every", "1" },
      5, "no/o.png" },
  };
  for (const Row &row : rows) {
    std::string what;
    for (const auto &a : row.args)
      what += a + " ";
    SCOPED_TRACE (what);
    Result r = run_tool (row.args, 30);
    EXPECT_EQ (r.code, row.code) << r.err;
    EXPECT_TRUE (g_str_has_prefix (r.err.c_str (), "vantrel-play: ")) << r.err;
    if (row.code == 2)
      EXPECT_TRUE (g_str_has_suffix (r.err.c_str (), "\nTry 'vantrel-play --help'.\n") &&
          std::count (r.err.begin (), r.err.end (), '\n') == 2) << r.err;
    else
      EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
    EXPECT_TRUE (contains (r.err, row.says)) << r.err;
    EXPECT_LT (r.seconds, 8.0 * sanitizer_factor ());
    EXPECT_FALSE (g_file_test (mkv.c_str (), G_FILE_TEST_EXISTS));
    EXPECT_FALSE (g_file_test (png.c_str (), G_FILE_TEST_EXISTS));
    EXPECT_FALSE (g_file_test (out.file ("o.mp4").c_str (), G_FILE_TEST_EXISTS));
    EXPECT_FALSE (g_file_test (out.file ("o.mp4.moov-tmp").c_str (), G_FILE_TEST_EXISTS));
  }
}

/* A block that cannot be loaded is the block the element names: block 2
 * of "damaged" (not Matroska), not block 3 after it (missing on disk, the
 * first file that cannot be opened), whether playback reaches it, a seek
 * goes into it or a tile's time falls in it. */
TEST_F (VantrelPlayTest, AFailedBlockIsTheOneTheElementNames)
{
  std::string mkv = out.file ("o.mkv"), png = out.file ("o.png");
  struct Row { std::vector<std::string> args; const char *says; };
  const Row rows[] = {
    { { "--headless" }, "Could not load file. Block 00002 of recording 'damaged': " },
    { { "--export", mkv, "--no-skip-damaged" },
      "Could not load file. Block 00002 of recording 'damaged': " },
    { { "--from", "2.5", "--headless" },
      "seek to 0:00:02.500 refused: block 00002 of recording 'damaged' cannot be loaded: " },
    { { "--from", "1", "--export", mkv, "--no-skip-damaged" },
      "Could not load file. Block 00002 of recording 'damaged': " },
    /* (The demuxer of block 1 may reach its end while the tile of 1 s is
     * taken: the switch to block 2 fails before the seek does.) */
    { { "--thumbnails", png, "--every", "1", "--no-skip-damaged" },
      "block 00002 of recording 'damaged'" },
  };
  for (const Row &row : rows) {
    std::string what;
    for (const auto &a : row.args)
      what += a + " ";
    SCOPED_TRACE (what);
    std::vector<std::string> args = { "--recording", "damaged" };
    args.insert (args.end (), row.args.begin (), row.args.end ());
    Result r = run_tool (args, 30);
    EXPECT_EQ (r.code, 4) << r.err;
    gchar *lower = g_ascii_strdown (r.err.c_str (), -1);
    EXPECT_TRUE (contains (r.err, row.says) || contains (lower, row.says)) << r.err;
    g_free (lower);
    EXPECT_TRUE (contains (r.err, block ("damaged", 2) + "' for reading: not a Matroska file"))
        << r.err;
    EXPECT_FALSE (contains (r.err, "00003")) << r.err;
    EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
    EXPECT_FALSE (g_file_test (mkv.c_str (), G_FILE_TEST_EXISTS));
    EXPECT_FALSE (g_file_test (png.c_str (), G_FILE_TEST_EXISTS));
  }
}

/* ------------------------------------------------------------------------
 * Damaged footage
 * ------------------------------------------------------------------------ */

namespace {

/* How a block is damaged.  Tests run as root, whom no file mode keeps out:
 * a directory where the block file should be stands for a file that
 * cannot be read. */
enum class Damage { MISSING, GARBAGE, TRUNCATED, UNREADABLE };
const char *damage_name (Damage d)
{
  switch (d) {
    case Damage::MISSING: return "missing";
    case Damage::GARBAGE: return "garbage";
    case Damage::TRUNCATED: return "truncated";
    case Damage::UNREADABLE: return "unreadable";
  }
  return "?";
}

/* "vid"'s four blocks of a second (30 frames each) as a recording of its
 * own, block k damaged. */
std::string
damaged_recording (const std::string &root, const std::string &name,
    const std::vector<std::string> &blocks, int k, Damage d)
{
  std::vector<BlockSpec> specs;
  for (const std::string &b : blocks)
    specs.push_back ({ b, 1.0 });
  write_recording (root, "disk0", name, specs);
  std::string path = block_path (root, "disk0", name, k);
  switch (d) {
    case Damage::MISSING:
      g_unlink (path.c_str ());
      break;
    case Damage::GARBAGE:
      replace_block (root, "disk0", name, k, BadFile::GARBAGE);
      break;
    case Damage::UNREADABLE:
      replace_block (root, "disk0", name, k, BadFile::DIRECTORY);
      break;
    case Damage::TRUNCATED: {
      gchar *data = NULL;
      gsize len = 0;
      EXPECT_TRUE (g_file_get_contents (path.c_str (), &data, &len, NULL));
      g_unlink (path.c_str ());
      EXPECT_TRUE (g_file_set_contents (path.c_str (), data, MIN (len, (gsize) 3000), NULL));
      g_free (data);
      break;
    }
  }
  return path;
}

/* ffprobe's view of a file: its format, duration and the frames of its
 * first video stream, decoded. */
struct Probed {
  bool ok = false;
  std::string format;
  double duration = -1;
  int frames = -1;
};

Probed
ffprobe (const std::string &path)
{
  Probed p;
  std::vector<std::string> cmd = { "timeout", "60", "ffprobe", "-v", "error",
    "-select_streams", "v:0", "-count_frames", "-show_entries",
    "format=format_name,duration:stream=nb_read_frames", "-of", "default=nw=1", path };
  std::vector<gchar *> argv = to_argv (cmd);
  gchar *sout = NULL;
  gint status = -1;
  if (!g_spawn_sync (NULL, argv.data (), NULL, G_SPAWN_SEARCH_PATH, NULL, NULL, &sout,
          NULL, &status, NULL))
    return p;
  std::string out = sout ? sout : "";
  g_free (sout);
  p.ok = WIFEXITED (status) && WEXITSTATUS (status) == 0;
  gchar **lines = g_strsplit (out.c_str (), "\n", -1);
  for (gchar **l = lines; *l; l++) {
    if (g_str_has_prefix (*l, "format_name="))
      p.format = *l + 12;
    else if (g_str_has_prefix (*l, "duration="))
      p.duration = g_ascii_strtod (*l + 9, NULL);
    else if (g_str_has_prefix (*l, "nb_read_frames="))
      p.frames = atoi (*l + 15);
  }
  g_strfreev (lines);
  return p;
}

bool
have_ffprobe ()
{
  gchar *p = g_find_program_in_path ("ffprobe");
  g_free (p);
  return p != nullptr;
}

}  // namespace

/* A damaged block (missing, garbage, cut to 3 000 bytes, unreadable) at the
 * start, in the middle and at the end: a contact sheet leaves its tiles
 * empty and takes the others; an export keeps every readable
 * block, each frame at its own time (the missing second is a hole, not
 * closed up), prints the missing range in recording and wall-clock time
 * naming the block that failed and none other, and exits 7.  The element
 * cannot get ready without a recording's first block: a first block that
 * cannot be opened (not one cut short) ends the run with its own code,
 * naming it. */
TEST_F (VantrelPlayTest, ExportSkipsADamagedBlockAndSaysWhatIsMissing)
{
  std::vector<std::string> blocks;
  for (int k = 0; k < 4; k++)
    blocks.push_back (block ("vid", k));
  const Damage kinds[] = { Damage::MISSING, Damage::GARBAGE, Damage::TRUNCATED,
    Damage::UNREADABLE };
  const int positions[] = { 0, 2, 3 };
  for (Damage d : kinds) {
    for (int k : positions) {
      std::string name = std::string ("dmg-") + damage_name (d) + std::to_string (k);
      SCOPED_TRACE (name);
      damaged_recording (root->path (), name, blocks, k, d);
      std::string o = out.file (name + ".mkv");
      Result r = run_tool ({ "--recording", name, "--export", o });
      std::string id = "0000" + std::to_string (k);
      std::string range = "missing 0:00:0" + std::to_string (k) + ".000 - 0:00:0" +
          std::to_string (k + 1) + ".000 (2011-03-13T07:06:4" + std::to_string (k) +
          ".000000Z - 2011-03-13T07:06:4" + std::to_string (k + 1) + ".000000Z), block " +
          id + " of recording '" + name + "': ";
      EXPECT_TRUE (contains (r.err, range)) << r.err;
      for (int other = 0; other < 4; other++)
        if (other != k)
          EXPECT_FALSE (contains (r.err, "block 0000" + std::to_string (other))) << r.err;
      /* The contact sheet of the same recording: two tiles a block, the
       * damaged block's left empty (one colour all over). */
      std::string png = out.file (name + ".png");
      Result t = run_tool ({ "--recording", name, "--thumbnails", png, "--every", "0.5" });
      EXPECT_TRUE (contains (t.err, range)) << t.err;
      if (k == 0 && d != Damage::TRUNCATED) {
        for (const Result *res : { &r, &t }) {
          EXPECT_EQ (res->code, d == Damage::MISSING ? 3 : 4) << res->err;
          EXPECT_TRUE (contains (res->err, "block " + id + " of recording '" + name +
                  "', its first, cannot be loaded")) << res->err;
        }
        EXPECT_FALSE (g_file_test (o.c_str (), G_FILE_TEST_EXISTS));
        EXPECT_FALSE (g_file_test (png.c_str (), G_FILE_TEST_EXISTS));
        continue;
      }
      EXPECT_EQ (t.code, 7) << t.err;
      EXPECT_TRUE (contains (t.out, "wrote 6 frames")) << t.out;
      Image sheet = read_png (png);
      ASSERT_EQ (sheet.width, 5 * 160);
      ASSERT_EQ (sheet.height, 2 * 120);
      for (int tile = 0; tile < 8; tile++) {
        int x0 = (tile % 5) * 160, y0 = (tile / 5) * 120;
        bool uniform = true;
        for (int y = 0; y < 120 && uniform; y += 3)
          for (int x = 0; x < 160 && uniform; x += 3)
            uniform = sheet.at (x0 + x, y0 + y) == sheet.at (x0, y0);
        EXPECT_EQ (uniform, tile / 2 == k) << "tile " << tile;
      }

      ASSERT_EQ (r.code, 7) << r.err;
      EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
      MkvInfo m = read_mkv (o, true);
      ASSERT_TRUE (m.ok) << m.error;
      const Track *v = m.track ("video/x-vp8");
      ASSERT_NE (v, nullptr);
      EXPECT_EQ (v->pts.size (), 90u);
      EXPECT_EQ (v->decoded, 90);
      /* Each frame at its time in the recording, less the start of the
       * export (the first readable block's). */
      for (size_t i = 0; i < v->pts.size (); i++) {
        size_t frame = k > 0 && i >= (size_t) k * 30 ? i + 30 : i;
        ASSERT_TRUE (near (v->pts[i], gst_util_uint64_scale (frame, GST_SECOND, 30),
                3 * GST_MSECOND)) << "frame " << i;
      }
    }
  }
}

/* Playback past a damaged block in the middle, in real time: the readable
 * blocks are played, the missing second passes as it would have, and the
 * range is printed; without --skip-damaged it ends there (exit 3 or 4). */
TEST_F (VantrelPlayTest, PlaybackSkipsADamagedBlockWhenAsked)
{
  std::vector<std::string> blocks;
  for (int k = 0; k < 4; k++)
    blocks.push_back (block ("vid", k));
  for (Damage d : { Damage::MISSING, Damage::GARBAGE, Damage::TRUNCATED,
         Damage::UNREADABLE }) {
    std::string name = std::string ("play-") + damage_name (d);
    SCOPED_TRACE (name);
    damaged_recording (root->path (), name, blocks, 1, d);
    Result r = run_tool ({ "--recording", name, "--headless", "--skip-damaged" });
    ASSERT_EQ (r.code, 7) << r.err;
    EXPECT_TRUE (contains (r.err, "missing 0:00:01.000 - 0:00:02.000 "
            "(2011-03-13T07:06:41.000000Z - 2011-03-13T07:06:42.000000Z), block 00001 of "
            "recording '" + name + "': ")) << r.err;
    EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
    EXPECT_GT (r.seconds, 3.5);
    if (d == Damage::TRUNCATED)
      continue;   /* (the element gives no error for it: the tool stops at it) */
    r = run_tool ({ "--recording", name, "--headless" });
    EXPECT_EQ (r.code, d == Damage::MISSING ? 3 : 4) << r.err;
    EXPECT_TRUE (contains (r.err, "Block 00001 of recording '" + name + "'")) << r.err;
  }
}

/* An H.264 recording exported to .mp4: MP4 (its index in front), every
 * frame of the readable blocks, the length of the range; beside it the
 * chain-of-custody record and the sha256sum line. */
TEST_F (VantrelPlayTest, Mp4ExportOfADamagedRecording)
{
  if (!have_ffprobe ())
    GTEST_SKIP () << "no ffprobe";
  CameraParams cam;
  cam.codec = Codec::H264;
  cam.seconds = 1.0;
  cam.width = 160;
  cam.height = 120;
  std::vector<std::string> blocks;
  for (int k = 0; k < 4; k++) {
    blocks.push_back (files->file ("h264-" + std::to_string (k) + ".mkv"));
    make_camera_mkv (blocks.back (), cam);
  }
  damaged_recording (root->path (), "h264", blocks, 3, Damage::MISSING);
  damaged_recording (root->path (), "h264-mid", blocks, 1, Damage::GARBAGE);
  struct Row { const char *rec; int code; int frames; double duration; };
  const Row rows[] = { { "h264", 7, 90, 3.0 }, { "h264-mid", 7, 90, 4.0 } };
  for (const Row &row : rows) {
    SCOPED_TRACE (row.rec);
    std::string o = out.file (std::string (row.rec) + ".mp4");
    Result r = run_tool ({ "--recording", row.rec, "--export", o });
    ASSERT_EQ (r.code, row.code) << r.err;
    Probed p = ffprobe (o);
    ASSERT_TRUE (p.ok);
    EXPECT_TRUE (contains (p.format, "mp4")) << p.format;
    EXPECT_EQ (p.frames, row.frames);
    EXPECT_NEAR (p.duration, row.duration, 0.05);
    /* The index (moov) before the data (mdat). */
    gchar *data = NULL;
    gsize len = 0;
    ASSERT_TRUE (g_file_get_contents (o.c_str (), &data, &len, NULL));
    std::string bytes (data, len);
    g_free (data);
    EXPECT_LT (bytes.find ("moov"), bytes.find ("mdat"));

    /* The record beside it: where it came from, what is missing, and the
     * file's SHA-256, which sha256sum checks. */
    gchar *json = NULL, *line = NULL;
    ASSERT_TRUE (g_file_get_contents ((o + ".json").c_str (), &json, NULL, NULL));
    ASSERT_TRUE (g_file_get_contents ((o + ".sha256").c_str (), &line, NULL, NULL));
    std::string j = json, l = line;
    g_free (json);
    g_free (line);
    gchar *sum = g_compute_checksum_for_data (G_CHECKSUM_SHA256,
        (const guchar *) bytes.data (), bytes.size ());
    EXPECT_EQ (l, std::string (sum) + "  " + row.rec + ".mp4\n");
    EXPECT_TRUE (contains (j, std::string ("\"sha256\" : \"") + sum + "\"")) << j;
    g_free (sum);
    EXPECT_TRUE (contains (j, "\"disk\" : \"disk0\"")) << j;
    EXPECT_TRUE (contains (j, std::string ("\"recording\" : \"") + row.rec + "\"")) << j;
    EXPECT_TRUE (contains (j, "\"container\" : \"mp4\"")) << j;
    EXPECT_TRUE (contains (j, "\"wall_clock\" : \"2011-03-13T07:06:40.000000Z\"")) << j;
    std::string gone = row.rec == std::string ("h264") ? "00003" : "00001";
    for (int k = 0; k < 4; k++) {
      std::string id = "0000" + std::to_string (k);
      EXPECT_EQ (contains (j, "\"id\" : \"" + id + "\""), id != gone) << j;
    }
    EXPECT_TRUE (contains (j, "\"blocks\" : [\n        \"" + gone + "\"\n      ]")) << j;
    Result check = run_argv ({ "sh", "-c", "cd \"" + out.path () + "\" && sha256sum -c " +
          row.rec + ".mp4.sha256", "", "" }, 30);
    EXPECT_EQ (check.code, 0) << check.out << check.err;
  }
}

/* Several recordings over one wall-clock range: a file each
 * (OUT-DISK-RECORDING.EXT), all on one timeline: a frame at file time t is
 * at the same wall-clock time in each.  "kf1" starts at 08:00:00 with a key
 * frame on every frame, "late" 1.5 s later with key frames at its block
 * starts only: from 08:00:02.2 the one starts there, the other on its key
 * frame before it, at 08:00:01.5, which is the timeline's 0. */
TEST_F (VantrelPlayTest, SeveralRecordingsExportOnOneTimeline)
{
  ASSERT_EQ (run_recorder (root->path (), "disk1", "late", 3, 1.0,
          { "--start", "2027-01-02T08:00:01.5", "--keyframe-interval", "0" }), 0);
  std::string o = out.file ("cams.mkv");
  Result r = run_tool ({ "--recording", "kf1", "disk1/late", "--from",
        "2027-01-02T08:00:02.2Z", "--to", "2027-01-02T08:00:03.5Z", "--export", o });
  ASSERT_EQ (r.code, 0) << r.err;
  struct Want { const char *file; GstClockTime first; size_t frames; };
  const Want wants[] = { { "cams-disk0-kf1.mkv", secs (0.7), 39 },
    { "cams-disk1-late.mkv", 0, 60 } };
  for (const Want &w : wants) {
    SCOPED_TRACE (w.file);
    MkvInfo m = read_mkv (out.file (w.file));
    ASSERT_TRUE (m.ok) << m.error;
    const Track *v = m.track ("video/x-vp8");
    ASSERT_NE (v, nullptr);
    EXPECT_EQ (v->pts.size (), w.frames);
    ASSERT_FALSE (v->pts.empty ());
    EXPECT_TRUE (near (v->pts[0], w.first, 2 * GST_MSECOND));
    EXPECT_TRUE (v->key[0]);
    gchar *json = NULL;
    ASSERT_TRUE (g_file_get_contents ((out.file (w.file) + ".json").c_str (), &json,
            NULL, NULL));
    EXPECT_TRUE (contains (json, "\"file_time_zero\" : \"2027-01-02T08:00:01.500000Z\""))
        << json;
    g_free (json);
  }

  /* Several recordings: times are wall-clock times. */
  r = run_tool ({ "--recording", "kf1", "disk1/late", "--from", "1", "--export", o });
  EXPECT_EQ (r.code, 2);
  EXPECT_TRUE (contains (r.err, "wall-clock")) << r.err;
  r = run_tool ({ "disk0/kf1", "disk1/nosuch", "--export", out.file ("x.mkv") });
  EXPECT_EQ (r.code, 3);
  EXPECT_FALSE (g_file_test (out.file ("x-disk0-kf1.mkv").c_str (), G_FILE_TEST_EXISTS));
}

/* Several recordings side by side, headless: the grid runs on the clock
 * from the common start to the latest end, through one recording's gap and
 * past the other's end (cells that show "no recording" then), and ends. */
TEST_F (VantrelPlayTest, SeveralRecordingsPlaySideBySide)
{
  write_recording (root->path (), "disk0", "gapped", { { block ("vid", 0), 1 },
        { block ("vid", 1), 1, 1.0 } });
  Result r = run_tool ({ "disk0/colors", "disk0/gapped", "--headless" });
  ASSERT_EQ (r.code, 0) << r.err;
  EXPECT_EQ (r.err, "");
  EXPECT_GT (r.seconds, 3.0 * 0.9);
  EXPECT_LT (r.seconds, 3.0 + 3.0 * sanitizer_factor () + timing_slack () / 1e9);

  /* A range of wall-clock time within both. */
  r = run_tool ({ "disk0/colors", "disk0/gapped", "--headless", "--from",
        "2011-03-13T07:06:40.5Z", "--to", "2011-03-13T07:06:41.5Z" });
  ASSERT_EQ (r.code, 0) << r.err;
  EXPECT_GT (r.seconds, 0.9);
  EXPECT_LT (r.seconds, 1.0 + 3.0 * sanitizer_factor () + timing_slack () / 1e9);

  r = run_tool ({ "disk0/colors", "disk0/gapped", "--headless", "--from",
        "2011-03-13T07:06:39Z" });
  EXPECT_EQ (r.code, 2);
  EXPECT_TRUE (contains (r.err, "at or after the latest start")) << r.err;
}

/* A range that starts, ends or lies in a damaged block: it starts at the
 * next readable block, ends before the damaged one, or has nothing to
 * export (the damaged block's code, nothing written). */
TEST_F (VantrelPlayTest, RangeAroundADamagedBlock)
{
  std::vector<std::string> blocks;
  for (int k = 0; k < 4; k++)
    blocks.push_back (block ("vid", k));
  damaged_recording (root->path (), "range-garbage", blocks, 2, Damage::GARBAGE);
  struct Row {
    const char *from, *to;
    int code;
    const char *missing;
    size_t frames;
  };
  const Row rows[] = {
    { "2.5", "3.5", 7, "missing 0:00:02.500 - 0:00:03.000 ", 15 },
    { "1.5", "2.5", 7, "missing 0:00:02.000 - 0:00:02.500 ", 30 },
    { "2.2", "2.8", 4, "missing 0:00:02.200 - 0:00:02.800 ", 0 },
  };
  for (const Row &row : rows) {
    SCOPED_TRACE (std::string (row.from) + " - " + row.to);
    std::string o = out.file ("range-garbage.mkv");
    g_unlink (o.c_str ());
    Result r = run_tool ({ "--recording", "range-garbage", "--from", row.from, "--to",
          row.to, "--export", o });
    EXPECT_EQ (r.code, row.code) << r.err;
    EXPECT_TRUE (contains (r.err, std::string (row.missing) + "(2011-03-13T07:06:4"))
        << r.err;
    EXPECT_TRUE (contains (r.err, "block 00002 of recording 'range-garbage'")) << r.err;
    if (row.code != 7) {
      EXPECT_FALSE (g_file_test (o.c_str (), G_FILE_TEST_EXISTS));
      continue;
    }
    MkvInfo m = read_mkv (o, true);
    ASSERT_TRUE (m.ok) << m.error;
    ASSERT_NE (m.track ("video/x-vp8"), nullptr);
    EXPECT_EQ (m.track ("video/x-vp8")->decoded, (int) row.frames);
  }
}

/* A gap inside one recording of the grid: its cell goes black with "no
 * recording" and the time for the gap (it froze on the gap's last frame
 * before), and shows the recording again after it.  The grid's frames are
 * read from a real sink (GRAY8 files, 640x240: two cells side by side). */
TEST_F (VantrelPlayTest, AGapInOneRecordingOfTheGridShowsNoRecording)
{
  std::string c0 = files->file ("colors0-320.mkv");
  std::string c1 = files->file ("colors1-320.mkv");
  ASSERT_TRUE (write_recording (root->path (), "disk0", "gapcolors",
        { { c0, 1 }, { c1, 1, 1.0 } }));
  std::string frames = out.file ("frames");
  g_mkdir (frames.c_str (), 0755);
  Result r = run_tool ({ "disk0/colors", "disk0/gapcolors", "--video-sink",
        "videoconvert ! video/x-raw,format=GRAY8,width=640,height=240 ! "
        "multifilesink location=\"" + frames + "/%05d.gray\"" });
  ASSERT_EQ (r.code, 0) << r.err;
  /* The right cell's mean and brightest luma in frame i (at i / 30 s). */
  auto right_cell = [&] (int i, int *brightest) {
    gchar name[32];
    g_snprintf (name, sizeof name, "/%05d.gray", i);
    gchar *data = NULL;
    gsize len = 0;
    *brightest = -1;
    if (!g_file_get_contents ((frames + name).c_str (), &data, &len, NULL))
      return -1.0;
    EXPECT_EQ (len, 640u * 240u);
    double sum = 0;
    int n = 0;
    for (int y = 0; y < 240 && len == 640u * 240u; y++)
      for (int x = 320; x < 640; x++) {
        int v = (guint8) data[y * 640 + x];
        sum += v;
        n++;
        *brightest = std::max (*brightest, v);
      }
    g_free (data);
    return n ? sum / n : -1.0;
  };
  int brightest = 0;
  /* 0.75 s: the green half of the first block. */
  EXPECT_GT (right_cell (22, &brightest), 100.0);
  /* 1.2 to 1.8 s, inside the gap: black, with the text. */
  for (int i : { 36, 45, 54 }) {
    SCOPED_TRACE ("frame " + std::to_string (i));
    EXPECT_LT (right_cell (i, &brightest), 40.0);
    EXPECT_GT (brightest, 180) << "no text on the black cell";
  }
  /* 2.75 s: the white half of the block after the gap. */
  EXPECT_GT (right_cell (82, &brightest), 200.0);
}
