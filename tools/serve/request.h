/* Request checks: every request is parsed and checked here, and only a
 * checked value goes on to the part that builds media.
 *
 *   DESCRIBE, SETUP   the path names ids (else 400), a recording that
 *                     exists (404), within the session limit (503); a
 *                     recording is followed only if the element can (501);
 *                     at DESCRIBE every stored codec has a payloader (415)
 *                     and the first block can be read (500)
 *   PLAY              the Range header as sent: malformed ("npt=abc-",
 *                     "npt=-5-") 400; npt= is recording time, clock= (UTC)
 *                     is mapped through the recording's start; outside the
 *                     recording, the wrong way for the rate, without a
 *                     start, or "now" on a finished recording 457 ("now"
 *                     on a followed one is its live edge); SMPTE 457
 *                     (recordings have no frame time); a Scale/Speed
 *                     whose product is beyond 1/64 to 64 either way 400
 *
 * A refusal's reason phrase names the problem ("457 Invalid Range (npt=9-:
 * after the recording's end at 6 s)"); 503 is only ever a limit, with a
 * Retry-After.  Refusals are logged ("refused client=... : CODE TEXT (why)"). */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

#include "target.h"

namespace serve {

/* "404 Not Found". */
std::string status_text (GstRTSPStatusCode code);

/* A refusal as the client is told it: the status's own text, with what is
 * wrong after it ("Invalid Range (no start)"); empty why: the text alone. */
std::string reason_phrase (GstRTSPStatusCode code, const std::string &why);

/* The fastest rate either way, and the slowest. */
constexpr double kMaxRate = 64.0;
constexpr double kMinRate = 1.0 / 64;

/* Checks a DESCRIBE or SETUP.  The session limit applies to a request
 * that makes a pipeline: a DESCRIBE, or a SETUP outside a session of a
 * path other than the one the client last described (described).  The
 * checked target in *out. */
GstRTSPStatusCode check_stream_request (GstRTSPClient *client, const GstRTSPUrl *url,
    bool describe, bool in_session, const std::string &described, Target *out,
    std::string *why);

/* A PLAY's range as checked: how the log names it, and the stop it asks
 * for in recording time (-1: none, or playing backwards). */
struct PlayRange {
  std::string asked;          /* "npt=4-8 rate 2", "resume" */
  bool refused_range = false; /* a range refused (400, 457) */
  std::string why;            /* of a refusal, for its reason phrase */
  gint64 stop_ns = -1;        /* only when the PLAY has a range */
  /* Playing backwards: the range the response names, from the later end
   * to the earlier ("npt=8-4"); empty otherwise. */
  std::string backwards;
};

/* Checks a PLAY: range_text is its Range header as sent (null: none),
 * *range the library's parse of it.  A clock range becomes the same range
 * in recording time (npt), "now" on a followed recording (follow: the
 * session's media follows it) its live edge;
 * the library seeks to what *range says then. */
GstRTSPStatusCode check_play (GstRTSPClient *client, const GstRTSPUrl *url,
    bool follow, const gchar *range_text, GstRTSPTimeRange *range, double rate,
    PlayRange *out);

/* The Range of a PLAY's response when it asked in clock time: the media's
 * npt range (media_npt) as clock times; empty when the request asked in
 * recording time. */
std::string clock_answer (const GstRTSPUrl *url, const gchar *asked,
    const gchar *media_npt);

/* Whether the element can follow a recording (has a "follow" property). */
bool element_follows ();

}  // namespace serve
