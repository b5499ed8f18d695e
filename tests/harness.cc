/*
 * Builds test media by running GStreamer pipelines to EOS, lays those files out as recordings with
 * an index, and plays recordings through a pipeline that logs what reaches its sinks. The fixture
 * makers end in an AssertionResult that carries the cause of a failure. In Player, pad callbacks
 * and probes write the logs under lock_ from the threads that add pads or push data, while bus
 * messages are counted without a lock on the thread that calls set_state, the wait methods or
 * drain_bus, so those calls belong on one thread. Waits are stretched by sanitizer_factor (), and
 * an expired Watchdog or state change prints thread stacks through gdb.
 */
#include "harness.h"

#include <atomic>
#include <cerrno>
#include <chrono>

#include <glib/gstdio.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

namespace vt {

// Deletes depth first: a directory's entries go before the directory itself. Errors are ignored,
// so a path that cannot be opened as a directory just falls through to the final g_rmdir.
static void
remove_tree (const std::string &path)
{
  GDir *dir = g_dir_open (path.c_str (), 0, NULL);
  if (dir) {
    const gchar *name;
    while ((name = g_dir_read_name (dir))) {
      std::string child = path + "/" + name;
      // The IS_DIR test follows symbolic links, so a link to a directory passes it. The second
      // test sends such a link to g_unlink, which removes the link and leaves its target outside
      // the tree alone.
      if (g_file_test (child.c_str (), G_FILE_TEST_IS_DIR) &&
          !g_file_test (child.c_str (), G_FILE_TEST_IS_SYMLINK))
        remove_tree (child);
      else
        g_unlink (child.c_str ());
    }
    g_dir_close (dir);
  }
  // rmdir takes only an empty directory, hence its place after the loop.
  g_rmdir (path.c_str ());
}

TempDir::TempDir ()
{
  gchar *p = g_dir_make_tmp ("vantrel-test-XXXXXX", NULL);
  path_ = p;
  g_free (p);
}

TempDir::~TempDir ()
{
  remove_tree (path_);
}

std::string
string_property (GstElement *e, const char *name)
{
  gchar *v = NULL;
  g_object_get (e, name, &v, NULL);
  std::string s = v ? v : "(null)";
  g_free (v);
  return s;
}

CairnRoot::CairnRoot ()
{
  g_setenv ("CAIRN_ROOT", dir_.path ().c_str (), TRUE);
}

// Members are destroyed after this body, so the variable is gone before dir_ deletes the directory
// it named.
CairnRoot::~CairnRoot ()
{
  g_unsetenv ("CAIRN_ROOT");
}

// Runs a gst-launch style description until its EOS, an error or the time limit, and tears the
// pipeline down in each of these cases before returning.
static ::testing::AssertionResult
run_to_eos (const std::string &desc)
{
  GError *err = NULL;
  GstElement *pipeline = gst_parse_launch (desc.c_str (), &err);
  if (!pipeline) {
    ::testing::AssertionResult r = ::testing::AssertionFailure ()
        << "cannot build '" << desc << "': " << err->message;
    g_error_free (err);
    return r;
  }
  ::testing::AssertionResult result = ::testing::AssertionSuccess ();
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (pipeline);
  // Waits up to 60 s, or 240 s with a sanitizer factor of 4; NULL means that time ran out. A
  // pipeline posts EOS once its sinks have had theirs, so the filesink has then received the whole
  // stream.
  GstMessage *msg = gst_bus_timed_pop_filtered (bus,
      60 * GST_SECOND * (GstClockTime) sanitizer_factor (),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  if (!msg) {
    result = ::testing::AssertionFailure () << "'" << desc << "' did not finish";
  } else if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    GError *e = NULL;
    gst_message_parse_error (msg, &e, NULL);
    result = ::testing::AssertionFailure () << "'" << desc << "': " << e->message;
    g_error_free (e);
  }
  if (msg)
    gst_message_unref (msg);
  gst_object_unref (bus);
  // An element must be in NULL before its last reference goes. This also closes the filesink's
  // file, so a caller can open or link it as soon as this function returns.
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  return result;
}

::testing::AssertionResult
make_mkv (const std::string &path, const MkvParams &params)
{
  // Adding 0.5 rounds to the nearest frame instead of cutting off: 0.25 s at 30 fps is 7.5, which
  // gives 8 frames.
  int frames = (int) (params.seconds * params.fps + 0.5);
  // The text ends in an open link, so that "mux. " can follow it. It stays allocated until after
  // the second track, which uses the same text again.
  gchar *video = g_strdup_printf ("videotestsrc num-buffers=%d pattern=ball ! "
      "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! "
      "vp8enc deadline=1 cpu-used=16 keyframe-max-dist=15 ! ",
      frames, params.width, params.height, params.fps);
  // "mux." refers to the muxer by name, although the element is declared only at the end of the
  // description; the parser resolves such references once it has read everything.
  std::string desc = std::string (video) + "mux. ";
  if (params.two_equal_video)
    desc += std::string (video) + "mux. ";
  if (params.audio) {
    // The buffer count is rounded up so that audio is not shorter than asked: 1 s is 44100
    // samples, (44100 + 1023) / 1024 gives 44 buffers, and those hold 45056 samples, about 1.02 s.
    long samples = (long) (params.seconds * 44100);
    gchar *audio = g_strdup_printf ("audiotestsrc samplesperbuffer=1024 "
        "num-buffers=%ld timestamp-offset=%" G_GUINT64_FORMAT " ! "
        "audio/x-raw,rate=44100,channels=1 ! audioconvert ! vorbisenc ! mux. ",
        (samples + 1023) / 1024, (guint64) (params.audio_offset * GST_SECOND));
    desc += audio;
    g_free (audio);
  }
  // The quotes keep a path with spaces together as one property value.
  desc += "matroskamux name=mux ! filesink location=\"" + path + "\"";
  g_free (video);
  return run_to_eos (desc);
}

const char *
codec_name (Codec c)
{
  switch (c) {
    case Codec::VP8_TAGGED: return "vp8-tagged";
    case Codec::H264: return "h264";
    case Codec::H264_BFRAMES: return "h264-bframes";
  }
  return "?";
}

::testing::AssertionResult
make_camera_mkv (const std::string &path, const CameraParams &params)
{
  int frames = (int) (params.seconds * params.fps + 0.5);
  gchar *raw = g_strdup_printf ("videotestsrc num-buffers=%d pattern=ball ! "
      "video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1 ! ",
      frames, params.width, params.height, params.fps);
  std::string desc = raw;
  g_free (raw);
  gchar *enc = NULL;
  // Each Codec value needs a case here: enc stays NULL without one, and a std::string must not be
  // built from NULL.
  switch (params.codec) {
    case Codec::VP8_TAGGED:
      enc = g_strdup_printf ("vp8enc deadline=1 cpu-used=16 keyframe-max-dist=%d ! "
          "taginject tags=\"title=camera,comment=block\" ! ", params.key_int);
      break;
    case Codec::H264:
    case Codec::H264_BFRAMES:
      // With b-adapt off x264 does not decide for itself how many B frames to place, so the two
      // asked for are really used.
      enc = g_strdup_printf ("x264enc speed-preset=ultrafast key-int-max=%d %s ! "
          "h264parse ! ", params.key_int, params.codec == Codec::H264_BFRAMES ?
          "bframes=2 b-adapt=false" : "bframes=0");
      break;
  }
  desc += std::string (enc) + "mux. ";
  g_free (enc);
  if (params.audio != AudioCodec::NONE) {
    // Opus does not take 44100 Hz, so it gets 48000 Hz and buffers of 960 samples, which is 20 ms.
    // The count rounds up in both cases: 2 s gives 96000 / 960 = 100 buffers for Opus, and 88200
    // samples in 87 buffers of 1024 for Vorbis.
    bool opus = params.audio == AudioCodec::OPUS;
    int rate = opus ? 48000 : 44100;
    long samples = (long) (params.seconds * rate);
    gchar *audio = g_strdup_printf ("audiotestsrc samplesperbuffer=%d num-buffers=%ld ! "
        "audio/x-raw,rate=%d,channels=1 ! audioconvert ! %s ! mux. ",
        opus ? 960 : 1024, (samples + (opus ? 959 : 1023)) / (opus ? 960 : 1024),
        rate, opus ? "opusenc" : "vorbisenc");
    desc += audio;
    g_free (audio);
  }
  desc += "matroskamux name=mux ! filesink location=\"" + path + "\"";
  return run_to_eos (desc);
}

const char *
bad_file_name (BadFile kind)
{
  switch (kind) {
    case BadFile::FIFO: return "fifo";
    case BadFile::EMPTY: return "empty";
    case BadFile::GARBAGE: return "garbage";
    case BadFile::DIRECTORY: return "directory";
  }
  return "?";
}

::testing::AssertionResult
make_bad_file (const std::string &path, BadFile kind)
{
  // Clears the name first, since mkfifo and mkdir fail on an existing one. Where the block is a
  // hard link made by write_recording, this drops one name and leaves the shared data to the other
  // blocks. A missing file does no harm; an existing directory is not removed by this, and the
  // creation below then fails.
  g_unlink (path.c_str ());
  bool ok = false;
  switch (kind) {
    case BadFile::FIFO:
      ok = mkfifo (path.c_str (), 0644) == 0;
      break;
    case BadFile::EMPTY:
      ok = g_file_set_contents (path.c_str (), "", 0, NULL);
      break;
    case BadFile::GARBAGE:
      ok = g_file_set_contents (path.c_str (),
          "no matroska here, just some words to fill a block file", -1, NULL);
      break;
    case BadFile::DIRECTORY:
      ok = g_mkdir (path.c_str (), 0755) == 0;
      break;
  }
  if (ok)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << "cannot make a " << bad_file_name (kind)
      << " at " << path << ": " << g_strerror (errno);
}

// Returns -1 both when the recorder cannot be started, which also records a test failure, and when
// a signal ends it; otherwise the result is its own exit code. The call blocks until the recorder
// has ended.
int
run_recorder (const std::string &root, const std::string &disk,
    const std::string &recording, int blocks, double seconds,
    const std::vector<std::string> &extra, std::string *out)
{
  const gchar *tool = g_getenv ("CAIRN_RECORD");
  gchar *secs_text = g_strdup_printf ("%g", seconds);
  std::vector<std::string> args = { tool ? tool : "cairn-record", "--root",
    root, "--disk", disk, "--recording", recording, "--blocks",
    std::to_string (blocks), "--seconds", secs_text, "--quiet"
  };
  g_free (secs_text);
  for (const auto &e : extra)
    args.push_back (e);
  // These pointers lead into the strings of args, so args must be complete before this loop: a
  // later push_back could move the strings and leave the pointers dangling.
  std::vector<gchar *> argv;
  for (auto &a : args)
    argv.push_back ((gchar *) a.c_str ());
  // The spawn call finds the end of the arguments by this NULL.
  argv.push_back (NULL);

  gchar *sout = NULL, *serr = NULL;
  gint status = -1;
  GError *err = NULL;
  if (!g_spawn_sync (NULL, argv.data (), NULL, G_SPAWN_DEFAULT, NULL, NULL,
          &sout, &serr, &status, &err)) {
    ADD_FAILURE () << "cannot run the recorder: " << err->message;
    g_error_free (err);
    return -1;
  }
  // Standard output comes first and standard error after it, not interleaved as they were written.
  // When the spawn fails, *out keeps its old value.
  if (out)
    *out = std::string (sout ? sout : "") + (serr ? serr : "");
  g_free (sout);
  g_free (serr);
  // The exit code can be taken from the status only after a normal exit.
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

// Splits microseconds since the epoch into whole seconds and a six-digit fraction: 1500000 ends in
// "01.500000Z", and a remainder of 5 is padded to ".000005Z". The input must not be negative, or
// the remainder would be negative too.
static std::string
iso_time (gint64 usec)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (usec / G_USEC_PER_SEC);
  gchar *base = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  gchar *s = g_strdup_printf ("%s.%06dZ", base, (int) (usec % G_USEC_PER_SEC));
  std::string r = s;
  g_free (s);
  g_free (base);
  g_date_time_unref (dt);
  return r;
}

::testing::AssertionResult
write_recording (const std::string &root, const std::string &disk,
    const std::string &recording, const std::vector<BlockSpec> &blocks)
{
  std::string dir = root + "/" + disk + "/" + recording;
  if (g_mkdir_with_parents ((dir + "/blocks").c_str (), 0755) != 0)
    return ::testing::AssertionFailure () << "cannot make " << dir << "/blocks: "
        << g_strerror (errno);
  const gint64 start = G_GINT64_CONSTANT (1300000000) * G_USEC_PER_SEC;
  // t is the running end of the previous block, from which the next block's gap is counted.
  gint64 t = start;
  std::string ini = "[recording]\nstart=" + iso_time (start) + "\n";
  for (size_t k = 0; k < blocks.size (); k++) {
    // Five digits with leading zeros, the same form as in block_path (), through which
    // replace_block () finds the file again.
    gchar *id = g_strdup_printf ("%05zu", k);
    // Both steps round to the nearest microsecond. With two blocks of 2 s and a gap_before of 0.5
    // on the second, block 0 covers 0 to 2 s after the start and block 1 covers 2.5 to 4.5 s.
    t += (gint64) (blocks[k].gap_before * G_USEC_PER_SEC + 0.5);
    gint64 stop = t + (gint64) (blocks[k].duration * G_USEC_PER_SEC + 0.5);
    // The index entry is written even when the block has no file, which is how a recording gets a
    // block that is listed but missing. The file value leaves out the .mkv that the name on disk
    // carries.
    ini += std::string ("\n[block ") + id + "]\nstart=" + iso_time (t) +
        "\nstop=" + iso_time (stop) + "\nfile=blocks/" + id + "\n";
    std::string target = dir + "/blocks/" + id + ".mkv";
    g_free (id);
    // A hard link costs no space, but blocks made from one file then share its data, and writing
    // into one in place would change the others. Where linking fails, as it does across file
    // systems, the content is copied.
    if (!blocks[k].file.empty () && link (blocks[k].file.c_str (), target.c_str ()) != 0) {
      gchar *data = NULL;
      gsize len = 0;
      GError *err = NULL;
      // The && skips the write after a failed read, so err is set at most once, as GError
      // requires.
      bool copied = g_file_get_contents (blocks[k].file.c_str (), &data, &len, &err) &&
          g_file_set_contents (target.c_str (), data, len, &err);
      g_free (data);
      if (!copied) {
        ::testing::AssertionResult r = ::testing::AssertionFailure ()
            << "cannot copy " << blocks[k].file << " to " << target << ": "
            << err->message;
        g_error_free (err);
        return r;
      }
    }
    t = stop;
  }
  // Written after the loop, so recording.ini appears once the block files are in place; a failed
  // copy returns earlier and leaves no new index.
  if (!g_file_set_contents ((dir + "/recording.ini").c_str (), ini.c_str (), -1, NULL))
    return ::testing::AssertionFailure () << "cannot write " << dir << "/recording.ini";
  return ::testing::AssertionSuccess ();
}

::testing::AssertionResult
write_uniform_recording (const std::string &root, const std::string &disk,
    const std::string &recording, const std::string &file, size_t n,
    double duration)
{
  // gap_before keeps its default of 0, so each block starts exactly where the one before it stops.
  return write_recording (root, disk, recording,
      std::vector<BlockSpec> (n, BlockSpec { file, duration }));
}

::testing::AssertionResult
replace_block (const std::string &root, const std::string &disk,
    const std::string &recording, int k, BadFile kind)
{
  return make_bad_file (block_path (root, disk, recording, k), kind);
}

// Only composes the name, without looking whether the file exists: k = 7 gives "blocks/00007.mkv"
// under the recording's directory.
std::string
block_path (const std::string &root, const std::string &disk,
    const std::string &recording, int k)
{
  gchar *p = g_strdup_printf ("%s/%s/%s/blocks/%05d.mkv", root.c_str (),
      disk.c_str (), recording.c_str (), k);
  std::string s = p;
  g_free (p);
  return s;
}

namespace {

/* Whether the index has told a registration; shared by the waiting test and
 * the index's thread, which may tell it after the wait gave up. */
struct Told {
  // Guards told. The callback sets the flag and the test reads it with this lock held.
  std::mutex lock;
  std::condition_variable cond;
  bool told = false;
};

}  // namespace

::testing::AssertionResult
stop_recording_and_wait (const std::string &recording, const char *disk,
    const char *reason, GstClockTime timeout)
{
  GError *err = NULL;
  CairnRecordingEntry *entry = cairn_open_recording (recording.c_str (), disk, &err);
  if (!entry) {
    ::testing::AssertionResult r = ::testing::AssertionFailure ()
        << "cannot open " << recording << ": " << err->message;
    g_error_free (err);
    return r;
  }
  // One reference stays here and a second, on the heap, goes to the callback, with a destroy
  // function that deletes it. Told therefore lives on for a callback that runs after this function
  // has returned.
  auto told = std::make_shared<Told> ();
  // Registered before the stop is asked for; the other way round, the stop could be told before
  // anyone listened and the wait would run into its timeout.
  guint handle = cairn_add_recording_entry_stop_recording_callback (entry,
      [] (CairnRecordingEntry *, const char *, gpointer data) {
        Told &t = **(std::shared_ptr<Told> *) data;
        std::lock_guard<std::mutex> g (t.lock);
        t.told = true;
        t.cond.notify_all ();
      }, new std::shared_ptr<Told> (told),
      [] (gpointer data) { delete (std::shared_ptr<Told> *) data; });
  ::testing::AssertionResult result = ::testing::AssertionSuccess ();
  if (handle == 0) {
    result = ::testing::AssertionFailure () << "cannot register on " << recording;
  } else if (!cairn_stop_recording (recording.c_str (), disk, reason)) {
    result = ::testing::AssertionFailure () << "cannot stop " << recording;
  } else {
    // The predicate is tested before sleeping, so a callback that already ran between the stop and
    // this lock is not missed. It also filters out spurious wakeups.
    std::unique_lock<std::mutex> g (told->lock);
    if (!told->cond.wait_for (g, std::chrono::nanoseconds (timeout *
                (GstClockTime) sanitizer_factor ()), [&] { return told->told; }))
      result = ::testing::AssertionFailure () << "the index did not tell the stop of "
          << recording << " in " << ts (timeout * sanitizer_factor ());
  }
  // The registration is removed while entry is still referenced, also after a timeout or a failed
  // stop.
  if (handle != 0)
    cairn_remove_recording_entry_stop_recording_callback (entry, handle);
  g_object_unref (entry);
  return result;
}

/* How late a buffer may arrive before it counts as late: 20 ms, more under
 * sanitizers (VANTREL_TEST_SLACK_MS), which slow everything down. */
GstClockTime
timing_slack ()
{
  // Worked out at the first call and kept, so changing the variable later in the same process has
  // no effect. A value of 50 gives 50 ms; text that does not start with a number parses as 0,
  // which leaves no slack.
  static GstClockTime slack = [] {
    const gchar *env = g_getenv ("VANTREL_TEST_SLACK_MS");
    return (env ? g_ascii_strtoull (env, NULL, 10) : 20) * GST_MSECOND;
  } ();
  return slack;
}

int
sanitizer_factor ()
{
  // Also fixed at the first call. Unset or "0" gives 1, while "1" gives 4.
  static int factor = g_getenv ("VANTREL_TEST_SANITIZED") &&
      g_strcmp0 (g_getenv ("VANTREL_TEST_SANITIZED"), "0") != 0 ? 4 : 1;
  return factor;
}

// Runs gdb as a child and blocks until it ends. Because gdb is a process of its own, it can attach
// to the very process that calls this.
static void
dump_stacks_of (int process)
{
  gchar *gdb = g_find_program_in_path ("gdb");
  if (!gdb) {
    fprintf (stderr, "(gdb is not installed: no stacks)\n");
    return;
  }
  gchar *pid = g_strdup_printf ("%d", process);
  // -batch makes gdb leave after the command, and -nx keeps the user's start-up files from
  // changing what it does.
  const gchar *argv[] = { gdb, "-p", pid, "-batch", "-nx", "-ex",
    "thread apply all bt", NULL };
  gchar *out = NULL;
  GError *err = NULL;
  // TRUE means that gdb was started and has ended, not that it could attach. Its stderr is
  // dropped, so the output may be empty.
  if (g_spawn_sync (NULL, (gchar **) argv, NULL, G_SPAWN_STDERR_TO_DEV_NULL,
          NULL, NULL, &out, NULL, NULL, &err)) {
    fprintf (stderr, "%s\n", out ? out : "");
  } else {
    fprintf (stderr, "gdb failed: %s\n", err->message);
    g_error_free (err);
  }
  g_free (out);
  g_free (pid);
  g_free (gdb);
}

// Atomic because a Watchdog thread may read it while the test's thread sets it.
static std::atomic<int> companion_pid { 0 };

void
set_companion_process (int pid)
{
  companion_pid.store (pid);
}

void
dump_all_stacks ()
{
  /* Let a child process attach to this one where Yama restricts ptrace. */
  prctl (PR_SET_PTRACER, PR_SET_PTRACER_ANY, 0, 0, 0);
  // Comes after the prctl, without which the attach could be refused. This process is dumped
  // first, then the companion if one is set.
  dump_stacks_of ((int) getpid ());
  int other = companion_pid.load ();
  if (other > 0) {
    fprintf (stderr, "--- stacks of process %d, which the test talks to ---\n", other);
    dump_stacks_of (other);
  }
}

// Members are initialised in the order of their declaration, and thread_ is declared last: the
// lock, the condition, the deadline and done_ must exist before run () starts. With 30 seconds and
// a sanitizer factor of 4, the limit is 120000000 us.
Watchdog::Watchdog (std::string what, double seconds)
  : what_ (std::move (what)),
    limit_us_ ((gint64) (seconds * sanitizer_factor () * G_USEC_PER_SEC)),
    deadline_us_ (g_get_monotonic_time () + limit_us_),
    thread_ ([this] { run (); })
{
}

Watchdog::~Watchdog ()
{
  {
    // Setting done_ under the lock keeps run () from testing it, missing the notification and then
    // sleeping to the deadline.
    std::lock_guard<std::mutex> g (lock_);
    done_ = true;
  }
  cond_.notify_all ();
  // The lock must be released by now, since run () needs it to wake up and leave. If run () is
  // already printing stacks, this waits until the process ends.
  thread_.join ();
}

// Moves the deadline without waking the thread. With a limit of 10 s and progress at 4 s, run ()
// wakes at 10 s, finds the deadline at 14 s and sleeps for the other 4 s.
void
Watchdog::progress ()
{
  std::lock_guard<std::mutex> g (lock_);
  deadline_us_ = g_get_monotonic_time () + limit_us_;
}

void
Watchdog::run ()
{
  std::unique_lock<std::mutex> g (lock_);
  while (!done_) {
    gint64 now = g_get_monotonic_time ();
    if (now >= deadline_us_) {
      fprintf (stderr, "\nwatchdog: %s: no progress for %.1f s; the stacks:\n",
          what_.c_str (), limit_us_ / 1e6);
      fflush (stderr);
      // The dump can take long, and a thread in progress () or the destructor should not block on
      // the lock meanwhile. Progress made from here on no longer saves the process.
      g.unlock ();
      dump_all_stacks ();
      fprintf (stderr, "watchdog: %s hangs: test failed\n", what_.c_str ());
      fflush (stderr);
      // _exit runs no exit handlers or static destructors, which could block on the hung threads.
      // It flushes no stdio either, hence the fflush before it.
      _exit (3);
    }
    // The difference is positive here, because a passed deadline was handled above. An early
    // wakeup just goes round the loop again.
    cond_.wait_for (g, std::chrono::microseconds (deadline_us_ - now));
  }
}

// Takes an ERROR message and leaves its reference with the caller. The texts are copied, so the
// result may outlive the message, and NULL texts become empty because a std::string cannot be
// built from NULL.
ErrorInfo
error_info (GstMessage *msg)
{
  ErrorInfo info;
  GError *e = NULL;
  gchar *debug = NULL;
  gst_message_parse_error (msg, &e, &debug);
  info.domain = e->domain;
  info.code = e->code;
  info.message = e->message ? e->message : "";
  info.debug = debug ? debug : "";
  info.source = GST_MESSAGE_SRC_NAME (msg) ? GST_MESSAGE_SRC_NAME (msg) : "";
  g_error_free (e);
  g_free (debug);
  return info;
}

// The flush pair is starts over stops, so "2/1" tells of a flush that is still under way. The
// closing "in" or "out" says whether the last buffer lay inside its segment.
std::string
describe (const PadLog &l)
{
  std::string s = l.ghost_name + ": " + std::to_string (l.pts.size ()) +
      " buffers, flush " + std::to_string (l.flush_start) + "/" +
      std::to_string (l.flush_stop) + ", " + std::to_string (l.segments.size ()) +
      " segments, " + std::to_string (l.gaps) + " gaps, eos " + std::to_string (l.eos);
  if (!l.segments.empty ())
    s += ", last segment start " + ts (l.segments.back ().start) + " time " +
        ts (l.segments.back ().time);
  if (!l.pts.empty ())
    s += ", last pts " + ts (l.pts.back ()) + (l.in_segment.back () ? " in" : " out");
  return s;
}

Player::Player (bool sync) : sync_ (sync)
{
  pipeline_ = gst_pipeline_new (NULL);
  vantrel_ = gst_element_factory_make ("vantrel", NULL);
  EXPECT_NE (vantrel_, nullptr) << "the vantrel plugin is not loaded";
  // The bin takes over the new element's floating reference, so vantrel_ is a borrowed pointer
  // that is valid as long as pipeline_ is.
  gst_bin_add (GST_BIN (pipeline_), vantrel_);
  // The signals are connected before the first state change, so the handlers see the pads from the
  // first one on.
  g_signal_connect (vantrel_, "pad-added", G_CALLBACK (on_pad_added), this);
  g_signal_connect (vantrel_, "no-more-pads", G_CALLBACK (on_no_more_pads),
      this);
  g_signal_connect (vantrel_, "pad-removed", G_CALLBACK (on_pad_removed),
      this);
}

/* The element removes its ghost pads when it goes back to NULL; the sinks
 * that they fed go too, as an application would do. */
void
Player::on_pad_removed (GstElement *, GstPad *pad, gpointer data)
{
  Player *self = (Player *) data;
  gchar *name = gst_pad_get_name (pad);
  GstElement *sink = NULL;
  {
    // Only the bookkeeping happens under lock_. Stopping the sink waits for its streaming thread,
    // which may itself be waiting for lock_ in on_sink_data, so doing that in here could deadlock.
    std::lock_guard<std::mutex> g (self->lock_);
    auto it = self->sinks_.find (name);
    if (it != self->sinks_.end ()) {
      sink = it->second;
      self->sinks_.erase (it);
    }
    for (auto i = self->order_.begin (); i != self->order_.end (); ++i)
      if (*i == name) { self->order_.erase (i); break; }
    // The log goes with its pad: a test that wants it must take a copy before the element drops
    // the pad, as on the way to NULL.
    self->logs_.erase (name);
    self->segment_now_.erase (name);
    // This map is keyed by sink pad, so the entry has to be searched for by the ghost pad's name.
    for (auto i = self->sink_pad_names_.begin (); i != self->sink_pad_names_.end (); ++i)
      if (i->second == name) { self->sink_pad_names_.erase (i); break; }
  }
  g_free (name);
  if (sink) {
    // The bin may hold the last reference, and an element must not be freed in a state above NULL.
    gst_element_set_state (sink, GST_STATE_NULL);
    gst_bin_remove (GST_BIN (self->pipeline_), sink);
  }
}

Player::~Player ()
{
  // Going to NULL stops the streaming threads, so no probe uses the logs while the members are
  // being destroyed.
  set_state (GST_STATE_NULL);
  drain_bus ();
  gst_object_unref (pipeline_);
  // Pointers taken from errors () end here. unclaimed_errors_ holds one reference for each message
  // that wait_error did not hand out.
  for (auto e : errors_)
    g_error_free (e);
  for (auto m : unclaimed_errors_)
    gst_message_unref (m);
}

// Called on the thread that adds the pad. The steps have an order: the names are entered first,
// then the probe that looks them up is added, then the sink is started, and the link that lets
// data through comes last.
void
Player::on_pad_added (GstElement *, GstPad *pad, gpointer data)
{
  Player *self = (Player *) data;
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  // Without QoS the sink sends no lateness reports upstream that could make other elements drop
  // buffers.
  g_object_set (sink, "sync", self->sync_, "qos", FALSE, NULL);
  gst_bin_add (GST_BIN (self->pipeline_), sink);
  GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
  gchar *name = gst_pad_get_name (pad);
  {
    std::lock_guard<std::mutex> g (self->lock_);
    self->pad_added_++;
    self->order_.push_back (name);
    self->logs_[name].ghost_name = name;
    self->sink_pad_names_[sinkpad] = name;
    self->sinks_[name] = sink;
  }
  g_free (name);
  // Flush events are asked for by name because the downstream event mask does not include them.
  gst_pad_add_probe (sinkpad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      on_sink_data, self, NULL);
  /* While the pipeline is still on its way to PAUSED it has no clock to
   * give: a sink synced to its final PLAYING would run ahead of the clock
   * through everything queued.  Such a sink waits in PAUSED, and the
   * pipeline's own PAUSED to PLAYING takes it on with the clock.  (A sink
   * that does not sync needs no clock and goes on at once, as before: an
   * error on the way to PLAYING ends the pipeline's state change.) */
  GstState current, pending;
  // Both states are read under the object lock so that they belong to the same moment.
  GST_OBJECT_LOCK (self->pipeline_);
  current = GST_STATE (self->pipeline_);
  pending = GST_STATE_PENDING (self->pipeline_);
  GST_OBJECT_UNLOCK (self->pipeline_);
  if (self->sync_ && current < GST_STATE_PAUSED && pending == GST_STATE_PLAYING)
    gst_element_set_state (sink, GST_STATE_PAUSED);
  else
    gst_element_sync_state_with_parent (sink);
  // Linked only after the sink was told to change state: a sink pad that is not yet active refuses
  // data as flushing.
  EXPECT_EQ (gst_pad_link (pad, sinkpad), GST_PAD_LINK_OK);
  gst_object_unref (sinkpad);
}

void
Player::on_no_more_pads (GstElement *, gpointer data)
{
  Player *self = (Player *) data;
  std::lock_guard<std::mutex> g (self->lock_);
  self->no_more_pads_++;
}

// Sees each selected buffer or event before the sink does and lets it through unchanged. lock_ is
// held throughout, so nothing called from here may take it again.
GstPadProbeReturn
Player::on_sink_data (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  Player *self = (Player *) data;
  std::lock_guard<std::mutex> g (self->lock_);
  const std::string &name = self->sink_pad_names_[pad];
  PadLog &log = self->logs_[name];

  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    /* Codec headers (Vorbis) are not frames. */
    if (GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_HEADER))
      return GST_PAD_PROBE_OK;
    GstClockTime pts = GST_BUFFER_PTS (buf);
    // Absent until the pad's first SEGMENT event; the times that depend on it are then logged as
    // NONE.
    auto now = self->segment_now_.find (name);
    const GstSegment *seg = now == self->segment_now_.end () ? NULL : &now->second;
    // From here each buffer adds one entry to each per-buffer vector, so an index means the same
    // buffer in all of them. Stream time is computed by hand, signed and without regard to rate,
    // because GStreamer's conversion gives NONE outside the segment: with start 10 s and time 4 s,
    // a pts of 9.5 s becomes 3.5 s.
    log.pts.push_back (pts);
    /* Also for a buffer that starts just before the segment. */
    log.stream_time.push_back (seg && GST_CLOCK_TIME_IS_VALID (pts) ?
        (GstClockTime) ((gint64) seg->time + ((gint64) pts - (gint64) seg->start)) :
        GST_CLOCK_TIME_NONE);
    // NONE for a timestamp outside the segment, which also exempts that buffer from the lateness
    // check below.
    GstClockTime rt = seg ? gst_segment_to_running_time (seg, GST_FORMAT_TIME,
        pts) : GST_CLOCK_TIME_NONE;
    log.running_time.push_back (rt);
    log.arrival_us.push_back (g_get_monotonic_time ());
    log.sizes.push_back (gst_buffer_get_size (buf));
    log.key.push_back (!GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT));
    /* As a sink clips: a buffer without a duration reaches on from its
     * timestamp (an audio packet that starts before the segment still
     * plays into it). */
    guint64 cstart = GST_CLOCK_TIME_NONE, cstop;
    // An end of NONE means open-ended to the clip. With a segment from 10 s, a buffer at 9.99 s
    // without a duration is in and cut to 10 s, while one that lasts 5 ms ends before the segment
    // and is out.
    GstClockTime end = GST_BUFFER_DURATION_IS_VALID (buf) ?
        pts + GST_BUFFER_DURATION (buf) : GST_CLOCK_TIME_NONE;
    bool in = seg && GST_CLOCK_TIME_IS_VALID (pts) &&
        gst_segment_clip (seg, GST_FORMAT_TIME, pts, end, &cstart, &cstop);
    log.in_segment.push_back (in);
    // Uses the clipped start: with start 10 s and time 4 s, a buffer at 9.98 s that lasts 40 ms is
    // shown from 4 s, not from 3.98 s.
    log.shown_from.push_back (in ? gst_segment_to_stream_time (seg,
            GST_FORMAT_TIME, cstart) : GST_CLOCK_TIME_NONE);
    /* A buffer that arrives after its time on the pipeline's clock is
     * late (a synced sink would render it late). */
    if (self->sync_ && GST_CLOCK_TIME_IS_VALID (rt)) {
      GstElement *pipe = self->pipeline_;
      GstState state, pending;
      GST_OBJECT_LOCK (pipe);
      state = GST_STATE (pipe);
      pending = GST_STATE_PENDING (pipe);
      GstClockTime base = GST_ELEMENT_CAST (pipe)->base_time;
      // Takes a reference because the pipeline may let go of its clock once the object lock is
      // released.
      GstClock *clock = GST_ELEMENT_CLOCK (pipe) ?
          (GstClock *) gst_object_ref (GST_ELEMENT_CLOCK (pipe)) : NULL;
      GST_OBJECT_UNLOCK (pipe);
      // The base time fits the clock only in a settled PLAYING, so buffers that arrive during a
      // state change are not judged.
      if (clock && state == GST_STATE_PLAYING && pending == GST_STATE_VOID_PENDING) {
        GstClockTime now = gst_clock_get_time (clock);
        // Clock time less base time is the running time now. With rt 1.000 s and 20 ms of slack, a
        // buffer at 1.030 s is late and one at 1.010 s is not. The first test keeps the unsigned
        // subtraction from wrapping round.
        if (now > base && now - base > rt + timing_slack ()) {
          log.late++;
          if (g_getenv ("VANTREL_TEST_VERBOSE"))
            g_printerr ("late: %s buffer %zu rt %" GST_TIME_FORMAT " now %"
                GST_TIME_FORMAT "\n", log.ghost_name.c_str (), log.pts.size (),
                GST_TIME_ARGS (rt), GST_TIME_ARGS (now - base));
        }
      }
      if (clock)
        gst_object_unref (clock);
    }
    return GST_PAD_PROBE_OK;
  }

  GstEvent *ev = GST_PAD_PROBE_INFO_EVENT (info);
  switch (GST_EVENT_TYPE (ev)) {
    case GST_EVENT_STREAM_START: log.stream_starts++; break;
    case GST_EVENT_CAPS: log.caps_events++; break;
    case GST_EVENT_EOS: log.eos++; break;
    case GST_EVENT_FLUSH_START: log.flush_start++; break;
    case GST_EVENT_GAP: log.gaps++; break;
    case GST_EVENT_INSTANT_RATE_CHANGE: log.instant_rate_changes++; break;
    case GST_EVENT_FLUSH_STOP:
      log.flush_stop++;
      // The index of the first buffer after this flush, where first_rendered () and rendered ()
      // begin to look.
      log.after_flush = log.pts.size ();
      break;
    case GST_EVENT_SEGMENT: {
      GstSegment seg;
      // Copied, since the event keeps its own segment. The copy stays in force, even across a
      // flush, until the next SEGMENT event replaces it.
      gst_event_copy_segment (ev, &seg);
      log.segments.push_back (seg);
      self->segment_now_[name] = seg;
      break;
    }
    default: break;
  }
  return GST_PAD_PROBE_OK;
}

