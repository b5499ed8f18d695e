/* Who may ask: without --users only loopback clients; with it, HTTP digest
 * authentication (libsoup's SoupAuthDomainDigest) against an htdigest file
 * of hashes, user:vantrel:MD5(user:vantrel:password) a line.  No password
 * is built in and none is ever stored or logged. */
#pragma once

#include <libsoup/soup.h>

#include <string>

#include "users.h"

namespace web {

constexpr const char *kRealm = "vantrel";

/* Puts a digest domain over every path of the server for these users (the
 * users file, read by the toolkit). */
void require_users (SoupServer *server, const vt::UserHashes &users);

/* Whether the peer may be served without authentication: true with --users
 * (the domain decides), else only for a loopback peer. */
bool peer_allowed (SoupServerMessage *msg);

/* The authenticated user of msg, or "-". */
std::string user_of (SoupServerMessage *msg);

}  // namespace web
