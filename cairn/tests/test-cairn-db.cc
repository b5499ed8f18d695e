/* Tests of libcairn's database index: the writer's rules, readers in other
 * processes, a writer killed mid-append, times after 2038, malformed
 * databases, and the cairn-index tool.  No GStreamer. */

#include "cairn-db-test.h"

namespace {

/* ---- writer rules -------------------------------------------------------- */

TEST_P (CairnBothTest, WriterKeepsTheIndexRules)
{
  // The recording stays open for the whole test: the rows below are refused one by one against a
  // single good block, and the lookups and the stop that follow rest on what that leaves in the
  // index.
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);         /* [T0, T0+1s) */

  // One refused append: the arguments to pass, the error code it must give, and a label that names
  // the row when it fails.
  struct Case
  {
    const char *what;
    const char *id;
    gint64 start, stop;
    const char *file;
    int code;
  };
  // Each row breaks one rule and keeps the rest valid, so the code can be tied to that rule. Block
  // 0 ends at T0+1s: the overlap row starts at T0+0.5s, while the row with the used id starts at
  // T0+1s, which merely touches, so only the id can be at fault.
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
    // The time before 1970 is written out as second -1 with zero microseconds, so this row does
    // not depend on how the helper splits a negative number.
    if (c.start < 0)
      s = CairnTime { -1, 0 };
    EXPECT_FALSE (cairn_recording_writer_add_block (w, c.id, &s, &e, c.file,
            &err));
    // g_error_matches is false for a null error, so a refusal that sets no error fails here too;
    // the message below therefore has to cope with null.
    EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, c.code))
        << (err ? err->message : "no error");
    g_clear_error (&err);
  }

  /* Nothing refused reached the index; a touching block and a gap do. */
  AddBlock (w, kT0, 1);
  // Leaves the gap [T0+2s, T0+5s) between the second and the third stored block, which the lookup
  // below falls into.
  AddBlock (w, kT0, 5);
  GError *err = nullptr;
  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
  ASSERT_NE (entry, nullptr) << err->message;
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  // The stop is the end of the last block, 5 s + 1 s after T0, not the sum of the block lengths,
  // which would be 3 s.
  EXPECT_EQ (Us (stop), kT0 + 6 * kSec);
  /* In the gap: the first block after it. */
  CairnTime at = T (kT0 + 3 * kSec);
  CairnBlockIter *iter = cairn_recording_block_iter_new_by_absolute_time
      (entry, &at);
  ASSERT_NE (iter, nullptr);
  guint index = 0;
  char *id = cairn_recording_block_iter_block_id (entry, iter, &index);
  EXPECT_STREQ (id, "00005");
  // The index counts stored blocks, not the number in the id: 00000, 00001 and 00005 are at 0, 1
  // and 2. A refused block that had slipped in before the gap would make this 3.
  EXPECT_EQ (index, 2u);
  char *prefix = cairn_get_recording_block_filename (entry, id);
  // The writer was given a path relative to the recording; the reader gives it back below the
  // root, the disk and the recording.
  EXPECT_EQ (std::string (prefix), root_ + "/d0/rec/blocks/00005");
  g_free (prefix);
  g_free (id);
  EXPECT_TRUE (cairn_recording_block_iter_is_last (entry, iter));
  cairn_recording_block_iter_free (entry, iter);

  /* Stopped: no more blocks, in this writer or a new one. */
  EXPECT_FALSE (cairn_recording_entry_is_stopped (entry));
  ASSERT_TRUE (cairn_recording_writer_stop (w, "done", &err));
  // The entry was opened before the stop and is asked again without reopening or waiting, so its
  // answer must come from the index as it is now.
  EXPECT_TRUE (cairn_recording_entry_is_stopped (entry));
  // New id, valid path, and a start after the last block's end at T0+6s: nothing but the stopped
  // state is left to refuse this append.
  CairnTime s = T (kT0 + 7 * kSec), e = T (kT0 + 8 * kSec);
  EXPECT_FALSE (cairn_recording_writer_add_block (w, "x", &s, &e, "blocks/x",
          &err));
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_INVALID));
  g_clear_error (&err);
  cairn_recording_writer_free (w);
  // A null start asks to go on with an existing recording, a given start asks for a new one. That
  // is why the same name gives INVALID here, because it is stopped, and EXISTS below, where a
  // start is passed.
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
  // Going on with a recording that was never created is an error; a null start does not create
  // one.
  EXPECT_EQ (cairn_recording_writer_new ("d0", "missing", nullptr, &err),
      nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
  g_clear_error (&err);
  g_object_unref (entry);
}

