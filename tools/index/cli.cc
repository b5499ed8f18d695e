/* cairn-index's shared parts (see cli.h). */

#include "cli.h"

#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "probe.h"
#include "timefmt.h"

namespace cairn_index {

// Gives the commands their shared steps: checking options, making times and library text
// printable, opening a writer, and ending the process when a library call fails. Options go
// through require or wall_time first, and both leave through vt::usage_error on bad input, so
// callers need no check of their own. A failed call hands its GError to fail_with, which takes
// ownership and does not return.
[[noreturn]] void
fail_with (GError *raw, Kind kind, const char *block_file)
{
  vt::ErrorPtr err (raw);
  /* The library quotes a block's file as given: a URI's password is taken
   * out of its text. */
  std::string text = err->message;
  if (block_file && *block_file) {
    std::string shown = vt::shown_block (block_file);
    // The search resumes after the inserted text, so a shown form that still contains block_file
    // is not replaced again without end.
    for (size_t at = text.find (block_file); at != std::string::npos;
        at = text.find (block_file, at + shown.size ()))
      text.replace (at, strlen (block_file), shown);
  }
  int code = vt::exit_for_error (err.get ());
  // These two codes override vt::exit_for_error: a taken name is kCannotWrite whatever the kind,
  // while an I/O error depends on it.
  if (err->domain == CAIRN_ERROR && err->code == CAIRN_ERROR_EXISTS)
    code = vt::kCannotWrite;
  else if (err->domain == CAIRN_ERROR && err->code == CAIRN_ERROR_IO)
    code = kind == Kind::kWrite ? vt::kCannotWrite : vt::kInvalid;
  vt::fail (code, "%s", text.c_str ());
}

const char *
require (const char *option, const vt::GStr &value)
{
  // Only an option left out is refused; an empty value passes through to the caller.
  if (!value.get ())
    vt::usage_error ("%s is required", option);
  return value.get ();
}

/* A wall-clock time of an option (no zone: UTC). */
CairnTime
wall_time (const char *option, const vt::GStr &text)
{
  require (option, text);
  vt::TimeArg t;
  std::string why;
  if (!vt::parse_time (text.get (), &t, &why))
    vt::usage_error ("%s: %s", option, why.c_str ());
  if (t.kind != vt::TimeArg::kWall)
    vt::usage_error ("%s: '%s' is an offset; an ISO 8601 time is needed "
        "here", option, text.get ());
  return cairn_time_from_unix_ns (t.ns);
}

std::string
text_of (const CairnTime &t)
{
  char *s = cairn_time_format_iso8601 (&t);
  std::string out = s ? s : "?";
  g_free (s);
  return out;
}

/* Text that may not be UTF-8 (a reason, a message), printable. */
std::string
shown (const char *text)
{
  char *valid = g_utf8_make_valid (text, -1);
  std::string out = valid;
  g_free (valid);
  return out;
}

void
print_info (const CairnRecordingInfo &info)
{
  // A damaged recording gets the short line, and its times and counts are not read.
  if (info.error) {
    printf ("%s %s invalid: %s\n", info.disk_id, info.recording_id,
        shown (info.error->message).c_str ());
    return;
  }
  printf ("%s %s %s %s %" G_GUINT64_FORMAT " %s %s\n", info.disk_id,
      info.recording_id, text_of (info.start).c_str (),
      text_of (info.stop).c_str (), info.n_blocks,
      info.stopped ? "stopped" : "recording",
      info.source ? info.source : info.disk_id);
}

WriterPtr
open_writer (const Args &a, const CairnTime *start)
{
  GError *err = nullptr;
  WriterPtr w (cairn_recording_writer_new_with_source (require ("--disk",
              a.disk), require ("--recording", a.recording), start,
          a.source.get (), &err));
  if (!w)
    fail_with (err, Kind::kWrite);
  return w;
}

}  // namespace cairn_index
