/* cairn-record --uri: a stream recorded as it is sent, without decoding,
 * from a camera stand-in on GStreamer's RTSP server library (rtsp-camera,
 * x264 with AAC or Opus audio) that is killed and restarted mid-way, and
 * from H.264 + AAC files; the recordings read back by real demuxers and
 * played by the element. */
#include "harness.h"

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <sys/mount.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <functional>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

using namespace vt;

namespace {

double bound (double seconds)
{
  return seconds * sanitizer_factor ();
}

std::string read_text (const std::string &path)
{
  std::ifstream in (path);
  std::stringstream ss;
  ss << in.rdbuf ();
  return ss.str ();
}

/* A program of the test's own, its output into files; killed and reaped
 * at the end. */
class Proc {
public:
  Proc (const std::vector<std::string> &args, const std::string &out,
      const std::string &err,
      const std::vector<std::string> &env_add = {})
      : out_ (out), err_ (err)
  {
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back ((gchar *) a.c_str ());
    argv.push_back (NULL);
    gchar **env = g_get_environ ();
    for (const auto &e : env_add) {
      auto eq = e.find ('=');
      env = g_environ_setenv (env, e.substr (0, eq).c_str (),
          e.substr (eq + 1).c_str (), TRUE);
    }
    int ofd = open (out.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int efd = open (err.c_str (), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    GError *error = NULL;
    if (!g_spawn_async_with_fds (NULL, argv.data (), env,
            G_SPAWN_DO_NOT_REAP_CHILD, NULL, NULL, &pid_, -1, ofd, efd,
            &error)) {
      ADD_FAILURE () << "cannot start " << args[0] << ": " << error->message;
      g_error_free (error);
      pid_ = 0;
    }
    close (ofd);
    close (efd);
    g_strfreev (env);
  }
  ~Proc ()
  {
    if (pid_ > 0) {
      kill (pid_, SIGKILL);
      waitpid (pid_, NULL, 0);
    }
  }
  void signal (int sig) { if (pid_ > 0) kill (pid_, sig); }
  /* The exit status (-1 when killed by a signal), -2 when it has not
   * ended within timeout_s (times sanitizer_factor ()). */
  int wait (double timeout_s)
  {
    gint64 deadline = g_get_monotonic_time () +
        (gint64) (bound (timeout_s) * G_USEC_PER_SEC);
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
  std::string out () const { return read_text (out_); }
  std::string err () const { return read_text (err_); }
private:
  GPid pid_ = 0;
  std::string out_, err_;
};

/* The camera stand-in; url () is what it listens on. */
class Camera {
public:
  Camera (const TempDir &dir, const std::string &tag, int port = 0)
      : proc_ ({ g_getenv ("RTSP_CAMERA"), "--port", std::to_string (port),
            "--key-int", "15", "--lifetime", "200" },
            dir.file ("camera-" + tag + ".out"),
            dir.file ("camera-" + tag + ".err"))
  {
    EXPECT_TRUE (eventually ([&] {
          url_ = proc_.out ();
          return url_.find ('\n') != std::string::npos;
        }, secs (bound (10)))) << proc_.err ();
    if (!url_.empty ())
      url_.pop_back ();
  }
  const std::string &url () const { return url_; }
  int port () const
  {
    auto colon = url_.rfind (':');
    return colon == std::string::npos ? 0 : atoi (url_.c_str () + colon + 1);
  }
  void kill_now () { proc_.signal (SIGKILL); proc_.wait (10); }
private:
  Proc proc_;
  std::string url_;
};

Proc recorder (const TempDir &dir, const std::string &tag,
    const std::vector<std::string> &extra,
    const std::vector<std::string> &env = {})
{
  /* Into the recordings' root, CAIRN_ROOT (set by CairnRoot). */
  std::vector<std::string> args = { g_getenv ("CAIRN_RECORD"), "--root",
    g_getenv ("CAIRN_ROOT"), "--disk", "disk0" };
  args.insert (args.end (), extra.begin (), extra.end ());
  return Proc (args, dir.file ("rec-" + tag + ".out"),
      dir.file ("rec-" + tag + ".err"), env);
}

/* One block of the index, its times in Unix ns, and what a real demuxer
 * reads from its file. */
struct Frame {
  GstClockTime pts;
  bool key;
  gsize size;
};
struct ReadBlock {
  std::string id, path;
  gint64 start_ns = 0, stop_ns = 0;
  std::string video_caps, audio_caps;
  std::vector<Frame> video;
  int audio_buffers = 0;
  /* The audio's span: its first and last buffer's times. */
  GstClockTime audio_first = GST_CLOCK_TIME_NONE, audio_last = 0;
  /* From the first audio buffer to the end of the last (buffers taken as
   * equally long). */
  GstClockTime audio_duration () const
  {
    if (audio_buffers < 2)
      return 0;
    return (audio_last - audio_first) * audio_buffers / (audio_buffers - 1);
  }
};

std::string take_caps (GstCaps *caps)
{
  if (!caps)
    return "";
  gchar *s = gst_caps_to_string (caps);
  std::string r = s;
  g_free (s);
  return r;
}

/* Demuxes a file (Matroska or MP4) through parsebin, no decoder: its
 * video frames and its audio buffers. */
void read_media (const std::string &path, ReadBlock *b)
{
  std::string desc = "filesrc location=\"" + path + "\" ! parsebin name=p";
  GError *err = NULL;
  GstElement *pipe = gst_parse_launch (desc.c_str (), &err);
  ASSERT_NE (pipe, nullptr) << err->message;
  GstElement *vsink = gst_element_factory_make ("appsink", "v");
  GstElement *asink = gst_element_factory_make ("appsink", "a");
  for (GstElement *s : { vsink, asink })
    g_object_set (s, "sync", FALSE, "async", FALSE, "max-buffers", 0, NULL);
  gst_bin_add_many (GST_BIN (pipe), vsink, asink, NULL);
  GstElement *parse = gst_bin_get_by_name (GST_BIN (pipe), "p");
  struct Ctx { GstElement *v, *a; } ctx { vsink, asink };
  g_signal_connect (parse, "pad-added", G_CALLBACK (+[] (GstElement *,
              GstPad *pad, gpointer data) {
        auto *c = static_cast<Ctx *> (data);
        GstCaps *caps = gst_pad_query_caps (pad, NULL);
        const char *name = gst_structure_get_name (
            gst_caps_get_structure (caps, 0));
        GstElement *sink = g_str_has_prefix (name, "video/") ? c->v : c->a;
        gst_caps_unref (caps);
        GstPad *sp = gst_element_get_static_pad (sink, "sink");
        if (!gst_pad_is_linked (sp))
          gst_pad_link (pad, sp);
        gst_object_unref (sp);
      }), &ctx);
  gst_object_unref (parse);
  gst_element_set_state (pipe, GST_STATE_PLAYING);
  auto pull_all = [] (GstElement *sink, std::function<void (GstSample *)> f) {
    for (;;) {
      GstSample *s = NULL;
      g_signal_emit_by_name (sink, "try-pull-sample",
          (guint64) (5 * GST_SECOND), &s);
      if (!s)
        return;
      f (s);
      gst_sample_unref (s);
    }
  };
  std::thread audio ([&] {
        pull_all (asink, [&] (GstSample *s) {
              if (b->audio_buffers++ == 0)
                b->audio_caps = take_caps (gst_sample_get_caps (s));
              GstClockTime t = GST_BUFFER_PTS (gst_sample_get_buffer (s));
              if (!GST_CLOCK_TIME_IS_VALID (b->audio_first))
                b->audio_first = t;
              b->audio_last = t;
            });
      });
  pull_all (vsink, [&] (GstSample *s) {
        GstBuffer *buf = gst_sample_get_buffer (s);
        if (b->video.empty ())
          b->video_caps = take_caps (gst_sample_get_caps (s));
        b->video.push_back ({ GST_BUFFER_PTS (buf),
              !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT),
              gst_buffer_get_size (buf) });
      });
  audio.join ();
  gst_element_set_state (pipe, GST_STATE_NULL);
  gst_object_unref (pipe);
}

struct ReadRecording {
  bool found = false, stopped = false;
  gint64 start_ns = 0;
  std::vector<ReadBlock> blocks;
};

ReadRecording read_recording (const std::string &rec, bool media = true)
{
  ReadRecording r;
  CairnRecordingEntry *e = cairn_get_recording (rec.c_str (), "disk0");
  if (!e)
    return r;
  r.found = true;
  r.stopped = cairn_recording_entry_is_stopped (e);
  CairnTime start = { e->start_sec, e->start_usec };
  r.start_ns = cairn_time_to_unix_ns (&start);
  CairnBlockIter *it = cairn_recording_block_iter_new_by_relative_time (e, 0);
  while (it) {
    ReadBlock b;
    gchar *id = cairn_recording_block_iter_block_id (e, it, NULL);
    if (!id)
      break;
    b.id = id;
    CairnTime s, t;
    cairn_get_recording_block_times (e, id, &s, &t);
    b.start_ns = cairn_time_to_unix_ns (&s);
    b.stop_ns = cairn_time_to_unix_ns (&t);
    gchar *prefix = cairn_get_recording_block_filename (e, id);
    b.path = std::string (prefix) + ".mkv";
    g_free (prefix);
    g_free (id);
    if (media)
      read_media (b.path, &b);
    r.blocks.push_back (b);
    if (!cairn_recording_block_iter_next (e, it))
      break;
  }
  if (it)
    cairn_recording_block_iter_free (e, it);
  g_object_unref (e);
  return r;
}

/* What the element plays of a recording: the video pad's stream times. */
std::vector<GstClockTime> played_video (const std::string &rec,
    size_t expected_frames)
{
  Player p (false);
  g_object_set (p.vantrel (), "recording-id", rec.c_str (), "disk-id",
      "disk0", NULL);
  EXPECT_TRUE (p.set_state (GST_STATE_PLAYING));
  EXPECT_TRUE (p.wait_eos (secs (bound (60))));
  for (size_t i = 0; i < p.n_pads (); i++) {
    PadLog log = p.log (i);
    if (log.stream_time.size () == expected_frames)
      return log.stream_time;
  }
  ADD_FAILURE () << "no pad played " << expected_frames << " frames";
  return {};
}

/* Checks what every ingest must give: blocks starting on key frames,
 * contiguous video inside each block (frame_ns apart), index times that
 * say what the file holds (its frames times the frame duration), and the
 * recording played frame-exact by the element.  Returns the gaps between
 * consecutive blocks (stop to next start), in ns. */
std::vector<gint64> check_recording (const std::string &rec,
    GstClockTime frame_ns, double min_block_s, bool audio,
    double max_block_s = 1e9, const char *video = "video/x-h264",
    bool datagrams = false)
{
  ReadRecording r = read_recording (rec);
  EXPECT_TRUE (r.found);
  EXPECT_TRUE (r.stopped);
  std::vector<gint64> gaps;
  std::vector<GstClockTime> expected;
  for (size_t k = 0; k < r.blocks.size (); k++) {
    const ReadBlock &b = r.blocks[k];
    SCOPED_TRACE ("block " + b.id);
    EXPECT_NE (b.video_caps.find (video), std::string::npos) << b.video_caps;
    if (audio) {
      EXPECT_GT (b.audio_buffers, 0) << "no audio";
      /* A block inside a connection has the audio of its time, to an
       * audio frame or two at either end. */
      bool inner = k > 0 && k + 1 < r.blocks.size () &&
          r.blocks[k - 1].stop_ns == b.start_ns &&
          r.blocks[k + 1].start_ns == b.stop_ns;
      if (inner) {
        EXPECT_LE (std::llabs ((gint64) b.audio_duration () -
                (b.stop_ns - b.start_ns)), (gint64) (60 * GST_MSECOND))
            << ts (b.audio_duration ()) << " of audio from "
            << ts (b.audio_first);
      }
    }
    EXPECT_FALSE (b.video.empty ());
    if (b.video.empty ())
      continue;
    EXPECT_TRUE (b.video[0].key) << "the block starts on a delta frame";
    EXPECT_EQ (b.video[0].pts, 0u);
    /* No frame lost or doubled inside a block: the camera's own
     * timestamps rise, and the block holds as many frames as its span
     * says.  One frame may come late and the next early (a loaded camera
     * wanders by half a frame and more, in both directions), which evens
     * out over the block; a lost or doubled frame moves all that follow by
     * a whole frame, more than the wander of the block's two ends. */
    for (size_t i = 1; i < b.video.size (); i++) {
      EXPECT_GT (b.video[i].pts, b.video[i - 1].pts) << "frame " << i
          << " does not follow the one before";
    }
    const gint64 span = (gint64) (b.video.back ().pts - b.video.front ().pts);
    const gint64 slots = (gint64) (b.video.size () - 1) * (gint64) frame_ns;
    /* (Datagrams a loaded machine drops lose their frames before the
     * recorder sees them.) */
    if (!datagrams)
      EXPECT_LT (std::llabs (span - slots), (gint64) frame_ns * 3 / 4)
          << b.video.size () << " frames over " << ts (span);
    /* The index says the block lasts what its file holds: to the end of
     * its last frame. */
    gint64 dur = b.stop_ns - b.start_ns;
    gint64 held_ns = (gint64) (b.video.back ().pts + frame_ns);
    EXPECT_LE (std::llabs (dur - held_ns), (gint64) (frame_ns / 2 +
            2 * GST_MSECOND)) << b.video.size () << " frames in " << dur;
    if (k + 1 < r.blocks.size ()) {
      gint64 gap = r.blocks[k + 1].start_ns - b.stop_ns;
      EXPECT_GE (gap, 0);
      gaps.push_back (gap);
      /* Cut at the first key frame at or after the block length, unless
       * the stream ended there. */
      if (gap == 0) {
        EXPECT_GE (dur + (gint64) GST_MSECOND, (gint64) (min_block_s *
                GST_SECOND)) << b.id;
        EXPECT_LE (dur, (gint64) (max_block_s * GST_SECOND)) << b.id;
      }
    }
    for (const Frame &f : b.video)
      expected.push_back ((GstClockTime) (b.start_ns - r.start_ns) +
          f.pts);
  }
  /* The element plays every frame at its recording time. */
  std::vector<GstClockTime> played = played_video (rec, expected.size ());
  if (played.size () == expected.size ()) {
    for (size_t i = 0; i < played.size (); i++) {
      if (std::llabs ((gint64) (played[i] - expected[i])) >
          (gint64) GST_USECOND) {
        ADD_FAILURE () << "frame " << i << " played at " << ts (played[i])
            << ", recorded at " << ts (expected[i]);
        break;
      }
    }
  }
  return gaps;
}

gint64 now_ns ()
{
  return g_get_real_time () * 1000;
}

}  // namespace

/* A camera over RTSP, recorded for about 10 s with the camera killed for
 * ~2 s in the middle (the issue asks for 30 s; 10 keeps CI short): the
 * recorder takes the stream's own H.264 and audio through depayloaders
 * and parsers (no decoder or encoder in its graph), cuts blocks on key
 * frames, reconnects, and leaves exactly one gap in the index, of the
 * time the camera was away, with the times after it right; SIGTERM ends
 * the block being written and stops the recording with exit 0; the
 * element plays it frame-exact. */
TEST (Ingest, ARtspCameraIsRecordedAsSentAcrossAnOutage)
{
  CairnRoot root;
  TempDir work;
  std::string dots = work.file ("dots");
  g_mkdir (dots.c_str (), 0755);
  auto camera = std::make_unique<Camera> (work, "1");
  ASSERT_FALSE (camera->url ().empty ());
  int port = camera->port ();
  Proc rec = recorder (work, "cam", { "--recording", "cam", "--uri",
        camera->url (), "--seconds", "1", "--max-outage", "60" },
      { "GST_DEBUG_DUMP_DOT_DIR=" + dots });
  ASSERT_TRUE (eventually ([&] {
        return rec.out ().find ("00002 ") != std::string::npos;
      }, secs (bound (20)))) << rec.err ();
  gint64 before_kill = now_ns ();
  camera->kill_now ();
  gint64 killed = now_ns ();
  g_usleep (2 * G_USEC_PER_SEC);
  gint64 restarted = now_ns ();
  camera = std::make_unique<Camera> (work, "2", port);
  ASSERT_EQ (camera->port (), port);
  /* Blocks after the outage. */
  std::string out_at_restart = rec.out ();
  size_t lines_at_restart = std::count (out_at_restart.begin (),
      out_at_restart.end (), '\n');
  ASSERT_TRUE (eventually ([&] {
        std::string o = rec.out ();
        return (size_t) std::count (o.begin (), o.end (), '\n') >=
            lines_at_restart + 3;
      }, secs (bound (30)))) << rec.err ();
  gint64 term = now_ns ();
  rec.signal (SIGTERM);
  EXPECT_EQ (rec.wait (20), 0) << rec.err ();
  EXPECT_NE (rec.err ().find ("reconnecting"), std::string::npos)
      << rec.err ();

  /* Nothing decoded or encoded: the graph holds depayloaders and parsers
   * for both streams. */
  std::string graph = read_text (dots + "/cairn-record-ingest.dot");
  EXPECT_NE (graph.find ("GstRtpH264Depay"), std::string::npos);
  EXPECT_NE (graph.find ("GstH264Parse"), std::string::npos);
  EXPECT_TRUE (graph.find ("GstAacParse") != std::string::npos ||
      graph.find ("GstOpusParse") != std::string::npos) << "no audio parser";
  {
    size_t at = 0;
    while ((at = graph.find ("label=\"Gst", at)) != std::string::npos) {
      size_t end = graph.find_first_of ("\\\"", at + 10);
      std::string type = graph.substr (at + 7, end - at - 7);
      EXPECT_EQ (type.find ("Dec"), std::string::npos) << type;
      EXPECT_EQ (type.find ("Enc"), std::string::npos) << type;
      at = end;
    }
  }

  /* Key frames every 0.5 s: blocks of 1 s (to what the camera's
   * timestamps wander), not 1.5. */
  std::vector<gint64> gaps = check_recording ("cam", GST_SECOND / 30, 1.0,
      true, 1.2);
  ReadRecording r = read_recording ("cam", false);
  ASSERT_GE (r.blocks.size (), 6u);
  int outages = 0;
  for (size_t k = 0; k < gaps.size (); k++) {
    if (gaps[k] == 0)
      continue;
    outages++;
    SCOPED_TRACE ("gap after block " + r.blocks[k].id);
    /* The gap starts when the camera went (its last frame came) and ends
     * when the new connection's first frame came: after the restart, and
     * within the reconnect's back-off (0.5 + 1 + 2 s) and a key-frame
     * interval of it. */
    EXPECT_GE (r.blocks[k].stop_ns, before_kill - (gint64) bound (1.0) *
        GST_SECOND);
    /* (the end of its last frame: the frame came before the kill) */
    EXPECT_LE (r.blocks[k].stop_ns, killed + (gint64) (bound (0.1) *
            GST_SECOND));
    EXPECT_GE (r.blocks[k + 1].start_ns, restarted);
    EXPECT_LE (r.blocks[k + 1].start_ns, restarted +
        (gint64) (bound (5.0) * GST_SECOND));
    EXPECT_GE (gaps[k], 2 * (gint64) GST_SECOND - 100 * (gint64) GST_MSECOND);
  }
  EXPECT_EQ (outages, 1);
  /* SIGTERM ended the block being written at its last frame. */
  EXPECT_LE (r.blocks.back ().stop_ns, term + (gint64) GST_SECOND / 2);
  EXPECT_GE (r.blocks.back ().stop_ns, term - (gint64) (bound (1.5) *
          GST_SECOND));
}

namespace {

/* A camera's file made by a real pipeline: frames at 30 fps, a key frame
 * every 30, through the video encoder and parser venc and the audio
 * encoder aenc (given raw mono audio at 48 kHz), muxed by mux.  Made by
 * gst-launch-1.0 in a process of its own (bounded by timeout), so that an
 * encoder library's own leaks stay out of this one. */
void make_camera_file (const std::string &path, const char *mux,
    const char *venc, const char *aenc, int frames)
{
  gchar *desc = g_strdup_printf ("videotestsrc num-buffers=%d pattern=ball ! "
      "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "%s ! %s name=mux ! filesink location=\"%s\" "
      "audiotestsrc num-buffers=%d samplesperbuffer=1600 ! "
      "audio/x-raw,rate=48000,channels=1 ! audioconvert ! %s ! mux.",
      frames, venc, mux, path.c_str (), frames, aenc);
  /* gst-launch-1.0 takes the description as words. */
  gchar **words = NULL;
  ASSERT_TRUE (g_shell_parse_argv (desc, NULL, &words, NULL));
  std::vector<gchar *> argv = { (gchar *) "timeout", (gchar *) "120",
    (gchar *) "gst-launch-1.0", (gchar *) "-q" };
  for (gchar **w = words; *w; w++)
    argv.push_back (*w);
  argv.push_back (NULL);
  gchar *err_text = NULL;
  gint status = -1;
  GError *err = NULL;
  gboolean ran = g_spawn_sync (NULL, argv.data (), NULL, G_SPAWN_SEARCH_PATH,
      NULL, NULL, NULL, &err_text, &status, &err);
  g_strfreev (words);
  EXPECT_TRUE (ran) << (err ? err->message : "");
  EXPECT_TRUE (ran && g_spawn_check_wait_status (status, NULL))
      << desc << ": " << (err_text ? err_text : "");
  g_clear_error (&err);
  g_free (err_text);
  g_free (desc);
}

const char kX264[] = "x264enc speed-preset=ultrafast bframes=0 "
    "key-int-max=30 ! h264parse";
const char kAac[] = "voaacenc ! aacparse";

void make_h264_aac (const std::string &path, const char *mux, int frames)
{
  make_camera_file (path, mux, kX264, kAac, frames);
}

bool have (const char *factory)
{
  GstElementFactory *f = gst_element_factory_find (factory);
  if (f)
    gst_object_unref (f);
  return f != NULL;
}

}  // namespace

/* A file URI: a camera's file (H.264 + AAC in Matroska or MP4, H.265 +
 * G.711 in Matroska) recorded as fast as it is read, into blocks cut on
 * its key frames: the same frames, byte for byte the same sizes (nothing
 * re-encoded), each block starting on a key frame, every audio frame in
 * one block, the index times the file's own timestamps from --start. */
TEST (Ingest, AFileIsRecordedAsItsOwnStreams)
{
  if (!have ("voaacenc"))
    GTEST_SKIP () << "no AAC encoder to make the file";
  CairnRoot root;
  TempDir work;
  struct Case {
    const char *name, *mux, *venc, *aenc, *video, *encoder;
  };
  const Case cases[] = {
    { "h264-aac-mkv", "matroskamux", kX264, kAac, "video/x-h264", "x264enc" },
    { "h264-aac-mp4", "mp4mux", kX264, kAac, "video/x-h264", "x264enc" },
    { "h265-g711-mkv", "matroskamux", "x265enc speed-preset=ultrafast "
      "tune=zerolatency key-int-max=30 ! h265parse",
      "audioresample ! audio/x-raw,rate=8000 ! mulawenc", "video/x-h265",
      "x265enc" },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    if (!have (c.encoder)) {
      ADD_FAILURE () << c.encoder << " is not installed (scripts/deps.sh)";
      continue;
    }
    const char *mux = c.name;
    std::string src = work.file (std::string (mux) + ".media");
    make_camera_file (src, c.mux, c.venc, c.aenc, 150);
    ReadBlock source;
    read_media (src, &source);
    ASSERT_EQ (source.video.size (), 150u);

    gchar *uri = gst_filename_to_uri (src.c_str (), NULL);
    Proc rec = recorder (work, mux, { "--recording", mux, "--uri", uri,
          "--seconds", "0.9", "--start", "2030-01-01T00:00:00Z" });
    g_free (uri);
    ASSERT_EQ (rec.wait (60), 0) << rec.err ();

    std::vector<gint64> gaps = check_recording (mux, GST_SECOND / 30, 0.9,
        true, 1e9, c.video);
    for (gint64 g : gaps)
      EXPECT_EQ (g, 0);
    ReadRecording r = read_recording (mux);
    /* Key frames every second: blocks of 1 s (the first key frame at or
     * after 0.9 s), the last one the rest. */
    ASSERT_EQ (r.blocks.size (), 5u);
    const gint64 start = 1893456000LL * GST_SECOND;
    EXPECT_EQ (r.start_ns, start);
    std::vector<Frame> frames;
    for (size_t k = 0; k < r.blocks.size (); k++) {
      EXPECT_EQ (r.blocks[k].start_ns, start + (gint64) k * GST_SECOND);
      EXPECT_EQ (r.blocks[k].video.size (), 30u);
      frames.insert (frames.end (), r.blocks[k].video.begin (),
          r.blocks[k].video.end ());
    }
    /* The last frame's time is the file's (Matroska keeps milliseconds)
     * plus its duration. */
    EXPECT_LE (std::llabs (r.blocks.back ().stop_ns - (start +
                5 * (gint64) GST_SECOND)), (gint64) GST_MSECOND);
    /* Every audio frame of the file, in exactly one block. */
    int audio_buffers = 0;
    for (const ReadBlock &b : r.blocks)
      audio_buffers += b.audio_buffers;
    EXPECT_EQ (audio_buffers, source.audio_buffers);
    ASSERT_EQ (frames.size (), source.video.size ());
    /* The stream's own frames: every delta frame the same size as in the
     * file; a key frame may carry the parameter sets in band as well. */
    for (size_t i = 0; i < frames.size (); i++) {
      EXPECT_EQ (frames[i].key, source.video[i].key) << "frame " << i;
      if (source.video[i].key) {
        EXPECT_GE (frames[i].size, source.video[i].size) << "frame " << i;
        EXPECT_LE (frames[i].size, source.video[i].size + 128) << "frame " << i;
      } else {
        EXPECT_EQ (frames[i].size, source.video[i].size) << "frame " << i;
      }
    }
  }
}

/* What --uri refuses and how it fails: the tools' exit codes, nothing
 * left behind, and a password in the URI never printed. */
TEST (Ingest, BadUrisFailWithTheToolsCodesAndNoPasswordIsPrinted)
{
  CairnRoot root;
  TempDir work;
  std::string audio_only = work.file ("audio.mka");
  {
    GError *err = NULL;
    std::string d = "audiotestsrc num-buffers=20 ! opusenc ! matroskamux ! "
        "filesink location=\"" + audio_only + "\"";
    GstElement *p = gst_parse_launch (d.c_str (), &err);
    ASSERT_NE (p, nullptr);
    gst_element_set_state (p, GST_STATE_PLAYING);
    GstBus *bus = gst_element_get_bus (p);
    gst_message_unref (gst_bus_timed_pop_filtered (bus, 30 * GST_SECOND,
            (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR)));
    gst_object_unref (bus);
    gst_element_set_state (p, GST_STATE_NULL);
    gst_object_unref (p);
  }
  gchar *audio_uri = gst_filename_to_uri (audio_only.c_str (), NULL);
  struct Case {
    const char *what;
    std::vector<std::string> args;
    int code;
    const char *says;
  };
  const Case cases[] = {
    { "missing file", { "--uri", "file:///nonexistent/x.mkv" }, 3, "x.mkv" },
    { "no video stream", { "--uri", audio_uri }, 4, "no video" },
    { "no such protocol", { "--uri", "nosuch://x" }, 2, "nosuch" },
    { "with --format ini", { "--uri", audio_uri, "--format", "ini" }, 2,
      "--format" },
    /* Nobody listens there: retried until the outage bound. */
    { "camera never there", { "--uri",
        "rtsp://admin:s3cret@127.0.0.1:9/cam", "--max-outage", "2" }, 1,
      "admin:***@" },
  };
  int i = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    std::string id = "bad" + std::to_string (i++);
    std::vector<std::string> args = { "--recording", id, "--seconds", "1" };
    args.insert (args.end (), c.args.begin (), c.args.end ());
    Proc rec = recorder (work, id, args);
    EXPECT_EQ (rec.wait (60), c.code) << rec.err ();
    EXPECT_NE (rec.err ().find (c.says), std::string::npos) << rec.err ();
    EXPECT_EQ (rec.err ().find ("s3cret"), std::string::npos) << rec.err ();
    EXPECT_FALSE (g_file_test ((root.path () + "/disk0/" + id).c_str (),
            G_FILE_TEST_EXISTS));
  }
  g_free (audio_uri);
}

/* As a service: every start makes a new recording named from the
 * template; one killed with SIGKILL keeps its indexed blocks, and the next
 * start removes its half-written block and stops it in the index. */
TEST (Ingest, EachStartIsANewRecordingAndAKilledOneIsCleanedUp)
{
  if (!have ("voaacenc"))
    GTEST_SKIP () << "no AAC encoder to make the file";
  CairnRoot root;
  TempDir work;
  std::string src = work.file ("camera.mkv");
  make_h264_aac (src, "matroskamux", 300);
  gchar *uri = gst_filename_to_uri (src.c_str (), NULL);
  const std::string tmpl = "cam-%Y%m%dT%H%M%SZ";
  std::vector<std::string> args = { "--recording-template", tmpl, "--uri",
    uri, "--seconds", "1", "--live" };
  g_free (uri);

  std::string killed_id;
  {
    Proc first = recorder (work, "first", args);
    /* Two blocks in place, the third being written. */
    ASSERT_TRUE (eventually ([&] {
          return first.out ().find ("00001 ") != std::string::npos;
        }, secs (bound (20)))) << first.err ();
    first.signal (SIGKILL);
    EXPECT_EQ (first.wait (10), -1);
    std::string line = first.out ();
    std::string path = line.substr (line.rfind (' ') + 1);
    /* ".../disk0/ID/blocks/00001.mkv\n" */
    killed_id = path.substr (0, path.find ("/blocks/"));
    killed_id = killed_id.substr (killed_id.rfind ('/') + 1);
  }
  ASSERT_EQ (killed_id.rfind ("cam-", 0), 0u) << killed_id;
  std::string killed_blocks = root.path () + "/disk0/" + killed_id +
      "/blocks";
  ASSERT_TRUE (g_file_test ((killed_blocks + "/00002.mkv.part").c_str (),
          G_FILE_TEST_EXISTS));
  EXPECT_FALSE (read_recording (killed_id, false).stopped);

  Proc second = recorder (work, "second", args);
  ASSERT_TRUE (eventually ([&] {
        return second.out ().find ("00000 ") != std::string::npos;
      }, secs (bound (20)))) << second.err ();
  second.signal (SIGTERM);
  EXPECT_EQ (second.wait (20), 0) << second.err ();

  EXPECT_FALSE (g_file_test ((killed_blocks + "/00002.mkv.part").c_str (),
          G_FILE_TEST_EXISTS));
  ReadRecording killed = read_recording (killed_id, false);
  EXPECT_TRUE (killed.stopped);
  EXPECT_EQ (killed.blocks.size (), 2u);

  GError *err = NULL;
  GPtrArray *list = cairn_list_recordings ("disk0", &err);
  ASSERT_NE (list, nullptr);
  ASSERT_EQ (list->len, 2u);
  for (guint k = 0; k < list->len; k++) {
    auto *info = (CairnRecordingInfo *) g_ptr_array_index (list, k);
    EXPECT_EQ (std::string (info->recording_id).rfind ("cam-", 0), 0u);
    EXPECT_TRUE (info->stopped);
    EXPECT_GE (info->n_blocks, 1u);
  }
  g_ptr_array_unref (list);
}

/* An MPEG-TS stream over UDP (loopback), as encoders send it: parsed out
 * of the TS, cut into blocks of 1 s on its key frames (every 0.5 s; TS
 * timestamps turned into nanoseconds are a little off, which must not
 * push the cut to the next key frame). */
TEST (Ingest, AnMpegTsStreamOverUdpIsRecorded)
{
  if (!have ("voaacenc"))
    GTEST_SKIP () << "no AAC encoder for the stream";
  CairnRoot root;
  TempDir work;
  /* A free UDP port on loopback. */
  GSocket *probe = g_socket_new (G_SOCKET_FAMILY_IPV4, G_SOCKET_TYPE_DATAGRAM,
      G_SOCKET_PROTOCOL_UDP, NULL);
  GInetAddress *lo = g_inet_address_new_loopback (G_SOCKET_FAMILY_IPV4);
  GSocketAddress *any = g_inet_socket_address_new (lo, 0);
  ASSERT_TRUE (g_socket_bind (probe, any, FALSE, NULL));
  GSocketAddress *bound_to = g_socket_get_local_address (probe, NULL);
  int port = g_inet_socket_address_get_port (G_INET_SOCKET_ADDRESS (bound_to));
  g_object_unref (bound_to);
  g_object_unref (any);
  g_object_unref (lo);
  g_socket_close (probe, NULL);
  g_object_unref (probe);

  gchar *desc = g_strdup_printf ("videotestsrc is-live=true pattern=ball ! "
      "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
      "x264enc tune=zerolatency speed-preset=ultrafast key-int-max=15 ! "
      "h264parse ! mpegtsmux name=m ! udpsink host=127.0.0.1 port=%d "
      "audiotestsrc is-live=true ! audio/x-raw,rate=48000,channels=1 ! "
      "voaacenc ! aacparse ! m.", port);
  GError *err = NULL;
  GstElement *sender = gst_parse_launch (desc, &err);
  g_free (desc);
  ASSERT_NE (sender, nullptr) << err->message;
  gst_element_set_state (sender, GST_STATE_PLAYING);

  Proc rec = recorder (work, "ts", { "--recording", "ts", "--uri",
        "udp://127.0.0.1:" + std::to_string (port), "--seconds", "1",
        "--blocks", "4" });
  EXPECT_EQ (rec.wait (30), 0) << rec.err ();
  gst_element_set_state (sender, GST_STATE_NULL);
  gst_object_unref (sender);

  /* Key frames come at most 15 frames apart (x264 may place them sooner),
   * so a block ends within one such interval after its length. */
  std::vector<gint64> gaps = check_recording ("ts", GST_SECOND / 30, 1.0,
      true, 1.0 + 15.0 / 30 + 1.0 / 30, "video/x-h264", true);
  EXPECT_EQ (gaps, std::vector<gint64> (3, 0));
}

/* A camera gone for good: after --max-outage of reconnecting the recorder
 * gives up with exit 1; stopped with SIGTERM while it reconnects, it ends
 * with 0.  Either way what it recorded before stays, stopped in the index,
 * every block whole. */
TEST (Ingest, ACameraGoneForGoodEndsTheRunAndKeepsWhatWasRecorded)
{
  CairnRoot root;
  TempDir work;
  for (bool terminated : { false, true }) {
    SCOPED_TRACE (terminated ? "SIGTERM while reconnecting" : "outage bound");
    std::string id = terminated ? "gone-term" : "gone";
    auto camera = std::make_unique<Camera> (work, id);
    ASSERT_FALSE (camera->url ().empty ());
    Proc rec = recorder (work, id, { "--recording", id, "--uri",
          camera->url (), "--seconds", "1", "--max-outage",
          terminated ? "60" : "2" });
    ASSERT_TRUE (eventually ([&] {
          return rec.out ().find ("00001 ") != std::string::npos;
        }, secs (bound (20)))) << rec.err ();
    camera->kill_now ();
    if (terminated) {
      ASSERT_TRUE (eventually ([&] {
            return rec.err ().find ("reconnecting") != std::string::npos;
          }, secs (bound (20)))) << rec.err ();
      g_usleep (G_USEC_PER_SEC);
      rec.signal (SIGTERM);
      EXPECT_EQ (rec.wait (20), 0) << rec.err ();
    } else {
      EXPECT_EQ (rec.wait (30), 1) << rec.err ();
      EXPECT_NE (rec.err ().find ("unreachable"), std::string::npos)
          << rec.err ();
    }
    std::vector<gint64> gaps = check_recording (id, GST_SECOND / 30, 1.0,
        true, 1.2);
    EXPECT_EQ (gaps, std::vector<gint64> (gaps.size (), 0));
    ReadRecording r = read_recording (id, false);
    EXPECT_GE (r.blocks.size (), 2u);
    for (const ReadBlock &b : r.blocks)
      EXPECT_TRUE (g_file_test (b.path.c_str (), G_FILE_TEST_IS_REGULAR));
  }
}

/* ---- The recorder as a service: its disk kept, blocks elsewhere -------- */

namespace {

/* A tmpfs of size_kb mounted on dir for the test's life (unmounted first
 * when the test ends, before its directory goes); ok () false where
 * mounting is not allowed (not root, in a container without the right). */
class SmallDisk {
public:
  SmallDisk (const std::string &dir, int size_kb) : dir_ (dir)
  {
    std::string opts = "size=" + std::to_string (size_kb) + "k";
    mounted_ = mount ("tmpfs", dir.c_str (), "tmpfs", MS_NOSUID | MS_NODEV,
        opts.c_str ()) == 0;
    if (!mounted_)
      why_ = g_strerror (errno);
  }
  ~SmallDisk ()
  {
    if (mounted_)
      umount2 (dir_.c_str (), MNT_DETACH);
  }
  bool ok () const { return mounted_; }
  const std::string &why () const { return why_; }
private:
  std::string dir_, why_;
  bool mounted_ = false;
};

/* A camera's file of incompressible video (about 250 kB/s), so that a
 * few seconds fill a small disk; key frames every 0.5 s. */
void make_noise_file (const std::string &path, int frames)
{
  gchar *desc = g_strdup_printf ("timeout 120 gst-launch-1.0 -q "
      "videotestsrc num-buffers=%d pattern=snow ! video/x-raw,format=I420,"
      "width=160,height=120,framerate=30/1 ! x264enc speed-preset=ultrafast "
      "tune=zerolatency bframes=0 key-int-max=15 bitrate=2000 ! h264parse ! "
      "matroskamux ! filesink location=\"%s\"", frames, path.c_str ());
  gchar *err_text = NULL;
  gint status = -1;
  ASSERT_TRUE (g_spawn_command_line_sync (desc, NULL, &err_text, &status,
          NULL));
  EXPECT_TRUE (g_spawn_check_wait_status (status, NULL)) << err_text;
  g_free (err_text);
  g_free (desc);
}

std::string wall (gint64 unix_ns)
{
  CairnTime t = cairn_time_from_unix_ns (unix_ns);
  gchar *text = cairn_time_format_iso8601 (&t);
  std::string s = text ? text : "";
  g_free (text);
  return s;
}

std::string file_uri (const std::string &path)
{
  gchar *uri = gst_filename_to_uri (path.c_str (), NULL);
  std::string s = uri;
  g_free (uri);
  return s;
}

/* The bytes of the block files the index lists for a recording, and
 * whether every one of them is there. */
guint64 listed_bytes (const ReadRecording &r, bool *all_there)
{
  guint64 total = 0;
  *all_there = true;
  for (const ReadBlock &b : r.blocks) {
    GStatBuf st;
    if (g_stat (b.path.c_str (), &st) != 0) {
      *all_there = false;
      ADD_FAILURE () << "listed block " << b.id << " has no file " << b.path;
      continue;
    }
    total += (guint64) st.st_size;
  }
  return total;
}

/* cairn-index with the test's root; its stdout. */
std::string cairn_index (const std::vector<std::string> &args, int *code)
{
  std::vector<gchar *> argv = { (gchar *) g_getenv ("CAIRN_INDEX") };
  for (auto &a : args)
    argv.push_back ((gchar *) a.c_str ());
  argv.push_back (NULL);
  gchar *out = NULL, *err = NULL;
  gint status = -1;
  EXPECT_TRUE (g_spawn_sync (NULL, argv.data (), NULL, G_SPAWN_DEFAULT, NULL,
          NULL, &out, &err, &status, NULL));
  *code = WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  std::string s = out ? out : "";
  if (*code != 0)
    ADD_FAILURE () << "cairn-index " << args[0] << ": " << (err ? err : "");
  g_free (out);
  g_free (err);
  return s;
}

/* A short recording on the disk with its first block held (evidence):
 * what no pruning may take. */
void make_evidence (const TempDir &work, const std::string &src,
    ReadRecording *held)
{
  Proc ev = recorder (work, "evidence", { "--recording", "evidence",
        "--uri", file_uri (src), "--seconds", "1", "--blocks", "2",
        "--min-free", "0" });
  ASSERT_EQ (ev.wait (60), 0) << ev.err ();
  *held = read_recording ("evidence", false);
  ASSERT_EQ (held->blocks.size (), 2u);
  int code = 0;
  cairn_index ({ "hold", "--disk", "disk0", "--recording", "evidence",
        "--from", wall (held->blocks[0].start_ns),
        "--to", wall (held->blocks[0].stop_ns - 100000) }, &code);
  ASSERT_EQ (code, 0);
}

}  // namespace

/* A service on a 2 MB disk recording 10 s of a 250 kB/s camera (more
 * than the disk holds) at real time, with each way of keeping the disk: the
 * oldest blocks go (of the recording being made too: its time 0 stays its
 * start), the held block of another recording stays while that
 * recording's unheld block goes, every listed block has its file, the
 * recorder never stops (exit 0 at the file's end) and the element plays
 * what is left at its recording times.  With a margin or a byte limit
 * nothing is lost; with neither (--min-free 0) the disk fills, the block
 * being written is lost and the recorder prunes and goes on. */
TEST (Service, AFullDiskIsPrunedAndTheRecorderGoesOn)
{
  CairnRoot root;
  SmallDisk disk (root.path (), 2048);
  if (!disk.ok ())
    GTEST_SKIP () << "cannot mount a tmpfs here: " << disk.why ();
  TempDir work;
  std::string src = work.file ("noise.mkv");
  make_noise_file (src, 300);
  struct Case {
    const char *name;
    std::vector<std::string> args;
    bool loses;                 /* blocks are lost to a full disk */
  };
  const Case cases[] = {
    { "free-space margin", { "--min-free", "512K" }, false },
    { "max-bytes", { "--max-bytes", "1000K", "--min-free", "0" }, false },
    { "write fails for space", { "--min-free", "0" }, true },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.name);
    ReadRecording held;
    ASSERT_NO_FATAL_FAILURE (make_evidence (work, src, &held));
    std::vector<std::string> args = { "--recording", "cam", "--uri",
      file_uri (src), "--seconds", "1", "--live" };
    args.insert (args.end (), c.args.begin (), c.args.end ());
    Proc rec = recorder (work, "service", args);
    EXPECT_EQ (rec.wait (60), 0) << rec.err ();
    std::string err = rec.err ();
    EXPECT_NE (err.find ("pruned"), std::string::npos) << err;
    EXPECT_EQ (err.find ("lost") != std::string::npos, c.loses) << err;

    ReadRecording ev = read_recording ("evidence", false);
    ASSERT_TRUE (ev.found);
    ASSERT_EQ (ev.blocks.size (), 1u) << "the held block alone stays";
    EXPECT_EQ (ev.blocks[0].id, held.blocks[0].id);
    bool there = false;
    listed_bytes (ev, &there);

    ReadRecording r = read_recording ("cam", false);
    ASSERT_TRUE (r.found);
    EXPECT_TRUE (r.stopped);
    ASSERT_FALSE (r.blocks.empty ());
    EXPECT_NE (r.blocks[0].id, "00000") << "the oldest blocks went";
    EXPECT_GT (r.blocks[0].start_ns, r.start_ns + 2 * (gint64) GST_SECOND);
    guint64 bytes = listed_bytes (r, &there);
    if (c.args[0] == "--max-bytes")
      EXPECT_LE (bytes, 1000u * 1024 + 400u * 1024) << "one block over";
    /* No block is lost while a margin or a limit keeps room. */
    for (size_t k = 1; k < r.blocks.size () && !c.loses; k++)
      EXPECT_EQ (r.blocks[k].start_ns, r.blocks[k - 1].stop_ns)
          << r.blocks[k].id;
    check_recording ("cam", GST_SECOND / 30, 1.0, false, 1.2);

    /* The next case starts on an empty disk. */
    std::error_code ec;
    std::filesystem::remove_all (root.path () + "/disk0", ec);
  }
}

