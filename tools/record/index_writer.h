/* The recording's index, in one of two forms behind one interface:
 *
 *   --format db   index.sqlite3 through libcairn's writer: the recording is
 *                 made in the index once its start is known (at once with
 *                 --start, else with its first block), each block added as
 *                 soon as its file is in place (so a player can follow a
 *                 --live recording while it grows), and the recording
 *                 stopped at the end;
 *   --format ini  recording.ini, written once at the end, atomically.
 *
 * Block times are absolute, Unix nanoseconds in whole microseconds.  Until
 * keep(), the destructor removes an index this run made. */
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>

#include "options.h"

namespace record {

class RecordingDir;

struct BlockEntry {
  std::string id, file;         /* "00000", "blocks/00000" */
  gint64 start_ns, stop_ns;
};

class IndexWriter {
public:
  virtual ~IndexWriter () = default;
  /* The recording starts at start_ns: the database makes it now. */
  virtual void begin (gint64 start_ns) = 0;
  /* The block's file is in place (blocks come in order). */
  virtual void add (const BlockEntry &block) = 0;
  /* The recording is complete; reason is the index's stop reason. */
  virtual void finish (const char *reason = "recorded") = 0;
  virtual void keep () = 0;
};

/* Failures are thrown: a recording that exists already kUsage, the index
 * that cannot be written kCannotWrite. */
std::unique_ptr<IndexWriter> make_index_writer (const Options &options,
    const RecordingDir &dir);

}  // namespace record
