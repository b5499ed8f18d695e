/* Scenarios that once hung the element for good (or for a reply bound
 * after another): each is bounded by a watchdog that prints every thread's
 * stack. */
#include "harness.h"

#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

using namespace vt;

namespace {

class HangTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    /* Long enough that the element's queues fill while the sinks hold
     * their preroll. */
    CameraParams c;
    c.codec = Codec::VP8_TAGGED;
    c.seconds = 6.0;
    c.audio = AudioCodec::OPUS;
    ASSERT_TRUE (make_camera_mkv (dir->file ("av.mkv"), c));
  }
  static void TearDownTestSuite () { delete dir; }
  static TempDir *dir;
};

TempDir *HangTest::dir = nullptr;

/* A one-way signal between threads, waited for with a bound. */
class Gate {
public:
  void open ()
  {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      open_ = true;
    }
    cond_.notify_all ();
  }
  bool wait (double seconds)
  {
    std::unique_lock<std::mutex> lock (mutex_);
    return cond_.wait_for (lock, std::chrono::duration<double> (seconds *
            sanitizer_factor ()), [this] { return open_; });
  }
  bool is_open ()
  {
    std::lock_guard<std::mutex> lock (mutex_);
    return open_;
  }
private:
  std::mutex mutex_;
  std::condition_variable cond_;
  bool open_ = false;
};

/* Stops a thread at a point inside GStreamer that its debug log marks: for
 * the life of the hook, every line of the given categories (at DEBUG) goes
 * to `fn` in the thread that logs it, and nowhere else. */
class LogHook {
public:
  using Fn = std::function<void (const char *category, GObject *object,
      const char *text)>;
  LogHook (std::vector<std::string> categories, Fn fn)
    : categories_ (std::move (categories)), fn_ (std::move (fn))
  {
    gst_debug_remove_log_function (gst_debug_log_default);
    gst_debug_add_log_function (&LogHook::on_log, this, nullptr);
    for (const std::string &c : categories_)
      gst_debug_set_threshold_for_name (c.c_str (), GST_LEVEL_DEBUG);
  }
  ~LogHook ()
  {
    for (const std::string &c : categories_)
      gst_debug_unset_threshold_for_name (c.c_str ());
    gst_debug_remove_log_function (&LogHook::on_log);
    gst_debug_add_log_function (gst_debug_log_default, nullptr, nullptr);
  }
  LogHook (const LogHook &) = delete;
  LogHook &operator= (const LogHook &) = delete;
private:
  static void on_log (GstDebugCategory *category, GstDebugLevel, const gchar *,
      const gchar *, gint, GObject *object, GstDebugMessage *message,
      gpointer data)
  {
    const gchar *text = gst_debug_message_get (message);
    if (text)
      static_cast<LogHook *> (data)->fn_ (gst_debug_category_get_name (category),
          object, text);
  }
  std::vector<std::string> categories_;
  Fn fn_;
};

/* The element's file source or demuxer, once NULL to READY made them. */
bool is_child_of (GObject *object, GstElement *bin, const char *factory)
{
  if (!object || !GST_IS_ELEMENT (object) ||
      GST_OBJECT_PARENT (object) != GST_OBJECT (bin))
    return false;
  GstElementFactory *f = gst_element_get_factory (GST_ELEMENT (object));
  return f && strcmp (GST_OBJECT_NAME (f), factory) == 0;
}

/* Within one frame (30 frames a second). */
::testing::AssertionResult near_time (GstClockTime got, GstClockTime want)
{
  GstClockTime d = got > want ? got - want : want - got;
  if (GST_CLOCK_TIME_IS_VALID (got) && d <= GST_SECOND / 30)
    return ::testing::AssertionSuccess ();
  return ::testing::AssertionFailure () << ts (got) << " is not near " << ts (want);
}

/* The demuxer's first start makes its pads (and the element's ASYNC_DONE
 * is on its way in the demuxer's thread) just as the element's own
 * READY to PAUSED returns: the element must not call itself PAUSED then, or
 * the bin drops the ASYNC_DONE it handles a moment later and the pipeline
 * waits for it for ever.  The test holds the demuxer's thread right after
 * the element has sent its ASYNC_DONE and before the bin handles it, until
 * the pipeline's set_state has returned; and holds the controller's start
 * (in the file source's state change) until then too, so that the element
 * answers its state change with the ASYNC_DONE already sent. */
