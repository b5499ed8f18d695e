/* Tests of a recording's source, holds and pruning in libcairn, on real
 * files and real SQLite databases, and of the cairn-index commands that
 * drive them (status, hold, release, prune, add-block --from-file on
 * Matroska blocks made by gst-launch-1.0). */

#include "cairn-db-test.h"

namespace {

struct Told
{
  std::mutex m;
  std::condition_variable cv;
  int calls = 0;

  static void Callback (CairnRecordingEntry *, const char *, gpointer data)
  {
    Told *t = static_cast<Told *> (data);
    std::lock_guard<std::mutex> lock (t->m);
    t->calls++;
    t->cv.notify_all ();
  }

  bool WaitAbove (int n, std::chrono::milliseconds limit)
  {
    std::unique_lock<std::mutex> lock (m);
    return cv.wait_for (lock, limit, [&] { return calls > n; });
  }

  int Calls ()
  {
    std::lock_guard<std::mutex> lock (m);
    return calls;
  }
};

class CairnRetentionTest : public CairnDbTest
{
protected:
  std::string BlockFile (const char *rec, int k, const char *disk = "d0")
  {
    return root_ + "/" + disk + "/" + rec + "/blocks/" + BlockId (k) + ".mkv";
  }

  /* A recording of n 1 s blocks from start, each with a file of bytes
   * bytes; stopped when stop. */
  void MakeRecording (const char *rec, gint64 start, int n, gsize bytes,
      bool stop, const char *source = nullptr)
  {
    GError *err = nullptr;
    CairnTime s = T (start);
    CairnRecordingWriter *w = cairn_recording_writer_new_with_source ("d0",
        rec, &s, source, &err);
    ASSERT_NE (w, nullptr) << err->message;
    std::string data (bytes, 'x');
    for (int k = 0; k < n; k++) {
      ASSERT_TRUE (g_file_set_contents (BlockFile (rec, k).c_str (),
              data.data (), data.size (), nullptr));
      AddBlock (w, start, k);
    }
    if (stop) {
      ASSERT_TRUE (cairn_recording_writer_stop (w, nullptr, &err));
    }
    cairn_recording_writer_free (w);
  }

  static std::string IdAt (CairnRecordingEntry * e, CairnBlockIter * it,
      guint * index = nullptr)
  {
    char *id = cairn_recording_block_iter_block_id (e, it, index);
    std::string s = id ? id : "";
    g_free (id);
    return s;
  }

  static bool Exists (const std::string & path)
  {
    return g_file_test (path.c_str (), G_FILE_TEST_EXISTS);
  }
};

/* ---- the source ----------------------------------------------------------- */

TEST_F (CairnRetentionTest, SourceIsKeptWithTheRecordingInBothFormats)
{
  MakeRecording ("named", kT0, 1, 10, false, "front-door");
  MakeRecording ("plain", kT0, 1, 10, true);
  std::string dir = root_ + "/d1/ini";
  ASSERT_EQ (g_mkdir_with_parents (dir.c_str (), 0755), 0);
  ASSERT_TRUE (g_file_set_contents ((dir + "/recording.ini").c_str (),
          "[recording]\nstart=2011-03-13T07:06:40Z\nsource=yard\n"
          "[block a]\nstart=2011-03-13T07:06:40Z\nstop=2011-03-13T07:06:41Z\n"
          "file=blocks/a\n", -1, nullptr));
  std::string dir2 = root_ + "/d1/ini2";
  ASSERT_EQ (g_mkdir_with_parents (dir2.c_str (), 0755), 0);
  ASSERT_TRUE (g_file_set_contents ((dir2 + "/recording.ini").c_str (),
          "[block a]\nstart=2011-03-13T07:06:40Z\nstop=2011-03-13T07:06:41Z\n"
          "file=blocks/a\n", -1, nullptr));

  struct Case
  {
    const char *disk, *rec, *source;
  };
  const Case cases[] = {
    { "d0", "named", "front-door" }, { "d0", "plain", "d0" },
    { "d1", "ini", "yard" }, { "d1", "ini2", "d1" },
  };
  for (const Case & c : cases) {
    SCOPED_TRACE (c.rec);
    GError *err = nullptr;
    CairnRecordingEntry *e = cairn_open_recording (c.rec, c.disk, &err);
    ASSERT_NE (e, nullptr) << err->message;
    char *source = cairn_recording_entry_get_source (e);
    EXPECT_STREQ (source, c.source);
    g_free (source);
    g_object_unref (e);
  }
  GError *err = nullptr;
  GPtrArray *list = cairn_list_recordings (nullptr, &err);
  ASSERT_NE (list, nullptr);
  ASSERT_EQ (list->len, 4u);
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (list->pdata[i]);
    EXPECT_STREQ (info->source, cases[i].source) << info->recording_id;
  }
  g_ptr_array_unref (list);

