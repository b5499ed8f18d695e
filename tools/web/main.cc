/* vantrel-web: recordings reviewed in a browser, and an HTTP API for other
 * systems (JSON lists and coverage, HLS playlists with fMP4 segments).
 *
 *   vantrel-web --root DIR [--address 127.0.0.1] [--port 8080]
 *               [--users FILE [--access FILE]] [--tls-cert F --tls-key F]
 *               [--cors ORIGIN]
 *               [--max-pipelines N] [--max-transcodes N]
 *
 * A thin main: options, the listening socket, the one request handler
 * (checks in request.cc, routes in api.cc and static.cc) and the worker
 * pool the jobs run on.  See server.h for the threads. */
#include <glib-unix.h>
#include <gst/gst.h>
#include <json-glib/json-glib.h>
#include <libsoup/soup.h>

#include <errno.h>
#include <unistd.h>
#include <stdio.h>
#include <sys/socket.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "api.h"
#include "auth.h"
#include "exit.h"
#include "gref.h"
#include "request.h"
#include "server.h"
#include "static.h"

namespace web {

namespace {

Config the_config;
std::atomic<int> slots_used {0};
std::mutex log_lock;
GThreadPool *pool = nullptr;

}  // namespace

const Config &config () { return the_config; }
Config &mutable_config () { return the_config; }

void log_line (const std::string &text)
{
  std::lock_guard<std::mutex> lock (log_lock);
  fprintf (stdout, "vantrel-web: %s\n", text.c_str ());
  fflush (stdout);
}

Response error_response (guint status, const std::string &message)
{
  Response r;
  r.status = status;
  /* json-glib writes the message as JSON text, whatever it holds (an id in
   * it may be any UTF-8). */
  JsonBuilder *b = json_builder_new ();
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "error");
  json_builder_add_string_value (b, message.c_str ());
  json_builder_set_member_name (b, "status");
  json_builder_add_int_value (b, status);
  json_builder_end_object (b);
  JsonNode *root = json_builder_get_root (b);
  r.body = vt::take_string (json_to_string (root, FALSE)) + "\n";
  json_node_unref (root);
  g_object_unref (b);
  r.note = message;
  return r;
}

Slot Slot::try_take ()
{
  Slot s;
  int used = slots_used.load ();
  while (used < the_config.max_pipelines)
    if (slots_used.compare_exchange_weak (used, used + 1)) {
      s.held_ = true;
      break;
    }
  return s;
}

void Slot::release ()
{
  if (std::exchange (held_, false))
    slots_used--;
}

int Slot::in_use () { return slots_used.load (); }

