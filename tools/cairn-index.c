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
 * microseconds; the exit status says what went wrong (see --help).
 */

#include <locale.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <glib.h>

#include "cairn.h"

/* Turns one command line into one call or one read pass on libcairn and reports the outcome as
   text and an exit status. main parses the options into an Args, checks them against the commands
   table and then runs a single cmd_ function. Each of those validates its own required options
   first, calls the library, prints to stdout and returns one of these codes. Failures go through
   fail or fail_error, which print to stderr and hand the code back, so cleanup of the Args stays
   in main. The numbers are an interface for scripts and are repeated in usage_text, so change both
   together. */
enum
{
  EXIT_OK = 0,
  /* Also the starting value in fail_error, so an error from another domain or an unlisted library
     code ends up here. */
  EXIT_FAILURE_OTHER = 1,
  EXIT_USAGE = 2,
  /* find returns this as well when the search itself worked but matched nothing. */
  EXIT_NOT_FOUND = 3,
  EXIT_INVALID = 4,
  EXIT_IO = 5,
  EXIT_EXISTS = 6,
};

/* Printed to stdout for --help alone; a misuse gets one line on stderr that points here. Nothing
   ties this text to the commands table or the enum, so a new command, option or code has to be
   added by hand in each place. */
static const char usage_text[] =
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
    "            the recordings holding T: DISK RECORDING BLOCK START STOP\n"
    "  import    --disk D --recording R FILE.ini\n"
    "            make a recording's database from a recording.ini (the\n"
    "            recording's own, or one for blocks already in place)\n"
    "\n"
    "Times are ISO 8601 with a time zone, e.g. 2011-03-13T07:06:40.000000Z;\n"
    "output times are UTC with microseconds.  The root of the recordings is\n"
    "--root, else $CAIRN_ROOT, else /var/lib/cairn/recordings.\n"
    "\n"
    "Exit status:\n"
    "  0  done\n"
    "  1  other failure\n"
    "  2  bad usage (unknown command or option, missing or malformed value)\n"
    "  3  no such recording, disk or root; find: no recording holds the time\n"
    "  4  refused by the index rules (a block overlapping the previous one,\n"
    "     a bad id or prefix, a stopped recording, an invalid index)\n"
    "  5  I/O error (cannot read or write the index)\n"
    "  6  the recording or block exists already\n";

/* Prints one prefixed line to stderr and returns the code it was given, so that a caller can
   report and leave in a single statement, as in return fail (EXIT_USAGE, ...). The printf
   attribute makes the compiler check the arguments against the format. */
static int G_GNUC_PRINTF (2, 3)
fail (int code, const char *format, ...)
{
  va_list args;
  char *msg;

  va_start (args, format);
  msg = g_strdup_vprintf (format, args);
  va_end (args);
  fprintf (stderr, "cairn-index: %s\n", msg);
  g_free (msg);
  return code;
}

/* Consumes err: it is printed and freed here, so the caller must not touch it afterwards. It must
   not be NULL. */
static int
fail_error (GError * err)
{
  int code = EXIT_FAILURE_OTHER;

  /* Error codes are numbered separately in each GError domain, so the code means something only
     after the domain has been compared. */
  if (err->domain == CAIRN_ERROR) {
    switch (err->code) {
      case CAIRN_ERROR_NOT_FOUND:
        code = EXIT_NOT_FOUND;
        break;
      case CAIRN_ERROR_INVALID:
        code = EXIT_INVALID;
        break;
      case CAIRN_ERROR_IO:
        code = EXIT_IO;
        break;
      case CAIRN_ERROR_EXISTS:
        code = EXIT_EXISTS;
        break;
      default:
        break;
    }
  }
  /* The message goes through "%s" because it may contain percent signs, for instance from an id
     typed by the user. */
  fail (code, "%s", err->message);
  g_error_free (err);
  return code;
}

/* The option values as GOption allocated them; NULL means the option was not given, which differs
   from an empty string. Starts zeroed in main and is released by args_clear. */
typedef struct
{
  char *root, *disk, *recording, *block, *start, *stop, *file, *reason;
  char *time;
} Args;

