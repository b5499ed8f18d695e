/* vantrel-serve: stored recordings over RTSP, on GStreamer's RTSP server
 * library, one `vantrel` pipeline per session.
 *
 * The request path, one unit each:
 *   options.cc       the command line
 *   server.cc        the library's server: our client class, sessions
 *   auth.cc          loopback only, or a digest login for every request
 *   client.cc        the client's hooks: a request is checked, then its
 *                    factory mounted; PLAY ranges; the end of sessions
 *   request.cc       every check of a request (status codes), in one place
 *   target.cc        paths and ids: what a URL names, the id rule
 *   factory.cc       the per-session pipeline around the element
 *   payload.cc       the payloader for each stored stream
 *   trick.cc         trick play: key frames only, backwards last first
 *   admission.cc     a newcomer let in only while the sessions keep time
 *   floor.cc         the benchmark floor: one plain file at /floor
 *   media.cc         a session's media: its range, its preroll, its end
 *   session_log.cc   the lines on stdout
 *
 * Threads: the library's main loop (accepting connections, session
 * cleanup, the limits' and admission's ticks), a pool of client threads (requests; a PLAY waits there for the
 * seek's preroll), and the pipelines' own threads.  The shared state is
 * the mount set (client.cc, its own mutex) and the live session count
 * (atomic); a session's log record has its own mutex. */

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <signal.h>

#include <memory>
#include <string>

#include "auth.h"
#include "options.h"
#include "refs.h"
#include "server.h"
#include "session_log.h"

namespace {

struct MainLoopUnref { void operator() (GMainLoop *l) const { g_main_loop_unref (l); } };

gboolean on_signal (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

}  // namespace

int
main (int argc, char **argv)
{
  vt::set_tool_name ("vantrel-serve");
  serve::parse_options (argc, argv);
  const serve::Config &config = serve::config;
  if (!config.root.empty ())
    g_setenv ("CAIRN_ROOT", config.root.c_str (), TRUE);

  std::string why;
  int code = vt::kFailed;
  auto auth = vt::Ref<GstRTSPAuth>::adopt (serve::make_auth (&why, &code));
  if (!auth)
    vt::fail (code, "%s", why.c_str ());
  auto server = vt::Ref<GstRTSPServer>::adopt (serve::make_server (auth.get ()));

  std::unique_ptr<GMainLoop, MainLoopUnref> loop (g_main_loop_new (nullptr, FALSE));
  if (gst_rtsp_server_attach (server.get (), nullptr) == 0)
    vt::fail (vt::kCannotListen, "cannot listen on %s:%d", config.address.c_str (),
        config.port);
  serve::log_line (std::string ("listening on ") +
      (config.tls_cert.empty () ? "rtsp://" : "rtsps://") + config.address + ":" +
      std::to_string (gst_rtsp_server_get_bound_port (server.get ())) + "/");
  g_unix_signal_add (SIGINT, on_signal, loop.get ());
  g_unix_signal_add (SIGTERM, on_signal, loop.get ());
  g_main_loop_run (loop.get ());
  return vt::kDone;
}
