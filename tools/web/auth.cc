/* Digest authentication from an htdigest file; loopback otherwise. */
#include "auth.h"

#include <map>
#include <string.h>

#include "gref.h"

namespace web {

namespace {

/* user → the hex MD5 of user:realm:password, read once at start. */
std::map<std::string, std::string> users;
SoupAuthDomain *domain = nullptr;

char *digest_for (SoupAuthDomain *, SoupServerMessage *, const char *username,
    gpointer)
{
  auto it = users.find (username ? username : "");
  return it == users.end () ? nullptr : g_strdup (it->second.c_str ());
}

}  // namespace

bool require_users (SoupServer *server, const std::string &path, std::string *why)
{
  gchar *contents = nullptr;
  GError *err = nullptr;
  if (!g_file_get_contents (path.c_str (), &contents, nullptr, &err)) {
    vt::ErrorPtr own (err);
    *why = vt::error_text (err);
    return false;
  }
  vt::GStr own (contents);
  gchar **lines = g_strsplit (contents, "\n", -1);
  bool ok = true;
  for (gchar **l = lines; *l && ok; l++) {
    g_strchomp (*l);
    if (!**l)
      continue;
    gchar **f = g_strsplit (*l, ":", -1);
    ok = g_strv_length (f) == 3 && *f[0] && g_str_equal (f[1], kRealm) &&
        strlen (f[2]) == 32;
    for (const char *c = ok ? f[2] : ""; ok && *c; c++)
      ok = g_ascii_isxdigit (*c);
    if (ok)
      users[f[0]] = vt::take_string (g_ascii_strdown (f[2], -1));
    else
      *why = std::string ("each line must be user:") + kRealm + ":MD5(user:" +
          kRealm + ":password) (htdigest format)";
    g_strfreev (f);
  }
  g_strfreev (lines);
  if (ok && users.empty ()) {
    *why = "no users";
    ok = false;
  }
  if (!ok)
    return false;
  domain = soup_auth_domain_digest_new ("realm", kRealm, nullptr);
  soup_auth_domain_add_path (domain, "/");
  soup_auth_domain_digest_set_auth_callback (domain, digest_for, nullptr, nullptr);
  soup_server_add_auth_domain (server, domain);
  return true;
}

bool peer_allowed (SoupServerMessage *msg)
{
  if (domain)
    return true;
  GSocketAddress *remote = soup_server_message_get_remote_address (msg);
  if (!remote || !G_IS_INET_SOCKET_ADDRESS (remote))
    return false;
  GInetAddress *ia = g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (remote));
  return g_inet_address_get_is_loopback (ia);
}

std::string user_of (SoupServerMessage *msg)
{
  if (!domain)
    return "-";
  vt::GStr user (soup_auth_domain_accepts (domain, msg));
  return user ? user.get () : "-";
}

}  // namespace web
