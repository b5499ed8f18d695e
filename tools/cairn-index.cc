/* cairn-index: reads and writes recording indexes through libcairn, for
 * scripts and recorders of other makes.
 *
 *   cairn-index create    --disk D --recording R --start T
 *   cairn-index add-block --disk D --recording R --block ID --start T
 *                         --stop T --file PREFIX
 *   cairn-index stop      --disk D --recording R [--reason TEXT]
 *   cairn-index list      [--disk D]
 *   cairn-index show      --disk D --recording R
 *   cairn-index find      --time T [--disk D]
 *   cairn-index import    --disk D --recording R FILE.ini
 *
 * Every write is one library call, so one transaction: a script killed
 * between two commands leaves a consistent index.  The output is one line
 * per record, fields separated by single spaces, times in UTC with
 * microseconds; the exit code is the tools' one table (see --help).
 */

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "timefmt.h"

namespace {

const char kUsage[] =
    "Usage: cairn-index [--root DIR] COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  create    --disk D --recording R --start T\n"
    "            make a new recording with no block yet\n"
    "  add-block --disk D --recording R --block ID --start T --stop T --file PREFIX\n"
    "            append a block (its file is PREFIX.mkv, relative to the\n"
    "            recording directory)\n"
    "  stop      --disk D --recording R [--reason TEXT]\n"
    "            mark the recording stopped; players following it end\n"
    "  list      [--disk D]\n"
    "            one line per recording: DISK RECORDING START STOP BLOCKS\n"
    "            stopped|recording (or DISK RECORDING invalid: WHY)\n"
    "  show      --disk D --recording R\n"
    "            the recording line, then one line per block:\n"
    "            ID START STOP PATH-PREFIX\n"
    "  find      --time T [--disk D]\n"
    "            the recordings holding T:\n"
    "            DISK RECORDING BLOCK START STOP OFFSET (H:MM:SS.mmm into it)\n"
    "  import    --disk D --recording R FILE.ini\n"
    "            make a recording's database from a recording.ini (the\n"
    "            recording's own, or one for blocks already in place)\n"
    "\n"
    "Times are ISO 8601, e.g. 2011-03-13T07:06:40.000000Z; a time without a\n"
    "zone is UTC.  Output times are UTC with microseconds.  Ids are one path\n"
    "component of valid UTF-8 (1 to 255 bytes, no control characters, no '/'\n"
    "or '\\', not '.' or '..').  The root of the recordings is --root, else\n"
    "$CAIRN_ROOT, else /var/lib/cairn/recordings.\n"
    "\n";

struct Args {
  vt::GStr root, disk, recording, block, start, stop, file, reason, time;
  char **rest = nullptr;
  ~Args () { g_strfreev (rest); }
};

/* Whether a command writes: a failed write (I/O, or a name taken) is
 * "cannot write", a failed read of an index is damaged input. */
enum class Kind { kRead, kWrite };

[[noreturn]] void
fail_with (GError *raw, Kind kind)
{
  vt::ErrorPtr err (raw);
  int code = vt::exit_for_error (err.get ());
  if (err->domain == CAIRN_ERROR && err->code == CAIRN_ERROR_EXISTS)
    code = vt::kCannotWrite;
  else if (err->domain == CAIRN_ERROR && err->code == CAIRN_ERROR_IO)
    code = kind == Kind::kWrite ? vt::kCannotWrite : vt::kInvalid;
  vt::fail (code, "%s", err->message);
}

const char *
require (const char *option, const vt::GStr &value)
{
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
  if (info.error) {
    printf ("%s %s invalid: %s\n", info.disk_id, info.recording_id,
        shown (info.error->message).c_str ());
    return;
  }
  printf ("%s %s %s %s %" G_GUINT64_FORMAT " %s\n", info.disk_id,
      info.recording_id, text_of (info.start).c_str (),
      text_of (info.stop).c_str (), info.n_blocks,
      info.stopped ? "stopped" : "recording");
}

struct WriterFree {
  void operator() (CairnRecordingWriter *w) const
  {
    cairn_recording_writer_free (w);
  }
};
using WriterPtr = std::unique_ptr<CairnRecordingWriter, WriterFree>;

struct PtrArrayUnref {
  void operator() (GPtrArray *a) const { g_ptr_array_unref (a); }
};
using ArrayPtr = std::unique_ptr<GPtrArray, PtrArrayUnref>;

WriterPtr
open_writer (const Args &a, const CairnTime *start)
{
  GError *err = nullptr;
  WriterPtr w (cairn_recording_writer_new (require ("--disk", a.disk),
          require ("--recording", a.recording), start, &err));
  if (!w)
    fail_with (err, Kind::kWrite);
  return w;
}

int
cmd_create (const Args &a)
{
  CairnTime start = wall_time ("--start", a.start);
  require ("--disk", a.disk);
  require ("--recording", a.recording);
  open_writer (a, &start);
  return vt::kDone;
}

int
cmd_add_block (const Args &a)
{
  require ("--disk", a.disk);
  require ("--recording", a.recording);
  require ("--block", a.block);
  CairnTime start = wall_time ("--start", a.start);
  CairnTime stop = wall_time ("--stop", a.stop);
  require ("--file", a.file);
  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_add_block (w.get (), a.block.get (), &start,
          &stop, a.file.get (), &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

int
cmd_stop (const Args &a)
{
  WriterPtr w = open_writer (a, nullptr);
  GError *err = nullptr;
  if (!cairn_recording_writer_stop (w.get (), a.reason.get (), &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

int
cmd_list (const Args &a)
{
  GError *err = nullptr;
  ArrayPtr list (cairn_list_recordings (a.disk.get (), &err));
  if (!list)
    fail_with (err, Kind::kRead);
  for (guint i = 0; i < list->len; i++)
    print_info (*static_cast<CairnRecordingInfo *> (
            g_ptr_array_index (list.get (), i)));
  return vt::kDone;
}

/* The summary line, then the blocks; nothing is printed when a read of the
 * index fails on the way (damage is an error, not a shorter list). */
int
cmd_show (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  GError *err = nullptr;
  vt::EntryPtr entry (cairn_open_recording (rec, disk, &err));
  if (!entry)
    fail_with (err, Kind::kRead);

  CairnRecordingInfo info = {};
  info.disk_id = const_cast<char *> (disk);
  info.recording_id = const_cast<char *> (rec);
  info.start = { entry->start_sec, entry->start_usec };
  cairn_recording_entry_get_stop (entry.get (), &info.stop);
  info.stopped = cairn_recording_entry_is_stopped (entry.get ());

  std::string blocks;
  vt::IterPtr iter (entry.get (),
      cairn_recording_block_iter_new_by_relative_time (entry.get (), 0));
  while (iter) {
    vt::GStr id (cairn_recording_block_iter_block_id (entry.get (),
            iter.get (), nullptr));
    if (!id.get ())
      break;
    CairnTime start, stop;
    cairn_get_recording_block_times (entry.get (), id.get (), &start, &stop);
    vt::GStr prefix (cairn_get_recording_block_filename (entry.get (),
            id.get ()));
    blocks += std::string (id.get ()) + " " + text_of (start) + " " +
        text_of (stop) + " " + (prefix.get () ? prefix.get () : "?") + "\n";
    info.n_blocks++;
    if (!cairn_recording_block_iter_next (entry.get (), iter.get ()))
      break;
  }
  if (cairn_recording_entry_get_failure (entry.get (), &err))
    fail_with (err, Kind::kRead);

  print_info (info);
  fputs (blocks.c_str (), stdout);
  return vt::kDone;
}

int
cmd_find (const Args &a)
{
  CairnTime t = wall_time ("--time", a.time);
  GError *err = nullptr;
  ArrayPtr found (cairn_find_recordings_at (&t, a.disk.get (), &err));
  if (!found)
    fail_with (err, Kind::kRead);
  if (found->len == 0)
    vt::fail (vt::kNotFound, "no recording holds %s", text_of (t).c_str ());
  gint64 t_ns = cairn_time_to_unix_ns (&t);
  int code = vt::kDone;
  for (guint i = 0; i < found->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (
        g_ptr_array_index (found.get (), i));
    if (info->error) {
      /* Damage is an error, even when other recordings answer. */
      vt::warn ("%s %s: %s", info->disk_id, info->recording_id,
          shown (info->error->message).c_str ());
      code = vt::kInvalid;
      continue;
    }
    GstClockTime offset = t_ns - cairn_time_to_unix_ns (&info->start);
    printf ("%s %s %s %s %s %s\n", info->disk_id, info->recording_id,
        info->block_id, text_of (info->start).c_str (),
        text_of (info->stop).c_str (), vt::format_offset (offset).c_str ());
  }
  return code;
}

int
cmd_import (const Args &a, const char *file)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  if (!file)
    vt::usage_error ("FILE.ini is required");
  if (!g_file_test (file, G_FILE_TEST_EXISTS))
    vt::fail (vt::kNotFound, "Cannot read %s: no such file", file);
  GError *err = nullptr;
  if (!cairn_import_recording (disk, rec, file, &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

struct Command {
  const char *name;
  /* The options it takes: d disk, r recording, b block, s start, e stop,
   * f file, n reason, t time. */
  const char *options;
  unsigned max_args;            /* arguments after the command's name */
};

const Command kCommands[] = {
  { "create", "drs", 0 }, { "add-block", "drbsef", 0 }, { "stop", "drn", 0 },
  { "list", "d", 0 }, { "show", "dr", 0 }, { "find", "td", 0 },
  { "import", "dr", 1 },
};

}  // namespace

int
main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  vt::set_tool_name ("cairn-index");

  Args a;
  char *root = nullptr, *disk = nullptr, *recording = nullptr, *block =
      nullptr, *start = nullptr, *stop = nullptr, *file = nullptr, *reason =
      nullptr, *time = nullptr;
  gboolean help = FALSE;
  /* Ids, prefixes and reasons are taken as bytes, as the library takes
   * them: it says what is wrong with one (naming it), not the parser. */
  GOptionEntry entries[] = {
    { "root", 0, 0, G_OPTION_ARG_FILENAME, &root, "Root of the recordings",
        "DIR" },
    { "disk", 0, 0, G_OPTION_ARG_FILENAME, &disk, "Disk id", "D" },
    { "recording", 0, 0, G_OPTION_ARG_FILENAME, &recording, "Recording id",
        "R" },
    { "block", 0, 0, G_OPTION_ARG_FILENAME, &block, "Block id", "ID" },
    { "start", 0, 0, G_OPTION_ARG_FILENAME, &start, "Start time", "T" },
    { "stop", 0, 0, G_OPTION_ARG_FILENAME, &stop, "Stop time", "T" },
    { "file", 0, 0, G_OPTION_ARG_FILENAME, &file, "Block file prefix",
        "PREFIX" },
    { "reason", 0, 0, G_OPTION_ARG_FILENAME, &reason, "Stop reason",
        "TEXT" },
    { "time", 0, 0, G_OPTION_ARG_FILENAME, &time, "Time to find", "T" },
    { "help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show the help", nullptr },
    { G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &a.rest,
        nullptr, nullptr },
    { nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr }
  };

  GOptionContext *ctx = g_option_context_new (nullptr);
  g_option_context_set_help_enabled (ctx, FALSE);
  g_option_context_add_main_entries (ctx, entries, nullptr);
  GError *perr = nullptr;
  gboolean parsed = g_option_context_parse (ctx, &argc, &argv, &perr);
  g_option_context_free (ctx);
  a.root = vt::GStr (root);
  a.disk = vt::GStr (disk);
  a.recording = vt::GStr (recording);
  a.block = vt::GStr (block);
  a.start = vt::GStr (start);
  a.stop = vt::GStr (stop);
  a.file = vt::GStr (file);
  a.reason = vt::GStr (reason);
  a.time = vt::GStr (time);
  if (!parsed) {
    vt::ErrorPtr err (perr);
    vt::usage_error ("%s", err->message);
  }

  if (help) {
    fputs (kUsage, stdout);
    fputs (vt::exit_codes_help (), stdout);
    return vt::kDone;
  }

  const char *name = a.rest && a.rest[0] ? a.rest[0] : nullptr;
  const Command *cmd = nullptr;
  for (const Command &c : kCommands)
    if (name && strcmp (c.name, name) == 0)
      cmd = &c;
  if (!cmd) {
    if (name)
      vt::usage_error ("unknown command '%s'", shown (name).c_str ());
    vt::usage_error ("no command given");
  }

  /* Options the command does not take are mistakes, not ignored. */
  const struct {
    char letter;
    const char *option;
    const vt::GStr *value;
  } given[] = {
    { 'd', "disk", &a.disk }, { 'r', "recording", &a.recording },
    { 'b', "block", &a.block }, { 's', "start", &a.start },
    { 'e', "stop", &a.stop }, { 'f', "file", &a.file },
    { 'n', "reason", &a.reason }, { 't', "time", &a.time },
  };
  for (const auto &g : given)
    if (g.value->get () && !strchr (cmd->options, g.letter))
      vt::usage_error ("%s takes no --%s", cmd->name, g.option);
  guint n_args = g_strv_length (a.rest) - 1;
  if (n_args > cmd->max_args)
    vt::usage_error ("unexpected argument '%s'",
        shown (a.rest[g_strv_length (a.rest) - 1]).c_str ());

  if (a.root.get ()) {
    if (!*a.root.get ())
      vt::usage_error ("--root must not be empty");
    g_setenv ("CAIRN_ROOT", a.root.get (), TRUE);
  }

  const std::string c = cmd->name;
  if (c == "create")
    return cmd_create (a);
  if (c == "add-block")
    return cmd_add_block (a);
  if (c == "stop")
    return cmd_stop (a);
  if (c == "list")
    return cmd_list (a);
  if (c == "show")
    return cmd_show (a);
  if (c == "find")
    return cmd_find (a);
  return cmd_import (a, n_args > 0 ? a.rest[1] : nullptr);
}
