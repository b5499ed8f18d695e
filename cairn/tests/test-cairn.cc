/* Tests of libcairn: index loading, lookups and stop-recording callbacks.
 *
 * Every test gets its own CAIRN_ROOT below a fresh temporary directory.
 * Warnings of the "cairn" log domain are captured (not printed, never
 * fatal); a test that does not take the warnings it expects fails. */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cairn.h"

using namespace std::chrono_literals;

namespace {

/* ---- captured log messages ---------------------------------------------- */

std::mutex log_mutex;
// Guarded by log_mutex, because the library may log from its own threads while a test thread is
// taking the warnings. Messages stay here until TakeWarnings moves them out.
std::vector<std::string> log_captured;

// GLib marks a field with a negative length as NUL-terminated. Otherwise the value is exactly that
// many bytes with no promise of a terminator, so the length must go to the string constructor.
std::string
FieldString (const GLogField & field)
{
  const char *value = static_cast<const char *> (field.value);
  return field.length < 0 ? std::string (value) :
      std::string (value, field.length);
}

// Scans the fields by key because their order is not fixed. A message without a GLIB_DOMAIN field
// leaves domain empty and so goes to the default writer, as do cairn messages below warning level.
// Captured messages are reported as handled and never reach the terminal.
GLogWriterOutput
TestLogWriter (GLogLevelFlags level, const GLogField * fields, gsize n_fields,
    gpointer)
{
  std::string domain, message;

  for (gsize i = 0; i < n_fields; i++) {
    if (strcmp (fields[i].key, "GLIB_DOMAIN") == 0)
      domain = FieldString (fields[i]);
    else if (strcmp (fields[i].key, "MESSAGE") == 0)
      message = FieldString (fields[i]);
  }

  if (domain == "cairn" &&
      (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_CRITICAL))) {
    std::lock_guard<std::mutex> lock (log_mutex);
    log_captured.push_back (message);
    return G_LOG_WRITER_HANDLED;
  }
  return g_log_writer_default (level, fields, n_fields, nullptr);
}

// Hands over the captured warnings and empties the shared list in one locked step, so each warning
// is returned by exactly one call. A warning logged during the call lands either in this result or
// in the next one.
std::vector<std::string>
TakeWarnings ()
{
  std::lock_guard<std::mutex> lock (log_mutex);
  std::vector<std::string> taken;
  taken.swap (log_captured);
  return taken;
}

/* ---- times and index files ---------------------------------------------- */

constexpr gint64 kSec = G_USEC_PER_SEC;
/* 2011-03-13T07:06:40Z, in microseconds. */
constexpr gint64 kT0 = G_GINT64_CONSTANT (1300000000) * kSec;

// Formats the whole seconds through GDateTime and appends the microseconds itself, padded to six
// digits: kT0 + 500000 gives "2011-03-13T07:06:40.500000Z". The time must not be negative, since
// the remainder would then put a minus sign into the fraction.
std::string
Iso (gint64 usec)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (usec / kSec);
  char *date = g_date_time_format (dt, "%Y-%m-%dT%H:%M:%S");
  char frac[16];

  g_snprintf (frac, sizeof (frac), ".%06dZ", (int) (usec % kSec));
  std::string result = std::string (date) + frac;
  g_free (date);
  g_date_time_unref (dt);
  return result;
}

// Splits by division and remainder: kT0 + 6 * kSec - 1 becomes 1300000005 s and 999999 us. The
// seconds are narrowed to 32 bits, so times have to stay below early 2038, and negative times
// would give a negative microsecond part.
CairnTime
ToCairnTime (gint64 usec)
{
  return CairnTime { (gint32) (usec / kSec), (gint32) (usec % kSec) };
}

gint64
FromCairnTime (const CairnTime & t)
{
  return (gint64) t.tv_sec * kSec + t.tv_usec;
}

// What a test expects of one block, kept apart from the library's own structures so that results
// can be compared with it. The interval is half open: stop itself no longer belongs to the block.
struct Block
{
  std::string id;
  /* Absolute, microseconds. */
  gint64 start;
  gint64 stop;
};

// Passed as rec_start to make Ini leave out the start key. It must never reach Iso, which cannot
// format negative times.
constexpr gint64 kNoStart = G_MININT64;

// Writes the blocks in the order given, without sorting, so a test can choose a file order that
// differs from time order. Nothing is validated, which lets tests build indexes that break the
// rules.
std::string
Ini (gint64 rec_start, const std::vector<Block> & blocks,
    const std::string & recording_extra = "")
{
  std::string ini = "[recording]\n";
  if (rec_start != kNoStart)
    ini += "start=" + Iso (rec_start) + "\n";
  // The extra lines must come before the first block group: a key file assigns each key to the
  // group header above it, so "stopped=true" added any later would belong to a block.
  ini += recording_extra;
  for (const Block & b : blocks) {
    ini += "\n[block " + b.id + "]\n";
    ini += "start=" + Iso (b.start) + "\n";
    ini += "stop=" + Iso (b.stop) + "\n";
    // The prefix is relative to the recording's directory and ends in the block id. The lookup
    // tests rely on this when they compare the absolute filename with
    // <root>/<disk>/<rec>/blocks/<id>.
    ini += "file=blocks/" + b.id + "\n";
  }
  return ini;
}

/* The recording most lookup tests use, written out of time order:
 *   a [T0, T0+6s)  b [T0+6s, T0+12s)  gap  c [T0+20s, T0+30.5s)
 * and the recording starts 2 s before its first block. */
const std::vector<Block> kThreeBlocks = {
  { "c", kT0 + 20 * kSec, kT0 + 30 * kSec + 500000 },
  { "a", kT0, kT0 + 6 * kSec },
  { "b", kT0 + 6 * kSec, kT0 + 12 * kSec },
};
// The 2 s lead makes relative and absolute times differ visibly: relative 8 s is T0+6s, the start
// of b, while 8 s counted from the first block would fall in the middle of b.
constexpr gint64 kThreeBlocksStart = kT0 - 2 * kSec;

// Linux lists one directory per live thread under /proc/self/task, and the iterator leaves out "."
// and "..". The count includes the calling thread, so a process with no other threads gives 1.
int
ThreadCount ()
{
  int n = 0;
  for (const auto & e : std::filesystem::directory_iterator ("/proc/self/task")) {
    (void) e;
    n++;
  }
  return n;
}

/* Waits (bounded) until the process has n threads. */
bool
WaitThreadCount (int n, std::chrono::milliseconds limit = 3s)
{
  auto end = std::chrono::steady_clock::now () + limit;
  // Polls, because a library thread may still be on its way out when the call that ended it has
  // returned. The count is read again after each sleep before the deadline is looked at, so a
  // change during the last sleep still counts.
  while (ThreadCount () != n) {
    if (std::chrono::steady_clock::now () > end)
      return false;
    std::this_thread::sleep_for (5ms);
  }
  return true;
}

