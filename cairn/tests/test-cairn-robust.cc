/* Tests of what libcairn keeps under crashes, races and damage: a creator
 * killed at each step, concurrent creators, a follower of a writer at full
 * speed, a damaged index, read-only and full file systems, times as text
 * and the errors of bad arguments.  No GStreamer. */

#include "cairn-db-test.h"

namespace {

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
TEST_P (CairnBothTest, OfTwoConcurrentCreatorsOneWins)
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
TEST_P (CairnBothTest, FollowerOfAFullSpeedWriterSeesCallbacksInOrder)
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
  /* Meanwhile this process walks the growing recording as a player does:
   * the end of the blocks there are so far is never taken for a hole. */
  {
    CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
        (entry, 0);
    ASSERT_NE (iter, nullptr);
    int walked = 1, status = 0;
    auto limit = std::chrono::steady_clock::now () + 60s;
    while (waitpid (pid, &status, WNOHANG) == 0 &&
        std::chrono::steady_clock::now () < limit) {
      if (!cairn_recording_block_iter_is_last (entry, iter) &&
          cairn_recording_block_iter_next (entry, iter))
        walked++;
    }
    while (cairn_recording_block_iter_next (entry, iter))
      walked++;
    cairn_recording_block_iter_free (entry, iter);
    GError *failure = nullptr;
    EXPECT_FALSE (cairn_recording_entry_get_failure (entry, &failure))
        << failure->message;
    g_clear_error (&failure);
    EXPECT_EQ (walked, 2000);
    ASSERT_TRUE (WIFEXITED (status)) << "writer still running";
    EXPECT_EQ (WEXITSTATUS (status), 0);
  }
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
    if (&d == &damages[1]) {
      /* A search meeting the damaged row says so, not "nothing there". */
      EXPECT_EQ (Run ({ cairn_index_path, "--root=" + root_, "find",
                  "--time", "2011-03-13T07:06:43.5Z" }, &out, &errs), 4)
          << out << errs;
      EXPECT_NE (errs.find (rec), std::string::npos) << errs;
    }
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

TEST_P (CairnBothTest, TimesAsTextAndWhatErrorsBlame)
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

/* ---- kills and restarts ------------------------------------------------------ */

/* The blocks of "rec" on "d0", by a walk from its start (their ids); the
 * walk must end without a failure. */
std::vector<std::string>
WalkIds ()
{
  std::vector<std::string> ids;
  GError *err = nullptr;
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
  EXPECT_NE (entry, nullptr) << (err ? err->message : "");
  g_clear_error (&err);
  if (entry == nullptr)
    return ids;
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
      (entry, 0);
  while (iter) {
    char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
    ids.push_back (id ? id : "");
    g_free (id);
    if (!cairn_recording_block_iter_next (entry, iter))
      break;
  }
  cairn_recording_block_iter_free (entry, iter);
  EXPECT_FALSE (cairn_recording_entry_get_failure (entry, &err))
      << err->message;
  g_clear_error (&err);
  g_object_unref (entry);
  return ids;
}

/* A writer killed at random moments loses no block it was told was
 * committed, and the index lists no half block: block k is block k, whole,
 * and at most the one append in flight at the kill went in untold. */
TEST_P (CairnBothTest, WriterKilledAtRandomKeepsEveryAcknowledgedBlock)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  cairn_recording_writer_free (w);

  GRand *rand = g_rand_new_with_seed (29);
  size_t acked = 0;
  for (int round = 0; round < 10; round++) {
    SCOPED_TRACE (round);
    int out = -1;
    GPid pid = SpawnChildPiped ({ "--child=writer-from", "-1", "0" }, &out,
        { { "CAIRN_TEST_ACK", "1" } });
    std::this_thread::sleep_for (std::chrono::milliseconds (
            g_rand_int_range (rand, 30, 200)));
    kill (pid, SIGKILL);
    EXPECT_EQ (WaitChild (pid, 10s), 1000 + SIGKILL);
    std::vector<std::string> told = ReadLines (out);
    acked += told.size ();

    std::vector<std::string> ids = WalkIds ();
    ASSERT_GE (ids.size (), acked);
    EXPECT_LE (ids.size (), acked + 1);
    for (size_t k = 0; k < ids.size (); k++)
      ASSERT_EQ (ids[k], BlockId ((int) k));
    for (const std::string & id : told)
      EXPECT_LT ((size_t) atoi (id.c_str ()), ids.size ()) << id;
    acked = ids.size ();
  }
  g_rand_free (rand);
  EXPECT_GT (acked, 10u);
}

