/* A storm of random operations from several application threads against
 * vantrel elements in real pipelines: seeks of every kind with and without
 * stops, instant rate changes (through the pipeline and sent to the element
 * itself), state changes of the pipeline and of the element in every
 * order, property writes, queries, EOS events, and teardown and rebuild of
 * owned pipelines (one element) and shared ones (two elements).  Nothing
 * here checks results: the one check is that nothing hangs.  A watchdog
 * that sees no operation finish for a minute prints every thread's stack
 * and fails the program.
 *
 * VANTREL_STORM_OPS sets the number of operations (default 1000, a quarter
 * of that under sanitizers: a few minutes at most on 2 cores);
 * VANTREL_STORM_SEED the random seed.
 * scripts/storm.sh runs the full storm. */
#include "harness.h"

#include <atomic>
#include <memory>
#include <random>
#include <thread>
#include <vector>

using namespace vt;

namespace {

long env_long (const char *name, long fallback)
{
  const char *v = g_getenv (name);
  return v && *v ? strtol (v, nullptr, 10) : fallback;
}

/* One pipeline with one or two vantrel elements; every ghost pad goes to a
 * fakesink that prerolls and syncs.  Sinks whose pad went away (the element
 * back to NULL) are kept and linked to the next new pad. */
class StormPipeline {
public:
  StormPipeline (int elements)
  {
    pipeline_ = gst_pipeline_new (nullptr);
    GstBus *bus = gst_element_get_bus (pipeline_);
    gst_bus_set_sync_handler (bus, +[] (GstBus *, GstMessage *, gpointer) {
          return GST_BUS_DROP;
        }, nullptr, nullptr);
    gst_object_unref (bus);
    for (int i = 0; i < elements; i++) {
      GstElement *v = gst_element_factory_make ("vantrel", nullptr);
      gst_bin_add (GST_BIN (pipeline_), v);
      g_signal_connect (v, "pad-added", G_CALLBACK (on_pad_added), this);
      elements_.push_back (v);
    }
  }
  ~StormPipeline ()
  {
    gst_element_set_state (pipeline_, GST_STATE_NULL);
    gst_object_unref (pipeline_);
  }

  GstElement *pipeline () const { return pipeline_; }
  const std::vector<GstElement *> &elements () const { return elements_; }

private:
  static void on_pad_added (GstElement *, GstPad *pad, gpointer data)
  {
    auto *self = static_cast<StormPipeline *> (data);
    std::lock_guard<std::mutex> lock (self->lock_);
    GstElement *sink = nullptr;
    for (GstElement *s : self->sinks_) {
      GstPad *sp = gst_element_get_static_pad (s, "sink");
      bool free = !gst_pad_is_linked (sp);
      gst_object_unref (sp);
      if (free) {
        sink = s;
        break;
      }
    }
    if (!sink) {
      sink = gst_element_factory_make ("fakesink", nullptr);
      g_object_set (sink, "sync", TRUE, nullptr);
      gst_bin_add (GST_BIN (self->pipeline_), sink);
      self->sinks_.push_back (sink);
      gst_element_sync_state_with_parent (sink);
    }
    GstPad *sp = gst_element_get_static_pad (sink, "sink");
    gst_pad_link (pad, sp);
    gst_object_unref (sp);
  }

  GstElement *pipeline_;
  std::vector<GstElement *> elements_;
  std::mutex lock_;
  std::vector<GstElement *> sinks_;
};

class StormTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    root = new CairnRoot ();
    ASSERT_EQ (run_recorder (root->path (), "d1", "storm", 4, 1.0), 0);
    CameraParams c;
    c.codec = Codec::VP8_TAGGED;
    c.seconds = 2.0;
    c.audio = AudioCodec::OPUS;
    ASSERT_TRUE (make_camera_mkv (dir->file ("av.mkv"), c));
  }
  static void TearDownTestSuite ()
  {
    delete root;
    delete dir;
  }
  static TempDir *dir;
  static CairnRoot *root;
};

TempDir *StormTest::dir = nullptr;
CairnRoot *StormTest::root = nullptr;

GstSeekFlags random_flags (std::mt19937 &rng)
{
  static const GstSeekFlags kinds[] = {
    GST_SEEK_FLAG_ACCURATE,
    GST_SEEK_FLAG_KEY_UNIT,
    (GstSeekFlags) (GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_BEFORE),
    (GstSeekFlags) (GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_AFTER),
    (GstSeekFlags) (GST_SEEK_FLAG_KEY_UNIT | GST_SEEK_FLAG_SNAP_NEAREST),
    GST_SEEK_FLAG_TRICKMODE,
    (GstSeekFlags) (GST_SEEK_FLAG_TRICKMODE | GST_SEEK_FLAG_TRICKMODE_KEY_UNITS),
    GST_SEEK_FLAG_NONE,
  };
  GstSeekFlags f = kinds[rng () % G_N_ELEMENTS (kinds)];
  if (rng () % 5 != 0)
    f = (GstSeekFlags) (f | GST_SEEK_FLAG_FLUSH);
  return f;
}