// Gives each test its own root directory and checks its warnings. SetUp points CAIRN_ROOT at the
// new root before the test body runs, WriteIndex fills it, and TearDown fails the test for every
// warning that ExpectOneWarning or TakeWarnings has not consumed.
class CairnTest : public ::testing::Test
{
protected:
  // A failed ASSERT here makes gtest skip the test body but still run TearDown. The root is a
  // subdirectory of the temporary directory, so a test can also place files beside the root and
  // have them cleaned up.
  void SetUp () override
  {
    char *base = g_dir_make_tmp ("cairn-test-XXXXXX", nullptr);
    ASSERT_NE (base, nullptr);
    base_ = base;
    g_free (base);
    root_ = base_ + "/root";
    ASSERT_EQ (g_mkdir_with_parents (root_.c_str (), 0755), 0);
    g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
    // Drops anything logged between the previous TearDown and this point, such as by a library
    // thread that was still finishing, so that it is not blamed on this test.
    TakeWarnings ();
  }

  void TearDown () override
  {
    // ADD_FAILURE is not fatal, so the variable is unset and the directory removed even when
    // warnings are reported. The error_code overload keeps a failed removal from throwing.
    for (const std::string & w : TakeWarnings ())
      ADD_FAILURE () << "unexpected warning: " << w;
    g_unsetenv ("CAIRN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all (base_, ec);
  }

  /* Writes <root>/<disk>/<rec>/recording.ini; returns its path. */
  std::string WriteIndex (const std::string & disk, const std::string & rec,
      const std::string & content)
  {
    // Both names are pasted in unchecked: "x/y" creates nested directories and "." collapses into
    // the parent. InvalidIdsAreRejected uses this to place indexes where a plain path join would
    // find them.
    std::string dir = root_ + "/" + disk + "/" + rec;
    EXPECT_EQ (g_mkdir_with_parents (dir.c_str (), 0755), 0);
    std::string path = dir + "/recording.ini";
    // g_file_set_contents writes a temporary file and renames it over the target, so a reader sees
    // the old or the new index but no half-written one.
    EXPECT_TRUE (g_file_set_contents (path.c_str (), content.data (),
            content.size (), nullptr));
    return path;
  }

  /* Exactly one warning was logged, and it contains every part. */
  void ExpectOneWarning (const std::vector<std::string> & parts)
  {
    // Taking the warnings also consumes them, which keeps TearDown from reporting the expected
    // one. The size check is fatal because the loop below reads warnings[0].
    std::vector<std::string> warnings = TakeWarnings ();
    ASSERT_EQ (warnings.size (), 1u);
    for (const std::string & part : parts)
      EXPECT_NE (warnings[0].find (part), std::string::npos)
          << "'" << part << "' not in: " << warnings[0];
  }

  std::string base_;
  std::string root_;
};

/* ---- stop-callback bookkeeping ------------------------------------------ */

struct Recorder
{
  // Guards every field below. Callbacks arrive on library threads, so a test may read reasons,
  // threads or entry only under this lock or after a Wait call has shown that the write is done.
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int destroys = 0;
  std::vector<std::string> reasons;
  std::vector<std::thread::id> threads;
  CairnRecordingEntry *entry = nullptr;

  // Count, reason and thread id change under one lock, so calls equals the size of both vectors
  // whenever the lock is free. After WaitCalls (1) returns true, reasons[0] and threads[0]
  // therefore exist. The reason is copied into a string and stays readable after the callback has
  // returned.
  static void Callback (CairnRecordingEntry * entry, const char *reason,
      gpointer data)
  {
    Recorder *r = static_cast<Recorder *> (data);
    std::lock_guard<std::mutex> lock (r->m);
    r->calls++;
    r->reasons.push_back (reason);
    r->threads.push_back (std::this_thread::get_id ());
    r->entry = entry;
    r->cv.notify_all ();
  }

  static void Destroy (gpointer data)
  {
    Recorder *r = static_cast<Recorder *> (data);
    std::lock_guard<std::mutex> lock (r->m);
    r->destroys++;
    // Notified with the lock still held: a test waiting in WaitDestroys cannot return, and let a
    // Recorder on its stack go out of scope, before this call is through with the condition
    // variable.
    r->cv.notify_all ();
  }

  // The condition is "at least n", and calls made before the wait count too. A true result thus
  // does not rule out extra calls; tests that need an exact number check Calls () afterwards.
  // False means that the limit ran out.
  bool WaitCalls (int n, std::chrono::milliseconds limit = 5s)
  {
    std::unique_lock<std::mutex> lock (m);
    return cv.wait_for (lock, limit, [&] { return calls >= n; });
  }

  bool WaitDestroys (int n, std::chrono::milliseconds limit = 5s)
  {
    std::unique_lock<std::mutex> lock (m);
    return cv.wait_for (lock, limit, [&] { return destroys >= n; });
  }

  int Calls ()
  {
    std::lock_guard<std::mutex> lock (m);
    return calls;
  }

  int Destroys ()
  {
    std::lock_guard<std::mutex> lock (m);
    return destroys;
  }
};

// The library gets a bare pointer to r as user data, so r has to stay alive until Destroy has run
// for this registration. Returns the handle needed for removing it.
guint
Register (CairnRecordingEntry * entry, Recorder & r)
{
  return cairn_add_recording_entry_stop_recording_callback (entry,
      Recorder::Callback, &r, Recorder::Destroy);
}

/* Aborts the test binary when the guarded scope does not end in time: a
 * deadlock must fail the run, not hang it. */
class Watchdog
{
public:
  // The time limit runs from construction, on a separate thread, because the guarded thread may be
  // the one that is stuck. The predicate covers a scope that ends before the thread has begun to
  // wait: done_ is then already true and the wait returns at once.
  Watchdog (const char *what, std::chrono::seconds limit)
      : thread_ ([this, what, limit] {
          std::unique_lock<std::mutex> lock (m_);
          if (!cv_.wait_for (lock, limit, [this] { return done_; })) {
            fprintf (stderr, "watchdog: %s did not return in time\n", what);
            // A thread blocked in a deadlock cannot be unwound from outside, so ending the process
            // is the only way to get a result.
            std::abort ();
          }
        })
  {
  }