/* The catalog's server restarted (as after a crash) under a writer in
 * another process and a follower here: the writer retries and goes on, no
 * block it was told committed is lost and none is there twice, and the
 * follower, listening again, misses no append and is told the stop. */
TEST_F (CairnCatalogTest, RestartedUnderAWriterAndAFollowerLosesNothing)
{
  const int n = 400;
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  cairn_recording_writer_free (w);

  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);
  struct Seen
  {
    std::mutex m;
    std::condition_variable cv;
    gint64 stop = 0;
    std::string reason;
  } seen;
  auto callback = [] (CairnRecordingEntry * e, const char *reason,
      gpointer data) {
    Seen *s = static_cast<Seen *> (data);
    CairnTime stop;
    cairn_recording_entry_get_stop (e, &stop);
    std::lock_guard<std::mutex> lock (s->m);
    s->stop = std::max (s->stop, Us (stop));
    if (reason)
      s->reason = reason;
    s->cv.notify_all ();
  };
  guint h = cairn_add_recording_entry_changed_callback (entry, callback,
      &seen, nullptr);

  int out = -1;
  GPid pid = SpawnChildPiped ({ "--child=writer-from", std::to_string (n),
          "5" }, &out, { { "CAIRN_TEST_ACK", "1" } });
  /* Some blocks in, then the server goes down hard and comes back. */
  {
    std::unique_lock<std::mutex> lock (seen.m);
    ASSERT_TRUE (seen.cv.wait_for (lock, 20s, [&] {
              return seen.stop >= kT0 + 40 * kSec;
            }));
  }
  std::string why;
  ASSERT_TRUE (PgCluster::Get ().Restart (&why)) << why;
  /* Told of blocks added after the restart (the watcher listens again). */
  {
    std::unique_lock<std::mutex> lock (seen.m);
    gint64 before = seen.stop;
    EXPECT_TRUE (seen.cv.wait_for (lock, 20s, [&] {
              return seen.stop > before + 20 * kSec;
            }));
  }
  int code = WaitChild (pid, 60s);
  std::vector<std::string> told = ReadLines (out);
  EXPECT_EQ (code, 0);
  EXPECT_EQ (told.size (), (size_t) n - 1);
  {
    std::unique_lock<std::mutex> lock (seen.m);
    EXPECT_TRUE (seen.cv.wait_for (lock, 20s, [&] {
              return seen.reason == "finished";
            }));
    EXPECT_EQ (seen.stop, kT0 + n * kSec);
  }
  cairn_remove_recording_entry_changed_callback (entry, h);

  /* The entry opened before the restart still reads (it connects again). */
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  EXPECT_EQ (Us (stop), kT0 + n * kSec);
  g_object_unref (entry);
  std::vector<std::string> ids = WalkIds ();
  ASSERT_EQ (ids.size (), (size_t) n);
  for (int k = 0; k < n; k++)
    EXPECT_EQ (ids[k], BlockId (k));
}

