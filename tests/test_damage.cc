/* Damaged input never ends in silence: a block cut short (before it is
 * played or while it plays) or damaged in the middle, and an index damaged
 * during playback, end with an error that names what failed and an EOS on
 * every pad, or playback goes on with the next block.  Absurd rates are
 * refused, and texts from outside reach messages as valid UTF-8. */
#include "harness.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <limits>

using namespace vt;

namespace {

class DamageTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    ASSERT_EQ (run_recorder (root.path (), "d1", "rec", 3, 2.0), 0);
  }

  std::string block (int k, const std::string &id = "rec")
  {
    return block_path (root.path (), "d1", id, k);
  }

  /* Waits until every pad has its EOS; true when it came in time. */
  static bool every_pad_ends (Player &p, GstClockTime timeout)
  {
    return eventually ([&] {
          p.drain_bus ();
          size_t n = p.n_pads ();
          if (n == 0)
            return false;
          for (size_t i = 0; i < n; i++)
            if (p.log (i).eos == 0)
              return false;
          return true;
        }, timeout * sanitizer_factor ());
  }

  CairnRoot root;
};

void truncate_file (const std::string &path, off_t size)
{
  ASSERT_EQ (truncate (path.c_str (), size), 0) << path;
}

off_t file_size (const std::string &path)
{
  struct stat st;
  return stat (path.c_str (), &st) == 0 ? st.st_size : -1;
}

/* Overwrites `n` bytes at `at` with garbage, in place. */
void damage_file (const std::string &path, off_t at, size_t n)
{
  int fd = open (path.c_str (), O_WRONLY);
  ASSERT_GE (fd, 0) << path;
  std::string junk (n, '\xff');
  ASSERT_EQ (pwrite (fd, junk.data (), n, at), (ssize_t) n);
  close (fd);
}

/* Block 1 of three, cut or damaged before playback reaches it: the end is
 * either a failed load naming block 00001 followed by an EOS on every pad,
 * or (where the demuxer can go on) playback to the end of the recording. */
TEST_F (DamageTest, BlockCutOrDamagedEndsWithErrorOrPlaysOn)
{
  struct Case {
    const char *name;
    bool must_fail;                /* nothing of the block can be played */
    std::function<void (const std::string &)> harm;
  };
  const Case cases[] = {
    { "cut to 3000 bytes", true,
      [] (const std::string &f) { truncate_file (f, 3000); } },
    { "cut to 200 bytes", true,
      [] (const std::string &f) { truncate_file (f, 200); } },
    { "cut at half", false,
      [] (const std::string &f) { truncate_file (f, file_size (f) / 2); } },
    { "damaged in the middle", false,
      [] (const std::string &f) { damage_file (f, file_size (f) / 2, 4000); } },
  };
  int n = 0;
  for (const Case &c : cases) {
    for (bool playing_first : { false, true }) {
      std::string what = std::string (c.name) + (playing_first ?
          ", while block 0 plays" : ", before playback");
      SCOPED_TRACE (what);
      std::string id = "case" + std::to_string (n++);
      ASSERT_EQ (run_recorder (root.path (), "d1", id, 3, 2.0), 0);
      Watchdog wd (what, 40);
      Player p (true);
      g_object_set (p.vantrel (), "recording-id", id.c_str (), NULL);
      if (!playing_first)
        c.harm (block (1, id));
      ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
      if (playing_first) {
        g_usleep (300 * 1000);
        c.harm (block (1, id));
      }
      ASSERT_TRUE (every_pad_ends (p, 20 * GST_SECOND))
          << "silence: a pad got no EOS";
      GstMessage *msg = p.wait_error (GST_SECOND / 10);
      if (c.must_fail)
        ASSERT_NE (msg, nullptr) << "no error for the cut block";
      if (msg) {
        ErrorInfo e = error_info (msg);
        gst_message_unref (msg);
        EXPECT_EQ (e.message, "Could not load file.") << e.debug;
        EXPECT_NE (e.debug.find ("00001"), std::string::npos)
            << "does not name the block: " << e.debug;
        EXPECT_EQ (e.source, GST_OBJECT_NAME (p.vantrel ()));
      }
      ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    }
  }
}

/* A block cut while it is the one playing: its demuxer reads what is left
 * and then meets the end; playback ends or goes on, never stalls. */
TEST_F (DamageTest, BlockCutWhileItPlays)
{
  Watchdog wd ("block cut while it plays", 40);
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] {
        gint64 pos = -1;
        return gst_element_query_position (p.pipeline (), GST_FORMAT_TIME, &pos)
            && pos > (gint64) secs (2.2);
      }, 10 * GST_SECOND * sanitizer_factor ()));
  truncate_file (block (1), 3000);
  ASSERT_TRUE (every_pad_ends (p, 20 * GST_SECOND))
      << "silence: a pad got no EOS";
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* The first block cut short: the start fails or ends with an error, never
 * waits for ever. */
