/* Several recordings side by side in one window: a grid of cells through
 * compositor, aligned by wall-clock time.  Each cell is a vantrel element
 * started at the common start (at or after the latest of their starts),
 * over a black cell that says "no recording" and the wall-clock time,
 * which shows wherever the recording has no frame (in a gap, after its
 * end).
 *
 *   vantrel ! decodebin ! videoconvert ! videoscale ! cell caps ! textoverlay
 *           ! compositor (zorder 1)
 *   videotestsrc pattern=black ! cell caps ! textoverlay ! compositor (zorder 0)
 *   compositor ! videoconvert ! autovideosink  (--headless: fakesink sync=true)
 */
#pragma once

#include <memory>
#include <vector>

#include "options.h"
#include "source.h"

namespace play {

constexpr int kCellWidth = 320;
constexpr int kCellHeight = 240;

/* Plays the sources from the wall-clock time from_ns (at or after each
 * one's start) to to_ns; the exit code, or the failure reported through
 * vt::fail. */
int play_grid (const Options &options,
    const std::vector<std::unique_ptr<Source>> &sources, gint64 from_ns, gint64 to_ns);

}  // namespace play
