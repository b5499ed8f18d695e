/* Times as the tools take and print them.
 *
 * A time on the command line is either recording time, an offset from the
 * recording's start ("90.5", "1:30" = M:SS, "1:02:03.5" = H:MM:SS, exact to
 * the nanosecond), or wall-clock time in ISO 8601 ("2027-01-02T08:01:00Z",
 * "...+02:00"; no zone means UTC, the same in every tool).  Index time and
 * nanoseconds convert through libcairn (cairn_time_to_unix_ns and
 * cairn_time_from_unix_ns), never by hand. */
#pragma once

#include <gst/gst.h>

#include <string>

namespace vt {

struct TimeArg {
  enum Kind { kOffset, kWall } kind = kOffset;
  /* kOffset: nanoseconds from the recording's start; kWall: nanoseconds
   * since the Unix epoch. */
  gint64 ns = 0;
};

/* FALSE with why set ("bad time '...': ...") when text is neither form. */
bool parse_time (const char *text, TimeArg *out, std::string *why);

/* The recording time of a time: an offset as it is, a wall time less the
 * recording's start.  GST_CLOCK_TIME_NONE for a wall time before the start
 * (an error the caller reports, naming both times). */
GstClockTime to_offset (const TimeArg &time, gint64 recording_start_ns);

/* "H:MM:SS.mmm" (rounded to the millisecond); "-:--:--.---" for NONE. */
std::string format_offset (GstClockTime t);

/* "2027-01-02T08:01:00.000000Z": UTC with microseconds, libcairn's format. */
std::string format_wall (gint64 unix_ns);

/* An RTSP npt range, "npt=START-[STOP]" or "START-[STOP]" (the "npt=" is
 * optional), each end seconds ("12.5") or H:MM:SS[.frac]; a START of "now"
 * gives NONE, as does a missing STOP.  FALSE with why when malformed or
 * when STOP lies before START (a range backwards is for the caller to
 * allow: it is refused here only if allow_backwards is false). */
bool parse_npt (const char *text, GstClockTime *start, GstClockTime *stop,
    std::string *why, bool allow_backwards = true);

}  // namespace vt