/* ---- growth seen by an open entry ---------------------------------------- */

struct Changes
{
  // Guards the reasons: the callback may run on another thread than the one that waits.
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> reasons;     /* "" for new blocks */

  // Fits both the changed and the stop callback, so one type records either. A null reason is
  // stored as an empty string, because a std::string cannot be built from null.
  static void Callback (CairnRecordingEntry *, const char *reason,
      gpointer data)
  {
    Changes *c = static_cast<Changes *> (data);
    std::lock_guard<std::mutex> lock (c->m);
    c->reasons.push_back (reason ? reason : "");
    c->cv.notify_all ();
  }

  // Searches everything received so far, so a notification that came before the call counts and
  // returns at once. It cannot tell a repeated reason from its first arrival. False means that the
  // limit ran out.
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

// An entry and an iterator made while the recording has one block must follow the second block and
// the stop without being opened again. Each question is put once before the append and once after
// it, so the change in the answer is what is tested.
TEST_P (CairnBothTest, EntryAndIteratorSeeBlocksAddedLater)
{
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);

  CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", nullptr);
  ASSERT_NE (entry, nullptr);
  // Two recorders, so that the stop reason can be checked on each callback by itself; with a
  // shared one, either callback would satisfy both waits.
  Changes changes, stops;
  guint ch = cairn_add_recording_entry_changed_callback (entry,
      Changes::Callback, &changes, nullptr);
  guint sh = cairn_add_recording_entry_stop_recording_callback (entry,
      Changes::Callback, &stops, nullptr);

  CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
      (entry, 0);
  ASSERT_NE (iter, nullptr);
  EXPECT_TRUE (cairn_recording_block_iter_is_last (entry, iter));
  // T0+1.5s lies after block 0, and no later block exists yet, so the lookup gives null rather
  // than the next block. The same time is asked again once block 1, [T0+1s, T0+2s), holds it.
  CairnTime after = T (kT0 + 3 * kSec / 2);
  EXPECT_EQ (cairn_recording_block_iter_new_by_absolute_time (entry, &after),
      nullptr);

  AddBlock (w, kT0, 1);
  EXPECT_TRUE (changes.WaitFor ("", 5s));
  /* Asked at once after the append, not after the snapshot's age. */
  EXPECT_FALSE (cairn_recording_block_iter_is_last (entry, iter));
  // The iterator was on the last block when block 1 was appended; it steps on from there and need
  // not be made anew.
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
  // The getter follows the growth to T0+2s, while the field checked next stays at T0+1s. Code that
  // needs the current end has to use the getter.
  EXPECT_EQ (Us (stop), kT0 + 2 * kSec);
  /* The public field keeps what the entry saw when it was opened. */
  EXPECT_EQ (entry->stop_sec * kSec + entry->stop_usec, kT0 + kSec);

  GError *err = nullptr;
  ASSERT_TRUE (cairn_recording_writer_stop (w, "camera off", &err));
  EXPECT_TRUE (stops.WaitFor ("camera off", 5s));
  EXPECT_TRUE (changes.WaitFor ("camera off", 5s));
  EXPECT_TRUE (cairn_recording_entry_is_stopped (entry));

