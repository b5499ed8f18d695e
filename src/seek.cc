/* The controller's seeks: a seek in the loaded file, into another block or
 * another replay, backwards, key-unit snaps across a block boundary, and
 * rate changes without a flush.  They run on the controller thread (see
 * controller.cc for the threads and locks), except the instant rate change,
 * which is done in the caller's thread. */

#include "controller.h"

#include <algorithm>
#include <cmath>

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

namespace {

/* The seek to a block's start that a snap into it becomes: a block starts
 * with a key frame. */
GstSeekFlags without_snap (GstSeekFlags flags)
{
  return (GstSeekFlags) (flags & ~(GST_SEEK_FLAG_KEY_UNIT |
          GST_SEEK_FLAG_SNAP_BEFORE | GST_SEEK_FLAG_SNAP_AFTER));
}

/* How long a key-unit seek waits for the demuxer's segment to learn where
 * it snapped to. */
constexpr std::chrono::milliseconds kSnapWait (2000);

/* A rate a player can mean: finite, not zero, and within a millionfold of
 * normal speed either way. */
bool sane_rate (double rate)
{
  double size = std::fabs (rate);
  return std::isfinite (rate) && size >= 1e-6 && size <= 1e6;
}

/* What an instant rate change needs once it is accepted: pushed from a
 * thread of GStreamer's pool, which holds no lock of the element or of the
 * pipeline (see the rule at the top of controller.cc). */
struct InstantRate {
  ElementRef demuxer;
  EventRef event;
  /* The element's (it is kept alive until the job has run). */
  StreamTable *streams;
  guint64 run;                    /* the run it was accepted for */
  const RunBoard *board;
};

}  // namespace

thread_local bool pushing_instant_rate = false;

bool Controller::do_seek (GstEvent *event)
{
  gdouble rate;
  GstFormat format;
  GstSeekFlags flags;
  GstSeekType start_type, stop_type;
  gint64 start, stop;
  gst_event_parse_seek (event, &rate, &format, &flags, &start_type, &start,
      &stop_type, &stop);
  guint32 seqnum = gst_event_get_seqnum (event);
  GST_DEBUG_OBJECT (element_, "seek %" GST_PTR_FORMAT, event);

  if (format != GST_FORMAT_TIME || !sane_rate (rate))
    return false;
  trick_flags_ = (GstSeekFlags) (flags & (GST_SEEK_FLAG_TRICKMODE |
          GST_SEEK_FLAG_TRICKMODE_KEY_UNITS | GST_SEEK_FLAG_TRICKMODE_NO_AUDIO |
          GST_SEEK_FLAG_TRICKMODE_FORWARD_PREDICTED));
  if (!recording_)
    return seek_location (rate, flags, start_type, start, stop_type, stop,
        seqnum);

  if (start_type != GST_SEEK_TYPE_SET || start < 0)
    return false;
  if (stop_type != GST_SEEK_TYPE_SET && stop_type != GST_SEEK_TYPE_NONE)
    return false;
  GstClockTime stop_time = stop_type == GST_SEEK_TYPE_NONE || stop < 0 ?
      GST_CLOCK_TIME_NONE : (GstClockTime) stop;
  if (GST_CLOCK_TIME_IS_VALID (stop_time) && (GstClockTime) start > stop_time)
    return false;
  return seek_recording (rate, flags, start, stop_time, seqnum);
}

/* A rate change without a flush, as players send for their +/- keys: the
 * demuxer playing now applies it and sends the instant-rate-change event
 * downstream, whose sinks ask the pipeline to time it.  The pipeline does
 * that under its state lock, so the event is not pushed in the caller's
 * thread, which may hold the element's state lock (gst_element_send_event)
 * while a thread of the pipeline holds the pipeline's and waits for the
 * element's: the change is decided here and pushed from a pool thread that
 * holds nothing.  Refused while no demuxer delivers, for a change of
 * direction (which needs a flushing seek) and for an absurd rate.  A
 * pipeline's seek comes once per ghost pad: it is done once. */
