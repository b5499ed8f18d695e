/* The benchmark floor (--floor-file FILE): the path "/floor" serves that
 * one Matroska file through `filesrc ! matroskademux ! multiqueue` (the
 * queue the element has inside too: one demuxer thread cannot feed several
 * payloaders that each block for preroll) instead of the element, with the
 * same payloaders, the same per-session factory and the same request
 * checks, so that a benchmark (bench/serve-bench.sh) measures what the
 * element costs over a plain file in the same server.  Only the file named
 * on the command line is ever opened; no part of a request becomes a path.
 * With the option, a recording called "floor" is reachable as /DISK/floor
 * only. */
#pragma once

#include <gst/gst.h>

#include <memory>

#include "payload.h"

namespace serve {

struct FloorSource {
  GstElement *demux = nullptr;   /* owned by the bin */
  GstElement *queue = nullptr;   /* the multiqueue, owned by the bin */
};

/* Adds the floor file's filesrc ! matroskademux and the multiqueue to bin;
 * false when an element cannot be made. */
bool add_floor_source (GstBin *bin, FloorSource *out);

/* Each of the demuxer's pads through a multiqueue pad of its own, then on
 * to its payloader. */
void link_floor_pads (const FloorSource &src, std::unique_ptr<PayloadLinks> links);

}  // namespace serve
