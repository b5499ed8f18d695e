/* The common toolkit: time parsing and printing, the exit-code mapping,
 * bounded waits, the watchdog, and the block-file probe on real Matroska
 * files made by a real pipeline. */
#include <gtest/gtest.h>

#include <gio/gio.h>
#include <glib/gstdio.h>
#include <gst/gst.h>

#include <atomic>
#include <string>
#include <vector>

#include "exit.h"
#include "gref.h"
#include "gstwait.h"
#include "index.h"
#include "probe.h"
#include "timefmt.h"
#include "users.h"

namespace {

// Microseconds, the unit of g_get_monotonic_time and of the timeouts; kNs is the same second in
// nanoseconds, for recording times.
constexpr gint64 kSec = G_TIME_SPAN_SECOND;
constexpr gint64 kNs = 1000000000;
/* 2027-01-02T08:01:00Z */
constexpr gint64 kWall = G_GINT64_CONSTANT (1798876860) * kNs;

// One input of parse_time with what it should give. kind and ns are compared only when ok is true;
// in the refused cases they have no effect.
struct TimeCase {
  const char *text;
  bool ok;
  vt::TimeArg::Kind kind;
  gint64 ns;
};

TEST (Time, ParsesOffsetsAndWallTimes)
{
  // "1:02:03.5" is 3600 + 120 + 3.5 s = 3723.5 s. A zone is taken off to reach UTC: 10:01 at
  // +02:00 and 03:01 at -05:00 are both 08:01Z. Refused are one-digit or over-59 fields after a
  // colon, a fraction of ten digits, trailing blanks, a date without a time, and times before
  // 1970.
  const TimeCase cases[] = {
    {"90.5", true, vt::TimeArg::kOffset, 90500000000},
    {"0", true, vt::TimeArg::kOffset, 0},
    {"1:30", true, vt::TimeArg::kOffset, 90 * kNs},
    {"1:02:03.5", true, vt::TimeArg::kOffset, 3723500000000},
    {"0:00:00.000000001", true, vt::TimeArg::kOffset, 1},
    {"2027-01-02T08:01:00Z", true, vt::TimeArg::kWall, kWall},
    {"2027-01-02T08:01:00", true, vt::TimeArg::kWall, kWall},  /* no zone: UTC */
    {"2027-01-02T10:01:00+02:00", true, vt::TimeArg::kWall, kWall},
    {"2027-01-02T03:01:00.25-05:00", true, vt::TimeArg::kWall, kWall + 250000000},
    {"", false, vt::TimeArg::kOffset, 0},
    {"abc", false, vt::TimeArg::kOffset, 0},
    {"-5", false, vt::TimeArg::kOffset, 0},
    {"1:3", false, vt::TimeArg::kOffset, 0},
    {"1:60", false, vt::TimeArg::kOffset, 0},
    {"1:60:00", false, vt::TimeArg::kOffset, 0},
    {"1:2:3:4", false, vt::TimeArg::kOffset, 0},
    {"1.", false, vt::TimeArg::kOffset, 0},
    {"1.0000000001", false, vt::TimeArg::kOffset, 0},
    {"10 ", false, vt::TimeArg::kOffset, 0},
    {"2027-01-02", false, vt::TimeArg::kWall, 0},
    {"2027-13-02T08:01:00Z", false, vt::TimeArg::kWall, 0},
    {"2027-01-02T08:01:00+25:00", false, vt::TimeArg::kWall, 0},
    {"1969-12-31T23:59:59Z", false, vt::TimeArg::kWall, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.text);
    vt::TimeArg t;
    std::string why;
    ASSERT_EQ (vt::parse_time (c.text, &t, &why), c.ok) << why;
    if (c.ok) {
      EXPECT_EQ (t.kind, c.kind);
      EXPECT_EQ (t.ns, c.ns);
      EXPECT_TRUE (why.empty ());
    } else {
      /* The reason names the text it refuses and says why. */
      EXPECT_NE (why.find (std::string ("'") + c.text + "'"), std::string::npos) << why;
      // Quoting alone adds two characters; asking for more than 14 makes sure that words of
      // explanation come with the quoted text.
      EXPECT_GT (why.size (), strlen (c.text) + 14) << why;
    }
  }
}

TEST (Time, PrintsAndConverts)
{
  EXPECT_EQ (vt::format_offset (0), "0:00:00.000");
  EXPECT_EQ (vt::format_offset (3723500000000), "1:02:03.500");
  // 59.9996 s rounds up to 60.000, and the carry has to reach the minutes rather than print 60 in
  // the seconds field.
  EXPECT_EQ (vt::format_offset (59999600000), "0:01:00.000");  /* rounds */
  EXPECT_EQ (vt::format_offset (GST_CLOCK_TIME_NONE), "-:--:--.---");
  // 1500 ns is 1.5 microseconds and prints as .000001: wall times are cut to microseconds, whereas
  // offsets are rounded.
  EXPECT_EQ (vt::format_wall (kWall + 1500), "2027-01-02T08:01:00.000001Z");

  vt::TimeArg t;
  std::string why;
  ASSERT_TRUE (vt::parse_time (vt::format_wall (kWall).c_str (), &t, &why)) << why;
  EXPECT_EQ (t.ns, kWall);
  // A wall time becomes an offset by taking off the recording's start: a start 90 s earlier gives
  // 90 s. An argument that is already an offset, as in the last case, comes back as it is whatever
  // the start.
  EXPECT_EQ (vt::to_offset (t, kWall - 90 * kNs), GstClockTime (90 * kNs));
  EXPECT_EQ (vt::to_offset (t, kWall + 1), GST_CLOCK_TIME_NONE);  /* before start */
  EXPECT_EQ (vt::to_offset ({vt::TimeArg::kOffset, 5}, kWall), GstClockTime (5));
}

TEST (Time, ParsesNptRanges)
{
  GstClockTime a, b;
  std::string why;
  // The "npt=" prefix may be left out, as the next range shows. An open end gives NONE for b, and
  // "now" gives NONE for a.
  ASSERT_TRUE (vt::parse_npt ("npt=4-8.5", &a, &b, &why)) << why;
  EXPECT_EQ (a, 4 * GST_SECOND);
  EXPECT_EQ (b, 8500 * GST_MSECOND);
  ASSERT_TRUE (vt::parse_npt ("0:01:02.5-", &a, &b, &why)) << why;
  EXPECT_EQ (a, 62500 * GST_MSECOND);
  EXPECT_EQ (b, GST_CLOCK_TIME_NONE);
  ASSERT_TRUE (vt::parse_npt ("npt=now-", &a, &b, &why)) << why;
  EXPECT_EQ (a, GST_CLOCK_TIME_NONE);
  // A range that runs backwards is accepted by default; passing false as the last argument refuses
  // it.
  ASSERT_TRUE (vt::parse_npt ("npt=8-4", &a, &b, &why));
  EXPECT_FALSE (vt::parse_npt ("npt=8-4", &a, &b, &why, false));
  // In turn: nothing after the prefix, no start, no dash, a start that is no number, a one-digit
  // seconds field, and an end that is no number.
  for (const char *bad : {"npt=", "npt=-4", "npt=4", "npt=x-", "npt=1:2-", "npt=4-y"}) {
    why.clear ();
    EXPECT_FALSE (vt::parse_npt (bad, &a, &b, &why)) << bad;
    EXPECT_NE (why.find (bad), std::string::npos) << why;
  }
}

TEST (Exit, MapsErrorsToTheTable)
{
  // Code numbers repeat between domains, so the mapping has to look at both. Resource errors split
  // three ways: missing, cannot write (which takes in a full disk), and plain failure for reading.
  struct { GQuark domain; int code; int exit; } cases[] = {
    {CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND, vt::kNotFound},
    {CAIRN_ERROR, CAIRN_ERROR_INVALID, vt::kInvalid},
    {CAIRN_ERROR, CAIRN_ERROR_IO, vt::kFailed},
    {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND, vt::kNotFound},
    {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_WRITE, vt::kCannotWrite},
    {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NO_SPACE_LEFT, vt::kCannotWrite},
    {GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ, vt::kFailed},
    {GST_STREAM_ERROR, GST_STREAM_ERROR_DEMUX, vt::kInvalid},
    {GST_STREAM_ERROR, GST_STREAM_ERROR_DECODE, vt::kInvalid},
    {GST_CORE_ERROR, GST_CORE_ERROR_FAILED, vt::kFailed},
    {G_FILE_ERROR, G_FILE_ERROR_NOENT, vt::kNotFound},
    {G_IO_ERROR, G_IO_ERROR_TIMED_OUT, vt::kFailed},
  };
  for (const auto &c : cases) {
    vt::ErrorPtr e (g_error_new_literal (c.domain, c.code, "x"));
    EXPECT_EQ (vt::exit_for_error (e.get ()), c.exit)
        << g_quark_to_string (c.domain) << " " << c.code;
  }
  // Without an error to look at, the answer is the general failure code.
  EXPECT_EQ (vt::exit_for_error (nullptr), vt::kFailed);
  const std::string help = vt::exit_codes_help ();
  for (const char *line : {"0  done", "3  not found", "7  done, but with missing ranges"})
    EXPECT_NE (help.find (line), std::string::npos) << line;
}

TEST (Exit, FailAndUsageErrorExitWithTheirCode)
{
  // Messages start with the last part of this path, "vantrel-x", as the patterns below expect.
  vt::set_tool_name ("/usr/bin/vantrel-x");
  // EXPECT_EXIT runs the call in a child process, so its exit does not end the test program. The
  // newline inside the message comes out as a space, which keeps a failure on one line.
  EXPECT_EXIT (vt::fail (vt::kInvalid, "bad\nblock"), testing::ExitedWithCode (4),
      "^vantrel-x: bad block\n");   /* (a sanitizer may print after it) */
  EXPECT_EXIT (vt::usage_error ("no --recording"), testing::ExitedWithCode (2),
      "vantrel-x: no --recording\nTry 'vantrel-x --help'.");
}

/* A temporary directory, removed with what it holds. */
class TempDir {
public:
  TempDir () : path_ (vt::take_string (g_dir_make_tmp ("vt-common-XXXXXX", nullptr))) {}
  ~TempDir () { remove (path_); }
  static void remove (const std::string &path)
  {
    // IS_DIR follows symbolic links, so a link to a directory passes the first test. The second
    // sends it to g_unlink, which removes the link and leaves what it points to alone.
    if (g_file_test (path.c_str (), G_FILE_TEST_IS_DIR) &&
        !g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK)) {
      if (GDir *dir = g_dir_open (path.c_str (), 0, nullptr)) {
        while (const char *name = g_dir_read_name (dir))
          remove (path + "/" + name);
        g_dir_close (dir);
      }
      // rmdir takes only an empty directory, so the entries had to go first.
      g_rmdir (path.c_str ());
    } else {
      g_unlink (path.c_str ());
    }
  }
  std::string file (const char *name) const { return path_ + "/" + name; }
  const std::string &path () const { return path_; }

private:
  std::string path_;
};