/* A disk that only held recordings fill: the service's own oldest blocks
 * go while it has any but the one being written, and then, with nothing
 * left to prune, it stops with exit 5 and a message that says so, the
 * recording kept up to there and stopped with the reason; the held
 * recording is untouched. */
TEST (Service, AFullDiskWithNothingToPruneStopsTheRecorder)
{
  CairnRoot root;
  SmallDisk disk (root.path (), 2048);
  if (!disk.ok ())
    GTEST_SKIP () << "cannot mount a tmpfs here: " << disk.why ();
  TempDir work;
  std::string src = work.file ("noise.mkv");
  make_noise_file (src, 300);
  /* Held from end to end: about 1.3 MB of the disk's 2, which leaves
   * room for one block of the service and not two. */
  Proc ev = recorder (work, "evidence", { "--recording", "evidence",
        "--uri", file_uri (src), "--seconds", "1", "--blocks", "5",
        "--min-free", "0" });
  ASSERT_EQ (ev.wait (60), 0) << ev.err ();
  ReadRecording held = read_recording ("evidence", false);
  ASSERT_EQ (held.blocks.size (), 5u);
  int code = 0;
  cairn_index ({ "hold", "--disk", "disk0", "--recording", "evidence",
        "--from", wall (held.start_ns), "--to",
        wall (held.blocks.back ().stop_ns) }, &code);
  ASSERT_EQ (code, 0);

  Proc rec = recorder (work, "service", { "--recording", "cam", "--uri",
        file_uri (src), "--seconds", "1", "--live", "--min-free", "0" });
  EXPECT_EQ (rec.wait (60), 5) << rec.err ();
  EXPECT_NE (rec.err ().find ("nothing can be pruned"), std::string::npos)
      << rec.err ();
  ReadRecording r = read_recording ("cam", false);
  ASSERT_TRUE (r.found);
  EXPECT_TRUE (r.stopped);
  EXPECT_EQ (r.blocks.size (), 1u);
  bool there = false;
  listed_bytes (r, &there);
  EXPECT_NE (rec.err ().find ("lost"), std::string::npos) << rec.err ();
  ReadRecording after = read_recording ("evidence", false);
  ASSERT_EQ (after.blocks.size (), held.blocks.size ());
  listed_bytes (after, &there);
  EXPECT_TRUE (there);
}

