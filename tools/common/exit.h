/* The tool's name, the one exit-code table of every tool, usage errors and
 * failures.  Messages go to stderr as "NAME: message", on one line. */
#pragma once

#include <glib.h>

namespace vt {

enum Exit : int {
  kDone = 0,
  kFailed = 1,          /* failed while working: playback, export or server error */
  kUsage = 2,
  kNotFound = 3,        /* recording, disk, block, file */
  kInvalid = 4,         /* invalid or damaged input: an index, a block, a time */
  kCannotWrite = 5,
  kCannotListen = 6,
  kMissingRanges = 7,   /* done, but with missing ranges */
};

/* The table as text, for the end of every --help. */
const char *exit_codes_help ();

/* The name messages start with (argv[0]'s base name if never set). */
void set_tool_name (const char *name);
const char *tool_name ();

/* Prints "NAME: message" and "Try 'NAME --help'." on stderr; exits 2. */
[[noreturn]] void usage_error (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

/* Prints "NAME: message" on stderr (stdout flushed first); exits code. */
[[noreturn]] void fail (int code, const char *fmt, ...) G_GNUC_PRINTF (2, 3);

/* Prints "NAME: message" on stderr without exiting. */
void warn (const char *fmt, ...) G_GNUC_PRINTF (1, 2);

/* The exit code for an error: not found (CAIRN_ERROR_NOT_FOUND,
 * GST_RESOURCE_ERROR_NOT_FOUND, a missing file) 3; invalid or damaged input
 * (CAIRN_ERROR_INVALID, GStreamer stream errors) 4; a file that cannot be
 * opened or written for writing 5; anything else (NULL too) 1. */
int exit_for_error (const GError *error);

}  // namespace vt