/* Runs a pipeline description to EOS within a bound. */
void run_to_eos (const std::string &description)
{
  GError *raw = nullptr;
  vt::Ref<GstElement> pipe = vt::Ref<GstElement>::adopt (
      gst_parse_launch (description.c_str (), &raw));
  vt::ErrorPtr err (raw);
  // A failed ASSERT returns from this helper only; the caller carries on with its next statement.
  ASSERT_TRUE (pipe) << vt::error_text (err.get ());
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipe.get ()));
  gst_element_set_state (pipe.get (), GST_STATE_PLAYING);
  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (),
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR),
      g_get_monotonic_time () + 30 * kSec);
  // Stopped before the checks, so that a failing one does not leave the pipeline running. Going to
  // NULL also closes the file that filesink wrote.
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
  ASSERT_TRUE (msg) << "no EOS within 30 s: " << description;
  ASSERT_EQ (GST_MESSAGE_TYPE (msg.get ()), GST_MESSAGE_EOS)
      << vt::message_text (msg.get ());
}

class Block : public testing::Test {
protected:
  // Runs once for the whole suite, so the encoding is paid for once. The tests only read the two
  // files, and therefore do not depend on their order.
  static void SetUpTestSuite ()
  {
    dir_ = new TempDir ();
    /* 60 frames at 30/s, a key frame every 30: key frames at 0 s and 1 s. */
    run_to_eos ("videotestsrc num-buffers=60 ! video/x-raw,width=160,height=120,"
        "framerate=30/1 ! vp8enc keyframe-max-dist=30 deadline=1 ! matroskamux ! "
        "filesink location=" + dir_->file ("block.mkv"));
    // Unlike a missing file this one opens, so the refusal comes from the demuxer and should map
    // to kInvalid instead of kNotFound.
    ASSERT_TRUE (g_file_set_contents (dir_->file ("junk.mkv").c_str (),
            "this is not a Matroska file, only text long enough to be read", -1,
            nullptr));
  }
  static void TearDownTestSuite () { delete dir_; dir_ = nullptr; }
  static std::string block () { return dir_->file ("block.mkv"); }

