/* Time arithmetic of the element, as pure functions.
 *
 * Recording time counts nanoseconds from the start of the recording.  For
 * the block file now loaded:
 *
 *   recording time = stream time in the file + offset,
 *   offset         = block start - recording start   (absolute index times)
 *
 * A run is one stretch of data from the demuxer under one set of rules: a
 * file started afresh or continued after the previous block, or the data
 * after a seek.  Running time either starts again (after a flush, as in any
 * GStreamer pipeline) or continues from the previous block: then the block's
 * stream time 0 is at the running time where the previous block ends by the
 * index, so running time never drifts from recording time and a gap in the
 * index is no gap in running time. */
#pragma once

#include <gst/gst.h>

namespace vantrel {

struct RunTimes {
  bool recording = true;        /* recording mode: times are translated */
  GstClockTime offset = 0;      /* recording time of the file's stream time 0 */
  GstClockTime duration = GST_CLOCK_TIME_NONE;  /* the block's length by the index */
  GstClockTime stop = GST_CLOCK_TIME_NONE;      /* where playback ends, recording
                                                 * time: the seek's stop, or
                                                 * backwards its start */
  double rate = 1.0;            /* playback rate; < 0 backwards */
  bool continues = false;       /* running time runs on from `base` */
  GstClockTime base = 0;        /* running time of the file's stream time 0 */
};

/* Absolute index time <-> GStreamer time. */
GstClockTime to_clock_time (gint64 sec, gint64 usec);
void from_clock_time (GstClockTime t, gint64 *sec, gint64 *usec);

/* The demuxer's segment as it leaves the element: time (the position
 * field) in recording time, rate the run's, applied rate 1, base from the
 * run when it continues, and the stop bounded by the seek's stop. */
GstSegment translate_segment (const GstSegment &in, const RunTimes &run);

/* The stop of the run as a stream time of the file, or NONE when the stop
 * lies beyond this block (or there is none, or the run goes backwards: the
 * demuxer's own segment ends it then).  A stop before the block gives 0. */
GstClockTime stop_in_file (const RunTimes &run);

/* Whether the run's stop ends playback with this block: it lies inside the
 * block or at its end, or in the gap before next_offset (the next block's
 * recording time, NONE when there is no next block).  Backwards: it lies
 * at or after the block's start. */
bool stop_ends_with_block (const RunTimes &run, GstClockTime next_offset);

/* Running time at which the next block starts when it follows a run
 * without a flush: where this block ends by the index (backwards: where it
 * starts), on the segment that left the element (`out`, already
 * translated).  Falls back to `data_end`
 * (the running time at which the data ended) when the block has no index
 * length (a file played in location mode). */
GstClockTime next_block_base (const GstSegment &out, const RunTimes &run,
    GstClockTime data_end);

/* Recording time of a stream time of the file (the position query). */
GstClockTime file_to_recording (GstClockTime stream_time, const RunTimes &run);

/* Stream time of the file for a recording time, clamped to the block's
 * start (a target in the gap before a block starts at its beginning), and
 * to NONE for NONE. */
GstClockTime recording_to_file (GstClockTime recording_time,
    const RunTimes &run);

/* Whether a buffer at stream time `t` of the file, key frame or not, ends
 * its stream at the stop `stop_file` (stream time).  Frames that do not
 * depend on others end it as soon as they reach the stop; a delta frame may
 * be reordered before a frame it precedes, so only a key frame, a decoding
 * time at the stop or a frame well past it ends the stream. */
bool buffer_ends_stream (GstClockTime t, GstClockTime dts_stream, bool delta,
    GstClockTime stop_file);

/* The plan of a seek in a recording, apart from carrying it out. */

/* Where playback starts after a seek, in recording time: forwards at the
 * seek's start; backwards at its stop (NONE: the recording's end), never
 * past the recording's length. */
GstClockTime seek_from (double rate, GstClockTime start, GstClockTime stop,
    GstClockTime length);

/* Whether an absolute target lies in the block [block_start, block_stop)
 * that is loaded, so that the demuxer playing it is seeked in place.
 * Backwards a block holds (start, stop].  Forwards a target at the block's
 * stop belongs to the next block, unless stays_at_stop (the last block:
 * it then ends at once). */
bool target_in_block (GstClockTime target, GstClockTime block_start,
    GstClockTime block_stop, bool backwards, bool stays_at_stop);

/* The seek handed to the demuxer of the chosen block (`times` is that
 * block's run): start and stop as stream times of the file, stop NONE for
 * none.  Backwards the demuxer starts at the stop, which is then always
 * given: `from` (see seek_from) inside the block, else the block's end. */
struct FileSeek {
  GstClockTime start = 0;
  GstClockTime stop = GST_CLOCK_TIME_NONE;
};
FileSeek file_seek (const RunTimes &times, GstClockTime start,
    GstClockTime from);

/* How far past the stop a reordered delta frame may lie. */
constexpr GstClockTime kReorderWindow = GST_SECOND;

}  // namespace vantrel