bool
Player::set_state (GstState state, GstClockTime timeout)
{
  // The bus is drained after a failure as well as after the wait, so that errors posted on the way
  // are kept for wait_error ().
  GstStateChangeReturn ret = gst_element_set_state (pipeline_, state);
  if (ret == GST_STATE_CHANGE_FAILURE) {
    drain_bus ();
    return false;
  }
  /* Under the sanitizers everything is slower. */
  ret = gst_element_get_state (pipeline_, NULL, NULL,
      timeout * (GstClockTime) sanitizer_factor ());
  drain_bus ();
  if (ret == GST_STATE_CHANGE_ASYNC) {
    /* Still on its way: something waits that should not; where, the
     * stacks tell. */
    fprintf (stderr, "set_state: %s not reached in %s; the stacks:\n",
        gst_element_state_get_name (state), ts (timeout * sanitizer_factor ()).c_str ());
    dump_all_stacks ();
  }
  // NO_PREROLL is what live sources return in PAUSED, and counts as reached.
  return ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL;
}

// Borrows msg: the callers drop their own reference afterwards. An error is entered in three
// vectors at once, so the same index in errors_, error_sources_ and error_debugs_ means the same
// error.
void
Player::handle_message (GstMessage *msg)
{
  switch (GST_MESSAGE_TYPE (msg)) {
    case GST_MESSAGE_ERROR: {
      GError *e = NULL;
      gchar *debug = NULL;
      gst_message_parse_error (msg, &e, &debug);
      errors_.push_back (e);
      error_sources_.push_back (GST_MESSAGE_SRC_NAME (msg));
      error_debugs_.push_back (debug ? debug : "");
      g_free (debug);
      // An additional reference, which passes to the caller of wait_error () or is dropped by the
      // destructor.
      unclaimed_errors_.push_back (gst_message_ref (msg));
      break;
    }
    case GST_MESSAGE_EOS: eos_messages_++; break;
    case GST_MESSAGE_STREAM_START: stream_start_messages_++; break;
    default: break;
  }
}

