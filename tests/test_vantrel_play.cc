/* vantrel-play as it is used: the program run on real recordings (made by
 * the recorder, or put together from real Matroska files), what it writes
 * read back by real pipelines.  The tool comes from $VANTREL_PLAY; every run
 * goes through timeout(1), so that a hang fails the test instead of the
 * test program. */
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
  return run_argv (tool_command (args, limit_s), limit_s);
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
 *   nofirst  vid's block 1 after a missing first block file */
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
            { "--keyframe-interval", "1" }), 0);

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
    ASSERT_TRUE (write_recording (r, "disk0",
        "colors", { { c0, 1 }, { colour_block (1, 320, 240), 1 } }));
    ASSERT_TRUE (write_recording (r, "disk0",
        "sizes", { { c0, 1 }, { colour_block (1, 160, 120), 1 } }));

    std::string b0 = block_path (r, "disk0", "vid", 0);
    std::string b1 = block_path (r, "disk0", "vid", 1);
    std::string b2 = block_path (r, "disk0", "vid", 2);
    ASSERT_TRUE (write_recording (r, "disk0", "holey", { { b0, 1 }, { "", 1 }, { b2, 1 } }));
    ASSERT_TRUE (write_recording (r, "disk0", "nofirst", { { "", 1 }, { b1, 1 } }));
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
    EXPECT_LT (r.seconds, row.seconds + 3.0 + timing_slack () / 1e9);
  }
}

/* On a terminal: "TIME of TOTAL, block K of N", rewritten in place, up to
 * the end of what is played. */
TEST_F (VantrelPlayTest, ProgressLineOnATerminal)
{
  gchar *script = g_find_program_in_path ("script");
  g_free (script);
  if (!script)
    GTEST_SKIP () << "no script(1) to give the tool a terminal";
  std::string cmd;
  for (const auto &a : tool_command ({ "--recording", "vid", "--from", "2.5",
              "--headless" }, 30)) {
    gchar *q = g_shell_quote (a.c_str ());
    cmd += std::string (q) + " ";
    g_free (q);
  }
  Result r = run_argv ({ "script", "-qec", cmd, "/dev/null" }, 40);
  ASSERT_EQ (r.code, 0) << r.out << r.err;
  EXPECT_TRUE (contains (r.out, "\r")) << r.out;
  EXPECT_TRUE (contains (r.out, " of 0:00:04.000, block 3 of 4")) << r.out;
  EXPECT_TRUE (contains (r.out, "0:00:04.000 of 0:00:04.000, block 4 of 4"))
      << r.out;
  EXPECT_FALSE (contains (r.out, "block 1 of 4")) << r.out;

  /* Backwards at twice the speed: the rate on the line, down to --from. */
  cmd.clear ();
  for (const auto &a : tool_command ({ "--recording", "vid", "--from", "1",
              "--to", "2.5", "--rate", "-2", "--headless" }, 30)) {
    gchar *q = g_shell_quote (a.c_str ());
    cmd += std::string (q) + " ";
    g_free (q);
  }
  r = run_argv ({ "script", "-qec", cmd, "/dev/null" }, 40);
  ASSERT_EQ (r.code, 0) << r.out << r.err;
  EXPECT_TRUE (contains (r.out, " of 0:00:04.000 at -2x, block 2 of 4")) << r.out;
  EXPECT_TRUE (contains (r.out, "0:00:01.000 of 0:00:04.000 at -2x, block 2 of 4"))
      << r.out;
  EXPECT_FALSE (contains (r.out, "block 4 of 4")) << r.out;
  EXPECT_FALSE (contains (r.out, "block 1 of 4")) << r.out;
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
      10 * GST_SECOND);
  if (!ended) {
    kill (pid, SIGKILL);
    waitpid (pid, &status, 0);
  }
  ASSERT_TRUE (ended) << "still running 10 s after SIGINT";
  ASSERT_TRUE (WIFEXITED (status));
  EXPECT_EQ (WEXITSTATUS (status), 130);
  g_spawn_close_pid (pid);
}

/* Bad input: the documented exit code, one line on stderr that says what is
 * wrong, at once, and no output file left behind. */
TEST_F (VantrelPlayTest, BadInputGivesItsExitCodeAndOneLine)
{
  std::string mkv = out.file ("o.mkv"), png = out.file ("o.png");
  std::string garbage = out.file ("garbage.mkv");
  g_file_set_contents (garbage.c_str (), "not a matroska file at all", -1, NULL);
  struct Row { std::vector<std::string> args; int code; const char *says; };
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
    { { "--recording", "vid", "--thumbnails", png }, 2, "needs --every" },
    { { "--recording", "vid", "--thumbnails", png, "--every", "0" }, 2, "--every" },
    { { "--recording", "vid", "--replays", "1" }, 2, "--replays" },
    { { "--recording", "vid", "--export", mkv, "--thumbnails", png, "--every", "1" },
      2, "exclude" },
    { { "--recording", "nosuch", "--headless" }, 3, "unknown recording 'nosuch'" },
    { { "--recording", "vid", "--disk", "disk9", "--headless" }, 3, "disk9" },
    { { "--file", out.file ("none.mkv"), "--headless" }, 4, "none.mkv" },
    { { "--file", out.path (), "--headless" }, 4, "not a regular file" },
    { { "--recording", "nofirst", "--export", mkv }, 4, "block 00000" },
    { { "--file", garbage, "--headless" }, 4, "not a Matroska file" },
    { { "--recording", "vid", "--rate", "0" }, 2, "--rate 0" },
    { { "--recording", "vid", "--rate", "2", "--export", mkv }, 2, "--rate goes with playback" },
    { { "--recording", "holey", "--headless" }, 5, "Could not load file." },
    { { "--recording", "holey", "--export", mkv }, 5, "Could not load file." },
    { { "--recording", "vid", "--export", out.file ("no/dir/o.mkv") }, 6, "no/dir/o.mkv" },
    { { "--recording", "vid", "--export", out.path () }, 6, "directory" },
    { { "--recording", "vid", "--thumbnails", out.file ("no/o.png"), "--every", "1" },
      6, "no/o.png" },
  };
  for (const Row &row : rows) {
    std::string what;
    for (const auto &a : row.args)
      what += a + " ";
    SCOPED_TRACE (what);
    Result r = run_tool (row.args, 30);
    EXPECT_EQ (r.code, row.code) << r.err;
    EXPECT_TRUE (g_str_has_prefix (r.err.c_str (), "vantrel-play: ")) << r.err;
    EXPECT_EQ (std::count (r.err.begin (), r.err.end (), '\n'), 1) << r.err;
    EXPECT_TRUE (contains (r.err, row.says)) << r.err;
    EXPECT_LT (r.seconds, 8.0);
    EXPECT_FALSE (g_file_test (mkv.c_str (), G_FILE_TEST_EXISTS));
    EXPECT_FALSE (g_file_test (png.c_str (), G_FILE_TEST_EXISTS));
  }
}
