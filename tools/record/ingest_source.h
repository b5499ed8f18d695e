/* The ingest pipeline for --uri: what a camera (or a file, or an MPEG-TS
 * stream) sends, taken apart into its elementary streams without decoding.
 *
 *   urisourcebin uri=URI ! parsebin ! appsink vsink   (the first video)
 *                        ! parsebin ! appsink asink   (the first audio)
 *
 * urisourcebin opens any URI GStreamer has a source for (rtspsrc, set to
 * TCP, for rtsp://; udpsrc for udp://; filesrc for file://); parsebin
 * plugs demuxers, depayloaders and parsers but never a decoder, so the
 * samples are the stream's own H.264, H.265, AAC, G.711, Opus ... with
 * the parsers' caps and key-frame flags.  Further streams go to fakesinks.
 * One IngestSource is one connection: a dropped camera is reconnected by
 * making a new one. */
#pragma once

#include <gst/gst.h>

#include <mutex>
#include <string>

#include "gref.h"
#include "options.h"

namespace record {

class IngestSource {
public:
  explicit IngestSource (const Options &options);
  ~IngestSource ();
  IngestSource (const IngestSource &) = delete;
  IngestSource &operator= (const IngestSource &) = delete;

  /* Starts the pipeline; false with *why (and *code, the exit code the
   * failure would have) when it cannot start. */
  bool start (std::string *why, int *code);

  /* The next video or audio sample within timeout (an empty Ref
   * otherwise; *eos set once that track has ended). */
  vt::Ref<GstSample> pull_video (GstClockTime timeout, bool *eos);
  vt::Ref<GstSample> pull_audio (GstClockTime timeout, bool *eos);

  /* Whether a video or audio stream has been found (and linked). */
  bool has_video ();
  bool has_audio ();
  /* The audio stream's caps once negotiated (before its first sample). */
  vt::Ref<GstCaps> audio_caps ();

  /* The first error on the bus: false when there was none. */
  bool failed (std::string *why, int *code);

  /* Writes the pipeline's graph (GST_DEBUG_DUMP_DOT_DIR) as NAME.dot,
   * where every element the ingest plugged can be seen. */
  void dump_graph (const char *name);

private:
  static void on_source_setup (GstElement *, GstElement *source, gpointer);
  static void on_source_pad (GstElement *, GstPad *pad, gpointer self);
  static void on_stream_pad (GstElement *, GstPad *pad, gpointer self);
  static GstBusSyncReply on_message (GstBus *, GstMessage *, gpointer self);
  vt::Ref<GstSample> pull (GstElement *sink, GstClockTime timeout, bool *eos);

  const Options &o_;
  vt::Ref<GstElement> pipeline_, vsink_, asink_;
  std::mutex mutex_;
  bool video_linked_ = false, audio_linked_ = false;  /* under mutex_ */
  std::string error_;           /* under mutex_: the first error */
  int error_code_ = 0;          /* under mutex_ */
};

/* The URI as it may be printed: a password in it (rtsp://user:pw@host/)
 * is replaced by "***". */
std::string printable_uri (const std::string &uri);

}  // namespace record
