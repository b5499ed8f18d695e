/* The element's time arithmetic, without a pipeline: segment translation
 * into recording time, stops across blocks and gaps, running time that
 * runs on from block to block by the index, and when data ends at a stop. */
#include <gtest/gtest.h>

#include "timeline.h"

using namespace vantrel;

namespace {

constexpr GstClockTime S = GST_SECOND;
constexpr GstClockTime NONE = GST_CLOCK_TIME_NONE;

GstSegment segment (GstClockTime start, GstClockTime time, double rate = 1.0)
{
  GstSegment s;
  gst_segment_init (&s, GST_FORMAT_TIME);
  s.start = s.position = start;
  s.time = time;
  s.rate = rate;
  return s;
}

RunTimes block_run (GstClockTime offset, GstClockTime duration,
    GstClockTime stop = NONE, double rate = 1.0)
{
  RunTimes r;
  r.offset = offset;
  r.duration = duration;
  r.stop = stop;
  r.rate = rate;
  return r;
}

}  // namespace

TEST (Timeline, SegmentTranslation)
{
  struct Case {
    const char *what;
    GstSegment in;
    RunTimes run;
    GstClockTime time, stop, base;
    double rate;
  };
  RunTimes continued = block_run (600 * S, 60 * S);
  continued.continues = true;
  continued.base = 30 * S;
  RunTimes fast = block_run (60 * S, 60 * S, NONE, 2.0);
  fast.continues = true;
  fast.base = 10 * S;
  RunTimes location;
  location.recording = false;
  const Case cases[] = {
    { "block 600 s in, from its start", segment (0, 0), block_run (600 * S, 60 * S),
      600 * S, NONE, 0, 1.0 },
    { "after a seek to 10 s in that file", segment (10 * S, 10 * S),
      block_run (600 * S, 60 * S), 610 * S, NONE, 0, 1.0 },
    { "stop inside the block bounds the segment", segment (10 * S, 10 * S),
      block_run (60 * S, 60 * S, 90 * S), 70 * S, 30 * S, 0, 1.0 },
    { "stop beyond the block leaves it open", segment (0, 0),
      block_run (60 * S, 60 * S, 150 * S), 60 * S, NONE, 0, 1.0 },
    { "stop at the block's end", segment (0, 0),
      block_run (60 * S, 60 * S, 120 * S), 60 * S, 60 * S, 0, 1.0 },
    { "a continued block's running time runs on", segment (0, 0), continued,
      600 * S, NONE, 30 * S, 1.0 },
    { "a later block keeps the seek's rate", segment (0, 0), fast,
      60 * S, NONE, 10 * S, 2.0 },
    { "location mode keeps the file's time", segment (5 * S, 5 * S), location,
      5 * S, NONE, 0, 1.0 },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    GstSegment in = c.in;
    in.applied_rate = 0.5;
    GstSegment out = translate_segment (in, c.run);
    EXPECT_EQ (out.time, c.time);
    EXPECT_EQ (out.stop, c.stop);
    EXPECT_EQ (out.base, c.base);
    EXPECT_EQ (out.rate, c.rate);
    EXPECT_EQ (out.applied_rate, 1.0);
    EXPECT_EQ (out.start, in.start);
  }
}

TEST (Timeline, StopsAcrossBlocksAndGaps)
{
  /* Block 60-120 s of the recording; the next block starts at 130 s. */
  struct Case {
    GstClockTime stop, in_file;
    bool ends;
  } cases[] = {
    { NONE, NONE, false },
    { 90 * S, 30 * S, true },
    { 120 * S, 60 * S, true },
    { 125 * S, NONE, true },        /* in the gap: nothing after it plays */
    { 130 * S, NONE, true },        /* at the next block's start */
    { 131 * S, NONE, false },
    { 50 * S, 0, true },            /* before the block: nothing of it plays */
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.stop);
    RunTimes run = block_run (60 * S, 60 * S, c.stop);
    EXPECT_EQ (stop_in_file (run), c.in_file);
    EXPECT_EQ (stop_ends_with_block (run, 130 * S), c.ends);
  }
  EXPECT_TRUE (stop_ends_with_block (block_run (60 * S, 60 * S, 125 * S), NONE) == false);
}

