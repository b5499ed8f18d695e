/* Digest authentication from an htdigest file; loopback otherwise. */
#include "auth.h"

#include <map>

#include "gref.h"

namespace web {

namespace {

/* user → the hex MD5 of user:realm:password, read once at start. */
vt::UserHashes users;
// Null until require_users has run. The functions below take it as the sign of whether
// authentication is in force.
SoupAuthDomain *domain = nullptr;

char *digest_for (SoupAuthDomain *, SoupServerMessage *, const char *username,
    gpointer)
{
  // An unknown user gets null, which libsoup treats as a failed login; a known one gets a fresh
  // copy, which libsoup frees.
  auto it = users.find (username ? username : "");
  return it == users.end () ? nullptr : g_strdup (it->second.c_str ());
}

}  // namespace

void require_users (SoupServer *server, const vt::UserHashes &hashes)
{
  // Filled before the domain is added, so the callback finds the users from the first request.
  users = hashes;
  // The realm is part of each stored hash, so changing kRealm would invalidate every entry.
  domain = soup_auth_domain_digest_new ("realm", kRealm, nullptr);
  soup_auth_domain_add_path (domain, "/");
  soup_auth_domain_digest_set_auth_callback (domain, digest_for, nullptr, nullptr);
  soup_server_add_auth_domain (server, domain);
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
