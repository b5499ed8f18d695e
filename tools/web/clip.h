/* Clips: a range of a recording as one file, fragmented MP4 (clip.mp4, by
 * the same writer as the HLS segments) or Matroska (clip.mkv, written by
 * the server as well), made from the blocks without re-encoding, from the
 * key frame at or before the range's start to the key frame at or after
 * its end (whole groups of frames, so every frame decodes).
 *
 * A clip is laid out from the plan before anything is read: the plan
 * knows every frame's (and audio sample's) time, key flag and size, so
 * every byte but their own data, and the clip's length, follow from it.
 * The recording's AAC or Opus audio goes with the video.  The clip is
 * then streamed while its frames are read, any byte range of it on its
 * own (a Range request reads from the key frame before the range's first
 * frame), and the bytes are the same every time: a resumed download gets
 * what it would have got.  A frame read that is not the frame the plan
 * has (the recording changed) ends the stream short.  Its custody record
 * names what it was made of and its SHA-256. */
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "playlist.h"

namespace web {

enum class ClipKind { mp4, mkv };

/* One piece of a clip's bytes: written as it is, or the data of one frame
 * of the plan (video, or with audio set one audio sample). */
struct Piece {
  std::string bytes;
  long frame = -1;        /* index into Plan::frames (audio_frames), or -1 */
  bool audio = false;
  guint64 size = 0;       /* bytes.size (), or the frame's size */
};

struct Clip {
  ClipKind kind = ClipKind::mp4;
  gint64 start_ns = 0;           /* recording time of its first frame */
  gint64 end_ns = 0;             /* of its end */
  size_t first = 0, last = 0;    /* its frames: Plan::frames [first, last) */
  /* its audio: Plan::audio_frames [audio_first, audio_last), when the
   * plan has audio the container takes */
  size_t audio_first = 0, audio_last = 0;
  guint64 length = 0;            /* bytes */
  std::vector<Piece> pieces;
  std::vector<Interval> missing; /* gaps of the recording inside it */
  std::vector<BlockTimes> blocks;
  std::string filename;          /* DISK_REC_UTCSTART.mp4 or .mkv */
  guint64 frames () const { return last - first; }
};

/* The clip of plan's recording covering [from_ns, to_ns), laid out.
 * false with an HTTP status and why (416 outside the recording, 415 a
 * codec the container does not take). */
bool plan_clip (const Plan &plan, ClipKind kind, gint64 from_ns, gint64 to_ns,
    Clip *clip, guint *status, std::string *why);

/* Hands bytes [from, to) of the clip to emit in order, reading the frames
 * it needs; emit returning false (the client gone) stops it.  false with
 * why on a read error or a frame that is not the plan's. */
using Emit = std::function<bool (std::string &&bytes)>;
bool write_clip (const Plan &plan, const Clip &clip, guint64 from, guint64 to,
    const Cancel &cancel, const Emit &emit, std::string *why);

/* The clip's custody record as JSON, with the SHA-256 of its bytes. */
std::string custody_json (const Plan &plan, const Clip &clip, gint64 from_ns,
    gint64 to_ns, const std::string &sha256);

/* The segment of the plan that time t (a key frame's) starts or lies in. */
const Segment &segment_of (const Plan &plan, gint64 t);

/* The layouts (clip_layout.cc): every piece of the clip of plan's frames
 * [clip->first, clip->last), from clip->start_ns to clip->end_ns. */
bool layout_mp4 (const Plan &plan, Clip *clip, std::string *why);
bool layout_mkv (const Plan &plan, Clip *clip, std::string *why);

}  // namespace web
