#include "admission.h"

#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <linux/sockios.h>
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

/* The measurement's tick, and how long a session counts as playing
 * after its last packet. */
constexpr guint kTickMs = 500;
constexpr gint64 kPlayingUs = 1000 * 1000;
/* A session's lateness is the worst of this bucket and the one before. */
constexpr gint64 kBucketUs = 1000 * 1000;
/* How long an admitted PLAY counts as coming: its pipeline's cost is in
 * the CPU measured only after it has played for a while. */
constexpr gint64 kSettleUs = 2 * 1000 * 1000;
/* The share of the CPUs the sessions may use. */
constexpr double kCpuShare = 0.85;
/* A send queue at least this full of its buffer: the client does not
 * read. */
constexpr double kStalledQueue = 0.5;

}  // namespace

class Pacing {
public:
  explicit Pacing (GSocket *socket)
  {
    if (socket)
      socket_ = vt::Ref<GSocket>::share (socket);
  }

  /* From the streaming threads: a packet late_us behind its time. */
  void note (gint64 late_us, gint64 now_us)
  {
    std::lock_guard<std::mutex> g (lock_);
    roll (now_us);
    cur_max_ = std::max (cur_max_, late_us);
    last_us_ = now_us;
  }
  gint64 recent_late_us (gint64 now_us)
  {
    std::lock_guard<std::mutex> g (lock_);
    roll (now_us);
    return std::max (cur_max_, prev_max_);
  }
  bool playing (gint64 now_us)
  {
    std::lock_guard<std::mutex> g (lock_);
    return last_us_ && now_us - last_us_ < kPlayingUs;
  }
  /* On the tick: whether the client leaves its send queue full. */
  void check_client ()
  {
    GSocket *s = socket_.get ();
    bool stalled = false;
    if (s && !g_socket_is_closed (s)) {
      int queued = 0, size = 0;
      socklen_t len = sizeof size;
      const int fd = g_socket_get_fd (s);
      if (ioctl (fd, SIOCOUTQ, &queued) == 0 &&
          getsockopt (fd, SOL_SOCKET, SO_SNDBUF, &size, &len) == 0 && size > 0)
        stalled = queued >= kStalledQueue * size;
    }
    client_stalled_.store (stalled);
  }
  bool client_stalled () const { return client_stalled_.load (); }

private:
  /* Under lock_. */
  void roll (gint64 now_us)
  {
    if (now_us - bucket_start_us_ < kBucketUs)
      return;
    prev_max_ = now_us - bucket_start_us_ < 2 * kBucketUs ? cur_max_ : G_MININT64;
    cur_max_ = G_MININT64;
    bucket_start_us_ = now_us;
  }