/* A service killed (SIGKILL) at random moments, again and again, while it
 * records and prunes (--max-bytes): every recording it left opens, names
 * its camera (--source-name), every block listed has its file, and once a last start has cleaned up after
 * the kills (and is stopped by SIGTERM), the element plays each one to
 * its end. */
TEST (Service, KilledAtRandomMomentsItLeavesIndexesThatOpenAndPlay)
{
  CairnRoot root;
  TempDir work;
  std::string src = work.file ("noise.mkv");
  make_noise_file (src, 300);
  std::vector<std::string> args = { "--recording-template",
    "cam-%Y%m%dT%H%M%SZ", "--uri", file_uri (src), "--seconds", "0.5",
    "--live", "--max-bytes", "600K", "--source-name", "gate 2" };
  guint32 seed = g_random_int ();
  SCOPED_TRACE ("seed " + std::to_string (seed));
  GRand *rand = g_rand_new_with_seed (seed);
  for (int k = 0; k < 6; k++) {
    Proc rec = recorder (work, "kill-" + std::to_string (k), args);
    /* A start takes a second of its own: the ids are the start's second. */
    g_usleep ((gulong) g_rand_double_range (rand, 1.1, 3.5) * G_USEC_PER_SEC);
    rec.signal (SIGKILL);
    EXPECT_EQ (rec.wait (10), -1);
  }
  g_rand_free (rand);
  g_usleep (G_USEC_PER_SEC);
  Proc last = recorder (work, "last", args);
  ASSERT_TRUE (eventually ([&] {
        return last.out ().find ("00001 ") != std::string::npos;
      }, secs (bound (20)))) << last.err ();
  last.signal (SIGTERM);
  EXPECT_EQ (last.wait (20), 0) << last.err ();

  GError *err = NULL;
  GPtrArray *list = cairn_list_recordings ("disk0", &err);
  ASSERT_NE (list, nullptr) << err->message;
  EXPECT_GE (list->len, 1u);
  for (guint i = 0; i < list->len; i++) {
    auto *info = (CairnRecordingInfo *) g_ptr_array_index (list, i);
    SCOPED_TRACE (info->recording_id);
    EXPECT_EQ (info->error, nullptr) << info->error->message;
    EXPECT_TRUE (info->stopped);
    EXPECT_STREQ (info->source, "gate 2");
    ReadRecording r = read_recording (info->recording_id, false);
    bool there = false;
    listed_bytes (r, &there);
    if (r.blocks.empty ())
      continue;
    Player p (false);
    g_object_set (p.vantrel (), "recording-id", info->recording_id,
        "disk-id", "disk0", NULL);
    EXPECT_TRUE (p.set_state (GST_STATE_PLAYING));
    EXPECT_TRUE (p.wait_eos (secs (bound (30))));
    EXPECT_TRUE (p.errors ().empty ());
  }
  g_ptr_array_unref (list);
}