  static TempDir *dir_;
};

TempDir *Block::dir_ = nullptr;

TEST_F (Block, ProbeReadsTracksAndCaps)
{
  std::vector<vt::Track> tracks;
  GError *raw = nullptr;
  ASSERT_TRUE (vt::probe_block (block ().c_str (), &tracks, &raw))
      << vt::error_text (raw);
  ASSERT_EQ (tracks.size (), 1u);
  EXPECT_EQ (tracks[0].media_type, "video/x-vp8");
  ASSERT_TRUE (tracks[0].caps);
  gint width = 0;
  gst_structure_get_int (gst_caps_get_structure (tracks[0].caps.get (), 0), "width", &width);
  EXPECT_EQ (width, 160);
}

TEST_F (Block, ProbeErrorsMapToNotFoundAndInvalid)
{
  struct { std::string path; int exit; } cases[] = {
    {dir_->file ("missing.mkv"), vt::kNotFound},
    {dir_->file ("junk.mkv"), vt::kInvalid},
  };
  for (const auto &c : cases) {
    std::vector<vt::Track> tracks;
    GError *raw = nullptr;
    EXPECT_FALSE (vt::probe_block (c.path.c_str (), &tracks, &raw)) << c.path;
    vt::ErrorPtr err (raw);
    ASSERT_TRUE (err) << c.path;
    EXPECT_EQ (vt::exit_for_error (err.get ()), c.exit) << c.path << ": " << err->message;

    GstClockTime key;
    // GLib wants the error pointer null on entry. The first error is already owned by err, and the
    // reset further down frees it when it takes over the second.
    raw = nullptr;
    EXPECT_FALSE (vt::key_frame_at_or_before (c.path.c_str (), GST_SECOND, &key, &raw));
    err.reset (raw);
    ASSERT_TRUE (err) << c.path;
    EXPECT_EQ (vt::exit_for_error (err.get ()), c.exit) << c.path << ": " << err->message;
  }
}