  // Both callbacks are removed before the recorders they point to go out of scope at the end of
  // the test.
  cairn_remove_recording_entry_changed_callback (entry, ch);
  cairn_remove_recording_entry_stop_recording_callback (entry, sh);
  cairn_recording_block_iter_free (entry, iter);
  cairn_recording_writer_free (w);
  g_object_unref (entry);
}

/* ---- two processes -------------------------------------------------------- */

TEST_P (CairnBothTest, ReaderFollowsWriterInAnotherProcess)
{
  const int n = 12;
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  AddBlock (w, kT0, 0);
  // The writer is freed but the recording is not stopped, as a stopped one would refuse the writer
  // that the child opens on it.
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
  // Starts at 1 because the iterator already stands on block 0; from here on it is also the number
  // of the block expected next.
  int seen = 1;
  auto end = std::chrono::steady_clock::now () + 20s;
  while (seen < n && std::chrono::steady_clock::now () < end) {
    // Takes every block that is there before it waits again, since several may have been added
    // since the last notification.
    if (!cairn_recording_block_iter_is_last (entry, iter)) {
      ASSERT_TRUE (cairn_recording_block_iter_next (entry, iter));
      char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
      // Comparing with the running count catches a block skipped, repeated or out of order, which
      // the final count alone would not.
      EXPECT_EQ (std::string (id ? id : ""), BlockId (seen));
      g_free (id);
      seen++;
      continue;
    }
    /* Wait for the next change notification (bounded). */
    std::unique_lock<std::mutex> lock (changes.m);
    // A notification that arrives between the question above and this line is already in the count
    // and will not end the wait. That costs at most the 2 s limit: the loop then asks the index
    // again, so no block is missed.
    size_t before = changes.reasons.size ();
    changes.cv.wait_for (lock, 2s, [&] {
          return changes.reasons.size () > before;
        });
  }
  // The loop also ends when its 20 s are over; a reader that fell behind shows up here as a count
  // below 12.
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
TEST_P (CairnBothTest, WriterKilledMidAppendLeavesAConsistentIndex)
{
  // Made without blocks, so the first child begins at block 0, and a child killed before its first
  // append leaves a valid, empty recording.
  CairnRecordingWriter *w = NewWriter ("rec", kT0);
  ASSERT_NE (w, nullptr);
  cairn_recording_writer_free (w);

  // The fixed seed gives the same series of delays in each run; where in an append the kill lands
  // still depends on timing.
  GRand *rand = g_rand_new_with_seed (11);
  // All rounds use the same recording. Each child goes on from what the killed one left, so damage
  // done in one round would also show in the later ones.
  for (int round = 0; round < 8; round++) {
    SCOPED_TRACE (round);
    GPid pid = SpawnChild ({ "--child=writer-from", "-1", "0" });
    // The upper bound is exclusive: 20 to 119 ms. The child has no last block to reach, so it is
    // still appending when the delay ends.
    std::this_thread::sleep_for (std::chrono::milliseconds (
            g_rand_int_range (rand, 20, 120)));
    // SIGKILL cannot be caught, so the child gets no chance to finish an append or close its
    // index.
    kill (pid, SIGKILL);
    // Death by a signal is reported as 1000 plus its number, which keeps it apart from exit codes.
    // A child that had ended by itself, for example on an error, fails here.
    EXPECT_EQ (WaitChild (pid, 10s), 1000 + SIGKILL);

    GError *err = nullptr;
    CairnRecordingEntry *entry = cairn_open_recording ("rec", "d0", &err);
    ASSERT_NE (entry, nullptr) << err->message;
    CairnBlockIter *iter = cairn_recording_block_iter_new_by_relative_time
        (entry, 0);
    int k = 0;
    // The iterator is null when the recording has no block yet, and then the checks on blocks are
    // passed over.
    while (iter) {
      char *id = cairn_recording_block_iter_block_id (entry, iter, nullptr);
      ASSERT_NE (id, nullptr);
      EXPECT_EQ (std::string (id), BlockId (k));
      CairnTime s, e;
      ASSERT_TRUE (cairn_get_recording_block_times (entry, id, &s, &e));
      // Block k covers [T0+k s, T0+(k+1) s), so block 3 runs from 3 s to 4 s. Checking id and both
      // times from block 0 in every round shows a lost, doubled or half-written block.
      EXPECT_EQ (Us (s), kT0 + k * kSec);
      EXPECT_EQ (Us (e), kT0 + (k + 1) * kSec);
      g_free (id);
      k++;
      // Moving on fails at the last block and does not change the pointer, so this break ends the
      // walk and the iterator still has to be freed below.
      if (!cairn_recording_block_iter_next (entry, iter))
        break;
    }
    if (iter)
      cairn_recording_block_iter_free (entry, iter);
    CairnTime stop;
    cairn_recording_entry_get_stop (entry, &stop);
    // After the walk k is the number of blocks, and the last of them, k-1, ends at T0+k s. An
    // empty recording has no such end to compare.
    if (k > 0) {
      EXPECT_EQ (Us (stop), kT0 + k * kSec);
    }
    // Being killed is not a stop. The recording must stay open, or the next child could not go on
    // with it.
    EXPECT_FALSE (cairn_recording_entry_is_stopped (entry));
    g_object_unref (entry);
  }
  g_rand_free (rand);

  /* A new writer goes on after the last whole block. */
  GPid pid = SpawnChild ({ "--child=writer-from", "+3", "0" });
  // The exit code is the check: the child gives 0 only if it could open the recording and finish
  // after all the kills.
  EXPECT_EQ (WaitChild (pid, 20s), 0);
}

/* Child: goes on with the existing recording: appends blocks from the one
 * after its last (by its stop) until n blocks exist (n < 0: forever; "+n":
 * n more), then stops it. */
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
  // The same start and the same one-second block as the database recording, so one set of checks
  // serves both formats.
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
    // The largest signed 32-bit second falls in January 2038. This makes sure the test time really
    // is beyond it and that the field has not wrapped.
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
  // The formatter must not wrap either; it writes six digits of microseconds even when they are
  // zero.
  EXPECT_STREQ (text, "2040-06-01T00:00:00.000000Z");
  g_free (text);
}