/* Frees the strings but leaves the pointers as they are, so call it once, just before leaving
   main. g_free accepts NULL, so options that were not given need no test. */
static void
args_clear (Args * a)
{
  g_free (a->root);
  g_free (a->disk);
  g_free (a->recording);
  g_free (a->block);
  g_free (a->start);
  g_free (a->stop);
  g_free (a->file);
  g_free (a->reason);
  g_free (a->time);
}

/* Returns TRUE with *t filled, or FALSE with the message already printed and *code set. *code is
   left untouched on success, so a caller may read it only after a FALSE. */
static gboolean
parse_time (const char *option, const char *text, CairnTime * t, int *code)
{
  GError *err = NULL;

  if (text == NULL) {
    *code = fail (EXIT_USAGE, "%s is required (see --help)", option);
    return FALSE;
  }
  if (!cairn_time_parse_iso8601 (text, t, &err)) {
    *code = fail (EXIT_USAGE, "bad %s: %s", option, err->message);
    g_error_free (err);
    return FALSE;
  }
  return TRUE;
}

/* Same contract as parse_time: *code is written only on failure. Only absence is refused here; an
   empty value passes and is left for the library to judge. */
static gboolean
require (const char *option, const char *value, int *code)
{
  if (value == NULL) {
    *code = fail (EXIT_USAGE, "%s is required (see --help)", option);
    return FALSE;
  }
  return TRUE;
}

static void
print_time (const CairnTime * t)
{
  char *s = cairn_time_format_iso8601 (t);

  /* The question mark keeps the number of fields on the line constant for scripts that split on
     spaces. */
  fputs (s ? s : "?", stdout);
  g_free (s);
}

static void
print_info (const CairnRecordingInfo * info)
{
  /* With an error set, only the two ids and the message are used; the times and the block count
     are not read. */
  if (info->error) {
    printf ("%s %s invalid: %s\n", info->disk_id, info->recording_id,
        info->error->message);
    return;
  }
  printf ("%s %s ", info->disk_id, info->recording_id);
  print_time (&info->start);
  putchar (' ');
  print_time (&info->stop);
  printf (" %" G_GUINT64_FORMAT " %s\n", info->n_blocks,
      info->stopped ? "stopped" : "recording");
}

static int
cmd_create (Args * a)
{
  CairnRecordingWriter *w;
  GError *err = NULL;
  CairnTime start;
  int code;

  /* The || chain stops at the first failure, so one message is printed and code holds the value
     for it. It also means start is filled by the time the library call is reached. */
  if (!require ("--disk", a->disk, &code) ||
      !require ("--recording", a->recording, &code) ||
      !parse_time ("--start", a->start, &start, &code))
    return code;
  /* Passing a start time is what sets this call apart from the ones in add-block and stop, which
     pass NULL. Nothing else is done with the writer, so it is freed at once. */
  w = cairn_recording_writer_new (a->disk, a->recording, &start, &err);
  if (w == NULL)
    return fail_error (err);
  cairn_recording_writer_free (w);
  return EXIT_OK;
}

static int
cmd_add_block (Args * a)
{
  CairnRecordingWriter *w;
  GError *err = NULL;
  CairnTime start, stop;
  int code;

  /* Checked in the order of the usage line, so with several options missing the first of them is
     named. */
  if (!require ("--disk", a->disk, &code) ||
      !require ("--recording", a->recording, &code) ||
      !require ("--block", a->block, &code) ||
      !parse_time ("--start", a->start, &start, &code) ||
      !parse_time ("--stop", a->stop, &stop, &code) ||
      !require ("--file", a->file, &code))
    return code;
  w = cairn_recording_writer_new (a->disk, a->recording, NULL, &err);
  if (w == NULL)
    return fail_error (err);
  if (!cairn_recording_writer_add_block (w, a->block, &start, &stop, a->file,
          &err)) {
    /* The writer is released on the failure path too; err is separate from it and is still valid
       for fail_error. */
    cairn_recording_writer_free (w);
    return fail_error (err);
  }
  cairn_recording_writer_free (w);
  return EXIT_OK;
}

