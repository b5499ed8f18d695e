/* Tests of libcairn's database index: the writer, readers in other
 * processes, a writer killed mid-append, times after 2038, and the
 * cairn-index tool.  No GStreamer.
 *
 * Child processes are this test program itself, started with
 * "--child=NAME ARGS" (see main), so that writer and reader really are two
 * processes with their own copies of the library. */

#include <gtest/gtest.h>

#include <glib.h>
#include <glib/gstdio.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <sqlite3.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <atomic>

#include "cairn.h"

using namespace std::chrono_literals;

namespace {

std::string self_path;
std::string cairn_index_path;

constexpr gint64 kSec = G_USEC_PER_SEC;
/* 2011-03-13T07:06:40Z */
constexpr gint64 kT0 = G_GINT64_CONSTANT (1300000000) * kSec;
/* 2040-06-01T00:00:00Z: after the end of 32-bit seconds. */
constexpr gint64 kT2040 = G_GINT64_CONSTANT (2222121600) * kSec;

CairnTime
T (gint64 usec)
{
  return CairnTime { usec / kSec, (gint32) (usec % kSec) };
}

gint64
Us (const CairnTime & t)
{
  return t.tv_sec * kSec + t.tv_usec;
}

struct ErrorFree
{
  void operator () (GError * e) const { g_error_free (e); }
};

std::string
BlockId (int k)
{
  char id[16];
  g_snprintf (id, sizeof (id), "%05d", k);
  return id;
}

/* Appends block k of 1 s blocks from start; fails the test on error. */
void
AddBlock (CairnRecordingWriter * w, gint64 start, int k)
{
  GError *err = nullptr;
  CairnTime s = T (start + k * kSec), e = T (start + (k + 1) * kSec);
  std::string id = BlockId (k);
  std::string file = "blocks/" + id;
  ASSERT_TRUE (cairn_recording_writer_add_block (w, id.c_str (), &s, &e,
          file.c_str (), &err)) << (err ? err->message : "");
}

class CairnDbTest : public ::testing::Test
{
protected:
  void SetUp () override
  {
    char *base = g_dir_make_tmp ("cairn-db-test-XXXXXX", nullptr);
    ASSERT_NE (base, nullptr);
    root_ = base;
    g_free (base);
    g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
  }

  void TearDown () override
  {
    g_unsetenv ("CAIRN_ROOT");
    std::error_code ec;
    std::filesystem::remove_all (root_, ec);
  }

  CairnRecordingWriter *NewWriter (const char *rec, gint64 start)
  {
    GError *err = nullptr;
    CairnTime s = T (start);
    CairnRecordingWriter *w = cairn_recording_writer_new ("d0", rec, &s,
        &err);
    EXPECT_NE (w, nullptr) << (err ? err->message : "");
    g_clear_error (&err);
    return w;
  }

  /* Runs a program; returns its exit status, stdout and stderr. */
  int Run (const std::vector<std::string> & argv, std::string * out = nullptr,
      std::string * err_out = nullptr)
  {
    std::vector<char *> args;
    for (const std::string & a : argv)
      args.push_back (const_cast<char *> (a.c_str ()));
    args.push_back (nullptr);
    char *o = nullptr, *e = nullptr;
    int status = -1;
    GError *err = nullptr;
    EXPECT_TRUE (g_spawn_sync (nullptr, args.data (), nullptr,
            G_SPAWN_DEFAULT, nullptr, nullptr, &o, &e, &status, &err))
        << (err ? err->message : "");
    g_clear_error (&err);
    if (out)
      *out = o ? o : "";
    if (err_out)
      *err_out = e ? e : "";
    g_free (o);
    g_free (e);
    return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
  }