/* One random operation on the pipeline or one of its elements. */
int operate (StormPipeline &sp, std::mutex &topology, std::mt19937 &rng,
    const std::string &file)
{
  GstElement *pipeline = sp.pipeline ();
  GstElement *v = sp.elements ()[rng () % sp.elements ().size ()];
  static const GstState states[] = { GST_STATE_NULL, GST_STATE_READY,
    GST_STATE_PAUSED, GST_STATE_PLAYING };
  static const double rates[] = { 1.0, 2.0, 0.5, -1.0, 4.0, -2.0 };
  GstElement *target = rng () % 3 == 0 ? v : pipeline;
  int kind = (int) (rng () % 12);
  switch (kind) {
    case 0:
    case 1: {
      /* The pipeline's state, as applications change it. */
      std::lock_guard<std::mutex> lock (topology);
      gst_element_set_state (pipeline, states[rng () % 4]);
      break;
    }
    case 2: {
      /* One element's state on its own, in any order. */
      std::lock_guard<std::mutex> lock (topology);
      gst_element_set_state (v, states[rng () % 4]);
      break;
    }
    case 3:
    case 4:
    case 5: {
      double rate = rates[rng () % G_N_ELEMENTS (rates)];
      gint64 start = (gint64) (rng () % 4500) * GST_MSECOND;
      bool with_stop = rng () % 3 == 0;
      gint64 stop = with_stop ? start + (gint64) (rng () % 2000) * GST_MSECOND : -1;
      gst_element_seek (target, rate, GST_FORMAT_TIME, random_flags (rng),
          GST_SEEK_TYPE_SET, start, with_stop ? GST_SEEK_TYPE_SET :
          GST_SEEK_TYPE_NONE, stop);
      break;
    }
    case 6:
    case 7: {
      /* Instant rate changes, to the pipeline or straight to the element
       * (which then holds its own state lock). */
      double rate = 0.5 + (rng () % 16) / 8.0;
      gst_element_seek (target, rate, GST_FORMAT_TIME,
          GST_SEEK_FLAG_INSTANT_RATE_CHANGE, GST_SEEK_TYPE_NONE, 0,
          GST_SEEK_TYPE_NONE, 0);
      break;
    }
    case 8:
      switch (rng () % 4) {
        case 0:
          g_object_set (v, "num-replays", (int) (rng () % 3), nullptr);
          break;
        case 1:
          g_object_set (v, "max-queue-time", (guint64) (rng () % 3) * GST_SECOND,
              nullptr);
          break;
        case 2:
          g_object_set (v, "follow", (gboolean) (rng () % 2), nullptr);
          break;
        default:
          if (rng () % 2)
            g_object_set (v, "location", nullptr, "recording-id", "storm", nullptr);
          else
            g_object_set (v, "recording-id", nullptr, "location", file.c_str (),
                nullptr);
          break;
      }
      break;
    case 9: {
      gint64 pos;
      gst_element_query_position (target, GST_FORMAT_TIME, &pos);
      gst_element_query_duration (target, GST_FORMAT_TIME, &pos);
      break;
    }
    case 10:
      if (rng () % 4 == 0)
        gst_element_send_event (v, gst_event_new_eos ());
      else
        gst_element_get_state (pipeline, nullptr, nullptr, 20 * GST_MSECOND);
      break;
    default:
      g_usleep ((rng () % 20) * 1000);
      break;
  }
  return kind;
}

TEST_F (StormTest, NothingHangs)
{
  const long total = env_long ("VANTREL_STORM_OPS", 1000 / sanitizer_factor ());
  const unsigned seed = (unsigned) env_long ("VANTREL_STORM_SEED",
      (long) g_get_real_time ());
  const long per_round = 150;
  std::printf ("storm: %ld operations, seed %u\n", total, seed);
  std::string file = dir->file ("av.mkv");
  std::atomic<long> done { 0 };
  Watchdog wd ("storm operation", 60);
  gint64 t0 = g_get_monotonic_time ();
  int rounds = 0;
  std::mt19937 rng (seed);
  while (done.load () < total) {
    rounds++;
    bool shared = rng () % 2 == 0;
    int threads = 1 + (int) (rng () % 3);
    auto sp = std::make_unique<StormPipeline> (shared ? 2 : 1);
    for (size_t i = 0; i < sp->elements ().size (); i++) {
      if ((rounds + i) % 3 == 0)
        g_object_set (sp->elements ()[i], "location", file.c_str (), nullptr);
      else
        g_object_set (sp->elements ()[i], "recording-id", "storm", nullptr);
    }
    gst_element_set_state (sp->pipeline (), GST_STATE_PLAYING);
    std::mutex topology;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; t++) {
      unsigned s = (unsigned) rng ();
      workers.emplace_back ([&, s] {
            std::mt19937 r (s);
            for (long i = 0; i < per_round / threads && done.load () < total; i++) {
              gint64 began = g_get_monotonic_time ();
              int kind = operate (*sp, topology, r, file);
              gint64 took = g_get_monotonic_time () - began;
              if (took > 2 * G_USEC_PER_SEC)
                std::printf ("storm: operation %d took %.1f s\n", kind,
                    took / 1e6);
              /* Time for the threads to act on it. */
              g_usleep ((r () % 4) * 1000);
              done++;
              wd.progress ();
            }
          });
    }
    for (auto &w : workers)
      w.join ();
    /* Teardown: the pipeline and its elements go; the next round builds
     * new ones. */
    gst_element_set_state (sp->pipeline (), GST_STATE_NULL);
    sp.reset ();
    wd.progress ();
  }
  double seconds = (g_get_monotonic_time () - t0) / 1e6;
  std::printf ("storm: %ld operations in %d rounds, %.1f s, 0 hangs\n",
      done.load (), rounds, seconds);
}

}  // namespace