/* ---- malformed databases --------------------------------------------------- */

TEST_F (CairnDbTest, MalformedDatabaseIsInvalidNotACrash)
{
  std::string dir = root_ + "/d0/junk";
  ASSERT_EQ (g_mkdir_with_parents (dir.c_str (), 0755), 0);
  // The file has the name of a database index but plain text in it, so the recording is found and
  // the failure comes from reading it.
  ASSERT_TRUE (g_file_set_contents ((dir + "/index.sqlite3").c_str (),
          "not a database at all, just some bytes of text......", -1,
          nullptr));
  GError *err = nullptr;
  EXPECT_EQ (cairn_open_recording ("junk", "d0", &err), nullptr);
  ASSERT_NE (err, nullptr);
  EXPECT_EQ (err->domain, CAIRN_ERROR);
  // The message has to name the file, so that whoever reads it knows which index is broken.
  EXPECT_NE (std::string (err->message).find ("index.sqlite3"),
      std::string::npos) << err->message;
  /* The cause in words, not the SQL that met it. */
  for (const char *sql : { "PRAGMA", "SELECT", "BEGIN" })
    EXPECT_EQ (std::string (err->message).find (sql), std::string::npos)
        << err->message;
  g_clear_error (&err);
}

/* ---- cairn-index ----------------------------------------------------------- */

