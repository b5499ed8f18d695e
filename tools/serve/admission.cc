#include "admission.h"

#include <sched.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <deque>
#include <mutex>
#include <vector>

#include "options.h"
#include "refs.h"

namespace serve {

namespace {

/* The measurement's tick. */
constexpr guint kTickMs = 500;
/* A session's lateness is the worst of this bucket and the one before. */
constexpr gint64 kBucketUs = 1000 * 1000;
/* How long an admitted PLAY counts as coming: its pipeline's cost is in
 * the CPU measured only after it has played for a while. */
constexpr gint64 kSettleUs = 2 * 1000 * 1000;
/* The share of the CPUs the sessions may use. */
constexpr double kCpuShare = 0.75;

}  // namespace

/* One stream of a session, as its payloader takes it in. */
struct PadState {
  GstSegment segment;
  GstClockTime next_due = GST_CLOCK_TIME_NONE;  /* running time the next data is due */
  bool ended = false;                           /* EOS, until a new segment */
};

class Pacing {
public:
  Pacing (GSocket *socket, bool follow) : follow_ (follow)
  {
    if (socket)
      socket_ = vt::Ref<GSocket>::share (socket);
    g_weak_ref_init (&pipeline_, nullptr);
  }
  ~Pacing () { g_weak_ref_clear (&pipeline_); }

  PadState *add_pad ()
  {
    std::lock_guard<std::mutex> g (lock_);
    pads_.push_back (std::make_unique<PadState> ());
    gst_segment_init (&pads_.back ()->segment, GST_FORMAT_UNDEFINED);
    return pads_.back ().get ();
  }

  /* From a streaming thread: an event on a stream. */
  void event (PadState *pad, GstEvent *e, GstElement *top)
  {
    std::lock_guard<std::mutex> g (lock_);
    switch (GST_EVENT_TYPE (e)) {
      case GST_EVENT_SEGMENT:
        gst_event_copy_segment (e, &pad->segment);
        pad->ended = false;
        pad->next_due = GST_CLOCK_TIME_NONE;
        break;
      case GST_EVENT_EOS:
        pad->ended = true;
        break;
      case GST_EVENT_GAP: {
        GstClockTime ts, duration;
        gst_event_parse_gap (e, &ts, &duration);
        data (pad, ts, duration, top);
        break;
      }
      default:
        break;
    }
  }
  /* From a streaming thread: data of a stream at pts, lasting duration. */
  void buffer (PadState *pad, GstClockTime pts, GstClockTime duration, GstElement *top)
  {
    std::lock_guard<std::mutex> g (lock_);
    data (pad, pts, duration, top);
  }

