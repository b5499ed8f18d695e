/* Tests of libcairn: index loading, lookups and ids (recording.ini). */

#include "cairn-test.h"

namespace {

/* ---- lookups ------------------------------------------------------------ */

TEST_P (CairnReadTest, LookupTable)
{
  // From the rows below: a stops at 6 s after kT0, exactly where b starts, b stops at 12 s, and c
  // runs from 20 s to 30.5 s. Relative time 8 s lands on the 6 s boundary, so the recording starts
  // 2 s before kT0.
  WriteRecording ("d0", "rec", kThreeBlocksStart, kThreeBlocks);
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  EXPECT_EQ (FromCairnTime ({ entry->start_sec, entry->start_usec }),
      kThreeBlocksStart);
  // An entry's stop is the stop of its last block.
  EXPECT_EQ (FromCairnTime ({ entry->stop_sec, entry->stop_usec }),
      kT0 + 30 * kSec + 500000);

  struct Row
  {
    const char *what;
    bool relative;
    // Signed, because it is added to kT0: negative values reach times before the first block, and
    // -kT0 gives time zero.
    gint64 abs_from_t0;         /* microseconds, absolute lookups */
    guint64 rel_ns;             /* nanoseconds, relative lookups */
    const char *id;             /* expected block, nullptr for none */
  };
  // One rule explains every row: a lookup yields the first block whose stop lies after the
  // requested time. Stops are therefore exclusive, a time in a gap moves forward (15 s gives c), a
  // time before the first block gives a, and 30.5 s or later gives none.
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
      // Relative times count from the recording's start, not from its first block. 32500000000 ns
      // is the exact stop and finds nothing, while one nanosecond less must still find c, so the
      // conversion may not round up. G_MAXUINT64 must not wrap round to an early time.
      iter = cairn_recording_block_iter_new_by_relative_time (entry,
          row.rel_ns);
    } else {
      CairnTime t = ToCairnTime (kT0 + row.abs_from_t0);
      iter = cairn_recording_block_iter_new_by_absolute_time (entry, &t);
    }

    if (row.id == nullptr) {
      EXPECT_EQ (iter, nullptr);
      // When the expectation holds iter is null here, so this also exercises freeing a null
      // iterator.
      cairn_recording_block_iter_free (entry, iter);
      continue;
    }
    ASSERT_NE (iter, nullptr);

    // Preset to a value no row expects, so that an index left unwritten cannot pass for 0.
    guint index = G_MAXUINT;
    char *id = cairn_recording_block_iter_block_id (entry, iter, &index);
    ASSERT_NE (id, nullptr);
    EXPECT_STREQ (id, row.id);
    // The ids are single letters in time order, so the letter gives the index: "c" is 2.
    EXPECT_EQ (index, (guint) (row.id[0] - 'a'));

    // The lookup's block is checked against the fixture by id. Every non-null id in the table is
    // one of kThreeBlocks, so expected is set before it is dereferenced.
    const Block *expected = nullptr;
    for (const Block & b : kThreeBlocks)
      if (b.id == row.id)
        expected = &b;
    CairnTime start, stop;
    EXPECT_TRUE (cairn_get_recording_block_times (entry, id, &start, &stop));
    EXPECT_EQ (FromCairnTime (start), expected->start);
    EXPECT_EQ (FromCairnTime (stop), expected->stop);

    // The returned string belongs to the caller. A null is turned into "" because std::string
    // cannot be built from a null pointer; the comparison then fails instead of crashing.
    char *prefix = cairn_get_recording_block_filename (entry, id);
    EXPECT_EQ (std::string (prefix ? prefix : ""),
        root_ + "/d0/rec/blocks/" + row.id);