  /* An import keeps the key file's source. */
  ASSERT_TRUE (cairn_import_recording ("d1", "ini", (dir +
              "/recording.ini").c_str (), &err)) << err->message;
  CairnRecordingEntry *e = cairn_open_recording ("ini", "d1", nullptr);
  ASSERT_NE (e, nullptr);
  char *source = cairn_recording_entry_get_source (e);
  EXPECT_STREQ (source, "yard");
  g_free (source);
  g_object_unref (e);

  /* Bad names are refused, and a writer going on keeps the source. */
  CairnTime s = T (kT0);
  for (const char *bad : { "a/b", "..", "", "gate]", "a\tb" }) {
    EXPECT_EQ (cairn_recording_writer_new_with_source ("d0", "bad", &s, bad,
            &err), nullptr) << bad;
    EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID))
        << bad;
    g_clear_error (&err);
  }
  EXPECT_EQ (cairn_recording_writer_new_with_source ("d0", "named", nullptr,
          "back-door", &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);
  CairnRecordingWriter *w = cairn_recording_writer_new_with_source ("d0",
      "named", nullptr, "front-door", &err);
  EXPECT_NE (w, nullptr);
  cairn_recording_writer_free (w);
  ASSERT_TRUE (g_file_set_contents ((dir2 + "/recording.ini").c_str (),
          "[recording]\nsource=..\n[block a]\nstart=2011-03-13T07:06:40Z\n"
          "stop=2011-03-13T07:06:41Z\nfile=blocks/a\n", -1, nullptr));
  EXPECT_EQ (cairn_open_recording ("ini2", "d1", &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);
}

/* An index written by the library before sources, holds and pruning (its
 * schema, version 1) opens, names the disk as its source, and is brought up
 * to date by the first writer, which can then hold and prune it. */
TEST_F (CairnRetentionTest, IndexOfTheOlderSchemaOpensAndIsUpgraded)
{
  std::string dir = root_ + "/d0/old";
  ASSERT_EQ (g_mkdir_with_parents ((dir + "/blocks").c_str (), 0755), 0);
  sqlite3 *db = nullptr;
  ASSERT_EQ (sqlite3_open ((dir + "/index.sqlite3").c_str (), &db), SQLITE_OK);
  std::string sql =
      "PRAGMA application_id = 1130459758; PRAGMA user_version = 1;"
      "PRAGMA journal_mode = WAL;"
      "CREATE TABLE recording (key INTEGER PRIMARY KEY CHECK (key = 0),"
      " start INTEGER NOT NULL, stopped INTEGER NOT NULL DEFAULT 0,"
      " reason TEXT);"
      "CREATE TABLE block (seq INTEGER PRIMARY KEY, id TEXT NOT NULL UNIQUE,"
      " start INTEGER NOT NULL, stop INTEGER NOT NULL CHECK (stop >= start),"
      " file TEXT NOT NULL);"
      "CREATE INDEX block_by_stop ON block (stop, start, id, file);"
      "INSERT INTO recording (key, start) VALUES (0, " +
      std::to_string (kT0) + ");";
  for (int k = 0; k < 3; k++)
    sql += "INSERT INTO block VALUES (" + std::to_string (k) + ", '" +
        BlockId (k) + "', " + std::to_string (kT0 + k * kSec) + ", " +
        std::to_string (kT0 + (k + 1) * kSec) + ", 'blocks/" + BlockId (k) +
        "');";
  ASSERT_EQ (sqlite3_exec (db, sql.c_str (), nullptr, nullptr, nullptr),
      SQLITE_OK) << sqlite3_errmsg (db);
  sqlite3_close (db);
  for (int k = 0; k < 3; k++)
    ASSERT_TRUE (g_file_set_contents (BlockFile ("old", k).c_str (), "x", 1,
            nullptr));

  GError *err = nullptr;
  CairnRecordingEntry *e = cairn_open_recording ("old", "d0", &err);
  ASSERT_NE (e, nullptr) << err->message;
  char *source = cairn_recording_entry_get_source (e);
  EXPECT_STREQ (source, "d0");
  g_free (source);
  GPtrArray *holds = cairn_list_holds ("d0", "old", &err);
  ASSERT_NE (holds, nullptr) << err->message;
  EXPECT_EQ (holds->len, 0u);
  g_ptr_array_unref (holds);
  /* This reader stays open across the upgrade and the pruning. */
  CairnRecordingEntry *early = e;
  CairnBlockIter *first = cairn_recording_block_iter_new_by_relative_time (e,
      0);
  ASSERT_NE (first, nullptr);

  /* A writer upgrades it: blocks go on, a hold and a pruning work. */
  CairnRecordingWriter *w = cairn_recording_writer_new ("d0", "old", nullptr,
      &err);
  ASSERT_NE (w, nullptr) << err->message;
  ASSERT_TRUE (g_file_set_contents (BlockFile ("old", 3).c_str (), "x", 1,
          nullptr));
  AddBlock (w, kT0, 3);
  cairn_recording_writer_free (w);
  CairnTime from = T (kT0 + kSec), to = T (kT0 + kSec + 1);
  ASSERT_TRUE (cairn_add_hold ("d0", "old", &from, &to, "case 7", &err))
      << err->message;
  CairnTime before = T (kT0 + 3 * kSec);
  CairnPruneInfo *info = nullptr;
  ASSERT_TRUE (cairn_prune_recording ("d0", "old", &before, &info, &err))
      << err->message;
  EXPECT_EQ (info->n_blocks, 2u);       /* 00000 and 00002; 00001 held */
  cairn_prune_info_free (info);
  e = cairn_open_recording ("old", "d0", &err);
  ASSERT_NE (e, nullptr) << err->message;
  CairnBlockIter *it = cairn_recording_block_iter_new_by_relative_time (e, 0);
  ASSERT_NE (it, nullptr);
  EXPECT_EQ (IdAt (e, it), "00001");
  ASSERT_TRUE (cairn_recording_block_iter_next (e, it));
  EXPECT_EQ (IdAt (e, it), "00003");
  cairn_recording_block_iter_free (e, it);
  EXPECT_FALSE (cairn_recording_entry_get_failure (e, nullptr));
  g_object_unref (e);

  /* The reader from before the upgrade is told its block was pruned, not
   * that its index is damaged. */
  EXPECT_EQ (IdAt (early, first), "");
  ASSERT_TRUE (cairn_recording_entry_get_failure (early, &err));
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND))
      << err->message;
  g_clear_error (&err);
  cairn_recording_block_iter_free (early, first);
  g_object_unref (early);
}

