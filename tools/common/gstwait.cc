#include "gstwait.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "exit.h"

namespace vt {

namespace {

constexpr gint64 kSlice = 20 * G_TIME_SPAN_MILLISECOND;
/* After a FAILURE the reason is on its way to the bus. */
constexpr gint64 kReasonWait = 200 * G_TIME_SPAN_MILLISECOND;

GstElement *top_of (GstElement *element)
{
  GstElement *top = element;
  while (GST_ELEMENT_PARENT (top))
    top = GST_ELEMENT_PARENT (top);
  return top;
}

}  // namespace

std::string message_text (GstMessage *message, ErrorPtr *error)
{
  GError *raw = nullptr;
  gchar *debug = nullptr;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR)
    gst_message_parse_error (message, &raw, &debug);
  else if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_WARNING)
    gst_message_parse_warning (message, &raw, &debug);
  g_free (debug);
  ErrorPtr err (raw);
  std::string text = err ? err->message : "unknown error";
  if (GST_MESSAGE_SRC (message))
    text = std::string (GST_OBJECT_NAME (GST_MESSAGE_SRC (message))) + ": " + text;
  if (error)
    *error = std::move (err);
  return text;
}

Ref<GstMessage> wait_bus (GstBus *bus, GstMessageType types, gint64 deadline_us)
{
  gint64 left = deadline_us - g_get_monotonic_time ();
  GstClockTime timeout = left > 0 ? static_cast<GstClockTime> (left) * GST_USECOND : 0;
  return Ref<GstMessage>::adopt (gst_bus_timed_pop_filtered (bus, timeout, types));
}

bool set_state_within (GstElement *element, GstState state, gint64 timeout_us,
    std::string *why, ErrorPtr *error)
{
  gint64 deadline = g_get_monotonic_time () + timeout_us;
  Ref<GstBus> bus = Ref<GstBus>::adopt (gst_element_get_bus (top_of (element)));
  auto give_reason = [&] (const std::string &fallback, gint64 wait_us) {
    Ref<GstMessage> msg;
    if (bus)
      msg = wait_bus (bus.get (), GST_MESSAGE_ERROR, g_get_monotonic_time () + wait_us);
    std::string text = msg ? message_text (msg.get (), error) : fallback;
    if (why)
      *why = text;
    return false;
  };
  const char *name = gst_element_state_get_name (state);

  GstStateChangeReturn ret = gst_element_set_state (element, state);
  for (;;) {
    if (ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL)
      return true;
    if (ret == GST_STATE_CHANGE_FAILURE)
      return give_reason (std::string ("cannot go to ") + name, kReasonWait);
    /* ASYNC: an error while prerolling ends the wait at once. */
    if (bus) {
      Ref<GstMessage> msg = Ref<GstMessage>::adopt (gst_bus_pop_filtered (bus.get (),
              GST_MESSAGE_ERROR));
      if (msg) {
        std::string text = message_text (msg.get (), error);
        if (why)
          *why = text;
        return false;
      }
    }
    gint64 left = deadline - g_get_monotonic_time ();
    if (left <= 0) {
      char buf[128];
      g_snprintf (buf, sizeof buf, "going to %s did not complete within %.1f s",
          name, timeout_us / 1e6);
      return give_reason (buf, 0);
    }
    ret = gst_element_get_state (element, nullptr, nullptr,
        static_cast<GstClockTime> (std::min (left, kSlice)) * GST_USECOND);
  }
}

Watchdog::Watchdog (double seconds, std::function<void ()> on_stall)
    : period_us_ (static_cast<gint64> (seconds * G_TIME_SPAN_SECOND)),
      on_stall_ (std::move (on_stall)),
      last_kick_us_ (g_get_monotonic_time ())
{
  if (!on_stall_) {
    double s = seconds;
    on_stall_ = [s] {
      fflush (stdout);
      g_printerr ("%s: no progress for %g s\n", tool_name (), s);
      _exit (kFailed);
    };
  }
  thread_ = std::thread ([this] { run (); });
}

Watchdog::~Watchdog ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    stopping_ = true;
  }
  cond_.notify_all ();
  thread_.join ();
}

void Watchdog::kick ()
{
  last_kick_us_.store (g_get_monotonic_time (), std::memory_order_release);
}

void Watchdog::run ()
{
  gint64 fired_at = -1;  /* the kick the last stall was told for */
  std::unique_lock<std::mutex> lock (mutex_);
  while (!stopping_) {
    gint64 kicked = last_kick_us_.load (std::memory_order_acquire);
    gint64 now = g_get_monotonic_time ();
    if (kicked != fired_at && now - kicked >= period_us_) {
      fired_at = kicked;
      lock.unlock ();
      on_stall_ ();
      lock.lock ();
      continue;
    }
    gint64 wait = kicked != fired_at ? kicked + period_us_ - now : period_us_;
    wait = std::max<gint64> (std::min<gint64> (wait, 100 * G_TIME_SPAN_MILLISECOND),
        G_TIME_SPAN_MILLISECOND);
    cond_.wait_for (lock, std::chrono::microseconds (wait));
  }
}

}  // namespace vt