static int
cmd_stop (Args * a)
{
  CairnRecordingWriter *w;
  GError *err = NULL;
  int code;

  if (!require ("--disk", a->disk, &code) ||
      !require ("--recording", a->recording, &code))
    return code;
  w = cairn_recording_writer_new (a->disk, a->recording, NULL, &err);
  if (w == NULL)
    return fail_error (err);
  /* a->reason may be NULL, since --reason is optional. */
  if (!cairn_recording_writer_stop (w, a->reason, &err)) {
    cairn_recording_writer_free (w);
    return fail_error (err);
  }
  cairn_recording_writer_free (w);
  return EXIT_OK;
}

static int
cmd_list (Args * a)
{
  GError *err = NULL;
  /* a->disk is NULL without --disk, which asks for the recordings of every disk. */
  GPtrArray *list = cairn_list_recordings (a->disk, &err);
  guint i;

  /* NULL is a failure, while an empty array is a normal answer that prints nothing and exits with
     0. A recording with an error gets its own line from print_info and does not change the exit
     status. */
  if (list == NULL)
    return fail_error (err);
  for (i = 0; i < list->len; i++)
    print_info (g_ptr_array_index (list, i));
  g_ptr_array_unref (list);
  return EXIT_OK;
}

static int
cmd_show (Args * a)
{
  CairnRecordingEntry *entry;
  /* Zeroed so that error is NULL, which makes print_info take the normal branch, and so that
     n_blocks can be counted up from 0. */
  CairnRecordingInfo info = { 0 };
  CairnBlockIter *iter;
  GError *err = NULL;
  int code;

  if (!require ("--disk", a->disk, &code) ||
      !require ("--recording", a->recording, &code))
    return code;
  entry = cairn_open_recording (a->recording, a->disk, &err);
  if (entry == NULL)
    return fail_error (err);

  /* Borrowed from the arguments, not copied: info lives on the stack and its strings must not be
     freed through it. */
  info.disk_id = a->disk;
  info.recording_id = a->recording;
  info.start.tv_sec = entry->start_sec;
  info.start.tv_usec = entry->start_usec;
  cairn_recording_entry_get_stop (entry, &info.stop);
  info.stopped = cairn_recording_entry_is_stopped (entry);

  /* Blocks first (counted as they are printed), then the summary line at
   * the top: collect the block lines. */
  {
    GString *blocks = g_string_new (NULL);

    iter = cairn_recording_block_iter_new_by_relative_time (entry, 0);
    /* The condition only covers an iterator that could not be made; the loop itself ends through
       the breaks. */
    while (iter) {
      char *id = cairn_recording_block_iter_block_id (entry, iter, NULL);
      CairnTime start, stop;
      char *prefix, *s, *e;

      /* No id ends the walk without saying why. Whether it was the end or a read failure is
         settled by the get_failure check after the loop. */
      if (id == NULL)
        break;
      cairn_get_recording_block_times (entry, id, &start, &stop);
      prefix = cairn_get_recording_block_filename (entry, id);
      s = cairn_time_format_iso8601 (&start);
      e = cairn_time_format_iso8601 (&stop);
      g_string_append_printf (blocks, "%s %s %s %s\n", id, s, e,
          prefix ? prefix : "?");
      g_free (s);
      g_free (e);
      g_free (prefix);
      g_free (id);
      info.n_blocks++;
      if (!cairn_recording_block_iter_next (entry, iter))
        break;
    }
    /* Needs the entry, so it comes before the entry is unreferenced. */
    if (iter)
      cairn_recording_block_iter_free (entry, iter);
    /* Has to come before any output: the block lines are still only in memory, so a failure half
       way prints no partial list, just the error. */
    if (cairn_recording_entry_get_failure (entry, &err)) {
      g_string_free (blocks, TRUE);
      g_object_unref (entry);
      return fail_error (err);
    }

    print_info (&info);
    fputs (blocks->str, stdout);
    g_string_free (blocks, TRUE);
  }
  g_object_unref (entry);
  return EXIT_OK;
}