/* --block-dir and --block-url: the block files go under the directory a
 * web server exports (a plain HTTP server here, read with curl), the
 * index names each by the URL followed by its path below that directory,
 * each segment escaped (the recording id has a space, a '%' and a '#'),
 * and the file each URL names is the block, byte for byte. */
TEST (Service, BlocksUnderAnExportedDirectoryAreIndexedByTheirUrls)
{
  CairnRoot root;
  TempDir work;
  std::string src = work.file ("noise.mkv");
  make_noise_file (src, 90);
  std::string exported = work.file ("export");
  g_mkdir (exported.c_str (), 0755);
  gchar *python = g_find_program_in_path ("python3");
  if (!python)
    GTEST_SKIP () << "no python3 for a plain HTTP server";
  std::string python_path = python;
  g_free (python);
  Proc server ({ python_path, "-u", "-m", "http.server", "--bind",
        "127.0.0.1", "--directory", exported, "0" }, work.file ("http.out"),
      work.file ("http.err"));
  std::string port;
  ASSERT_TRUE (eventually ([&] {
        std::string out = server.out ();
        auto at = out.find (" port ");
        if (at == std::string::npos)
          return false;
        port = std::to_string (atoi (out.c_str () + at + 6));
        return true;
      }, secs (bound (20)))) << server.err ();
  const std::string id = "cam one%#";
  const std::string base = "http://127.0.0.1:" + port + "/site";
  Proc rec = recorder (work, "url", { "--recording", id, "--uri",
        file_uri (src), "--seconds", "1", "--block-dir", exported + "/site",
        "--block-url", base + "/" });
  ASSERT_EQ (rec.wait (60), 0) << rec.err ();

  int code = 0;
  std::string shown = cairn_index ({ "show", "--disk", "disk0",
        "--recording", id }, &code);
  ASSERT_EQ (code, 0);
  const std::string escaped = base + "/disk0/cam%20one%25%23/blocks/";
  int blocks = 0;
  std::istringstream lines (shown);
  std::string line;
  std::getline (lines, line);   /* the recording */
  while (std::getline (lines, line)) {
    SCOPED_TRACE (line);
    std::string block = line.substr (0, line.find (' '));
    auto at = line.find ("http://");
    ASSERT_NE (at, std::string::npos);
    std::string url = line.substr (at);
    EXPECT_EQ (url, escaped + block);
    std::string file = exported + "/site/disk0/" + id + "/blocks/" + block +
        ".mkv";
    std::string fetched = work.file ("fetched-" + block + ".mkv");
    gchar *out = NULL;
    gint status = -1;
    std::string url_mkv = url + ".mkv";
    const gchar *argv[] = { "curl", "-sSf", "--max-time", "20", "-o",
      fetched.c_str (), url_mkv.c_str (), NULL };
    ASSERT_TRUE (g_spawn_sync (NULL, (gchar **) argv, NULL,
            G_SPAWN_SEARCH_PATH, NULL, NULL, NULL, &out, &status, NULL));
    EXPECT_TRUE (g_spawn_check_wait_status (status, NULL)) << out;
    g_free (out);
    EXPECT_EQ (read_text (fetched), read_text (file));
    EXPECT_FALSE (read_text (file).empty ());
    ReadBlock b;
    read_media (fetched, &b);
    EXPECT_NE (b.video_caps.find ("video/x-h264"), std::string::npos);
    EXPECT_TRUE (!b.video.empty () && b.video[0].key);
    blocks++;
  }
  EXPECT_EQ (blocks, 3);
  /* No block file in the recording's own directory. */
  std::error_code ec;
  for (auto it = std::filesystem::recursive_directory_iterator (root.path () +
           "/disk0/" + id, ec);
       !ec && it != std::filesystem::recursive_directory_iterator ();
       it.increment (ec))
    EXPECT_NE (it->path ().extension (), ".mkv") << it->path ();
}

