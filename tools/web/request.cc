/* Request checks: decoding, the id rule and times, in one place. */
#include "request.h"

#include <cairn.h>

#include <algorithm>

#include "gref.h"

namespace web {

// Turns a request's path, ids, query values and Range header into values the rest of the server
// can use. The id and time checks return false after filling *error with a 400, which the caller
// then sends; wall_param goes through time_param and adds a rule of its own. byte_range returns a
// status number instead, and split_path always succeeds, dropping empty pieces, so "/a//b/" gives
// "a" and "b".
bool split_path (const char *path, std::vector<std::string> *parts,
    Response *)
{
  /* libsoup hands the path over decoded and with its dot segments
   * resolved: the components are split here and never decoded again (a
   * second decoding would let "%252F" through as a slash). */
  parts->clear ();
  gchar **pieces = g_strsplit (path ? path : "", "/", -1);
  for (gchar **p = pieces; *p; p++)
    if (**p)
      parts->emplace_back (*p);
  g_strfreev (pieces);
  return true;
}

bool check_id (const char *what, const std::string &id, Response *error)
{
  GError *err = nullptr;
  // c_str () ends at the first NUL, so without this the id rule would judge only the text before
  // it.
  if (id.find ('\0') != std::string::npos) {
    *error = error_response (400, std::string ("bad ") + what);
    return false;
  }
  if (!cairn_check_id (what, id.c_str (), &err)) {
    vt::ErrorPtr own (err);
    *error = error_response (400, vt::error_text (err));
    return false;
  }
  return true;
}

std::string param (const Request &request, const char *name,
    const std::string &def)
{
  auto it = request.query.find (name);
  return it == request.query.end () ? def : it->second;
}

bool time_param (const Request &request, const char *name, vt::TimeArg *out,
    bool *present, Response *error)
{
  auto it = request.query.find (name);
  *present = it != request.query.end ();
  // Absent is no error: the result is true and *out is left alone, so callers must look at
  // *present before they use the time.
  if (!*present)
    return true;
  std::string why;
  if (it->second.empty () || !vt::parse_time (it->second.c_str (), out, &why)) {
    *error = error_response (400, std::string (name) + ": " +
        (why.empty () ? "empty time" : why));
    return false;
  }
  return true;
}

bool wall_param (const Request &request, const char *name, gint64 *unix_ns,
    bool *present, Response *error)
{
  vt::TimeArg t;
  if (!time_param (request, name, &t, present, error))
    return false;
  if (*present && t.kind != vt::TimeArg::kWall) {
    *error = error_response (400, std::string (name) +
        ": needs a wall-clock time (ISO 8601 with Z or an offset)");
    return false;
  }
  if (*present)
    *unix_ns = t.ns;
  return true;
}

guint byte_range (const std::string &header, guint64 length, guint64 *from,
    guint64 *to)
{
  *from = 0;
  *to = length;
  if (header.compare (0, 6, "bytes=") != 0)
    return 0;
  const std::string range = header.substr (6);
  if (range.find (',') != std::string::npos)
    return 0;
  const size_t dash = range.find ('-');
  if (dash == std::string::npos)
    return 0;
  const std::string a = range.substr (0, dash), b = range.substr (dash + 1);
  guint64 x = 0, y = 0;
  auto number = [] (const std::string &t, guint64 *v) {
    return !t.empty () && g_ascii_isdigit (t[0]) &&
        g_ascii_string_to_unsigned (t.c_str (), 10, 0, G_MAXUINT64, v, nullptr);
  };
  if (a.empty ()) {
    if (!number (b, &y))
      return 0;
    // A suffix of no bytes cannot be met. Otherwise, of 1000 bytes, "-200" gives [800, 1000) and
    // "-5000" the whole body.
    if (y == 0)
      return 416;
    *from = y >= length ? 0 : length - y;
    return 206;
  }
  if (!number (a, &x) || (!b.empty () && !number (b, &y)))
    return 0;
  if (!b.empty () && y < x)
    return 0;
  // The header's last byte is inclusive, *to is not: of 1000 bytes, "0-99" gives [0, 100) and
  // "900-2000" is cut to [900, 1000).
  if (x >= length)
    return 416;
  *from = x;
  *to = b.empty () ? length : std::min (y + 1, length);
  return 206;
}

}  // namespace web
