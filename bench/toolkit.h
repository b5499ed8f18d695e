/* The common toolkit's waits, watchdog and block-file probe, as the bench
 * uses them. */
#pragma once

#if __has_include("gstwait.h")
#include "gstwait.h"
#include "probe.h"
#else
/* Until tools/common lands: the same calls, just enough for the bench. */
#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "gstref.h"

namespace vantrel {
// GstBus is a GObject, so the plain GObject reference calls are enough for Ref to manage one.
template <> struct RefTraits<GstBus> {
  static void ref (GstBus *p) { g_object_ref (p); }
  static void unref (GstBus *p) { g_object_unref (p); }
};
}

namespace vt {

template <typename T> using Ref = vantrel::Ref<T>;

// The deadline is absolute, in monotonic microseconds. Once it has passed the timeout is 0, so a
// matching message already queued is still returned, but nothing waits. Queued messages of other
// types ahead of the match are discarded.
inline Ref<GstMessage> wait_bus (GstBus *bus, GstMessageType types, gint64 deadline_us)
{
  gint64 left = deadline_us - g_get_monotonic_time ();
  return Ref<GstMessage>::adopt (gst_bus_timed_pop_filtered (bus,
          left > 0 ? (GstClockTime) left * GST_USECOND : 0, types));
}

inline bool set_state_within (GstElement *element, GstState state, gint64 timeout_us,
    std::string *why)
{
  GstStateChangeReturn ret = gst_element_set_state (element, state);
  // The state query is bounded, so ASYNC here means the time ran out. NO_PREROLL, which live
  // sources give, counts as success.
  if (ret != GST_STATE_CHANGE_FAILURE)
    ret = gst_element_get_state (element, nullptr, nullptr, timeout_us * GST_USECOND);
  if (ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL)
    return true;
  if (why)
    *why = ret == GST_STATE_CHANGE_ASYNC ? "timed out" : "failed";
  return false;
}

class Watchdog {
public:
  explicit Watchdog (double seconds, std::function<void ()> on_stall = {})
    : period_us_ ((gint64) (seconds * G_TIME_SPAN_SECOND)), on_stall_ (std::move (on_stall)),
      last_ (g_get_monotonic_time ()), thread_ ([this] { run (); }) {}
  ~Watchdog ()
  {
    { std::lock_guard<std::mutex> l (mutex_); stopping_ = true; }
    cond_.notify_all ();
    thread_.join ();
  }
  // last_ is atomic, so a kick needs no lock and cannot block behind a running callback.
  void kick () { last_ = g_get_monotonic_time (); }

private:
  void run ()
  {
    std::unique_lock<std::mutex> l (mutex_);
    while (!stopping_) {
      // The wake-up every 100 ms limits how late a stall is noticed: a 2 s period fires after
      // roughly 2.0 to 2.1 s.
      cond_.wait_for (l, std::chrono::milliseconds (100));
      if (!stopping_ && g_get_monotonic_time () - last_ > period_us_) {
        // The callback runs with mutex_ held, so the destructor waits for it to return.
        if (on_stall_)
          on_stall_ ();
        else {
          fprintf (stderr, "no progress for %.0f s\n", period_us_ / 1e6);
          _Exit (1);
        }
        // Starting a new period keeps a lasting stall from firing again on each wake-up.
        last_ = g_get_monotonic_time ();
      }
    }
  }
  const gint64 period_us_;
  std::function<void ()> on_stall_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopping_ = false;
  std::atomic<gint64> last_;
  // Declared last because members are initialised in this order: run() starts at once and uses all
  // the others.
  std::thread thread_;
};

struct Track {
  std::string media_type;
  Ref<GstCaps> caps;
};

}  // namespace vt
#endif
