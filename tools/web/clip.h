/* Clips: a range of a recording as one fragmented MP4 file, made from the
 * blocks without re-encoding by the same writer as the HLS segments, from
 * the key frame at or before the range's start to the key frame at or
 * after its end (whole groups of frames, so every frame decodes).  The
 * bytes depend only on the recording and the range, so a download resumed
 * with Range gets what it would have got; its custody record names what
 * it was made of and its SHA-256. */
#pragma once

#include <string>
#include <vector>

#include "playlist.h"

namespace web {

/* The longest clip made in one request (it is made in memory). */
constexpr gint64 kMaxClipNs = 30 * 60 * GST_SECOND;

struct Clip {
  std::string bytes;
  gint64 start_ns = 0;           /* recording time of its first frame */
  gint64 end_ns = 0;             /* of its end */
  guint64 frames = 0;
  std::vector<Interval> missing; /* gaps of the recording inside it */
  std::vector<BlockTimes> blocks;
  std::string filename;          /* DISK_REC_UTCSTART.mp4 */
};

/* The clip of plan's recording covering [from_ns, to_ns).  false with an
 * HTTP status and why (416 outside the recording, 413 too long). */
bool make_clip (const Plan &plan, gint64 from_ns, gint64 to_ns,
    const Cancel &cancel, Clip *clip, guint *status, std::string *why);

/* The clip's custody record as JSON. */
std::string custody_json (const Plan &plan, const Clip &clip, gint64 from_ns,
    gint64 to_ns);

}  // namespace web