  std::string root_;
};

/* ---- writer rules -------------------------------------------------------- */

TEST_F (CairnDbTest, WriterKeepsTheIndexRules)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);         /* [T0, T0+1s) */

  struct Case
  {
    const char *what;
    const char *id;
    gint64 start, stop;
    const char *file;
    int code;
  };
  const Case cases[] = {
    { "overlaps the previous block", "b", kT0 + kSec / 2, kT0 + 2 * kSec,
        "blocks/b", CAIRN_ERROR_INVALID },
    { "stops before it starts", "b", kT0 + 3 * kSec, kT0 + 2 * kSec,
        "blocks/b", CAIRN_ERROR_INVALID },
    { "id used already", "00000", kT0 + kSec, kT0 + 2 * kSec, "blocks/b",
        CAIRN_ERROR_EXISTS },
    { "empty id", "", kT0 + kSec, kT0 + 2 * kSec, "blocks/b",
        CAIRN_ERROR_INVALID },
    { "bracket in id", "a]b", kT0 + kSec, kT0 + 2 * kSec, "blocks/b",
        CAIRN_ERROR_INVALID },
    { "absolute prefix", "b", kT0 + kSec, kT0 + 2 * kSec, "/etc/passwd",
        CAIRN_ERROR_INVALID },
    { "prefix climbing out", "b", kT0 + kSec, kT0 + 2 * kSec, "blocks/../../x",
        CAIRN_ERROR_INVALID },
    { "time before 1970", "b", -kSec, kT0, "blocks/b", CAIRN_ERROR_INVALID },
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.what);
    GError *err = nullptr;
    CairnTime s = T (c.start), e = T (c.stop);
    if (c.start < 0)
      s = CairnTime { -1, 0 };
    EXPECT_FALSE (cairn_recording_writer_add_block (w, c.id, &s, &e, c.file,
            &err));
    EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, c.code))
        << (err ? err->message : "no error");
    g_clear_error (&err);
  }

  /* Nothing refused reached the index; a touching block and a gap do. */
  AddBlock (w, kT0, 1);
  AddBlock (w, kT0, 5);
  GError *err = nullptr;
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
  ASSERT_NE (entry, nullptr) << err->message;
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  EXPECT_EQ (Us (stop), kT0 + 6 * kSec);
  /* In the gap: the first block after it. */
  CairnTime at = T (kT0 + 3 * kSec);
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_absolute_time
      (entry, &at);
  ASSERT_NE (iter, nullptr);
  guint index = 0;
  char *id = cairn_recording_block_iter_block_id (entry, iter, &index);
  EXPECT_STREQ (id, "00005");
  EXPECT_EQ (index, 2u);
  char *prefix = cairn_get_recording_block_filename (entry, id);
  EXPECT_EQ (std::string (prefix), root_ + "/d0/rec/blocks/00005");
  g_free (prefix);
  g_free (id);
  EXPECT_TRUE (cairn_recording_block_iter_is_last (entry, iter));
  cairn_recording_block_iter_free (entry, iter);

  /* Stopped: no more blocks, in this writer or a new one. */
  EXPECT_FALSE (cairn_recording_entry_is_stopped (entry));
  ASSERT_TRUE (cairn_recording_writer_stop (w, "done", &err));
  EXPECT_TRUE (cairn_recording_entry_is_stopped (entry));
  CairnTime s = T (kT0 + 7 * kSec), e = T (kT0 + 8 * kSec);
  EXPECT_FALSE (cairn_recording_writer_add_block (w, "x", &s, &e, "blocks/x",
          &err));
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);
  cairn_recording_writer_free (w);
  EXPECT_EQ (cairn_recording_writer_new ("d0", "rec", nullptr, &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);

  /* A recording id is taken once, and ids stay path components. */
  CairnTime t0 = T (kT0);
  EXPECT_EQ (cairn_recording_writer_new ("d0", "rec", &t0, &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_EXISTS));
  g_clear_error (&err);
  EXPECT_EQ (cairn_recording_writer_new ("..", "rec", &t0, &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);
  EXPECT_EQ (cairn_recording_writer_new ("d0", "missing", nullptr, &err),
      nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
  g_clear_error (&err);
  g_object_unref (entry);
}

/* ---- growth seen by an open entry ---------------------------------------- */

struct Changes
{
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reasons;     /* "" for new blocks */

  static void Callback (CairnRecordingEntry *, const char *reason,
      gpointer data)
  {
    Changes *c = static_cast<Changes *> (data);
    std::lock_guard<std::mutex> lock (c->m);
    c->reasons.push_back (reason ? reason : "");
    c->cv.notify_all ();
  }

  bool WaitFor (const std::string & reason, std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> lock (m);
    return cv.wait_for (lock, limit, [&] {
          for (const std::string & r : reasons)
            if (r == reason)
              return true;
          return false;
        });
  }
};

TEST_F (CairnDbTest, EntryAndIteratorSeeBlocksAddedLater)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);

  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);
  Changes changes, stops;
  guint ch = cairn_add_recording_entry_changed_callback (entry,
      Changes::Callback, &changes, nullptr);
  guint sh = cairn_add_recording_entry_stop_recording_callback (entry,
      Changes::Callback, &stops, nullptr);

  CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
      (entry, 0);
  ASSERT_NE (iter, nullptr);
  EXPECT_TRUE (cairn_recording_block_iter_is_last (entry, iter));
  CairnTime after = T (kT0 + 3 * kSec / 2);
  EXPECT_EQ (cairn_recording_block_iter_new_by_absolute_time (entry, &after),
      nullptr);

  AddBlock (w, kT0, 1);
  EXPECT_TRUE (changes.WaitFor ("", 5s));
  /* Asked at once after the append, not after the snapshot's age. */
  EXPECT_FALSE (cairn_recording_block_iter_is_last (entry, iter));
  ASSERT_TRUE (cairn_recording_block_iter_next (entry, iter));
  char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
  EXPECT_STREQ (id, "00001");
  g_free (id);
  CairnBlockIter *at = cairn_recording_block_iter_new_by_absolute_time (entry,
      &after);
  EXPECT_NE (at, nullptr);
  cairn_recording_block_iter_free (entry, at);
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  EXPECT_EQ (Us (stop), kT0 + 2 * kSec);
  /* The public field keeps what the entry saw when it was opened. */
  EXPECT_EQ (entry->stop_sec * kSec + entry->stop_usec, kT0 + kSec);

  GError *err = nullptr;
  ASSERT_TRUE (cairn_recording_writer_stop (w, "camera off", &err));
  EXPECT_TRUE (stops.WaitFor ("camera off", 5s));
  EXPECT_TRUE (changes.WaitFor ("camera off", 5s));
  EXPECT_TRUE (cairn_recording_entry_is_stopped (entry));

  cairn_remove_recording_entry_changed_callback (entry, ch);
  cairn_remove_recording_entry_stop_recording_callback (entry, sh);
  cairn_recording_block_iter_free (entry, iter);
  cairn_recording_writer_free (w);
  g_object_unref (entry);
}

/* ---- two processes -------------------------------------------------------- */

GPid
SpawnChild (const std::vector<std::string> & args,
    const std::vector<std::pair<std::string, std::string>> & env = {})
{
  std::vector<std::string> all = { self_path };
  all.insert (all.end (), args.begin (), args.end ());
  std::vector<char *> argv;
  for (const std::string & a : all)
    argv.push_back (const_cast<char *> (a.c_str ()));
  argv.push_back (nullptr);
  GPid pid = 0;
  GError *err = nullptr;
  char **envp = g_get_environ ();
  for (const auto & kv : env)
    envp = g_environ_setenv (envp, kv.first.c_str (), kv.second.c_str (),
        TRUE);
  EXPECT_TRUE (g_spawn_async (nullptr, argv.data (), envp,
          G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &pid, &err))
      << (err ? err->message : "");
  g_strfreev (envp);
  g_clear_error (&err);
  return pid;
}