    g_free (prefix);
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
  }

  /* Unknown block ids. */
  CairnTime start = { 1, 1 }, stop = { 1, 1 };
  // start and stop begin as nonzero values, so the zeros checked below prove that a failed call
  // clears both outputs.
  EXPECT_FALSE (cairn_get_recording_block_times (entry, "zz", &start, &stop));
  EXPECT_EQ (start.tv_sec, 0);
  EXPECT_EQ (start.tv_usec, 0);
  EXPECT_EQ (stop.tv_sec, 0);
  EXPECT_EQ (stop.tv_usec, 0);
  EXPECT_EQ (cairn_get_recording_block_filename (entry, "zz"), nullptr);
  // "block a" is the group name used in recording.ini; only the bare "a" is an id.
  EXPECT_EQ (cairn_get_recording_block_filename (entry, "block a"), nullptr);

  g_object_unref (entry);
}

/* Many blocks with random lengths and gaps, written in reverse order;
 * lookups at random times and at every kind of boundary must agree with a
 * plain scan. */
TEST_P (CairnReadTest, LookupAgreesWithScanOnManyBlocks)
{
  // A fixed seed gives the same blocks and queries on every run, so a failure can be repeated.
  GRand *rand = g_rand_new_with_seed (1234);
  std::vector<Block> blocks;
  gint64 t = kT0;
  for (int i = 0; i < 1000; i++) {
    // About one block in three follows a gap of between 1 microsecond and just under 5 s. The
    // others start exactly where the previous one stops, which produces shared boundaries.
    if (g_rand_int_range (rand, 0, 3) == 0)
      t += g_rand_int_range (rand, 1, 5 * kSec);
    // The lower bound of 1 keeps every block non-empty, so stops strictly increase and the scan
    // below has one clear answer.
    gint64 len = g_rand_int_range (rand, 1, 10 * kSec);
    blocks.push_back ({ "b" + std::to_string (i), t, t + len });
    t += len;
  }
  // With the order reversed, the lookups can only succeed if blocks are ordered by time rather
  // than by their place in the index.
  std::vector<Block> reversed (blocks.rbegin (), blocks.rend ());
  WriteRecording ("d0", "rec", kT0, reversed);
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  for (int q = 0; q < 4000; q++) {
    const Block & b = blocks[g_rand_int_range (rand, 0, blocks.size ())];
    gint64 when;
    // Queries cycle through a block's start, its stop, its last microsecond and a mixed case. The
    // mixed case is either 1 microsecond before a start or a random time from 10 s before kT0 to
    // 10 s after the last stop, which t holds once the loop above is done.
    switch (q % 4) {
      case 0: when = b.start; break;
      case 1: when = b.stop; break;
      case 2: when = b.stop - 1; break;
      default: when = g_rand_int_range (rand, 0, 2) ?
            kT0 + (gint64) (g_rand_double (rand) * (t - kT0 + 20 * kSec)) -
            10 * kSec : b.start - 1;
    }

    // The reference answer: blocks is in time order, so the first stop after when decides. A query
    // at a block's own stop falls to the following block, and expected stays null from the last
    // stop on.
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
    // A missing iterator becomes a null id and then "(none)", so "no block" compares like any
    // other answer.
    char *id = iter ? cairn_recording_block_iter_block_id (entry, iter,
        nullptr) : nullptr;
    ASSERT_EQ (std::string (id ? id : "(none)"),
        expected ? expected->id : "(none)") << "at " << when;
    g_free (id);
    cairn_recording_block_iter_free (entry, iter);
  }

  g_rand_free (rand);
  g_object_unref (entry);
}

