/* cairn-record's command line: what to record, how, and where, checked and
 * turned into the frame counts the recorder cuts blocks by. */
#pragma once

#include <gst/gst.h>

#include <string>

namespace record {

enum class VideoCodec { kVp8, kJpeg, kH264 };
enum class AudioCodec { kOpus, kVorbis, kPcm };
enum class IndexFormat { kDatabase, kKeyFile };

struct Options {
  std::string root, disk, recording;
  /* --source, a gst-launch description; empty: the test pattern. */
  std::string source;
  /* --uri: what a camera (or a file, or a stream) sends, recorded without
   * re-encoding; empty: the raw source above, encoded here. */
  std::string uri;
  /* --source-name: the camera the recording comes from, kept with it in
   * the index; empty: the disk id (the index's default). */
  std::string source_name;
  /* With --uri: blocks of at least block_ns, cut at the first key
   * frame at or after it; a dropped stream is reconnected with back-off
   * until it has been away max_outage_s.  --uri without --blocks (0)
   * records until the stream ends (a file) or a signal stops it. */
  GstClockTime block_ns = 0;
  double max_outage_s = 300;
  /* --recording-template: the recording id is the UTC start through
   * strftime (then "-2", "-3" ... while that id is taken). */
  std::string recording_template;
  int blocks = 0;

  /* With --uri, the service's keeping of the disk (see retention.h):
   * blocks older than retention_s seconds (0: no age limit) and beyond
   * max_bytes of block files on the disk (0: no limit) are pruned as it
   * records, and when the disk's free space falls under min_free bytes or
   * a write fails for space, the oldest blocks go until it is back. */
  double retention_s = 0;
  guint64 max_bytes = 0;
  guint64 min_free = 64 * 1024 * 1024;
  /* --block-dir, --block-url: block files under block_dir, indexed as
   * block_url followed by their path relative to block_dir; both empty:
   * blocks/ in the recording's directory. */
  std::string block_dir, block_url;

  int width = 320, height = 240;
  int fps_n = 30, fps_d = 1;
  VideoCodec codec = VideoCodec::kVp8;
  int keyframe_interval = 0;    /* vp8, h264: 0 = only each block's first frame */
  gint64 timecodescale = 1000000;
  bool overlay = true;
  /* --resolution-change: blocks from change_block on are change_w x
   * change_h; -1 when not asked for. */
  int change_block = -1, change_w = 0, change_h = 0;

  bool audio = false;
  AudioCodec audio_codec = AudioCodec::kOpus;
  GstClockTime audio_offset = 0;

  bool live = false, clone = false, quiet = false, force = false;
  int jobs = 1;
  IndexFormat format = IndexFormat::kDatabase;

  /* --start, Unix nanoseconds (whole microseconds, as the index keeps
   * them); has_start false: the time of the first frame. */
  bool has_start = false;
  gint64 start_ns = 0;

  /* A block is frames_per_block frames; gap_frames source frames are
   * skipped between blocks (--gap, rounded up to whole frames). */
  guint frames_per_block = 0;
  guint gap_frames = 0;

  bool ingest () const { return !uri.empty (); }
  guint period () const { return frames_per_block + gap_frames; }
  /* Running time of frame i relative to the first frame: the formula
   * videorate uses, so it matches the frames' own timestamps. */
  GstClockTime frame_time (guint64 i) const
  {
    return gst_util_uint64_scale (i, (guint64) fps_d * GST_SECOND, fps_n);
  }
  /* Whether block k is recorded at the --resolution-change size. */
  bool scaled (guint k) const
  {
    return change_block >= 0 && (int) k >= change_block;
  }
};

/* Parses and checks the command line (GStreamer's own options included);
 * a usage error ends the program with exit code 2. */
Options parse_options (int *argc, char ***argv);

}  // namespace record