TEST_F (Block, KeyFrameAtOrBefore)
{
  // 60 frames at 30/s put the last one at 59 / 30 = 1.967 s, so the 1966 ms case asks about the
  // very end of the block, where the key frame at 1 s still holds.
  struct { GstClockTime t, key; } cases[] = {
    {0, 0},
    {500 * GST_MSECOND, 0},
    {999 * GST_MSECOND, 0},
    {GST_SECOND, GST_SECOND},          /* a key frame at t itself */
    {1500 * GST_MSECOND, GST_SECOND},
    {1966 * GST_MSECOND, GST_SECOND},
  };
  for (const auto &c : cases) {
    // No key frame has this time, so a call that returned true without setting key would be
    // noticed.
    GstClockTime key = 12345;
    GError *raw = nullptr;
    ASSERT_TRUE (vt::key_frame_at_or_before (block ().c_str (), c.t, &key, &raw))
        << vt::error_text (raw);
    EXPECT_EQ (key, c.key) << "at " << vt::format_offset (c.t);
  }
}

TEST (Wait, BoundedWaitsTimeOut)
{
  /* Nothing is ever pushed: PAUSED never completes. */
  vt::Ref<GstElement> pipe = vt::Ref<GstElement>::adopt (
      gst_parse_launch ("appsrc ! fakesink", nullptr));
  ASSERT_TRUE (pipe);
  gint64 t0 = g_get_monotonic_time ();
  std::string why;
  EXPECT_FALSE (vt::set_state_within (pipe.get (), GST_STATE_PAUSED, kSec / 5, &why));
  gint64 took = g_get_monotonic_time () - t0;
  // A lower bound only: it catches a wait that gives up early, and a slow machine cannot make it
  // fail.
  EXPECT_GE (took, kSec / 5);
  EXPECT_NE (why.find ("did not complete"), std::string::npos) << why;

  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipe.get ()));
  t0 = g_get_monotonic_time ();
  // With no EOS on the bus the whole 100 ms has to pass before the empty Ref comes back.
  EXPECT_FALSE (vt::wait_bus (bus.get (), GST_MESSAGE_EOS, t0 + kSec / 10));
  EXPECT_GE (g_get_monotonic_time () - t0, kSec / 10);
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
}

