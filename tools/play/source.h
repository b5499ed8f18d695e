/* What vantrel-play plays: a recording of the index or one file, and what
 * the tool asks of it (its start and length, its blocks, the block of a
 * file the element names). */
#pragma once

#include <gst/gst.h>

#include <string>

#include "gref.h"
#include "index.h"
#include "options.h"

namespace play {

class Source {
public:
  /* The recording (fails with 3 when it is unknown, naming the root
   * searched, or has no blocks) or the file (3 when missing, 4 when not a
   * readable regular file); exits through vt::fail. */
  static Source open (const Options &options);

  bool is_recording () const { return static_cast<bool> (entry_); }
  const std::string &recording () const { return recording_; }
  const std::string &disk () const { return disk_; }
  /* --file, absolute. */
  const std::string &file () const { return file_; }
  CairnRecordingEntry *entry () const { return entry_.get (); }

  /* Unix nanoseconds of the recording's start (0 for a file). */
  gint64 start_ns () const { return start_ns_; }
  /* The recording's length now (it grows while the recording is made). */
  GstClockTime length () const;
  /* Its blocks now. */
  guint64 blocks () const;
  /* 1-based number of the block holding recording time t (the last block
   * past the end). */
  guint64 block_number_at (GstClockTime t) const;
  /* The block whose file is path; false when no block of the recording has
   * it (or for a file). */
  bool block_of_file (const std::string &path, vt::BlockRef *out) const;

  /* A time of the command line as recording time; a usage error when a
   * wall-clock time lies before the recording's start or goes with a
   * file, which has no start. */
  GstClockTime offset_of (const vt::TimeArg &time, const char *option,
      const std::string &text) const;

private:
  Source () = default;

  std::string recording_, disk_, file_;
  vt::EntryPtr entry_;
  gint64 start_ns_ = 0;
};

/* --from/--to in recording time (NONE: from the start, to the end). */
struct Range {
  GstClockTime from = GST_CLOCK_TIME_NONE;
  GstClockTime to = GST_CLOCK_TIME_NONE;
};
Range resolve_range (const Options &options, const Source &source);

}  // namespace play
