/* The media pipelines of the server, each built on the `vantrel` element
 * (`vantrel recording-id=R disk-id=D`, its video pad into an appsink, any
 * other pad into a fakesink): a scan of a recording's video frames (the
 * times and key frames the playlists are cut on, and where the caps change:
 * appended to changes when they differ from its last entry) and the read of one range
 * of access units for a segment.  Every wait is bounded, and a cancelled
 * job (its client gone) stops at the next wait; the pipeline is torn down
 * before the call returns, whatever happened. */
#pragma once

#include <gst/gst.h>

#include <functional>
#include <string>
#include <vector>

#include "fmp4.h"
#include "gref.h"
#include "server.h"

namespace web {

struct FrameInfo {
  gint64 pts_ns;        /* recording time (the element's stream time) */
  gint64 duration_ns;   /* GST_CLOCK_TIME_NONE as -1 */
  bool key;
  guint64 size = 0;     /* of its access unit */
};

/* From pts_ns on (a key frame: blocks start on one), the video has these
 * caps: a change of resolution or codec data between blocks. */
struct CapsChange {
  gint64 pts_ns;
  vt::Ref<GstCaps> caps;
};

/* The recording's audio as the browser gets it (AAC or Opus), or none;
 * skipped names an audio track left out. */
struct AudioTrack {
  vt::Ref<GstCaps> caps;
  std::string skipped;
};

struct VideoTrack {
  vt::Ref<GstCaps> caps;      /* of the first video buffer */
  std::string codec;          /* "video/x-h264" ... ; empty: no video */
  std::string other_codec;    /* a later block's video in another codec */
};

/* The video frames of the recording in [from_ns, stop_ns) in decode
 * order, from the key frame at from_ns on, appended to frames.  false with
 * why (a read error, a timeout, cancelled); frames then holds what was
 * read before. */
bool scan_frames (const std::string &disk, const std::string &recording,
    gint64 from_ns, gint64 stop_ns, const Cancel &cancel, std::vector<FrameInfo> *frames, VideoTrack *track,
    std::vector<CapsChange> *changes, std::string *why,
    std::vector<FrameInfo> *audio_frames = nullptr, AudioTrack *audio = nullptr);

/* The access units of [start_ns, stop_ns) in recording time, from the key
 * frame at start_ns on, in decode order, through an accurate seek with a
 * stop; no more than limit of them when limit is not 0.  With audio, also
 * the audio samples of [start_ns, stop_ns) (AAC or Opus), in order.  false
 * with why. */
bool read_range (const std::string &disk, const std::string &recording,
    gint64 start_ns, gint64 stop_ns, const Cancel &cancel,
    std::vector<Sample> *samples, std::string *why, size_t limit = 0,
    std::vector<Sample> *audio = nullptr);

/* The same access units handed one by one to each (false from it ends the
 * read early, without an error), none kept: what a streamed clip reads. */
bool read_each (const std::string &disk, const std::string &recording,
    gint64 start_ns, gint64 stop_ns, const Cancel &cancel,
    const std::function<bool (Sample &&)> &each, std::string *why,
    const std::function<bool (Sample &&)> *audio = nullptr);

/* Runs a gst-launch line holding an appsrc "src" (given caps, time format)
 * and an appsink "sink": pushes in, then EOS, and collects what the sink
 * gets until its EOS.  Every wait bounded, the pipeline torn down on every
 * path; false with why. */
bool run_appsrc (const std::string &launch, GstCaps *caps,
    const std::vector<vt::Ref<GstBuffer>> &in, const Cancel &cancel,
    std::vector<vt::Ref<GstSample>> *out, std::string *why);

}  // namespace web