bool Controller::seek_instant_rate (GstEvent *event)
{
  guint32 seqnum = gst_event_get_seqnum (event);
  if (seqnum == last_instant_seqnum_.load ())
    return last_instant_result_.load ();
  gdouble multiplier;
  GstSeekType start_type, stop_type;
  gst_event_parse_seek (event, &multiplier, nullptr, nullptr, &start_type,
      nullptr, &stop_type, nullptr);
  std::shared_ptr<const Run> run = board_.current ();
  /* The sinks apply the new rate to the segments of later blocks too, but
   * time them from the running time that the element gives them, which
   * knows nothing of the change: a block switch after it would stall.  So
   * the change is taken only where no switch follows (the last block, the
   * last replay, and what the sinks get now is of it: the demuxer reads
   * ahead); before that, a flushing seek with the new rate does it. */
  bool ok = multiplier > 0.0 && sane_rate (multiplier) &&
      sane_rate (multiplier * run->times.rate) &&
      start_type == GST_SEEK_TYPE_NONE && stop_type == GST_SEEK_TYPE_NONE &&
      !run->ending && run->final &&
      streams_.delivered (run->demuxer) && streams_.output_at_latest_segment ();
  if (ok) {
    auto *job = new InstantRate { demuxer_, EventRef::share (event), &streams_,
      run->id, &board_ };
    gst_element_call_async (element_, +[] (GstElement *, gpointer data) {
          auto *job = static_cast<InstantRate *> (data);
          /* A seek since it was accepted has flushed the sinks, which have
           * no segment to time the change by until data flows again (their
           * timing of it fails its assertions then), and has replaced the
           * rate anyway: the change goes. */
          if (job->board->current ()->id != job->run ||
              !job->streams->output_at_latest_segment ()) {
            GST_DEBUG ("instant rate change dropped: a seek came first");
            return;
          }
          Controller::push_instant_rate (job->demuxer.get (),
              gst_event_ref (job->event.get ()));
        }, job, +[] (gpointer data) { delete static_cast<InstantRate *> (data); });
  }
  GST_DEBUG_OBJECT (element_, "instant rate change by %f: %s", multiplier,
      ok ? "taken" : "refused");
  last_instant_result_.store (ok);
  last_instant_seqnum_.store (seqnum);
  return ok;
}

/* In a pool thread: the demuxer sends the instant-rate-change on its pads
 * from here.  pushing_instant_rate lets it pass the streams' output (which
 * drops it in any other thread: a streaming thread that carried it to a
 * sink would wait in the pipeline for its state lock while holding its own
 * stream lock). */
void Controller::push_instant_rate (GstElement *demuxer, GstEvent *event)
{
  GstPad *pad = nullptr;
  GstIterator *it = gst_element_iterate_src_pads (demuxer);
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next (it, &item) == GST_ITERATOR_OK)
    pad = GST_PAD (g_value_dup_object (&item));
  g_value_unset (&item);
  gst_iterator_free (it);
  if (!pad) {
    gst_event_unref (event);
    return;
  }
  pushing_instant_rate = true;
  if (!gst_pad_send_event (pad, event))
    GST_DEBUG_OBJECT (demuxer, "the demuxer refused the instant rate change");
  pushing_instant_rate = false;
  gst_object_unref (pad);
}

/* A seek in the file the running demuxer plays: it flushes the streams it
 * feeds, the others are flushed here and get a GAP at gap_at (recording
 * time) to preroll on.  A seek the demuxer refuses leaves the run as it
 * was (its data ends as it would have). */
bool Controller::seek_loaded (const RunTimes &times, double rate,
    GstSeekFlags flags, gint64 file_start, gint64 file_stop, guint32 seqnum,
    GstClockTime gap_at)
{
  bool flush = (flags & GST_SEEK_FLAG_FLUSH) != 0;
  if (flush)
    streams_.flush (true, seqnum, true);
  std::shared_ptr<const Run> before = board_.current ();
  publish (times, GST_SEQNUM_INVALID, GST_CLOCK_TIME_NONE);
  GstEvent *event = gst_event_new_seek (rate, GST_FORMAT_TIME, flags,
      GST_SEEK_TYPE_SET, file_start, GST_SEEK_TYPE_SET, file_stop);
  gst_event_set_seqnum (event, seqnum);
  bool res = seek_demuxer (event);
  if (!res) {
    GST_DEBUG_OBJECT (element_, "the demuxer refused the seek");
    board_.publish (before);
  }
  if (flush) {
    streams_.flush (false, seqnum, true);
    republish ([gap_at] (Run &run) { run.gap_at = gap_at; });
    streams_.gap_unfed (*board_.current ());
  }
  return res;
}

