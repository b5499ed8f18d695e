/*
 * Walks the blocks of one recording through the cairn index and turns what it finds into Block
 * values with absolute times and a file path. The cursor moves either by a new iterator, which
 * move_to() puts in place once it has proved good, or by next() and prev() stepping the current
 * one; both ways end in fill(). no_block() asks the index for a read failure first, so that damage
 * isn't reported as a missing block.
 */
#include "recording.h"

#include "gstref.h"
#include "timeline.h"

namespace vantrel {

namespace {

GstClockTime cairn_to_clock (const CairnTime &t)
{
  return to_clock_time ((gint64) t.tv_sec, (gint64) t.tv_usec);
}

// Keeps the callable on the heap, because the index carries just a plain function and a data
// pointer. stop_trampoline() calls it through that pointer and stop_watch_free() deletes it;
// ChangeWatch works the same way.
struct StopWatch {
  std::function<void (const char *)> on_stop;
};

void stop_trampoline (CairnRecordingEntry *, const char *reason, gpointer data)
{
  // The fallback text means on_stop never gets a null string.
  static_cast<StopWatch *> (data)->on_stop (reason ? reason : "stopped");
}

void stop_watch_free (gpointer data)
{
  delete static_cast<StopWatch *> (data);
}

struct ChangeWatch {
  std::function<void ()> on_change;
};

void change_trampoline (CairnRecordingEntry *, const char *, gpointer data)
{
  static_cast<ChangeWatch *> (data)->on_change ();
}

void change_watch_free (gpointer data)
{
  delete static_cast<ChangeWatch *> (data);
}

}  // namespace

std::unique_ptr<Recording> Recording::open (const std::string &recording_id,
    const std::string &disk_id, GError **error)
{
  GError *why = nullptr;
  CairnRecordingEntry *entry = cairn_open_recording (recording_id.c_str (),
      disk_id.empty () ? nullptr : disk_id.c_str (), &why);
  if (!entry) {
    ErrorPtr owned (why);
    // A failure that comes without an error counts as not found; an error with another code
    // becomes OPEN_READ.
    bool not_found = !why || g_error_matches (why, CAIRN_ERROR,
        CAIRN_ERROR_NOT_FOUND);
    std::string where = disk_id.empty () ? std::string () :
        " on disk '" + disk_id + "'";
    g_set_error (error, GST_RESOURCE_ERROR, not_found ?
        GST_RESOURCE_ERROR_NOT_FOUND : GST_RESOURCE_ERROR_OPEN_READ,
        not_found ? "Recording '%s' not found%s: %s" :
        "Could not read the index of recording '%s'%s: %s",
        recording_id.c_str (), where.c_str (),
        why ? why->message : "unknown recording");
    return nullptr;
  }
  // The constructor is private, so std::make_unique could not call it.
  std::unique_ptr<Recording> rec (new Recording ());
  rec->id_ = recording_id;
  rec->entry_ = EntryPtr (entry);
  // Must follow the line that sets entry_: own() copies that pointer into the deleter of the still
  // empty cursor.
  rec->iter_ = rec->own (nullptr);
  return rec;
}

// Removes the callbacks while the entry they are registered with is still held, then frees the
// cursor, whose deleter needs the entry too.
Recording::~Recording ()
{
  if (stop_handle_)
    cairn_remove_recording_entry_stop_recording_callback (entry_.get (),
        stop_handle_);
  if (change_handle_)
    cairn_remove_recording_entry_changed_callback (entry_.get (),
        change_handle_);
  iter_.reset ();
}

bool Recording::index_failed (GError **error) const
{
  GError *why = nullptr;
  if (!cairn_recording_entry_get_failure (entry_.get (), &why))
    return false;
  ErrorPtr owned (why);
  g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
      "Could not read the index of recording '%s': %s", id_.c_str (),
      error_text (why).c_str ());
  return true;
}

