#include "auth.h"

#include <string>

#include "options.h"
#include "refs.h"
#include "request.h"
#include "session_log.h"
#include "target.h"
#include "users.h"

G_BEGIN_DECLS
#define VT_TYPE_AUTH (vt_auth_get_type ())
G_DECLARE_FINAL_TYPE (VtAuth, vt_auth, VT, AUTH, GstRTSPAuth)
G_END_DECLS

struct _VtAuth {
  GstRTSPAuth parent;
  gboolean users;
};
G_DEFINE_TYPE (VtAuth, vt_auth, GST_TYPE_RTSP_AUTH)

static bool
is_loopback (GstRTSPConnection *conn)
{
  GSocket *sock = conn ? gst_rtsp_connection_get_read_socket (conn) : nullptr;
  if (!sock)
    return false;
  auto addr = vt::Ref<GSocketAddress>::adopt (g_socket_get_remote_address (sock, nullptr));
  if (!addr || !G_IS_INET_SOCKET_ADDRESS (addr.get ()))
    return false;
  GInetAddress *ia = g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (addr.get ()));
  return g_inet_address_get_is_loopback (ia);
}

/* The Digest credentials of a request's Authorization header. */
static int
digest_credentials (GstRTSPMessage *request)
{
  GstRTSPAuthCredential **creds = gst_rtsp_message_parse_auth_credentials (request,
      GST_RTSP_HDR_AUTHORIZATION);
  int n = 0;
  for (GstRTSPAuthCredential **c = creds; c && *c; c++)
    n += (*c)->scheme == GST_RTSP_AUTH_DIGEST;
  if (creds)
    gst_rtsp_auth_credentials_free (creds);
  return n;
}

/* 401 with a fresh challenge, as the library answers a failed login. */
static void
send_unauthorized (GstRTSPAuth *auth, GstRTSPContext *ctx)
{
  gst_rtsp_message_init_response (ctx->response, GST_RTSP_STS_UNAUTHORIZED,
      gst_rtsp_status_as_text (GST_RTSP_STS_UNAUTHORIZED), ctx->request);
  GST_RTSP_AUTH_GET_CLASS (auth)->generate_authenticate_header (auth, ctx);
  gst_rtsp_client_send_message (ctx->client, ctx->session, ctx->response);
}

static gboolean
vt_auth_check (GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
  VtAuth *self = VT_AUTH (auth);
  GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS (vt_auth_parent_class);
  if (g_str_equal (check, GST_RTSP_AUTH_CHECK_CONNECT)) {
    if (!self->users && !is_loopback (ctx->conn)) {
      const gchar *ip = gst_rtsp_connection_get_ip (ctx->conn);
      serve::log_line (std::string ("refused connection from ") + (ip ? ip : "?") +
          ": only loopback clients without --users");
      return FALSE;
    }
    return parent->check (auth, ctx, check);
  }
  if (g_str_equal (check, GST_RTSP_AUTH_CHECK_URL) && self->users) {
    /* The library authenticates only when a factory is looked up, after
     * the path checks; every request is authenticated here first.  The
     * client-settings check authenticates (and answers 401 with the
     * challenge when that fails); its own verdict is not used. */
    if (!ctx->token)
      parent->check (auth, ctx, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS);
    /* The rights are the user's whose name the request's one digest
     * credential gives (the library, which validated it, does not say
     * which of several it took; a stale credential of another user beside
     * a valid one of one's own must not lend its rights). */
    const bool several = ctx->token && digest_credentials (ctx->request) > 1;
    if (several)
      send_unauthorized (auth, ctx);
    if (!ctx->token || several) {
      serve::log_line ("refused client=" + serve::peer_of (ctx->client) + " path=" +
          (ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "") +
          ": 401 Unauthorized" + (several ? " (more than one digest credential)" : ""));
      return FALSE;
    }
    return TRUE;
  }
  /* A SETUP outside a session finds its media (and builds its pipeline)
   * before the request's own checks run: a recording whose camera the user
   * may not see is refused here first, with the library's answer for a
   * path it does not serve. */
  if (g_str_equal (check, GST_RTSP_AUTH_CHECK_MEDIA_FACTORY_ACCESS) && self->users &&
      !serve::may_see_target (ctx->uri)) {
    serve::log_line ("refused client=" + serve::peer_of (ctx->client) + " path=" +
        (ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "") + ": " +
        serve::status_text (GST_RTSP_STS_NOT_FOUND));
    gst_rtsp_message_init_response (ctx->response, GST_RTSP_STS_NOT_FOUND,
        gst_rtsp_status_as_text (GST_RTSP_STS_NOT_FOUND), ctx->request);
    gst_rtsp_client_send_message (ctx->client, ctx->session, ctx->response);
    return FALSE;
  }
  return parent->check (auth, ctx, check);
}

