/* Recordings in a codec browsers cannot take from HLS (VP8, the
 * recorder's default, and JPEG) are transcoded on request, one segment at
 * a time: `decodebin` (vp8dec, jpegdec) `! x264enc speed-preset=ultrafast
 * tune=zerolatency` (no B frames,
 * so decode and presentation times are the same), its first frame an IDR
 * frame.  Every run has the same encoder settings and picture size, so
 * every segment carries the decoder configuration of the init segment.
 * Transcodes are counted against --max-transcodes as well as
 * --max-pipelines. */
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "playlist.h"

namespace web {

/* The codecs served by transcoding. */
bool needs_transcode (const Plan &plan);

/* The frames in (decode order, one segment, of caps entry n of the plan)
 * as H.264 access units with the same times; avcc receives the encoder's
 * decoder configuration. */
bool transcode (const Plan &plan, size_t n, const std::vector<Sample> &in,
    const Cancel &cancel, std::vector<Sample> *out, std::string *avcc,
    std::string *why);

/* The decoder configuration of the transcodes of caps entry n (made once
 * by transcoding its first key frame), and the picture size: each change
 * of the recording's caps has an init segment of its own. */
bool transcoded_config (const Plan &plan, size_t n, const Cancel &cancel, std::string *avcc,
    int *width, int *height, std::string *why);

/* A place under --max-transcodes; empty when the limit is reached. */
class TranscodeSlot {
public:
  static TranscodeSlot try_take ();
  TranscodeSlot () = default;
  TranscodeSlot (TranscodeSlot &&o) noexcept : held_ (std::exchange (o.held_, false)) {}
  TranscodeSlot &operator= (TranscodeSlot &&o) noexcept
  {
    std::swap (held_, o.held_);
    return *this;
  }
  TranscodeSlot (const TranscodeSlot &) = delete;
  ~TranscodeSlot ();
  explicit operator bool () const { return held_; }

private:
  bool held_ = false;
};

}  // namespace web
