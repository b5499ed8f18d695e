/* vantrel-serve's command line: what the server was told to do. */
#pragma once

#include <string>

namespace serve {

struct Config {
  std::string address = "127.0.0.1";
  int port = 8554;
  std::string root;
  std::string users;        /* --users: htdigest file, see auth.h */
  std::string access;       /* --access: the cameras each user may see (needs users) */
  int max_sessions = 64;
  int max_late_ms = 200;     /* admission.h; 0: admission off */
  /* limits.h; 0 for the connection maxima: from --max-sessions */
  int request_timeout_s = 5;
  int max_request_bytes = 8192;
  int max_connections = 0;          /* default 4 x --max-sessions */
  int max_client_connections = 0;   /* default --max-sessions + 8 */
  std::string tls_cert;     /* --tls-cert, --tls-key: PEM files, see auth.h */
  std::string tls_key;
  std::string floor_file;   /* --floor-file: served at /floor, see floor.h */
};

/* Set once by parse_options, before the server runs; read-only after. */
extern Config config;

/* The digest realm every --users line must name, and the role its users
 * (or everybody, without --users) are given. */
constexpr const char *kRealm = "vantrel";
constexpr const char *kRole = "viewer";

/* Parses the options into config; a usage error (or --help) exits. */
void parse_options (int argc, char **argv);

}  // namespace serve