  // done_ is set under the lock so that the wake-up cannot slip in between the thread's check and
  // its wait. The join must come last, since the thread uses the mutex and condition variable that
  // are destroyed right after.
  ~Watchdog ()
  {
    {
      std::lock_guard<std::mutex> lock (m_);
      done_ = true;
    }
    cv_.notify_all ();
    thread_.join ();
  }

private:
  std::mutex m_;
  std::condition_variable cv_;
  bool done_ = false;
  // Must stay the last member. Members are initialized in declaration order and the thread starts
  // running at once, so the mutex, condition variable and flag it uses have to exist by then.
  std::thread thread_;
};

/* ---- lookups ------------------------------------------------------------ */

TEST_F (CairnTest, LookupTable)
{
  WriteIndex ("d0", "rec", Ini (kThreeBlocksStart, kThreeBlocks));
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  // The start comes from the [recording] group, 2 s before block a. The stop is the latest block
  // stop, that of c, which happens to be written first in the file.
  EXPECT_EQ (FromCairnTime ({ entry->start_sec, entry->start_usec }),
      kThreeBlocksStart);
  EXPECT_EQ (FromCairnTime ({ entry->stop_sec, entry->stop_usec }),
      kT0 + 30 * kSec + 500000);

  struct Row
  {
    const char *what;
    bool relative;
    gint64 abs_from_t0;         /* microseconds, absolute lookups */
    guint64 rel_ns;             /* nanoseconds, relative lookups */
    const char *id;             /* expected block, nullptr for none */
  };
  // Relative rows count from the recording start at T0-2s. 32500000000 ns is T0+30.5s, exactly the
  // stop of c, so nothing is found, while one nanosecond less must still give c and may not be
  // rounded up. The largest value checks that adding it to the start does not wrap round to an
  // early time.
  const Row rows[] = {
    { "inside the first block", false, 3 * kSec, 0, "a" },
    { "last microsecond of a block", false, 6 * kSec - 1, 0, "a" },
    { "shared boundary: the later block", false, 6 * kSec, 0, "b" },
    { "stop of the block before a gap", false, 12 * kSec, 0, "c" },
    { "inside a gap", false, 15 * kSec, 0, "c" },
    { "start of the block after a gap", false, 20 * kSec, 0, "c" },
    { "before the first block", false, -100 * kSec, 0, "a" },
    { "the epoch", false, -kT0, 0, "a" },
    { "last microsecond of the last block", false, 30 * kSec + 499999, 0,
        "c" },
    { "exactly the last stop", false, 30 * kSec + 500000, 0, nullptr },
    { "after the last block", false, 1000 * kSec, 0, nullptr },
    { "relative 0: recording start, before the first block", true, 0, 0,
        "a" },
    { "relative, at a shared boundary", true, 0, 8000000000ull, "b" },
    { "relative, last nanosecond", true, 0, 32500000000ull - 1, "c" },
    { "relative, exactly the stop", true, 0, 32500000000ull, nullptr },
    { "relative, largest value", true, 0, G_MAXUINT64, nullptr },
  };

  for (const Row & row : rows) {
    SCOPED_TRACE (row.what);
    CairnBlockIter *iter;
    if (row.relative) {
      iter = cairn_recording_block_iter_new_by_relative_time (entry,
          row.rel_ns);
    } else {
      CairnTime t = ToCairnTime (kT0 + row.abs_from_t0);
      iter = cairn_recording_block_iter_new_by_absolute_time (entry, &t);
    }

    if (row.id == nullptr) {
      // Not fatal, so an iterator returned by mistake is still freed. In the expected case the
      // free call below gets a null iterator, which it has to accept.
      EXPECT_EQ (iter, nullptr);
      cairn_recording_block_iter_free (entry, iter);
      continue;
    }
    ASSERT_NE (iter, nullptr);

    // Preset to a value no block can have, so a call that leaves the index unwritten fails the
    // comparison below.
    guint index = G_MAXUINT;
    char *id = cairn_recording_block_iter_block_id (entry, iter, &index);
    ASSERT_NE (id, nullptr);
    EXPECT_STREQ (id, row.id);
    // Indexes follow time order and not file order: a is 0, b is 1 and c is 2, even though c comes
    // first in the index.
    EXPECT_EQ (index, (guint) (row.id[0] - 'a'));

    const Block *expected = nullptr;
    for (const Block & b : kThreeBlocks)
      if (b.id == row.id)
        expected = &b;
    CairnTime start, stop;
    EXPECT_TRUE (cairn_get_recording_block_times (entry, id, &start, &stop));
    EXPECT_EQ (FromCairnTime (start), expected->start);
    EXPECT_EQ (FromCairnTime (stop), expected->stop);

    char *prefix = cairn_get_recording_block_filename (entry, id);
    EXPECT_EQ (std::string (prefix ? prefix : ""),
        root_ + "/d0/rec/blocks/" + row.id);

    g_free (prefix);
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
  }

  /* Unknown block ids. */
  CairnTime start = { 1, 1 }, stop = { 1, 1 };
  // The outputs were preset to 1, so the zeros below show that a failed lookup clears both times
  // and does not leave the old values in place.
  EXPECT_FALSE (cairn_get_recording_block_times (entry, "zz", &start, &stop));
  EXPECT_EQ (start.tv_sec, 0);
  EXPECT_EQ (start.tv_usec, 0);
  EXPECT_EQ (stop.tv_sec, 0);
  EXPECT_EQ (stop.tv_usec, 0);
  EXPECT_EQ (cairn_get_recording_block_filename (entry, "zz"), nullptr);
  // "block a" is the name of the group in the file. Only the bare id after the prefix identifies a
  // block.
  EXPECT_EQ (cairn_get_recording_block_filename (entry, "block a"), nullptr);

  g_object_unref (entry);
}

/* Many blocks with random lengths and gaps, written in reverse order;
 * lookups at random times and at every kind of boundary must agree with a
 * plain scan. */
TEST_F (CairnTest, LookupAgreesWithScanOnManyBlocks)
{
  // A fixed seed makes each run use the same blocks and queries, so a failure can be repeated.
  GRand *rand = g_rand_new_with_seed (1234);
  std::vector<Block> blocks;
  gint64 t = kT0;
  // t is the stop of the block before, so blocks never overlap. About one round in three adds a
  // gap of up to 5 s; in the others the block starts exactly where the last one stopped, which
  // gives many shared boundaries. When the loop ends, t is the last stop.
  for (int i = 0; i < 1000; i++) {
    if (g_rand_int_range (rand, 0, 3) == 0)
      t += g_rand_int_range (rand, 1, 5 * kSec);
    gint64 len = g_rand_int_range (rand, 1, 10 * kSec);
    blocks.push_back ({ "b" + std::to_string (i), t, t + len });
    t += len;
  }
  std::vector<Block> reversed (blocks.rbegin (), blocks.rend ());
  WriteIndex ("d0", "rec", Ini (kT0, reversed));
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  for (int q = 0; q < 4000; q++) {
    const Block & b = blocks[g_rand_int_range (rand, 0, blocks.size ())];
    gint64 when;
    // Cycles through a start, a stop, the last microsecond of a block, and a mixed case. The mixed
    // case is either the microsecond before a start or a random time from 10 s before kT0 to 10 s
    // after the last stop, so both ends are overrun too.
    switch (q % 4) {
      case 0: when = b.start; break;
      case 1: when = b.stop; break;
      case 2: when = b.stop - 1; break;
      default: when = g_rand_int_range (rand, 0, 2) ?
            kT0 + (gint64) (g_rand_double (rand) * (t - kT0 + 20 * kSec)) -
            10 * kSec : b.start - 1;
    }

    // The vector is in time order, so the first block that stops after the time is the answer.
    // This also covers times in gaps and before the first block. No match means the time is at or
    // past the last stop.
    const Block *expected = nullptr;
    for (const Block & c : blocks) {
      if (c.stop > when) {
        expected = &c;
        break;
      }
    }

    CairnTime at = ToCairnTime (when);
    CairnBlockIter *iter =
        cairn_recording_block_iter_new_by_absolute_time (entry, &at);
    char *id = iter ? cairn_recording_block_iter_block_id (entry, iter,
        nullptr) : nullptr;
    // Fatal, so that one wrong rule in the lookup does not produce thousands of failures. "(none)"
    // stands for no block on both sides, which compares the missing cases as well.
    ASSERT_EQ (std::string (id ? id : "(none)"),
        expected ? expected->id : "(none)") << "at " << when;
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
  }

  g_rand_free (rand);
  g_object_unref (entry);
}

// Walks from the first block past the last one, although the file lists c first. Stepping off c
// returns false but still moves the iterator, so afterwards it has no block and its index is 3,
// the number of blocks.
TEST_F (CairnTest, IterationWalksBlocksInTimeOrder)
{
  WriteIndex ("d0", "rec", Ini (kThreeBlocksStart, kThreeBlocks));
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  // Relative time 0 is 2 s before block a, and a time before the first block gives the first
  // block.
  CairnBlockIter *iter =
      cairn_recording_block_iter_new_by_relative_time (entry, 0);
  ASSERT_NE (iter, nullptr);

  const char *ids[] = { "a", "b", "c" };
  for (guint i = 0; i < 3; i++) {
    SCOPED_TRACE (ids[i]);
    guint index = G_MAXUINT;
    char *id = cairn_recording_block_iter_block_id (entry, iter, &index);
    EXPECT_STREQ (id, ids[i]);
    EXPECT_EQ (index, i);
    g_free (id);
    EXPECT_EQ (cairn_recording_block_iter_is_last (entry, iter), i == 2);
    EXPECT_EQ (cairn_recording_block_iter_next (entry, iter), i != 2);
  }

  /* Past the end: no block, not the last, and it stays there. */
  for (int round = 0; round < 2; round++) {
    guint index = G_MAXUINT;
    EXPECT_EQ (cairn_recording_block_iter_block_id (entry, iter, &index),
        nullptr);
    EXPECT_EQ (index, 3u);
    EXPECT_FALSE (cairn_recording_block_iter_is_last (entry, iter));
    EXPECT_FALSE (cairn_recording_block_iter_next (entry, iter));
  }
  cairn_recording_block_iter_free (entry, iter);

  g_object_unref (entry);
}

// Checks that an explicit recording start wins and that the earliest block start is used
// otherwise. The later block y is written first, so taking the start or stop from file order would
// fail. Its stop ends in 999999 us to show that no microseconds are lost.
TEST_F (CairnTest, RecordingStartAndStop)
{
  struct Case
  {
    const char *what;
    gint64 rec_start;
    std::string extra;
    gint64 expected_start;
  };
  const Case cases[] = {
    { "recording start before the first block", kT0 - 7, "", kT0 - 7 },
    { "recording start equal to the first block", kT0 + 1, "", kT0 + 1 },
    { "no recording start: the first block's", kNoStart, "", kT0 + 1 },
    { "a stopped recording loads", kT0 + 1, "stopped=true\n", kT0 + 1 },
  };

  int n = 0;
  for (const Case & c : cases) {
    SCOPED_TRACE (c.what);
    std::string rec = "rec" + std::to_string (n++);
    WriteIndex ("d0", rec, Ini (c.rec_start, {
                { "y", kT0 + 10 * kSec, kT0 + 20 * kSec + 999999 },
                { "x", kT0 + 1, kT0 + 10 * kSec } }, c.extra));
    CairnRecordingEntry *entry = cairn_get_recording (rec.c_str (), "d0");
    ASSERT_NE (entry, nullptr);
    EXPECT_EQ (FromCairnTime ({ entry->start_sec, entry->start_usec }),
        c.expected_start);
    EXPECT_EQ (FromCairnTime ({ entry->stop_sec, entry->stop_usec }),
        kT0 + 20 * kSec + 999999);
    g_object_unref (entry);
  }
}

/* Block prefixes are absolute even when CAIRN_ROOT is relative. */
TEST_F (CairnTest, PrefixIsAbsoluteWithRelativeRoot)
{
  WriteIndex ("d0", "rec", Ini (kT0, { { "a", kT0, kT0 + kSec } }));

  // The expected path is built from the directory the process reports and not from base_, which
  // could be spelled differently if the temporary directory is reached through a symbolic link.
  char *old_cwd = g_get_current_dir ();
  ASSERT_EQ (chdir (base_.c_str ()), 0);
  char *cwd = g_get_current_dir ();
  g_setenv ("CAIRN_ROOT", "root", TRUE);

  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  // Restored before the first fatal check that follows, so a failure does not leave later tests in
  // a directory that TearDown removes. It also means that the filename is asked for from another
  // directory, so the prefix must already have been made absolute on loading.
  EXPECT_EQ (chdir (old_cwd), 0);
  ASSERT_NE (entry, nullptr);

  char *prefix = cairn_get_recording_block_filename (entry, "a");
  EXPECT_EQ (std::string (prefix ? prefix : ""),
      std::string (cwd) + "/root/d0/rec/blocks/a");

  g_free (prefix);
  g_free (cwd);
  g_free (old_cwd);
  g_object_unref (entry);
}

/* ---- invalid input ------------------------------------------------------ */

TEST_F (CairnTest, InvalidIndexIsNoSuchRecording)
{
  const std::string good_a = "[block a]\nstart=" + Iso (kT0) + "\nstop=" +
      Iso (kT0 + 6 * kSec) + "\nfile=blocks/a\n";
  // Builds one block with free choice of each value, so a case can spoil one field and keep the
  // other two valid.
  auto block = [] (const std::string & start, const std::string & stop,
      const std::string & file) {
    return "[block a]\nstart=" + start + "\nstop=" + stop + "\nfile=" + file +
        "\n";
  };
  const std::string s = Iso (kT0), e = Iso (kT0 + 6 * kSec);

  struct Case
  {
    const char *what;
    std::string content;        /* "<dir>": recording.ini is a directory */
    std::string why;
  };
  // For overlaps, a runs to T0+6s and b starts at T0+5s. Blocks that only touch, as a and b do in
  // kThreeBlocks, are valid. The late recording start is off by just one microsecond, and an equal
  // start is accepted in RecordingStartAndStop.
  const Case cases[] = {
    { "unreadable", "<dir>", "Cannot read" },
    { "not a key file", "this is not a key file\n", "not a key file" },
    { "unterminated group", "[block a\nstart=x\n", "not a key file" },
    { "unparsable time", block ("yesterday", e, "blocks/a"),
        "start=yesterday is not an ISO 8601 time" },
    { "time without a zone", block ("2011-03-13T07:06:40.000000", e,
            "blocks/a"), "not an ISO 8601 time" },
    { "time after 2262", block (s, "2262-04-12T00:00:00.000000Z",
            "blocks/a"), "outside" },
    { "time before 1970", block ("1969-12-31T23:59:59.000000Z", e,
            "blocks/a"), "outside" },
    { "stop before start", block (e, s, "blocks/a"),
        "'a' stops before it starts" },
    { "absolute prefix", block (s, e, "/etc/passwd"), "is absolute" },
    { "prefix climbing out", block (s, e, "../other/blocks/a"),
        "'..' component" },
    { "prefix climbing out midway", block (s, e, "blocks/../../x"),
        "'..' component" },
    { "empty prefix", block (s, e, ""), "empty file prefix" },
    { "missing start", "[block a]\nstop=" + e + "\nfile=blocks/a\n",
        "[block a] start" },
    { "missing stop", "[block a]\nstart=" + s + "\nfile=blocks/a\n",
        "[block a] stop" },
    { "missing file", "[block a]\nstart=" + s + "\nstop=" + e + "\n",
        "[block a] file" },
    { "no blocks", "[recording]\nstart=" + s + "\n", "no blocks" },
    { "overlapping blocks", good_a + "[block b]\nstart=" +
          Iso (kT0 + 5 * kSec) + "\nstop=" + Iso (kT0 + 9 * kSec) +
          "\nfile=blocks/b\n", "'b' starts before block 'a' stops" },
    { "recording starts after its first block", "[recording]\nstart=" +
          Iso (kT0 + 1) + "\n" + good_a, "starts after its first block" },
    { "unparsable recording start", "[recording]\nstart=soon\n" + good_a,
        "[recording] start" },
    { "unparsable stopped flag", "[recording]\nstopped=maybe\n" + good_a,
        "stopped" },
  };

  int n = 0;
  for (const Case & c : cases) {
    SCOPED_TRACE (c.what);
    std::string rec = "bad" + std::to_string (n++);
    std::string path;
    // A directory in place of the index exists but cannot be read as a file. It is the only case
    // that must give CAIRN_ERROR_IO; all content errors give CAIRN_ERROR_INVALID.
    if (c.content == "<dir>") {
      path = root_ + "/d0/" + rec + "/recording.ini";
      ASSERT_EQ (g_mkdir_with_parents (path.c_str (), 0755), 0);
    } else {
      path = WriteIndex ("d0", rec, c.content);
    }

    EXPECT_EQ (cairn_get_recording (rec.c_str (), "d0"), nullptr);
    GError *err = nullptr;
    EXPECT_EQ (cairn_open_recording (rec.c_str (), "d0", &err), nullptr);
    ASSERT_NE (err, nullptr);
    EXPECT_EQ (err->domain, CAIRN_ERROR);
    EXPECT_EQ (err->code, c.content == "<dir>" ? CAIRN_ERROR_IO :
        CAIRN_ERROR_INVALID);
    // The message has to name both the index path and the reason, so that a bad file can be found
    // from the error alone.
    for (const std::string & part : { path, c.why })
      EXPECT_NE (std::string (err->message).find (part), std::string::npos)
          << "'" << part << "' not in: " << err->message;
    g_error_free (err);
  }
}

// The indexes placed below are valid and lie where the bad ids would lead in a plain path join, so
// a missing id check shows up as a recording that loads. A bad id must look the same as a missing
// recording: NOT_FOUND, no warning and a false result from stop.
TEST_F (CairnTest, InvalidIdsAreRejected)
{
  /* Indexes that a careless path join would reach. */
  const std::string ok = Ini (kT0, { { "a", kT0, kT0 + kSec } });
  WriteIndex ("d0", "ok", ok);
  g_mkdir_with_parents ((base_ + "/rec").c_str (), 0755);
  g_file_set_contents ((base_ + "/rec/recording.ini").c_str (), ok.c_str (),
      -1, nullptr);             /* <root>/../rec */
  g_file_set_contents ((root_ + "/recording.ini").c_str (), ok.c_str (), -1,
      nullptr);                 /* <root>/d0/.. */
  g_file_set_contents ((root_ + "/d0/recording.ini").c_str (), ok.c_str (),
      -1, nullptr);             /* <root>/d0/. and <root>/d0/ */
  WriteIndex ("d0", "x/y", ok);
  WriteIndex (".", "rec", ok);  /* <root>/./rec and <root>//rec */
  WriteIndex ("x/y", "rec", ok);

  // One byte more than the longest id that is accepted; the ids of 255 bytes further down must
  // load.
  const std::string long_id (256, 'x');
  struct Case
  {
    const char *recording_id;
    const char *disk_id;
  };
  const Case cases[] = {
    { "x/y", "d0" }, { "..", "d0" }, { ".", "d0" }, { "", "d0" },
    { long_id.c_str (), "d0" }, { nullptr, "d0" },
    { "rec", "x/y" }, { "rec", ".." }, { "rec", "." }, { "rec", "" },
    { "rec", long_id.c_str () },
    { "x/y", nullptr }, { "..", nullptr }, { ".", nullptr },
  };

  for (const Case & c : cases) {
    SCOPED_TRACE (std::string ("recording '") +
        (c.recording_id ? c.recording_id : "(null)") + "' disk '" +
        (c.disk_id ? c.disk_id : "(null)") + "'");
    EXPECT_EQ (cairn_get_recording (c.recording_id, c.disk_id), nullptr);
    GError *err = nullptr;
    EXPECT_EQ (cairn_open_recording (c.recording_id, c.disk_id, &err),
        nullptr);
    EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
    g_clear_error (&err);
    EXPECT_FALSE (cairn_stop_recording (c.recording_id, c.disk_id, "x"));
  }

  /* The longest valid ids work; a missing recording is NOT_FOUND. */
  const std::string id255 (255, 'r'), disk255 (255, 'd');
  WriteIndex (disk255, id255, ok);
  CairnRecordingEntry *entry = cairn_get_recording (id255.c_str (),
      disk255.c_str ());
  EXPECT_NE (entry, nullptr);
  // Accepts a null entry, which matters because the check above is not fatal.
  g_clear_object (&entry);
  // Three ways to miss: an unknown recording on an existing disk, an unknown recording in a search
  // of all disks, and an existing recording asked for on a disk that does not have it.
  for (auto ids : { std::make_pair ("missing", "d0"),
          std::make_pair ("missing", (const char *) nullptr),
          std::make_pair ("ok", "missing") }) {
    GError *err = nullptr;
    EXPECT_EQ (cairn_open_recording (ids.first, ids.second, &err), nullptr);
    EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
    g_clear_error (&err);
  }
}

TEST_F (CairnTest, DiskSearchTakesFirstDiskInNameOrder)
{
  const std::string ini = Ini (kT0, { { "a", kT0, kT0 + kSec } });
  /* d05 to d19 hold the recording, made in an order unrelated to their
   * names, so that directory order is very unlikely to give d05 first.
   * d03 has the recording's directory but no index, d01 other recordings,
   * and "0" is a plain file. */
  for (int i : { 12, 7, 19, 5, 16, 9, 14, 6, 18, 11, 8, 15, 10, 17, 13 }) {
    char disk[8];
    // Two digits with a leading zero make name order equal to number order, so d05 is the first
    // disk with the recording. Without the zero, "d10" would sort before "d5".
    g_snprintf (disk, sizeof (disk), "d%02d", i);
    WriteIndex (disk, "rec", ini);
  }
  // d03 sorts before d05, so a search that accepts a recording directory without an index would
  // stop here. The plain file "0" sorts before all the disks and must be passed over as well.
  ASSERT_EQ (g_mkdir_with_parents ((root_ + "/d03/rec").c_str (), 0755), 0);
  WriteIndex ("d01", "other", ini);
  ASSERT_TRUE (g_file_set_contents ((root_ + "/0").c_str (), "", 0, nullptr));

  CairnRecordingEntry *found = cairn_get_recording ("rec", nullptr);
  ASSERT_NE (found, nullptr);
  char *prefix = cairn_get_recording_block_filename (found, "a");
  EXPECT_EQ (std::string (prefix ? prefix : ""), root_ + "/d05/rec/blocks/a");
  g_free (prefix);

  /* A stop without a disk id reaches the same recording. */
  CairnRecordingEntry *on_d06 = cairn_get_recording ("rec", "d06");
  ASSERT_NE (on_d06, nullptr);
  Recorder r_found, r_d06;
  guint h_d06 = Register (on_d06, r_d06);
  guint h_found = Register (found, r_found);
  // The search must choose d05 again, the disk of found. If this stop also reached d06, r_d06
  // would have "search" as its first reason and two calls in the end.
  ASSERT_TRUE (cairn_stop_recording ("rec", nullptr, "search"));
  ASSERT_TRUE (r_found.WaitCalls (1));
  /* d06 gets its own stop: r_d06's only call is from this one. */
  ASSERT_TRUE (cairn_stop_recording ("rec", "d06", "direct"));
  ASSERT_TRUE (r_d06.WaitCalls (1));
  // Leaves time for a surplus call to arrive, since a call that should not happen cannot be waited
  // for.
  std::this_thread::sleep_for (100ms);
  {
    std::lock_guard<std::mutex> lock (r_d06.m);
    EXPECT_EQ (r_d06.calls, 1);
    EXPECT_EQ (r_d06.reasons[0], "direct");
  }

  cairn_remove_recording_entry_stop_recording_callback (found, h_found);
  cairn_remove_recording_entry_stop_recording_callback (on_d06, h_d06);
  g_object_unref (on_d06);
  g_object_unref (found);
}

/* ---- stop callbacks ----------------------------------------------------- */

TEST_F (CairnTest, StopRunsEachCallbackOnceOnALibraryThread)
{
  // Library threads of an earlier test may still be ending. Without a start from one thread, the
  // count checked at the end would mean nothing.
  ASSERT_TRUE (WaitThreadCount (1));
  WriteIndex ("d0", "rec", Ini (kThreeBlocksStart, kThreeBlocks));
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  Recorder r1, r2;
  guint h1 = Register (entry, r1);
  guint h2 = Register (entry, r2);
  // Handles are never 0 and differ between registrations on one entry, so callers can use 0 for
  // "not registered".
  EXPECT_NE (h1, 0u);
  EXPECT_NE (h2, 0u);
  EXPECT_NE (h1, h2);

  // A true result says that the recording was found, not that the callbacks have finished. They
  // run on another thread, hence the waits before anything is checked.
  ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "shutdown"));
  ASSERT_TRUE (r1.WaitCalls (1));
  ASSERT_TRUE (r2.WaitCalls (1));
  for (Recorder *r : { &r1, &r2 }) {
    std::lock_guard<std::mutex> lock (r->m);
    EXPECT_EQ (r->reasons[0], "shutdown");
    EXPECT_NE (r->threads[0], std::this_thread::get_id ());
    EXPECT_EQ (r->entry, entry);
  }

  /* Every stop runs every callback once more. */
  ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "again"));
  ASSERT_TRUE (r1.WaitCalls (2));
  ASSERT_TRUE (r2.WaitCalls (2));

  EXPECT_FALSE (cairn_stop_recording ("missing", "d0", "x"));

  /* Removed: destroyed once, and not called again.  Callbacks run in
   * registration order, so once r2 has seen the third stop, r1 would have
   * too. */
  cairn_remove_recording_entry_stop_recording_callback (entry, h1);
  ASSERT_TRUE (r1.WaitDestroys (1));
  ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "third"));
  ASSERT_TRUE (r2.WaitCalls (3));
  EXPECT_EQ (r1.Calls (), 2);

  cairn_remove_recording_entry_stop_recording_callback (entry, h2);
  ASSERT_TRUE (r2.WaitDestroys (1));

  /* A removed handle is unknown. */
  cairn_remove_recording_entry_stop_recording_callback (entry, h2);
  ExpectOneWarning ({ "registration" });

  g_object_unref (entry);
  // Both registrations were removed before the entry was dropped, so dropping it must not destroy
  // them a second time.
  EXPECT_EQ (r1.Destroys (), 1);
  EXPECT_EQ (r2.Destroys (), 1);
  /* No library thread outlives the registrations. */
  EXPECT_TRUE (WaitThreadCount (1));
}