void
Player::drain_bus ()
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  GstMessage *msg;
  while ((msg = gst_bus_pop (bus))) {
    handle_message (msg);
    gst_message_unref (msg);
  }
  gst_object_unref (bus);
}

bool
Player::wait_eos (GstClockTime timeout)
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  // Nanoseconds to microseconds: 30 s is 30000000000 ns, which gives 30000000 us before the
  // factor.
  gint64 deadline = g_get_monotonic_time () +
      (gint64) (timeout / 1000) * sanitizer_factor ();
  // An EOS that drain_bus () or wait_error () already took off the bus is counted but not
  // consumed, and satisfies this call without a wait.
  bool ok = eos_messages_ > eos_consumed_;
  while (!ok && g_get_monotonic_time () < deadline) {
    // Short slices bring the loop back to its deadline check, so the wait overruns by about 50 ms
    // at most.
    GstMessage *msg = gst_bus_timed_pop (bus, 50 * GST_MSECOND);
    if (!msg)
      continue;
    handle_message (msg);
    // Read before the unref, which may free the message.
    GstMessageType t = GST_MESSAGE_TYPE (msg);
    gst_message_unref (msg);
    if (t == GST_MESSAGE_EOS)
      ok = true;
    else if (t == GST_MESSAGE_ERROR)
      break;
  }
  gst_object_unref (bus);
  // Consumes what has been counted so far, not a single EOS: if two were drained before, this one
  // call uses up both.
  if (ok)
    eos_consumed_ = eos_messages_;
  return ok;
}

