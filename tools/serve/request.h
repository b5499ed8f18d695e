/* Request checks: every request is parsed and checked here, and only a
 * checked value goes on to the part that builds media.
 *
 *   DESCRIBE, SETUP   the path names ids (else 400), a recording that
 *                     exists (404), within the session limit (503); a
 *                     recording is followed only if the element can (501);
 *                     at DESCRIBE every stored codec has a payloader (415)
 *                     and the first block can be read (500)
 *   PLAY              the range: npt= is recording time, clock= (UTC) is
 *                     mapped through the recording's start; outside the
 *                     recording, or the wrong way for the rate, 457; SMPTE
 *                     457 (recordings have no frame time)
 *
 * Refusals are logged ("refused client=... : CODE TEXT (why)"). */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

#include "target.h"

namespace serve {

/* "404 Not Found". */
std::string status_text (GstRTSPStatusCode code);

/* Checks a DESCRIBE or SETUP.  The session limit applies to a request
 * that makes a pipeline: a DESCRIBE, or a SETUP outside a session of a
 * path other than the one the client last described (described).  The
 * checked target in *out. */
GstRTSPStatusCode check_stream_request (GstRTSPClient *client, const GstRTSPUrl *url,
    bool describe, bool in_session, const std::string &described, Target *out);

/* A PLAY's range as checked: how the log names it, and the stop it asks
 * for in recording time (-1: none, or playing backwards). */
struct PlayRange {
  std::string asked;          /* "npt=4-8 rate 2", "resume" */
  bool refused_range = false; /* 457 for a range outside the recording */
  gint64 stop_ns = -1;        /* only when the PLAY has a range */
};

/* Checks a PLAY; a clock range in *range becomes the same range in
 * recording time (npt), which the library seeks to. */
GstRTSPStatusCode check_play (GstRTSPClient *client, const GstRTSPUrl *url,
    GstRTSPTimeRange *range, double rate, PlayRange *out);

/* The Range of a PLAY's response when it asked in clock time: the media's
 * npt range (media_npt) as clock times; empty when the request asked in
 * recording time. */
std::string clock_answer (const GstRTSPUrl *url, const gchar *asked,
    const gchar *media_npt);

/* Whether the element can follow a recording (has a "follow" property). */
bool element_follows ();

}  // namespace serve
