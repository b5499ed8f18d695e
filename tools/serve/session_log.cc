/*
 * Writes whole lines to stdout under one lock and keeps a process-wide count of SessionLog
 * objects. The constructor raises the count; the destructor lowers it and prints the summary of
 * the ranges and end reason gathered until then. check_stream_request compares this count with the
 * session limit.
 */
#include "session_log.h"

#include <stdio.h>

#include <atomic>

#include "refs.h"

namespace serve {

namespace {
std::atomic<int> live{0};
}  // namespace

void log_line (const std::string &line)
{
  static std::mutex lock;
  std::lock_guard<std::mutex> g (lock);
  fprintf (stdout, "%s\n", line.c_str ());
  // Without the flush, lines sent to a pipe or a file would sit in stdio's buffer.
  fflush (stdout);
}

std::string peer_of (GstRTSPClient *client)
{
  GstRTSPConnection *conn = client ? gst_rtsp_client_get_connection (client) : nullptr;
  if (!conn)
    return "?";
  const gchar *ip = gst_rtsp_connection_get_ip (conn);
  std::string peer = ip ? ip : "?";
  GSocket *sock = gst_rtsp_connection_get_read_socket (conn);
  if (sock) {
    auto addr = vt::Ref<GSocketAddress>::adopt (g_socket_get_remote_address (sock, nullptr));
    if (addr && G_IS_INET_SOCKET_ADDRESS (addr.get ()))
      return peer + ":" + std::to_string (g_inet_socket_address_get_port (
              G_INET_SOCKET_ADDRESS (addr.get ())));
  }
  return peer;
}

int live_sessions ()
{
  return live.load ();
}

SessionLog::SessionLog (std::string client, std::string recording)
    : client_ (std::move (client)), recording_ (std::move (recording)),
      started_us_ (g_get_monotonic_time ())
{
  ++live;
}

SessionLog::~SessionLog ()
{
  // Takes the decrement's own result, so two sessions ending together report different counts.
  // ranges_ and end_ are read below without lock_: no other thread may still use the object.
  int left = --live;
  std::string r;
  for (const auto &x : ranges_)
    r += (r.empty () ? "" : ",") + x;
  gint64 ms = (g_get_monotonic_time () - started_us_) / 1000;
  log_line ("session client=" + client_ + " recording=" + recording_ +
      " range=" + (r.empty () ? "-" : r) + " end=\"" +
      (end_.empty () ? "closed" : end_) + "\" duration_ms=" + std::to_string (ms) +
      " active=" + std::to_string (left));
}

void SessionLog::end_with (const std::string &reason)
{
  std::lock_guard<std::mutex> g (lock_);
  if (end_.empty ())
    end_ = reason;
}

void SessionLog::add_range (const std::string &range)
{
  std::lock_guard<std::mutex> g (lock_);
  ranges_.push_back (range);
}

}  // namespace serve
