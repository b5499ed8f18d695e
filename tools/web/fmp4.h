/* The fragmented MP4 writer: an init segment for one H.264 track and one
 * moof+mdat fragment per media segment, written box by box so that the
 * bytes depend on the media only (no wall-clock creation times, no boxes
 * of a muxer's own) and every fragment's tfdt is the exact decode time of
 * its first sample on the recording's time line. */
#pragma once

#include <glib.h>

#include <cstdint>
#include <string>
#include <vector>

namespace web {

/* The media time scale of the track: 90 kHz, as MPEG streams count. */
constexpr guint32 kTimescale = 90000;

/* Nanoseconds to ticks of kTimescale, rounded to the nearest. */
guint64 to_ticks (gint64 ns);

struct Sample {
  gint64 pts_ns = 0;   /* presentation time on the recording's time line */
  bool key = false;
  std::string data;    /* one access unit, length-prefixed NAL units (avc) */
  gint64 duration_ns = -1;
};

/* What a fragment's header needs of a sample: its bytes come after. */
struct SampleInfo {
  gint64 pts_ns = 0;
  bool key = false;
  guint64 size = 0;
  gint64 duration_ns = -1;   /* audio: of the last sample of a fragment */
};

/* The audio track of the init segment (track 2), in the browser's two
 * codecs for fMP4: AAC (config: its AudioSpecificConfig) or Opus (config:
 * its OpusHead).  Its time scale is its sample rate. */
struct AudioConfig {
  bool opus = false;
  guint32 rate = 0;
  guint16 channels = 0;
  std::string config;
};

/* From the caps of the audio appsink (audio/mpeg with codec_data,
 * audio/x-opus with its streamheader); false for anything else. */
bool audio_config_of (const struct _GstCaps *caps, AudioConfig *out);

/* The RFC 6381 name of the audio codec ("mp4a.40.2", "opus"). */
std::string audio_codecs_name (const AudioConfig &audio);

/* ftyp + moov for an H.264 track of width x height; avcc is the
 * decoder configuration record (the caps' codec_data). */
std::string init_segment (const std::string &avcc, int width, int height,
    const AudioConfig *audio = nullptr);

/* One fragment (moof + mdat) for samples in decode order, ending at end_ns
 * (where the next fragment's first sample starts, or the last frame's
 * end).  Decode times are the samples' presentation times sorted (the
 * stored streams carry no decode times), so the fragment's tfdt is its
 * earliest presentation time and the composition offsets are signed
 * (trun version 1). */
std::string fragment (guint32 sequence, const std::vector<Sample> &samples,
    gint64 end_ns, const std::vector<Sample> *audio = nullptr, guint32 rate = 0);

/* The fragment's bytes before its samples' data (moof and the mdat box's
 * header): what fragment() writes, from the samples' times and sizes
 * alone, so that a streamed clip's layout is known before it is read.
 * With audio (samples at rate): a second traf (track 2), its data after
 * the video's in the mdat. */
std::string fragment_head (guint32 sequence, const std::vector<SampleInfo> &samples,
    gint64 end_ns, const std::vector<SampleInfo> *audio = nullptr, guint32 rate = 0);

}  // namespace web