/* The element removes its registration while holding its own lock, which its
 * callback takes too: removal must not wait for the running callback, and
 * destroy must come after the callback has returned. */
TEST_F (CairnTest, RemoveDuringCallbackNeverWaits)
{
  WriteIndex ("d0", "rec", Ini (kThreeBlocksStart, kThreeBlocks));
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  struct State
  {
    std::mutex element_lock;
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    std::atomic<int> calls { 0 };
    std::atomic<bool> returned { false };
    std::atomic<int> destroys { 0 };
    std::atomic<bool> destroyed_after_return { false };
    std::thread::id destroy_thread;
  } st;

  auto callback = [] (CairnRecordingEntry *, const char *, gpointer data) {
    State *s = static_cast<State *> (data);
    s->calls++;
    {
      // In its own scope, so that m is free again before the callback blocks on element_lock. The
      // test needs m to see that the callback has started.
      std::lock_guard<std::mutex> lock (s->m);
      s->entered = true;
    }
    s->cv.notify_all ();
    std::lock_guard<std::mutex> element (s->element_lock);
    s->returned = true;
  };
  auto destroy = [] (gpointer data) {
    State *s = static_cast<State *> (data);
    std::lock_guard<std::mutex> lock (s->m);
    // Records whether the callback had finished at the moment of destruction. Reading returned
    // later in the test would prove nothing about the order.
    s->destroyed_after_return = s->returned.load ();
    s->destroy_thread = std::this_thread::get_id ();
    s->destroys++;
    s->cv.notify_all ();
  };

  guint handle = cairn_add_recording_entry_stop_recording_callback (entry,
      callback, &st, destroy);

  {
    std::unique_lock<std::mutex> element (st.element_lock);
    ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "stop"));
    {
      std::unique_lock<std::mutex> lock (st.m);
      // Makes sure the callback is really running before the removal. Otherwise the removal might
      // come first and the test would not cover the case it is for.
      ASSERT_TRUE (st.cv.wait_for (lock, 5s, [&] { return st.entered; }));
    }
    {
      Watchdog watchdog ("removal during a running callback", 10s);
      cairn_remove_recording_entry_stop_recording_callback (entry, handle);
    }
    /* The callback is still blocked on element_lock. */
    EXPECT_EQ (st.destroys.load (), 0);
  }

  {
    // element_lock was released at the end of the scope above, so the callback can now finish. The
    // destroy left over from the removal then runs on a thread other than this one.
    std::unique_lock<std::mutex> lock (st.m);
    ASSERT_TRUE (st.cv.wait_for (lock, 5s, [&] { return st.destroys > 0; }));
  }
  EXPECT_TRUE (st.destroyed_after_return);
  EXPECT_NE (st.destroy_thread, std::this_thread::get_id ());

  /* Not called after its removal: a later registration is called, this one
   * is not. */
  Recorder later;
  guint h = Register (entry, later);
  ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "stop"));
  // Callbacks run in registration order, so the old one would have run before this call if it were
  // still registered. That makes the count below reliable without a sleep.
  ASSERT_TRUE (later.WaitCalls (1));
  EXPECT_EQ (st.calls.load (), 1);
  cairn_remove_recording_entry_stop_recording_callback (entry, h);

  g_object_unref (entry);
  EXPECT_EQ (st.destroys.load (), 1);
}