  vt::Ref<GSocket> socket_;
  std::atomic<bool> client_stalled_{false};
  std::mutex lock_;
  gint64 bucket_start_us_ = 0;     /* under lock_ */
  gint64 cur_max_ = G_MININT64;     /* under lock_ */
  gint64 prev_max_ = G_MININT64;    /* under lock_ */
  gint64 last_us_ = 0;             /* under lock_: the last packet */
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

/* One probe per payloader source pad. */
struct PadWatch {
  std::shared_ptr<Pacing> pacing;
  GstSegment segment;
};

GstElement *top_of (GstObject *o)
{
  while (o && GST_OBJECT_PARENT (o))
    o = GST_OBJECT_PARENT (o);
  return o && GST_IS_ELEMENT (o) ? GST_ELEMENT (o) : nullptr;
}

/* How late a packet leaves against the time the pipeline's sinks send it
 * at: only while the pipeline plays (not during a seek's preroll, whose
 * running time starts anew before the base time does). */
GstPadProbeReturn on_pay_data (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *w = static_cast<PadWatch *> (data);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent *e = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (e) == GST_EVENT_SEGMENT)
      gst_event_copy_segment (e, &w->segment);
    return GST_PAD_PROBE_OK;
  }
  GstBuffer *b = nullptr;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER_LIST) {
    GstBufferList *l = GST_PAD_PROBE_INFO_BUFFER_LIST (info);
    b = l && gst_buffer_list_length (l) ? gst_buffer_list_get (l, 0) : nullptr;
  } else {
    b = GST_PAD_PROBE_INFO_BUFFER (info);
  }
  if (!b || !GST_BUFFER_PTS_IS_VALID (b) || w->segment.format != GST_FORMAT_TIME)
    return GST_PAD_PROBE_OK;
  const guint64 rt = gst_segment_to_running_time (&w->segment, GST_FORMAT_TIME,
      GST_BUFFER_PTS (b));
  GstElement *top = top_of (GST_OBJECT_PARENT (pad));
  if (!top || !GST_CLOCK_TIME_IS_VALID (rt))
    return GST_PAD_PROBE_OK;
  vt::Ref<GstClock> clock;
  GstClockTime base = 0;
  GST_OBJECT_LOCK (top);
  const bool steady = GST_STATE (top) == GST_STATE_PLAYING &&
      GST_STATE_PENDING (top) == GST_STATE_VOID_PENDING && GST_ELEMENT_CLOCK (top);
  if (steady) {
    clock = vt::Ref<GstClock>::share (GST_ELEMENT_CLOCK (top));
    base = GST_ELEMENT_CAST (top)->base_time;
  }
  GST_OBJECT_UNLOCK (top);
  if (!steady)
    return GST_PAD_PROBE_OK;
  const gint64 late_ns = (gint64) gst_clock_get_time (clock.get ()) - (gint64) (base + rt);
  w->pacing->note (late_ns / 1000, g_get_monotonic_time ());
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
    playing += p->playing (now) && !p->client_stalled ();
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
  return G_SOURCE_CONTINUE;
}

}  // namespace

std::shared_ptr<Pacing> pacing_begin (GstElement *element, GSocket *client_socket)
{
  auto pacing = std::make_shared<Pacing> (client_socket);
  if (element && GST_IS_BIN (element)) {
    GstIterator *it = gst_bin_iterate_elements (GST_BIN (element));
    GValue item = G_VALUE_INIT;
    while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
      GstElement *e = GST_ELEMENT (g_value_get_object (&item));
      vt::GStr name (gst_element_get_name (e));
      if (g_str_has_prefix (name.get (), "pay")) {
        auto src = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (e, "src"));
        if (src) {
          auto *w = new PadWatch {pacing, {}};
          gst_segment_init (&w->segment, GST_FORMAT_UNDEFINED);
          gst_pad_add_probe (src.get (), (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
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

GstRTSPStatusCode admit (std::string *why)
{
  if (config.max_late_ms <= 0)
    return GST_RTSP_STS_OK;
  const gint64 now = g_get_monotonic_time ();
  std::vector<std::shared_ptr<Pacing>> live;
  {
    std::lock_guard<std::mutex> g (state.lock);
    for (auto &w : state.sessions)
      if (auto p = w.lock ())
        live.push_back (std::move (p));
  }
  gint64 worst = G_MININT64;
  for (auto &p : live)
    if (p->playing (now) && !p->client_stalled ())
      worst = std::max (worst, p->recent_late_us (now));
  if (worst > (gint64) config.max_late_ms * 1000) {
    *why = "the sessions playing are " + std::to_string (worst / 1000) +
        " ms behind real time";
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  std::lock_guard<std::mutex> g (state.lock);
  if (state.cost_cores > 0) {
    const double need = state.own_cores + state.cost_cores * (coming (now) + 1);
    if (need > kCpuShare * state.usable) {
      char text[128];
      g_snprintf (text, sizeof text, "the sessions playing and starting would need "
          "%.2f of %d CPUs", need, state.usable);
      *why = text;
      return GST_RTSP_STS_SERVICE_UNAVAILABLE;
    }
  }
  return GST_RTSP_STS_OK;
}

void note_admitted ()
{
  std::lock_guard<std::mutex> g (state.lock);
  state.admitted_us.push_back (g_get_monotonic_time ());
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