// Steps one iterator from the first block to past the end, checking id, index and is_last at each
// position before moving on.
TEST_P (CairnReadTest, IterationWalksBlocksInTimeOrder)
{
  WriteRecording ("d0", "rec", kThreeBlocksStart, kThreeBlocks);
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  // Relative time 0 is the recording's start, which resolves to the first block, so the walk
  // begins at index 0.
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
    // is_last has to be asked before next, which moves the iterator. next returns whether it
    // reached a block: false on c, although it still moves past the end.
    EXPECT_EQ (cairn_recording_block_iter_is_last (entry, iter), i == 2);
    EXPECT_EQ (cairn_recording_block_iter_next (entry, iter), i != 2);
  }

  /* Past the end: no block, not the last, and it stays there. */
  for (int round = 0; round < 2; round++) {
    // Past the end the index equals the number of blocks, 3. The second round shows that the
    // failed next of the first round left the position alone.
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

// An explicit recording start is kept even when it precedes the first block; without one, the
// earliest block's start is used. The stop comes from the latest block.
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
    // y is listed before x although x is earlier, so taking the first or last listed block would
    // give a wrong start or stop. x stops exactly where y starts, which is not an overlap.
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

  char *old_cwd = g_get_current_dir ();
  // The relative root set below is resolved against the working directory, so the test must first
  // move to the directory that contains "root".
  ASSERT_EQ (chdir (base_.c_str ()), 0);
  // Read back after the change, because the reported path may be spelled differently from base_,
  // for example where symbolic links are involved.
  char *cwd = g_get_current_dir ();
  g_setenv ("CAIRN_ROOT", "root", TRUE);

  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  // Restored before the assertion that could leave the test, since the working directory is shared
  // by the whole process. The prefix is queried only after this, so it must not depend on the
  // directory current at that moment.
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
  // A valid block for the cases whose error lies elsewhere, so that they are not rejected for
  // having no blocks.
  const std::string good_a = "[block a]\nstart=" + Iso (kT0) + "\nstop=" +
      Iso (kT0 + 6 * kSec) + "\nfile=blocks/a\n";
  // Builds a one-block index in which a case can spoil a single field and keep the others valid.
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
    // Text that the error message must contain.
    std::string why;
  };
  // Each case aims at one check. In "blocks/../../x" the first ".." only returns to the
  // recording's directory and the second leaves it. In the overlap case b starts at 5 s while a
  // stops at 6 s. The late recording start is off by just 1 microsecond.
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
    if (c.content == "<dir>") {
      // A directory in the index's place exists but cannot be read as a file, which must be
      // reported as an I/O error rather than as invalid content.
      path = root_ + "/d0/" + rec + "/recording.ini";
      ASSERT_EQ (g_mkdir_with_parents (path.c_str (), 0755), 0);
    } else {
      path = WriteIndex ("d0", rec, c.content);
    }

    // Both ways of opening must fail: this one shows only null, while cairn_open_recording also
    // says why.
    EXPECT_EQ (cairn_get_recording (rec.c_str (), "d0"), nullptr);
    GError *err = nullptr;
    EXPECT_EQ (cairn_open_recording (rec.c_str (), "d0", &err), nullptr);
    ASSERT_NE (err, nullptr);
    EXPECT_EQ (err->domain, CAIRN_ERROR);
    EXPECT_EQ (err->code, c.content == "<dir>" ? CAIRN_ERROR_IO :
        CAIRN_ERROR_INVALID);
    // The message has to name the index file as well as the reason.
    for (const std::string & part : { path, c.why })
      EXPECT_NE (std::string (err->message).find (part), std::string::npos)
          << "'" << part << "' not in: " << err->message;
    g_error_free (err);
  }
}