void Recording::no_block (const char *none, GError **error) const
{
  if (index_failed (error))
    return;
  g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
      "Recording '%s' has no %s", id_.c_str (), none);
}

GstClockTime Recording::start () const
{
  return to_clock_time ((gint64) entry_->start_sec, (gint64) entry_->start_usec);
}

GstClockTime Recording::length () const
{
  CairnTime stop;
  cairn_recording_entry_get_stop (entry_.get (), &stop);
  GstClockTime end = cairn_to_clock (stop);
  // Clock times are unsigned: without the comparison, an end before the start would wrap round to
  // a huge length.
  return end > start () ? end - start () : 0;
}

// Writes to block only after the id, the times and the file name have all been found, so a failure
// leaves the caller's Block as it was.
bool Recording::fill (CairnBlockIter *iter, Block *block, GError **error)
{
  GString_ id (cairn_recording_block_iter_block_id (entry_.get (), iter,
          nullptr));
  if (!id) {
    no_block ("block there", error);
    return false;
  }
  CairnTime start, stop;
  if (!cairn_get_recording_block_times (entry_.get (), id.get (), &start, &stop)) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Recording '%s': no times for block '%s'", id_.c_str (), id.get ());
    return false;
  }
  GString_ prefix (cairn_get_recording_block_filename (entry_.get (), id.get ()));
  if (!prefix) {
    g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Recording '%s': no file for block '%s'", id_.c_str (), id.get ());
    return false;
  }
  block->id = id.get ();
  block->start = cairn_to_clock (start);
  block->stop = cairn_to_clock (stop);
  // The index gives the name without its extension: "a/b" becomes "a/b.mkv".
  block->path = std::string (prefix.get ()) + ".mkv";
  return true;
}

/* Moves the cursor to iter (taken) when it names a block; else leaves the
 * cursor where it was. */
bool Recording::move_to (IterPtr iter, const char *none, Block *block,
    GError **error)
{
  if (!iter) {
    no_block (none, error);
    return false;
  }
  if (!fill (iter.get (), block, error))
    return false;
  // The move hands over the deleter with the pointer and frees the former iterator. It comes after
  // fill(), so a block that can't be described doesn't move the cursor.
  iter_ = std::move (iter);
  return true;
}

bool Recording::first (Block *block, GError **error)
{
  return move_to (own (cairn_recording_block_iter_new_by_relative_time
          (entry_.get (), 0)), "blocks", block, error);
}

bool Recording::seek (GstClockTime absolute, Block *block, GError **error)
{
  gint64 sec, usec;
  from_clock_time (absolute, &sec, &usec);
  CairnTime t;
  t.tv_sec = sec;
  t.tv_usec = (gint32) usec;
  return move_to (own (cairn_recording_block_iter_new_by_absolute_time
          (entry_.get (), &t)), "block at or after that time", block, error);
}

bool Recording::next (Block *block, GError **error)
{
  // Steps the iterator in place, unlike move_to(), so there is no earlier position to return to
  // when the step or fill() fails.
  if (!iter_ || !cairn_recording_block_iter_next (entry_.get (), iter_.get ())) {
    no_block ("further block", error);
    return false;
  }
  return fill (iter_.get (), block, error);
}

bool Recording::prev (Block *block, GError **error)
{
  if (!iter_ || !cairn_recording_block_iter_prev (entry_.get (), iter_.get ())) {
    no_block ("earlier block", error);
    return false;
  }
  return fill (iter_.get (), block, error);
}