/* An element following a recording on the clock while the service records
 * and prunes it (--max-bytes of about two blocks): the blocks before and
 * after the one it plays are pruned under it, which must end its playback
 * with an error naming the block, or let it go on with the blocks left,
 * within a bound; never a crash or a wait without end. */
TEST (Service, AReaderOfBlocksPrunedUnderItGetsAnErrorOrGoesOn)
{
  CairnRoot root;
  TempDir work;
  std::string src = work.file ("noise.mkv");
  make_noise_file (src, 240);
  Proc rec = recorder (work, "service", { "--recording", "cam", "--uri",
        file_uri (src), "--seconds", "1", "--live", "--max-bytes", "550K" });
  ASSERT_TRUE (eventually ([&] {
        return rec.out ().find ("00001 ") != std::string::npos;
      }, secs (bound (20)))) << rec.err ();
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "cam", "disk-id", "disk0",
      "follow", TRUE, NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  /* Blocks 0 and 1 go while the first is played. */
  ASSERT_TRUE (eventually ([&] {
        return rec.err ().find ("pruned") != std::string::npos;
      }, secs (bound (20)))) << rec.err ();
  /* Every frame the video pad carried, flushes or not. */
  auto frames = [&] { return p.n_pads () ? p.log (0).pts.size () : 0; };
  bool went_on = eventually ([&] {
        return frames () > 90 || !p.errors ().empty ();
      }, secs (bound (10)));
  GstMessage *error = went_on && frames () <= 90 ?
      p.wait_error (secs (bound (1))) : NULL;
  EXPECT_TRUE (went_on) << frames () << " frames, no error";
  if (error) {
    GError *e = NULL;
    gst_message_parse_error (error, &e, NULL);
    EXPECT_NE (std::string (e->message).find ("block"), std::string::npos)
        << e->message;
    g_error_free (e);
    gst_message_unref (error);
  }
  EXPECT_TRUE (p.set_state (GST_STATE_NULL));
  rec.signal (SIGTERM);
  EXPECT_EQ (rec.wait (20), 0) << rec.err ();
}