TEST_F (CairnTest, EntryUnrefEndsItsRegistrations)
{
  ASSERT_TRUE (WaitThreadCount (1));
  WriteIndex ("d0", "rec", Ini (kThreeBlocksStart, kThreeBlocks));
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  Recorder r1, r2;
  // The handles are ignored on purpose: dropping the last reference to the entry has to end both
  // registrations by itself.
  Register (entry, r1);
  Register (entry, r2);
  /* While registered, the recording's index is watched by one thread. */
  EXPECT_EQ (ThreadCount (), 2);

  g_object_unref (entry);
  ASSERT_TRUE (r1.WaitDestroys (1));
  ASSERT_TRUE (r2.WaitDestroys (1));
  EXPECT_TRUE (WaitThreadCount (1));

  // A new entry for the same recording shows that stops still work after the watching thread has
  // ended once. The call to r3 also gives a point in time by which r1 and r2 would have been
  // called.
  CairnRecordingEntry *again = cairn_get_recording ("rec", "d0");
  ASSERT_NE (again, nullptr);
  Recorder r3;
  guint h3 = Register (again, r3);
  ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "stop"));
  ASSERT_TRUE (r3.WaitCalls (1));
  EXPECT_EQ (r1.Calls (), 0);
  EXPECT_EQ (r2.Calls (), 0);
  cairn_remove_recording_entry_stop_recording_callback (again, h3);
  g_object_unref (again);

  EXPECT_EQ (r1.Destroys (), 1);
  EXPECT_EQ (r2.Destroys (), 1);
  EXPECT_EQ (r3.Destroys (), 1);
}

