/* vantrel-play's command line: what to play and what to make of it. */
#pragma once

#include <gst/gst.h>

#include <optional>
#include <string>
#include <vector>

#include "timefmt.h"

namespace play {

enum class Mode { kPlay, kExport, kThumbnails };

/* The container an export writes, from its file name's extension. */
enum class Container { kMatroska, kWebM, kMp4 };

struct Options {
  Mode mode = Mode::kPlay;
  std::string recording;        /* --recording, or empty */
  std::string disk;             /* --disk, or empty: every disk */
  /* Several recordings (--recording more than once, or DISK/RECORDING
   * arguments): each one's disk (empty: every disk) and id, in order. */
  struct Camera { std::string disk, recording; };
  std::vector<Camera> cameras;
  std::string file;             /* --file, or empty */
  int replays = 0;
  bool headless = false;
  /* --video-sink: the grid's video sink, a gst-launch description; empty:
   * autovideosink (--headless: fakesink on the clock). */
  std::string video_sink;
  bool follow = false;
  double rate = 1.0;
  /* --from/--to as given: recording time or wall-clock time, mapped onto
   * the recording once it is open. */
  std::optional<vt::TimeArg> from, to;
  std::string from_text, to_text;
  std::string output;           /* --export or --thumbnails file */
  Container container = Container::kMatroska;
  /* Past a block that cannot be loaded: on from the next block, the
   * missing range reported (exit 7).  The default for --export and
   * --thumbnails, asked for in playback. */
  bool skip_damaged = false;
  GstClockTime every = GST_CLOCK_TIME_NONE;
};

/* The options, checked against each other; a usage error (exit 2) for
 * anything wrong.  GStreamer's own options are taken too. */
Options parse_options (int argc, char **argv);

}  // namespace play