TEST_F (HangTest, PrerollCompletesWhenThePadsComeAsTheStartReturns)
{
  Watchdog wd ("preroll with the pads made as the start returns", 40);
  Player p (true);
  g_object_set (p.vantrel (), "location", dir->file ("av.mkv").c_str (), NULL);
  Gate done_sent, returned;
  std::atomic<bool> held { false };
  GstElement *vantrel = p.vantrel ();
  LogHook hook ({ "bin" }, [&] (const char *category, GObject *object,
          const char *text) {
        if (strcmp (category, "bin") != 0 || object != G_OBJECT (vantrel) ||
            !g_str_has_prefix (text, "ASYNC_DONE message") || held.exchange (true))
          return;
        done_sent.open ();
        returned.wait (2.0);
      });
  GstBus *bus = gst_element_get_bus (p.pipeline ());
  gst_bus_enable_sync_message_emission (bus);
  std::atomic<bool> source_held { false };
  auto on_sync = +[] (GstBus *, GstMessage *msg, gpointer data) {
    auto *ctx = static_cast<std::tuple<GstElement *, Gate *, std::atomic<bool> *> *> (data);
    GstState old_state, new_state;
    gst_message_parse_state_changed (msg, &old_state, &new_state, nullptr);
    if (old_state == GST_STATE_READY && new_state == GST_STATE_PAUSED &&
        is_child_of (G_OBJECT (GST_MESSAGE_SRC (msg)), std::get<0> (*ctx), "filesrc") &&
        !std::get<2> (*ctx)->exchange (true))
      std::get<1> (*ctx)->wait (2.0);
  };
  std::tuple<GstElement *, Gate *, std::atomic<bool> *> ctx (vantrel, &done_sent,
      &source_held);
  gulong id = g_signal_connect (bus, "sync-message::state-changed",
      G_CALLBACK (on_sync), &ctx);

  gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
  returned.open ();
  EXPECT_TRUE (p.set_state (GST_STATE_PAUSED)) << "the preroll never completed";
  EXPECT_TRUE (done_sent.is_open ()) << "the demuxer's thread was not held";
  g_signal_handler_disconnect (bus, id);
  gst_bus_disable_sync_message_emission (bus);
  gst_object_unref (bus);
  wd.progress ();
  EXPECT_EQ (p.n_pads (), 2u);
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* A seek while the demuxer's first start is still making its pads: the
 * controller flushes the streams and stops that demuxer, and the streams it
 * makes meanwhile must be flushed too.  One that is not fills its queue
 * behind a prerolled sink, the demuxer's thread waits there, and the
 * controller waits for that thread to stop the demuxer (the seek answered
 * FALSE after the reply bound, the pipeline stuck).  The test holds the
 * demuxer's first "pad-added" until the controller, having flushed, starts
 * to stop the file source, and holds the controller there while the
 * demuxer goes on. */
TEST_F (HangTest, SeekWhileTheDemuxerMakesItsPads)
{
  std::string f = dir->file ("av.mkv");
  for (bool location : { false, true }) {
    SCOPED_TRACE (location ? "location" : "recording");
    CairnRoot root;
    ASSERT_TRUE (write_recording (root.path (), "d1", "rec", { { f, 6.0 }, { f, 6.0 } }));
    Watchdog wd ("seek while the demuxer makes its pads", 40);
    Player p (true);
    if (location)
      g_object_set (p.vantrel (), "location", f.c_str (), NULL);
    else
      g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    GstElement *vantrel = p.vantrel ();
    Gate adding, stopping;
    std::atomic<bool> pad_held { false }, source_held { false };
    /* Connected before the element's own handler (the demuxer is added to
     * the element before the element connects to it), so it runs first. */
    struct Ctx { GstElement *vantrel; Gate *adding, *stopping; std::atomic<bool> *held; };
    Ctx ctx { vantrel, &adding, &stopping, &pad_held };
    g_signal_connect (p.pipeline (), "deep-element-added", G_CALLBACK (+[] (GstBin *,
                GstBin *, GstElement *child, gpointer data) {
          Ctx *c = static_cast<Ctx *> (data);
          if (!is_child_of (G_OBJECT (child), c->vantrel, "matroskademux"))
            return;
          g_signal_connect (child, "pad-added", G_CALLBACK (+[] (GstElement *,
                      GstPad *, gpointer data) {
                Ctx *c = static_cast<Ctx *> (data);
                if (c->held->exchange (true))
                  return;
                c->adding->open ();
                c->stopping->wait (3.0);
              }), c);
        }), &ctx);
    LogHook hook ({ "GST_STATES" }, [&] (const char *, GObject *object,
            const char *text) {
          if (!adding.is_open () || strcmp (text, "set_state to READY") != 0 ||
              !is_child_of (object, vantrel, "filesrc") || source_held.exchange (true))
            return;
          stopping.open ();
          /* The demuxer makes its streams and pushes its data meanwhile. */
          g_usleep (300 * 1000);
        });
    gst_element_set_state (p.pipeline (), GST_STATE_PAUSED);
    ASSERT_TRUE (adding.wait (5.0)) << "the demuxer made no pad";
    GstClockTime target = location ? secs (3) : secs (7);
    EXPECT_TRUE (gst_element_seek (p.vantrel (), 1.0, GST_FORMAT_TIME,
            (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
            GST_SEEK_TYPE_SET, (gint64) target, GST_SEEK_TYPE_NONE, -1));
    EXPECT_TRUE (stopping.is_open ()) << "the controller was not held";
    wd.progress ();
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_EQ (p.n_pads (), 2u);
    EXPECT_TRUE (near_time (p.first_rendered (), target));
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  }
}

/* The element alone goes to READY while the pipeline's sinks stay PAUSED
 * on their preroll: the element's streaming threads wait in those sinks,
 * and its pads could not stop until it flushes them. */
TEST_F (HangTest, ElementAloneToReadyWhileSinksHoldPreroll)
{
  Watchdog wd ("element alone to READY", 20);
  Player p (true);
  g_object_set (p.vantrel (), "location", dir->file ("av.mkv").c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  g_usleep (200 * 1000);              /* the queues fill behind the preroll */
  EXPECT_NE (gst_element_set_state (p.vantrel (), GST_STATE_READY),
      GST_STATE_CHANGE_FAILURE);
  wd.progress ();
  /* And back: it plays again from the start. */
  EXPECT_NE (gst_element_set_state (p.vantrel (), GST_STATE_PAUSED),
      GST_STATE_CHANGE_FAILURE);
  EXPECT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

/* A seek without a flush while the sinks hold their preroll and the
 * queues are full: the demuxer would wait for its streaming thread for
 * ever.  It is answered within a few seconds, and the pipeline then goes
 * down at once. */
TEST_F (HangTest, SeekWithoutFlushWhilePrerolledIsAnswered)
{
  for (bool location : { true, false }) {
    SCOPED_TRACE (location ? "location" : "recording");
    CairnRoot root;
    std::string f = dir->file ("av.mkv");
    ASSERT_TRUE (write_recording (root.path (), "d1", "rec", { { f, 6.0 }, { f, 6.0 } }));
    Watchdog wd ("seek without flush", 20);
    Player p (true);
    if (location)
      g_object_set (p.vantrel (), "location", f.c_str (), NULL);
    else
      g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    g_usleep (200 * 1000);
    gint64 t0 = g_get_monotonic_time ();
    gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME, GST_SEEK_FLAG_NONE,
        GST_SEEK_TYPE_SET, (gint64) secs (3), GST_SEEK_TYPE_NONE, -1);
    double took = (g_get_monotonic_time () - t0) / 1e6;
    EXPECT_LT (took, 5.0 * sanitizer_factor ()) << "the seek took " << took << " s";
    wd.progress ();
    t0 = g_get_monotonic_time ();
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    took = (g_get_monotonic_time () - t0) / 1e6;
    EXPECT_LT (took, 5.0 * sanitizer_factor ()) << "NULL took " << took << " s";
  }
}

/* Instant rate changes sent to the element itself (which then holds its
 * own state lock) while the pipeline changes state and its asynchronous
 * continuation runs in another thread, and seeks through the pipeline. */
TEST_F (HangTest, InstantRateChangesDuringStateChanges)
{
  const int rounds = 150 / sanitizer_factor ();
  Watchdog wd ("instant rate changes during state changes", 30);
  Player p (true);
  g_object_set (p.vantrel (), "location", dir->file ("av.mkv").c_str (), NULL);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  std::atomic<bool> stop { false };
  std::thread rates ([&] {
        double rate = 1.0;
        while (!stop.load ()) {
          rate = rate == 1.0 ? 1.5 : 1.0;
          gst_element_seek (p.vantrel (), rate, GST_FORMAT_TIME,
              GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
              GST_SEEK_TYPE_NONE, 0);
          gst_element_seek (p.pipeline (), rate, GST_FORMAT_TIME,
              GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
              GST_SEEK_TYPE_NONE, 0);
          g_usleep (500);
        }
      });
  for (int i = 0; i < rounds; i++) {
    static const GstState states[] = { GST_STATE_PAUSED, GST_STATE_PLAYING,
      GST_STATE_READY, GST_STATE_PLAYING };
    gst_element_set_state (p.pipeline (), states[i % 4]);
    if (i % 7 == 0)
      gst_element_seek (p.pipeline (), 1.0, GST_FORMAT_TIME,
          (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
          GST_SEEK_TYPE_SET, (gint64) secs (1 + i % 4), GST_SEEK_TYPE_NONE, -1);
    gst_element_get_state (p.pipeline (), nullptr, nullptr, 20 * GST_MSECOND);
    g_usleep (5 * 1000);
    wd.progress ();
  }
  stop.store (true);
  rates.join ();
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
}

}  // namespace
