/* Following a recording that a recorder process is still making
 * (cairn-record --live, its database index growing block by block): with
 * "follow" the element plays on across blocks that did not exist when it
 * started, in PLAYING and in PAUSED and after a seek back, and ends with
 * end-of-stream on every pad when the recorder stops the recording; without
 * it, playback ends with the blocks there were. */
#include "harness.h"

#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cmath>
#include <set>

using namespace vt;

namespace {

const GstClockTime kFrame = GST_SECOND / 30;

/* The recorder, running in real time in the background. */
class LiveRecorder {
public:
  LiveRecorder (const std::string &root, const std::string &rec, int blocks,
      double seconds)
  {
    const gchar *tool = g_getenv ("CAIRN_RECORD");
    gchar *secs_text = g_strdup_printf ("%g", seconds);
    std::vector<std::string> args = { tool ? tool : "cairn-record", "--root",
      root, "--disk", "disk0", "--recording", rec, "--blocks",
      std::to_string (blocks), "--seconds", secs_text, "--live", "--audio",
      "--format", "db", "--quiet" };
    g_free (secs_text);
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
  ~LiveRecorder ()
  {
    if (pid_ > 0) {
      kill (pid_, SIGKILL);
      waitpid (pid_, NULL, 0);
    }
  }
  /* The recorder's exit status, waited for at most timeout_s. */
  int wait (int timeout_s)
  {
    for (int i = 0; i < timeout_s * 20 && pid_ > 0; i++) {
      int status;
      if (waitpid (pid_, &status, WNOHANG) == pid_) {
        pid_ = 0;
        return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
      }
      g_usleep (50 * 1000);
    }
    return -1;
  }
private:
  GPid pid_ = 0;
};

/* What the index of disk0/rec says now: its blocks (0 while there is no
 * index) and whether it is stopped. */
struct IndexState {
  guint64 blocks = 0;
  bool stopped = false;
};

IndexState
index_state (const std::string &rec)
{
  IndexState state;
  GPtrArray *list = cairn_list_recordings ("disk0", NULL);
  for (guint i = 0; list && i < list->len; i++) {
    CairnRecordingInfo *info = (CairnRecordingInfo *) g_ptr_array_index (list, i);
    if (rec == info->recording_id && !info->error) {
      state.blocks = info->n_blocks;
      state.stopped = info->stopped;
    }
  }
  if (list)
    g_ptr_array_unref (list);
  return state;
}

guint64 indexed_blocks (const std::string &rec) { return index_state (rec).blocks; }
bool recording_stopped (const std::string &rec) { return index_state (rec).stopped; }

/* The video frames since the last flush that start inside their segment,
 * as frame indexes (a frame before a seek's target that reaches into the
 * segment is there for decoding). */
std::vector<long>
shown_frames (Player &p)
{
  PadLog v = p.log ((size_t) 0);
  std::vector<long> frames;
  for (size_t i = v.after_flush; i < v.pts.size (); i++)
    if (v.in_segment[i] && v.shown_from[i] == v.stream_time[i])
      frames.push_back (std::lround ((double) v.stream_time[i] / (double) kFrame));
  return frames;
}

::testing::AssertionResult
each_frame_once_from (const std::vector<long> &frames, long first, long last)
{
  std::vector<long> want;
  for (long f = first; f <= last; f++)
    want.push_back (f);
  std::vector<long> sorted = frames;
  std::sort (sorted.begin (), sorted.end ());
  if (sorted == want)
    return ::testing::AssertionSuccess ();
  std::string twice;
  for (size_t i = 1; i < sorted.size (); i++)
    if (sorted[i] == sorted[i - 1])
      twice += std::to_string (sorted[i]) + " ";
  return ::testing::AssertionFailure () << sorted.size () << " frames from "
      << (sorted.empty () ? -1 : sorted.front ()) << " to "
      << (sorted.empty () ? -1 : sorted.back ()) << ", not " << first << ".."
      << last << "; twice: " << twice;
}

class FollowTest : public ::testing::Test {
protected:
  CairnRoot root;

