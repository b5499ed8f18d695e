/* Authentication.  Without --users only clients on loopback are served
 * (every other connection is refused).  With --users FILE (htdigest: only
 * hashes are stored, never passwords) every request needs a valid digest
 * login before any other check, so that nobody learns which recordings
 * exist without one. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace serve {

/* The server's auth for the options; null with why and the exit code
 * (not found, invalid input) when the users file cannot be used. */
GstRTSPAuth *make_auth (std::string *why, int *exit_code);

}  // namespace serve
