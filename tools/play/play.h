/* Playing: the element's streams decoded to the screen and speakers (or
 * to fakesinks on the clock), a range run through from its seek to its
 * end, and the progress line.  An export runs through its range the same
 * way, into its muxer. */
#pragma once

#include <gst/gst.h>

#include <functional>

#include "session.h"
#include "source.h"

namespace play {

/* How a play or an export runs through its range. */
struct Run {
  Range range;
  double rate = 1.0;
  int replays = 0;
  bool follow = false;
  bool progress = false;    /* the progress line (stdout is a terminal) */
  /* Where the range's seek goes for a range from `from` (> 0); from
   * itself when not set. */
  std::function<GstClockTime (GstClockTime from)> seek_target;
  /* An export's file time of its first frame (0 but for several
   * recordings on one timeline). */
  GstClockTime output_offset = 0;
};

/* What was run through, in recording time. */
struct Played {
  GstClockTime start = 0;
  GstClockTime end = GST_CLOCK_TIME_NONE;
};

/* PAUSED, the range's seek (the pads held until then, so that nothing
 * before the range reaches a sink or the muxer, which cannot start again),
 * PLAYING, then the end: end-of-stream, or a failure, the deadline or a
 * stall.  false when the session failed. */
bool run_through (Session &session, const Run &run, Played *played);

/* Plays the source (the outputs linked as the element adds pads). */
bool play (Session &session, const Run &run, bool headless);

}  // namespace play