TEST_F (CairnTest, TwoEntriesOfOneRecordingBothGetCalled)
{
  WriteIndex ("d0", "rec", Ini (kThreeBlocksStart, kThreeBlocks));
  CairnRecordingEntry *e1 = cairn_get_recording ("rec", "d0");
  // With no disk given, the search finds the same recording on d0, yet returns an entry of its
  // own. A stop belongs to the recording and must reach the registrations of both entries.
  CairnRecordingEntry *e2 = cairn_get_recording ("rec", nullptr);
  ASSERT_NE (e1, nullptr);
  ASSERT_NE (e2, nullptr);
  ASSERT_NE (e1, e2);

  Recorder r1, r2;
  Register (e1, r1);
  guint h2 = Register (e2, r2);
  ASSERT_TRUE (cairn_stop_recording ("rec", "d0", "stop"));
  ASSERT_TRUE (r1.WaitCalls (1));
  ASSERT_TRUE (r2.WaitCalls (1));
  EXPECT_EQ (r1.entry, e1);
  EXPECT_EQ (r2.entry, e2);

  /* Freeing one entry leaves the other's registration working. */
  g_object_unref (e1);
  ASSERT_TRUE (r1.WaitDestroys (1));
  // Only e2 is left. Its second call shows that its registration outlived e1, while r1 stays at
  // the one call it had before.
  ASSERT_TRUE (cairn_stop_recording ("rec", nullptr, "stop"));
  ASSERT_TRUE (r2.WaitCalls (2));
  EXPECT_EQ (r1.Calls (), 1);

  cairn_remove_recording_entry_stop_recording_callback (e2, h2);
  g_object_unref (e2);
  EXPECT_EQ (r2.Destroys (), 1);
}

