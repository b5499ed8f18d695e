/* The contact sheet's pixels: RGB tiles in rows of kSheetColumns, cells
 * without a frame dark grey, written as PNG through appsrc ! videoconvert
 * ! pngenc ! filesink. */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "failure.h"

namespace play {

class Sheet {
public:
  Sheet (unsigned tiles, int tile_width, int tile_height, int columns);

  int width () const { return width_; }
  int height () const { return height_; }
  unsigned columns () const { return columns_; }
  unsigned rows () const { return rows_; }

  /* The tile's frame (RGB of tile_width x tile_height, rows padded to 4
   * bytes) into cell index. */
  void put (unsigned index, GstSample *sample);

  /* The sheet as a PNG file; the failure (exit 5, or 1 for a missing
   * element) when it cannot be written. */
  Failure write_png (const std::string &path) const;

private:
  int tile_width_, tile_height_;
  unsigned columns_, rows_;
  int width_, height_;
  size_t stride_;
  std::vector<guint8> pixels_;
};

}  // namespace play