TEST (Timeline, NextBlockStartsWhereTheIndexEndsThisOne)
{
  /* Played from its start: the next block starts at the block's length. */
  RunTimes first = block_run (0, 2 * S);
  GstSegment out = translate_segment (segment (0, 0), first);
  EXPECT_EQ (next_block_base (out, first, 2 * S + GST_MSECOND / 3), 2 * S);

  /* A thousand blocks of 2 s: no drift at all, whatever the data's end. */
  RunTimes run = first;
  GstClockTime base = 0;
  for (int k = 0; k < 1000; k++) {
    run.offset = (GstClockTime) k * 2 * S;
    run.continues = k > 0;
    run.base = base;
    GstSegment o = translate_segment (segment (0, 0), run);
    base = next_block_base (o, run, o.base + 2 * S + GST_MSECOND / 3);
  }
  EXPECT_EQ (base, 2000 * S);

  /* After a seek to 10 s of a 60 s block: 50 s of it remain. */
  RunTimes seeked = block_run (60 * S, 60 * S);
  GstSegment o = translate_segment (segment (10 * S, 10 * S), seeked);
  EXPECT_EQ (next_block_base (o, seeked, NONE), 50 * S);

  /* At rate 2 the remaining 50 s take 25 s of running time. */
  RunTimes fast = block_run (60 * S, 60 * S, NONE, 2.0);
  o = translate_segment (segment (10 * S, 10 * S, 2.0), fast);
  EXPECT_EQ (next_block_base (o, fast, NONE), 25 * S);

  /* Location mode has no index length: where the data ended. */
  RunTimes location;
  location.recording = false;
  EXPECT_EQ (next_block_base (segment (0, 0), location, 7 * S), 7 * S);
}

TEST (Timeline, PositionsBothWays)
{
  RunTimes run = block_run (60 * S, 60 * S);
  EXPECT_EQ (file_to_recording (2500 * GST_MSECOND, run), 62500 * GST_MSECOND);
  EXPECT_EQ (recording_to_file (70 * S, run), 10 * S);
  EXPECT_EQ (recording_to_file (55 * S, run), 0u) << "a gap starts at the block";
  EXPECT_EQ (recording_to_file (NONE, run), NONE);
  gint64 sec, usec;
  from_clock_time (1300000000123456789ull, &sec, &usec);
  EXPECT_EQ (sec, 1300000000);
  EXPECT_EQ (usec, 123456);
  EXPECT_EQ (to_clock_time (1300000060, 500000), 1300000060500000000ull);
  EXPECT_EQ (to_clock_time (2200000000ll, 0), 2200000000ull * S) << "after 2038";
}

TEST (Timeline, WhereDataEndsAtAStop)
{
  struct Case {
    GstClockTime t, dts;
    bool delta, ends;
  } cases[] = {
    { 4 * S, NONE, false, true },               /* a key frame at the stop */
    { 3 * S, NONE, false, false },
    { 4 * S + 1, NONE, true, false },           /* may be reordered before 4 s */
    { 5 * S, NONE, true, true },                /* well past it */
    { 3 * S, 4 * S, true, true },               /* decoding time at the stop */
    { NONE, NONE, true, false },
  };
  for (const Case &c : cases)
    EXPECT_EQ (buffer_ends_stream (c.t, c.dts, c.delta, 4 * S), c.ends) << c.t;
  EXPECT_FALSE (buffer_ends_stream (10 * S, NONE, false, NONE));
}

/* Backwards, running time counts from each segment's stop: a run that
 * starts at a seek's stop inside a block, the blocks before it by the
 * index (a file shorter than its index entry does not shift them), the
 * stop that ends playback at the seek's start, and no stop of our own
 * inside a block (the demuxer's segment ends it). */
