/*
 * Turns limits on age, total size and free space into calls of cairn_prune. Session calls
 * keep_disk() at the start and after each indexed block, and make_room() when a block or the index
 * cannot be written. Both measure the disk, express a shortage as a cap on the bytes of block
 * files, and leave the choice of blocks to prune(). The recording's directory must exist before
 * the constructor runs, because the reserve file is created there.
 */
#include "retention.h"

#include <cairn.h>
#include <fcntl.h>
#include <glib/gstdio.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "exit.h"
#include "gref.h"
#include "timefmt.h"

namespace record {

namespace {

constexpr guint64 kMiB = 1024 * 1024;
constexpr off_t kReserve = 256 * 1024;

using ArrayPtr = std::unique_ptr<GPtrArray, void (*) (GPtrArray *)>;

}  // namespace

Retention::Retention (const Options &options, const std::string &rec_dir)
    : o_ (options), disk_dir_ (vt::take_string (g_build_filename (
                options.root.c_str (), options.disk.c_str (), nullptr))),
      reserve_ (rec_dir + "/.space-reserve"),
      enabled_ (options.block_dir.empty ())
{
  /* libcairn finds the disk under CAIRN_ROOT: set once, before the
   * recording's threads start. */
  g_setenv ("CAIRN_ROOT", options.root.c_str (), TRUE);
  if (enabled_)
    make_reserve ();
}

Retention::~Retention ()
{
  // RecordingDir can remove the recording's directory only once it is empty, so the reserve must
  // not stay behind.
  g_unlink (reserve_.c_str ());
}

/* Enough for the index's journal while it removes many blocks. */
void Retention::make_reserve ()
{
  if (have_reserve_)
    return;
  int fd = g_open (reserve_.c_str (), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return;
  // posix_fallocate claims real disk blocks, where a sparse file would give nothing back when
  // unlinked; it returns an error number, 0 on success.
  have_reserve_ = posix_fallocate (fd, 0, kReserve) == 0;
  close (fd);
  if (!have_reserve_)
    g_unlink (reserve_.c_str ());
}

guint64 Retention::free_bytes () const
{
  struct statvfs fs = {};
  if (statvfs (disk_dir_.c_str (), &fs) != 0)
    return G_MAXUINT64;         /* unknown: no pruning for the margin */
  return (guint64) fs.f_bavail * fs.f_frsize;
}

guint64 Retention::block_bytes () const
{
  guint64 total = 0;
  std::error_code ec;
  for (std::filesystem::directory_iterator rec (disk_dir_, ec), end;
       !ec && rec != end; rec.increment (ec)) {
    std::error_code e2;
    for (std::filesystem::directory_iterator f (rec->path () / "blocks", e2);
         !e2 && f != end; f.increment (e2)) {
      std::error_code e3;
      // is_regular_file follows symbolic links, so links need their own test to stay out of the
      // total.
      if (f->path ().extension () == ".mkv" && f->is_regular_file (e3) &&
          !f->is_symlink (e3))
        total += f->file_size (e3);
    }
  }
  return total;
}

gint64 Retention::prune (bool by_age, guint64 max_bytes, const char *why)
{
  CairnTime older = {};
  if (by_age) {
    gint64 now_us = g_get_real_time ();
    // A retention longer than the time since 1970 is clamped to now, which puts the cutoff at the
    // epoch instead of overflowing the cast.
    gint64 keep_us = (gint64) std::min (o_.retention_s * G_USEC_PER_SEC,
        (double) now_us);
    older = cairn_time_from_unix_ns ((now_us - keep_us) * 1000);
  }
  GError *raw = nullptr;
  GPtrArray *list = nullptr;
  if (!cairn_prune (o_.disk.c_str (), by_age ? &older : nullptr, max_bytes,
          &list, &raw)) {
    vt::ErrorPtr err (raw);
    vt::warn ("note: cannot prune %s (%s): %s", o_.disk.c_str (), why,
        err ? err->message : "?");
    return -1;
  }
  ArrayPtr report (list, (void (*) (GPtrArray *)) g_ptr_array_unref);
  gint64 removed = 0;
  for (guint i = 0; i < report->len; i++) {
    auto *p = static_cast<CairnPruneInfo *> (g_ptr_array_index (
            report.get (), i));
    // A recording removed whole adds one, so a pass that drops only an empty recording still
    // counts as progress.
    removed += (gint64) p->n_blocks + (p->removed ? 1 : 0);
    if (o_.quiet)
      continue;
    /* Said on stderr: stdout has one line per block made. */
    if (p->removed)
      vt::warn ("note: pruned recording %s (%s): %" G_GUINT64_FORMAT
          " blocks, %" G_GUINT64_FORMAT " bytes", p->recording_id, why,
          p->n_blocks, p->bytes);
    else
      vt::warn ("note: pruned %" G_GUINT64_FORMAT " blocks (%"
          G_GUINT64_FORMAT " bytes) of %s up to %s (%s)", p->n_blocks,
          p->bytes, p->recording_id, vt::format_wall (
              cairn_time_to_unix_ns (&p->until)).c_str (), why);
  }
  return removed;
}

void Retention::keep_disk (guint64 block_bytes_now)
{
  if (!enabled_)
    return;
  make_reserve ();
  // Keeps the largest size seen, so the 0 passed at the start changes nothing.
  last_block_ = std::max (last_block_, block_bytes_now);
  if (o_.retention_s > 0 || o_.max_bytes > 0)
    prune (o_.retention_s > 0, o_.max_bytes, o_.max_bytes > 0 ?
        "over --max-bytes or --retention-days" : "older than "
        "--retention-days");
  if (o_.min_free == 0)
    return;
  guint64 avail = free_bytes ();
  if (avail >= o_.min_free) {
    warned_full_ = false;
    return;
  }
  guint64 used = block_bytes ();
  guint64 deficit = o_.min_free - avail;
  // With 1000 MiB used, 50 MiB free and a 64 MiB margin, the deficit is 14 MiB and the cap 986
  // MiB. When the deficit exceeds what is used the cap is 1, since 0 would mean no limit.
  gint64 removed = prune (false, used > deficit ? used - deficit : 1,
      "free space under --min-free");
  // A failed pass (-1) has already been reported by prune(), so only a pass that found nothing
  // warns here.
  if (removed == 0 && !warned_full_ && free_bytes () < o_.min_free) {
    warned_full_ = true;
    vt::warn ("warning: %s has %" G_GUINT64_FORMAT " bytes free, under "
        "--min-free, and nothing more can be pruned (held, or being "
        "written)", disk_dir_.c_str (), free_bytes ());
  }
}

bool Retention::make_room ()
{
  if (!enabled_)
    return false;
  /* The index needs room to forget blocks. */
  if (have_reserve_ && g_unlink (reserve_.c_str ()) == 0)
    have_reserve_ = false;
  // Measured after the reserve is unlinked, so the free space includes what it gave back.
  guint64 used = block_bytes ();
  guint64 avail = free_bytes ();
  /* Room for two blocks like the largest so far and the margin. */
  guint64 want = std::max ({ 2 * last_block_, o_.min_free, kMiB });
  // The write failed even if enough seems free, so at least 1 MiB is still asked for.
  guint64 deficit = avail < want ? want - avail : kMiB;
  gint64 removed = prune (false, used > deficit ? used - deficit : 1,
      "no space left");
  make_reserve ();
  // Failure (-1) and nothing removed (0) both give false, on which Session ends the run.
  return removed > 0;
}

}  // namespace record