int
WaitChild (GPid pid, std::chrono::milliseconds limit)
{
  auto end = std::chrono::steady_clock::now () + limit;
  int status = 0;
  while (waitpid (pid, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now () > end) {
      kill (pid, SIGKILL);
      waitpid (pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for (5ms);
  }
  if (WIFSIGNALED (status))
    return 1000 + WTERMSIG (status);
  return WIFEXITED (status) ? WEXITSTATUS (status) : -1;
}

/* A reader in this process follows a writer in another: every block is
 * seen in order, soon after it is added (told by the changed callback, not
 * found by polling), and the stop arrives with the writer's reason. */
TEST_F (CairnDbTest, ReaderFollowsWriterInAnotherProcess)
{
  const int n = 12;
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  cairn_recording_writer_free (w);

  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);
  Changes changes;
  cairn_add_recording_entry_changed_callback (entry, Changes::Callback,
      &changes, nullptr);
  /* The child goes on with the existing recording after block 0. */
  GPid pid = SpawnChild ({ "--child=writer-from", std::to_string (n), "40" });

  CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
      (entry, 0);
  ASSERT_NE (iter, nullptr);
  int seen = 1;
  auto end = std::chrono::steady_clock::now () + 20s;
  while (seen < n && std::chrono::steady_clock::now () < end) {
    if (!cairn_recording_block_iter_is_last (entry, iter)) {
      ASSERT_TRUE (cairn_recording_block_iter_next (entry, iter));
      char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
      EXPECT_EQ (std::string (id ? id : ""), BlockId (seen));
      g_free (id);
      seen++;
      continue;
    }
    /* Wait for the next change notification (bounded). */
    std::unique_lock<std::mutex> lock (changes.m);
    size_t before = changes.reasons.size ();
    changes.cv.wait_for (lock, 2s, [&] {
          return changes.reasons.size () > before;
        });
  }
  EXPECT_EQ (seen, n);
  EXPECT_TRUE (changes.WaitFor ("finished", 10s));
  EXPECT_EQ (WaitChild (pid, 20s), 0);
  EXPECT_TRUE (cairn_recording_entry_is_stopped (entry));
  cairn_recording_block_iter_free (entry, iter);
  g_object_unref (entry);
}

/* A writer killed at random moments in the middle of its appends leaves an
 * index that opens, holds whole blocks only, in order, and takes a new
 * writer that goes on where the killed one ended. */
TEST_F (CairnDbTest, WriterKilledMidAppendLeavesAConsistentIndex)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  cairn_recording_writer_free (w);

  GRand *rand = g_rand_new_with_seed (11);
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE (round);
    GPid pid = SpawnChild ({ "--child=writer-from", "-1", "0" });
    std::this_thread::sleep_for (std::chrono::milliseconds (
            g_rand_int_range (rand, 20, 120)));
    kill (pid, SIGKILL);
    EXPECT_EQ (WaitChild (pid, 10s), 1000 + SIGKILL);

    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
    ASSERT_NE (entry, nullptr) << err->message;
    CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
        (entry, 0);
    int k = 0;
    while (iter) {
      char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
      ASSERT_NE (id, nullptr);
      EXPECT_EQ (std::string (id), BlockId (k));
      CairnTime s, e;
      ASSERT_TRUE (cairn_get_recording_block_times (entry, id, &s, &e));
      EXPECT_EQ (Us (s), kT0 + k * kSec);
      EXPECT_EQ (Us (e), kT0 + (k + 1) * kSec);
      g_free (id);
      k++;
      if (!cairn_recording_block_iter_next (entry, iter))
        break;
    }
    if (iter)
      cairn_recording_block_iter_free (entry, iter);
    CairnTime stop;
    cairn_recording_entry_get_stop (entry, &stop);
    if (k > 0) {
      EXPECT_EQ (Us (stop), kT0 + k * kSec);
    }
    EXPECT_FALSE (cairn_recording_entry_is_stopped (entry));
    g_object_unref (entry);
  }
  g_rand_free (rand);

  /* A new writer goes on after the last whole block. */
  GPid pid = SpawnChild ({ "--child=writer-from", "+3", "0" });
  EXPECT_EQ (WaitChild (pid, 20s), 0);
}

/* Child: goes on with the existing recording: appends blocks from the one
 * after its last (by its stop) until n blocks exist (n < 0: forever; "+n":
 * n more), then stops it. */
int
ChildWriterFrom (int argc, char **argv)
{
  if (argc < 2)
    return 100;
  int n = atoi (argv[0]);
  int interval_ms = atoi (argv[1]);
  GError *err = nullptr;
  CairnRecordingWriter *w = cairn_recording_writer_new ("d0", "rec", nullptr,
      &err);
  if (!w) {
    fprintf (stderr, "%s\n", err->message);
    return 101;
  }
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
  if (!entry)
    return 104;
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  int k = (int) ((Us (stop) - kT0) / kSec);
  g_object_unref (entry);
  if (argv[0][0] == '+')
    n = k + atoi (argv[0] + 1);
  for (; n < 0 || k < n; k++) {
    if (interval_ms > 0)
      g_usleep (interval_ms * 1000);
    CairnTime bs = T (kT0 + k * kSec), be = T (kT0 + (k + 1) * kSec);
    std::string id = BlockId (k), file = "blocks/" + id;
    if (!cairn_recording_writer_add_block (w, id.c_str (), &bs, &be,
            file.c_str (), &err)) {
      fprintf (stderr, "%s\n", err->message);
      return 102;
    }
  }
  if (!cairn_recording_writer_stop (w, "finished", &err))
    return 103;
  cairn_recording_writer_free (w);
  return 0;
}

/* ---- creation ------------------------------------------------------------ */

/* The journal mode an index file says it is in: 2 for WAL, 1 for a rollback
 * journal (bytes 18 and 19 of the SQLite header), -1 when unreadable. */
