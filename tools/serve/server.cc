#include "server.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <string>

#include "admission.h"
#include "client.h"
#include "limits.h"
#include "media.h"
#include "options.h"
#include "refs.h"

G_BEGIN_DECLS
#define VT_TYPE_SERVER (vt_server_get_type ())
G_DECLARE_FINAL_TYPE (VtServer, vt_server, VT, SERVER, GstRTSPServer)
G_END_DECLS

struct _VtServer {
  GstRTSPServer parent;
};
G_DEFINE_TYPE (VtServer, vt_server, GST_TYPE_RTSP_SERVER)

static GstRTSPClient *
vt_server_create_client (GstRTSPServer *server)
{
  return serve::make_client (server);
}

static void vt_server_init (VtServer *) {}
static void vt_server_class_init (VtServerClass *klass)
{
  GST_RTSP_SERVER_CLASS (klass)->create_client = vt_server_create_client;
}

namespace serve {

namespace {

/* How often sessions whose client vanished are looked for. */
constexpr guint kCleanupSeconds = 2;

/* Replies and RTP go out at once on a TCP connection: without
 * TCP_NODELAY the first interleaved packet after PLAY waits for the
 * client's delayed acknowledgement of the reply (about 40 ms). */
void on_client_connected (GstRTSPServer *, GstRTSPClient *client, gpointer)
{
  GstRTSPConnection *conn = gst_rtsp_client_get_connection (client);
  GSocket *sock = conn ? gst_rtsp_connection_get_write_socket (conn) : nullptr;
  if (sock && g_socket_get_family (sock) != G_SOCKET_FAMILY_UNIX)
    g_socket_set_option (sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

/* A session that times out (the client vanished without closing its
 * connection) ends with that reason. */
GstRTSPFilterResult mark_timeout (GstRTSPSession *, GstRTSPSessionMedia *sm, gpointer)
{
  if (auto log = log_of (gst_rtsp_session_media_get_media (sm)))
    log->end_with ("session timeout");
  return GST_RTSP_FILTER_KEEP;
}

void on_session_removed (GstRTSPSessionPool *, GstRTSPSession *s, gpointer)
{
  gst_rtsp_session_filter (s, mark_timeout, nullptr);
}

gboolean cleanup_sessions (gpointer pool)
{
  gst_rtsp_session_pool_cleanup (GST_RTSP_SESSION_POOL (pool));
  return G_SOURCE_CONTINUE;
}

}  // namespace

GstRTSPServer *make_server (GstRTSPAuth *auth)
{
  GstRTSPServer *server = GST_RTSP_SERVER (g_object_new (VT_TYPE_SERVER, nullptr));
  g_signal_connect (server, "client-connected", G_CALLBACK (on_client_connected), nullptr);
  gst_rtsp_server_set_address (server, config.address.c_str ());
  gst_rtsp_server_set_service (server, std::to_string (config.port).c_str ());
  gst_rtsp_server_set_auth (server, auth);
  gst_rtsp_server_set_content_length_limit (server, kMaxBodyBytes);
  /* Connections that arrive in a burst wait for accept in the kernel's
   * queue; the library's default of 5 drops the rest. */
  gst_rtsp_server_set_backlog (server, 256);
  limits_attach (server);
  admission_attach ();

  /* Requests of one client wait in PLAY for the seek's preroll: give every
   * session a thread so that one client never holds up another. */
  auto threads = vt::Ref<GstRTSPThreadPool>::adopt (gst_rtsp_server_get_thread_pool (server));
  gst_rtsp_thread_pool_set_max_threads (threads.get (), config.max_sessions + 4);

  auto sessions = vt::Ref<GstRTSPSessionPool>::adopt (gst_rtsp_server_get_session_pool (server));
  g_signal_connect (sessions.get (), "session-removed", G_CALLBACK (on_session_removed),
      nullptr);
  /* The server keeps its pool for as long as the process runs. */
  g_timeout_add_seconds (kCleanupSeconds, cleanup_sessions, sessions.get ());
  return server;
}

}  // namespace serve