/* ---- pruning -------------------------------------------------------------- */

/* A reader that holds a block being pruned is told (its changed callback),
 * then gets an error naming the block, never a crash; the file goes only
 * once the index no longer lists it; the recording's time 0 stays its
 * start. */
TEST_F (CairnRetentionTest, ReaderHoldingAPrunedBlockGetsAnError)
{
  MakeRecording ("rec", kT0, 5, 100, false);
  GError *err = nullptr;
  CairnRecordingEntry *e = cairn_open_recording ("rec", "d0", &err);
  ASSERT_NE (e, nullptr);
  CairnBlockIter *held = cairn_recording_block_iter_new_by_relative_time (e, 0);
  ASSERT_NE (held, nullptr);
  EXPECT_EQ (IdAt (e, held), "00000");
  char *path = cairn_get_recording_block_filename (e, "00000");
  ASSERT_NE (path, nullptr);
  g_free (path);
  Told told;
  guint h = cairn_add_recording_entry_changed_callback (e, Told::Callback,
      &told, nullptr);

  /* Another thread watches the ordering: whenever a block file is gone,
   * a fresh look at the index must not list it any more. */
  std::atomic<bool> done { false };
  std::atomic<int> listed_without_file { 0 };
  std::thread checker ([&] {
        while (!done) {
          for (int k = 0; k < 2; k++) {
            if (Exists (BlockFile ("rec", k)))
              continue;
            CairnRecordingEntry *f = cairn_open_recording ("rec", "d0",
                nullptr);
            if (f) {
              char *p = cairn_get_recording_block_filename (f,
                  BlockId (k).c_str ());
              if (p)
                listed_without_file++;
              g_free (p);
              g_object_unref (f);
            }
          }
          std::this_thread::sleep_for (1ms);
        }
      });

  int before_calls = told.Calls ();
  CairnTime cut = T (kT0 + 2 * kSec);
  CairnPruneInfo *info = nullptr;
  ASSERT_TRUE (cairn_prune_recording ("d0", "rec", &cut, &info, &err))
      << err->message;
  done = true;
  checker.join ();
  EXPECT_EQ (listed_without_file.load (), 0);
  ASSERT_NE (info, nullptr);
  EXPECT_EQ (info->n_blocks, 2u);
  EXPECT_EQ (info->bytes, 200u);
  EXPECT_EQ (Us (info->until), kT0 + 2 * kSec);
  EXPECT_FALSE (info->removed);
  cairn_prune_info_free (info);
  EXPECT_TRUE (told.WaitAbove (before_calls, 5s));
  EXPECT_FALSE (Exists (BlockFile ("rec", 0)));
  EXPECT_FALSE (Exists (BlockFile ("rec", 1)));
  EXPECT_TRUE (Exists (BlockFile ("rec", 2)));

  /* The held block: no id, no file, an error that names it. */
  EXPECT_EQ (IdAt (e, held), "");
  EXPECT_EQ (cairn_get_recording_block_filename (e, "00000"), nullptr);
  CairnTime bs, be;
  EXPECT_FALSE (cairn_get_recording_block_times (e, "00001", &bs, &be));
  ASSERT_TRUE (cairn_recording_entry_get_failure (e, &err));
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND))
      << err->message;
  EXPECT_NE (std::string (err->message).find ("00000"), std::string::npos)
      << err->message;
  g_clear_error (&err);
  /* Walking on from it reaches the blocks that are left. */
  ASSERT_TRUE (cairn_recording_block_iter_next (e, held));
  EXPECT_EQ (IdAt (e, held), "00002");
  EXPECT_FALSE (cairn_recording_block_iter_prev (e, held));
  cairn_recording_block_iter_free (e, held);
  cairn_remove_recording_entry_changed_callback (e, h);
  g_object_unref (e);

  /* A new reader: time 0 is still the start; its first block comes 2 s in,
   * and is position 0. */
  e = cairn_open_recording ("rec", "d0", &err);
  ASSERT_NE (e, nullptr);
  EXPECT_EQ (e->start_sec * kSec + e->start_usec, kT0);
  CairnBlockIter *it = cairn_recording_block_iter_new_by_relative_time (e, 0);
  ASSERT_NE (it, nullptr);
  guint index = 99;
  EXPECT_EQ (IdAt (e, it, &index), "00002");
  EXPECT_EQ (index, 0u);
  cairn_get_recording_block_times (e, "00002", &bs, &be);
  EXPECT_EQ (Us (bs), kT0 + 2 * kSec);
  cairn_recording_block_iter_free (e, it);
  EXPECT_FALSE (cairn_recording_entry_get_failure (e, nullptr));
  GPtrArray *list = cairn_list_recordings ("d0", nullptr);
  ASSERT_EQ (list->len, 1u);
  EXPECT_EQ (static_cast<CairnRecordingInfo *> (list->pdata[0])->n_blocks, 3u);
  g_ptr_array_unref (list);
  g_object_unref (e);

  /* Still being written: everything may go but its last block. */
  ASSERT_TRUE (cairn_prune_recording ("d0", "rec", nullptr, nullptr, &err));
  EXPECT_TRUE (Exists (BlockFile ("rec", 4)));
  EXPECT_FALSE (Exists (BlockFile ("rec", 3)));
  CairnRecordingWriter *w = cairn_recording_writer_new ("d0", "rec", nullptr,
      &err);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 5);          /* appends go on after a pruning */
  ASSERT_TRUE (cairn_recording_writer_stop (w, nullptr, &err));
  cairn_recording_writer_free (w);
  /* Stopped and emptied: the whole recording goes. */
  ASSERT_TRUE (cairn_prune_recording ("d0", "rec", nullptr, &info, &err));
  EXPECT_TRUE (info->removed);
  cairn_prune_info_free (info);
  EXPECT_FALSE (Exists (root_ + "/d0/rec"));
  EXPECT_EQ (cairn_open_recording ("rec", "d0", &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
  g_clear_error (&err);
}

/* The same with the reader in another process, looking its block up over
 * and over: as long as the index lists the block its file is there, and
 * then the reader is told it was pruned. */
TEST_F (CairnRetentionTest, ReaderInAnotherProcessNeverListsAMissingFile)
{
  MakeRecording ("rec", kT0, 4, 100, false);
  std::string ready = root_ + "/ready";
  GPid pid = SpawnChild ({ "--child=hold-block", "00001", ready });
  auto end = std::chrono::steady_clock::now () + 10s;
  while (!Exists (ready) && std::chrono::steady_clock::now () < end)
    std::this_thread::sleep_for (5ms);
  ASSERT_TRUE (Exists (ready));
  std::this_thread::sleep_for (100ms);
  GError *err = nullptr;
  CairnTime cut = T (kT0 + 2 * kSec);
  ASSERT_TRUE (cairn_prune_recording ("d0", "rec", &cut, nullptr, &err))
      << err->message;
  EXPECT_FALSE (Exists (BlockFile ("rec", 1)));
  EXPECT_EQ (WaitChild (pid, 30s), 0);
}

/* Held blocks stay through every pruning, also in the middle of a
 * recording (a reader then walks over the hole as over a gap), until the
 * hold is released. */
TEST_F (CairnRetentionTest, HeldBlocksAreNeverPruned)
{
  MakeRecording ("rec", kT0, 6, 10, true);
  GError *err = nullptr;
  CairnTime a = T (kT0 + kSec / 2), b = T (kT0 + kSec / 2);
  CairnTime c = T (kT0 + 3 * kSec), d = T (kT0 + 4 * kSec);
  ASSERT_TRUE (cairn_add_hold ("d0", "rec", &a, &b, nullptr, &err));
  ASSERT_TRUE (cairn_add_hold ("d0", "rec", &c, &d, "incident 12", &err));
  GPtrArray *holds = cairn_list_holds ("d0", "rec", &err);
  ASSERT_EQ (holds->len, 2u);
  EXPECT_STREQ (static_cast<CairnHold *> (holds->pdata[1])->reason,
      "incident 12");
  g_ptr_array_unref (holds);

  /* Age and size limits both, as hard as they go. */
  CairnTime now = T (kT2040);
  ASSERT_TRUE (cairn_prune ("d0", &now, 1, nullptr, &err)) << err->message;
  struct Left
  {
    int k;
    bool kept;
  };
  /* Held: 0 (holding the instant 0.5 s), 3 and 4 (holding 4 s, the end of
   * the hold [3 s, 4 s]); 2 stops at 3 s, which it does not hold. */
  const Left left[] = { { 0, true }, { 1, false }, { 2, false }, { 3, true },
    { 4, true }, { 5, false } };
  for (const Left & l : left)
    EXPECT_EQ (Exists (BlockFile ("rec", l.k)), l.kept) << l.k;

  CairnRecordingEntry *e = cairn_open_recording ("rec", "d0", &err);
  ASSERT_NE (e, nullptr);
  CairnBlockIter *it = cairn_recording_block_iter_new_by_relative_time (e, 0);
  ASSERT_NE (it, nullptr);
  std::vector<std::string> walked;
  do
    walked.push_back (IdAt (e, it));
  while (cairn_recording_block_iter_next (e, it));
  EXPECT_EQ (walked, (std::vector<std::string> { "00000", "00003",
              "00004" }));
  ASSERT_TRUE (cairn_recording_block_iter_prev (e, it));
  EXPECT_EQ (IdAt (e, it), "00004");
  ASSERT_TRUE (cairn_recording_block_iter_prev (e, it));
  ASSERT_TRUE (cairn_recording_block_iter_prev (e, it));
  EXPECT_EQ (IdAt (e, it), "00000");
  EXPECT_FALSE (cairn_recording_block_iter_prev (e, it));
  /* A time in the hole: the first block after it. */
  CairnTime in_hole = T (kT0 + kSec + kSec / 2);
  CairnBlockIter *at = cairn_recording_block_iter_new_by_absolute_time (e,
      &in_hole);
  EXPECT_EQ (IdAt (e, at), "00003");
  cairn_recording_block_iter_free (e, at);
  GPtrArray *list = cairn_list_recordings ("d0", nullptr);
  ASSERT_EQ (list->len, 1u);
  EXPECT_EQ (static_cast<CairnRecordingInfo *> (list->pdata[0])->n_blocks, 3u);
  g_ptr_array_unref (list);
  cairn_recording_block_iter_free (e, it);
  EXPECT_FALSE (cairn_recording_entry_get_failure (e, &err))
      << (err ? err->message : "");
  g_object_unref (e);

  /* Released: the next pruning takes the rest, and the recording. */
  guint n = 0;
  CairnTime all_from = T (kT0), all_to = T (kT0 + 10 * kSec);
  ASSERT_TRUE (cairn_release_holds ("d0", "rec", &all_from, &all_to, &n,
          &err));
  EXPECT_EQ (n, 2u);
  GPtrArray *report = nullptr;
  ASSERT_TRUE (cairn_prune ("d0", &now, 0, &report, &err));
  ASSERT_EQ (report->len, 1u);
  EXPECT_TRUE (static_cast<CairnPruneInfo *> (report->pdata[0])->removed);
  g_ptr_array_unref (report);
  EXPECT_FALSE (Exists (root_ + "/d0/rec"));
  GPtrArray *totals = cairn_read_prune_totals ("d0", &err);
  ASSERT_EQ (totals->len, 1u);
  EXPECT_EQ (static_cast<CairnPruneInfo *> (totals->pdata[0])->n_blocks, 6u);
  g_ptr_array_unref (totals);
}

/* --max-bytes over a disk of real files: the oldest blocks go first,
 * across recordings, until the block files fit; recordings kept in
 * recording.ini count but are left alone. */
TEST_F (CairnRetentionTest, MaxBytesRemovesTheOldestBlocksAcrossRecordings)
{
  MakeRecording ("a", kT0, 4, 10000, true, "cam-a");
  MakeRecording ("b", kT0 + kSec / 2, 4, 10000, false, "cam-b");
  std::string ini = root_ + "/d0/ini";
  ASSERT_EQ (g_mkdir_with_parents ((ini + "/blocks").c_str (), 0755), 0);
  ASSERT_TRUE (g_file_set_contents ((ini + "/recording.ini").c_str (),
          "[block x]\nstart=2001-01-01T00:00:00Z\nstop=2001-01-01T00:00:01Z\n"
          "file=blocks/x\n", -1, nullptr));
  std::string old (10000, 'y');
  ASSERT_TRUE (g_file_set_contents ((ini + "/blocks/x.mkv").c_str (),
          old.data (), old.size (), nullptr));

  /* 90 000 bytes: down to 50 000 takes four blocks, a0 b0 a1 b1. */
  GError *err = nullptr;
  GPtrArray *report = nullptr;
  ASSERT_TRUE (cairn_prune ("d0", nullptr, 50000, &report, &err))
      << err->message;
  ASSERT_EQ (report->len, 2u);
  for (guint i = 0; i < report->len; i++) {
    auto *p = static_cast<CairnPruneInfo *> (report->pdata[i]);
    EXPECT_EQ (p->n_blocks, 2u) << p->recording_id;
    EXPECT_EQ (p->bytes, 20000u);
    EXPECT_EQ (std::string (p->source), std::string ("cam-") +
        p->recording_id);
  }
  g_ptr_array_unref (report);
  for (int k = 0; k < 4; k++) {
    EXPECT_EQ (Exists (BlockFile ("a", k)), k >= 2) << "a" << k;
    EXPECT_EQ (Exists (BlockFile ("b", k)), k >= 2) << "b" << k;
  }
  EXPECT_TRUE (Exists (ini + "/blocks/x.mkv"));

  /* Below what can go: b's last block stays (b is being written). */
  ASSERT_TRUE (cairn_prune ("d0", nullptr, 1, nullptr, &err));
  EXPECT_FALSE (Exists (root_ + "/d0/a"));
  EXPECT_TRUE (Exists (BlockFile ("b", 3)));
  EXPECT_FALSE (Exists (BlockFile ("b", 2)));
  GPtrArray *totals = cairn_read_prune_totals ("d0", &err);
  ASSERT_EQ (totals->len, 2u);
  g_ptr_array_unref (totals);

  /* Errors: no disk, a key-file recording takes no hold. */
  EXPECT_FALSE (cairn_prune ("nodisk", nullptr, 1, nullptr, &err));
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
  g_clear_error (&err);
  CairnTime f = T (kT0), t = T (kT0);
  EXPECT_FALSE (cairn_add_hold ("d0", "ini", &f, &t, nullptr, &err));
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);
}