/* Sends sig to the server of a cluster and every process it started. */
void
SignalServer (const std::string & data_dir, int sig)
{
  char *text = nullptr;
  ASSERT_TRUE (g_file_get_contents ((data_dir + "/postmaster.pid").c_str (),
          &text, nullptr, nullptr));
  pid_t postmaster = (pid_t) atoi (text);
  g_free (text);
  ASSERT_GT (postmaster, 0);
  std::vector<pid_t> pids = { postmaster };
  for (const auto & e : std::filesystem::directory_iterator ("/proc")) {
    pid_t pid = (pid_t) atoi (e.path ().filename ().c_str ());
    char *stat = nullptr;
    if (pid <= 0 || !g_file_get_contents ((e.path () / "stat").c_str (),
            &stat, nullptr, nullptr))
      continue;
    /* pid (comm) state ppid ...: the ppid follows the last ')'. */
    const char *close = strrchr (stat, ')');
    int ppid = 0;
    if (close && sscanf (close + 1, " %*c %d", &ppid) == 1 &&
        ppid == postmaster)
      pids.push_back (pid);
    g_free (stat);
  }
  for (pid_t pid : pids)
    kill (pid, sig);
}

/* A server that stops answering (frozen, as a hung machine is) makes a
 * lookup fail within a bound, never wait for ever; once it answers again
 * the entry reads on. */
TEST_F (CairnCatalogTest, FrozenServerIsAnErrorWithinABound)
{
  g_setenv ("CAIRN_TEST_PG_ANSWER_MS", "500", TRUE);
  std::string uri = uri_ + "&connect_timeout=2";
  g_setenv ("CAIRN_ROOT", uri.c_str (), TRUE);
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  AddBlock (w, kT0, 1);
  cairn_recording_writer_free (w);
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);

  const std::string data = PgCluster::Get ().dir () + "/primary/data";
  SignalServer (data, SIGSTOP);
  auto t0 = std::chrono::steady_clock::now ();
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  auto took = std::chrono::steady_clock::now () - t0;
  SignalServer (data, SIGCONT);
  EXPECT_LT (took, 25s);
  GError *err = nullptr;
  EXPECT_TRUE (cairn_recording_entry_get_failure (entry, &err));
  EXPECT_NE (err, nullptr);
  g_clear_error (&err);
  /* What the entry saw at its open. */
  EXPECT_EQ (Us (stop), kT0 + 2 * kSec);

  /* Answering again: a lookup connects again and reads. */
  CairnTime at = T (kT0 + kSec);
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_absolute_time
      (entry, &at);
  ASSERT_NE (iter, nullptr);
  char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
  EXPECT_STREQ (id, "00001");
  g_free (id);
  cairn_recording_block_iter_free (entry, iter);
  cairn_recording_entry_get_stop (entry, &stop);
  EXPECT_EQ (Us (stop), kT0 + 2 * kSec);
  g_object_unref (entry);
  g_unsetenv ("CAIRN_TEST_PG_ANSWER_MS");
}

/* Failover: a primary and a streaming standby (synchronous, so that every
 * commit told to a writer is on the standby), both named in one
 * multi-host URI.  Readers may read from the standby (prefer-standby);
 * the writer and the follower use the primary.  The primary goes down
 * hard and the standby is promoted: the writer connects to the new
 * primary and goes on, the follower listens there and is told of every
 * block and the stop, and no block told committed is lost. */