static int
cmd_find (Args * a)
{
  GError *err = NULL;
  GPtrArray *found;
  CairnTime t;
  guint i;
  int code;

  if (!parse_time ("--time", a->time, &t, &code))
    return code;
  found = cairn_find_recordings_at (&t, a->disk, &err);
  if (found == NULL)
    return fail_error (err);
  /* An empty result is not an error for the library, but scripts are told with status 3. The array
     is dropped first, as only the time is needed for the message. */
  if (found->len == 0) {
    char *s = cairn_time_format_iso8601 (&t);
    g_ptr_array_unref (found);
    code = fail (EXIT_NOT_FOUND, "no recording holds %s", s);
    g_free (s);
    return code;
  }
  for (i = 0; i < found->len; i++) {
    CairnRecordingInfo *info = g_ptr_array_index (found, i);

    printf ("%s %s %s ", info->disk_id, info->recording_id, info->block_id);
    print_time (&info->start);
    putchar (' ');
    print_time (&info->stop);
    putchar ('\n');
  }
  g_ptr_array_unref (found);
  return EXIT_OK;
}

static int
cmd_import (Args * a, const char *file)
{
  GError *err = NULL;
  int code;

  /* file is checked like an option and is NULL when the command was given without a file name,
     because the argument vector ends with NULL. */
  if (!require ("--disk", a->disk, &code) ||
      !require ("--recording", a->recording, &code) ||
      !require ("FILE.ini", file, &code))
    return code;
  if (!cairn_import_recording (a->disk, a->recording, file, &err))
    return fail_error (err);
  return EXIT_OK;
}

/* One row of the commands table. main matches name exactly and refuses each given option whose
   letter is not in options; required options are checked later, by the command's own function. */
typedef struct
{
  const char *name;
  /* Options the command takes, as a string of letters. */
  const char *options;
} Command;

/* d disk, r recording, b block, s start, e stop, f file, n reason, t time */
static const Command commands[] = {
  {"create", "drs"},
  {"add-block", "drbsef"},
  {"stop", "drn"},
  {"list", "d"},
  {"show", "dr"},
  {"find", "td"},
  {"import", "dr"},
};