TEST (Wait, StateChangeGivesTheBusError)
{
  vt::Ref<GstElement> pipe = vt::Ref<GstElement>::adopt (
      gst_parse_launch ("filesrc location=/nonexistent/vt.mkv ! fakesink", nullptr));
  ASSERT_TRUE (pipe);
  std::string why;
  vt::ErrorPtr err;
  // The failure must arrive in both forms: err keeps domain and code for the exit code, and why
  // names the element that posted it.
  EXPECT_FALSE (vt::set_state_within (pipe.get (), GST_STATE_PAUSED, 5 * kSec, &why, &err));
  ASSERT_TRUE (err);
  EXPECT_EQ (vt::exit_for_error (err.get ()), vt::kNotFound) << err->message;
  EXPECT_NE (why.find ("filesrc"), std::string::npos) << why;
  gst_element_set_state (pipe.get (), GST_STATE_NULL);

  // filesrc opens its file on the way from READY to PAUSED, so READY succeeds even with this
  // location. The step to NULL above clears the failed change first.
  EXPECT_TRUE (vt::set_state_within (pipe.get (), GST_STATE_READY, 5 * kSec, &why)) << why;
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
}

TEST (Wait, WatchdogFiresOnlyWithoutKicks)
{
  // Atomic because the callback runs on the watchdog's thread while the test reads the count. It
  // is declared outside the block so that it outlives the watchdog, whose destructor joins that
  // thread.
  std::atomic<int> stalls {0};
  {
    vt::Watchdog dog (0.2, [&] { stalls++; });
    /* Kicked every 20 ms for 0.6 s: never stalls. */
    for (int i = 0; i < 30; i++) {
      // 30 kicks 20 ms apart last 0.6 s, three times the 0.2 s limit, so a watchdog that ignored
      // kicks would have fired by now.
      dog.kick ();
      g_usleep (20000);
    }
    EXPECT_EQ (stalls.load (), 0);
    /* Left alone: fires once, and not again until kicked. */
    gint64 deadline = g_get_monotonic_time () + 5 * kSec;
    // Polls instead of sleeping for a fixed time: the test goes on as soon as the stall is
    // reported, and the 5 s bound ends it if none comes.
    while (stalls.load () == 0 && g_get_monotonic_time () < deadline)
      g_usleep (10000);
    EXPECT_EQ (stalls.load (), 1);
    // Half a second is two and a half periods, enough for a second stall to show if firing did not
    // wait for a kick.
    g_usleep (500000);
    EXPECT_EQ (stalls.load (), 1);
  }
  // Without a callback the default one ends the process, hence the child process. The watchdog is
  // created inside the statement so that its thread exists in that child; the 10 s sleep gives it
  // time to fire.
  EXPECT_EXIT ({
        vt::set_tool_name ("vantrel-x");
        vt::Watchdog dog (0.1);
        g_usleep (10 * kSec);
      }, testing::ExitedWithCode (1), "vantrel-x: no progress for 0.1 s");
}

