/* The contact sheet: frames at recording times from, from + every, ...
 * (before --to or the end), each scaled to a tile and labelled with its
 * wall-clock time and its recording time, written as one PNG. */
#pragma once

#include <gst/gst.h>

#include <string>

#include "session.h"
#include "source.h"

namespace play {

constexpr int kTileWidth = 160;
constexpr int kTileHeight = 120;
constexpr int kSheetColumns = 5;
constexpr unsigned kMaxTiles = 1000;

struct SheetPlan {
  Range range;
  GstClockTime every = GST_CLOCK_TIME_NONE;
  bool progress = false;     /* "frame i of n" on a terminal */
};

/* Takes the frames, writes path and prints "wrote N frames ..."; 
 * output_started is set once the file may exist. */
bool make_thumbnails (Session &session, const SheetPlan &plan,
    const std::string &path, bool *output_started);

/* The label of the tile at recording time t: the wall-clock time (UTC, to
 * the millisecond) over the recording time; a file, which has no start,
 * only the latter. */
std::string tile_label (const Source &source, GstClockTime t);

}  // namespace play