// Valid indexes are planted where joined paths would lead, so a null result must come from
// checking the ids and not from a file that happens to be absent. For example, recording ".." on
// d0 would reach recording.ini directly under the root.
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

  // One character over the longest accepted id, which is tested further down.
  const std::string long_id (256, 'x');
  struct Case
  {
    const char *recording_id;
    const char *disk_id;
  };
  // A null disk id is legal and means a search of the disks, so the last three rows check that the
  // recording id is validated on that path too. A null recording id is rejected.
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
    // A malformed id gives the same error code as a recording that does not exist.
    EXPECT_TRUE (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND));
    g_clear_error (&err);
    EXPECT_FALSE (cairn_stop_recording (c.recording_id, c.disk_id, "x"));
  }

  /* The longest valid ids work; a missing recording is NOT_FOUND. */
  const std::string id255 (255, 'r'), disk255 (255, 'd');
  // 255 bytes is also the usual limit for one file name on Linux, so these ids can still be
  // created as directories.
  WriteIndex (disk255, id255, ok);
  CairnRecordingEntry *entry = cairn_get_recording (id255.c_str (),
      disk255.c_str ());
  EXPECT_NE (entry, nullptr);
  // Accepts null, which matters because the expectation above does not end the test when it fails.
  g_clear_object (&entry);
  // Three ways to be missing: no such recording on a given disk, none on any disk, and an existing
  // recording asked for on a disk that does not exist. The cast gives all three pairs the same
  // type, which the list requires.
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
    // Zero padding makes name order match number order: "d05" sorts before "d12", whereas "d5"
    // would sort after it.
    char disk[8];
    g_snprintf (disk, sizeof (disk), "d%02d", i);
    WriteIndex (disk, "rec", ini);
  }
  // d03, d01 and "0" all sort before d05, so the search must pass over each of them and carry on
  // rather than stop or fail there.
  ASSERT_EQ (g_mkdir_with_parents ((root_ + "/d03/rec").c_str (), 0755), 0);
  WriteIndex ("d01", "other", ini);
  ASSERT_TRUE (g_file_set_contents ((root_ + "/0").c_str (), "", 0, nullptr));

  CairnRecordingEntry *found = cairn_get_recording ("rec", nullptr);
  ASSERT_NE (found, nullptr);
  // The prefix contains the disk's name, which reveals the disk the search chose.
  char *prefix = cairn_get_recording_block_filename (found, "a");
  EXPECT_EQ (std::string (prefix ? prefix : ""), root_ + "/d05/rec/blocks/a");
  g_free (prefix);

  /* A stop without a disk id reaches the same recording. */
  CairnRecordingEntry *on_d06 = cairn_get_recording ("rec", "d06");
  ASSERT_NE (on_d06, nullptr);
  Recorder r_found, r_d06;
  guint h_d06 = Register (on_d06, r_d06);
  guint h_found = Register (found, r_found);
  // With no disk id the stop resolves as the lookup did, to d05, so the entry on d06 must not be
  // told.
  ASSERT_TRUE (cairn_stop_recording ("rec", nullptr, "search"));
  ASSERT_TRUE (r_found.WaitCalls (1));
  /* d06 gets its own stop: r_d06's only call is from this one. */
  ASSERT_TRUE (cairn_stop_recording ("rec", "d06", "direct"));
  ASSERT_TRUE (r_d06.WaitCalls (1));
  // WaitCalls returns as soon as one call has arrived; the pause gives an unwanted second call
  // time to show up.
  std::this_thread::sleep_for (100ms);
  {
    // Callbacks fill the recorder from a library thread, so its fields are read under its mutex. A
    // first reason of "direct" shows that the "search" stop was not delivered here.
    std::lock_guard<std::mutex> lock (r_d06.m);
    EXPECT_EQ (r_d06.calls, 1);
    EXPECT_EQ (r_d06.reasons[0], "direct");
  }

  // Each handle goes back with the entry it was registered on, and the entries are released only
  // afterwards because removal needs them alive.
  cairn_remove_recording_entry_stop_recording_callback (found, h_found);
  cairn_remove_recording_entry_stop_recording_callback (on_d06, h_d06);
  g_object_unref (on_d06);
  g_object_unref (found);
}

// Every TEST_P above runs once for each of the three index kinds, with IndexName supplying the
// suffix of the test names. The TEST_F tests are not affected and run once.
INSTANTIATE_TEST_SUITE_P (Indexes, CairnReadTest,
    ::testing::Values (Index::kKeyFile, Index::kSqlite, Index::kPostgres),
    IndexName);

}  // namespace

int
main (int argc, char **argv)
{
  return cairn_test_main (argc, argv);
}
