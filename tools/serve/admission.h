/* Admission: a new session is let in only while the sessions already
 * playing keep real time, so that past what the machine can serve the
 * newcomer is refused (503 with Retry-After) instead of every stream going
 * late at once.
 *
 * Each session's pacing is measured where its packets leave the
 * payloaders: how late each one is against the time its RTP timestamp
 * gives it (the pipeline clock against base time + running time), the
 * worst of the last two seconds.  A session whose client does not read
 * (its TCP send queue full) is late by its client's choice and does not
 * count.  A newcomer (a request that makes a pipeline, or the PLAY of a
 * session that is not playing) is refused
 *
 *   - when a session playing is later than --max-late-ms (default 200), or
 *   - when the server's own CPU time, plus what the sessions admitted in
 *     the last seconds and the newcomer will add (the measured CPU per
 *     playing session), would pass 85 % of the CPUs the process may use.
 *
 * The second rule covers a burst of PLAYs, whose cost the first sees only
 * once they play; the machine's other load shows in the first.  The CPU
 * per session is learnt while sessions play (none is assumed before).
 * --max-late-ms 0 turns admission off (benchmarks of raw capacity);
 * --max-sessions stays a hard cap either way. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>
#include <string>

namespace serve {

class Pacing;

/* Starts measuring a session's pacing: a probe on the source pad of
 * every payloader of the media's element; client_socket (may be null)
 * tells whether its client reads.  The media keeps the result. */
std::shared_ptr<Pacing> pacing_begin (GstElement *element, GSocket *client_socket);

/* Before a newcomer: OK, or 503 with why it is refused in *why. */
GstRTSPStatusCode admit (std::string *why);

/* A newcomer's PLAY was let in: its cost counts as coming until the
 * measurement has seen it play a while. */
void note_admitted ();

/* Starts the measurement's tick on the default main context. */
void admission_attach ();

}  // namespace serve
