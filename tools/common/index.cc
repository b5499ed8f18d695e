/*
 * Turns libcairn's iterators, times and errors into the tools' own terms: std::string ids, Unix
 * nanoseconds and a GError that names the root. open_recording comes first, since its entry is
 * what the lookups and the count work on. Both time lookups let libcairn place an iterator and
 * pass it to fill, which copies the block under it into a BlockRef.
 */
#include "index.h"

namespace vt {

namespace {

/* libcairn's default root, used when CAIRN_ROOT is unset or empty. */
constexpr const char *kDefaultRoot = "/var/lib/cairn/recordings";

// Writes *out only once the id and both times have been read, so on false the caller's BlockRef is
// as it was.
bool fill (CairnRecordingEntry *entry, const IterPtr &iter, BlockRef *out)
{
  if (!iter)
    return false;
  guint index = 0;
  GStr id (cairn_recording_block_iter_block_id (entry, iter.get (), &index));
  if (!id)
    return false;
  CairnTime start, stop;
  if (!cairn_get_recording_block_times (entry, id.get (), &start, &stop))
    return false;
  out->id = id.get ();
  out->path = block_path (entry, id.get ());
  out->index = index;
  out->start_ns = cairn_time_to_unix_ns (&start);
  out->stop_ns = cairn_time_to_unix_ns (&stop);
  return true;
}

}  // namespace

std::string cairn_root ()
{
  /* The library's own view: a directory made absolute, or a catalog's URI
   * without its password (what messages may show). */
  return take_string (cairn_root_shown ());
}

void set_unknown_recording (GError **error, const char *recording, const char *disk)
{
  std::string root = cairn_root ();
  g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND,
      "unknown recording '%s'%s%s%s under %s", recording,
      disk ? " on disk '" : "", disk ? disk : "", disk ? "'" : "", root.c_str ());
}

EntryPtr open_recording (const char *recording, const char *disk, GError **error)
{
  if (!cairn_check_id ("recording id", recording, error))
    return nullptr;
  if (disk && !cairn_check_id ("disk id", disk, error))
    return nullptr;
  // Kept in a local first: a not-found error is replaced by the one that names the root, another
  // one is passed on unchanged.
  GError *raw = nullptr;
  EntryPtr entry (cairn_open_recording (recording, disk, &raw));
  if (entry)
    return entry;
  ErrorPtr err (raw);
  if (err && g_error_matches (err.get (), CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND)) {
    set_unknown_recording (error, recording, disk);
  } else if (err) {
    g_propagate_error (error, err.release ());
  } else {
    // A null entry that came without an error: this path too leaves the caller one to read.
    g_set_error (error, CAIRN_ERROR, CAIRN_ERROR_IO, "cannot open recording '%s'",
        recording);
  }
  return nullptr;
}

gint64 recording_start_ns (CairnRecordingEntry *entry)
{
  CairnTime start = { entry->start_sec, entry->start_usec };
  return cairn_time_to_unix_ns (&start);
}

gint64 recording_stop_ns (CairnRecordingEntry *entry)
{
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  return cairn_time_to_unix_ns (&stop);
}

guint64 block_count (CairnRecordingEntry *entry)
{
  IterPtr iter (entry, cairn_recording_block_iter_new_by_relative_time (entry, 0));
  if (!iter)
    return 0;
  // The new iterator already stands on the first block, so the count starts at 1: three blocks
  // mean two successful steps, 1 + 2 = 3.
  guint64 n = 1;
  while (cairn_recording_block_iter_next (entry, iter.get ()))
    n++;
  return n;
}

bool block_at (CairnRecordingEntry *entry, gint64 unix_ns, BlockRef *out)
{
  CairnTime t = cairn_time_from_unix_ns (unix_ns);
  IterPtr iter (entry, cairn_recording_block_iter_new_by_absolute_time (entry, &t));
  return fill (entry, iter, out);
}

bool block_at_offset (CairnRecordingEntry *entry, GstClockTime offset, BlockRef *out)
{
  IterPtr iter (entry, cairn_recording_block_iter_new_by_relative_time (entry, offset));
  return fill (entry, iter, out);
}

std::string block_path (CairnRecordingEntry *entry, const char *id)
{
  GStr prefix (cairn_get_recording_block_filename (entry, id));
  return prefix ? std::string (prefix.get ()) + ".mkv" : std::string ();
}

}  // namespace vt
