/* Access rights: the user's cameras, checked where recordings are named. */
#include "rights.h"

#include <cairn.h>

#include "index.h"

namespace web {

// Answers from the configured rights whether a user may see a camera, and applies that to a
// recording by opening its index entry and testing the entry's source.
bool may_see (const std::string &user, const std::string &camera)
{
  return config ().rights.allows (user, camera);
}

bool sees_all (const std::string &user)
{
  return config ().rights.sees_all (user);
}

bool check_recording (const std::string &user, const std::string &disk,
    const std::string &id, Response *error)
{
  if (sees_all (user))
    return true;
  GError *err = nullptr;
  vt::EntryPtr entry (vt::open_recording (id.c_str (), disk.c_str (), &err));
  if (entry && may_see (user, vt::take_string (
          cairn_recording_entry_get_source (entry.get ()))))
    return true;
  // The entry opened but its camera is not allowed: err is still null here, so it is given the
  // unknown-recording error and takes the same path as a failed open.
  if (entry)
    vt::set_unknown_recording (&err, id.c_str (), disk.c_str ());
  vt::ErrorPtr own (err);
  *error = error_response (g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND) ?
      404 : 500, vt::error_text (err));
  return false;
}

Response unknown_disk (const std::string &disk)
{
  return error_response (404, "No disk '" + disk + "' under " + vt::cairn_root ());
}

}  // namespace web
