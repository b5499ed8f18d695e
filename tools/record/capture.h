/* The capture pipeline: raw video at fixed caps (and, with --audio, raw
 * test audio), each into an appsink the recorder pulls from.
 *
 *   SOURCE ! videoconvert ! videoscale ! videorate ! capsfilter ! appsink
 *   audiotestsrc ! audioconvert ! audioresample ! capsfilter ! appsink
 *
 * videorate makes the video timestamps perfect (frame i at first + i / fps),
 * so the frames can be cut into blocks by counting.  In fast mode the sinks
 * do not sync, so the sources run as fast as the encoders take the data. */
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <string>

#include "gref.h"
#include "options.h"

namespace record {

class Progress;

class Capture {
public:
  /* Builds the pipeline (not started); a source description that cannot be
   * built is a usage error (a Failure with kUsage). */
  explicit Capture (const Options &options);
  ~Capture ();
  Capture (const Capture &) = delete;
  Capture &operator= (const Capture &) = delete;

  /* Starts the sources; returns the wall clock (Unix ns) at that moment. */
  gint64 start ();
  void stop ();

  bool has_audio () const { return static_cast<bool> (asink_); }
  /* The next sample, or an empty Ref after a short wait (*eos set when the
   * stream has ended).  A failure of the pipeline is thrown. */
  vt::Ref<GstSample> pull_video (bool *eos, Progress &progress);
  vt::Ref<GstSample> pull_audio (bool *eos, Progress &progress);

  /* The running time of a sample's buffer; a buffer without a timestamp
   * is thrown as a failure. */
  static GstClockTime running_time (GstSample *sample);

private:
  static GstBusSyncReply on_message (GstBus *, GstMessage *, gpointer self);
  vt::Ref<GstSample> pull (GstElement *sink, bool *eos, Progress &progress);
  void check_error ();

  vt::Ref<GstElement> pipeline_, vsink_, asink_;
  std::mutex mutex_;
  std::string error_;           /* under mutex_: the first error */
  int error_code_ = 0;          /* under mutex_: its exit code */
};

}  // namespace record
