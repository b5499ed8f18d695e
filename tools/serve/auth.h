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

#include <cairn.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace serve {

/* With --access FILE (tools/common/users.h) each user sees the cameras
 * the file names: a recording of another camera is answered at DESCRIBE,
 * SETUP and PLAY as one that is not there (404, the same reason and log
 * line).  A camera is a recording's source as the index keeps it. */

/* The server's auth for the options; null with why (naming the option
 * and its file) and the exit code (not found, invalid input) when the
 * users file or the certificate cannot be used. */
GstRTSPAuth *make_auth (std::string *why, int *exit_code);

/* The user the current request logged in as (the username of its one
 * digest credential, which the auth has checked); "" without --users. */
std::string current_user ();

/* Whether the current request's user may see the recording's camera. */
bool may_see (CairnRecordingEntry *entry);

/* The same for the recording a URL names (true for what is not one: the
 * floor, a path that is not ids, a recording that is not there). */
bool may_see_target (const GstRTSPUrl *url);

}  // namespace serve
