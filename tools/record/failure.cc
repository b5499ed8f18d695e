/*
 * Turns errors, signals and stalls into one kind of exception. The signal handler and the watchdog
 * thread each just set a flag; the throw comes later, from Progress::check on the thread that
 * polls.
 */
#include "failure.h"

#include <csignal>
#include <cstdarg>

#include "exit.h"

namespace record {

namespace {

/* The signal that interrupted the run, or 0: the one value a signal
 * handler may set. */
volatile std::sig_atomic_t interrupting_signal = 0;

void on_signal (int sig)
{
  interrupting_signal = sig;
}

}  // namespace

void fail_run (int code, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  gchar *text = g_strdup_vprintf (fmt, args);
  va_end (args);
  // The message is copied into a std::string so that text can be freed before the throw.
  Failure failure { code, text };
  g_free (text);
  throw failure;
}

void catch_interruptions ()
{
  struct sigaction sa = {};
  sa.sa_handler = on_signal;
  sigaction (SIGINT, &sa, nullptr);
  sigaction (SIGTERM, &sa, nullptr);
}

int pending_signal ()
{
  return interrupting_signal;
}

Progress::Progress ()
    : watchdog_ (kStallSeconds, [this] { stalled_ = true; })
{
}

void Progress::check () const
{
  // Read once, so the value tested is the one reported; SIGINT (2) gives 130 and SIGTERM (15)
  // gives 143.
  if (int sig = interrupting_signal; sig && signals_fail_)
    fail_run (128 + sig, "interrupted");
  if (stalled_)
    fail_run (vt::kFailed, "no progress for %d s (the source or an encoder "
        "is stuck)", kStallSeconds);
}

}  // namespace record
