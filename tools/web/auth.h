/* Who may ask: without --users only loopback clients; with it, HTTP digest
 * authentication (libsoup's SoupAuthDomainDigest) against an htdigest file
 * of hashes, user:vantrel:MD5(user:vantrel:password) a line.  No password
 * is built in and none is ever stored or logged. */
#pragma once

#include <libsoup/soup.h>

#include <string>

namespace web {

constexpr const char *kRealm = "vantrel";

/* Reads the users file and puts a digest domain over every path of the
 * server.  false with why for a file that is missing, empty or not in
 * htdigest form. */
bool require_users (SoupServer *server, const std::string &path, std::string *why);

/* Whether the peer may be served without authentication: true with --users
 * (the domain decides), else only for a loopback peer. */
bool peer_allowed (SoupServerMessage *msg);

/* The authenticated user of msg, or "-". */
std::string user_of (SoupServerMessage *msg);

}  // namespace web
