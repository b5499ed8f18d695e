/* Authentication.  Without --users only clients on loopback are served
 * (every other connection is refused).  With --users FILE (htdigest: only
 * hashes are stored, never passwords) every request needs a valid digest
 * login before any other check, so that nobody learns which recordings
 * exist without one.
 *
 * With --tls-cert and --tls-key every connection is RTSP over TLS
 * (rtsps://), through the library's TLS support: credentials and video
 * can cross a network that is not trusted.  The key is read once and
 * never logged; there is no built-in certificate. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace serve {

/* The server's auth for the options; null with why (naming the option
 * and its file) and the exit code (not found, invalid input) when the
 * users file or the certificate cannot be used. */
GstRTSPAuth *make_auth (std::string *why, int *exit_code);

}  // namespace serve