TEST_P (CairnBothTest, CairnIndexCommandsAndTheirErrors)
{
  const std::string r = "--root=" + index_root ();
  const std::string tool = cairn_index_path;
  struct Case
  {
    std::vector<std::string> args;
    int code;
    const char *out;            /* substring of stdout, or of stderr */
  };
  const char *s0 = "2040-06-01T00:00:00Z";
  // The rows run in order on one root and build on each other. Block a ends at 6.5 s, so b is
  // refused at 6 s and taken at 8 s, and a find at 7 s falls between them. The stop row makes the
  // second stop fail and changes what list prints. Moving or removing a row can change the results
  // of later ones.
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
    // A command that succeeds is judged by its stdout and one that fails by its stderr, so an
    // error text printed to the wrong stream does not pass.
    EXPECT_NE ((c.code == 0 ? out : err).find (c.out), std::string::npos)
        << "stdout: " << out << "stderr: " << err;
  }

  /* Import a key file (also one with a rule broken: nothing is made). */
  std::string ini_path = root_ + "/in.ini";
  // The file has no [recording] section, so there is no start of its own to import, only the
  // block's times.
  ASSERT_TRUE (g_file_set_contents (ini_path.c_str (),
          "[block x]\nstart=2011-03-13T07:06:40Z\nstop=2011-03-13T07:06:46Z\n"
          "file=blocks/x\n", -1, nullptr));
  std::string out, err;
  EXPECT_EQ (Run ({ tool, r, "import", "--disk", "d0", "--recording", "imp",
              ini_path }, &out, &err), 0) << err;
  EXPECT_EQ (Run ({ tool, r, "show", "--disk", "d0", "--recording", "imp" },
          &out, &err), 0);
  // The match runs across the line break: the recording's line must end with one block, stopped,
  // on d0, and the block's line must follow directly. An imported recording is therefore complete
  // and takes no more blocks.
  EXPECT_NE (out.find ("1 stopped d0\nx 2011-03-13T07:06:40.000000Z"),
      std::string::npos) << out;
  // The same block with start and stop exchanged, 46 s before 40 s, which breaks the order of
  // times.
  ASSERT_TRUE (g_file_set_contents (ini_path.c_str (),
          "[block x]\nstart=2011-03-13T07:06:46Z\nstop=2011-03-13T07:06:40Z\n"
          "file=blocks/x\n", -1, nullptr));
  EXPECT_EQ (Run ({ tool, r, "import", "--disk", "d0", "--recording", "bad",
              ini_path }, &out, &err), 4);
  GError *gone = nullptr;
  // Opening must fail with NOT_FOUND, not INVALID: a refused import may leave no empty or partial
  // recording under that name.
  EXPECT_EQ (cairn_open_recording ("bad", "d0", &gone), nullptr);
  EXPECT_TRUE (g_error_matches (gone, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND))
      << (gone ? gone->message : "opened");
  g_clear_error (&gone);
  // Only the SQLite index has a file of its own to look for; on the catalog the failed open above
  // is the whole check.
  if (!pg ()) {
    EXPECT_FALSE (g_file_test ((root_ + "/d0/bad/index.sqlite3").c_str (),
            G_FILE_TEST_EXISTS));
  }

  /* The root from the environment when --root is not given. */
  EXPECT_EQ (Run ({ tool, "list" }, &out, &err), 0) << err;
  EXPECT_NE (out.find ("d0 imp "), std::string::npos) << out;
  EXPECT_EQ (Run ({ tool, "--help" }, &out, &err), 0);
  EXPECT_NE (out.find ("Exit codes"), std::string::npos);
  EXPECT_NE (out.find ("7  done, but with missing ranges"), std::string::npos);
}

/* ---- listing and finding ---------------------------------------------------- */

/* Listings by disk then recording id, and a find across every disk: only
 * a block holding the time counts (not the first block after a gap); an
 * unknown disk is NOT_FOUND. */
