/* Tests of libcairn's stop and change callbacks: on a library thread, once
 * per stop, removal that never waits, registrations that end with their
 * entry, the watcher noticing another process, concurrent use. */

#include "cairn-test.h"

namespace {

/* ---- stop callbacks ----------------------------------------------------- */

TEST_P (CairnReadTest, StopRunsEachCallbackOnceOnALibraryThread)
{
  ASSERT_TRUE (WaitThreadCount (1));
  WriteRecording ("d0", "rec", kThreeBlocksStart, kThreeBlocks);
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  Recorder r1, r2;
  guint h1 = Register (entry, r1);
  guint h2 = Register (entry, r2);
  EXPECT_NE (h1, 0u);
  EXPECT_NE (h2, 0u);
  EXPECT_NE (h1, h2);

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
  EXPECT_EQ (r1.Destroys (), 1);
  EXPECT_EQ (r2.Destroys (), 1);
  /* No library thread outlives the registrations. */
  EXPECT_TRUE (WaitThreadCount (1));
}

/* The element removes its registration while holding its own lock, which its
 * callback takes too: removal must not wait for the running callback, and
 * destroy must come after the callback has returned. */
TEST_P (CairnReadTest, RemoveDuringCallbackNeverWaits)
{
  WriteRecording ("d0", "rec", kThreeBlocksStart, kThreeBlocks);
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
  ASSERT_TRUE (later.WaitCalls (1));
  EXPECT_EQ (st.calls.load (), 1);
  cairn_remove_recording_entry_stop_recording_callback (entry, h);

  g_object_unref (entry);
  EXPECT_EQ (st.destroys.load (), 1);
}

TEST_P (CairnReadTest, EntryUnrefEndsItsRegistrations)
{
  ASSERT_TRUE (WaitThreadCount (1));
  WriteRecording ("d0", "rec", kThreeBlocksStart, kThreeBlocks);
  CairnRecordingEntry *entry = cairn_get_recording ("rec", "d0");
  ASSERT_NE (entry, nullptr);

  Recorder r1, r2;
  Register (entry, r1);
  Register (entry, r2);
  /* While registered, the recording's index is watched by one thread. */
  EXPECT_EQ (ThreadCount (), 2);

  g_object_unref (entry);
  ASSERT_TRUE (r1.WaitDestroys (1));
  ASSERT_TRUE (r2.WaitDestroys (1));
  EXPECT_TRUE (WaitThreadCount (1));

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

TEST_P (CairnReadTest, TwoEntriesOfOneRecordingBothGetCalled)
{
  WriteRecording ("d0", "rec", kThreeBlocksStart, kThreeBlocks);
  CairnRecordingEntry *e1 = cairn_get_recording ("rec", "d0");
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
  Recorder r1, r2, rdone;
  guint h1 = Register (e1, r1);
  guint h2 = Register (e2, r2);
  guint hdone = Register (done, rdone);

  auto before = std::chrono::steady_clock::now ();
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
  EXPECT_LT (latency, 2s);
  EXPECT_EQ (r1.reasons[0], "stopped");
  EXPECT_EQ (r2.reasons[0], "stopped");
  EXPECT_NE (r1.threads[0], std::this_thread::get_id ());

  /* Further rewrites of a stopped index are no new stop. */
  ASSERT_TRUE (g_file_set_contents (path.c_str (), rewritten.c_str (), -1,
          nullptr));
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
TEST_P (CairnReadTest, ConcurrentUse)
{
  WriteRecording ("d0", "r0", kThreeBlocksStart, kThreeBlocks);
  WriteRecording ("d1", "r1", kThreeBlocksStart, kThreeBlocks);

  struct Tracker
  {
    std::atomic<int> calls { 0 };
    std::atomic<int> destroys { 0 };
    std::atomic<int> calls_after_destroy { 0 };
  };
  constexpr int kThreads = 8, kRounds = 60;
  std::vector<std::unique_ptr<Tracker>> trackers (kThreads * kRounds);
  for (auto & t : trackers)
    t = std::make_unique<Tracker> ();
  std::atomic<int> bad_lookups { 0 };

  auto callback = [] (CairnRecordingEntry *, const char *, gpointer data) {
    Tracker *t = static_cast<Tracker *> (data);
    t->calls++;
    if (t->destroys.load () != 0)
      t->calls_after_destroy++;
  };
  auto destroy = [] (gpointer data) {
    static_cast<Tracker *> (data)->destroys++;
  };

  std::vector<std::thread> threads;
  for (int n = 0; n < kThreads; n++) {
    threads.emplace_back ([&, n] {
      GRand *rand = g_rand_new_with_seed (n);
      for (int round = 0; round < kRounds; round++) {
        bool first = g_rand_boolean (rand);
        CairnRecordingEntry *entry = cairn_get_recording (first ? "r0" : "r1",
            g_rand_boolean (rand) ? nullptr : (first ? "d0" : "d1"));
        if (entry == nullptr) {
          bad_lookups++;
          continue;
        }
        CairnTime t = ToCairnTime (kT0 + 7 * kSec);
        CairnBlockIter *iter =
            cairn_recording_block_iter_new_by_absolute_time (entry, &t);
        char *id = iter ? cairn_recording_block_iter_block_id (entry, iter,
            nullptr) : nullptr;
        if (id == nullptr || strcmp (id, "b") != 0)
          bad_lookups++;
        g_free (id);
        cairn_recording_block_iter_free (entry, iter);

        Tracker *tracker = trackers[n * kRounds + round].get ();
        guint h = cairn_add_recording_entry_stop_recording_callback (entry,
            callback, tracker, destroy);
        if (g_rand_int_range (rand, 0, 3) == 0)
          cairn_stop_recording (first ? "r0" : "r1", nullptr, "stress");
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
    while (t->destroys.load () == 0 && std::chrono::steady_clock::now () < end)
      std::this_thread::sleep_for (1ms);
    EXPECT_EQ (t->destroys.load (), 1);
    EXPECT_EQ (t->calls_after_destroy.load (), 0);
  }
  EXPECT_TRUE (WaitThreadCount (1));
}

INSTANTIATE_TEST_SUITE_P (Indexes, CairnReadTest,
    ::testing::Values (Index::kKeyFile, Index::kSqlite, Index::kPostgres),
    IndexName);

}  // namespace

int
main (int argc, char **argv)
{
  return cairn_test_main (argc, argv);
}
