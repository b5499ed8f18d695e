/* Test harness: the vantrel plugin loaded from the build tree, real Matroska
 * fixtures made by real pipelines, recordings made by the recorder, and a
 * player pipeline that links every ghost pad to its own sink as an
 * application does on "pad-added". */
#pragma once

#include <gst/gst.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cairn.h"

namespace vt {

/* A temporary directory, removed with everything in it at the end. */
class TempDir {
public:
  TempDir ();
  ~TempDir ();
  const std::string &path () const { return path_; }
  std::string file (const std::string &name) const { return path_ + "/" + name; }
private:
  std::string path_;
};

/* The fixture makers below return what went wrong instead of failing the
 * test themselves: a caller stops at the cause with ASSERT_TRUE (...). */

/* Writes a Matroska file made by a real pipeline: a test pattern of the
 * given length (frames at fps), optionally with a Vorbis audio track. */
struct MkvParams {
  double seconds = 1.0;
  int fps = 30;
  int width = 320;
  int height = 240;
  bool audio = false;
  bool two_equal_video = false;   /* two video tracks with equal caps */
  double audio_offset = 0.0;      /* audio starts this much later */
};
[[nodiscard]] ::testing::AssertionResult make_mkv (const std::string &path,
    const MkvParams &params);

/* Blocks as cameras write them: a real encoder and matroskamux, the video
 * track's first item a TAG event (x264enc tags its stream itself, vp8enc is
 * followed by taginject), optionally with Opus or Vorbis audio. */
enum class Codec {
  VP8_TAGGED,      /* vp8enc ! taginject ! matroskamux */
  H264,            /* x264enc ! h264parse ! matroskamux, no B frames */
  H264_BFRAMES,    /* the same with two B frames between references */
};
enum class AudioCodec { NONE, OPUS, VORBIS };
struct CameraParams {
  Codec codec = Codec::VP8_TAGGED;
  double seconds = 2.0;
  int fps = 30;
  int width = 160;
  int height = 120;
  int key_int = 15;                 /* at most this many frames between key frames */
  AudioCodec audio = AudioCodec::NONE;
};
[[nodiscard]] ::testing::AssertionResult make_camera_mkv (
    const std::string &path, const CameraParams &params);
const char *codec_name (Codec c);

/* Files that are no Matroska block: a FIFO (opening it for reading would
 * block until a writer comes), a zero-byte file, a few bytes of text, a
 * directory. */
enum class BadFile { FIFO, EMPTY, GARBAGE, DIRECTORY };
const char *bad_file_name (BadFile kind);
[[nodiscard]] ::testing::AssertionResult make_bad_file (
    const std::string &path, BadFile kind);

/* Runs tools/cairn-record into root; extra is appended to the arguments.
 * Returns the recorder's exit code; output goes to *out when given. */
int run_recorder (const std::string &root, const std::string &disk,
    const std::string &recording, int blocks, double seconds,
    const std::vector<std::string> &extra = {}, std::string *out = nullptr);

/* Writes a recording by hand from existing block files: block k is files[k]
 * (hard-linked or copied; an empty name leaves the block file missing),
 * lasting durations[k] seconds, gaps[k] seconds after the previous block
 * (gaps may be shorter than files).  The recording starts at an arbitrary
 * fixed time. */
struct BlockSpec {
  std::string file;
  double duration;
  double gap_before = 0.0;
};
[[nodiscard]] ::testing::AssertionResult write_recording (
    const std::string &root, const std::string &disk,
    const std::string &recording, const std::vector<BlockSpec> &blocks);

/* A recording of n blocks of the same file, each lasting duration seconds,
 * without gaps. */
[[nodiscard]] ::testing::AssertionResult write_uniform_recording (
    const std::string &root, const std::string &disk,
    const std::string &recording, const std::string &file, size_t n,
    double duration);

/* Replaces block k's file (of a recording made by write_recording or the
 * recorder) by a bad file. */
[[nodiscard]] ::testing::AssertionResult replace_block (
    const std::string &root, const std::string &disk,
    const std::string &recording, int k, BadFile kind);

/* The absolute path of block k of a recording made by the recorder. */
std::string block_path (const std::string &root, const std::string &disk,
    const std::string &recording, int k);

/* Everything one sink saw. */
struct PadLog {
  std::string ghost_name;
  std::vector<GstClockTime> pts;          /* buffer timestamps (file time) */
  std::vector<GstClockTime> stream_time;  /* buffer pts in stream time */
  std::vector<GstClockTime> running_time; /* buffer pts in running time */
  std::vector<gint64> arrival_us;         /* monotonic arrival times */
  std::vector<gsize> sizes;               /* buffer sizes */
  std::vector<bool> key;                  /* a key frame (no DELTA_UNIT flag) */
  std::vector<bool> in_segment;           /* a sink would render it */
  std::vector<GstClockTime> shown_from;   /* stream time of its first rendered
                                           * instant (clipped to the segment),
                                           * NONE when not in the segment */
  std::vector<GstSegment> segments;
  int stream_starts = 0;
  int caps_events = 0;
  int eos = 0;
  int flush_start = 0;
  int flush_stop = 0;
  int gaps = 0;                           /* GAP events */
  int instant_rate_changes = 0;           /* INSTANT_RATE_CHANGE events */
  size_t after_flush = 0;                 /* buffers logged before the last flush */
  int late = 0;                           /* rendered after their time */
};

/* What a pad's sink saw since the logs were cleared, for failure messages. */
std::string describe (const PadLog &log);

/* A pipeline around one vantrel element.  Each ghost pad that the element
 * adds is linked to "fakesink" (sync as asked) through nothing else, and
 * logged. */
class Player {
public:
  explicit Player (bool sync = false);
  /* Stream time from which the first buffer since the last flush on the
   * pad that a sink renders (inside its segment) is shown, or
   * GST_CLOCK_TIME_NONE. */
  GstClockTime first_rendered (size_t pad_index = 0);
  ~Player ();