/* A pruning on a disk full to the last byte: the index may not be able to
 * forget the blocks (its journal cannot grow), and then no block it still
 * lists may lose its file (the pass once deleted the files of blocks
 * whose removal from the index had failed); whatever it did, every listed
 * block has its file, and with room again the pruning goes through. */
TEST (Service, APruningOnAFullDiskNeverLeavesAListedBlockWithoutItsFile)
{
  CairnRoot root;
  SmallDisk disk (root.path (), 2048);
  if (!disk.ok ())
    GTEST_SKIP () << "cannot mount a tmpfs here: " << disk.why ();
  TempDir work;
  std::string src = work.file ("noise.mkv");
  make_noise_file (src, 150);
  Proc rec = recorder (work, "rec", { "--recording", "cam", "--uri",
        file_uri (src), "--seconds", "1", "--min-free", "0" });
  ASSERT_EQ (rec.wait (60), 0) << rec.err ();
  ASSERT_GE (read_recording ("cam", false).blocks.size (), 3u);
  /* Every byte left taken. */
  std::string filler = root.path () + "/filler";
  {
    int fd = open (filler.c_str (), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE (fd, 0);
    std::vector<char> chunk (4096, 'x');
    while (write (fd, chunk.data (), chunk.size ()) > 0) {
    }
    close (fd);
  }
  std::vector<gchar *> argv = { (gchar *) g_getenv ("CAIRN_INDEX"),
    (gchar *) "prune", (gchar *) "--disk", (gchar *) "disk0",
    (gchar *) "--max-bytes", (gchar *) "1", NULL };
  gint status = -1;
  gchar *err_text = NULL;
  ASSERT_TRUE (g_spawn_sync (NULL, argv.data (), NULL, G_SPAWN_DEFAULT, NULL,
          NULL, NULL, &err_text, &status, NULL));
  /* The index could not be written: the pass failed, and said so. */
  EXPECT_FALSE (g_spawn_check_wait_status (status, NULL));
  EXPECT_NE (std::string (err_text ? err_text : "").find ("full"),
      std::string::npos) << err_text;
  g_free (err_text);
  bool there = false;
  ReadRecording r = read_recording ("cam", false);
  EXPECT_GE (r.blocks.size (), 3u);
  listed_bytes (r, &there);
  EXPECT_TRUE (there);
  g_unlink (filler.c_str ());
  /* With room again: the stopped recording goes, blocks and all. */
  int code = 0;
  cairn_index ({ "prune", "--disk", "disk0", "--max-bytes", "1" }, &code);
  EXPECT_EQ (code, 0);
  EXPECT_FALSE (read_recording ("cam", false).found);
}
