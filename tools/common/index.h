/* What the tools ask of the recording index, through libcairn only.  Ids
 * are checked with cairn_check_id, the one id rule of the whole system. */
#pragma once

#include <cairn.h>

#include <string>

#include "gref.h"

namespace vt {

/* The root the index is searched under: $CAIRN_ROOT, or the library's
 * default when it is unset or empty. */
std::string cairn_root ();

/* The recording (disk may be NULL: every disk, in name order).  Ids are
 * checked first.  A CAIRN_ERROR_NOT_FOUND error names the root searched
 * ("unknown recording 'cam1' under /srv/rec"); other errors are libcairn's. */
EntryPtr open_recording (const char *recording, const char *disk, GError **error);

/* The CAIRN_ERROR_NOT_FOUND error open_recording gives for a recording
 * that is not there; also for one a user may not see, which must look the
 * same. */
void set_unknown_recording (GError **error, const char *recording, const char *disk);

/* The recording's start, in nanoseconds since the Unix epoch. */
gint64 recording_start_ns (CairnRecordingEntry *entry);

/* The recording's current end (it grows while the recording is written). */
gint64 recording_stop_ns (CairnRecordingEntry *entry);

/* The number of blocks the recording has now. */
guint64 block_count (CairnRecordingEntry *entry);

struct BlockRef {
  std::string id;
  std::string path;     /* the block file, absolute ("…/00003.mkv") */
  guint index = 0;      /* 0 for the first block */
  gint64 start_ns = 0;  /* Unix epoch nanoseconds */
  gint64 stop_ns = 0;
};

/* The block holding unix_ns (start <= t < stop); in a gap the first block
 * after it; before the first block the first block (libcairn's lookup).
 * false after the last block's stop, or when the index cannot be read
 * (cairn_recording_entry_get_failure tells which). */
bool block_at (CairnRecordingEntry *entry, gint64 unix_ns, BlockRef *out);

/* The same for a recording time (nanoseconds from the recording's start). */
bool block_at_offset (CairnRecordingEntry *entry, GstClockTime offset, BlockRef *out);

/* The block file of a block id; empty for an unknown id. */
std::string block_path (CairnRecordingEntry *entry, const char *id);

}  // namespace vt
