/* cairn-index list, show and find: the recordings and blocks an index
 * holds, one line per record. */

#include <cstdio>
#include <string>

#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "index.h"
#include "probe.h"
#include "timefmt.h"

#include "cli.h"

namespace cairn_index {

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
  vt::GStr source (cairn_recording_entry_get_source (entry.get ()));
  info.source = source.get ();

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
    /* A block on a server is shown without its URI's password. */
    blocks += std::string (id.get ()) + " " + text_of (start) + " " +
        text_of (stop) + " " + (prefix.get () ? vt::shown_block (prefix.get ()) :
            std::string ("?")) + "\n";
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

}  // namespace cairn_index
