/* Who may log in to the servers and which cameras each may see.
 *
 * The users file (--users) is an htdigest file, user:realm:MD5(user:realm:
 * password) a line, as htdigest writes it: only hashes, never passwords.
 *
 * The rights file (--access) is a file of its own, so that htdigest and
 * every other reader of the users file keep reading it as it is.  Each
 * line names one user and one camera, "user:camera" (the camera is
 * everything after the first colon, checked with the id rule); "user:*"
 * lets the user see every camera; blank lines and lines starting with '#'
 * are ignored.  Without a rights file every user sees every camera (one
 * camera, nothing to configure); with one, a user it does not name sees
 * none, so that a user added to the users file and forgotten here sees
 * nothing rather than everything.
 *
 * A camera is a recording's source as the index keeps it
 * (cairn_recording_entry_get_source: the disk id where it names none). */
#pragma once

#include <map>
#include <set>
#include <string>

namespace vt {

/* user → the lower-case hex MD5 of user:realm:password. */
using UserHashes = std::map<std::string, std::string>;

/* Parses an htdigest file's text: every line user:realm:32 hex digits
 * for this realm (a line of another realm could never log in), no user
 * twice, at least one user.  false with why, naming the line ("line 3:
 * …"). */
bool parse_users (const std::string &text, const char *realm, UserHashes *out,
    std::string *why);

/* Which cameras each user may see. */
class Access {
public:
  /* Everybody sees everything (no rights file). */
  Access () = default;

  /* Parses a rights file's text against the users who may log in: a line
   * without a colon, an empty user, a user not in users or a camera that
   * breaks the id rule is refused with its line number. */
  static bool parse (const std::string &text, const UserHashes &users, Access *out,
      std::string *why);

  /* Whether user may see camera. */
  bool allows (const std::string &user, const std::string &camera) const;

  /* Whether user sees every camera (no check needed). */
  bool sees_all (const std::string &user) const;

  /* Whether a rights file was read. */
  bool restricted () const { return restricted_; }

private:
  bool restricted_ = false;
  std::set<std::string> everything_;                 /* "user:*" */
  std::map<std::string, std::set<std::string>> cameras_;
};

/* Reads and parses a file for parse_users / Access::parse; false with why
 * ("--users FILE: line 3: …") and the exit code (3 not there, 4 not in the
 * file's form). */
bool read_users (const std::string &path, const char *realm, UserHashes *out,
    std::string *why, int *exit_code);
bool read_access (const std::string &path, const UserHashes &users, Access *out,
    std::string *why, int *exit_code);

}  // namespace vt