  GstElement *pipeline () const { return pipeline_; }
  GstElement *vantrel () const { return vantrel_; }

  /* Every bound on a wait below is times sanitizer_factor (). */

  /* Sets the pipeline's state and waits (bounded) for it; FALSE on failure
   * or timeout. */
  bool set_state (GstState state, GstClockTime timeout = 10 * GST_SECOND);

  /* Waits for an EOS on the bus that no earlier call took; FALSE on error
   * or timeout.  Errors seen are kept in errors(). */
  bool wait_eos (GstClockTime timeout = 30 * GST_SECOND);
  /* Waits for an ERROR message not given out before (also one that an
   * earlier call took off the bus); returns it (caller unrefs) or NULL. */
  GstMessage *wait_error (GstClockTime timeout = 10 * GST_SECOND);
  /* Pops whatever is on the bus now, keeping errors and EOS. */
  void drain_bus ();

  std::vector<std::string> pad_names ();
  PadLog log (const std::string &ghost_name);
  PadLog log (size_t index);
  size_t n_pads ();
  int pad_added_count () const { return pad_added_.load (); }
  int no_more_pads_count () const { return no_more_pads_.load (); }
  int eos_messages () const { return eos_messages_; }
  int stream_start_messages () const { return stream_start_messages_; }
  std::vector<GError *> &errors () { return errors_; }
  /* The debug text of each error (which block, and why), for failure
   * messages. */
  const std::vector<std::string> &error_debugs () const { return error_debugs_; }
  /* For each buffer since the last flush that a sink renders (inside the
   * segment), in arrival order: the stream time from which it is shown. */
  std::vector<GstClockTime> rendered (size_t pad_index = 0);
  std::vector<std::string> error_sources () const { return error_sources_; }
  void clear_logs ();

private:
  static void on_pad_added (GstElement *, GstPad *, gpointer);
  static void on_no_more_pads (GstElement *, gpointer);
  static void on_pad_removed (GstElement *, GstPad *, gpointer);
  static GstPadProbeReturn on_sink_data (GstPad *, GstPadProbeInfo *, gpointer);
  void handle_message (GstMessage *msg);