/* Before another file is loaded for a seek: everything queued goes and the
 * children stop. */
void Controller::unload (guint32 seqnum)
{
  if (!running_)
    return;
  streams_.flush (true, seqnum, false);
  stop_children (GST_STATE_READY);
  /* Streams the stopped start made meanwhile hold its data too. */
  streams_.flush (true, seqnum, false);
  streams_.flush (false, seqnum, false);
}

/* The seek that the demuxer's next start does once it delivers.  Its
 * flush events carry a seqnum of the element's own, which the streams drop:
 * the element has flushed them already. */
void Controller::seek_after_start (double rate, GstSeekFlags flags,
    gint64 start, gint64 stop)
{
  pending_seek_.set = true;
  pending_seek_.rate = rate;
  pending_seek_.flags = flags;
  pending_seek_.start = start;
  pending_seek_.stop = stop;
}

/* A seek in recording mode: the plan (timeline.cc: where playback starts,
 * whether the loaded block holds it, the demuxer's seek in the file), then
 * its execution, in the loaded block or by loading another.  A key-unit
 * seek that snaps after its target at a block's end is carried out once
 * more, to the next block's start (a loop, at most twice). */
bool Controller::seek_recording (double rate, GstSeekFlags flags, gint64 start,
    GstClockTime stop, guint32 seqnum)
{
  bool to_next_block = false;
  for (;;) {
    bool snapped_past = false;
    bool res = seek_recording_once (rate, flags, start, stop, seqnum,
        to_next_block, &snapped_past);
    if (!res || !snapped_past || to_next_block)
      return res;
    flags = without_snap (flags);
    start = (gint64) next_block_offset ();
    to_next_block = true;
  }
}

bool Controller::seek_recording_once (double rate, GstSeekFlags flags,
    gint64 start, GstClockTime stop, guint32 seqnum, bool to_next_block,
    bool *snapped_past)
{
  GstClockTime origin = recording_->start ();
  bool backwards = rate < 0.0;
  GstClockTime from = seek_from (rate, (GstClockTime) start, stop,
      recording_->length ());
  GstClockTime target = origin + from;
  /* A demuxer that has not delivered yet may not have read its headers and
   * would put the seek off: it is started again with the seek instead. */
  bool loaded = block_.valid () && demuxer_ok_ && running_ &&
      streams_.delivered (board_.current ()->demuxer);
  bool inside = loaded && target_in_block (target, block_.start, block_.stop,
      backwards, !to_next_block && recording_->is_last ());

  Block block = block_;
  GError *error = nullptr;
  if (!inside) {
    bool found = backwards ? recording_->seek_back (target, &block, &error) :
        recording_->seek (target, &block, &error);
    if (!found) {
      ErrorPtr owned (error);
      GST_DEBUG_OBJECT (element_, "no block there: %s", error_text (error).c_str ());
      if (g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ))
        VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR,
            GST_RESOURCE_ERROR_READ,
            std::string ("Could not read the recording's index."),
            error_text (error));
      if (block_.valid ())
        recording_->seek (block_.start, &block_, nullptr);
      return false;
    }
  }

  RunTimes times = times_for (block, rate, backwards ? (GstClockTime) start : stop);
  back_to_ = (GstClockTime) start;
  /* Backwards, the demuxer would snap the stop (where it starts) back to a
   * key frame, dropping the group of frames that leads up to it, or the
   * whole block when it starts with its only key frame: it plays from the
   * stop itself, a group of frames at a time. */
  if (backwards)
    flags = without_snap (flags);
  FileSeek in_file = file_seek (times, (GstClockTime) start, from);
  gint64 demux_stop = GST_CLOCK_TIME_IS_VALID (in_file.stop) ?
      (gint64) in_file.stop : -1;

  forget_ending ();

  if (inside) {
    Block before_block = block_;
    block_ = block;
    bool res = seek_loaded (times, rate, flags, (gint64) in_file.start,
        demux_stop, seqnum, from);
    if (!res)
      block_ = before_block;
    *snapped_past = res && snaps_past_block (flags, rate, seqnum, in_file.start);
    return res;
  }

  /* Another block (or the same one anew): everything queued goes, the new
   * file is loaded with the seek handed to its demuxer up front. */
  unload (seqnum);
  if (!point_source_at (block.path, &error)) {
    ErrorPtr owned (error);
    block_ = block;
    path_ = block.path;
    if (running_) {
      fail_load (block.path, error_text (error));
    } else {
      /* In READY: the error now, and the start that follows fails. */
      VANTREL_POST_ERROR (element_, error->domain, error->code,
          error_text (error), error_text (error));
      unloadable_ = error_text (error);
      path_.clear ();
    }
    return false;
  }
  block_ = block;
  publish (times, GST_SEQNUM_INVALID, from);
  seek_after_start (rate, flags, (gint64) in_file.start, demux_stop);
  if (running_ && !start_children (false))
    return false;
  *snapped_past = running_ &&
      snaps_past_block (flags, rate, last_quiet_seqnum_, in_file.start);
  return true;
}

