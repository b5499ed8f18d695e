/* One block of the recording: its file, the small pipeline that encodes
 * and muxes it, and the times measured on its frames.
 *
 *   appsrc ! [videoscale ! capsfilter] ! timeoverlay ! textoverlay ! ENC
 *     ! queue ! matroskamux ! filesink
 *   appsrc ! audioconvert ! AENC ! queue ! mux.
 *
 * The pipeline writes ID.mkv.part; finish() waits for its end and moves the
 * file into place as ID.mkv.  Because every block has a fresh encoder, its
 * first frame is necessarily a key frame and its end is fully drained at
 * EOS.  Until keep() the destructor stops the pipeline and removes the
 * .part and the .mkv this run made, so a failed run leaves no stray files. */
#pragma once

#include <gst/gst.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "gref.h"
#include "media.h"
#include "options.h"

namespace record {

class Progress;
class RecordingDir;


class Block {
public:
  /* Block index of the recording in dir; encoded false for a --clone
   * copy (no pipeline, no .part). */
  Block (guint index, const RecordingDir &dir, bool encoded);
  ~Block ();
  Block (const Block &) = delete;
  Block &operator= (const Block &) = delete;

  guint index () const { return index_; }
  const std::string &id () const { return id_; }
  const std::string &file () const { return file_; }
  const std::string &path () const { return path_; }

  /* Builds and starts the pipeline; start_rt is the running time of the
   * block's first frame relative to the recording's first frame, and
   * start_wall_ns the recording's start (for the picture's clock). */
  void open (const Options &o, GstClockTime start_rt, gint64 start_wall_ns);
  /* The same for a block that keeps the stream's own encoding (--uri):
   *   [PARSER] ! [queue] ! matroskamux ! filesink, per track
   * with the stream's caps (audio may be null: no audio track), the parser
   * the caps need to suit Matroska (h264parse, h265parse, aacparse ...).
   * Its tracks are fed through pads of the block's own, on the caller's
   * thread (no appsrc, no thread of its own for a block with one track):
   * the pushes below then write the file, or return what writing it
   * returned. */
  void open_remux (const Options &o, GstCaps *video, GstCaps *audio,
      GstClockTime start_rt);
  bool opened () const { return started_; }
  bool has_pipeline () const { return static_cast<bool> (pipeline_); }

  /* Feeds a buffer into the video or audio appsrc, waiting (with bounded
   * polls) while it holds more than about a second of raw data, so memory
   * stays bounded; a remuxing block's buffer goes on at once. */
  void push_video (vt::Ref<GstBuffer> buffer, Progress &progress);
  /* n_samples: the audio samples in the buffer; the first ones give the
   * appsrc its caps, so a block without any audio has no audio track. */
  void push_audio (vt::Ref<GstBuffer> buffer, guint64 n_samples,
      Progress &progress);
  void close_video ();
  void close_audio ();
  bool video_closed () const { return v_closed_; }
  bool audio_closed () const { return a_closed_; }
  bool closed () const { return v_closed_ && a_closed_; }

  /* The end of the block's last frame (relative to the recording's first
   * frame); the block is then complete on the video side. */
  void set_stop (GstClockTime stop_rt);
  bool stopped () const { return stopped_; }
  GstClockTime start_rt () const { return start_rt_; }
  GstClockTime stop_rt () const { return stop_rt_; }
  guint64 samples () const { return samples_; }

  /* Whether the pipeline has ended (or failed): finish() will not wait. */
  bool ready ();
  /* Waits for the end of the pipeline, then moves the file into place. */
  void finish (Progress &progress);

  /* Index times relative to the recording's start, in nanoseconds rounded
   * to the microsecond (the index keeps microseconds). */
  gint64 rel_start_ns () const { return rel_start_ns_; }
  gint64 rel_stop_ns () const { return rel_stop_ns_; }
  void set_index_times (GstClockTime start, GstClockTime stop);

  /* A recording service goes on when the disk is full: a write that fails
   * for space then ends this block quietly (its pushes and ends do
   * nothing, finish () leaves no file) instead of failing the run, and
   * out_of_space () tells.  Without it such a write fails the run (5). */
  void tolerate_no_space () { tolerate_no_space_ = true; }
  bool out_of_space ();

  /* For --clone copies: the file exists now (made by the caller). */
  void mark_created () { created_ = true; }
  void keep () { keep_ = true; }

private:
  static GstBusSyncReply on_message (GstBus *, GstMessage *, gpointer self);
  std::string describe (const Options &o) const;
  void launch (const std::string &desc);
  void start_pipeline ();
  void configure (const Options &o, gint64 start_wall_ns);
  void push (GstElement *src, vt::Ref<GstBuffer> buffer, Progress &progress);
  void push_pad (GstPad *pad, vt::Ref<GstBuffer> buffer);
  void close (GstElement *src, bool *closed);
  void close_pad (GstPad *pad, bool *closed);
  vt::Ref<GstPad> add_track (GstElement *mux, const char *name, GstCaps *caps,
      const char *mux_pad, bool queued);
  void check_error ();
  void stop_pipeline ();

  const guint index_;
  const std::string id_, file_, path_, part_path_;

  vt::Ref<GstElement> pipeline_, vsrc_, asrc_;
  vt::Ref<GstPad> vpad_, apad_; /* a remuxing block's feeds */
  bool v_closed_ = false, a_closed_ = false;
  bool started_ = false, stopped_ = false;
  GstClockTime start_rt_ = 0, stop_rt_ = 0;
  guint64 samples_ = 0;
  int width_ = 0, height_ = 0;
  gint64 rel_start_ns_ = 0, rel_stop_ns_ = 0;
  bool created_ = false, keep_ = false;
  bool remux_ = false;          /* appsrc caps are the stream's own */
  bool tolerate_no_space_ = false;

  /* Filled in by the bus sync handler (a streaming thread). */
  std::mutex mutex_;
  std::condition_variable ended_;  /* EOS or an error came */
  bool eos_ = false;            /* under mutex_ */
  std::string error_;           /* under mutex_: the first error */
  bool error_is_write_ = false; /* under mutex_: writing the file failed */
  bool no_space_ = false;       /* under mutex_: ... for lack of space */
};

}  // namespace record
