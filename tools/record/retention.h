/* How a recording service keeps its disk from filling (--uri):
 *
 *   - after each block (and once at the start) the disk's blocks older
 *     than --retention-days, and the oldest beyond --max-bytes of block
 *     files, are pruned;
 *   - then, while the disk's free space is under --min-free, the oldest
 *     blocks go until it is back over it;
 *   - when a block's write fails for space, the oldest blocks go at once
 *     (enough for two blocks like the last one, and the margin); when
 *     nothing can go, the run must stop.
 *
 * Every pruning is libcairn's (cairn_prune): oldest blocks first across
 * the disk's recordings, then each stopped recording left without one; a
 * held range and the block a recorder is writing are never removed, a
 * recording's start stays where it was, and readers are told before a
 * file goes.  A pruning that fails (another one holds the disk too long)
 * is said on stderr and tried again after the next block.
 *
 * The index itself needs room to forget blocks: the recorder keeps a small
 * reserve file in its recording's directory (.space-reserve), given back
 * to the disk just before it prunes for space and made again after. */
#pragma once

#include <glib.h>

#include <string>

#include "options.h"

namespace record {

class Retention {
public:
  /* rec_dir: the recording's directory, where the reserve is kept. */
  Retention (const Options &options, const std::string &rec_dir);
  ~Retention ();
  Retention (const Retention &) = delete;
  Retention &operator= (const Retention &) = delete;

  /* Whether the recorder prunes at all (not for blocks under
   * --block-dir, which libcairn does not delete). */
  bool enabled () const { return enabled_; }

  /* The limits and the free-space margin; block_bytes: the size of the
   * block just put in place (0 at the start). */
  void keep_disk (guint64 block_bytes);

  /* A write failed for space: prunes the oldest blocks; false when
   * nothing could be pruned. */
  bool make_room ();

  /* The disk's free space (what an unprivileged writer may use). */
  guint64 free_bytes () const;
  /* The bytes of the block files in the disk's recordings. */
  guint64 block_bytes () const;

private:
  /* One pass of libcairn's pruning; the blocks it removed (recordings
   * removed whole count as one each), or -1 when it failed. */
  gint64 prune (bool by_age, guint64 max_bytes, const char *why);

  void make_reserve ();

  const Options &o_;
  const std::string disk_dir_, reserve_;
  bool have_reserve_ = false;
  const bool enabled_;
  guint64 last_block_ = 0;
  bool warned_full_ = false;    /* the margin could not be kept: said once */
};

}  // namespace record