/* Another process marks the recording stopped in its index. */
TEST_F (CairnTest, WatcherNoticesStoppedInIndex)
{
  const std::string ini = Ini (kThreeBlocksStart, kThreeBlocks);
  const std::string ini_stopped = Ini (kThreeBlocksStart, kThreeBlocks,
      "stopped=true\n");
  std::string path = WriteIndex ("d0", "live", ini);
  std::string done_path = WriteIndex ("d0", "done", ini_stopped);

  CairnRecordingEntry *e1 = cairn_get_recording ("live", "d0");
  CairnRecordingEntry *e2 = cairn_get_recording ("live", "d0");
  CairnRecordingEntry *done = cairn_get_recording ("done", "d0");
  ASSERT_NE (e1, nullptr);
  ASSERT_NE (e2, nullptr);
  ASSERT_NE (done, nullptr);
  // Two entries watch one index and both must be told. The third belongs to a recording whose
  // index said "stopped" before it was watched.
  Recorder r1, r2, rdone;
  guint h1 = Register (e1, r1);
  guint h2 = Register (e2, r2);
  guint hdone = Register (done, rdone);

  auto before = std::chrono::steady_clock::now ();
  // The new content arrives by rename, so the path then refers to a different file. The watcher
  // has to notice the replacement and not only writes to the file it first saw.
  ASSERT_TRUE (g_file_set_contents (path.c_str (), ini_stopped.c_str (), -1,
          nullptr));
  /* A recording already stopped when watched does not become stopped when
   * its index is rewritten. */
  const std::string rewritten = ini_stopped + "# rewritten\n";
  ASSERT_TRUE (g_file_set_contents (done_path.c_str (), rewritten.c_str (),
          -1, nullptr));

  ASSERT_TRUE (r1.WaitCalls (1));
  ASSERT_TRUE (r2.WaitCalls (1));
  auto latency = std::chrono::steady_clock::now () - before;
  // WaitCalls allows 5 s, so a slow notice still arrives and fails here on its latency, not as a
  // missing call.
  EXPECT_LT (latency, 2s);
  // For a stop found in the index there is no caller to give a reason, so the callback gets the
  // fixed text "stopped".
  EXPECT_EQ (r1.reasons[0], "stopped");
  EXPECT_EQ (r2.reasons[0], "stopped");
  EXPECT_NE (r1.threads[0], std::this_thread::get_id ());

  /* Further rewrites of a stopped index are no new stop. */
  ASSERT_TRUE (g_file_set_contents (path.c_str (), rewritten.c_str (), -1,
          nullptr));
  // Gives the watcher time to react to the last rewrite. The counts below would hold trivially if
  // they were read right away.
  std::this_thread::sleep_for (600ms);
  EXPECT_EQ (r1.Calls (), 1);
  EXPECT_EQ (r2.Calls (), 1);
  EXPECT_EQ (rdone.Calls (), 0);

  cairn_remove_recording_entry_stop_recording_callback (e1, h1);
  cairn_remove_recording_entry_stop_recording_callback (e2, h2);
  cairn_remove_recording_entry_stop_recording_callback (done, hdone);
  g_object_unref (e1);
  g_object_unref (e2);
  g_object_unref (done);
}