TEST (Index, NotFoundNamesTheRoot)
{
  TempDir root;
  // Points the library at an empty directory, so that no recording can be found. The variable
  // holds for the whole process and is unset again at the end of the test.
  g_setenv ("CAIRN_ROOT", root.path ().c_str (), TRUE);
  GError *raw = nullptr;
  vt::EntryPtr entry = vt::open_recording ("cam1", nullptr, &raw);
  vt::ErrorPtr err (raw);
  EXPECT_FALSE (entry);
  ASSERT_TRUE (err);
  EXPECT_EQ (vt::exit_for_error (err.get ()), vt::kNotFound);
  EXPECT_NE (std::string (err->message).find (vt::cairn_root ()), std::string::npos)
      << err->message;
  EXPECT_NE (std::string (err->message).find ("cam1"), std::string::npos);

  // Ids that fail the id check map to the same exit code as a recording that is not there: a
  // parent directory, either kind of slash, and an empty id.
  for (const char *bad : {"..", "a/b", "a\\b", ""}) {
    raw = nullptr;
    EXPECT_FALSE (vt::open_recording (bad, nullptr, &raw)) << bad;
    err.reset (raw);
    ASSERT_TRUE (err) << bad;
    EXPECT_EQ (vt::exit_for_error (err.get ()), vt::kNotFound) << bad;
  }
  g_unsetenv ("CAIRN_ROOT");
}

TEST (Index, BlockLookupsThroughTheLibrary)
{
  TempDir root;
  g_setenv ("CAIRN_ROOT", root.path ().c_str (), TRUE);
  /* Three blocks of 10 s from kWall, a gap of 5 s before the third. */
  {
    CairnTime start = cairn_time_from_unix_ns (kWall);
    GError *raw = nullptr;
    CairnRecordingWriter *w = cairn_recording_writer_new ("disk0", "cam1", &start, &raw);
    ASSERT_TRUE (w) << vt::error_text (raw);
    // Start offsets in seconds; with 10 s each the blocks cover 0-10, 10-20 and 25-35. This is why
    // the recording is expected to stop at kWall + 35 s, gap included.
    const gint64 starts[] = {0, 10, 25};
    for (int i = 0; i < 3; i++) {
      CairnTime a = cairn_time_from_unix_ns (kWall + starts[i] * kNs);
      CairnTime b = cairn_time_from_unix_ns (kWall + (starts[i] + 10) * kNs);
      std::string id = "0000" + std::to_string (i);
      // The file name is stored without an extension; block_path adds ".mkv", which the suffix
      // check below relies on.
      ASSERT_TRUE (cairn_recording_writer_add_block (w, id.c_str (), &a, &b,
              ("blocks/" + id).c_str (), &raw)) << vt::error_text (raw);
    }
    cairn_recording_writer_free (w);
  }
  GError *raw = nullptr;
  vt::EntryPtr entry = vt::open_recording ("cam1", "disk0", &raw);
  ASSERT_TRUE (entry) << vt::error_text (raw);
  EXPECT_EQ (vt::recording_start_ns (entry.get ()), kWall);
  EXPECT_EQ (vt::recording_stop_ns (entry.get ()), kWall + 35 * kNs);
  EXPECT_EQ (vt::block_count (entry.get ()), 3u);

  // A block holds its start but not its stop: 10 s belongs to block 1, and 35 s, the last stop, to
  // none. In the gap 22 s moves on to block 2, and -5 s gives the first block.
  struct { gint64 at_s; bool found; guint index; } cases[] = {
    {0, true, 0}, {9, true, 0}, {10, true, 1}, {22, true, 2} /* gap: the next */,
    {34, true, 2}, {35, false, 0}, {-5, true, 0} /* before: the first */,
  };
  for (const auto &c : cases) {
    vt::BlockRef b;
    ASSERT_EQ (vt::block_at (entry.get (), kWall + c.at_s * kNs, &b), c.found) << c.at_s;
    if (!c.found)
      continue;
    EXPECT_EQ (b.index, c.index) << c.at_s;
    EXPECT_EQ (b.id, "0000" + std::to_string (c.index));
    EXPECT_TRUE (g_str_has_suffix (b.path.c_str (), ("/blocks/" + b.id + ".mkv").c_str ()))
        << b.path;
    EXPECT_EQ (b.path, vt::block_path (entry.get (), b.id.c_str ()));
    EXPECT_LE (b.start_ns, b.stop_ns);
  }
  vt::BlockRef b;
  // Offsets count from the recording's start, so 12 s falls into the block from 10 to 20 s.
  ASSERT_TRUE (vt::block_at_offset (entry.get (), 12 * GST_SECOND, &b));
  EXPECT_EQ (b.index, 1u);
  EXPECT_EQ (b.start_ns, kWall + 10 * kNs);
  EXPECT_EQ (b.stop_ns, kWall + 20 * kNs);
  EXPECT_TRUE (vt::block_path (entry.get (), "nosuch").empty ());
  g_unsetenv ("CAIRN_ROOT");
}