  /* How late the session is: the worst packet of the last two seconds, or
   * a stream whose next data is overdue; G_MININT64 when it does not
   * play. */
  gint64 late_us (gint64 now_us)
  {
    Steady s = steady ();
    std::lock_guard<std::mutex> g (lock_);
    roll (now_us);
    if (!s.playing || !streaming ())
      return G_MININT64;
    gint64 late = std::max (cur_max_, prev_max_);
    for (auto &p : pads_)
      if (!p->ended && GST_CLOCK_TIME_IS_VALID (p->next_due))
        late = std::max (late, ((gint64) s.now - (gint64) (s.base + p->next_due)) / 1000);
    return late;
  }
  /* Playing, or let in so lately that it may not have sent yet: what it
   * costs counts either way. */
  bool counts (gint64 now_us)
  {
    if (steady ().playing) {
      std::lock_guard<std::mutex> g (lock_);
      if (streaming ())
        return true;
    }
    std::lock_guard<std::mutex> g (lock_);
    return admitted_us_ && now_us - admitted_us_ < kSettleUs;
  }
  void admitted (gint64 now_us)
  {
    std::lock_guard<std::mutex> g (lock_);
    admitted_us_ = now_us;
  }
  /* On the tick: whether the client leaves its socket full (it does not
   * read, or its network is slower than the stream). */
  void check_client ()
  {
    GSocket *s = socket_.get ();
    bool stalled = false;
    if (s && !g_socket_is_closed (s)) {
      pollfd p = { g_socket_get_fd (s), POLLOUT, 0 };
      stalled = poll (&p, 1, 0) == 0;
    }
    client_stalled_.store (stalled);
  }
  /* Late by its own choice: the client does not read, or the recording is
   * followed at its live edge, where data comes as the recorder writes it. */
  bool excused () const { return follow_ || client_stalled_.load (); }

private:
  struct Steady {
    bool playing = false;
    GstClockTime now = 0, base = 0;
  };
  /* Whether the pipeline plays (not during a seek's preroll, whose
   * running time starts anew before the base time does), its clock's
   * time and its base time. */
  Steady steady ()
  {
    Steady s;
    auto top = vt::Ref<GstElement>::adopt (GST_ELEMENT (g_weak_ref_get (&pipeline_)));
    if (!top)
      return s;
    vt::Ref<GstClock> clock;
    GST_OBJECT_LOCK (top.get ());
    s.playing = GST_STATE (top.get ()) == GST_STATE_PLAYING &&
        GST_STATE_PENDING (top.get ()) == GST_STATE_VOID_PENDING &&
        GST_ELEMENT_CLOCK (top.get ());
    if (s.playing) {
      clock = vt::Ref<GstClock>::share (GST_ELEMENT_CLOCK (top.get ()));
      s.base = top.get ()->base_time;
    }
    GST_OBJECT_UNLOCK (top.get ());
    if (s.playing)
      s.now = gst_clock_get_time (clock.get ());
    return s;
  }
  /* Under lock_: a stream has had data and not ended. */
  bool streaming () const
  {
    for (auto &p : pads_)
      if (!p->ended && GST_CLOCK_TIME_IS_VALID (p->next_due))
        return true;
    return false;
  }
  /* Under lock_. */
  void data (PadState *pad, GstClockTime pts, GstClockTime duration, GstElement *top)
  {
    if (!GST_CLOCK_TIME_IS_VALID (pts) || pad->segment.format != GST_FORMAT_TIME)
      return;
    const guint64 rt = gst_segment_to_running_time (&pad->segment, GST_FORMAT_TIME, pts);
    if (!GST_CLOCK_TIME_IS_VALID (rt))
      return;
    if (!have_pipeline_) {
      g_weak_ref_set (&pipeline_, top);
      have_pipeline_ = true;
    }
    vt::Ref<GstClock> clock;
    GstClockTime base = 0;
    GST_OBJECT_LOCK (top);
    const bool playing = GST_STATE (top) == GST_STATE_PLAYING &&
        GST_STATE_PENDING (top) == GST_STATE_VOID_PENDING && GST_ELEMENT_CLOCK (top);
    if (playing) {
      clock = vt::Ref<GstClock>::share (GST_ELEMENT_CLOCK (top));
      base = top->base_time;
    }
    GST_OBJECT_UNLOCK (top);
    if (!playing)
      return;
    /* Sent at the running time of its start, backwards of its end; what
     * follows is due at the other. */
    guint64 other = GST_CLOCK_TIME_IS_VALID (duration) ?
        gst_segment_to_running_time (&pad->segment, GST_FORMAT_TIME, pts + duration) :
        GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID (other))
      other = rt;
    const guint64 due = std::min (rt, other);
    const gint64 now_us = g_get_monotonic_time ();
    roll (now_us);
    const gint64 late_ns = (gint64) gst_clock_get_time (clock.get ()) - (gint64) (base + due);
    cur_max_ = std::max (cur_max_, late_ns / 1000);
    /* in running time: a pause moves the base time on */
    pad->next_due = std::max (rt, other);
  }
  /* Under lock_. */
  void roll (gint64 now_us)
  {
    if (now_us - bucket_start_us_ < kBucketUs)
      return;
    prev_max_ = now_us - bucket_start_us_ < 2 * kBucketUs ? cur_max_ : G_MININT64;
    cur_max_ = G_MININT64;
    bucket_start_us_ = now_us;
  }

