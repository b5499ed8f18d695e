/* Connection limits, which the RTSP server library does not have:
 *
 *   --request-timeout S     a connection without a session that has not
 *                           completed a request for S seconds (a client
 *                           that connects and says nothing, or sends its
 *                           request a byte at a time) is closed; a client
 *                           in a session (playing RTP over its TCP
 *                           connection too) is the session timeout's
 *   --max-request-bytes N   a request's line and headers over N bytes get
 *                           413 and the connection is closed, whether the
 *                           request ends or keeps coming
 *   --max-connections N     connections in all, and
 *   --max-client-connections N   from one client address: a connection
 *                           over either is closed at once
 *
 * Each limit is logged once per client ("limit client=...: ..."); a
 * refused address again once it has had no connection for a while.
 *
 * What a client sent is measured at the socket (the kernel's count of
 * bytes received), since the library reads a request whole before its
 * hooks see it, and cuts long lines short without saying so.  The checks
 * run on the server's main loop (a tick) and before each request of a
 * client without a session is handled (check_request). */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <string>

namespace serve {

/* The most a request's body may hold (the library's content length
 * limit): a playback server takes small parameter bodies only. */
constexpr guint kMaxBodyBytes = 4096;

/* Starts the tick on the default main context and watches the server's
 * new connections. */
void limits_attach (GstRTSPServer *server);

/* Before a request of client is handled: OK, or the status to refuse it
 * with (why in *why); the connection is then closed once the answer is
 * out. */
GstRTSPStatusCode check_request (GstRTSPClient *client, const GstRTSPMessage *request,
    std::string *why);

/* A response went out: a request was complete, in a session or not. */
void note_response (GstRTSPClient *client, bool in_session);

}  // namespace serve
