/*
 * Loads the users file and the rights file and answers which cameras a user may see. read_users
 * and read_access fetch the whole text and hand it to parse_users and Access::parse, which stop at
 * the first bad line and name it. The users have to be read first, because Access::parse checks
 * names against them. Both parsers fill a local object and move it to out only at the end, so a
 * failure leaves the caller's old value in place.
 */
#include "users.h"

#include <cairn.h>

#include <vector>

#include "exit.h"
#include "gref.h"

namespace vt {

namespace {

/* The lines of a text, each without its line end ("\n" or "\r\n"). */
std::vector<std::string> lines_of (const std::string &text)
{
  std::vector<std::string> lines;
  size_t pos = 0;
  // Empty lines in the middle are kept so that index plus one is the line number in the file. A
  // final line end adds no extra line.
  while (pos < text.size ()) {
    size_t end = text.find ('\n', pos);
    if (end == std::string::npos)
      end = text.size ();
    std::string line = text.substr (pos, end - pos);
    if (!line.empty () && line.back () == '\r')
      line.pop_back ();
    lines.push_back (std::move (line));
    pos = end + 1;
  }
  return lines;
}

std::string at_line (size_t n, const std::string &what)
{
  return "line " + std::to_string (n) + ": " + what;
}

bool read_file (const std::string &option, const std::string &path, std::string *text,
    std::string *why, int *exit_code)
{
  gchar *raw = nullptr;
  gsize length = 0;
  GError *err = nullptr;
  if (!g_file_get_contents (path.c_str (), &raw, &length, &err)) {
    ErrorPtr own (err);
    *why = option + " " + path + ": " + err->message;
    *exit_code = exit_for_error (err);
    return false;
  }
  GStr own (raw);
  // The explicit length carries NUL bytes over, so that the parsers can find and refuse them.
  text->assign (raw, length);
  return true;
}

}  // namespace

bool parse_users (const std::string &text, const char *realm, UserHashes *out,
    std::string *why)
{
  const std::string form = std::string ("each line must be user:") + realm +
      ":MD5(user:" + realm + ":password) (htdigest format)";
  UserHashes users;
  const std::vector<std::string> lines = lines_of (text);
  for (size_t i = 0; i < lines.size (); i++) {
    const std::string &line = lines[i];
    // Only empty lines are skipped; one starting with '#' is parsed like any other here, unlike in
    // the rights file.
    if (line.empty ())
      continue;
    // Without this a NUL inside the user name would pass the checks below and become part of the
    // key.
    if (line.find ('\0') != std::string::npos) {
      *why = at_line (i + 1, "a NUL byte");
      return false;
    }
    const size_t a = line.find (':');
    const size_t b = a == std::string::npos ? a : line.find (':', a + 1);
    // Demands exactly two colons and a non-empty user. In "ann:cams:HASH" a is 3 and b is 8; a
    // third colon refuses the line.
    if (a == 0 || b == std::string::npos || line.find (':', b + 1) != std::string::npos) {
      *why = at_line (i + 1, form);
      return false;
    }
    const std::string user = line.substr (0, a), hash = line.substr (b + 1);
    if (line.substr (a + 1, b - a - 1) != realm) {
      *why = at_line (i + 1, "not the realm " + std::string (realm) + "; " + form);
      return false;
    }
    bool hex = hash.size () == 32;
    for (char c : hash)
      hex = hex && g_ascii_isxdigit (c);
    if (!hex) {
      *why = at_line (i + 1, "the hash is not 32 hexadecimal digits; " + form);
      return false;
    }
    if (users.count (user)) {
      *why = at_line (i + 1, "user '" + user + "' a second time");
      return false;
    }
    // Hashes in either letter case are accepted but stored in lower case, as UserHashes promises.
    users[user] = take_string (g_ascii_strdown (hash.c_str (), -1));
  }
  // Reached with an empty file or one of blank lines only.
  if (users.empty ()) {
    *why = "no users";
    return false;
  }
  *out = std::move (users);
  return true;
}

bool Access::parse (const std::string &text, const UserHashes &users, Access *out,
    std::string *why)
{
  Access access;
  // Set before any line is read, so that even an empty rights file restricts: then nobody sees a
  // camera.
  access.restricted_ = true;
  const std::vector<std::string> lines = lines_of (text);
  for (size_t i = 0; i < lines.size (); i++) {
    const std::string &line = lines[i];
    if (line.empty () || line[0] == '#')
      continue;
    // cairn_check_id gets a C string, which ends at the first NUL, while the set would store the
    // whole name.
    if (line.find ('\0') != std::string::npos) {
      *why = at_line (i + 1, "a NUL byte");
      return false;
    }
    const size_t colon = line.find (':');
    if (colon == std::string::npos || colon == 0) {
      *why = at_line (i + 1, "each line must be user:camera (or user:* for every camera)");
      return false;
    }
    const std::string user = line.substr (0, colon), camera = line.substr (colon + 1);
    if (!users.count (user)) {
      *why = at_line (i + 1, "user '" + user + "' is not in the users file");
      return false;
    }
    // Taken before the id check, so the star is not judged as a camera id. A user may have both a
    // star line and camera lines; sees_all then wins.
    if (camera == "*") {
      access.everything_.insert (user);
      continue;
    }
    GError *err = nullptr;
    if (!cairn_check_id ("camera", camera.c_str (), &err)) {
      ErrorPtr own (err);
      *why = at_line (i + 1, error_text (err));
      return false;
    }
    // A repeated line changes nothing, as the set holds each camera once.
    access.cameras_[user].insert (camera);
  }
  *out = std::move (access);
  return true;
}

bool Access::sees_all (const std::string &user) const
{
  // Without a rights file this is true for any name, even one not in the users file.
  return !restricted_ || everything_.count (user) > 0;
}

bool Access::allows (const std::string &user, const std::string &camera) const
{
  if (sees_all (user))
    return true;
  // Looked up with find, so that asking about an unnamed user gives false and adds no entry.
  auto it = cameras_.find (user);
  return it != cameras_.end () && it->second.count (camera) > 0;
}

bool read_users (const std::string &path, const char *realm, UserHashes *out,
    std::string *why, int *exit_code)
{
  std::string text;
  if (!read_file ("--users", path, &text, why, exit_code))
    return false;
  if (!parse_users (text, realm, out, why)) {
    *why = "--users " + path + ": " + *why;
    *exit_code = kInvalid;
    return false;
  }
  return true;
}

bool read_access (const std::string &path, const UserHashes &users, Access *out,
    std::string *why, int *exit_code)
{
  std::string text;
  if (!read_file ("--access", path, &text, why, exit_code))
    return false;
  if (!Access::parse (text, users, out, why)) {
    *why = "--access " + path + ": " + *why;
    *exit_code = kInvalid;
    return false;
  }
  return true;
}

}  // namespace vt