/* The users file: htdigest lines as htdigest writes them; anything else is
 * refused with its line number. */
TEST (Users, ReadsHtdigestAndRefusesOtherLines)
{
  const std::string ana = "ana:vantrel:0123456789abcdef0123456789ABCDEF";
  const std::string bob = "bob:vantrel:ffffffffffffffffffffffffffffffff";
  vt::UserHashes users;
  std::string why;
  // Empty lines are skipped and a carriage return before the newline is dropped. The hash given
  // partly in capitals comes back in lower case, so that later comparisons need not care.
  ASSERT_TRUE (vt::parse_users (ana + "\n\n" + bob + "\r\n", "vantrel", &users, &why)) << why;
  ASSERT_EQ (users.size (), 2u);
  EXPECT_EQ (users["ana"], "0123456789abcdef0123456789abcdef");
  EXPECT_EQ (users["bob"], "ffffffffffffffffffffffffffffffff");

  // Each why is the start of the expected message. Line numbers count from 1. The last text is
  // built with an explicit length, because a plain literal would be cut at its embedded NUL and
  // that byte would go untested.
  struct { std::string text; const char *why; } bad[] = {
    {"", "no users"},
    {"\n\n", "no users"},
    {ana + "\nana:s3cret\n", "line 2: "},
    {ana + "\n" + bob + "\nbob:other:ffffffffffffffffffffffffffffffff", "line 3: not the realm"},
    {":vantrel:ffffffffffffffffffffffffffffffff", "line 1: "},
    {"ana:vantrel:0123", "line 1: the hash"},
    {"ana:vantrel:0123456789abcdef0123456789abcdeg", "line 1: the hash"},
    {ana + ":cam1", "line 1: "},         /* no extra fields: htdigest has none */
    {ana + "\n" + ana, "line 2: user 'ana' a second time"},
    {std::string ("ana:vantrel:0123456789abcdef0123456789abcde\0", 45), "line 1: "},
  };
  for (const auto &c : bad) {
    vt::UserHashes none;
    why.clear ();
    EXPECT_FALSE (vt::parse_users (c.text, "vantrel", &none, &why)) << c.text;
    // rfind with position 0 can match only at the very start, which makes this a test for a
    // prefix.
    EXPECT_EQ (why.rfind (c.why, 0), 0u) << c.text << ": " << why;
  }
}

/* The rights file: one camera a line, "*" for every camera; without one
 * everybody sees everything, with one a user it does not name sees
 * nothing. */
