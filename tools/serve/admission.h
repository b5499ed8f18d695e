/* Admission: a new session is let in only while the sessions already
 * playing keep real time, so that past what the machine can serve the
 * newcomer is refused (503 with Retry-After) instead of every stream going
 * late at once.
 *
 * Each session's pacing is measured where the payloaders take in its
 * data: how late each buffer (or gap) is against the time its RTP
 * timestamp gives it (the pipeline clock against base time + running
 * time), the worst of the last two seconds, or how overdue the next one
 * is (a session starved of CPU sends nothing at all).  A session whose
 * client does not read (its socket full) is late by its client's choice
 * and does not count, nor does a followed recording at its live edge.  A newcomer (a request that makes a pipeline, or the PLAY of a
 * session that is not playing) is refused
 *
 *   - when a session playing is later than --max-late-ms (default 200), or
 *   - when the sessions playing or let in during the last seconds and the
 *     newcomer, at the CPU measured per playing session, would need more
 *     than 75 % of the CPUs the process may use.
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

/* Starts measuring a session's pacing: a probe on the sink pad of every
 * payloader of the media's element; client_socket (may be null) tells
 * whether its client reads; a followed recording is late as its recorder
 * writes it and is not held to time.  The media keeps the result. */
std::shared_ptr<Pacing> pacing_begin (GstElement *element, GSocket *client_socket,
    bool follow);

/* Before a newcomer: OK, or 503 with why it is refused in *why.  A PLAY
 * passes its session's pacing (else null): let in, its cost counts at
 * once, before the measurement has seen it play. */
GstRTSPStatusCode admit (std::string *why, Pacing *newcomer = nullptr);

/* Starts the measurement's tick on the default main context. */
void admission_attach ();

}  // namespace serve
