/*
 * Judges whether a block can be read and keeps the list of ranges that cannot. check_block yields
 * a cause and an exit code, the two things MissingRanges::add stores beside a range. The list
 * stays ordered by start, which print and the custody record rely on to report ranges in time
 * order. The functions at the end step from block to block and turn the index's wall-clock
 * nanoseconds into offsets from the recording's start.
 */
#include "damage.h"

#include <gio/gio.h>
#include <glib/gstdio.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include "exit.h"
#include "probe.h"
#include "timefmt.h"

namespace play {

namespace {

/* Frames a readable block may end short of its index stop by (the index
 * keeps microseconds, Matroska milliseconds, and the last frame's duration
 * is the container's guess). */
constexpr GstClockTime kShortSlack = 150 * GST_MSECOND;

}  // namespace

void MissingRanges::add (GstClockTime from, GstClockTime to, const vt::BlockRef &block,
    const std::string &cause, int code)
{
  // A stop before the start becomes an empty range at from, so the block is still recorded.
  if (to < from)
    to = from;
  for (Missing &m : ranges_) {
    // Ranges that only touch are joined too: 10-20 s and then 20-30 s become 10-30 s with both
    // blocks. The joined range keeps the cause and code it was first given. Lowering m.from cannot
    // upset the order, as the ranges before this one end before from.
    if (from <= m.to && to >= m.from) {
      m.from = std::min (m.from, from);
      m.to = std::max (m.to, to);
      if (std::find (m.blocks.begin (), m.blocks.end (), block.id) == m.blocks.end ())
        m.blocks.push_back (block.id);
      return;
    }
  }
  Missing m;
  m.from = from;
  m.to = to;
  m.blocks.push_back (block.id);
  m.cause = cause;
  m.code = code;
  ranges_.push_back (m);
  std::sort (ranges_.begin (), ranges_.end (),
      [] (const Missing &a, const Missing &b) { return a.from < b.from; });
}

bool MissingRanges::has (const std::string &block_id) const
{
  for (const Missing &m : ranges_)
    if (std::find (m.blocks.begin (), m.blocks.end (), block_id) != m.blocks.end ())
      return true;
  return false;
}

void MissingRanges::print (const Source &source) const
{
  for (const Missing &m : ranges_) {
    std::string blocks;
    for (const std::string &id : m.blocks)
      blocks += (blocks.empty () ? "" : ", ") + id;
    vt::warn ("missing %s - %s (%s - %s), block%s %s of recording '%s': %s",
        vt::format_offset (m.from).c_str (), vt::format_offset (m.to).c_str (),
        vt::format_wall (source.start_ns () + static_cast<gint64> (m.from)).c_str (),
        vt::format_wall (source.start_ns () + static_cast<gint64> (m.to)).c_str (),
        m.blocks.size () > 1 ? "s" : "", blocks.c_str (), source.recording ().c_str (),
        m.cause.c_str ());
  }
}

int unloadable_code (const std::string &path, const std::string &cause)
{
  // For a remote block there is no file to look at, so the wording of the cause decides. A local
  // file that exists but would not load counts as invalid.
  if (vt::is_remote_block (path))
    return cause.find ("Could not find file") != std::string::npos ?
        vt::kNotFound : vt::kInvalid;
  std::string local = path;
  if (g_str_has_prefix (path.c_str (), "file://")) {
    vt::GStr name (g_filename_from_uri (path.c_str (), nullptr, nullptr));
    if (name)
      local = name.get ();
  }
  return g_file_test (local.c_str (), G_FILE_TEST_EXISTS) ? vt::kInvalid :
      vt::kNotFound;
}

// Checks from cheap to costly: the file exists, it opens, its frames can be read, they reach far
// enough. On false, why and code are both set. On true, why is untouched and code still holds
// kInvalid, so the return value must be looked at first.
bool check_block (const std::string &path, GstClockTime duration, std::string *why,
    int *code, gint64 timeout_us)
{
  *code = vt::kInvalid;
  std::string shown = vt::shown_block (path);
  if (!vt::is_remote_block (path)) {
    /* A local file (a file:// URI as its path) is looked at first; a
     * server says what it has when it is read. */
    std::string local = path;
    if (vt::is_block_uri (path)) {
      vt::GStr name (g_filename_from_uri (path.c_str (), nullptr, nullptr));
      local = name ? name.get () : std::string ();
    }
    if (local.empty () || !g_file_test (local.c_str (), G_FILE_TEST_EXISTS)) {
      *why = "Could not find file '" + shown + "': No such file or directory";
      *code = vt::kNotFound;
      return false;
    }
    FILE *fp = g_fopen (local.c_str (), "rb");
    if (!fp) {
      *why = "Could not open file '" + shown + "' for reading: " + g_strerror (errno);
      return false;
    }
    fclose (fp);
  }

  vt::BlockSpan span;
  GError *err = nullptr;
  if (!vt::read_block (path.c_str (), &span, &err, timeout_us)) {
    // own frees the error on leaving this branch; err stays usable until then.
    vt::ErrorPtr own (err);
    // A missing plugin is a lack in the installation, not in the block, so it gets its own code.
    // Errors not matched here stay kInvalid.
    if (g_error_matches (err, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN))
      *code = vt::kFailed;
    else if (g_error_matches (err, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND))
      *code = vt::kNotFound;
    /* The element's own text names the block already. */
    bool named = g_error_matches (err, G_IO_ERROR, G_IO_ERROR_TIMED_OUT) ||
        strstr (err->message, shown.c_str ()) != nullptr;
    *why = named ? std::string (err->message) : shown + ": " + err->message;
    return false;
  }
  // No valid end counts as 0, so such a block is cut short if its duration exceeds the slack. For
  // a duration of 60 s, an end at 59.9 s passes (60.05) and one at 59.8 s fails (59.95). An
  // invalid duration skips the test.
  GstClockTime end = GST_CLOCK_TIME_IS_VALID (span.end) ? span.end : 0;
  if (GST_CLOCK_TIME_IS_VALID (duration) && end + kShortSlack < duration) {
    *why = shown + ": its frames end at " + vt::format_offset (end) + " of " +
        vt::format_offset (duration) + " (the file is cut short)";
    return false;
  }
  return true;
}

bool next_block (const Source &source, const vt::BlockRef &block, vt::BlockRef *out)
{
  vt::BlockRef next;
  // The block at this one's stop must have a higher index. Otherwise a lookup that found the same
  // block again would keep a caller's loop from ending. On false, out is untouched.
  if (!vt::block_at (source.entry (), block.stop_ns, &next) || next.index <= block.index)
    return false;
  *out = next;
  return true;
}

GstClockTime block_start (const Source &source, const vt::BlockRef &block)
{
  // GstClockTime is unsigned, so a block that starts before the recording is held at 0 instead of
  // wrapping to a huge time: with a start of 1000, 400 gives 0 and 1600 gives 600.
  return block.start_ns > source.start_ns () ?
      static_cast<GstClockTime> (block.start_ns - source.start_ns ()) : 0;
}

GstClockTime block_stop (const Source &source, const vt::BlockRef &block)
{
  return block.stop_ns > source.start_ns () ?
      static_cast<GstClockTime> (block.stop_ns - source.start_ns ()) : 0;
}

}  // namespace play
