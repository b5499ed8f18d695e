/* Which cameras the user of a request may see (the rights file of
 * --access, read by the toolkit: tools/common/users.h).  A camera is a
 * recording's source as the index keeps it.  What the user may not see is
 * answered exactly as what is not there: the same 404 with the same text,
 * left out of every list, and no audit line, so that nobody learns which
 * other cameras exist. */
#pragma once

#include <string>

#include "server.h"

namespace web {

/* Whether user may see camera. */
bool may_see (const std::string &user, const std::string &camera);

/* Whether user sees every camera: nothing to check. */
bool sees_all (const std::string &user);

/* For a route under recordings/DISK/REC: true when the user may see the
 * recording (at once, without reading the index, for a user who sees every
 * camera); else false with the 404 of a recording that is not there (or
 * the index's own error).  Reads the index: call it in a job. */
bool check_recording (const std::string &user, const std::string &disk,
    const std::string &id, Response *error);

/* The 404 of a disk that is not there (libcairn's text). */
Response unknown_disk (const std::string &disk);

}  // namespace web
