/* What the units of vantrel-web share: the configuration, a response as
 * the units build it, the pipeline limit and the worker pool that runs
 * every job which reads media or the index off the main loop.
 *
 * Threads: libsoup's main loop (the default main context) parses requests,
 * checks them (request.cc) and answers; work that can take time (a
 * pipeline, a scan, a listing that probes block files) runs as a Job on the
 * worker pool and its Response is handed back to the main loop, which
 * sends it.  A job never touches libsoup.  The shared state is the
 * pipeline count (atomic) and the plan cache (its own mutex). */
#pragma once

#include <glib.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "users.h"

namespace web {

struct Config {
  std::string root;
  std::string address = "127.0.0.1";
  int port = 8080;
  std::string users;           /* htdigest file; empty: loopback only */
  std::string access;          /* rights file (needs users); empty: all see all */
  vt::Access rights;           /* read from it at start, then never changed */
  std::string tls_cert, tls_key;   /* HTTPS when set */
  std::string cors;            /* the one origin allowed to read cross-origin */
  int max_pipelines = 8;
  int max_transcodes = 2;
};

const Config &config ();
Config &mutable_config ();

/* Set when the client that asked for a job has gone; a job that runs
 * pipelines checks it between bounded waits and stops early. */
using Cancel = std::shared_ptr<std::atomic<bool>>;

/* Hands on the next bytes of a streamed body; false: stop (client gone). */
using BodySink = std::function<bool (std::string &&bytes)>;

/* A response as the units build it; sent by the main loop.  A streamed
 * one has no body but a writer: its headers (with Content-Length: length)
 * go out first, then the worker that made the response runs stream,
 * whose bytes the main loop sends as they come, a bounded amount held at a
 * time.  A stream that fails part way closes the connection short. */
struct Response {
  guint status = 200;
  std::string type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  /* Text for the request's log line ("3 segments", "seg 4"); optional. */
  std::string note;
  guint64 length = 0;
  std::function<bool (const Cancel &, const BodySink &, std::string *why)> stream;
};

/* A JSON error body {"error": message, "status": status}. */
Response error_response (guint status, const std::string &message);

/* The media pipelines running now, against --max-pipelines.  A Slot holds
 * one for its lifetime; an empty Slot means the limit was reached. */
class Slot {
public:
  static Slot try_take ();
  Slot () = default;
  Slot (Slot &&o) noexcept : held_ (std::exchange (o.held_, false)) {}
  Slot &operator= (Slot &&o) noexcept
  {
    if (this != &o) { release (); held_ = std::exchange (o.held_, false); }
    return *this;
  }
  Slot (const Slot &) = delete;
  ~Slot () { release (); }
  explicit operator bool () const { return held_; }
  static int in_use ();

private:
  void release ();
  bool held_ = false;
};

using Job = std::function<Response (const Cancel &)>;

/* "vantrel-web: text" on stdout, one line, from any thread. */
void log_line (const std::string &text);

}  // namespace web
