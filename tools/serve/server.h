/* The server: the RTSP server library's, with our client class, TCP
 * replies sent at once, every session on a thread of its own, and the
 * sessions that time out logged as such. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

namespace serve {

/* A server for the options (address, port, sessions) with auth; a new
 * reference.  Not listening yet. */
GstRTSPServer *make_server (GstRTSPAuth *auth);

}  // namespace serve
