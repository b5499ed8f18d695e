/* The recording being played and its block cursor, over the recording index
 * (cairn.h).
 *
 * Owned by the controller: only its thread moves the cursor.  The entry's
 * lookups (cairn is thread safe) may also be asked from other threads while
 * the controller lives. */
#pragma once

#include <gst/gst.h>

#include <functional>
#include <memory>
#include <string>

#include "cairn.h"

namespace vantrel {

struct Block {
  std::string id;
  GstClockTime start = GST_CLOCK_TIME_NONE;   /* absolute */
  GstClockTime stop = GST_CLOCK_TIME_NONE;    /* absolute */
  std::string path;                           /* the block file */
  bool valid () const { return !path.empty (); }
};

/* Owning handles of the index's objects. */
struct EntryDeleter {
  void operator() (CairnRecordingEntry *e) const { g_object_unref (e); }
};
struct IterDeleter {
  CairnRecordingEntry *entry;
  void operator() (CairnBlockIter *i) const
  {
    cairn_recording_block_iter_free (entry, i);
  }
};

class Recording {
public:
  /* The recording, or null with error set (domain GST_RESOURCE_ERROR:
   * NOT_FOUND for an unknown recording or disk, OPEN_READ for an index that
   * cannot be read). */
  static std::unique_ptr<Recording> open (const std::string &recording_id,
      const std::string &disk_id, GError **error);
  ~Recording ();

  Recording (const Recording &) = delete;
  Recording &operator= (const Recording &) = delete;

  const std::string &id () const { return id_; }
  GstClockTime start () const;            /* absolute start of the recording */
  GstClockTime length () const;           /* recording time of its end */

  /* Moves the cursor to the first block, the block holding an absolute
   * time (in a gap: the next block), or the following block.  False when
   * there is none (the cursor then stays where it was, except for next(),
   * after which the recording has no current block). */
  bool first (Block *block, GError **error);
  bool seek (GstClockTime absolute, Block *block, GError **error);
  bool next (Block *block, GError **error);
  /* Moves the cursor to the preceding block; false on the first one. */
  bool prev (Block *block, GError **error);
  /* Moves the cursor to the block holding the instant just before an
   * absolute time (in a gap: the block before it; after the end: the last
   * block), where playing backwards from that time starts. */
  bool seek_back (GstClockTime absolute, Block *block, GError **error);
  /* Whether the cursor stands on the first block. */
  bool is_first () const;
  /* Whether the cursor stands on the last block. */
  bool is_last () const;
  /* The start of the block after `block` (absolute), NONE when none. */
  GstClockTime next_start (const Block &block) const;

  /* Calls on_stop (on a thread of the index) when the recording is stopped.
   * One registration at a time; it ends with the Recording. */
  void watch_stop (std::function<void (const char *reason)> on_stop);
  /* Calls on_change (on a thread of the index) whenever the recording gains
   * blocks or is stopped: look again.  Ends with the Recording. */
  void watch_changes (std::function<void ()> on_change);
  /* Whether no block will be added any more. */
  bool is_stopped () const;
  /* The block after `current`, also one added since the cursor last moved
   * past the end; false while there is none yet. */
  bool next_after (const Block &current, Block *block, GError **error);

  /* Whether a read of the index has failed since it was opened: a walk or
   * lookup that found no block then met damage, not the end.  error (may
   * be null) names the index and the cause (GST_RESOURCE_ERROR_READ). */
  bool index_failed (GError **error) const;

private:
  using EntryPtr = std::unique_ptr<CairnRecordingEntry, EntryDeleter>;
  using IterPtr = std::unique_ptr<CairnBlockIter, IterDeleter>;
  IterPtr own (CairnBlockIter *iter) const
  {
    return IterPtr (iter, IterDeleter { entry_.get () });
  }

  Recording () = default;
  bool fill (CairnBlockIter *iter, Block *block, GError **error);
  bool move_to (IterPtr iter, const char *none, Block *block, GError **error);
  /* The "no block" error: the index's failure when it has one (READ),
   * else NOT_FOUND with `none`. */
  void no_block (const char *none, GError **error) const;

  std::string id_;
  /* The entry outlives the cursor: declared first, released last. */
  EntryPtr entry_;
  IterPtr iter_ { nullptr, IterDeleter { nullptr } };
  guint stop_handle_ = 0;
  guint change_handle_ = 0;
};

}  // namespace vantrel