int
JournalByte (const std::string & path)
{
  char *data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents (path.c_str (), &data, &len, nullptr))
    return -1;
  int v = len > 19 && data[18] == data[19] ? data[18] : -1;
  g_free (data);
  return v;
}

/* A creator killed at each step of a create leaves either no recording (and
 * the id free for the next creator) or an index in WAL mode that a writer
 * goes on with.  The child stops itself at the named step. */
TEST_F (CairnDbTest, CreatorKilledAtEachStepLeavesNoneOrAWalIndex)
{
  struct Step
  {
    const char *name;
    bool index_after;           /* the index is in place after this step */
  };
  const Step steps[] = {
    { "create-temporary", false }, { "create-wal", false },
    { "create-filled", false }, { "create-closed", false },
    { "create-linked", true }, { "create-unlinked", true },
  };
  int k = 0;
  for (const Step & step : steps) {
    SCOPED_TRACE (step.name);
    std::string rec = "k" + std::to_string (k++);
    GPid pid = SpawnChild ({ "--child=create", rec, std::to_string (kT0) },
        { { "CAIRN_TEST_KILL_AT", step.name } });
    ASSERT_EQ (WaitChild (pid, 20s), 1000 + SIGKILL);

    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording (rec.c_str (), "d0",
        &err);
    if (!step.index_after) {
      EXPECT_EQ (entry, nullptr);
      EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND))
          << (err ? err->message : "opened");
      g_clear_error (&err);
      g_clear_object (&entry);
      /* The id is free: a new creator makes the recording. */
      CairnRecordingWriter *w = NewWriter (rec.c_str (), kT0);
      ASSERT_NE (w, nullptr);
      cairn_recording_writer_free (w);
    } else {
      ASSERT_NE (entry, nullptr) << err->message;
      g_object_unref (entry);
    }
    std::string path = root_ + "/d0/" + rec + "/index.sqlite3";
    EXPECT_EQ (JournalByte (path), 2);

    /* A writer goes on with it, and readers see what it added. */
    CairnRecordingWriter *w = cairn_recording_writer_new ("d0", rec.c_str (),
        nullptr, &err);
    ASSERT_NE (w, nullptr) << err->message;
    AddBlock (w, kT0, 0);
    cairn_recording_writer_free (w);
    entry = cairn_open_recording (rec.c_str (), "d0", &err);
    ASSERT_NE (entry, nullptr) << err->message;
    CairnTime stop;
    cairn_recording_entry_get_stop (entry, &stop);
    EXPECT_EQ (Us (stop), kT0 + kSec);
    g_object_unref (entry);
    /* Nothing of the killed creator is left beside the index. */
    std::vector<std::string> names;
    for (const auto & e : std::filesystem::directory_iterator (root_ + "/d0/"
            + rec))
      names.push_back (e.path ().filename ().string ());
    for (const std::string & n : names)
      EXPECT_EQ (n.find (".new"), std::string::npos) << n;
  }
}

/* An index made in another journal mode (by an older library, or by hand)
 * is switched to WAL by the next writer. */
TEST_F (CairnDbTest, ARollbackJournalIndexIsSwitchedToWalByTheNextWriter)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  cairn_recording_writer_free (w);
  std::string path = root_ + "/d0/rec/index.sqlite3";
  sqlite3 *db = nullptr;
  ASSERT_EQ (sqlite3_open (path.c_str (), &db), SQLITE_OK);
  ASSERT_EQ (sqlite3_exec (db, "PRAGMA journal_mode = DELETE", nullptr,
          nullptr, nullptr), SQLITE_OK);
  sqlite3_close (db);
  ASSERT_EQ (JournalByte (path), 1);

  GError *err = nullptr;
  w = cairn_recording_writer_new ("d0", "rec", nullptr, &err);
  ASSERT_NE (w, nullptr) << err->message;
  AddBlock (w, kT0, 1);
  EXPECT_EQ (JournalByte (path), 2);
  cairn_recording_writer_free (w);
  EXPECT_EQ (JournalByte (path), 2);
}

/* Two creators of one recording at the same moment: one wins, the other
 * gets EXISTS, and the index holds the winner's start; 50 times. */
TEST_F (CairnDbTest, OfTwoConcurrentCreatorsOneWins)
{
  for (int run = 0; run < 50; run++) {
    SCOPED_TRACE (run);
    std::string rec = "race" + std::to_string (run);
    /* Both children start their create at the same wall-clock moment. */
    gint64 when = g_get_real_time () + 150 * 1000;
    gint64 starts[2] = { kT0, kT0 + 7 * kSec };
    GPid pids[2];
    for (int i = 0; i < 2; i++)
      pids[i] = SpawnChild ({ "--child=create", rec,
              std::to_string (starts[i]), std::to_string (when) });
    int codes[2];
    for (int i = 0; i < 2; i++)
      codes[i] = WaitChild (pids[i], 20s);
    ASSERT_TRUE ((codes[0] == 0 && codes[1] == 17) ||
        (codes[0] == 17 && codes[1] == 0)) << codes[0] << " " << codes[1];
    int winner = codes[0] == 0 ? 0 : 1;
    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording (rec.c_str (), "d0",
        &err);
    ASSERT_NE (entry, nullptr) << err->message;
    EXPECT_EQ (entry->start_sec * kSec + entry->start_usec, starts[winner]);
    g_object_unref (entry);
  }
}

/* Child: creates recording ARGV[0] starting at ARGV[1] (microseconds),
 * at the wall-clock time ARGV[2] (microseconds) when given.  0 made, 17 it
 * exists, 99 another failure. */
