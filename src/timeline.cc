/*
 * Converts between index time, recording time, a file's stream time and running time, with no
 * state beyond the arguments. stop_in_file bounds both the segment that translate_segment sends on
 * and the forward seek that file_seek plans. The translated segment then comes back into
 * next_block_base, which reads its time as recording time and its base as running time to find
 * where the following block goes on.
 */
#include "timeline.h"

#include <algorithm>

namespace vantrel {

namespace {

bool valid (GstClockTime t) { return GST_CLOCK_TIME_IS_VALID (t); }

/* Running time taken by stream time t at the rate, either direction. */
GstClockTime scale_by_rate (GstClockTime t, double rate)
{
  // Speeds 1 and 0 return t untouched, which avoids a rounding trip through double and a division
  // by zero. 10 s at rate -2.0 gives 5 s.
  double speed = rate < 0.0 ? -rate : rate;
  if (speed == 1.0 || speed == 0.0)
    return t;
  return (GstClockTime) ((double) t / speed);
}

/* Stream time of the segment's stop; NONE without one. */
GstClockTime stop_stream_time (const GstSegment &s)
{
  // A stop before the start would wrap the unsigned subtraction. With start 5 s, stop 15 s and
  // time 100 s the result is 110 s.
  if (!valid (s.stop) || !valid (s.time) || s.stop < s.start)
    return GST_CLOCK_TIME_NONE;
  return s.time + (s.stop - s.start);
}

}  // namespace

GstClockTime to_clock_time (gint64 sec, gint64 usec)
{
  // The sum is signed, so a negative usec borrows from sec; the total must not be negative.
  return (GstClockTime) (sec * (gint64) GST_SECOND + usec * (gint64) GST_USECOND);
}

void from_clock_time (GstClockTime t, gint64 *sec, gint64 *usec)
{
  *sec = (gint64) (t / GST_SECOND);
  *usec = (gint64) ((t % GST_SECOND) / GST_USECOND);
}

GstClockTime stop_in_file (const RunTimes &run)
{
  /* Backwards, the demuxer's segment starts at the seek's start: the
   * demuxer ends there itself. */
  if (!run.recording || !valid (run.stop) || run.rate < 0.0)
    return GST_CLOCK_TIME_NONE;
  if (run.stop <= run.offset)
    return 0;
  GstClockTime in_file = run.stop - run.offset;
  // A stop exactly at the block's end is still returned. With offset 60 s and duration 10 s, 65 s
  // gives 5 s, 70 s gives 10 s and 71 s gives NONE.
  if (valid (run.duration) && in_file > run.duration)
    return GST_CLOCK_TIME_NONE;
  return in_file;
}

bool stop_ends_with_block (const RunTimes &run, GstClockTime next_offset)
{
  if (!run.recording || !valid (run.stop))
    return false;
  if (run.rate < 0.0)
    return run.stop >= run.offset;
  if (!valid (run.duration))
    return false;
  if (run.stop <= run.offset + run.duration)
    return true;
  // With a block from 60 s to 70 s and the next at 75 s, a stop at 72 s ends playback here, one at
  // 76 s does not.
  return valid (next_offset) && run.stop <= next_offset;
}

GstSegment translate_segment (const GstSegment &in, const RunTimes &run)
{
  GstSegment out;
  gst_segment_copy_into (&in, &out);
  if (in.format != GST_FORMAT_TIME)
    return out;

  if (run.recording && valid (in.time))
    out.time = in.time + run.offset;
  out.applied_rate = 1.0;
  if (run.rate != 0.0)
    out.rate = run.rate;
  if (run.continues && run.rate < 0.0) {
    /* Backwards, running time counts from the segment's stop: the block's
     * end by the index is at the base. */
    GstClockTime end = stop_stream_time (in);
    // With duration 10 s, a segment ending at 8 s, base 20 s and rate -2, the missing 2 s take 1 s
    // and the base becomes 21 s.
    GstClockTime rest = valid (end) && valid (run.duration) && run.duration > end ?
        run.duration - end : 0;
    out.base = run.base + scale_by_rate (rest, run.rate);
  } else if (run.continues) {
    GstClockTime t = valid (in.time) ? in.time : 0;
    out.base = run.base + scale_by_rate (t, run.rate);
  }

  GstClockTime stop_file = stop_in_file (run);
  if (valid (stop_file)) {
    GstClockTime t = valid (in.time) ? in.time : 0;
    // Buffer timestamps need not equal stream time, so the stop is carried over relative to
    // in.start: start 100 s, time 2 s and a stop at 5 s give 103 s. It uses in.time because
    // out.time already has the offset added.
    GstClockTime pos = stop_file >= t ? in.start + (stop_file - t) : in.start;
    if (!valid (out.stop) || out.stop > pos)
      out.stop = std::max (pos, out.start);
  }
  return out;
}

GstClockTime next_block_base (const GstSegment &out, const RunTimes &run,
    GstClockTime data_end)
{
  if (run.recording && run.rate < 0.0) {
    /* Backwards: where the block starts by the index, the block before it
     * ends. */
    GstClockTime end = out.format == GST_FORMAT_TIME ? stop_stream_time (out) :
        GST_CLOCK_TIME_NONE;
    if (valid (end)) {
      // The end is recording time here, hence the offset is subtracted to get the length played
      // back to the block's start.
      GstClockTime length = end > run.offset ? end - run.offset : 0;
      return out.base + scale_by_rate (length, run.rate);
    }
    if (run.continues && valid (run.duration))
      return run.base + scale_by_rate (run.duration, run.rate);
  } else if (run.recording && valid (run.duration)) {
    GstClockTime end = run.offset + run.duration;
    if (out.format == GST_FORMAT_TIME && valid (out.time)) {
      // Counts from where the segment began, not from the block's start: end 70 s, time 64 s, base
      // 0 and rate 2 give 3 s.
      GstClockTime length = end > out.time ? end - out.time : 0;
      return out.base + scale_by_rate (length, run.rate);
    }
    if (run.continues)
      return run.base + scale_by_rate (run.duration, run.rate);
  }
  if (valid (data_end))
    return data_end;
  return run.continues ? run.base : 0;
}

GstClockTime file_to_recording (GstClockTime stream_time, const RunTimes &run)
{
  if (!valid (stream_time) || !run.recording)
    return stream_time;
  return stream_time + run.offset;
}

GstClockTime recording_to_file (GstClockTime recording_time,
    const RunTimes &run)
{
  if (!valid (recording_time) || !run.recording)
    return recording_time;
  return recording_time > run.offset ? recording_time - run.offset : 0;
}

bool buffer_ends_stream (GstClockTime t, GstClockTime dts_stream, bool delta,
    GstClockTime stop_file)
{
  if (!valid (stop_file))
    return false;
  // A frame is not shown before it is decoded, so nothing due before the stop can follow.
  if (valid (dts_stream) && dts_stream >= stop_file)
    return true;
  if (!valid (t) || t < stop_file)
    return false;
  // With the stop at 5 s, a key frame at 5 s ends the stream, a delta frame at 5.2 s does not, one
  // at 6 s does.
  return !delta || t >= stop_file + kReorderWindow;
}

GstClockTime seek_from (double rate, GstClockTime start, GstClockTime stop,
    GstClockTime length)
{
  if (rate >= 0.0)
    return start;
  return GST_CLOCK_TIME_IS_VALID (stop) ? std::min (stop, length) : length;
}

bool target_in_block (GstClockTime target, GstClockTime block_start,
    GstClockTime block_stop, bool backwards, bool stays_at_stop)
{
  // For a block from 60 s to 70 s, 70 s is inside and 60 s belongs to the block before, which
  // plays next.
  if (backwards)
    return target > block_start && target <= block_stop;
  return target >= block_start && (target < block_stop ||
      (target == block_stop && stays_at_stop));
}

FileSeek file_seek (const RunTimes &times, GstClockTime start,
    GstClockTime from)
{
  FileSeek seek;
  seek.start = recording_to_file (start, times);
  if (times.rate < 0.0) {
    // Going backwards needs a valid duration, as both ends are clamped to it. With offset 60 s and
    // duration 10 s, a from of 65 s gives stop 5 s, and 80 s gives 10 s.
    if (seek.start > times.duration)
      seek.start = times.duration;
    seek.stop = from < times.offset + times.duration ?
        recording_to_file (from, times) : times.duration;
  } else {
    seek.stop = stop_in_file (times);
  }
  return seek;
}

}  // namespace vantrel
