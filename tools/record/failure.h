/* How cairn-record's units report a failure and notice an interruption or
 * a stall.
 *
 * A unit that cannot go on throws a Failure (an exit code of the one table
 * and a message); main catches it after the recording's owners have removed
 * what this run wrote, and exits with it.  Nothing throws through a C
 * callback: bus handlers only record what they saw. */
#pragma once

#include <glib.h>

#include <atomic>
#include <string>

#include "gstwait.h"

namespace record {

struct Failure {
  int code;
  std::string message;
};

/* Throws a Failure with a printf-style message. */
[[noreturn]] void fail_run (int code, const char *fmt, ...)
    G_GNUC_PRINTF (2, 3);

/* SIGINT and SIGTERM end the run: the waits below notice them and the run
 * fails with 128 + the signal's number (the partial recording removed). */
void catch_interruptions ();

/* The signal (SIGINT, SIGTERM) that came, or 0. */
int pending_signal ();

/* Every wait of the recorder is a short poll that calls check () between
 * tries; check () throws when a signal came or when nothing made progress
 * (a frame pulled or taken by an encoder, a block finished) for
 * kStallSeconds, as the tools' one watchdog tells, so a stuck source or
 * encoder cannot hold the recorder for ever and the run still removes what
 * it wrote.  kick () marks progress. */
class Progress {
public:
  static constexpr int kStallSeconds = 60;

  Progress ();
  void kick () { watchdog_.kick (); }
  /* A recording that runs until it is stopped (--uri) ends on a signal
   * by itself, at a block's end: check () then throws for stalls only. */
  void let_signals_stop () { signals_fail_ = false; }
  void check () const;

private:
  std::atomic<bool> stalled_ { false };
  bool signals_fail_ = true;
  vt::Watchdog watchdog_;       /* sets stalled_ from its own thread */
};

}  // namespace record
