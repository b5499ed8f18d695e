/* cairn-index hold, release, holds, prune and status: what is kept from
 * pruning, the pruning itself, and each camera's state on its disk. */

#include <sys/statvfs.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
#include <string>

#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "index.h"
#include "timefmt.h"

#include "cli.h"

namespace cairn_index {

// Adds, releases and lists holds, prunes a disk by age or size, and sums up each camera's state.
// Options are checked before the library is called, so a usage error changes nothing in the index.
// The status command joins three sources per disk: the recordings list, the files on disk and the
// totals kept by earlier prunings.
int
cmd_hold (const Args &a, bool release)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  CairnTime from = wall_time ("--from", a.from);
  CairnTime to = wall_time ("--to", a.to);
  // Equal times are accepted, so a hold may cover a single instant.
  if (cairn_time_to_unix_ns (&to) < cairn_time_to_unix_ns (&from))
    vt::usage_error ("--to is before --from");
  GError *err = nullptr;
  if (!release) {
    if (!cairn_add_hold (disk, rec, &from, &to, a.reason.get (), &err))
      fail_with (err, Kind::kWrite);
    return vt::kDone;
  }
  guint n = 0;
  if (!cairn_release_holds (disk, rec, &from, &to, &n, &err))
    fail_with (err, Kind::kWrite);
  // Releasing nothing is reported as kNotFound, so a script can tell it from a release that
  // removed holds.
  if (n == 0)
    vt::fail (vt::kNotFound, "no hold of %s %s lies within %s to %s", disk,
        rec, text_of (from).c_str (), text_of (to).c_str ());
  printf ("%u\n", n);
  return vt::kDone;
}

int
cmd_holds (const Args &a)
{
  GError *err = nullptr;
  ArrayPtr holds (cairn_list_holds (require ("--disk", a.disk),
          require ("--recording", a.recording), &err));
  if (!holds)
    fail_with (err, Kind::kRead);
  for (guint i = 0; i < holds->len; i++) {
    auto *h = static_cast<CairnHold *> (g_ptr_array_index (holds.get (), i));
    printf ("%s %s%s%s\n", text_of (h->from).c_str (), text_of (h->to).c_str (),
        h->reason ? " " : "", h->reason ? shown (h->reason).c_str () : "");
  }
  return vt::kDone;
}

namespace {

/* A whole number of an option (days, bytes). */
guint64
count_of (const char *option, const vt::GStr &text)
{
  char *end = nullptr;
  const char *s = text.get ();
  // The first character must be a digit because g_ascii_strtoull would also take leading spaces
  // and a sign, turning "-1" into a huge number.
  if (!s || !g_ascii_isdigit (*s))
    vt::usage_error ("%s needs a whole number", option);
  guint64 v = g_ascii_strtoull (s, &end, 10);
  // Trailing text such as the x in "12x" is refused. G_MAXUINT64 is what the parser returns on
  // overflow, so that value itself is refused too.
  if (*end != '\0' || v == G_MAXUINT64)
    vt::usage_error ("%s needs a whole number, not '%s'", option,
        shown (s).c_str ());
  return v;
}

}  // namespace

int
cmd_prune (const Args &a)
{
  const char *disk = require ("--disk", a.disk);
  if (!a.retention_days.get () && !a.max_bytes.get ())
    vt::usage_error ("prune needs --retention-days or --max-bytes");
  CairnTime older = {};
  bool by_age = a.retention_days.get () != nullptr;
  if (by_age) {
    guint64 days = count_of ("--retention-days", a.retention_days);
    gint64 now = g_get_real_time ();
    // Comparing in days first keeps the multiplication from overflowing. If now is 20000 days
    // after the epoch, 30 keeps 30 days of microseconds, while 20001 is cut to now and makes older
    // the epoch itself.
    gint64 keep = days > (guint64) (now / G_TIME_SPAN_DAY) ? now :
        (gint64) days * G_TIME_SPAN_DAY;
    older = cairn_time_from_unix_ns ((now - keep) * 1000);
  }
  guint64 max_bytes = a.max_bytes.get () ? count_of ("--max-bytes",
      a.max_bytes) : 0;
  // Zero already stands for an option not given, so an explicit 0 must not reach cairn_prune.
  if (a.max_bytes.get () && max_bytes == 0)
    vt::usage_error ("--max-bytes must be above 0");
  GError *err = nullptr;
  GPtrArray *raw = nullptr;
  if (!cairn_prune (disk, by_age ? &older : nullptr, max_bytes, &raw, &err))
    fail_with (err, Kind::kWrite);
  ArrayPtr report (raw);
  for (guint i = 0; i < report->len; i++) {
    auto *p = static_cast<CairnPruneInfo *> (g_ptr_array_index (report.get (),
            i));
    printf ("%s %s %s %" G_GUINT64_FORMAT " %" G_GUINT64_FORMAT " %s%s\n",
        p->disk_id, p->recording_id, p->source, p->n_blocks, p->bytes,
        text_of (p->until).c_str (), p->removed ? " removed" : "");
  }
  return vt::kDone;
}

