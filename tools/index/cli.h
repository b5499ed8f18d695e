/* cairn-index's shared parts: the parsed options every command reads, the
 * failure of a library call as an exit code, the options' times, the output
 * of times and recordings, and the owning types of the library's handles.
 * One file per group of commands (write.cc, read.cc, retention.cc,
 * import.cc) holds the commands; main.cc parses and dispatches. */

#pragma once

#include <memory>
#include <string>

#include <glib.h>

#include <cairn.h>

#include "gref.h"

namespace cairn_index {

struct Args {
  vt::GStr root, disk, recording, block, start, stop, file, reason, time,
      source, from, to, retention_days, max_bytes, from_file, catalog;
  char **rest = nullptr;
  ~Args () { g_strfreev (rest); }
};

/* Whether a command writes: a failed write (I/O, or a name taken) is
 * "cannot write", a failed read of an index is damaged input. */
enum class Kind { kRead, kWrite };

/* The failure as the exit code and message; block_file, when given, is
 * shown without its URI's password wherever the message quotes it. */
[[noreturn]] void fail_with (GError *raw, Kind kind, const char *block_file = nullptr);
const char *require (const char *option, const vt::GStr &value);
/* A wall-clock time of an option (no zone: UTC). */
CairnTime wall_time (const char *option, const vt::GStr &text);
std::string text_of (const CairnTime &t);
/* Text that may not be UTF-8 (a reason, a message), printable. */
std::string shown (const char *text);
void print_info (const CairnRecordingInfo &info);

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

WriterPtr open_writer (const Args &a, const CairnTime *start);

/* The commands; each returns the exit code. */
int cmd_init (const Args &a);                 /* write.cc */
int cmd_create (const Args &a);
int cmd_add_block (const Args &a);
int cmd_stop (const Args &a);
int cmd_list (const Args &a);                 /* read.cc */
int cmd_show (const Args &a);
int cmd_find (const Args &a);
int cmd_hold (const Args &a, bool release);   /* retention.cc */
int cmd_holds (const Args &a);
int cmd_prune (const Args &a);
int cmd_status (const Args &a);
int cmd_import (const Args &a, const char *file);   /* import.cc */
int cmd_sync (const Args &a);                 /* sync.cc */
int cmd_sync_in (const Args &a);

}  // namespace cairn_index
