/*
 * Turns the command line's choice of a recording or a file into a Source, and its time options
 * into a Range on that source's own time line. An entry_ that is set marks a recording; without
 * one the index queries answer with NONE, 0 or false. Source::open comes first, since
 * resolve_range needs the start time it stores to convert wall-clock times. Bad input ends the
 * program here instead of being returned to the caller.
 */
#include "source.h"

#include "probe.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstdio>

#include "exit.h"

namespace play {

Source Source::open (const Options &options)
{
  Source s;
  if (!options.recording.empty ()) {
    s.recording_ = options.recording;
    s.disk_ = options.disk;
    GError *raw = nullptr;
    s.entry_ = vt::open_recording (s.recording_.c_str (),
        s.disk_.empty () ? nullptr : s.disk_.c_str (), &raw);
    vt::ErrorPtr err (raw);
    if (!s.entry_)
      vt::fail (vt::exit_for_error (err.get ()), "%s", vt::error_text (err.get ()).c_str ());
    // Looked up only to learn whether there is a block at all; the block itself is not kept.
    vt::BlockRef first;
    if (!vt::block_at_offset (s.entry (), 0, &first))
      vt::fail (vt::kNotFound, "recording '%s' has no blocks", s.recording_.c_str ());
    s.start_ns_ = vt::recording_start_ns (s.entry ());
    return s;
  }

  const char *f = options.file.c_str ();
  if (vt::is_block_uri (f)) {
    /* A file by URI goes to the element as it is: the element (its range
     * reader for a server) says when it cannot be read. */
    s.file_ = f;
    return s;
  }
  if (!g_file_test (f, G_FILE_TEST_EXISTS))
    vt::fail (vt::kNotFound, "%s: no such file", f);
  // Checked before opening, because opening a FIFO for reading could block until a writer turns
  // up.
  if (!g_file_test (f, G_FILE_TEST_IS_REGULAR))
    vt::fail (vt::kInvalid, "%s: not a regular file", f);
  // Opened only to find out whether it can be read. ENOENT is still possible here, if the file
  // goes away after the checks above.
  FILE *fp = g_fopen (f, "rb");
  if (!fp)
    vt::fail (errno == ENOENT ? vt::kNotFound : vt::kInvalid, "%s: %s", f,
        g_strerror (errno));
  fclose (fp);
  s.file_ = vt::take_string (g_canonicalize_filename (f, nullptr));
  return s;
}

GstClockTime Source::length () const
{
  if (!entry_)
    return GST_CLOCK_TIME_NONE;
  // The stop is asked for on each call, so a later call can give a larger value; a stop at or
  // before the start gives 0.
  gint64 stop = vt::recording_stop_ns (entry ());
  return stop > start_ns_ ? static_cast<GstClockTime> (stop - start_ns_) : 0;
}

guint64 Source::blocks () const
{
  return entry_ ? vt::block_count (entry ()) : 0;
}

guint64 Source::block_number_at (GstClockTime t) const
{
  vt::BlockRef block;
  // The index counts from 0: index 11 is block 12. When no block is found the count stands in,
  // which is 0 for a file.
  if (entry_ && vt::block_at_offset (entry (), t, &block))
    return block.index + 1;
  return blocks ();
}

// Takes time in proportion to the number of blocks before the match. out is written only when a
// block matches.
bool Source::block_of_file (const std::string &path, vt::BlockRef *out) const
{
  if (!entry_ || path.empty ())
    return false;
  /* Block ids are not file names: the index is walked, from the first
   * block, for the one whose file this is. */
  vt::IterPtr iter (entry (), cairn_recording_block_iter_new_by_relative_time
      (entry (), 0));
  while (iter) {
    guint index = 0;
    vt::GStr id (cairn_recording_block_iter_block_id (entry (), iter.get (), &index));
    std::string file = id ? vt::block_path (entry (), id.get ()) : std::string ();
    /* The element names a block on a server without its URI's password. */
    if (id && (file == path || vt::shown_block (file) == path)) {
      CairnTime start, stop;
      out->id = id.get ();
      out->path = file;
      out->index = index;
      // A block whose times cannot be read still matches; start_ns and stop_ns then keep what the
      // caller had in them.
      if (cairn_get_recording_block_times (entry (), id.get (), &start, &stop)) {
        out->start_ns = cairn_time_to_unix_ns (&start);
        out->stop_ns = cairn_time_to_unix_ns (&stop);
      }
      return true;
    }
    if (!cairn_recording_block_iter_next (entry (), iter.get ()))
      break;
  }
  return false;
}

GstClockTime Source::offset_of (const vt::TimeArg &time, const char *option,
    const std::string &text) const
{
  // An offset needs no start time, so it is accepted for a file too.
  if (time.kind == vt::TimeArg::kOffset)
    return static_cast<GstClockTime> (time.ns);
  if (!entry_)
    vt::usage_error ("%s %s is a wall-clock time, and a file has no start "
        "(give a time from its start)", option, text.c_str ());
  GstClockTime t = vt::to_offset (time, start_ns_);
  if (!GST_CLOCK_TIME_IS_VALID (t))
    vt::usage_error ("%s %s is before the start of recording '%s' (%s)", option,
        text.c_str (), recording_.c_str (), vt::format_wall (start_ns_).c_str ());
  return t;
}

Range resolve_range (const Options &options, const Source &source)
{
  Range r;
  if (options.from)
    r.from = source.offset_of (*options.from, "--from", options.from_text);
  if (options.to)
    r.to = source.offset_of (*options.to, "--to", options.to_text);
  // Both ends must be set before they are compared: NONE is the largest 64-bit value, so with --to
  // alone an unset start would count as later than any end. Equal times are refused as well, as
  // the range would be empty.
  if (GST_CLOCK_TIME_IS_VALID (r.from) && GST_CLOCK_TIME_IS_VALID (r.to) &&
      r.from >= r.to)
    vt::usage_error ("--from %s is not before --to %s", options.from_text.c_str (),
        options.to_text.c_str ());
  return r;
}

}  // namespace play