/* A key-unit seek that snaps after its target in a block without a key
 * frame after it: the demuxer snapped back instead.  The key frame after
 * the target is the next block's first frame. */
bool Controller::snaps_past_block (GstSeekFlags flags, double rate,
    guint32 seqnum, GstClockTime file_target)
{
  if (!(flags & GST_SEEK_FLAG_KEY_UNIT) || !(flags & GST_SEEK_FLAG_SNAP_AFTER) ||
      (flags & GST_SEEK_FLAG_SNAP_BEFORE) || rate < 0.0 ||
      !GST_CLOCK_TIME_IS_VALID (recording_->next_start (block_)))
    return false;
  GstClockTime start;
  if (!streams_.wait_segment (seqnum, kSnapWait, &start))
    return false;
  GST_DEBUG_OBJECT (element_, "key unit at %" GST_TIME_FORMAT " for %"
      GST_TIME_FORMAT, GST_TIME_ARGS (start), GST_TIME_ARGS (file_target));
  return GST_CLOCK_TIME_IS_VALID (start) && start < file_target;
}

GstClockTime Controller::next_block_offset () const
{
  GstClockTime next = recording_->next_start (block_);
  GstClockTime origin = recording_->start ();
  return next > origin ? next - origin : 0;
}

bool Controller::seek_location (double rate, GstSeekFlags flags,
    GstSeekType start_type, gint64 start, GstSeekType stop_type, gint64 stop,
    guint32 seqnum)
{
  if (start_type == GST_SEEK_TYPE_END || stop_type == GST_SEEK_TYPE_END)
    return false;
  if (start_type == GST_SEEK_TYPE_NONE)
    start = 0;
  if (stop_type == GST_SEEK_TYPE_NONE)
    stop = -1;
  /* A seek ends the replays still outstanding (the element sets its
   * property to 0 in the seeking thread). */
  settings_.num_replays = 0;
  /* (Only a recording waits for a next block: nothing to forget there.) */
  forget_ending ();

  RunTimes times = times_for (block_, rate, GST_CLOCK_TIME_NONE);
  if (running_ && demuxer_ok_ && streams_.delivered (board_.current ()->demuxer))
    return seek_loaded (times, rate, flags, start, stop, seqnum,
        start > 0 ? (GstClockTime) start : 0);

  unload (seqnum);
  GError *error = nullptr;
  if (!point_source_at (settings_.location, &error)) {
    ErrorPtr owned (error);
    if (running_)
      fail_load (settings_.location, error_text (error));
    return false;
  }
  publish (times, GST_SEQNUM_INVALID, start > 0 ? (GstClockTime) start : 0);
  seek_after_start (rate, flags, start, stop);
  if (running_ && !start_children (false))
    return false;
  return true;
}

}  // namespace vantrel
