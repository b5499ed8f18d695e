/* A recording's coverage (spans and gaps, from the index's block times),
 * its segment plan (cut on key frames, about six seconds each, a new
 * segment after every gap) and the HLS playlists written from the plan. */
#pragma once

#include <glib.h>

#include <memory>
#include <string>
#include <vector>

#include "gref.h"
#include "media.h"

namespace web {

struct Interval {
  gint64 start_ns;   /* recording time */
  gint64 stop_ns;
};

struct BlockTimes {
  std::string id;
  Interval times;
};

struct Damaged {
  BlockTimes block;
  std::string reason;   /* "missing file", "empty file" … */
};

struct Coverage {
  std::vector<BlockTimes> block_list;
  std::vector<Interval> spans;
  std::vector<Interval> gaps;
  std::vector<std::string> gap_reasons;   /* per gap: "" or its damaged blocks */
  std::vector<Damaged> damaged;
  guint64 blocks = 0;
  guint64 bytes = 0;  /* of the block files */
};

/* From the index's block times: consecutive blocks whose gap is shorter
 * than min_gap_ns (one frame) make one span.  A block whose file is
 * missing, not a regular file or empty is damaged: it is no part of a
 * span, and the gap it leaves names it.  false when the index cannot be
 * read (why says so). */
bool coverage_of (CairnRecordingEntry *entry, gint64 min_gap_ns,
    Coverage *out, std::string *why);

struct Segment {
  gint64 start_ns;       /* its first (key) frame, recording time */
  gint64 end_ns;         /* the next segment's start, or its last frame's end */
  bool discontinuity;    /* the first after a gap or a change of caps */
  size_t caps = 0;       /* its entry of Plan::caps: its init segment */
};

struct Plan {
  std::string disk, recording;
  std::string camera;            /* the recording's source (else its disk id) */
  gint64 start_unix_ns = 0;      /* the recording's start */
  guint64 blocks = 0;            /* what the plan was made from */
  bool stopped = false;
  bool event = false;            /* served as a growing (EVENT) playlist */
  VideoTrack track;
  gint64 frame_ns = 0;
  std::vector<gint64> keys;      /* key frame times, in order */
  std::vector<FrameInfo> frames; /* every video frame, in decode order */
  std::vector<CapsChange> caps;  /* the video's caps from the first frame on */
  AudioTrack audio;              /* AAC or Opus served with the video, or none */
  std::vector<FrameInfo> audio_frames;   /* its samples, in order */
  Coverage coverage;             /* when the plan was made */
  std::vector<Segment> segments;

  /* The segments that are final: all once the recording is stopped, else
   * all but the last, which grows with the next block. */
  size_t published () const;
};

/* Cuts frames into segments: a segment starts at a key frame, the first
 * key frame at or after target_ns from its start, or the first after a
 * gap of the coverage.  Pure; the tests of the playlists lean on it. */
std::vector<Segment> cut_segments (const std::vector<FrameInfo> &frames,
    const std::vector<Interval> &gaps, gint64 frame_ns, gint64 target_ns);

/* The plan of a recording, made by a scan the first time and kept; a
 * recording still being made is watched (libcairn's changed callback) and
 * its plan grows, scanning only what is new.  null with an HTTP status and
 * why. */
std::shared_ptr<const Plan> plan_for (const std::string &disk,
    const std::string &recording, const Cancel &cancel, guint *status,
    std::string *why);

/* Whether the recording's plan is kept and the index has not changed since:
 * plan_for then answers from memory, running no pipeline. */
bool plan_is_kept (const std::string &disk, const std::string &recording);

/* The plan's H.264 decoder configuration (avcC, the caps' codec_data) and
 * picture size; empty when the caps have none. */
std::string avc_config (const Plan &plan, int *width, int *height);

/* The same of caps entry n of the plan (init/N.mp4 after a change). */
std::string avc_config_at (const Plan &plan, size_t n, int *width, int *height);

/* The plan's audio as the init segments describe it; false: none. */
bool plan_audio (const Plan &plan, AudioConfig *out);

/* Whether the gap that starts at t (a span's end) is a damaged block's. */
bool damaged_after (const Plan &plan, gint64 t);

/* The entry of Plan::caps that holds time t. */
size_t caps_at (const Plan &plan, gint64 t);

/* The playlist of segments [first, last] of plan's published ones
 * (EXT-X-VERSION 7, fMP4 with its init segment, program date time on every
 * segment, discontinuities at gaps and at changes of caps, each change with
 * the EXT-X-MAP of its own init segment, init/N.mp4): VOD, or EVENT for a recording that
 * was still being made when first asked for, with EXT-X-ENDLIST once it
 * is stopped. */
std::string media_playlist (const Plan &plan, size_t first, size_t last);

/* Where a read of the one key frame at t should stop: the next key frame
 * (reads of a whole group, as segments are read, rather than of a sliver
 * of one frame), or one frame on after the last. */
gint64 read_stop_after_key (const Plan &plan, gint64 t);

/* The key frames that are final (those before the end of the last
 * published segment), and where key frame k's picture ends. */
size_t published_keys (const Plan &plan);
gint64 key_end (const Plan &plan, size_t k);

/* The multivariant playlist naming index.m3u8 and, with_iframes, the
 * I-frame playlist (CODECS from the avcC's profile and level, and the
 * audio's, as "mp4a.40.2" or "opus", when the segments carry it). */
std::string master_playlist (const std::string &avcc, int width, int height,
    guint64 bandwidth, bool with_iframes, const std::string &audio_codecs = "");

/* The I-frame playlist (EXT-X-I-FRAMES-ONLY) of the published key frames,
 * each its own one-frame fragment key/K.m4s, for players' trick play. */
std::string iframe_playlist (const Plan &plan);

}  // namespace web
