/*
 * Turns a request's URL into a Target, and a Target into its index entry or first block file.
 * parse_target splits the path, drops a stream control if allowed, checks each id and then sets
 * the floor and follow flags. lookup and first_block_file branch on the floor flag first, since
 * the floor has no index entry.
 */
#include "target.h"

#include <vector>

#include "options.h"

namespace serve {

namespace {

std::string str_or_empty (const gchar *s)
{
  return s ? s : "";
}

/* One decoded path component, or "" when it is not an id: an escaped NUL
 * does not decode, and the id rule refuses the rest. */
std::string id_of (const std::string &raw)
{
  vt::GStr dec (g_uri_unescape_string (raw.c_str (), nullptr));
  if (!dec || !cairn_check_id ("id", dec.get (), nullptr))
    return "";
  return dec.get ();
}

bool is_control (const std::string &comp)
{
  // At least one digit must follow: "stream=0" is a control part, "stream=" and "stream=1a" stay
  // ordinary components.
  if (comp.compare (0, 7, "stream=") != 0 || comp.size () == 7)
    return false;
  for (size_t i = 7; i < comp.size (); i++)
    if (!g_ascii_isdigit (comp[i]))
      return false;
  return true;
}

/* The query without a control part that a client may have appended to it. */
std::string query_of (const GstRTSPUrl *url)
{
  std::string q = str_or_empty (url->query);
  size_t slash = q.find ('/');
  return slash == std::string::npos ? q : q.substr (0, slash);
}

}  // namespace

bool query_follow (const GstRTSPUrl *url)
{
  std::string q = query_of (url);
  size_t pos = 0;
  // With <= the last part is handled too: there next becomes q.size () and pos ends one past it.
  while (pos <= q.size ()) {
    size_t next = q.find ('&', pos);
    if (next == std::string::npos)
      next = q.size ();
    std::string part = q.substr (pos, next - pos);
    if (part == "follow=1" || part == "follow=true")
      return true;
    pos = next + 1;
  }
  return false;
}

bool parse_target (const GstRTSPUrl *url, bool allow_control, Target *out)
{
  std::string path = str_or_empty (url->abspath);
  std::vector<std::string> raw;
  size_t pos = 0;
  while (pos <= path.size ()) {
    size_t next = path.find ('/', pos);
    if (next == std::string::npos)
      next = path.size ();
    // Empty components are skipped, so "//disk/rec/" still gives two.
    if (next > pos)
      raw.push_back (path.substr (pos, next - pos));
    pos = next + 1;
  }
  // Must precede the count check: "/disk/rec/stream=0" has three components until the control is
  // dropped.
  if (allow_control && !raw.empty () && is_control (raw.back ()))
    raw.pop_back ();
  if (raw.empty () || raw.size () > 2)
    return false;
  std::vector<std::string> ids;
  for (const auto &r : raw) {
    std::string id = id_of (r);
    if (id.empty ())
      return false;
    ids.push_back (id);
  }
  Target t;
  t.recording = ids.back ();
  t.disk = ids.size () == 2 ? ids[0] : "";
  t.floor = !config.floor_file.empty () && raw.size () == 1 && raw[0] == "floor";
  t.follow = !t.floor && query_follow (url);
  // Built from the undecoded components, so escapes stay as sent, while the control part and extra
  // slashes are gone.
  for (const auto &r : raw)
    t.mount += "/" + r;
  *out = t;
  return true;
}

std::string path_with_control (const GstRTSPUrl *url)
{
  std::string path = url->abspath && url->abspath[0] ? url->abspath : "/";
  std::string q = str_or_empty (url->query);
  size_t slash = q.find ('/');
  if (slash != std::string::npos)
    path += q.substr (slash);
  return path;
}

vt::EntryPtr lookup (const Target &t, GError **error)
{
  if (t.floor)
    return nullptr;
  return vt::open_recording (t.recording.c_str (),
      t.disk.empty () ? nullptr : t.disk.c_str (), error);
}

std::string first_block_file (const Target &t, CairnRecordingEntry *entry)
{
  if (t.floor)
    return config.floor_file;
  vt::BlockRef first;
  // A null entry gives an empty path, as does a recording without a block at offset 0.
  return entry && vt::block_at_offset (entry, 0, &first) ? first.path : "";
}

}  // namespace serve