namespace {

/* ---- Sending, and the log line of every request ---------------------- */

const char *kNote = "vantrel-web-note";
const char *kStart = "vantrel-web-start";

void send (SoupServerMessage *msg, const Response &r)
{
  const bool streamed = bool (r.stream);
  soup_server_message_set_status (msg, r.status, nullptr);
  SoupMessageHeaders *h = soup_server_message_get_response_headers (msg);
  /* Cross-origin reads only for the one origin named by --cors. */
  const char *origin = soup_message_headers_get_one (
      soup_server_message_get_request_headers (msg), "Origin");
  if (origin && !the_config.cors.empty () && the_config.cors == origin) {
    soup_message_headers_replace (h, "Access-Control-Allow-Origin", origin);
    soup_message_headers_replace (h, "Vary", "Origin");
  }
  for (auto &kv : r.headers)
    soup_message_headers_replace (h, kv.first.c_str (), kv.second.c_str ());
  if (streamed) {
    /* The headers now, the body as the worker makes it: the written
     * chunks are not kept. */
    soup_message_headers_replace (h, "Content-Type", r.type.c_str ());
    soup_message_headers_set_content_length (h, goffset (r.length));
    soup_message_body_set_accumulate (soup_server_message_get_response_body (msg), FALSE);
  } else {
    soup_server_message_set_response (msg, r.type.c_str (), SOUP_MEMORY_COPY,
        r.body.data (), r.body.size ());
  }
  if (!r.note.empty ())
    g_object_set_data_full (G_OBJECT (msg), kNote, g_strdup (r.note.c_str ()), g_free);
}

void on_request_started (SoupServer *, SoupServerMessage *msg, gpointer)
{
  g_object_set_data (G_OBJECT (msg), kStart,
      GSIZE_TO_POINTER (gsize (g_get_monotonic_time ())));
}

void log_request (SoupServerMessage *msg, const char *how)
{
  GUri *uri = soup_server_message_get_uri (msg);
  const char *host = soup_server_message_get_remote_host (msg);
  gint64 start = gint64 (GPOINTER_TO_SIZE (g_object_get_data (G_OBJECT (msg), kStart)));
  const char *note = static_cast<const char *> (g_object_get_data (G_OBJECT (msg), kNote));
  const char *query = uri ? g_uri_get_query (uri) : nullptr;
  char ms[32];
  g_snprintf (ms, sizeof ms, "%.1f ms",
      start ? double (g_get_monotonic_time () - start) / 1000.0 : 0.0);
  log_line (std::string (host ? host : "-") + " " + user_of (msg) + " " +
      soup_server_message_get_method (msg) + " " +
      (uri ? g_uri_get_path (uri) : "?") + (query ? "?" : "") + (query ? query : "") +
      " " + std::to_string (soup_server_message_get_status (msg)) + " " + how +
      " " + ms + (note ? std::string (" ") + note : ""));
}

void on_request_finished (SoupServer *, SoupServerMessage *msg, gpointer)
{
  log_request (msg, "done");
}

void on_request_aborted (SoupServer *, SoupServerMessage *msg, gpointer)
{
  log_request (msg, "aborted");
}

/* ---- Jobs on the worker pool ------------------------------------------ */

/* A job's answer is sent within this bound whatever the job does: past it
 * the client gets 504 and the job is cancelled (it ends at its next bounded
 * wait; its place under --max-pipelines stays taken until it has). */
constexpr guint kAnswerSeconds = 90;

/* Jobs running now (not those queued), so that a stop waits for them,
 * within a bound. */
std::atomic<int> jobs_running {0};

/* Set once the main loop has ended: nothing more is sent, so a streamed
 * body waiting for its client to take bytes gives up at once. */
std::atomic<bool> stopping {false};

/* Shared by the worker that runs the job and the main loop that answers;
 * the last reference always goes on the main loop. */
struct Task {
  ~Task () { if (msg) g_object_unref (msg); }  /* none if refused early */
  SoupServerMessage *msg = nullptr;   /* a reference */
  Job job;
  Slot slot;
  bool head = false;                  /* a HEAD request: no body is sent */
  Cancel cancel = std::make_shared<std::atomic<bool>> (false);
  /* Set (main loop) once libsoup has finished with the message. */
  std::shared_ptr<bool> finished = std::make_shared<bool> (false);
  /* Main loop only: */
  GSource *hangup = nullptr;  /* watches the paused connection */
  GSource *overdue = nullptr; /* the answer's bound */
  bool answered = false;
  bool streaming = false;     /* its streamed body's headers are sent */
  Response response;          /* written by the worker before deliver */

