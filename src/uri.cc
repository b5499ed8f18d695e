/* The element's URI handler:
 *
 *   vantrel://DISK/RECORDING        a recording on one disk
 *   vantrel:///RECORDING            a recording on any disk
 *   vantrel-file:///abs/path.mkv    one file; ?replays=N plays it N more times
 *
 * Ids are single path components, as the recording index takes them;
 * setting a URI sets the properties, reading it gives it back. */
#include "uri.h"

#include <string.h>

#include <memory>
#include <string>

#include "cairn.h"
#include "gstref.h"

using vantrel::GString_;
using vantrel::ErrorPtr;

namespace {

// Drops the reference that g_uri_parse returns, on whichever path the function leaves.
struct UriDeleter { void operator() (GUri *u) const { g_uri_unref (u); } };
using UriPtr = std::unique_ptr<GUri, UriDeleter>;

}  // namespace

#define URI_SCHEME_RECORDING "vantrel"
#define URI_SCHEME_FILE "vantrel-file"

static GstURIType
gst_vantrel_uri_get_type (GType type)
{
  (void) type;
  return GST_URI_SRC;
}

static const gchar *const *
gst_vantrel_uri_get_protocols (GType type)
{
  // Static because callers get the pointer itself, not a copy; the NULL ends the list.
  static const gchar *protocols[] = { URI_SCHEME_RECORDING, URI_SCHEME_FILE,
    NULL
  };
  (void) type;
  return protocols;
}

// Rebuilds the URI from the current properties as a new string that the caller frees. A location
// wins over a recording id, and with neither set the result is NULL.
static gchar *
gst_vantrel_uri_get_uri (GstURIHandler * handler)
{
  gchar *location = NULL, *recording_id = NULL, *disk_id = NULL;
  gint replays = 0;
  gboolean follow = FALSE;

  g_object_get (handler, "location", &location, "recording-id", &recording_id,
      "disk-id", &disk_id, "num-replays", &replays, "follow", &follow, NULL);
  // g_object_get hands out copies of strings; the wrappers take them over so that each return
  // frees them.
  GString_ loc (location), rec (recording_id), disk (disk_id);
  if (loc) {
    std::string query = replays ? "replays=" + std::to_string (replays) : "";
    return g_uri_join (G_URI_FLAGS_NONE, URI_SCHEME_FILE, NULL, "", -1,
        loc.get (), replays ? query.c_str () : NULL, NULL);
  }
  if (rec) {
    std::string path = std::string ("/") + rec.get ();
    // Without a disk the host is empty, which set_uri turns back into a NULL disk id.
    return g_uri_join (G_URI_FLAGS_NON_DNS, URI_SCHEME_RECORDING, NULL,
        disk ? disk.get () : "", -1, path.c_str (), follow ? "follow=1" : NULL,
        NULL);
  }
  return NULL;
}

/* An id as the recording index takes it: the one id rule of the index. */
static gboolean
is_plain_id (const gchar * what, const gchar * id)
{
  return id && cairn_check_id (what, id, NULL);
}

static gboolean
uri_error (GError ** error, const gchar * uri, const gchar * why)
{
  // The URI may hold any bytes while an error message must be UTF-8, so it is repaired first. The
  // temporary copy lives until g_set_error has formatted the message.
  g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_URI,
      "Invalid vantrel URI '%s': %s", GString_ (g_utf8_make_valid (uri, -1)).get (),
      why);
  return FALSE;
}