TEST_F (DamageTest, FirstBlockCutShort)
{
  truncate_file (block (0), 3000);
  Watchdog wd ("first block cut", 40);
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  p.set_state (GST_STATE_PLAYING, 10 * GST_SECOND * sanitizer_factor ());
  GstMessage *msg = p.wait_error (10 * GST_SECOND * sanitizer_factor ());
  ASSERT_NE (msg, nullptr) << "no error for the cut first block";
  ErrorInfo e = error_info (msg);
  gst_message_unref (msg);
  EXPECT_NE (e.debug.find ("00000"), std::string::npos) << e.debug;
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* The index overwritten with garbage while block 0 plays: the walk to the
 * next block fails, and that is an error on the bus, not a quiet end. */
TEST_F (DamageTest, IndexDamagedWhilePlayingIsAnError)
{
  std::string index = root.path () + "/d1/rec/index.sqlite3";
  off_t size = file_size (index);
  ASSERT_GT (size, 1024);
  Watchdog wd ("index damaged while playing", 40);
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  g_usleep (300 * 1000);
  damage_file (index, 100, (size_t) (size - 100));
  GstMessage *msg = p.wait_error (20 * GST_SECOND * sanitizer_factor ());
  ASSERT_NE (msg, nullptr) << "the damaged index ended playback quietly";
  ErrorInfo e = error_info (msg);
  gst_message_unref (msg);
  EXPECT_TRUE (e.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ))
      << e.message << " / " << e.debug;
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* Seeks with rates no player means are refused, flushing or instant, and
 * playback goes on as before. */
TEST_F (DamageTest, AbsurdRatesRefused)
{
  Watchdog wd ("absurd rates", 40);
  Player p (true);
  g_object_set (p.vantrel (), "recording-id", "rec", NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  const double inf = std::numeric_limits<double>::infinity ();
  for (double rate : { std::nan (""), inf, -inf, 1e300, -1e300, 1e-300,
          -1e-300, 2e6, 1e-7 }) {
    SCOPED_TRACE (rate);
    EXPECT_FALSE (gst_element_seek (p.pipeline (), rate, GST_FORMAT_TIME,
            GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, (gint64) secs (1),
            GST_SEEK_TYPE_NONE, -1));
    EXPECT_FALSE (gst_element_seek (p.pipeline (), rate, GST_FORMAT_TIME,
            GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
            GST_SEEK_TYPE_NONE, 0));
  }
  /* A sane rate still works. */
  EXPECT_TRUE (gst_element_seek (p.pipeline (), 2.0, GST_FORMAT_TIME,
          GST_SEEK_FLAG_FLUSH, GST_SEEK_TYPE_SET, (gint64) secs (1),
          GST_SEEK_TYPE_NONE, -1));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (20 * GST_SECOND * sanitizer_factor ()));
  EXPECT_TRUE (p.errors ().empty ());
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* A location that is not valid UTF-8 names itself in the error as valid
 * UTF-8 (GStreamer warns of, and tools choke on, anything else). */
TEST_F (DamageTest, ErrorTextsAreValidUtf8)
{
  TempDir dir;
  std::string bad = dir.file ("caf\xe9-\xff.mkv");
  ASSERT_TRUE (g_file_set_contents (bad.c_str (), "garbage", -1, NULL));
  for (const char *prop : { "location", "recording-id" }) {
    SCOPED_TRACE (prop);
    Watchdog wd (prop, 20);
    Player p (false);
    g_object_set (p.vantrel (), prop, std::string (prop) == "location" ?
        bad.c_str () : "cam\xff\xfe", NULL);
    EXPECT_FALSE (p.set_state (GST_STATE_PAUSED));
    GstMessage *msg = p.wait_error (5 * GST_SECOND);
    ASSERT_NE (msg, nullptr);
    ErrorInfo e = error_info (msg);
    gst_message_unref (msg);
    /* (Printed escaped: the test report must stay valid UTF-8 itself.) */
    auto escaped = [] (const std::string &t) {
      gchar *e = g_strescape (t.c_str (), nullptr);
      std::string r = e;
      g_free (e);
      return r;
    };
    EXPECT_TRUE (g_utf8_validate (e.message.c_str (), -1, NULL))
        << escaped (e.message);
    EXPECT_TRUE (g_utf8_validate (e.debug.c_str (), -1, NULL))
        << escaped (e.debug);
    p.set_state (GST_STATE_NULL);
  }
}

}  // namespace