GstMessage *
Player::wait_error (GstClockTime timeout)
{
  GstBus *bus = gst_element_get_bus (pipeline_);
  gint64 deadline = g_get_monotonic_time () +
      (gint64) (timeout / 1000) * sanitizer_factor ();
  // Other messages met while waiting still go through handle_message (), so an EOS seen here is
  // left for wait_eos ().
  while (unclaimed_errors_.empty () && g_get_monotonic_time () < deadline) {
    GstMessage *msg = gst_bus_timed_pop (bus, 50 * GST_MSECOND);
    if (msg) {
      handle_message (msg);
      gst_message_unref (msg);
    }
  }
  gst_object_unref (bus);
  if (unclaimed_errors_.empty ())
    return NULL;
  // The oldest error is given out first, and its reference moves from the vector to the caller.
  GstMessage *msg = unclaimed_errors_.front ();
  unclaimed_errors_.erase (unclaimed_errors_.begin ());
  return msg;
}

GstClockTime
Player::first_rendered (size_t pad_index)
{
  // Works on a copy, so the pad may go on logging meanwhile. An index past the last pad gives an
  // empty log and thus NONE.
  PadLog l = log (pad_index);
  for (size_t i = l.after_flush; i < l.pts.size (); i++)
    if (l.in_segment[i])
      return l.shown_from[i];
  return GST_CLOCK_TIME_NONE;
}