namespace {

/* The bytes of the files under dir (not following links). */
guint64
tree_bytes (const std::string &dir)
{
  guint64 total = 0;
  std::error_code ec;
  // The error_code forms keep the walk from throwing: a directory that cannot be opened counts as
  // 0, and an error on the way ends the walk with the sum so far.
  for (auto it = std::filesystem::recursive_directory_iterator (dir, ec);
       !ec && it != std::filesystem::recursive_directory_iterator ();
       it.increment (ec)) {
    std::error_code e2;
    // is_regular_file follows a link to its target, so links have to be ruled out separately.
    if (it->is_regular_file (e2) && !it->is_symlink (e2))
      total += it->file_size (e2);
  }
  return total;
}

}  // namespace

int
cmd_status (const Args &a)
{
  GError *err = nullptr;
  ArrayPtr list (cairn_list_recordings (a.disk.get (), &err));
  if (!list)
    fail_with (err, Kind::kRead);

  struct Camera {
    // Stays -1 until a recording with blocks is seen, and is then printed as "-".
    gint64 last_ns = -1;
    bool recording = false;
    guint64 used = 0, recordings = 0;
  };
  /* disk -> source -> camera, in name order. */
  std::map<std::string, std::map<std::string, Camera>> disks;
  const std::string root = vt::cairn_root ();
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (
        g_ptr_array_index (list.get (), i));
    if (info->error) {
      vt::warn ("%s %s: %s", info->disk_id, info->recording_id,
          shown (info->error->message).c_str ());
      continue;
    }
    Camera &c = disks[info->disk_id][info->source ? info->source :
        info->disk_id];
    c.recordings++;
    if (info->n_blocks > 0)
      c.last_ns = std::max (c.last_ns, cairn_time_to_unix_ns (&info->stop));
    // One recording not yet stopped is enough to show the camera as recording.
    c.recording = c.recording || !info->stopped;
    c.used += tree_bytes (root + "/" + info->disk_id + "/" +
        info->recording_id);
  }
  // Indexing creates the entry, so a disk named by --disk has its prune totals read even when no
  // recording was listed for it.
  if (a.disk.get ())
    disks[a.disk.get ()];
  for (auto &[disk, cameras] : disks) {
    // A failed read is not an error here: totals stays null and the pruned columns show 0 and "-".
    // The pruned map borrows its pointers from this array, which must outlive it.
    ArrayPtr totals (cairn_read_prune_totals (disk.c_str (), nullptr));
    std::map<std::string, CairnPruneInfo *> pruned;
    for (guint i = 0; totals && i < totals->len; i++) {
      auto *p = static_cast<CairnPruneInfo *> (g_ptr_array_index (
              totals.get (), i));
      pruned[p->source] = p;
      // Creates the camera if it is missing, so one whose recordings were all pruned still gets a
      // line, with recordings=0.
      cameras[p->source];
    }
    struct statvfs fs = {};
    std::string disk_dir = root + "/" + disk;
    // Counts the blocks open to unprivileged users in units of f_frsize: 1000 blocks of 4096 bytes
    // give 4096000. If statvfs fails, 0 is shown.
    guint64 free_bytes = statvfs (disk_dir.c_str (), &fs) == 0 ?
        (guint64) fs.f_bavail * fs.f_frsize : 0;
    for (auto &[source, c] : cameras) {
      CairnPruneInfo *p = pruned.count (source) ? pruned[source] : nullptr;
      printf ("%s %s last-block=%s %s recordings=%" G_GUINT64_FORMAT
          " used=%" G_GUINT64_FORMAT " free=%" G_GUINT64_FORMAT
          " pruned-blocks=%" G_GUINT64_FORMAT " pruned-bytes=%"
          G_GUINT64_FORMAT " pruned-until=%s\n", disk.c_str (),
          source.c_str (), c.last_ns < 0 ? "-" :
          vt::format_wall (c.last_ns).c_str (),
          c.recording ? "recording" : "stopped", c.recordings, c.used,
          free_bytes, p ? p->n_blocks : 0, p ? p->bytes : 0,
          p ? text_of (p->until).c_str () : "-");
    }
  }
  return vt::kDone;
}

}  // namespace cairn_index
