#include "limits.h"

#include <linux/tcp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <map>
#include <mutex>
#include <set>
#include <vector>

#include "options.h"
#include "refs.h"
#include "session_log.h"

namespace serve {

namespace {

/* How often the main loop looks at the connections. */
constexpr guint kTickMs = 200;
/* How long an answer that closes the connection has to go out before the
 * socket is shut down. */
constexpr gint64 kCloseDelayUs = 200 * 1000;

struct Conn {
  std::string address;       /* the client's IP */
  std::string peer;          /* IP:PORT, for the log */
  vt::Ref<GSocket> socket;
  gint64 last_us = 0;        /* connected, or the last response */
  guint64 bytes_at_last = 0; /* received up to the last response */
  bool in_session = false;   /* the last request was in a session */
  gint64 close_at_us = 0;    /* shut down then; 0: not closing */
  bool shut = false;
};

/* Everything here is under lock: the connections are added on the main
 * loop, answered on their client threads and closed on either. */
std::mutex &lock = *new std::mutex;
std::map<GstRTSPClient *, Conn> &conns = *new std::map<GstRTSPClient *, Conn>;
std::map<std::string, int> &per_address = *new std::map<std::string, int>;
/* (address, limit) pairs logged since the address last had no connection */
std::set<std::pair<std::string, std::string>> &logged =
    *new std::set<std::pair<std::string, std::string>>;

/* What the kernel has received on the socket so far (0 when it cannot
 * tell: not TCP). */
guint64 bytes_received (GSocket *socket)
{
  struct tcp_info info = {};
  socklen_t len = sizeof info;
  if (getsockopt (g_socket_get_fd (socket), IPPROTO_TCP, TCP_INFO, &info, &len) != 0 ||
      len < offsetof (struct tcp_info, tcpi_bytes_received) + sizeof info.tcpi_bytes_received)
    return 0;
  return info.tcpi_bytes_received;
}

/* Under lock. */
void log_once (const Conn &c, const std::string &limit, const std::string &text)
{
  if (logged.insert ({c.address, limit}).second)
    log_line ("limit client=" + c.peer + ": " + text);
}

/* Under lock.  The client's own thread sees the end of its stream and
 * closes the connection as if the client had gone (its "closed" follows). */
void shut_down (Conn &c)
{
  if (c.shut)
    return;
  c.shut = true;
  g_socket_shutdown (c.socket.get (), TRUE, TRUE, nullptr);
}

std::string too_big_text (guint64 bytes)
{
  return "request of " + std::to_string (bytes) + " bytes without its end, over " +
      std::to_string (config.max_request_bytes) + ": 413, closed";
}

gboolean tick (gpointer)
{
  const gint64 now = g_get_monotonic_time ();
  const gint64 timeout_us = (gint64) config.request_timeout_s * G_USEC_PER_SEC;
  std::lock_guard<std::mutex> g (lock);
  for (auto &[client, c] : conns) {
    if (c.shut)
      continue;
    if (c.close_at_us) {
      if (now >= c.close_at_us)
        shut_down (c);
      continue;
    }
    if (c.in_session)
      continue;
    /* A request still coming past the bound: answered now, since the
     * library would read it whole first. */
    const guint64 pending = bytes_received (c.socket.get ()) - c.bytes_at_last;
    if (pending > (guint64) config.max_request_bytes + kMaxBodyBytes) {
      static const char answer[] = "RTSP/1.0 413 Request Entity Too Large\r\n"
          "Connection: close\r\n\r\n";
      g_socket_send_with_blocking (c.socket.get (), answer, sizeof answer - 1, FALSE,
          nullptr, nullptr);
      log_once (c, "size", too_big_text (pending));
      c.close_at_us = now + kCloseDelayUs;
      continue;
    }
    if (now - c.last_us > timeout_us) {
      log_once (c, "timeout", "no complete request in " +
          std::to_string (config.request_timeout_s) + " s without a session: closed");
      shut_down (c);
    }
  }
  return G_SOURCE_CONTINUE;
}

void on_closed (GstRTSPClient *client, gpointer)
{
  std::lock_guard<std::mutex> g (lock);
  auto it = conns.find (client);
  if (it == conns.end ())
    return;
  const std::string address = it->second.address;
  conns.erase (it);
  if (--per_address[address] <= 0) {
    per_address.erase (address);
    for (auto l = logged.begin (); l != logged.end ();)
      l = l->first == address ? logged.erase (l) : std::next (l);
  }
}

void on_connected (GstRTSPServer *, GstRTSPClient *client, gpointer)
{
  GstRTSPConnection *conn = gst_rtsp_client_get_connection (client);
  GSocket *socket = conn ? gst_rtsp_connection_get_read_socket (conn) : nullptr;
  if (!socket)
    return;
  Conn c;
  const gchar *ip = gst_rtsp_connection_get_ip (conn);
  c.address = ip ? ip : "?";
  c.peer = peer_of (client);
  c.socket = vt::Ref<GSocket>::share (socket);
  c.last_us = g_get_monotonic_time ();
  c.bytes_at_last = bytes_received (socket);
  g_signal_connect (client, "closed", G_CALLBACK (on_closed), nullptr);
  std::lock_guard<std::mutex> g (lock);
  const int from_address = ++per_address[c.address];
  const bool too_many = (int) conns.size () >= config.max_connections;
  const bool too_many_here = from_address > config.max_client_connections;
  auto &entry = conns[client] = std::move (c);
  if (too_many)
    log_once (entry, "connections", std::to_string (config.max_connections) +
        " connections in all, the most: closed");
  else if (too_many_here)
    log_once (entry, "client-connections", std::to_string (config.max_client_connections) +
        " connections from " + entry.address + ", the most: closed");
  if (too_many || too_many_here)
    shut_down (entry);
}

}  // namespace

void limits_attach (GstRTSPServer *server)
{
  g_signal_connect (server, "client-connected", G_CALLBACK (on_connected), nullptr);
  g_timeout_add (kTickMs, tick, nullptr);
}

GstRTSPStatusCode check_request (GstRTSPClient *client, const GstRTSPMessage *request,
    std::string *why)
{
  std::lock_guard<std::mutex> g (lock);
  auto it = conns.find (client);
  if (it == conns.end ())
    return GST_RTSP_STS_OK;
  Conn &c = it->second;
  /* Interleaved RTCP from a client in a session counts among the bytes:
   * its requests are left to the library's own bounds. */
  if (c.in_session)
    return GST_RTSP_STS_OK;
  guint8 *body = nullptr;
  guint body_size = 0;
  gst_rtsp_message_get_body (request, &body, &body_size);
  const guint64 bytes = bytes_received (c.socket.get ()) - c.bytes_at_last;
  if (bytes <= (guint64) config.max_request_bytes + body_size)
    return GST_RTSP_STS_OK;
  *why = "request of " + std::to_string (bytes) + " bytes, over " +
      std::to_string (config.max_request_bytes);
  log_once (c, "size", *why + ": 413, closed");
  c.close_at_us = g_get_monotonic_time () + kCloseDelayUs;
  return GST_RTSP_STS_REQUEST_ENTITY_TOO_LARGE;
}

void note_response (GstRTSPClient *client, bool in_session)
{
  std::lock_guard<std::mutex> g (lock);
  auto it = conns.find (client);
  if (it == conns.end ())
    return;
  Conn &c = it->second;
  c.last_us = g_get_monotonic_time ();
  c.bytes_at_last = bytes_received (c.socket.get ());
  c.in_session = in_session;
}

}  // namespace serve
