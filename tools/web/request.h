/* The checks every request goes through before anything reaches the index
 * or the file system: path components decoded and checked with the one id
 * rule (libcairn's cairn_check_id), times parsed by the common toolkit.
 * A failed check is a Response (400 with a JSON error body) to send. */
#pragma once

#include <glib.h>

#include <map>
#include <string>
#include <vector>

#include "server.h"
#include "timefmt.h"

namespace web {

struct Request {
  std::string method;
  std::string path;                          /* decoded by libsoup */
  std::vector<std::string> parts;            /* its components */
  std::map<std::string, std::string> query;  /* decoded */
  std::string user = "-";                    /* the authenticated user */
  std::string client;                        /* the peer's address */
  std::string range;                         /* its Range header, or "" */
};

/* One byte range [*from, *to) of a body of length bytes from a Range
 * header ("bytes=A-B", "bytes=A-", "bytes=-N"): 0 no range asked or one
 * to ignore (several, another unit: the whole body is sent), 206, or 416
 * when it lies outside. */
guint byte_range (const std::string &header, guint64 length, guint64 *from,
    guint64 *to);

/* Splits the request's path (libsoup has decoded it once) into its
 * non-empty components.  Ids among them are checked with check_id. */
bool split_path (const char *path, std::vector<std::string> *parts,
    Response *error);

/* The id rule for a disk or recording id taken from a request; false with
 * a 400 that says why. */
bool check_id (const char *what, const std::string &id, Response *error);

/* A time parameter: absent (false, *present false, no error), or parsed by
 * the toolkit (ISO 8601 with Z or an offset, or seconds of recording time).
 * false with a 400 when malformed. */
bool time_param (const Request &request, const char *name, vt::TimeArg *out,
    bool *present, Response *error);

/* A time parameter that must be wall-clock time (lists and finds span
 * recordings, so an offset has no meaning there). */
bool wall_param (const Request &request, const char *name, gint64 *unix_ns,
    bool *present, Response *error);

/* A string parameter, or def when absent. */
std::string param (const Request &request, const char *name,
    const std::string &def = "");

}  // namespace web