TEST (Users, RightsPerCamera)
{
  const vt::UserHashes users = {{"ana", std::string (32, 'a')}, {"bob", std::string (32, 'b')},
      {"eve", std::string (32, 'e')}, {"root", std::string (32, 'f')}};
  // A default Access stands for having no rights file: even a name that no users file holds may
  // see every camera.
  const vt::Access open;
  EXPECT_FALSE (open.restricted ());
  EXPECT_TRUE (open.sees_all ("ana"));
  EXPECT_TRUE (open.allows ("anyone", "yard"));

  vt::Access access;
  std::string why;
  // Both lines for ana count, so rights add up. The text also covers a comment line, an empty
  // line, a carriage return and a camera name with a space in it.
  ASSERT_TRUE (vt::Access::parse ("# who sees what\nana:yard\r\nana:front door\n\n"
      "bob:d0\nroot:*\n", users, &access, &why)) << why;
  EXPECT_TRUE (access.restricted ());
  // Camera names match exactly, capitals included. A user without a line sees nothing, whether the
  // users file knows the name, like eve, or not.
  struct { const char *user, *camera; bool allowed; } cases[] = {
    {"ana", "yard", true}, {"ana", "front door", true}, {"ana", "d0", false},
    {"ana", "Yard", false}, {"bob", "d0", true}, {"bob", "yard", false},
    {"eve", "yard", false} /* not named: nothing */, {"root", "anything", true},
    {"nobody", "yard", false}, {"-", "yard", false},
  };
  for (const auto &c : cases)
    EXPECT_EQ (access.allows (c.user, c.camera), c.allowed) << c.user << " " << c.camera;
  EXPECT_TRUE (access.sees_all ("root"));
  EXPECT_FALSE (access.sees_all ("ana"));
  EXPECT_FALSE (access.sees_all ("eve"));

  struct { std::string text; const char *why; } bad[] = {
    {"ana:yard\nana yard\n", "line 2: each line must be user:camera"},
    {":yard", "line 1: each line must be user:camera"},
    {"ana:yard\n\nmallory:yard", "line 3: user 'mallory' is not in the users file"},
    {"ana:", "line 1: "},
    {"ana:a/b", "line 1: "},
    {"ana:..", "line 1: "},
    {"ana:cam\tone", "line 1: "},
    {std::string ("ana:cam\0x", 10), "line 1: a NUL byte"},
  };
  for (const auto &c : bad) {
    vt::Access none;
    why.clear ();
    EXPECT_FALSE (vt::Access::parse (c.text, users, &none, &why)) << c.text;
    EXPECT_EQ (why.rfind (c.why, 0), 0u) << c.text << ": " << why;
  }
}

/* The files: missing is "not found" (3), malformed "invalid" (4), both
 * naming the option and the file. */
TEST (Users, FilesNameOptionAndExitCode)
{
  gchar *dir = g_dir_make_tmp ("vt-users-XXXXXX", nullptr);
  ASSERT_TRUE (dir);
  const std::string users_path = std::string (dir) + "/users",
      access_path = std::string (dir) + "/access";
  ASSERT_TRUE (g_file_set_contents (users_path.c_str (),
      "ana:vantrel:0123456789abcdef0123456789abcdef\n", -1, nullptr));
  ASSERT_TRUE (g_file_set_contents (access_path.c_str (), "ana:yard\nbob:yard\n", -1, nullptr));
  vt::UserHashes users;
  vt::Access access;
  std::string why;
  int code = 0;
  EXPECT_TRUE (vt::read_users (users_path, "vantrel", &users, &why, &code)) << why;
  EXPECT_FALSE (vt::read_users (users_path, "other", &users, &why, &code));
  EXPECT_EQ (code, vt::kInvalid);
  EXPECT_EQ (why.rfind ("--users " + users_path + ": line 1: ", 0), 0u) << why;
  EXPECT_FALSE (vt::read_access (access_path, users, &access, &why, &code));
  EXPECT_EQ (code, vt::kInvalid);
  EXPECT_EQ (why, "--access " + access_path + ": line 2: user 'bob' is not in the users file");
  EXPECT_FALSE (vt::read_access (std::string (dir) + "/none", users, &access, &why, &code));
  EXPECT_EQ (code, vt::kNotFound);
  EXPECT_EQ (why.rfind ("--access " + std::string (dir) + "/none: ", 0), 0u) << why;
  // The directory can be removed only when it is empty, so both files go first.
  g_unlink (users_path.c_str ());
  g_unlink (access_path.c_str ());
  g_rmdir (dir);
  g_free (dir);
}

}  // namespace

/* GStreamer for every test (gtest's main runs them). */
class GstEnvironment : public testing::Environment {
public:
  // Called before the first test runs; the pipelines and GStreamer error domains used above need
  // the library initialized.
  void SetUp () override { gst_init (nullptr, nullptr); }
};
// Registered while statics are initialized, before gtest's main starts the tests. gtest takes
// ownership of the environment and deletes it, so nothing here does.
static testing::Environment *const gst_env =
    testing::AddGlobalTestEnvironment (new GstEnvironment);
