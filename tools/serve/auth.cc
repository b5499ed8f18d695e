#include "auth.h"

#include <string>
#include <vector>

#include "options.h"
#include "refs.h"
#include "session_log.h"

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
    if (!ctx->token) {
      serve::log_line ("refused client=" + serve::peer_of (ctx->client) + " path=" +
          (ctx->uri && ctx->uri->abspath ? ctx->uri->abspath : "") +
          ": 401 Unauthorized");
      return FALSE;
    }
    return TRUE;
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

/* Checks an htdigest file (user:realm:MD5(user:realm:password) a line):
 * every line must carry this server's realm, or its hash could never
 * match. */
std::vector<std::string> split (const std::string &text, char sep)
{
  std::vector<std::string> parts;
  size_t pos = 0;
  for (;;) {
    size_t next = text.find (sep, pos);
    parts.push_back (text.substr (pos, next == std::string::npos ? next : next - pos));
    if (next == std::string::npos)
      return parts;
    pos = next + 1;
  }
}

bool check_users (const std::string &contents, std::string *why)
{
  int users = 0;
  for (const std::string &line : split (contents, '\n')) {
    if (line.empty ())
      continue;
    std::vector<std::string> f = split (line, ':');
    if (f.size () != 3 || f[0].empty () || f[2].size () != 32 || f[1] != kRealm) {
      *why = "each line must be user:" + std::string (kRealm) +
          ":MD5(user:" + kRealm + ":password) (htdigest format)";
      return false;
    }
    for (char c : f[2])
      if (!g_ascii_isxdigit (c)) {
        *why = "the hash is not hexadecimal";
        return false;
      }
    users++;
  }
  if (users == 0) {
    *why = "no users";
    return false;
  }
  return true;
}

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
  gchar *raw = nullptr;
  GError *read_error = nullptr;
  if (!g_file_get_contents (path, &raw, nullptr, &read_error)) {
    vt::ErrorPtr err (read_error);
    *why = "--users " + config.users + ": " + err->message;
    *exit_code = vt::exit_for_error (err.get ());
    return nullptr;
  }
  vt::GStr contents (raw);
  if (!check_users (contents.get (), why)) {
    *why = "--users " + config.users + ": " + *why;
    *exit_code = vt::kInvalid;
    return nullptr;
  }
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

}  // namespace serve