/* ---- cairn-index ---------------------------------------------------------- */

/* A Matroska block of n frames at 10 frames a second, made by gst-launch. */
bool
MakeMatroska (const std::string & path, int frames)
{
  char *q = g_shell_quote (path.c_str ());
  std::string cmd = "gst-launch-1.0 -q videotestsrc num-buffers=" +
      std::to_string (frames) + " ! video/x-raw,width=160,height=120,"
      "framerate=10/1 ! vp8enc deadline=1 ! matroskamux ! filesink "
      "location=" + std::string (q);
  g_free (q);
  int status = -1;
  return g_spawn_command_line_sync (cmd.c_str (), nullptr, nullptr, &status,
      nullptr) && WIFEXITED (status) && WEXITSTATUS (status) == 0;
}

TEST_F (CairnRetentionTest, CairnIndexHoldsPrunesAndTellsStatus)
{
  const std::string tool = cairn_index_path, r = "--root=" + root_;
  std::string dir = root_ + "/d0/cam", out, err;
  ASSERT_EQ (Run ({ tool, r, "create", "--disk", "d0", "--recording", "cam",
              "--start", "2027-01-02T08:00:00Z", "--source", "gate" }, &out,
          &err), 0) << err;
  /* Three blocks of 2 s (20 frames), their times read from the files. */
  for (int k = 0; k < 3; k++)
    ASSERT_TRUE (MakeMatroska (BlockFile ("cam", k), 20));
  ASSERT_EQ (Run ({ tool, r, "add-block", "--disk", "d0", "--recording",
              "cam", "--from-file", BlockFile ("cam", 0), "--start",
              "2027-01-02T08:00:01Z" }, &out, &err), 0) << err;
  for (int k = 1; k < 3; k++)
    ASSERT_EQ (Run ({ tool, r, "add-block", "--disk", "d0", "--recording",
                "cam", "--from-file", BlockFile ("cam", k) }, &out, &err), 0)
        << err;
  ASSERT_EQ (Run ({ tool, r, "show", "--disk", "d0", "--recording", "cam" },
          &out, &err), 0) << err;
  EXPECT_NE (out.find ("2027-01-02T08:00:07.000000Z 3 recording gate\n"
          "00000 2027-01-02T08:00:01.000000Z 2027-01-02T08:00:03.000000Z "),
      std::string::npos) << out;
  EXPECT_NE (out.find ("00002 2027-01-02T08:00:05.000000Z "
          "2027-01-02T08:00:07.000000Z " + dir + "/blocks/00002\n"),
      std::string::npos) << out;

  struct Case
  {
    std::vector<std::string> args;
    int code;
    const char *out;
  };
  const Case cases[] = {
    { { "hold", "--disk", "d0", "--recording", "cam", "--from",
            "2027-01-02T08:00:02Z", "--to", "2027-01-02T08:00:02.5Z",
            "--reason", "case 4" }, 0, "" },
    { { "holds", "--disk", "d0", "--recording", "cam" }, 0,
        "2027-01-02T08:00:02.000000Z 2027-01-02T08:00:02.500000Z case 4\n" },
    { { "hold", "--disk", "d0", "--recording", "none", "--from",
            "2027-01-02T08:00:02Z", "--to", "2027-01-02T08:00:03Z" }, 3,
        "No recording" },
    { { "hold", "--disk", "d0", "--recording", "cam", "--from",
            "2027-01-02T08:00:03Z", "--to", "2027-01-02T08:00:02Z" }, 2,
        "before" },
    { { "prune", "--disk", "d0" }, 2, "--retention-days or --max-bytes" },
    { { "prune", "--disk", "d0", "--max-bytes", "lots" }, 2, "whole number" },
    { { "prune", "--disk", "d9", "--retention-days", "1" }, 3, "No disk" },
    { { "stop", "--disk", "d0", "--recording", "cam" }, 0, "" },
    /* Everything is older than 0 days; 00000 is held. */
    { { "prune", "--disk", "d0", "--retention-days", "0" }, 0,
        "d0 cam gate 2 " },
    { { "show", "--disk", "d0", "--recording", "cam" }, 0,
        "1 stopped gate\n00000 " },
    { { "status" }, 0, "d0 gate last-block=2027-01-02T08:00:03.000000Z "
          "stopped recordings=1 used=" },
    { { "status", "--disk", "d0" }, 0,
        " pruned-blocks=2 pruned-bytes=" },
    { { "release", "--disk", "d0", "--recording", "cam", "--from",
            "2027-01-02T08:00:00Z", "--to", "2027-01-02T09:00:00Z" }, 0,
        "1\n" },
    { { "release", "--disk", "d0", "--recording", "cam", "--from",
            "2027-01-02T08:00:00Z", "--to", "2027-01-02T09:00:00Z" }, 3,
        "no hold" },
    { { "prune", "--disk", "d0", "--max-bytes", "1" }, 0, " removed\n" },
    { { "list", "--disk", "d0" }, 0, "" },
    { { "status", "--disk", "d0" }, 0, "d0 gate last-block=- stopped "
          "recordings=0 used=0 " },
  };
  for (const Case & c : cases) {
    std::vector<std::string> argv = { tool, r };
    argv.insert (argv.end (), c.args.begin (), c.args.end ());
    std::string what;
    for (const std::string & a : c.args)
      what += a + " ";
    SCOPED_TRACE (what);
    EXPECT_EQ (Run (argv, &out, &err), c.code) << err;
    EXPECT_NE ((c.code == 0 ? out : err).find (c.out), std::string::npos)
        << "stdout: " << out << "stderr: " << err;
  }
  EXPECT_FALSE (Exists (dir));

  /* add-block --from-file: what is not a Matroska block, and a block with
   * no recording around it. */
  ASSERT_EQ (Run ({ tool, r, "create", "--disk", "d0", "--recording", "x",
              "--start", "2027-01-02T08:00:00Z" }, &out, &err), 0) << err;
  ASSERT_TRUE (g_file_set_contents (BlockFile ("x", 0).c_str (), "garbage", -1,
          nullptr));
  EXPECT_EQ (Run ({ tool, r, "add-block", "--disk", "d0", "--recording", "x",
              "--from-file", BlockFile ("x", 0) }, &out, &err), 4) << err;
  EXPECT_EQ (Run ({ tool, r, "add-block", "--disk", "d0", "--recording", "x",
              "--from-file", root_ + "/missing.mkv" }, &out, &err), 3) << err;
  std::string outside = root_ + "/outside.mkv";
  ASSERT_TRUE (MakeMatroska (outside, 5));
  EXPECT_EQ (Run ({ tool, r, "add-block", "--disk", "d0", "--recording", "x",
              "--from-file", outside }, &out, &err), 2) << err;
  EXPECT_NE (err.find ("--file"), std::string::npos) << err;
  EXPECT_EQ (Run ({ tool, r, "add-block", "--disk", "d0", "--recording", "x",
              "--from-file", outside, "--file", "blocks/y", "--block", "y" },
          &out, &err), 0) << err;
  EXPECT_NE (out.find ("y 2027-01-02T08:00:00.000000Z "
          "2027-01-02T08:00:00.500000Z blocks/y"), std::string::npos) << out;
}

}  // namespace


int
main (int argc, char **argv)
{
  return cairn_test_main (argc, argv);
}