  /* Waits until the recorder has indexed at least n blocks. */
  bool wait_blocks (const std::string &rec, guint64 n)
  {
    return eventually ([&] { return indexed_blocks (rec) >= n; }, 15 * GST_SECOND);
  }
};

}  // namespace

/* With "follow", from the first block: every frame of all five blocks once,
 * though only one existed at the start, in PLAYING and starting in PAUSED;
 * end-of-stream on both pads once the recorder stops; no error. */
TEST_F (FollowTest, PlaysBlocksAddedWhilePlayingAndEndsAtTheStop)
{
  for (GstState first : { GST_STATE_PLAYING, GST_STATE_PAUSED }) {
    SCOPED_TRACE (gst_element_state_get_name (first));
    std::string rec = first == GST_STATE_PLAYING ? "live-playing" : "live-paused";
    Watchdog wd ("follow " + rec, 40);
    LiveRecorder recorder (root.path (), rec, 5, 1.0);
    ASSERT_TRUE (wait_blocks (rec, 1));
    ASSERT_LT (indexed_blocks (rec), 3u);
    Player p (true);
    g_object_set (p.vantrel (), "recording-id", rec.c_str (), "follow", TRUE, NULL);
    ASSERT_TRUE (p.set_state (first));
    if (first == GST_STATE_PAUSED) {
      /* A block is added while the pipeline stands still. */
      ASSERT_TRUE (wait_blocks (rec, indexed_blocks (rec) + 1));
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    }
    ASSERT_TRUE (p.wait_eos (20 * GST_SECOND)) << "no end";
    EXPECT_EQ (recorder.wait (10), 0);
    EXPECT_TRUE (recording_stopped (rec));
    EXPECT_TRUE (each_frame_once_from (shown_frames (p), 0, 149));
    EXPECT_EQ (p.log ((size_t) 0).eos, 1);
    EXPECT_EQ (p.log ((size_t) 1).eos, 1);
    EXPECT_EQ (p.log ((size_t) 0).stream_starts, 1);
    p.drain_bus ();
    EXPECT_TRUE (p.errors ().empty ());
  }
}

/* A seek back while following: playback goes on from there, through the
 * blocks added meanwhile, to the stop. */
TEST_F (FollowTest, SeekBackWhileFollowing)
{
  Watchdog wd ("follow and seek back", 40);
  LiveRecorder recorder (root.path (), "live", 5, 1.0);
  ASSERT_TRUE (wait_blocks ("live", 1));
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "live", "follow", TRUE, NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (wait_blocks ("live", 3));
  p.clear_logs ();
  ASSERT_TRUE (gst_element_seek_simple (p.pipeline (), GST_FORMAT_TIME,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
          GST_SECOND / 2));
  ASSERT_TRUE (p.wait_eos (20 * GST_SECOND));
  EXPECT_EQ (recorder.wait (10), 0);
  EXPECT_TRUE (each_frame_once_from (shown_frames (p), 15, 149));
  EXPECT_EQ (p.log ((size_t) 0).eos, 1);
  EXPECT_EQ (p.log ((size_t) 1).eos, 1);
}

/* Without "follow", playback ends with the blocks the recording had: long
 * before the recorder is done, with end-of-stream and no error. */
TEST_F (FollowTest, WithoutFollowPlaybackEndsWithTheBlocksThereWere)
{
  Watchdog wd ("no follow", 30);
  LiveRecorder recorder (root.path (), "live", 5, 1.0);
  ASSERT_TRUE (wait_blocks ("live", 1));
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "live", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
  EXPECT_FALSE (recording_stopped ("live")) << "ended only with the recorder";
  std::vector<long> frames = shown_frames (p);
  ASSERT_FALSE (frames.empty ());
  EXPECT_LT (frames.size (), 150u);
  EXPECT_EQ (frames.size () % 30, 0u) << "whole blocks";
  EXPECT_EQ (p.log ((size_t) 0).eos, 1);
  p.drain_bus ();
  EXPECT_TRUE (p.errors ().empty ());
  EXPECT_EQ (recorder.wait (15), 0);
}

/* vantrel-play --follow plays a recording being made to its stop. */
TEST_F (FollowTest, ToolFollowsToTheStop)
{
  {
    Watchdog wd ("vantrel-play --follow", 40);
    LiveRecorder recorder (root.path (), "tool", 4, 1.0);
    ASSERT_TRUE (wait_blocks ("tool", 1));
    const gchar *tool = g_getenv ("VANTREL_PLAY");
    ASSERT_NE (tool, nullptr);
    const gchar *argv[] = { "timeout", "30", tool, "--recording", "tool",
      "--follow", "--headless", NULL };
    gint status = -1;
    gchar *err = NULL;
    gint64 t0 = g_get_monotonic_time ();
    ASSERT_TRUE (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_SEARCH_PATH,
            NULL, NULL, NULL, &err, &status, NULL));
    double seconds = (g_get_monotonic_time () - t0) / 1e6;
    EXPECT_TRUE (g_spawn_check_wait_status (status, NULL)) << err;
    g_free (err);
    EXPECT_TRUE (recording_stopped ("tool"));
    /* Four seconds of recording, the first of them there at the start. */
    EXPECT_GT (seconds, 2.0);
    EXPECT_EQ (recorder.wait (10), 0);
  }
}