/* Threads load, look up, register, stop, remove and drop entries at once.
 * Every registration is destroyed exactly once, and no callback runs after
 * its destroy notify. */
TEST_F (CairnTest, ConcurrentUse)
{
  WriteIndex ("d0", "r0", Ini (kThreeBlocksStart, kThreeBlocks));
  WriteIndex ("d1", "r1", Ini (kThreeBlocksStart, kThreeBlocks));

  // One per registration, so a count above 1 in destroys can only come from that registration
  // being destroyed again. The counters are atomic because callbacks and destroys may run on
  // different threads.
  struct Tracker
  {
    std::atomic<int> calls { 0 };
    std::atomic<int> destroys { 0 };
    std::atomic<int> calls_after_destroy { 0 };
  };
  constexpr int kThreads = 8, kRounds = 60;
  // 8 threads with 60 rounds need 480 trackers. They are held by pointer because atomics can be
  // neither copied nor moved, as vector elements of this kind would have to be, and they outlive
  // all the threads started below.
  std::vector<std::unique_ptr<Tracker>> trackers (kThreads * kRounds);
  for (auto & t : trackers)
    t = std::make_unique<Tracker> ();
  std::atomic<int> bad_lookups { 0 };

  auto callback = [] (CairnRecordingEntry *, const char *, gpointer data) {
    Tracker *t = static_cast<Tracker *> (data);
    t->calls++;
    // Tests do not stop at the first bad call; it is counted here and checked on the main thread
    // once all work is done.
    if (t->destroys.load () != 0)
      t->calls_after_destroy++;
  };
  auto destroy = [] (gpointer data) {
    static_cast<Tracker *> (data)->destroys++;
  };

  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++) {
    // n is captured by value because the loop changes it while the threads start. Everything else
    // is shared by reference and stays valid until the joins below.
    threads.emplace_back ([&, n] {
      GRand *rand = g_rand_new_with_seed (n);
      for (int round = 0; round < kRounds; round++) {
        bool first = g_rand_boolean (rand);
        // r0 exists only on d0 and r1 only on d1, so leaving out the disk id must find the same
        // recording as naming it.
        CairnRecordingEntry *entry = cairn_get_recording (first ? "r0" : "r1",
            g_rand_boolean (rand) ? nullptr : (first ? "d0" : "d1"));
        if (entry == nullptr) {
          bad_lookups++;
          continue;
        }
        // T0+7s lies inside [T0+6s, T0+12s), so both recordings must answer "b".
        CairnTime t = ToCairnTime (kT0 + 7 * kSec);
        CairnBlockIter *iter =
            cairn_recording_block_iter_new_by_absolute_time (entry, &t);
        char *id = iter ? cairn_recording_block_iter_block_id (entry, iter,
            nullptr) : nullptr;
        if (id == nullptr || strcmp (id, "b") != 0)
          bad_lookups++;
        g_free (id);
        cairn_recording_block_iter_free (entry, iter);

        // Each thread has its own range of 60 slots: thread 3 in round 5 uses slot 185. No slot is
        // used for two registrations.
        Tracker *tracker = trackers[n * kRounds + round].get ();
        guint h = cairn_add_recording_entry_stop_recording_callback (entry,
            callback, tracker, destroy);
        // About one round in three stops the recording, which also calls the registrations other
        // threads hold on it at that moment.
        if (g_rand_int_range (rand, 0, 3) == 0)
          cairn_stop_recording (first ? "r0" : "r1", nullptr, "stress");
        // Half of the registrations are removed explicitly, possibly while their callback is
        // running. The others are ended by dropping the entry, so both ways are mixed under load.
        if (g_rand_boolean (rand))
          cairn_remove_recording_entry_stop_recording_callback (entry, h);
        g_object_unref (entry);
      }
      g_rand_free (rand);
    });
  }
  for (auto & t : threads)
    t.join ();

  EXPECT_EQ (bad_lookups.load (), 0);

  /* Destroys of registrations whose callbacks were still running finish on
   * library threads. */
  auto end = std::chrono::steady_clock::now () + 10s;
  for (auto & t : trackers) {
    // The 10 s deadline is shared by all trackers, so lost destroys cannot add up to a long run.
    // Once it has passed, the remaining trackers are checked without waiting.
    while (t->destroys.load () == 0 && std::chrono::steady_clock::now () < end)
      std::this_thread::sleep_for (1ms);
    EXPECT_EQ (t->destroys.load (), 1);
    EXPECT_EQ (t->calls_after_destroy.load (), 0);
  }
  EXPECT_TRUE (WaitThreadCount (1));
}

}  // namespace

// The tests need a main of their own because GLib allows the log writer to be set only once per
// process, and it has to be in place before anything is logged.
int
main (int argc, char **argv)
{
  /* Warnings are captured for the tests to check; they are never fatal. */
  g_log_set_writer_func (TestLogWriter, nullptr, nullptr);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