static void vt_auth_init (VtAuth *) {}
static void vt_auth_class_init (VtAuthClass *klass)
{
  GST_RTSP_AUTH_CLASS (klass)->check = vt_auth_check;
}

namespace serve {

namespace {

/* The cameras each user may see (--access); everybody sees everything
 * without it.  Set once by make_auth, read-only after. */
vt::Access rights;

/* The certificate and key of --tls-cert/--tls-key on auth. */
bool set_tls (GstRTSPAuth *auth, std::string *why, int *exit_code)
{
  for (const std::string *f : { &config.tls_cert, &config.tls_key })
    if (!g_file_test (f->c_str (), G_FILE_TEST_IS_REGULAR)) {
      *why = (f == &config.tls_cert ? "--tls-cert " : "--tls-key ") + *f +
          ": no such file";
      *exit_code = vt::kNotFound;
      return false;
    }
  GError *raw = nullptr;
  auto cert = vt::Ref<GTlsCertificate>::adopt (g_tls_certificate_new_from_files (
          config.tls_cert.c_str (), config.tls_key.c_str (), &raw));
  if (!cert) {
    vt::ErrorPtr err (raw);
    /* GIO's message names what is wrong, never the key's contents */
    *why = "--tls-cert " + config.tls_cert + " / --tls-key " + config.tls_key + ": " +
        (err ? err->message : "cannot be used");
    *exit_code = vt::kInvalid;
    return false;
  }
  gst_rtsp_auth_set_tls_certificate (auth, cert.get ());
  return true;
}

}  // namespace

GstRTSPAuth *make_auth (std::string *why, int *exit_code)
{
  auto auth = vt::Ref<GstRTSPAuth>::adopt (GST_RTSP_AUTH (g_object_new (VT_TYPE_AUTH, nullptr)));
  if (!config.tls_cert.empty () && !set_tls (auth.get (), why, exit_code))
    return nullptr;
  auto token = vt::Ref<GstRTSPToken>::adopt (gst_rtsp_token_new (
          GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE, G_TYPE_STRING, kRole, nullptr));
  if (config.users.empty ()) {
    gst_rtsp_auth_set_default_token (auth.get (), token.get ());
    return auth.release ();
  }
  const char *path = config.users.c_str ();
  vt::UserHashes users;
  if (!vt::read_users (config.users, kRealm, &users, why, exit_code) ||
      (!config.access.empty () &&
          !vt::read_access (config.access, users, &rights, why, exit_code)))
    return nullptr;
  VT_AUTH (auth.get ())->users = TRUE;
  gst_rtsp_auth_set_realm (auth.get (), kRealm);
  gst_rtsp_auth_set_supported_methods (auth.get (), GST_RTSP_AUTH_DIGEST);
  if (!gst_rtsp_auth_parse_htdigest (auth.get (), path, token.get ())) {
    *why = "--users " + config.users + ": cannot be read";
    *exit_code = vt::kInvalid;
    return nullptr;
  }
  return auth.release ();
}

std::string current_user ()
{
  GstRTSPContext *ctx = gst_rtsp_context_get_current ();
  if (config.users.empty () || !ctx || !ctx->request)
    return "";
  GstRTSPAuthCredential **creds = gst_rtsp_message_parse_auth_credentials (ctx->request,
      GST_RTSP_HDR_AUTHORIZATION);
  std::string user;
  for (GstRTSPAuthCredential **c = creds; c && *c && user.empty (); c++) {
    if ((*c)->scheme != GST_RTSP_AUTH_DIGEST)
      continue;
    /* the first username, as the library reads it */
    for (GstRTSPAuthParam **p = (*c)->params; p && *p; p++)
      if (g_str_equal ((*p)->name, "username") && (*p)->value) {
        user = (*p)->value;
        break;
      }
  }
  if (creds)
    gst_rtsp_auth_credentials_free (creds);
  return user;
}

bool may_see_target (const GstRTSPUrl *url)
{
  Target t;
  if (!url || !parse_target (url, true, &t) || t.floor)
    return true;      /* not a recording: the request's own checks answer */
  vt::EntryPtr entry = lookup (t);
  return !entry || may_see (entry.get ());
}

bool may_see (CairnRecordingEntry *entry)
{
  if (rights.sees_all (current_user ()))
    return true;
  vt::GStr camera (cairn_recording_entry_get_source (entry));
  return camera && rights.allows (current_user (), camera.get ());
}

}  // namespace serve