static gboolean
gst_vantrel_uri_set_uri (GstURIHandler * handler, const gchar * uri,
    GError ** error)
{
  GstElement *self = GST_ELEMENT (handler);
  GError *parse_error = NULL;
  GUri *parsed;
  gboolean ok = FALSE;
  GstState state;

  // The object lock guards the state field. It is released before the properties are set, since it
  // is not recursive.
  GST_OBJECT_LOCK (self);
  state = GST_STATE (self);
  GST_OBJECT_UNLOCK (self);
  if (state != GST_STATE_NULL) {
    g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_BAD_STATE,
        "The URI of a vantrel element can only be set in NULL");
    return FALSE;
  }

  // Parsing decodes percent escapes, so the checks below see an id as it will be used, with an
  // escaped slash already a slash. NON_DNS is given because the host is a disk id, not a network
  // name. The strings fetched below belong to the GUri and last only as long as owned does.
  UriPtr owned (g_uri_parse (uri, G_URI_FLAGS_NON_DNS, &parse_error));
  parsed = owned.get ();
  if (!parsed) {
    ErrorPtr why (parse_error);
    return uri_error (error, uri, parse_error->message);
  }

  const gchar *scheme = g_uri_get_scheme (parsed);
  const gchar *host = g_uri_get_host (parsed);
  const gchar *path = g_uri_get_path (parsed);
  const gchar *query = g_uri_get_query (parsed);

  // These parts have no property to go into and would be lost when the URI is read back. A port of
  // -1 means none was given.
  if (g_uri_get_userinfo (parsed) || g_uri_get_port (parsed) != -1 ||
      g_uri_get_fragment (parsed)) {
    uri_error (error, uri, "no user, port or fragment is allowed");
  } else if (g_ascii_strcasecmp (scheme, URI_SCHEME_RECORDING) == 0) {
    const gchar *recording = path[0] == '/' ? path + 1 : NULL;

    // The whole query must match, so follow=1&x=2 is refused. No query means FALSE, which also
    // resets an earlier follow.
    gboolean follow = query && (strcmp (query, "follow=1") == 0 ||
        strcmp (query, "follow=true") == 0);

    if (query && !follow && strcmp (query, "follow=0") != 0 &&
        strcmp (query, "follow=false") != 0)
      uri_error (error, uri, "the only query of a recording is follow=1 "
          "(or follow=0)");
    else if (!recording || !is_plain_id ("recording id", recording))
      uri_error (error, uri, "the path must be one recording id, as in "
          "vantrel://DISK/RECORDING or vantrel:///RECORDING");
    else if (host && *host && !is_plain_id ("disk id", host))
      uri_error (error, uri, "the host must be a disk id");
    else {
      // The location is cleared because get_uri looks at it first and would go on reporting the
      // old file.
      g_object_set (self, "location", NULL, "recording-id", recording,
          "disk-id", host && *host ? host : NULL, "follow", follow, NULL);
      ok = TRUE;
    }
  } else if (g_ascii_strcasecmp (scheme, URI_SCHEME_FILE) == 0) {
    // Stays 0 without a query, so a count from an earlier URI is reset.
    gint64 replays = 0;

    if (host && *host && g_ascii_strcasecmp (host, "localhost") != 0)
      uri_error (error, uri, "only local files can be played");
    else if (path[0] != '/')
      uri_error (error, uri, "the path must be absolute");
    else if (query && (!g_str_has_prefix (query, "replays=") ||
            !g_ascii_string_to_signed (query + strlen ("replays="), 10, 0, 256,
                &replays, NULL)))
      uri_error (error, uri, "the only query is replays=N, N from 0 to 256");
    else {
      // The cast matters: g_object_set takes variable arguments and reads a gint for this
      // property, not the 64-bit value.
      g_object_set (self, "location", path, "num-replays", (gint) replays,
          NULL);
      ok = TRUE;
    }
  } else {
    // A separate error code lets the caller tell a foreign scheme from a malformed URI.
    g_set_error (error, GST_URI_ERROR, GST_URI_ERROR_UNSUPPORTED_PROTOCOL,
        "Unsupported URI scheme '%s'", scheme);
  }
  return ok;
}

void
gst_vantrel_uri_handler_init (gpointer g_iface, gpointer data)
{
  GstURIHandlerInterface *iface = (GstURIHandlerInterface *) g_iface;

  (void) data;
  // These two take a GType instead of an instance, so GStreamer can ask for the schemes before any
  // element exists.
  iface->get_type = gst_vantrel_uri_get_type;
  iface->get_protocols = gst_vantrel_uri_get_protocols;
  iface->get_uri = gst_vantrel_uri_get_uri;
  iface->set_uri = gst_vantrel_uri_set_uri;
}