  GstElement *pipeline_;
  GstElement *vantrel_;
  bool sync_;
  std::mutex lock_;
  std::vector<std::string> order_;
  std::map<std::string, PadLog> logs_;
  /* Each pad's segment now, which clear_logs () keeps: buffers after a
   * clear are timed by the segment they flow in. */
  std::map<std::string, GstSegment> segment_now_;
  std::map<GstPad *, std::string> sink_pad_names_;
  std::map<std::string, GstElement *> sinks_;
  std::atomic<int> pad_added_ { 0 };      /* written by streaming threads */
  std::atomic<int> no_more_pads_ { 0 };
  int eos_messages_ = 0;
  int eos_consumed_ = 0;
  int stream_start_messages_ = 0;
  std::vector<GError *> errors_;
  std::vector<std::string> error_debugs_;
  std::vector<GstMessage *> unclaimed_errors_;  /* not yet given out by wait_error */
  std::vector<std::string> error_sources_;
};

/* Sets CAIRN_ROOT for the lifetime of the object. */
class CairnRoot {
public:
  CairnRoot ();
  ~CairnRoot ();
  const std::string &path () const { return dir_.path (); }
private:
  TempDir dir_;
};

/* Stops a recording through the index, as cairn_stop_recording () does, and
 * waits (bounded, times sanitizer_factor ()) until the index has told every
 * registration made before the call.  The index tells them one after
 * another on one thread, in the order they were made, so the one this
 * makes is told last: an element playing the recording has had its stop
 * by then (the element acts on it on its own thread, a moment later). */
[[nodiscard]] ::testing::AssertionResult stop_recording_and_wait (
    const std::string &recording, const char *disk, const char *reason,
    GstClockTime timeout = 10 * GST_SECOND);

/* How late a buffer may arrive at a clock-synced sink and still count as on
 * time (wider under sanitizers). */
GstClockTime timing_slack ();

/* 4 under sanitizers (VANTREL_TEST_SANITIZED=1), else 1: the factor for
 * bounds on waits, and the divisor for repetition counts. */
int sanitizer_factor ();

/* A bound on a wait, times sanitizer_factor (). */
inline GstClockTime scaled (GstClockTime bound)
{
  return bound * (GstClockTime) sanitizer_factor ();
}

/* Prints every thread's stack of this process to stderr (with gdb, when it
 * is installed). */
void dump_all_stacks ();
/* A process of the test's own (a server it talks to) whose stacks
 * dump_all_stacks () prints too; 0 for none. */
void set_companion_process (int pid);

/* Bounds a piece of test code that may hang: when progress() has not been
 * called for `seconds` (times sanitizer_factor ()), prints what hangs and
 * every thread's stack, and ends the test program with a failure (a hung
 * thread cannot be taken back, and the pipeline it holds cannot be torn
 * down).  Destroyed in time, it does nothing. */
class Watchdog {
public:
  Watchdog (std::string what, double seconds);
  ~Watchdog ();
  void progress ();
  Watchdog (const Watchdog &) = delete;
  Watchdog &operator= (const Watchdog &) = delete;
private:
  void run ();
  std::string what_;
  gint64 limit_us_;
  std::mutex lock_;
  std::condition_variable cond_;
  gint64 deadline_us_;
  bool done_ = false;
  std::thread thread_;
};

/* The domain, code, text and source name of an ERROR message. */
struct ErrorInfo {
  GQuark domain = 0;
  int code = 0;
  std::string message, debug, source;
  bool matches (GQuark d, int c) const { return domain == d && code == c; }
};
ErrorInfo error_info (GstMessage *msg);

/* A string property's value, "(null)" when unset. */
std::string string_property (GstElement *e, const char *name);

/* A clock time as text, for test messages. */
inline std::string ts (GstClockTime t)
{
  gchar *s = g_strdup_printf ("%" GST_TIME_FORMAT, GST_TIME_ARGS (t));
  std::string r = s;
  g_free (s);
  return r;
}

/* Seconds as clock time. */
constexpr GstClockTime secs (double s) { return (GstClockTime) (s * GST_SECOND); }

/* Polls cond every 10 ms until it holds or timeout (times
 * sanitizer_factor ()) passes. */
template <typename F> bool eventually (F cond, GstClockTime timeout = 10 * GST_SECOND)
{
  gint64 deadline = g_get_monotonic_time () +
      (gint64) (timeout / 1000) * sanitizer_factor ();
  while (!cond ()) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (10000);
  }
  return true;
}

}  // namespace vt