TEST_F (CairnCatalogTest, FailoverToAPromotedStandbyLosesNothing)
{
  std::string why, out;
  std::string dir = PgCluster::MakeDir ("cairn-failover-XXXXXX");
  ASSERT_FALSE (dir.empty ());
  const std::string owner = std::to_string (getpid ());
  const std::string p = dir + "/primary", st = dir + "/standby";
  ASSERT_TRUE (PgCluster::Script ({ "start", p, "owner", owner }, &out, &why))
      << why;
  ASSERT_TRUE (PgCluster::Script ({ "createdb", p, "site" }, &out, &why))
      << why;
  ASSERT_TRUE (PgCluster::Script ({ "start", st, "standby-of", p, "owner",
              owner }, &out, &why)) << why;
  ASSERT_TRUE (PgCluster::Script ({ "sql", p, "ALTER SYSTEM SET "
              "synchronous_standby_names = '*'" }, &out, &why)) << why;
  /* remote_apply: what a writer was told committed is also visible on the
   * standby, where readers (and a follower's lookups) go. */
  ASSERT_TRUE (PgCluster::Script ({ "sql", p, "ALTER SYSTEM SET "
              "synchronous_commit = 'remote_apply'" }, &out, &why)) << why;
  ASSERT_TRUE (PgCluster::Script ({ "sql", p, "SELECT pg_reload_conf ()" },
          &out, &why)) << why;
  auto port = [] (const std::string & d) {
    char *text = nullptr;
    g_file_get_contents ((d + "/port").c_str (), &text, nullptr, nullptr);
    std::string v = text ? g_strstrip (text) : "";
    g_free (text);
    return v;
  };
  std::string uri = "postgresql:///site?host=" + p + "," + st + "&port=" +
      port (p) + "," + port (st) + "&user=cairn"
      "&target_session_attrs=prefer-standby";
  g_setenv ("CAIRN_ROOT", uri.c_str (), TRUE);

  /* The standby answers readers: what a writer commits is there. */
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  cairn_recording_writer_free (w);
  ASSERT_TRUE (PgCluster::Script ({ "sql", st, "SELECT pg_is_in_recovery ()" },
          &out, &why)) << why;
  EXPECT_EQ (out, "t");

  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);
  ASSERT_TRUE (PgCluster::Script ({ "sql", st, "SELECT count (*) FROM "
              "pg_stat_activity WHERE application_name = 'cairn'" }, &out,
          &why)) << why;
  EXPECT_EQ (out, "1") << "the reader is not on the standby";
  struct Seen
  {
    std::mutex m;
    std::condition_variable cv;
    gint64 stop = 0;
    std::string reason;
  } seen;
  auto callback = [] (CairnRecordingEntry * e, const char *reason,
      gpointer data) {
    Seen *s = static_cast<Seen *> (data);
    CairnTime stop;
    cairn_recording_entry_get_stop (e, &stop);
    std::lock_guard<std::mutex> lock (s->m);
    s->stop = std::max (s->stop, Us (stop));
    if (reason)
      s->reason = reason;
    s->cv.notify_all ();
  };
  guint h = cairn_add_recording_entry_changed_callback (entry, callback,
      &seen, nullptr);

  const int n = 300;
  int fd = -1;
  GPid pid = SpawnChildPiped ({ "--child=writer-from", std::to_string (n),
          "5" }, &fd, { { "CAIRN_TEST_ACK", "1" } });
  {
    std::unique_lock<std::mutex> lock (seen.m);
    ASSERT_TRUE (seen.cv.wait_for (lock, 20s, [&] {
              return seen.stop >= kT0 + 30 * kSec;
            }));
  }
  ASSERT_TRUE (PgCluster::Script ({ "stop", p, "immediate" }, &out, &why))
      << why;
  ASSERT_TRUE (PgCluster::Script ({ "promote", st }, &out, &why)) << why;

  int code = WaitChild (pid, 60s);
  std::vector<std::string> told = ReadLines (fd);
  EXPECT_EQ (code, 0);
  EXPECT_EQ (told.size (), (size_t) n - 1);
  {
    std::unique_lock<std::mutex> lock (seen.m);
    EXPECT_TRUE (seen.cv.wait_for (lock, 20s, [&] {
              return seen.reason == "finished";
            }));
    EXPECT_EQ (seen.stop, kT0 + n * kSec);
  }
  cairn_remove_recording_entry_changed_callback (entry, h);
  g_object_unref (entry);
  std::vector<std::string> ids = WalkIds ();
  ASSERT_EQ (ids.size (), (size_t) n);
  for (int k = 0; k < n; k++)
    EXPECT_EQ (ids[k], BlockId (k));

  PgCluster::Script ({ "stop", st, "immediate" }, &out, &why);
  std::error_code ec;
  std::filesystem::remove_all (dir, ec);
}

INSTANTIATE_TEST_SUITE_P (Backends, CairnBothTest,
    ::testing::Values (Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace

int
main (int argc, char **argv)
{
  return cairn_test_main (argc, argv);
}