int
main (int argc, char **argv)
{
  Args a = { 0 };
  GOptionContext *ctx;
  GError *err = NULL;
  const Command *cmd = NULL;
  const char *name;
  char **rest = NULL;
  int code, i;
  guint c;
  gboolean help = FALSE;

  GOptionEntry all[] = {
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &a.root, "Root of the recordings",
        "DIR"},
    {"disk", 0, 0, G_OPTION_ARG_STRING, &a.disk, "Disk id", "D"},
    {"recording", 0, 0, G_OPTION_ARG_STRING, &a.recording, "Recording id",
        "R"},
    {"block", 0, 0, G_OPTION_ARG_STRING, &a.block, "Block id", "ID"},
    {"start", 0, 0, G_OPTION_ARG_STRING, &a.start, "Start time", "T"},
    {"stop", 0, 0, G_OPTION_ARG_STRING, &a.stop, "Stop time", "T"},
    {"file", 0, 0, G_OPTION_ARG_STRING, &a.file, "Block file prefix",
        "PREFIX"},
    {"reason", 0, 0, G_OPTION_ARG_STRING, &a.reason, "Stop reason", "TEXT"},
    {"time", 0, 0, G_OPTION_ARG_STRING, &a.time, "Time to find", "T"},
    {"help", 'h', 0, G_OPTION_ARG_NONE, &help, "Show the help", NULL},
    {G_OPTION_REMAINING, 0, 0, G_OPTION_ARG_FILENAME_ARRAY, &rest, NULL,
        NULL},
    {NULL, 0, 0, 0, NULL, NULL, NULL}
  };
  /* Which letter each option of all[] stands for. */
  static const char letters[] = "-drbsefnt";
  /* Sized from letters, which shares its index with all[] and values[]: 1 is disk in all three, 7
     is reason, 8 is time. Adding an option means inserting it at the same position in each. */
  gboolean seen[G_N_ELEMENTS (letters)] = { FALSE };

  /* GOption converts string arguments from the locale's character set to UTF-8, so the locale has
     to be set before parsing. */
  setlocale (LC_ALL, "");

  ctx = g_option_context_new (NULL);
  /* GLib's own help would print a generated text and exit by itself; --help is an ordinary flag
     here so that usage_text is shown instead. */
  g_option_context_set_help_enabled (ctx, FALSE);
  g_option_context_add_main_entries (ctx, all, NULL);
  if (!g_option_context_parse (ctx, &argc, &argv, &err)) {
    code = fail (EXIT_USAGE, "%s (see --help)", err->message);
    g_error_free (err);
    g_option_context_free (ctx);
    args_clear (&a);
    return code;
  }
  /* The parsed strings belong to a and rest, not to the context, and stay valid. */
  g_option_context_free (ctx);

  if (help) {
    fputs (usage_text, stdout);
    args_clear (&a);
    g_strfreev (rest);
    return EXIT_OK;
  }

  name = rest && rest[0] ? rest[0] : NULL;
  /* name is tested in the loop condition, so with no arguments the loop does not run and cmd stays
     NULL. */
  for (c = 0; name && c < G_N_ELEMENTS (commands); c++)
    if (strcmp (commands[c].name, name) == 0)
      cmd = &commands[c];
  if (cmd == NULL) {
    code = name ? fail (EXIT_USAGE, "unknown command '%s' (see --help)",
        name) : fail (EXIT_USAGE, "no command given (see --help)");
    args_clear (&a);
    g_strfreev (rest);
    return code;
  }

  /* Options the command does not take are mistakes, not ignored. */
  {
    const char *values[] = { NULL, a.disk, a.recording, a.block, a.start,
      a.stop, a.file, a.reason, a.time
    };
    /* Starts at 1 because entry 0 is --root, which every command accepts. For example, list
       --reason x reaches i = 7, letter n, which is not in "d", and fails with "list takes no
       --reason". */
    for (i = 1; letters[i]; i++) {
      seen[i] = values[i] != NULL;
      if (seen[i] && strchr (cmd->options, letters[i]) == NULL) {
        code = fail (EXIT_USAGE, "%s takes no --%s (see --help)", cmd->name,
            all[i].long_name);
        args_clear (&a);
        g_strfreev (rest);
        return code;
      }
    }
  }
  /* The count includes the command's own name, hence 2 for import with its file and 1 for the
     others. rest cannot be NULL here, as a command was found in it. */
  if (g_strv_length (rest) > (strcmp (cmd->name, "import") == 0 ? 2u : 1u)) {
    code = fail (EXIT_USAGE, "unexpected argument '%s' (see --help)",
        rest[g_strv_length (rest) - 1]);
    args_clear (&a);
    g_strfreev (rest);
    return code;
  }

  if (a.root) {
    if (*a.root == '\0') {
      args_clear (&a);
      g_strfreev (rest);
      return fail (EXIT_USAGE, "--root must not be empty");
    }
    /* --root reaches the library through the environment, so this must precede the first library
       call. TRUE replaces an inherited value, giving --root precedence. */
    g_setenv ("CAIRN_ROOT", a.root, TRUE);
  }

  /* Names not in the table were refused above, so the last branch can only be import. A command
     added to the table without a branch here would run cmd_import. */
  if (strcmp (cmd->name, "create") == 0)
    code = cmd_create (&a);
  else if (strcmp (cmd->name, "add-block") == 0)
    code = cmd_add_block (&a);
  else if (strcmp (cmd->name, "stop") == 0)
    code = cmd_stop (&a);
  else if (strcmp (cmd->name, "list") == 0)
    code = cmd_list (&a);
  else if (strcmp (cmd->name, "show") == 0)
    code = cmd_show (&a);
  else if (strcmp (cmd->name, "find") == 0)
    code = cmd_find (&a);
  else
    code = cmd_import (&a, rest[1]);

  args_clear (&a);
  g_strfreev (rest);
  return code;
}
