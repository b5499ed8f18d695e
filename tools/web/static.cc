/* Files of the page's bundle, by name. */
#include "static.h"

#include <gio/gio.h>

#include "gref.h"

namespace web {

namespace {

// Serves the page's files out of the program's compiled-in resources. The name's suffix picks the
// content type, and a suffix not listed here gives null, which page_file answers with a 404 before
// any lookup.
const char *type_of (const std::string &name)
{
  if (g_str_has_suffix (name.c_str (), ".html")) return "text/html; charset=utf-8";
  if (g_str_has_suffix (name.c_str (), ".js") || g_str_has_suffix (name.c_str (), ".mjs"))
    return "text/javascript; charset=utf-8";
  if (g_str_has_suffix (name.c_str (), ".css")) return "text/css; charset=utf-8";
  if (g_str_has_suffix (name.c_str (), ".png")) return "image/png";
  if (g_str_has_suffix (name.c_str (), ".txt")) return "text/plain; charset=utf-8";
  return nullptr;
}

}  // namespace

Response page_file (const std::vector<std::string> &parts)
{
  // No component means the page itself; two or more give an empty name, which has no type and so
  // ends in the 404 below.
  const std::string name = parts.empty () ? "index.html" :
      parts.size () == 1 ? parts[0] : "";
  const char *type = type_of (name);
  if (!type || name.find ('/') != std::string::npos || name[0] == '.')
    return error_response (404, "no such file");
  const std::string path = "/vantrel/web/" + name;
  GBytes *bytes = g_resources_lookup_data (path.c_str (),
      G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (!bytes)
    return error_response (404, "no such file");
  gsize size = 0;
  const char *data = static_cast<const char *> (g_bytes_get_data (bytes, &size));
  Response r;
  r.type = type;
  // The body takes its own copy, so the GBytes can be released before the response is sent.
  r.body.assign (data, size);
  r.headers.emplace_back ("Cache-Control", "no-cache");
  g_bytes_unref (bytes);
  return r;
}

}  // namespace web