int
ChildCreate (int argc, char **argv)
{
  if (argc < 2)
    return 100;
  if (argc >= 3) {
    gint64 when = g_ascii_strtoll (argv[2], nullptr, 10);
    gint64 now = g_get_real_time ();
    if (when > now)
      g_usleep (when - now);
  }
  GError *err = nullptr;
  CairnTime start = T (g_ascii_strtoll (argv[1], nullptr, 10));
  CairnRecordingWriter *w = cairn_recording_writer_new ("d0", argv[0],
      &start, &err);
  if (w == nullptr) {
    int code = g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_EXISTS) ? 17 :
        99;
    fprintf (stderr, "%s\n", err->message);
    g_error_free (err);
    return code;
  }
  cairn_recording_writer_free (w);
  return 0;
}

/* ---- notifications --------------------------------------------------------- */

int
ThreadsNow ()
{
  int n = 0;
  for (const auto & e : std::filesystem::directory_iterator ("/proc/self/task")) {
    (void) e;
    n++;
  }
  return n;
}

/* A follower of a writer at full speed in another process: the callbacks of
 * its registration never overlap, the stop they see never goes back, none
 * comes after the stop, and the library starts a bounded number of
 * threads. */
TEST_F (CairnDbTest, FollowerOfAFullSpeedWriterSeesCallbacksInOrder)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  cairn_recording_writer_free (w);

  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);
  struct Follower
  {
    std::atomic<int> in_flight { 0 };
    std::atomic<int> overlaps { 0 };
    std::atomic<int> calls { 0 };
    std::atomic<int> after_stop { 0 };
    std::atomic<int> stops { 0 };
    std::atomic<int> backwards { 0 };
    std::atomic<int> max_threads { 0 };
    gint64 last_stop = 0;       /* only touched inside the callback */
  } f;
  int threads_before = ThreadsNow ();
  auto callback = [] (CairnRecordingEntry * e, const char *reason,
      gpointer data) {
    Follower *f = static_cast<Follower *> (data);
    if (f->in_flight++ != 0)
      f->overlaps++;
    f->calls++;
    if (f->stops.load () > 0)
      f->after_stop++;
    CairnTime stop;
    cairn_recording_entry_get_stop (e, &stop);
    gint64 s = Us (stop);
    if (s < f->last_stop)
      f->backwards++;
    f->last_stop = s;
    int n = ThreadsNow ();
    if (n > f->max_threads.load ())
      f->max_threads = n;
    /* A player's callback takes a moment; overlaps show here. */
    g_usleep (300);
    if (reason != nullptr)
      f->stops++;
    f->in_flight--;
  };
  guint h = cairn_add_recording_entry_changed_callback (entry, callback, &f,
      nullptr);
  GPid pid = SpawnChild ({ "--child=writer-from", "2000", "0" });
  EXPECT_EQ (WaitChild (pid, 60s), 0);
  auto end = std::chrono::steady_clock::now () + 10s;
  while (f.stops.load () == 0 && std::chrono::steady_clock::now () < end)
    std::this_thread::sleep_for (10ms);
  /* Late callbacks would come now. */
  std::this_thread::sleep_for (300ms);
  cairn_remove_recording_entry_changed_callback (entry, h);

  EXPECT_EQ (f.stops.load (), 1);
  EXPECT_EQ (f.overlaps.load (), 0);
  EXPECT_EQ (f.backwards.load (), 0);
  EXPECT_EQ (f.after_stop.load (), 0);
  EXPECT_GE (f.calls.load (), 2);
  EXPECT_EQ (f.last_stop, kT0 + 2000 * kSec);
  /* The watcher, and the snapshot reaper of this entry's lookups. */
  EXPECT_LE (f.max_threads.load (), threads_before + 3);
  g_object_unref (entry);
}

/* ---- damage ---------------------------------------------------------------- */

void
RunSql (const std::string & path, const char *sql)
{
  sqlite3 *db = nullptr;
  ASSERT_EQ (sqlite3_open (path.c_str (), &db), SQLITE_OK);
  char *msg = nullptr;
  EXPECT_EQ (sqlite3_exec (db, sql, nullptr, nullptr, &msg), SQLITE_OK)
      << (msg ? msg : "");
  sqlite3_free (msg);
  sqlite3_close (db);
}

/* Overwrites the bytes [from, to) of a file. */
void
Scribble (const std::string & path, long from, long to)
{
  int fd = open (path.c_str (), O_WRONLY);
  ASSERT_GE (fd, 0);
  std::vector<char> junk (to - from, 0x5a);
  ASSERT_EQ (pwrite (fd, junk.data (), junk.size (), from),
      (ssize_t) junk.size ());
  close (fd);
}

/* Damage met while walking is an error: the walk ends with a failure to
 * tell (never a quiet, shorter list), and cairn-index exits non-zero. */