  /* A streamed body, between the worker and the main loop: */
  std::mutex lock;
  std::condition_variable drained;
  std::deque<std::string> queue;      /* made, not yet handed to libsoup */
  guint64 held = 0;                   /* queued, or handed on and not written */
  bool pump_pending = false;
  bool stream_done = false;
  bool stream_failed = false;
};

using TaskPtr = std::shared_ptr<Task>;

void on_gone (SoupServerMessage *, gpointer data)
{
  static_cast<Cancel *> (data)->get ()->store (true);
}

void free_cancel (gpointer data, GClosure *)
{
  delete static_cast<Cancel *> (data);
}

void on_finished (SoupServerMessage *, gpointer data)
{
  *static_cast<std::shared_ptr<bool> *> (data)->get () = true;
}

void free_finished (gpointer data, GClosure *)
{
  delete static_cast<std::shared_ptr<bool> *> (data);
}

/* A paused message reads nothing, so libsoup does not notice a client that
 * hangs up while its job runs: the connection is watched here instead.  End
 * of stream (or an error) cancels the job; bytes of a next request only
 * end the watch. */
gboolean on_readable (GSocket *socket, GIOCondition, gpointer data)
{
  char c;
  ssize_t n = recv (g_socket_get_fd (socket), &c, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n < 0 && (errno == EAGAIN || errno == EINTR))
    return G_SOURCE_CONTINUE;
  if (n <= 0)
    static_cast<Cancel *> (data)->get ()->store (true);
  return G_SOURCE_REMOVE;
}

void watch_hangup (const TaskPtr &task)
{
  GSocket *socket = soup_server_message_get_socket (task->msg);
  if (!socket)
    return;
  task->hangup = g_socket_create_source (socket,
      GIOCondition (G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_callback (task->hangup, G_SOURCE_FUNC (on_readable),
      new Cancel (task->cancel), [] (gpointer p) { delete static_cast<Cancel *> (p); });
  g_source_attach (task->hangup, nullptr);
}

void drop_source (GSource **source)
{
  if (*source) {
    g_source_destroy (*source);
    g_source_unref (*source);
    *source = nullptr;
  }
}

/* Main loop: sends r once.  Even for a client gone the message is answered
 * and unpaused, so that libsoup ends it and frees its connection. */
void answer (Task &task, const Response &r)
{
  if (task.answered)
    return;
  task.answered = true;
  drop_source (&task.hangup);
  drop_source (&task.overdue);
  if (!*task.finished) {
    send (task.msg, r);
    if (r.stream && task.head)
      soup_message_body_complete (soup_server_message_get_response_body (task.msg));
    soup_server_message_unpause (task.msg);
  }
}

/* ---- Streamed bodies ---------------------------------------------------- */

/* What may wait for the client at a time, and how long a client may take
 * nothing before its stream is given up. */
constexpr guint64 kHeldBytes = 1 << 20;
constexpr gint64 kStallUs = 60 * G_TIME_SPAN_SECOND;

void on_wrote_body_data (SoupServerMessage *, guint size, gpointer data)
{
  auto task = static_cast<std::weak_ptr<Task> *> (data)->lock ();
  if (!task)
    return;
  std::lock_guard<std::mutex> l (task->lock);
  task->held -= std::min<guint64> (task->held, size);
  task->drained.notify_all ();
}

/* Main loop: hands what the worker has made to libsoup, and ends the body
 * once the worker is done (short, by closing the connection, when it
 * failed). */
gboolean pump (gpointer data)
{
  std::unique_ptr<TaskPtr> own (static_cast<TaskPtr *> (data));
  Task &task = **own;
  std::deque<std::string> chunks;
  bool done, failed;
  {
    std::lock_guard<std::mutex> l (task.lock);
    task.pump_pending = false;
    if (!task.streaming)
      return G_SOURCE_REMOVE;   /* start_stream pumps once it has sent the headers */
    chunks.swap (task.queue);
    done = task.stream_done;
    failed = task.stream_failed;
  }
  if (*task.finished)
    return G_SOURCE_REMOVE;
  SoupMessageBody *body = soup_server_message_get_response_body (task.msg);
  for (std::string &c : chunks)
    soup_message_body_append (body, SOUP_MEMORY_COPY, c.data (), c.size ());
  if (done && failed) {
    GSocket *socket = soup_server_message_get_socket (task.msg);
    if (socket)
      g_socket_shutdown (socket, TRUE, TRUE, nullptr);
  } else if (done) {
    soup_message_body_complete (body);
  }
  soup_server_message_unpause (task.msg);
  return G_SOURCE_REMOVE;
}

void schedule_pump (const TaskPtr &task)
{
  g_main_context_invoke (nullptr, pump, new TaskPtr (task));
}

gboolean start_stream (gpointer data)
{
  std::unique_ptr<TaskPtr> own (static_cast<TaskPtr *> (data));
  Task &task = **own;
  if (task.answered || *task.finished)
    return G_SOURCE_REMOVE;     /* too late (504): the stream sees its cancel */
  g_signal_connect_data (task.msg, "wrote-body-data", G_CALLBACK (on_wrote_body_data),
      new std::weak_ptr<Task> (*own),
      [] (gpointer p, GClosure *) { delete static_cast<std::weak_ptr<Task> *> (p); },
      GConnectFlags (0));
  answer (task, task.response);
  {
    std::lock_guard<std::mutex> l (task.lock);
    task.streaming = true;
  }
  pump (new TaskPtr (*own));
  return G_SOURCE_REMOVE;
}

/* Worker: runs the response's stream, each chunk waiting (bounded) while
 * the client has kHeldBytes to take. */
void run_stream (const TaskPtr &task)
{
  const Response &r = task->response;
  guint64 sent = 0;
  auto sink = [&] (std::string &&bytes) {
    std::unique_lock<std::mutex> l (task->lock);
    gint64 stall = g_get_monotonic_time () + kStallUs;
    while (task->held > kHeldBytes) {
      if (task->cancel->load () || stopping.load ())
        return false;
      const guint64 before = task->held;
      task->drained.wait_for (l, std::chrono::milliseconds (100));
      if (task->held < before)
        stall = g_get_monotonic_time () + kStallUs;
      else if (g_get_monotonic_time () > stall) {
        task->cancel->store (true);
        log_line ("a client took nothing for 60 s: its stream ends");
        return false;
      }
    }
    if (task->cancel->load () || stopping.load ())
      return false;
    sent += bytes.size ();
    task->held += bytes.size ();
    task->queue.push_back (std::move (bytes));
    if (!task->pump_pending) {
      task->pump_pending = true;
      l.unlock ();
      schedule_pump (task);
    }
    return true;
  };
  std::string why;
  bool ok = r.stream (task->cancel, sink, &why) && sent == r.length;
  if (!ok)
    log_line ("a stream ended short after " + std::to_string (sent) + " of " +
        std::to_string (r.length) + " bytes: " + (why.empty () ? "its length was wrong" : why));
  {
    std::lock_guard<std::mutex> l (task->lock);
    task->stream_done = true;
    task->stream_failed = !ok;
  }
  schedule_pump (task);
}

gboolean deliver (gpointer data)
{
  std::unique_ptr<TaskPtr> task (static_cast<TaskPtr *> (data));
  answer (**task, (*task)->response);
  return G_SOURCE_REMOVE;
}

gboolean on_overdue (gpointer data)
{
  Task &task = **static_cast<TaskPtr *> (data);
  task.cancel->store (true);
  answer (task, error_response (504, "the media took longer than " +
      std::to_string (kAnswerSeconds) + " s"));
  return G_SOURCE_REMOVE;
}

void run_task (gpointer data, gpointer)
{
  TaskPtr &task = *static_cast<TaskPtr *> (data);
  jobs_running++;
  task->response = task->job (task->cancel);
  if (task->response.stream && !task->head) {
    /* The headers first (main loop), then the body from here. */
    g_main_context_invoke (nullptr, start_stream, new TaskPtr (task));
    run_stream (task);
  }
  task->slot = Slot ();    /* the pipeline is gone: free its place first */
  jobs_running--;
  g_main_context_invoke (nullptr, deliver, data);
}

/* ---- The one handler ---------------------------------------------------- */

void handle (SoupServer *, SoupServerMessage *msg, const char *,
    GHashTable *query, gpointer)
{
  Request req;
  req.method = soup_server_message_get_method (msg);
  GUri *uri = soup_server_message_get_uri (msg);
  req.path = g_uri_get_path (uri);
  if (query) {
    GHashTableIter it;
    gpointer k, v;
    g_hash_table_iter_init (&it, query);
    while (g_hash_table_iter_next (&it, &k, &v))
      req.query[static_cast<const char *> (k)] = v ? static_cast<const char *> (v) : "";
  }
  req.user = user_of (msg);
  const char *host = soup_server_message_get_remote_host (msg);
  req.client = host ? host : "-";
  const char *range = soup_message_headers_get_one (
      soup_server_message_get_request_headers (msg), "Range");
  req.range = range ? range : "";

  if (!peer_allowed (msg)) {
    send (msg, error_response (403, "only loopback clients without --users"));
    return;
  }
  Response error;
  if (!split_path (req.path.c_str (), &req.parts, &error)) {
    send (msg, error);
    return;
  }
  if (req.parts.empty () || req.parts[0] != "api") {
    send (msg, page_file (req.parts));
    return;
  }
  if (req.parts.size () < 2 || req.parts[1] != "v1") {
    send (msg, error_response (404, "no such resource"));
    return;
  }
  Dispatch d = route_api (req, std::vector<std::string> (req.parts.begin () + 2,
      req.parts.end ()));
  if (!d.job) {
    send (msg, d.now);
    return;
  }
  auto task = std::make_shared<Task> ();
  if (d.media) {
    task->slot = Slot::try_take ();
    if (!task->slot) {
      Response busy = error_response (503, "too many media pipelines running (" +
          std::to_string (the_config.max_pipelines) + "); try again");
      busy.headers.emplace_back ("Retry-After", "1");
      send (msg, busy);
      return;
    }
  }
  task->msg = SOUP_SERVER_MESSAGE (g_object_ref (msg));
  task->job = std::move (d.job);
  task->head = req.method == "HEAD";
  for (const char *signal : {"disconnected", "finished"})
    g_signal_connect_data (msg, signal, G_CALLBACK (on_gone),
        new Cancel (task->cancel), free_cancel, GConnectFlags (0));
  g_signal_connect_data (msg, "finished", G_CALLBACK (on_finished),
      new std::shared_ptr<bool> (task->finished), free_finished, GConnectFlags (0));
  soup_server_message_pause (msg);
  watch_hangup (task);
  task->overdue = g_timeout_source_new_seconds (kAnswerSeconds);
  g_source_set_callback (task->overdue, on_overdue, new TaskPtr (task),
      [] (gpointer p) { delete static_cast<TaskPtr *> (p); });
  g_source_attach (task->overdue, nullptr);
  g_thread_pool_push (pool, new TaskPtr (task), nullptr);
}

GMainLoop *main_loop;

gboolean on_signal (gpointer)
{
  g_main_loop_quit (main_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace
}  // namespace web

int main (int argc, char **argv)
{
  using namespace web;
  vt::set_tool_name ("vantrel-web");
  Config &c = mutable_config ();
  gchar *address = nullptr, *root = nullptr, *users = nullptr, *access = nullptr;
  gchar *tls_cert = nullptr, *tls_key = nullptr, *cors = nullptr;
  gint port = c.port, max_pipelines = c.max_pipelines, max_transcodes = c.max_transcodes;
  GOptionEntry entries[] = {
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &root,
        "Root directory of the recordings (default: $CAIRN_ROOT)", "DIR"},
    {"address", 0, 0, G_OPTION_ARG_STRING, &address,
        "Address to listen on (default 127.0.0.1)", "ADDR"},
    {"port", 0, 0, G_OPTION_ARG_INT, &port,
        "Port to listen on (default 8080; 0 picks a free one)", "PORT"},
    {"users", 0, 0, G_OPTION_ARG_FILENAME, &users,
        "Require HTTP digest authentication; FILE holds user:vantrel:HASH lines "
        "(htdigest format, HASH = MD5 of user:vantrel:password). Without it only "
        "loopback clients are served", "FILE"},
    {"access", 0, 0, G_OPTION_ARG_FILENAME, &access,
        "Which cameras each user of --users may see: user:camera lines "
        "(user:* for every camera); a user not named sees none. Without it "
        "every user sees every camera", "FILE"},
    {"tls-cert", 0, 0, G_OPTION_ARG_FILENAME, &tls_cert,
        "Serve HTTPS with this PEM certificate (with --tls-key)", "FILE"},
    {"tls-key", 0, 0, G_OPTION_ARG_FILENAME, &tls_key,
        "The certificate's PEM private key", "FILE"},
    {"cors", 0, 0, G_OPTION_ARG_STRING, &cors,
        "Let pages from this origin (https://host:port) read the API; "
        "none by default", "ORIGIN"},
    {"max-pipelines", 0, 0, G_OPTION_ARG_INT, &max_pipelines,
        "Most media pipelines at once (scans, segments, clips, pictures, probes); "
        "more get 503 (default 8)", "N"},
    {"max-transcodes", 0, 0, G_OPTION_ARG_INT, &max_transcodes,
        "Most segments being transcoded at once (VP8 and JPEG recordings to "
        "H.264); "
        "more get 503 (default 2)", "N"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
  };
  GOptionContext *octx = g_option_context_new ("- review recordings in a browser");
  std::string summary =
      "Serves the review page at http://ADDR:PORT/ and the API under /api/v1/\n"
      "(JSON; HLS playlists with fMP4 segments, H.264 as stored and VP8 or JPEG\n"
      "transcoded; clips; pictures). The first line on stdout is the URL it\n"
      "listens on; then one line per request and an audit line per recording\n"
      "viewed and per clip.\n\n";
  summary += vt::exit_codes_help ();
  g_option_context_set_summary (octx, summary.c_str ());
  g_option_context_add_main_entries (octx, entries, nullptr);
  g_option_context_add_group (octx, gst_init_get_option_group ());
  GError *err = nullptr;
  if (!g_option_context_parse (octx, &argc, &argv, &err)) {
    vt::ErrorPtr own (err);
    vt::usage_error ("%s", err->message);
  }
  g_option_context_free (octx);
  if (argc > 1)
    vt::usage_error ("unexpected argument '%s'", argv[1]);
  if (address) c.address = address;
  if (root) c.root = root;
  if (users) c.users = users;
  if (access) c.access = access;
  if (tls_cert) c.tls_cert = tls_cert;
  if (tls_key) c.tls_key = tls_key;
  if (cors) c.cors = cors;
  g_free (address); g_free (root); g_free (users); g_free (access);
  g_free (tls_cert); g_free (tls_key); g_free (cors);
  if (!c.access.empty () && c.users.empty ())
    vt::usage_error ("--access needs --users (rights are given to the users it names)");
  if (c.tls_cert.empty () != c.tls_key.empty ())
    vt::usage_error ("--tls-cert and --tls-key go together");
  if (port < 0 || port > 65535)
    vt::usage_error ("--port must be 0-65535");
  if (max_pipelines < 1)
    vt::usage_error ("--max-pipelines must be at least 1");
  if (max_transcodes < 1)
    vt::usage_error ("--max-transcodes must be at least 1");
  c.port = port;
  c.max_pipelines = max_pipelines;
  c.max_transcodes = max_transcodes;
  if (!c.root.empty ()) {
    if (!g_str_has_prefix (c.root.c_str (), "postgres") &&
        !g_file_test (c.root.c_str (), G_FILE_TEST_IS_DIR))
      vt::fail (vt::kNotFound, "--root %s: not a directory", c.root.c_str ());
    g_setenv ("CAIRN_ROOT", c.root.c_str (), TRUE);
  }

  SoupServer *server = SOUP_SERVER (g_object_new (SOUP_TYPE_SERVER,
      "server-header", "vantrel-web", nullptr));
  if (!c.users.empty ()) {
    vt::UserHashes hashes;
    std::string why;
    int code = 0;
    if (!vt::read_users (c.users, kRealm, &hashes, &why, &code) ||
        (!c.access.empty () && !vt::read_access (c.access, hashes, &c.rights, &why, &code)))
      vt::fail (code, "%s", why.c_str ());
    require_users (server, hashes);
  }
  if (!c.tls_cert.empty ()) {
    GTlsCertificate *cert = g_tls_certificate_new_from_files (c.tls_cert.c_str (),
        c.tls_key.c_str (), &err);
    if (!cert) {
      vt::ErrorPtr own (err);
      vt::usage_error ("--tls-cert %s: %s", c.tls_cert.c_str (), err->message);
    }
    g_object_set (server, "tls-certificate", cert, nullptr);
    g_object_unref (cert);
  }
  soup_server_add_handler (server, nullptr, handle, nullptr, nullptr);
  g_signal_connect (server, "request-started", G_CALLBACK (on_request_started), nullptr);
  g_signal_connect (server, "request-finished", G_CALLBACK (on_request_finished), nullptr);
  g_signal_connect (server, "request-aborted", G_CALLBACK (on_request_aborted), nullptr);

  GSocketAddress *addr = g_inet_socket_address_new_from_string (c.address.c_str (),
      guint (c.port));
  if (!addr)
    vt::usage_error ("--address %s: not an IP address", c.address.c_str ());
  if (!soup_server_listen (server, addr, c.tls_cert.empty () ? SoupServerListenOptions (0)
          : SOUP_SERVER_LISTEN_HTTPS, &err)) {
    vt::ErrorPtr own (err);
    vt::fail (vt::kCannotListen, "cannot listen on %s:%d: %s", c.address.c_str (),
        c.port, err->message);
  }
  g_object_unref (addr);
  GSList *uris = soup_server_get_uris (server);
  std::string url = uris ? vt::take_string (g_uri_to_string (
      static_cast<GUri *> (uris->data))) : "";
  g_slist_free_full (uris, (GDestroyNotify) g_uri_unref);
  log_line ("listening on " + url);

  pool = g_thread_pool_new (run_task, nullptr, c.max_pipelines + 4, FALSE, nullptr);
  main_loop = g_main_loop_new (nullptr, FALSE);
  g_unix_signal_add (SIGINT, on_signal, nullptr);
  g_unix_signal_add (SIGTERM, on_signal, nullptr);
  g_main_loop_run (main_loop);
  stopping = true;
  /* Queued jobs are dropped; those running are waited for, within a bound:
   * a job that does not end (a pipeline that never tears down) must not
   * keep the server from stopping. */
  g_thread_pool_free (pool, TRUE, FALSE);
  for (int i = 0; i < 200 && jobs_running.load () > 0; i++)
    g_usleep (50 * 1000);
  if (jobs_running.load () > 0) {
    log_line (std::to_string (jobs_running.load ()) + " jobs did not end within 10 s of "
        "the stop; leaving them");
    fflush (stdout);
    _exit (vt::kFailed);
  }
  g_main_loop_unref (main_loop);
  g_object_unref (server);
  return vt::kDone;
}
