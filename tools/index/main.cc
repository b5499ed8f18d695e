/* cairn-index: reads and writes recording indexes through libcairn, for
 * scripts and recorders of other makes.
 *
 *   cairn-index create    --disk D --recording R --start T [--source NAME]
 *   cairn-index add-block --disk D --recording R --block ID --start T
 *                         --stop T --file PREFIX
 *   cairn-index add-block --disk D --recording R --from-file F [--start T]
 *                         [--block ID] [--file PREFIX]
 *   cairn-index hold      --disk D --recording R --from T --to T [--reason TEXT]
 *   cairn-index release   --disk D --recording R --from T --to T
 *   cairn-index holds     --disk D --recording R
 *   cairn-index prune     --disk D [--retention-days N] [--max-bytes N]
 *   cairn-index status    [--disk D]
 *   cairn-index stop      --disk D --recording R [--reason TEXT]
 *   cairn-index list      [--disk D]
 *   cairn-index show      --disk D --recording R
 *   cairn-index find      --time T [--disk D]
 *   cairn-index import    --disk D --recording R FILE.ini
 *   cairn-index sync      --catalog URI [--disk D] [--recording R]
 *
 * Every write is one library call, so one transaction: a script killed
 * between two commands leaves a consistent index.  The output is one line
 * per record, fields separated by single spaces, times in UTC with
 * microseconds; the exit code is the tools' one table (see --help).
 *
 * This file holds the usage, the options and the dispatch; the commands
 * are in write.cc, read.cc, retention.cc and import.cc, over cli.h.
 */

#include <clocale>
#include <cstdio>
#include <cstring>
#include <string>

#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "timefmt.h"

#include "cli.h"

using namespace cairn_index;

