/* Waits on pipelines that never wait for ever: bounded state changes, bus
 * messages against a monotonic deadline, and the one watchdog of a tool. */
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "gref.h"

namespace vt {

/* Sets element's state and waits, up to timeout_us, until the change is
 * complete (SUCCESS or NO_PREROLL).  false with why when it fails or takes
 * too long; the first ERROR on the bus of the element's top-level bin is
 * then the why (and, when error is not null, handed over in it).  Reads the
 * bus: messages before that ERROR are dropped, so call it where nothing
 * else is waiting for them.  (The ErrorPtr out-parameter is an addition,
 * defaulted: a tool maps the error to its exit code with exit_for_error.) */
bool set_state_within (GstElement *element, GstState state, gint64 timeout_us,
    std::string *why, ErrorPtr *error = nullptr);

/* Pops the first message of the types until deadline_us (monotonic time,
 * g_get_monotonic_time); an empty Ref when the deadline passes.  Like
 * gst_bus_timed_pop_filtered, drops messages of other types. */
Ref<GstMessage> wait_bus (GstBus *bus, GstMessageType types, gint64 deadline_us);

/* The text of an ERROR or WARNING message: its GError's message, with the
 * name of the element that posted it ("filesrc0: No such file"). */
std::string message_text (GstMessage *message, ErrorPtr *error = nullptr);

/* The last resort against a call that never returns: on_stall runs (on the
 * watchdog's thread) once no kick() came for `seconds`; then the watchdog
 * waits for the next kick before it can fire again.  The default on_stall
 * prints "NAME: no progress for S s" and ends the process with 1.  Stops
 * (and joins its thread) in its destructor. */
class Watchdog {
public:
  explicit Watchdog (double seconds, std::function<void ()> on_stall = {});
  ~Watchdog ();
  Watchdog (const Watchdog &) = delete;
  Watchdog &operator= (const Watchdog &) = delete;

  void kick ();

private:
  void run ();

  const gint64 period_us_;
  std::function<void ()> on_stall_;
  std::mutex mutex_;
  std::condition_variable cond_;
  bool stopping_ = false;             /* under mutex_ */
  std::atomic<gint64> last_kick_us_;
  std::thread thread_;
};

}  // namespace vt
