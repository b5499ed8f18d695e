/* What the tests of libcairn's key-file index and its callbacks share:
 * captured warnings, index files, the fixture, callback bookkeeping and a
 * watchdog.  Included by one source file per test program.
 *
 * Every test gets its own CAIRN_ROOT below a fresh temporary directory.
 * Warnings of the "cairn" log domain are captured (not printed, never
 * fatal); a test that does not take the warnings it expects fails. */

#pragma once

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
#include "cairn-pg.h"

#include <algorithm>

using namespace std::chrono_literals;

namespace {

/* ---- captured log messages ---------------------------------------------- */

std::mutex log_mutex;
std::vector<std::string> log_captured;

std::string
FieldString (const GLogField & field)
{
  const char *value = static_cast<const char *> (field.value);
  return field.length < 0 ? std::string (value) :
      std::string (value, field.length);
}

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

CairnTime
ToCairnTime (gint64 usec)
{
  return CairnTime { (gint32) (usec / kSec), (gint32) (usec % kSec) };
}

[[maybe_unused]] gint64
FromCairnTime (const CairnTime & t)
{
  return (gint64) t.tv_sec * kSec + t.tv_usec;
}

struct Block
{
  std::string id;
  /* Absolute, microseconds. */
  gint64 start;
  gint64 stop;
};

constexpr gint64 kNoStart = G_MININT64;

std::string
Ini (gint64 rec_start, const std::vector<Block> & blocks,
    const std::string & recording_extra = "")
{
  std::string ini = "[recording]\n";
  if (rec_start != kNoStart)
    ini += "start=" + Iso (rec_start) + "\n";
  ini += recording_extra;
  for (const Block & b : blocks) {
    ini += "\n[block " + b.id + "]\n";
    ini += "start=" + Iso (b.start) + "\n";
    ini += "stop=" + Iso (b.stop) + "\n";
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
constexpr gint64 kThreeBlocksStart = kT0 - 2 * kSec;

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
[[maybe_unused]] bool
WaitThreadCount (int n, std::chrono::milliseconds limit = 3s)
{
  auto end = std::chrono::steady_clock::now () + limit;
  while (ThreadCount () != n) {
    if (std::chrono::steady_clock::now () > end)
      return false;
    std::this_thread::sleep_for (5ms);
  }
  return true;
}

class CairnTest : public ::testing::Test
{
protected:
  void SetUp () override
  {
    char *base = g_dir_make_tmp ("cairn-test-XXXXXX", nullptr);
    ASSERT_NE (base, nullptr);
    base_ = base;
    g_free (base);
    root_ = base_ + "/root";
    ASSERT_EQ (g_mkdir_with_parents (root_.c_str (), 0755), 0);
    g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
    TakeWarnings ();
  }

  void TearDown () override
  {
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
    std::string dir = root_ + "/" + disk + "/" + rec;
    EXPECT_EQ (g_mkdir_with_parents (dir.c_str (), 0755), 0);
    std::string path = dir + "/recording.ini";
    EXPECT_TRUE (g_file_set_contents (path.c_str (), content.data (),
            content.size (), nullptr));
    return path;
  }

  /* Exactly one warning was logged, and it contains every part. */
  void ExpectOneWarning (const std::vector<std::string> & parts)
  {
    std::vector<std::string> warnings = TakeWarnings ();
    ASSERT_EQ (warnings.size (), 1u);
    for (const std::string & part : parts)
      EXPECT_NE (warnings[0].find (part), std::string::npos)
          << "'" << part << "' not in: " << warnings[0];
  }

  std::string base_;
  std::string root_;
};

/* The three indexes a reader reads: recording.ini, the SQLite database and
 * the catalog. */
enum class Index
{
  kKeyFile,
  kSqlite,
  kPostgres,
};

[[maybe_unused]] std::string
IndexName (const ::testing::TestParamInfo<Index> & info)
{
  switch (info.param) {
    case Index::kKeyFile: return "KeyFile";
    case Index::kSqlite: return "Sqlite";
    default: return "Postgres";
  }
}

/* The read tests, on each of the three. */
class CairnReadTest : public CairnTest,
    public ::testing::WithParamInterface<Index>
{
protected:
  void SetUp () override
  {
    CairnTest::SetUp ();
    if (GetParam () == Index::kPostgres) {
      std::string why;
      std::string uri = PgCluster::Get ().NewDatabase (&why);
      ASSERT_FALSE (uri.empty ()) << "no PostgreSQL for the test: " << why;
      g_setenv ("CAIRN_ROOT", uri.c_str (), TRUE);
      g_setenv ("CAIRN_BLOCK_ROOT", root_.c_str (), TRUE);
    }
  }

  void TearDown () override
  {
    g_unsetenv ("CAIRN_BLOCK_ROOT");
    CairnTest::TearDown ();
  }

  /* The recording as a key file, or written through the library's writer
   * (blocks in time order, the start the key file would give). */
  void WriteRecording (const std::string & disk, const std::string & rec,
      gint64 start, const std::vector<Block> & blocks)
  {
    if (GetParam () == Index::kKeyFile) {
      WriteIndex (disk, rec, Ini (start, blocks));
      return;
    }
    std::vector<Block> sorted = blocks;
    std::sort (sorted.begin (), sorted.end (),[](const Block & a,
            const Block & b) { return a.start < b.start; });
    GError *err = nullptr;
    CairnTime s = ToCairnTime (start);
    CairnRecordingWriter *w = cairn_recording_writer_new (disk.c_str (),
        rec.c_str (), &s, &err);
    ASSERT_NE (w, nullptr) << err->message;
    for (const Block & b : sorted) {
      CairnTime bs = ToCairnTime (b.start), be = ToCairnTime (b.stop);
      std::string file = "blocks/" + b.id;
      ASSERT_TRUE (cairn_recording_writer_add_block (w, b.id.c_str (), &bs,
              &be, file.c_str (), &err)) << err->message;
    }
    cairn_recording_writer_free (w);
  }
};

/* ---- stop-callback bookkeeping ------------------------------------------ */

struct Recorder
{
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;
  int destroys = 0;
  std::vector<std::string> reasons;
  std::vector<std::thread::id> threads;
  CairnRecordingEntry *entry = nullptr;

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
    r->cv.notify_all ();
  }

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
  Watchdog (const char *what, std::chrono::seconds limit)
      : thread_ ([this, what, limit] {
          std::unique_lock<std::mutex> lock (m_);
          if (!cv_.wait_for (lock, limit, [this] { return done_; })) {
            fprintf (stderr, "watchdog: %s did not return in time\n", what);
            std::abort ();
          }
        })
  {
  }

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
  std::thread thread_;
};

int
cairn_test_main (int argc, char **argv)
{
  /* Warnings are captured for the tests to check; they are never fatal. */
  g_log_set_writer_func (TestLogWriter, nullptr, nullptr);
  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}

}  // namespace