TEST (Timeline, BackwardsRunsOnFromBlockToBlock)
{
  /* From 70 s back, in the block 60-120 s: 10 s of it to play. */
  RunTimes last = block_run (60 * S, 60 * S, 5 * S, -1.0);
  GstSegment in = segment (0, 0, -1.0);
  in.stop = 10 * S;
  GstSegment out = translate_segment (in, last);
  EXPECT_EQ (out.time, 60 * S);
  EXPECT_EQ (out.rate, -1.0);
  EXPECT_EQ (out.base, 0u);
  EXPECT_EQ (stop_in_file (last), NONE);
  EXPECT_FALSE (stop_ends_with_block (last, NONE));
  GstClockTime base = next_block_base (out, last, NONE);
  EXPECT_EQ (base, 10 * S);

  /* The block 0-60 s, whose file holds only 59.5 s: its end by the index
   * is at the base, its last frame half a second after it. */
  RunTimes before = block_run (0, 60 * S, 5 * S, -1.0);
  before.continues = true;
  before.base = base;
  GstSegment file = segment (0, 0, -1.0);
  file.stop = 59 * S + S / 2;
  GstSegment o = translate_segment (file, before);
  EXPECT_EQ (o.base, 10 * S + S / 2);
  EXPECT_EQ (gst_segment_to_running_time (&o, GST_FORMAT_TIME, 59 * S + S / 2),
      10 * S + S / 2);
  EXPECT_TRUE (stop_ends_with_block (before, NONE)) << "the seek's start lies in it";

  /* At rate -4 the 10 s take 2.5 s. */
  RunTimes fast = block_run (60 * S, 60 * S, 0, -4.0);
  out = translate_segment (in, fast);
  EXPECT_EQ (next_block_base (out, fast, NONE), 10 * S / 4);
}

/* The plan of a seek in a recording of blocks 0-60 s, 60-120 s (offset 60),
 * 120-180 s: where playback starts, whether the loaded block holds the
 * target, and the demuxer's seek in the chosen block's file. */
TEST (Timeline, SeekPlan)
{
  struct Case {
    const char *what;
    double rate;
    GstClockTime start, stop;       /* the seek, recording time */
    GstClockTime from;              /* where playback starts */
    bool in_loaded;                 /* the loaded block is 60-120 s */
    bool stays_at_stop;
    GstClockTime file_start, file_stop;  /* in the block 60-120 s */
  };
  const Case cases[] = {
    { "forwards inside", 1.0, 70 * S, NONE, 70 * S, true, false, 10 * S, NONE },
    { "forwards with a stop inside", 1.0, 70 * S, 90 * S, 70 * S, true, false,
      10 * S, 30 * S },
    { "forwards with a stop beyond the block", 1.0, 70 * S, 150 * S, 70 * S,
      true, false, 10 * S, NONE },
    { "forwards at the block's start", 1.0, 60 * S, NONE, 60 * S, true, false,
      0, NONE },
    { "forwards at its stop: the next block", 1.0, 120 * S, NONE, 120 * S,
      false, false, 60 * S, NONE },
    { "forwards at the last block's stop stays", 1.0, 120 * S, NONE, 120 * S,
      true, true, 60 * S, NONE },
    { "forwards before the block", 1.0, 30 * S, NONE, 30 * S, false, false,
      0, NONE },
    { "backwards from a stop inside", -1.0, 70 * S, 90 * S, 90 * S, true,
      false, 10 * S, 30 * S },
    { "backwards without a stop: from the end", -1.0, 70 * S, NONE, 180 * S,
      false, false, 10 * S, 60 * S },
    { "backwards from the block's stop", -1.0, 70 * S, 120 * S, 120 * S, true,
      false, 10 * S, 60 * S },
    { "backwards from the block's start: the block before", -1.0, 0, 60 * S,
      60 * S, false, false, 0, 0 },
    { "backwards, a stop past the end is the end", -1.0, 100 * S, 500 * S,
      180 * S, false, false, 40 * S, 60 * S },
    { "fast forwards", 4.0, 80 * S, NONE, 80 * S, true, false, 20 * S, NONE },
  };
  for (const Case &c : cases) {
    SCOPED_TRACE (c.what);
    GstClockTime from = seek_from (c.rate, c.start, c.stop, 180 * S);
    EXPECT_EQ (from, c.from);
    EXPECT_EQ (target_in_block (from, 60 * S, 120 * S, c.rate < 0.0,
            c.stays_at_stop), c.in_loaded);
    RunTimes times = block_run (60 * S, 60 * S, c.rate < 0.0 ? c.start : c.stop,
        c.rate);
    FileSeek f = file_seek (times, c.start, from);
    EXPECT_EQ (f.start, c.file_start);
    EXPECT_EQ (f.stop, c.file_stop);
  }
}
