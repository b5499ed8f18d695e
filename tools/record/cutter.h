/* Cuts the capture's frames and samples into blocks.
 *
 * Frame i of the source belongs to block i / (F + G) when i % (F + G) < F,
 * where F is the frames of a block and G those skipped for --gap; the other
 * frames are the gap.  Audio samples are assigned by their own time to the
 * block with start <= time < stop, cut at the exact sample where the
 * block's video starts and stops.  Samples are handled in time order, so
 * every block time an audio buffer needs is known when it comes.
 *
 * A block whose tracks are both closed finishes in the background; up to
 * --jobs blocks encode at once, which is what makes the default (non-live)
 * mode fast.  Finished blocks are moved into place oldest first and handed
 * to on_done in order. */
#pragma once

#include <gst/gst.h>

#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "block.h"
#include "capture.h"
#include "failure.h"
#include "options.h"

namespace record {

using Blocks = std::vector<std::unique_ptr<Block>>;

class Cutter {
public:
  /* start_ns: the recording's start; without --start it is set when the
   * first frame comes (the wall clock at running time 0 plus the frame's
   * running time; in fast mode simply when the source started). */
  Cutter (const Options &options, Capture &capture, Blocks &blocks,
      Progress &progress, gint64 *start_ns,
      std::function<void (Block &)> on_done);

  /* Records every block that is encoded (the first one only with
   * --clone); returns once they are all in place. */
  void run ();

private:
  void handle_video (GstSample *sample, GstClockTime rt);
  void handle_audio (GstSample *sample, GstClockTime pts);
  void push_audio_part (Block &b, GstBuffer *in, guint64 j, guint64 jend,
      GstClockTime pts, GstClockTime start);
  void next_audio_block ();
  void audio_ended ();
  void close_remaining ();
  void maybe_done (Block &b);
  void reap ();
  void finish (Block &b);
  GstClockTime sample_time (guint64 j, GstClockTime pts) const;

  const Options &o_;
  Capture &capture_;
  Blocks &blocks_;
  Progress &progress_;
  gint64 *start_ns_;
  std::function<void (Block &)> on_done_;

  gint64 play_wall_ns_ = 0;     /* wall clock when the source started */
  guint64 frame_ = 0;           /* source frames seen */
  GstClockTime t0_ = 0;         /* running time of the first frame */
  guint n_encode_;              /* blocks made from the source */
  bool video_done_ = false, audio_done_ = false, audio_eos_ = false;
  guint audio_block_ = 0;       /* first block whose audio is open */
  /* Blocks whose appsrcs are all closed and that are still encoding,
   * oldest first. */
  std::deque<Block *> finishing_;
};

}  // namespace record