namespace {

const char kUsage[] =
    "Usage: cairn-index [--root DIR|URI] COMMAND [OPTIONS]\n"
    "\n"
    "Commands:\n"
    "  init      make the root ready for writers: a directory is made; a\n"
    "            catalog (postgresql://...) gets its schema\n"
    "  create    --disk D --recording R --start T [--source NAME]\n"
    "            make a new recording with no block yet, from the camera\n"
    "            NAME (default: the disk id)\n"
    "  add-block --disk D --recording R --block ID --start T --stop T --file PREFIX\n"
    "            append a block (its file is PREFIX.mkv, relative to the\n"
    "            recording directory, or PREFIX a file://, http:// or\n"
    "            https:// URI)\n"
    "  add-block --disk D --recording R --from-file F [--start T] [--block ID]\n"
    "            [--file PREFIX]\n"
    "            append the Matroska block F, its length read from its first\n"
    "            and last timestamps, starting at T (default: the previous\n"
    "            block's stop); the id defaults to F's name without .mkv, the\n"
    "            prefix to F's path in the recording directory; F may be a\n"
    "            block's URI (file://, http(s)://, read as the element reads\n"
    "            it), indexed as that URI\n"
    "  hold      --disk D --recording R --from T --to T [--reason TEXT]\n"
    "            keep every block holding a time from --from to --to from\n"
    "            every pruning\n"
    "  release   --disk D --recording R --from T --to T\n"
    "            remove the holds lying within --from to --to\n"
    "  holds     --disk D --recording R\n"
    "            one line per hold: FROM TO [REASON]\n"
    "  prune     --disk D [--retention-days N] [--max-bytes N]\n"
    "            remove the oldest blocks (then recordings left empty) that\n"
    "            stop more than N days ago, or while the disk's blocks take\n"
    "            more than N bytes; never held blocks nor the last block of a\n"
    "            recording being written.  One line per recording touched:\n"
    "            DISK RECORDING SOURCE BLOCKS BYTES UNTIL [removed]\n"
    "  status    [--disk D]\n"
    "            one line per camera (source) and disk: DISK SOURCE\n"
    "            last-block=T|- recording|stopped recordings=N used=BYTES\n"
    "            free=BYTES pruned-blocks=N pruned-bytes=N pruned-until=T|-\n"
    "  stop      --disk D --recording R [--reason TEXT]\n"
    "            mark the recording stopped; players following it end\n"
    "  list      [--disk D]\n"
    "            one line per recording: DISK RECORDING START STOP BLOCKS\n"
    "            stopped|recording SOURCE (or DISK RECORDING invalid: WHY)\n"
    "  show      --disk D --recording R\n"
    "            the recording line, then one line per block:\n"
    "            ID START STOP PATH-PREFIX\n"
    "  find      --time T [--disk D]\n"
    "            the recordings holding T:\n"
    "            DISK RECORDING BLOCK START STOP OFFSET (H:MM:SS.mmm into it)\n"
    "  import    --disk D --recording R FILE.ini\n"
    "            make a recording's database from a recording.ini (the\n"
    "            recording's own, or one for blocks already in place)\n"
    "  sync      --catalog URI [--disk D] [--recording R]\n"
    "            copy the recordings of this (directory) root into the\n"
    "            catalog URI (default $CAIRN_CATALOG): what it lacks, in\n"
    "            order, each block once; run again to go on.  One line per\n"
    "            recording: DISK RECORDING copied=N [stopped]\n"
    "\n"
    "Times are ISO 8601, e.g. 2011-03-13T07:06:40.000000Z; a time without a\n"
    "zone is UTC.  Output times are UTC with microseconds.  Ids are one path\n"
    "component of valid UTF-8 (1 to 255 bytes, no control characters, no '/'\n"
    "or '\\', not '.' or '..').  The root of the recordings is --root, else\n"
    "$CAIRN_ROOT, else /var/lib/cairn/recordings: a directory, or a catalog\n"
    "of every disk and recording in PostgreSQL named by a libpq connection\n"
    "URI (postgresql://... or postgres://..., shown without its password),\n"
    "whose relative block prefixes lie under $CAIRN_BLOCK_ROOT/DISK/RECORDING.\n"
    "\n";

struct Command {
  const char *name;
  /* The options it takes: d disk, r recording, b block, s start, e stop,
   * f file, n reason, t time, o source, F from, T to, D retention days,
   * M max bytes, x from-file, C catalog. */
  const char *options;
  unsigned max_args;            /* arguments after the command's name */
};

const Command kCommands[] = {
  { "init", "", 0 }, { "create", "drso", 0 }, { "add-block", "drbsefx", 0 },
  { "stop", "drn", 0 }, { "list", "d", 0 }, { "show", "dr", 0 },
  { "find", "td", 0 }, { "import", "dr", 1 }, { "hold", "drFTn", 0 },
  { "release", "drFT", 0 }, { "holds", "dr", 0 }, { "prune", "dDM", 0 },
  { "status", "d", 0 }, { "sync", "drC", 0 },
  /* the catalog's side of sync (its root from the environment) */
  { "sync-in", "", 0 },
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
      nullptr, *time = nullptr, *source = nullptr, *from = nullptr, *to =
      nullptr, *days = nullptr, *max_bytes = nullptr, *from_file = nullptr,
      *catalog = nullptr;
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
    { "source", 0, 0, G_OPTION_ARG_FILENAME, &source,
        "Source (camera) of a new recording", "NAME" },
    { "from", 0, 0, G_OPTION_ARG_FILENAME, &from, "Start of a hold", "T" },
    { "to", 0, 0, G_OPTION_ARG_FILENAME, &to, "End of a hold", "T" },
    { "retention-days", 0, 0, G_OPTION_ARG_FILENAME, &days,
        "Prune blocks older than N days", "N" },
    { "max-bytes", 0, 0, G_OPTION_ARG_FILENAME, &max_bytes,
        "Prune while the disk's blocks take more", "N" },
    { "catalog", 0, 0, G_OPTION_ARG_FILENAME, &catalog,
        "Catalog to copy into (sync)", "URI" },
    { "from-file", 0, 0, G_OPTION_ARG_FILENAME, &from_file,
        "Block file to read the times of", "F" },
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
  a.source = vt::GStr (source);
  a.from = vt::GStr (from);
  a.to = vt::GStr (to);
  a.retention_days = vt::GStr (days);
  a.max_bytes = vt::GStr (max_bytes);
  a.from_file = vt::GStr (from_file);
  a.catalog = vt::GStr (catalog);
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
    { 'o', "source", &a.source }, { 'F', "from", &a.from },
    { 'T', "to", &a.to }, { 'D', "retention-days", &a.retention_days },
    { 'M', "max-bytes", &a.max_bytes }, { 'x', "from-file", &a.from_file },
    { 'C', "catalog", &a.catalog },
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
  if (c == "init")
    return cmd_init (a);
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
  if (c == "hold" || c == "release")
    return cmd_hold (a, c == "release");
  if (c == "holds")
    return cmd_holds (a);
  if (c == "prune")
    return cmd_prune (a);
  if (c == "status")
    return cmd_status (a);
  if (c == "sync")
    return cmd_sync (a);
  if (c == "sync-in")
    return cmd_sync_in (a);
  return cmd_import (a, n_args > 0 ? a.rest[1] : nullptr);
}