TEST_F (CairnDbTest, DamageIsAnErrorFromTheWalkAndTheTool)
{
  const int n = 400;
  struct Damage
  {
    const char *what;
    bool must_fail;             /* the walk cannot be complete */
  };
  const Damage damages[] = {
    { "sequence gap", true },
    { "path outside the recording", true },
    { "overwritten pages", false },
  };
  for (const Damage & d : damages) {
    SCOPED_TRACE (d.what);
    std::string rec = std::string ("dmg") + std::to_string (&d - damages);
    CairnRecordingWriter *w = NewWriter (rec.c_str (), kT0);
    ASSERT_NE (w, nullptr);
    for (int k = 0; k < n; k++)
      AddBlock (w, kT0, k);
    cairn_recording_writer_free (w);
    std::string path = root_ + "/d0/" + rec + "/index.sqlite3";
    if (&d == &damages[0])
      RunSql (path, "DELETE FROM block WHERE seq = 123");
    else if (&d == &damages[1])
      RunSql (path, "UPDATE block SET file = '../../../etc/x' WHERE seq = 3");
    else
      Scribble (path, 4096 * 4, 4096 * 9);

    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording (rec.c_str (), "d0",
        &err);
    int walked = 0;
    bool failed = entry == nullptr;
    if (entry) {
      CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
          (entry, 0);
      while (iter) {
        char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
        if (id == nullptr)
          break;
        EXPECT_EQ (std::string (id), BlockId (walked));
        g_free (id);
        walked++;
        if (!cairn_recording_block_iter_next (entry, iter))
          break;
      }
      cairn_recording_block_iter_free (entry, iter);
      failed = cairn_recording_entry_get_failure (entry, &err);
      g_object_unref (entry);
    }
    if (failed) {
      ASSERT_NE (err, nullptr);
      EXPECT_NE (std::string (err->message).find ("index.sqlite3"),
          std::string::npos) << err->message;
      EXPECT_LT (walked, n) << err->message;
    } else {
      EXPECT_FALSE (d.must_fail) << "walked " << walked;
      EXPECT_EQ (walked, n);
    }
    g_clear_error (&err);

    std::string out, errs;
    int code = Run ({ cairn_index_path, "--root=" + root_, "show", "--disk",
            "d0", "--recording", rec }, &out, &errs);
    if (failed)
      EXPECT_EQ (code, 4) << out << errs;
    else
      EXPECT_EQ (code, 0) << errs;
  }
}

/* ---- read-only and full file systems -------------------------------------- */

/* A finished recording (no WAL beside its index) opens and reads where
 * nothing can be written: a read-only bind mount and a full file system. */
TEST_F (CairnDbTest, FinishedRecordingReadsOnReadOnlyAndFullFileSystems)
{
  if (geteuid () != 0)
    GTEST_SKIP () << "needs mount (root)";
  const int n = 50;
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  for (int k = 0; k < n; k++)
    AddBlock (w, kT0, k);
  ASSERT_TRUE (cairn_recording_writer_stop (w, "done", nullptr));
  cairn_recording_writer_free (w);
  std::string src = root_ + "/d0/rec";

  auto check = [&] (const std::string & root) {
    g_setenv ("CAIRN_ROOT", root.c_str (), TRUE);
    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
    ASSERT_NE (entry, nullptr) << err->message;
    int walked = 0;
    CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
        (entry, 0);
    while (iter) {
      walked++;
      if (!cairn_recording_block_iter_next (entry, iter))
        break;
    }
    cairn_recording_block_iter_free (entry, iter);
    EXPECT_EQ (walked, n);
    EXPECT_FALSE (cairn_recording_entry_get_failure (entry, &err))
        << err->message;
    EXPECT_TRUE (cairn_recording_entry_is_stopped (entry));
    g_object_unref (entry);
    g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
  };

  /* Read-only: the recording's disk bound read-only under another root. */
  std::string ro = root_ + "-ro";
  ASSERT_EQ (g_mkdir_with_parents ((ro + "/d0").c_str (), 0755), 0);
  if (mount ((root_ + "/d0").c_str (), (ro + "/d0").c_str (), nullptr,
          MS_BIND, nullptr) != 0)
    GTEST_SKIP () << "cannot mount here: " << g_strerror (errno);
  ASSERT_EQ (mount (nullptr, (ro + "/d0").c_str (), nullptr,
          MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0) << g_strerror (errno);
  {
    SCOPED_TRACE ("read-only");
    check (ro);
  }
  EXPECT_EQ (umount2 ((ro + "/d0").c_str (), MNT_DETACH), 0);

  /* Full: a small file system holding the recording, filled up. */
  std::string full = root_ + "-full";
  ASSERT_EQ (g_mkdir_with_parents ((full + "/d0").c_str (), 0755), 0);
  ASSERT_EQ (mount ("tmpfs", (full + "/d0").c_str (), "tmpfs", 0,
          "size=512k"), 0) << g_strerror (errno);
  std::filesystem::copy (src, full + "/d0/rec",
      std::filesystem::copy_options::recursive);
  {
    int fd = open ((full + "/d0/filler").c_str (), O_WRONLY | O_CREAT, 0644);
    ASSERT_GE (fd, 0);
    std::vector<char> chunk (4096, 0);
    while (write (fd, chunk.data (), chunk.size ()) > 0) {
    }
    close (fd);
  }
  {
    SCOPED_TRACE ("full");
    check (full);
  }
  EXPECT_EQ (umount2 ((full + "/d0").c_str (), MNT_DETACH), 0);
  std::error_code ec;
  std::filesystem::remove_all (ro, ec);
  std::filesystem::remove_all (full, ec);
}

/* ---- times as text, and whom an error blames -------------------------------- */

TEST_F (CairnDbTest, TimesAsTextAndWhatErrorsBlame)
{
  struct Parse
  {
    const char *text;
    bool ok;
    gint64 usec;
  };
  const Parse parses[] = {
    { "2011-03-13T07:06:40Z", true, kT0 },
    /* Without a zone: UTC, as in every tool. */
    { "2011-03-13T07:06:40", true, kT0 },
    { "2011-03-13T07:06:40.5", true, kT0 + kSec / 2 },
    { "2011-03-13T08:06:40+01:00", true, kT0 },
    { "yesterday", false, 0 },
    { "1969-12-31T23:59:59Z", false, 0 },
  };
  for (const Parse & p : parses) {
    SCOPED_TRACE (p.text);
    CairnTime t = { 0, 0 };
    GError *err = nullptr;
    EXPECT_EQ ((bool) cairn_time_parse_iso8601 (p.text, &t, &err), p.ok);
    if (p.ok) {
      EXPECT_EQ (Us (t), p.usec);
    }
    g_clear_error (&err);
  }
  const CairnTime bad[] = { { 1300000000, -1 }, { 1300000000, 1000000 } };
  for (const CairnTime & t : bad) {
    char *text = cairn_time_format_iso8601 (&t);
    EXPECT_EQ (text, nullptr) << text;
    g_free (text);
  }

  /* A bad argument is blamed, not the index. */
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  CairnTime s = T (kT0), e = T (kT0 + kSec);
  GError *err = nullptr;
  EXPECT_FALSE (cairn_recording_writer_add_block (w, "a]", &s, &e,
          "blocks/a", &err));
  ASSERT_NE (err, nullptr);
  EXPECT_EQ (std::string (err->message).find ("Invalid recording index"),
      std::string::npos) << err->message;
  EXPECT_NE (std::string (err->message).find ("block id"), std::string::npos)
      << err->message;
  g_clear_error (&err);
  EXPECT_FALSE (cairn_recording_writer_add_block (w, "a", &s, &e, "/abs",
          &err));
  ASSERT_NE (err, nullptr);
  EXPECT_EQ (std::string (err->message).find ("Invalid recording index"),
      std::string::npos) << err->message;
  g_clear_error (&err);
  cairn_recording_writer_free (w);
}

/* ---- after 2038 ------------------------------------------------------------ */

TEST_F (CairnDbTest, RecordingsAfter2038WorkInBothFormats)
{
  /* Database, through the writer. */
  CairnRecordingWriter *w = NewWriter ("db", kT2040);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT2040, 0);
  cairn_recording_writer_free (w);

  /* Key file, by hand. */
  std::string dir = root_ + "/d0/ini";
  ASSERT_EQ (g_mkdir_with_parents (dir.c_str (), 0755), 0);
  const char ini[] = "[recording]\nstart=2040-06-01T00:00:00.000000Z\n"
      "[block 00000]\nstart=2040-06-01T00:00:00.000000Z\n"
      "stop=2040-06-01T00:00:01.000000Z\nfile=blocks/00000\n";
  ASSERT_TRUE (g_file_set_contents ((dir + "/recording.ini").c_str (), ini,
          -1, nullptr));

  for (const char *rec : { "db", "ini" }) {
    SCOPED_TRACE (rec);
    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording (rec, "d0", &err);
    ASSERT_NE (entry, nullptr) << err->message;
    EXPECT_EQ (entry->start_sec, kT2040 / kSec);
    EXPECT_GT (entry->start_sec, (gint64) G_MAXINT32);
    CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
        (entry, G_GUINT64_CONSTANT (500000000));
    ASSERT_NE (iter, nullptr);
    char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
    CairnTime s, e;
    ASSERT_TRUE (cairn_get_recording_block_times (entry, id, &s, &e));
    EXPECT_EQ (Us (s), kT2040);
    EXPECT_EQ (Us (e), kT2040 + kSec);
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
    g_object_unref (entry);
  }
  CairnTime t2040 = T (kT2040);
  char *text = cairn_time_format_iso8601 (&t2040);
  EXPECT_STREQ (text, "2040-06-01T00:00:00.000000Z");
  g_free (text);
}

