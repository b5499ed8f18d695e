/*
 * Turns the command line into the global config. GOption first parses into local variables, which
 * start at the defaults or null; the values are then checked, alone and in pairs, and copied over,
 * so what follows reads plain settings. A bad value ends the process instead of being reported to
 * the caller, so there is no return value to test. Parsing also initialises GStreamer, which is
 * why this has to run before other GStreamer calls.
 */
#include "options.h"

#include <gst/gst.h>

#include <memory>

#include "refs.h"

namespace serve {

Config config;

namespace {
struct OptionContextFree {
  void operator() (GOptionContext *c) const { g_option_context_free (c); }
};
}  // namespace

// Fields of config are filled in between the checks, so it is complete only on return; a failed
// check exits and leaves nobody to see a half-filled one.
void parse_options (int argc, char **argv)
{
  // GOption allocates these strings and leaves a pointer null when its option is absent. The code
  // below relies on that null to keep the default in config.
  gchar *address = nullptr, *root = nullptr, *users = nullptr, *floor_file = nullptr;
  gchar *access = nullptr;
  gchar *tls_cert = nullptr, *tls_key = nullptr;
  // Seeded from config, so an option left out writes back the value that was already there.
  gint port = config.port, max_sessions = config.max_sessions;
  gint request_timeout = config.request_timeout_s, max_request = config.max_request_bytes;
  // These two start at 0 instead, meaning not given: their defaults depend on --max-sessions,
  // which is known only after parsing.
  gint max_connections = 0, max_client_connections = 0;
  gint max_late = config.max_late_ms;
  // The entries hold the addresses of the locals above, which must therefore stay in scope until
  // the parse is done. The defaults quoted in the help texts are plain text: change them together
  // with the initialisers in Config.
  GOptionEntry entries[] = {
    {"address", 0, 0, G_OPTION_ARG_STRING, &address,
        "Address to listen on (default 127.0.0.1)", "ADDR"},
    {"port", 0, 0, G_OPTION_ARG_INT, &port,
        "Port to listen on (default 8554; 0 picks a free one)", "PORT"},
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &root,
        "Root directory of the recordings (default: $CAIRN_ROOT)", "DIR"},
    {"users", 0, 0, G_OPTION_ARG_FILENAME, &users,
        "Require RTSP digest authentication; FILE holds user:vantrel:HASH "
        "lines (htdigest format, HASH = MD5 of user:vantrel:password)", "FILE"},
    {"access", 0, 0, G_OPTION_ARG_FILENAME, &access,
        "Which cameras each user of --users may see: user:camera lines "
        "(user:* for every camera); a user not named sees none. Without it "
        "every user sees every camera", "FILE"},
    {"tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &tls_cert,
        "Serve RTSP over TLS (rtsps://) with this PEM certificate (chain)", "FILE"},
    {"tls-key", 0, 0, G_OPTION_ARG_FILENAME, &tls_key,
        "The PEM private key of --tls-cert", "FILE"},
    {"max-sessions", 0, 0, G_OPTION_ARG_INT, &max_sessions,
        "Most sessions (pipelines) at once; more get 503 (default 64)", "N"},
    {"max-late-ms", 0, 0, G_OPTION_ARG_INT, &max_late,
        "Admission: refuse a new session (503) while the sessions playing are "
        "more than MS behind real time, or when the CPU they need would pass 75 % "
        "of the CPUs (default 200; 0: admit up to --max-sessions)", "MS"},
    {"request-timeout", 0, 0, G_OPTION_ARG_INT, &request_timeout,
        "Close a connection without a session that has not completed a request "
        "in S seconds (default 5)", "S"},
    {"max-request-bytes", 0, 0, G_OPTION_ARG_INT, &max_request,
        "Longest request line and headers; a longer request gets 413 and its "
        "connection is closed (default 8192)", "N"},
    {"max-connections", 0, 0, G_OPTION_ARG_INT, &max_connections,
        "Most connections at once; more are closed (default 4 x --max-sessions)", "N"},
    {"max-client-connections", 0, 0, G_OPTION_ARG_INT, &max_client_connections,
        "Most connections from one client address (default --max-sessions + 8)", "N"},
    {"floor-file", 0, 0, G_OPTION_ARG_FILENAME, &floor_file,
        "Benchmark floor: also serve this one Matroska file at /floor, through "
        "filesrc ! matroskademux instead of the element (a recording named "
        "floor is then reachable as /DISK/floor only)", "FILE"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
  };
  std::unique_ptr<GOptionContext, OptionContextFree> octx (
      g_option_context_new ("- stored recordings over RTSP"));
  g_option_context_set_summary (octx.get (),
      "Serves rtsp://HOST:PORT/DISK/RECORDING and rtsp://HOST:PORT/RECORDING\n"
      "(add ?follow=1 for a recording still being made). Without --users only\n"
      "clients on loopback are served. One line on stdout per session.\n"
      "With --floor-file, rtsp://HOST:PORT/floor serves that one file through\n"
      "filesrc ! matroskademux, as the floor of a benchmark.");
  /* Stopped by SIGINT or SIGTERM, the server exits with 0. */
  g_option_context_set_description (octx.get (), vt::exit_codes_help ());
  g_option_context_add_main_entries (octx.get (), entries, nullptr);
  // GStreamer's group adds the --gst-* options and initialises the library as part of the parse,
  // so no separate gst_init call is needed.
  g_option_context_add_group (octx.get (), gst_init_get_option_group ());
  GError *raw = nullptr;
  if (!g_option_context_parse (octx.get (), &argc, &argv, &raw)) {
    vt::ErrorPtr err (raw);
    vt::usage_error ("%s", err->message);
  }
  // The owners take the strings only after the parse has filled in the pointers. The raw names
  // stay usable until the function returns, and config keeps its own std::string copies.
  vt::GStr own_access (access);
  vt::GStr own_address (address), own_root (root), own_users (users),
      own_floor (floor_file), own_cert (tls_cert), own_key (tls_key);
  // True when exactly one of the two is given: with a certificate but no key this compares false
  // with true.
  if (!tls_cert != !tls_key)
    vt::usage_error ("--tls-cert and --tls-key go together");
  if (tls_cert) {
    config.tls_cert = tls_cert;
    config.tls_key = tls_key;
  }
  // Port 0 passes, since the system then picks a port; main logs the one really bound.
  if (port < 0 || port > 65535 || max_sessions < 1)
    vt::usage_error ("--port must be 0-65535, --max-sessions >= 1");
  if (max_late < 0)
    vt::usage_error ("--max-late-ms must be >= 0");
  config.max_late_ms = max_late;
  if (request_timeout < 1 || max_request < 512 || max_connections < 0 ||
      max_client_connections < 0)
    vt::usage_error ("--request-timeout must be >= 1, --max-request-bytes >= 512, "
        "--max-connections and --max-client-connections >= 1");
  config.request_timeout_s = request_timeout;
  config.max_request_bytes = max_request;
  // Uses the parsed --max-sessions, already known to be at least 1. With --max-sessions 10 and
  // neither maximum given, this yields 40 connections in all and 18 from one address.
  config.max_connections = max_connections ? max_connections : 4 * max_sessions;
  config.max_client_connections = max_client_connections ? max_client_connections :
      max_sessions + 8;
  if (address)
    config.address = address;
  if (root)
    config.root = root;
  if (users)
    config.users = users;
  if (access && !users)
    vt::usage_error ("--access needs --users (rights are given to the users it names)");
  if (access)
    config.access = access;
  if (floor_file)
    config.floor_file = floor_file;
  config.port = port;
  config.max_sessions = max_sessions;
  // Tested at startup, so a wrong path stops the server before it listens. Existence comes first
  // because the two failures have different exit codes: a missing path is kNotFound, while a
  // directory passes the first test and is kInvalid.
  if (!config.floor_file.empty ()) {
    const char *f = config.floor_file.c_str ();
    if (!g_file_test (f, G_FILE_TEST_EXISTS))
      vt::fail (vt::kNotFound, "--floor-file %s: no such file", f);
    if (!g_file_test (f, G_FILE_TEST_IS_REGULAR))
      vt::fail (vt::kInvalid, "--floor-file %s: not a file", f);
  }
}

}  // namespace serve
