/* Request checks: decoding, the id rule and times, in one place. */
#include "request.h"

#include <cairn.h>

#include "gref.h"

namespace web {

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

}  // namespace web