/* ---- malformed databases --------------------------------------------------- */

TEST_F (CairnDbTest, MalformedDatabaseIsInvalidNotACrash)
{
  std::string dir = root_ + "/d0/junk";
  ASSERT_EQ (g_mkdir_with_parents (dir.c_str (), 0755), 0);
  ASSERT_TRUE (g_file_set_contents ((dir + "/index.sqlite3").c_str (),
          "not a database at all, just some bytes of text......", -1,
          nullptr));
  GError *err = nullptr;
  EXPECT_EQ (cairn_open_recording ("junk", "d0", &err), nullptr);
  ASSERT_NE (err, nullptr);
  EXPECT_EQ (err->domain, CAIRN_ERROR);
  EXPECT_NE (std::string (err->message).find ("index.sqlite3"),
      std::string::npos) << err->message;
  /* The cause in words, not the SQL that met it. */
  for (const char *sql : { "PRAGMA", "SELECT", "BEGIN" })
    EXPECT_EQ (std::string (err->message).find (sql), std::string::npos)
        << err->message;
  g_clear_error (&err);
}

/* ---- cairn-index ----------------------------------------------------------- */

TEST_F (CairnDbTest, CairnIndexCommandsAndTheirErrors)
{
  const std::string r = "--root=" + root_;
  const std::string tool = cairn_index_path;
  struct Case
  {
    std::vector<std::string> args;
    int code;
    const char *out;            /* substring of stdout, or of stderr */
  };
  const char *s0 = "2040-06-01T00:00:00Z";
  const Case cases[] = {
    { { "create", "--disk", "d0", "--recording", "r", "--start", s0 }, 0, "" },
    /* A name taken: "cannot write" (was 6 before the tools shared one
     * exit-code table). */
    { { "create", "--disk", "d0", "--recording", "r", "--start", s0 }, 5,
        "exists" },
    { { "create", "--disk", "d0", "--recording", "q", "--start", "soon" }, 2,
        "ISO 8601" },
    /* Ids as the library takes them: it names what is wrong. */
    { { "create", "--disk", "d0", "--recording", "\xff", "--start", s0 }, 4,
        "recording id" },
    { { "create", "--disk", "d0", "--recording", "../x", "--start", s0 }, 4,
        "'/'" },
    { { "add-block", "--disk", "d0", "--recording", "r", "--block", "a",
            "--start", s0, "--stop", "2040-06-01T00:00:06.5Z", "--file",
            "blocks/a" }, 0, "" },
    { { "add-block", "--disk", "d0", "--recording", "r", "--block", "b",
            "--start", "2040-06-01T00:00:06Z", "--stop",
            "2040-06-01T00:00:12Z", "--file", "blocks/b" }, 4,
        "starts before block 'a' stops" },
    { { "add-block", "--disk", "d0", "--recording", "r", "--block", "a",
            "--start", "2040-06-01T00:00:07Z", "--stop",
            "2040-06-01T00:00:12Z", "--file", "blocks/b" }, 5, "there" },
    { { "add-block", "--disk", "d0", "--recording", "r", "--block", "b",
            "--start", "2040-06-01T00:00:08Z", "--stop",
            "2040-06-01T00:00:12Z", "--file", "/abs" }, 4, "absolute" },
    { { "add-block", "--disk", "d0", "--recording", "r", "--block", "b",
            "--start", "2040-06-01T00:00:08Z", "--stop",
            "2040-06-01T00:00:12Z" }, 2, "--file is required" },
    { { "add-block", "--disk", "d0", "--recording", "nope", "--block", "b",
            "--start", "2040-06-01T00:00:08Z", "--stop",
            "2040-06-01T00:00:12Z", "--file", "blocks/b" }, 3, "No recording" },
    { { "add-block", "--disk", "d0", "--recording", "r", "--block", "b",
            "--start", "2040-06-01T00:00:08Z", "--stop",
            "2040-06-01T00:00:12Z", "--file", "blocks/b" }, 0, "" },
    { { "list" }, 0, "d0 r 2040-06-01T00:00:00.000000Z "
            "2040-06-01T00:00:12.000000Z 2 recording" },
    { { "list", "--disk", "d9" }, 3, "No disk" },
    { { "show", "--disk", "d0", "--recording", "r" }, 0,
        "b 2040-06-01T00:00:08.000000Z 2040-06-01T00:00:12.000000Z" },
    { { "show", "--disk", "d0", "--recording", "x" }, 3, "No recording" },
    { { "find", "--time", "2040-06-01T00:00:06.4Z" }, 0,
        "d0 r a 2040-06-01T00:00:00.000000Z" },
    /* No zone: UTC; the offset into the recording ends the line. */
    { { "find", "--time", "2040-06-01T00:00:06.4" }, 0,
        "d0 r a 2040-06-01T00:00:00.000000Z 2040-06-01T00:00:12.000000Z "
        "0:00:06.400\n" },
    { { "find", "--time", "2040-06-01T00:00:07Z" }, 3, "no recording holds" },
    { { "find" }, 2, "--time is required" },
    { { "stop", "--disk", "d0", "--recording", "r", "--reason", "off" }, 0,
        "" },
    { { "stop", "--disk", "d0", "--recording", "r" }, 4, "stopped" },
    { { "list", "--disk", "d0" }, 0, " 2 stopped" },
    { { "frobnicate" }, 2, "unknown command" },
    { { "list", "--block", "x" }, 2, "takes no --block" },
    /* A missing file is "not found" (was 5). */
    { { "import", "--disk", "d0", "--recording", "imp", "/nonexistent.ini" },
        3, "Cannot read" },
    { { "list", "--disk", "\xfe" }, 3, "disk id" },
  };
  for (const Case & c : cases) {
    std::vector<std::string> argv = { tool, r };
    argv.insert (argv.end (), c.args.begin (), c.args.end ());
    std::string what;
    for (const std::string & a : c.args)
      what += a + " ";
    SCOPED_TRACE (what);
    std::string out, err;
    EXPECT_EQ (Run (argv, &out, &err), c.code) << err;
    EXPECT_NE ((c.code == 0 ? out : err).find (c.out), std::string::npos)
        << "stdout: " << out << "stderr: " << err;
  }

  /* Import a key file (also one with a rule broken: nothing is made). */
  std::string ini_path = root_ + "/in.ini";
  ASSERT_TRUE (g_file_set_contents (ini_path.c_str (),
          "[block x]\nstart=2011-03-13T07:06:40Z\nstop=2011-03-13T07:06:46Z\n"
          "file=blocks/x\n", -1, nullptr));
  std::string out, err;
  EXPECT_EQ (Run ({ tool, r, "import", "--disk", "d0", "--recording", "imp",
              ini_path }, &out, &err), 0) << err;
  EXPECT_EQ (Run ({ tool, r, "show", "--disk", "d0", "--recording", "imp" },
          &out, &err), 0);
  EXPECT_NE (out.find ("1 stopped\nx 2011-03-13T07:06:40.000000Z"),
      std::string::npos) << out;
  ASSERT_TRUE (g_file_set_contents (ini_path.c_str (),
          "[block x]\nstart=2011-03-13T07:06:46Z\nstop=2011-03-13T07:06:40Z\n"
          "file=blocks/x\n", -1, nullptr));
  EXPECT_EQ (Run ({ tool, r, "import", "--disk", "d0", "--recording", "bad",
              ini_path }, &out, &err), 4);
  EXPECT_FALSE (g_file_test ((root_ + "/d0/bad/index.sqlite3").c_str (),
          G_FILE_TEST_EXISTS));

  /* The root from the environment when --root is not given. */
  EXPECT_EQ (Run ({ tool, "list" }, &out, &err), 0) << err;
  EXPECT_NE (out.find ("d0 imp "), std::string::npos) << out;
  EXPECT_EQ (Run ({ tool, "--help" }, &out, &err), 0);
  EXPECT_NE (out.find ("Exit codes"), std::string::npos);
  EXPECT_NE (out.find ("7  done, but with missing ranges"), std::string::npos);
}

}  // namespace

int
main (int argc, char **argv)
{
  self_path = argv[0];
  const char *tool = g_getenv ("CAIRN_INDEX");
  cairn_index_path = tool ? tool : "cairn-index";

  if (argc >= 2 && g_str_has_prefix (argv[1], "--child=")) {
    const char *name = argv[1] + strlen ("--child=");
    if (strcmp (name, "writer-from") == 0)
      return ChildWriterFrom (argc - 2, argv + 2);
    if (strcmp (name, "create") == 0)
      return ChildCreate (argc - 2, argv + 2);
    return 100;
  }

  ::testing::InitGoogleTest (&argc, argv);
  return RUN_ALL_TESTS ();
}