  const bool follow_;
  vt::Ref<GSocket> socket_;
  std::atomic<bool> client_stalled_{false};
  GWeakRef pipeline_;
  std::mutex lock_;
  bool have_pipeline_ = false;     /* under lock_ */
  std::vector<std::unique_ptr<PadState>> pads_;   /* under lock_ */
  gint64 bucket_start_us_ = 0;     /* under lock_ */
  gint64 cur_max_ = G_MININT64;    /* under lock_ */
  gint64 prev_max_ = G_MININT64;   /* under lock_ */
  gint64 admitted_us_ = 0;         /* under lock_: its last PLAY let in */
};

namespace {

/* What the decision reads, under lock: the sessions, the admitted PLAYs
 * still coming, and the CPU measured on the tick. */
struct State {
  std::mutex lock;
  std::vector<std::weak_ptr<Pacing>> sessions;
  std::deque<gint64> admitted_us;
  double own_cores = 0;          /* the process's CPU over the last tick */
  double cost_cores = -1;        /* per playing session; -1: not measured yet */
  guint64 last_ticks = 0;
  gint64 last_us = 0;
  int usable = 1;                /* CPUs the process may run on */
};
State &state = *new State;

/* One probe per payloader's sink pad: what the element hands it. */
struct PadWatch {
  std::shared_ptr<Pacing> pacing;
  PadState *pad;
};

GstElement *top_of (GstObject *o)
{
  while (o && GST_OBJECT_PARENT (o))
    o = GST_OBJECT_PARENT (o);
  return o && GST_IS_ELEMENT (o) ? GST_ELEMENT (o) : nullptr;
}

GstPadProbeReturn on_pay_data (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *w = static_cast<PadWatch *> (data);
  GstElement *top = top_of (GST_OBJECT_PARENT (pad));
  if (!top)
    return GST_PAD_PROBE_OK;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    w->pacing->event (w->pad, GST_PAD_PROBE_INFO_EVENT (info), top);
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *b = nullptr;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *l = GST_PAD_PROBE_INFO_BUFFER_LIST (info);
    b = l && gst_buffer_list_length (l) ? gst_buffer_list_get (l, 0) : nullptr;
  } else {
    b = GST_PAD_PROBE_INFO_BUFFER (info);
  }
  if (b)
    w->pacing->buffer (w->pad, GST_BUFFER_PTS (b), GST_BUFFER_DURATION (b), top);
  return GST_PAD_PROBE_OK;
}

guint64 own_cpu_ticks ()
{
  FILE *f = fopen ("/proc/self/stat", "r");
  if (!f)
    return 0;
  char buf[1024];
  size_t n = fread (buf, 1, sizeof buf - 1, f);
  fclose (f);
  buf[n] = '\0';
  /* the fields after the command name, which may hold spaces */
  const char *p = strrchr (buf, ')');
  unsigned long long utime = 0, stime = 0;
  if (!p || sscanf (p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
          &utime, &stime) != 2)
    return 0;
  return utime + stime;
}

int usable_cpus ()
{
  cpu_set_t set;
  CPU_ZERO (&set);
  if (sched_getaffinity (0, sizeof set, &set) == 0 && CPU_COUNT (&set) > 0)
    return CPU_COUNT (&set);
  return std::max (1, (int) g_get_num_processors ());
}

/* Under state.lock: the admitted PLAYs still coming. */
int coming (gint64 now_us)
{
  while (!state.admitted_us.empty () && now_us - state.admitted_us.front () > kSettleUs)
    state.admitted_us.pop_front ();
  return (int) state.admitted_us.size ();
}