TEST_P (CairnBothTest, ListingAndFindAcrossDisks)
{
  struct Rec
  {
    const char *disk, *rec;
    gint64 start;
    std::vector<int> blocks;    /* block k: [start + k s, start + k+1 s) */
    bool stop;
  };
  // Created neither by disk nor by id: cam2 before cam1, z before a. A listing in order of
  // creation would fail. The set also has a gap (cam1/a), a later start (cam1/z) and a recording
  // without blocks (cam3/e).
  const Rec recs[] = {
    { "cam2", "b", kT0, { 0, 1, 2 }, false },
    { "cam1", "z", kT0 + 10 * kSec, { 0, 1 }, true },
    { "cam1", "a", kT0, { 0, 3 }, false },
    { "cam3", "e", kT0, {}, false },
  };
  for (const Rec & r : recs) {
    GError *err = nullptr;
    CairnTime s = T (r.start);
    CairnRecordingWriter *w = cairn_recording_writer_new (r.disk, r.rec, &s,
        &err);
    ASSERT_NE (w, nullptr) << err->message;
    for (int k : r.blocks)
      AddBlock (w, r.start, k);
    if (r.stop) {
      ASSERT_TRUE (cairn_recording_writer_stop (w, nullptr, &err));
    }
    cairn_recording_writer_free (w);
  }

  GError *err = nullptr;
  GPtrArray *list = cairn_list_recordings (nullptr, &err);
  ASSERT_NE (list, nullptr) << err->message;
  std::vector<std::string> got;
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (list->pdata[i]);
    EXPECT_EQ (info->error, nullptr);
    // Puts each row into one string, "disk/recording blocks [s] stop source", with the stop in
    // seconds after T0, so a single comparison covers both contents and order.
    got.push_back (std::string (info->disk_id) + "/" + info->recording_id +
        " " + std::to_string (info->n_blocks) + (info->stopped ? " s" : "") +
        " " + std::to_string ((Us (info->stop) - kT0) / kSec) + " " +
        info->source);
  }
  g_ptr_array_unref (list);
  // cam1/z starts at 10 s and has two blocks, so it stops at 12. cam1/a has two blocks but stops
  // at 4, because its second is block 3. cam3/e has none, so its stop equals its start and gives
  // 0.
  const std::vector<std::string> want = { "cam1/a 2 4 cam1",
    "cam1/z 2 s 12 cam1", "cam2/b 3 3 cam2", "cam3/e 0 0 cam3" };
  EXPECT_EQ (got, want);

  list = cairn_list_recordings ("cam2", &err);
  ASSERT_NE (list, nullptr);
  EXPECT_EQ (list->len, 1u);
  g_ptr_array_unref (list);
  EXPECT_EQ (cairn_list_recordings ("cam9", &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
  g_clear_error (&err);

  struct Find
  {
    gint64 at;
    const char *disk;
    std::vector<std::string> found;     /* "disk/rec block" */
  };
  // Blocks hold their start but not their stop. At 3 s the last block of cam2/b has just ended and
  // block 3 of cam1/a begins, so only cam1/a is found. At 11 s it is the second block of cam1/z,
  // which starts at 10 s.
  const Find finds[] = {
    { kT0 + kSec / 2, nullptr, { "cam1/a 00000", "cam2/b 00000" } },
    /* cam1/a has a gap [1 s, 3 s): only cam2/b holds 2.5 s. */
    { kT0 + 5 * kSec / 2, nullptr, { "cam2/b 00002" } },
    { kT0 + 3 * kSec, nullptr, { "cam1/a 00003" } },
    { kT0 + 11 * kSec, nullptr, { "cam1/z 00001" } },
    { kT0 + kSec / 2, "cam2", { "cam2/b 00000" } },
    { kT0 + 100 * kSec, nullptr, {} },
  };
  for (const Find & f : finds) {
    // Labels the case with milliseconds after T0: 500 for the first row, 2500 for the second.
    SCOPED_TRACE ((f.at - kT0) / 1000);
    CairnTime at = T (f.at);
    GPtrArray *found = cairn_find_recordings_at (&at, f.disk, &err);
    // A time that nothing holds gives an empty list, not null; null is kept for errors such as the
    // unknown disk below.
    ASSERT_NE (found, nullptr) << err->message;
    std::vector<std::string> names;
    for (guint i = 0; i < found->len; i++) {
      auto *info = static_cast<CairnRecordingInfo *> (found->pdata[i]);
      // A missing block id becomes a dash, so the comparison fails with readable text instead of
      // building a string from null.
      names.push_back (std::string (info->disk_id) + "/" +
          info->recording_id + " " + (info->block_id ? info->block_id : "-"));
    }
    g_ptr_array_unref (found);
    EXPECT_EQ (names, f.found);
  }
  // Other disks do hold T0, so the error can only come from the unknown disk.
  CairnTime at = T (kT0);
  EXPECT_EQ (cairn_find_recordings_at (&at, "cam9", &err), nullptr);
  EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
  g_clear_error (&err);
}

/* ---- the catalog ---------------------------------------------------------- */

/* cairn-index on a catalog named by a URI: init makes the schema, the
 * commands work as on a directory, and the URI's password (user:password@
 * or password=) shows nowhere: not in the output, not in an error, not in
 * the library's debug log. */
TEST_F (CairnCatalogTest, CairnIndexOnACatalogNeverShowsThePassword)
{
  const std::string secret = "s3cr3t-Pw";
  /* postgresql:///DB?host=…  ->  postgresql://cairn:SECRET@/DB?host=…&password=SECRET */
  std::string rest = uri_.substr (strlen ("postgresql://"));
  // The password is put in both places a URI can carry it, so hiding only one of them would still
  // show it.
  std::string with_pw = "postgresql://cairn:" + secret + "@" + rest +
      "&password=" + secret;
  std::string bad_db = with_pw;
  // Only the front of the database name is replaced and its number stays: /cairn_t7 would become
  // /no_such_db_7. User, password and options are the same, so the connection fails on the name
  // alone.
  bad_db.replace (bad_db.find ("/cairn_t"), strlen ("/cairn_t"),
      "/no_such_db_");
  // Makes GLib print debug messages too, so the library's log becomes part of the output searched
  // at the end.
  g_setenv ("G_MESSAGES_DEBUG", "all", TRUE);
  const std::string tool = cairn_index_path, r = "--root";
  std::string out, err;

  EXPECT_EQ (Run ({ tool, r, with_pw, "init" }, &out, &err), 0) << err;
  EXPECT_NE (out.find ("ready"), std::string::npos) << out;
  // Running init again on a catalog that is ready must succeed as well.
  EXPECT_EQ (Run ({ tool, r, with_pw, "init" }, &out, &err), 0) << err;
  std::string all = out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "create", "--disk", "cam1",
              "--recording", "r1", "--start", "2011-03-13T07:06:40Z" }, &out,
          &err), 0) << err;
  all += out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "create", "--disk", "cam1",
              "--recording", "r1", "--start", "2011-03-13T07:06:40Z" }, &out,
          &err), 5);
  all += out + err;
  for (int k = 0; k < 3; k++) {
    // Two-second blocks that touch: 40 to 42, 42 to 44 and 44 to 46. The one digit after the 4 is
    // enough because it never goes above 6.
    std::string s = "2011-03-13T07:06:4" + std::to_string (k * 2) + "Z";
    std::string e = "2011-03-13T07:06:4" + std::to_string (k * 2 + 2) + "Z";
    EXPECT_EQ (Run ({ tool, r, with_pw, "add-block", "--disk", "cam1",
                "--recording", "r1", "--block", BlockId (k), "--start", s,
                "--stop", e, "--file", "blocks/" + BlockId (k) }, &out, &err),
        0) << err;
    all += out + err;
  }
  /* Overlapping: refused as the database index refuses it. */
  EXPECT_EQ (Run ({ tool, r, with_pw, "add-block", "--disk", "cam1",
              "--recording", "r1", "--block", "x", "--start",
              "2011-03-13T07:06:45Z", "--stop", "2011-03-13T07:06:47Z",
              "--file", "blocks/x" }, &out, &err), 4) << err;
  // Block 00002 ends at second 46 and the refused one starts at 45; the message must name the
  // block in the way.
  EXPECT_NE (err.find ("starts before block '00002' stops"),
      std::string::npos) << err;
  all += out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "list" }, &out, &err), 0) << err;
  EXPECT_NE (out.find ("cam1 r1 "), std::string::npos) << out;
  all += out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "show", "--disk", "cam1",
              "--recording", "r1" }, &out, &err), 0) << err;
  // The root given is a URI, yet the path shown lies below a directory: the catalog holds the
  // index, the block files stay on disk.
  EXPECT_NE (out.find (root_ + "/cam1/r1/blocks/00002"), std::string::npos)
      << out;
  all += out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "find", "--time",
              "2011-03-13T07:06:43Z" }, &out, &err), 0) << err;
  // Second 43 lies in the middle block, 42 to 44.
  EXPECT_NE (out.find ("cam1 r1 00001 "), std::string::npos) << out;
  all += out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "stop", "--disk", "cam1",
              "--recording", "r1" }, &out, &err), 0) << err;
  all += out + err;

  /* Holds and pruning are for directory roots: refused, saying so. */
  EXPECT_EQ (Run ({ tool, r, with_pw, "hold", "--disk", "cam1",
              "--recording", "r1", "--from", "2011-03-13T07:06:40Z", "--to",
              "2011-03-13T07:06:41Z" }, &out, &err), 4) << err;
  EXPECT_NE (err.find ("directory root"), std::string::npos) << err;
  all += out + err;
  EXPECT_NE (Run ({ tool, r, with_pw, "prune", "--disk", "cam1",
              "--retention-days", "1" }, &out, &err), 0) << err;
  all += out + err;

  /* Errors name the catalog, without the password. */
  EXPECT_NE (Run ({ tool, r, bad_db, "list" }, &out, &err), 0);
  // The URI keeps its user and database name, so the error is still useful with the password
  // removed.
  EXPECT_NE (err.find ("postgresql://cairn@/no_such_db_"), std::string::npos)
      << err;
  all += out + err;
  EXPECT_EQ (Run ({ tool, r, with_pw, "show", "--disk", "cam1",
              "--recording", "nope" }, &out, &err), 3) << err;
  all += out + err;
  /* A multi-host URI whose hosts refuse (loopback ports nobody listens
   * on): the error names them, not the password. */
  EXPECT_NE (Run ({ tool, r, "postgresql://cairn:" + secret +
              "@127.0.0.1:1,[::1]:1/site?target_session_attrs=any", "list" },
          &out, &err), 0);
  // The list of hosts, the ports and the brackets of the IPv6 address must all survive the removal
  // of the password.
  EXPECT_NE (err.find ("postgresql://cairn@127.0.0.1:1,[::1]:1/site"),
      std::string::npos) << err;
  all += out + err;
  g_unsetenv ("G_MESSAGES_DEBUG");
  // One search over the output gathered from the commands, successes and errors alike, so a
  // command added to this test must append its output to be covered.
  EXPECT_EQ (all.find (secret), std::string::npos) << all;
}

// Runs every CairnBothTest test once for each backend. The TEST_F tests are outside this and run
// once.
INSTANTIATE_TEST_SUITE_P (Backends, CairnBothTest,
    ::testing::Values (Backend::kSqlite, Backend::kPostgres), BackendName);

}  // namespace

// Hands over to the shared entry point, which installs the log writer before any test runs;
// without it, warnings would be printed instead of captured for the tests to check.
int
main (int argc, char **argv)
{
  return cairn_test_main (argc, argv);
}