// Tries the block at or after the instant first, then steps back if that one starts too late. With
// blocks at 0-10 s and 12-20 s from the origin, a target of 10 s looks up 9.999999 s and gets the
// first block; a target of 11 s lands on the second, which starts after it, and prev() returns the
// first.
bool Recording::seek_back (GstClockTime absolute, Block *block, GError **error)
{
  GstClockTime origin = start ();
  /* The block that holds the instant just before `absolute`: playback
   * backwards starts with the data that ends there. */
  GstClockTime before = absolute > origin + GST_USECOND ?
      absolute - GST_USECOND : origin;
  Block found;
  // No error is asked for here, since finding nothing just means that the last block is tried
  // below.
  if (seek (before, &found, nullptr)) {
    if (found.start <= before) {
      *block = found;
      return true;
    }
    /* In a gap: the block before it. */
    if (prev (&found, error)) {
      *block = found;
      return true;
    }
    return false;
  }
  /* After the last block: the last block. */
  GstClockTime end = origin + length ();
  // One microsecond before the end, so that the time looked up lies before the recording's stop;
  // an empty recording (length 0) skips this.
  if (end > origin && seek (end - GST_USECOND, &found, error)) {
    *block = found;
    return true;
  }
  g_set_error (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
      "Recording '%s' has no block before that time", id_.c_str ());
  return false;
}

bool Recording::is_first () const
{
  guint index = 0;
  GString_ id (iter_ ? cairn_recording_block_iter_block_id (entry_.get (),
          iter_.get (), &index) : nullptr);
  // With no cursor, or no block under it, the answer is true; is_last() likewise says true without
  // a cursor.
  return !id || index == 0;
}

bool Recording::is_last () const
{
  return !iter_ || cairn_recording_block_iter_is_last (entry_.get (),
      iter_.get ());
}

// Looks up the block's stop time with an iterator of its own, so the cursor stays where it is. If
// blocks run 0-10 s and 12-20 s, the lookup at 10 s falls in the gap and gives 12 s.
GstClockTime Recording::next_start (const Block &block) const
{
  gint64 sec, usec;
  from_clock_time (block.stop, &sec, &usec);
  CairnTime t;
  t.tv_sec = sec;
  t.tv_usec = (gint32) usec;
  IterPtr iter = own (cairn_recording_block_iter_new_by_absolute_time
      (entry_.get (), &t));
  if (!iter)
    return GST_CLOCK_TIME_NONE;
  GstClockTime start = GST_CLOCK_TIME_NONE;
  GString_ id (cairn_recording_block_iter_block_id (entry_.get (), iter.get (),
          nullptr));
  CairnTime bstart, bstop;
  // The lookup may return the given block itself, which is not a following one; the result then
  // stays NONE.
  if (id && id.get () != block.id &&
      cairn_get_recording_block_times (entry_.get (), id.get (), &bstart, &bstop))
    start = cairn_to_clock (bstart);
  return start;
}

void Recording::watch_stop (std::function<void (const char *)> on_stop)
{
  // The former registration goes first, as only one handle is kept and the older callback could
  // not be removed later.
  if (stop_handle_)
    cairn_remove_recording_entry_stop_recording_callback (entry_.get (), stop_handle_);
  stop_handle_ = cairn_add_recording_entry_stop_recording_callback (entry_.get (),
      stop_trampoline, new StopWatch { std::move (on_stop) }, stop_watch_free);
}

void Recording::watch_changes (std::function<void ()> on_change)
{
  if (change_handle_)
    cairn_remove_recording_entry_changed_callback (entry_.get (), change_handle_);
  change_handle_ = cairn_add_recording_entry_changed_callback (entry_.get (),
      change_trampoline, new ChangeWatch { std::move (on_change) },
      change_watch_free);
}

bool Recording::is_stopped () const
{
  return cairn_recording_entry_is_stopped (entry_.get ());
}

// Seeks to the current block afresh rather than trusting the cursor, which a failed next() may
// have left without a block, and steps on from there.
bool Recording::next_after (const Block &current, Block *block, GError **error)
{
  Block here;
  if (!seek (current.start, &here, error))
    return false;
  if (here.id != current.id) {
    /* A block in the gap the seek fell into: it follows `current`. */
    *block = here;
    // Accepts the block only if it starts no earlier than the current one stops: after a block
    // ending at 10 s, one starting at 10 s or 12 s is taken, one at 8 s is not.
    return here.start >= current.stop;
  }
  return next (block, error);
}

}  // namespace vantrel