gboolean tick (gpointer)
{
  const gint64 now = g_get_monotonic_time ();
  const guint64 ticks = own_cpu_ticks ();
  std::vector<std::shared_ptr<Pacing>> live;
  {
    std::lock_guard<std::mutex> g (state.lock);
    auto &v = state.sessions;
    v.erase (std::remove_if (v.begin (), v.end (),
        [] (const std::weak_ptr<Pacing> &w) { return w.expired (); }), v.end ());
    for (auto &w : v)
      if (auto p = w.lock ())
        live.push_back (std::move (p));
  }
  int playing = 0;
  for (auto &p : live) {
    p->check_client ();
    playing += p->counts (now);
  }
  std::lock_guard<std::mutex> g (state.lock);
  if (state.last_us && ticks >= state.last_ticks && now > state.last_us) {
    state.own_cores = (double) (ticks - state.last_ticks) / sysconf (_SC_CLK_TCK) /
        ((double) (now - state.last_us) / G_USEC_PER_SEC);
    /* A session's cost, learnt while none is starting. */
    if (playing > 0 && coming (now) == 0) {
      const double sample = state.own_cores / playing;
      state.cost_cores = state.cost_cores < 0 ? sample :
          0.75 * state.cost_cores + 0.25 * sample;
    }
  }
  state.last_ticks = ticks;
  state.last_us = now;
  GST_DEBUG ("pacing: %d sessions playing, the process on %.2f CPUs, %.4f per "
      "session, %d CPUs", playing, state.own_cores, state.cost_cores, state.usable);
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::shared_ptr<Pacing> pacing_begin (GstElement *element, GSocket *client_socket,
    bool follow)
{
  auto pacing = std::make_shared<Pacing> (client_socket, follow);
  if (element && GST_IS_BIN (element)) {
    GstIterator *it = gst_bin_iterate_elements (GST_BIN (element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
      GstElement *e = GST_ELEMENT (g_value_get_object (&item));
      vt::GStr name (gst_element_get_name (e));
      if (g_str_has_prefix (name.get (), "pay")) {
        auto sink = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (e, "sink"));
        if (sink) {
          auto *w = new PadWatch {pacing, pacing->add_pad ()};
          gst_pad_add_probe (sink.get (), (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
                  GST_PAD_PROBE_TYPE_BUFFER_LIST | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
              on_pay_data, w, [] (gpointer p) { delete static_cast<PadWatch *> (p); });
        }
      }
      g_value_reset (&item);
    }
    g_value_unset (&item);
    gst_iterator_free (it);
  }
  std::lock_guard<std::mutex> g (state.lock);
  state.sessions.push_back (pacing);
  return pacing;
}

GstRTSPStatusCode admit (std::string *why, Pacing *newcomer)
{
  if (config.max_late_ms <= 0)
    return GST_RTSP_STS_OK;
  /* One decision at a time: a burst of PLAYs on many client threads
   * would each count the sessions before any of the others is let in. */
  static std::mutex &deciding = *new std::mutex;
  std::lock_guard<std::mutex> one (deciding);
  const gint64 now = g_get_monotonic_time ();
  std::vector<std::shared_ptr<Pacing>> live;
  {
    std::lock_guard<std::mutex> g (state.lock);
    for (auto &w : state.sessions)
      if (auto p = w.lock ())
        live.push_back (std::move (p));
  }
  gint64 worst = G_MININT64;
  int counted = 0;
  for (auto &p : live) {
    if (!p->excused ())
      worst = std::max (worst, p->late_us (now));
    counted += p->counts (now);
  }
  GST_DEBUG ("admission: %d sessions counted, the worst %" G_GINT64_FORMAT " us late",
      counted, worst);
  if (worst > (gint64) config.max_late_ms * 1000) {
    *why = "the sessions playing are " + std::to_string (worst / 1000) +
        " ms behind real time";
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  std::lock_guard<std::mutex> g (state.lock);
  if (state.cost_cores > 0) {
    const double need = state.cost_cores * (counted + 1);
    if (need > kCpuShare * state.usable) {
      char text[128];
      g_snprintf (text, sizeof text, "the sessions playing and starting would need "
          "%.2f of %d CPUs", need, state.usable);
      *why = text;
      return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
  }
  /* a PLAY let in counts at once, before its pipeline has sent */
  if (newcomer) {
    newcomer->admitted (now);
    state.admitted_us.push_back (now);
  }
  return GST_RTSP_STS_OK;
}

void admission_attach ()
{
  {
    std::lock_guard<std::mutex> g (state.lock);
    state.usable = usable_cpus ();
  }
  g_timeout_add (kTickMs, tick, nullptr);
}

}  // namespace serve