std::vector<GstClockTime>
Player::rendered (size_t pad_index)
{
  PadLog l = log (pad_index);
  std::vector<GstClockTime> r;
  for (size_t i = l.after_flush; i < l.pts.size (); i++)
    if (l.in_segment[i])
      r.push_back (l.shown_from[i]);
  return r;
}

std::vector<std::string>
Player::pad_names ()
{
  std::lock_guard<std::mutex> g (lock_);
  return order_;
}

size_t
Player::n_pads ()
{
  std::lock_guard<std::mutex> g (lock_);
  return order_.size ();
}

// Returns a copy taken under the lock. An unknown name is not an error: the map creates an empty
// log for it.
PadLog
Player::log (const std::string &ghost_name)
{
  std::lock_guard<std::mutex> g (lock_);
  return logs_[ghost_name];
}

// The index follows the order in which pads were added, and removing a pad moves the later ones
// down.
PadLog
Player::log (size_t index)
{
  std::string name;
  {
    std::lock_guard<std::mutex> g (lock_);
    if (index >= order_.size ())
      return PadLog ();
    name = order_[index];
  }
  // Called with the lock released, because the other overload takes it and std::mutex cannot be
  // locked twice by one thread.
  return log (name);
}

// Starts the counts afresh but keeps the collected errors, the pad counters and the current
// segments. Messages still on the bus are not dropped, so an old EOS there would count later;
// drain_bus () beforehand prevents that.
void
Player::clear_logs ()
{
  std::lock_guard<std::mutex> g (lock_);
  eos_messages_ = 0;
  eos_consumed_ = 0;
  stream_start_messages_ = 0;
  for (auto &kv : logs_) {
    // The name is entered only when a pad is added, so it has to be carried over the reset.
    std::string name = kv.second.ghost_name;
    kv.second = PadLog ();
    kv.second.ghost_name = name;
  }
}

}  // namespace vt
