/* The ingest pipeline for --uri: what a camera (or a file, or an MPEG-TS
 * stream) sends, taken apart into its elementary streams without decoding.
 *
 *   urisourcebin uri=URI ! parsebin ! appsink vsink   (the first video)
 *                        ! parsebin ! appsink asink   (the first audio)
 *
 * The appsinks hand each sample to the Receiver on the streaming thread
 * that brought it (no queue, no thread of the recorder's in between).
 *
 * urisourcebin opens any URI GStreamer has a source for (rtspsrc, set to
 * TCP, for rtsp://; udpsrc for udp://; filesrc for file://); parsebin
 * plugs demuxers, depayloaders and parsers but never a decoder, so the
 * samples are the stream's own H.264, H.265, AAC, G.711, Opus ... with
 * the parsers' caps and key-frame flags.  Further streams go to fakesinks.
 * One IngestSource is one connection: a dropped camera is reconnected by
 * making a new one. */
#pragma once

#include <gst/app/gstappsink.h>
#include <gst/gst.h>

#include <functional>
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

  /* What the stream delivers, handed over on its streaming threads as it
   * comes (a file's demuxer sends both tracks from one thread, a camera's
   * tracks come on a thread each): every video and audio sample, then the
   * end of each track (video true for the video's).  Set before start (),
   * never changed while the pipeline runs. */
  struct Receiver {
    std::function<void (vt::Ref<GstSample>)> video, audio;
    std::function<void (bool video)> eos;
  };
  void set_receiver (Receiver receiver) { receiver_ = std::move (receiver); }

  /* Starts the pipeline; false with *why (and *code, the exit code the
   * failure would have) when it cannot start. */
  bool start (std::string *why, int *code);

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
  static GstFlowReturn on_new_sample (GstAppSink *sink, gpointer self);
  static void on_eos (GstAppSink *sink, gpointer self);

  const Options &o_;
  Receiver receiver_;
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
