/* The client: the library's RTSP client with our request checks before
 * the library looks at a request (its "pre" hooks), the PLAY range checked
 * and mapped, a clock range answered in clock time, and the end reason of
 * each of its sessions when the connection closes.
 *
 * A request's path is checked (request.h) before a factory is mounted at
 * its exact path, so the mount table only ever holds recordings that
 * exist. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace serve {

/* A client of ours for the server, set up as the library sets up its own
 * (session pool, mounts, auth, threads); a new reference. */
GstRTSPClient *make_client (GstRTSPServer *server);

}  // namespace serve
