/* The controller's block switches and the end of playback: a block's end
 * of file, the next block (or the next replay), a stop, a failed load and
 * a followed recording's change.  They run on the controller thread (see
 * controller.cc for the threads and locks). */

#include "controller.h"
#include "http_source.h"

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

/* ---- Ending ----------------------------------------------------------- */

void Controller::end_playback ()
{
  ended_ = true;
  eos_pending_ = !streams_.deliver_eos ();
}

void Controller::fail_load (const std::string &path, const std::string &cause)
{
  demuxer_ok_ = false;
  std::string block = recording_ && block_.valid () && block_.path == path ?
      "block '" + block_.id + "' of recording '" + recording_->id () + "', " :
      std::string ();
  VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
      std::string ("Could not load file."), block + shown_uri (path) + ": " +
      cause);
  /* Whatever the failed demuxer still pushes is the end. */
  republish ([] (Run &run) { run.ending = true; });
  end_playback ();
}

void Controller::do_stop (const std::string &reason)
{
  if (!running_ || ended_)
    return;
  GST_DEBUG_OBJECT (element_, "stop: %s", reason.c_str ());
  /* The demuxer's next item on every pad ends its stream; what is queued
   * is not played; streams the demuxer is done with get their EOS here. */
  republish ([] (Run &run) { run.ending = true; });
  streams_.ending.store (true);
  end_playback ();
}

/* The followed recording gained a block or was stopped. */
void Controller::do_changed ()
{
  if (!waiting_ || !running_ || ended_)
    return;
  std::shared_ptr<const Run> current = board_.current ();
  if (current->ending) {
    waiting_ = false;
    end_playback ();
    return;
  }
  next_file ();
  if (waiting_ && recording_->is_stopped ()) {
    /* Stopped with no block after this one: the end. */
    waiting_ = false;
    end_playback ();
  }
}

void Controller::do_load_failed (guint64 run, const std::string &cause)
{
  if (run != board_.current ()->id || ended_)
    return;
  fail_load (path_, cause);
}

void Controller::do_end_of_file (guint64 run)
{
  std::shared_ptr<const Run> current = board_.current ();
  if (run != current->id || run == eof_done_ || !running_)
    return;
  eof_done_ = run;
  if (ended_) {
    eos_pending_ = !streams_.deliver_eos ();
    return;
  }
  if (current->final || current->ending) {
    GST_DEBUG_OBJECT (element_, "end of playback");
    /* A damaged index may make this block look like the last one. */
    GError *error = nullptr;
    if (recording_ && !current->ending && recording_->index_failed (&error)) {
      ErrorPtr owned (error);
      VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR,
          GST_RESOURCE_ERROR_READ,
          std::string ("Could not read the recording's index."),
          error_text (error) + " (after block '" + block_.id + "')");
    }
    end_playback ();
    return;
  }
  next_file ();
}

/* A natural switch: the following block, or the same file again; no flush,
 * running time runs on from where the block ends by the index. */
void Controller::next_file ()
{
  std::shared_ptr<const Run> previous = board_.current ();
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_UNDEFINED);
  GstClockTime data_end = GST_CLOCK_TIME_NONE;
  streams_.run_segment (previous->id, &segment, &data_end);
  GstClockTime base = next_block_base (segment, previous->times, data_end);

  GError *error = nullptr;
  std::string path;
  double rate = previous->times.rate;
  if (recording_) {
    Block next;
    bool found = rate < 0.0 ? recording_->prev (&next, &error) :
        settings_.follow ? recording_->next_after (block_, &next, &error) :
        recording_->next (&next, &error);
    if (!found) {
      ErrorPtr owned (error);
      if (settings_.follow && rate > 0.0 && !recording_->is_stopped ()) {
        /* The recording goes on: the next block is looked for again when
         * the index tells of a change.  The demuxer stays at its end. */
        GST_DEBUG_OBJECT (element_, "waiting for the block after %s",
            block_.id.c_str ());
        waiting_ = true;
        return;
      }
      GST_DEBUG_OBJECT (element_, "no next block: %s", error_text (error).c_str ());
      stop_children (GST_STATE_READY);
      demuxer_ok_ = false;
      /* The index failed where the next block should be: an error, not
       * the end of the recording. */
      if (g_error_matches (error, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ))
        VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR,
            GST_RESOURCE_ERROR_READ,
            std::string ("Could not read the recording's index."),
            error_text (error) + " (after block '" + block_.id + "')");
      end_playback ();
      return;
    }
    waiting_ = false;
    stop_children (GST_STATE_READY);
    block_ = next;
    path = next.path;
  } else {
    stop_children (GST_STATE_READY);
    replays_done_++;
    /* Every replay plays "location" as it is now. */
    if (!next_location_.empty ())
      settings_.location = next_location_;
    path = settings_.location;
  }
  if (!point_source_at (path, &error)) {
    ErrorPtr owned (error);
    path_ = path;
    fail_load (path, error_text (error));
    return;
  }
  RunTimes times = times_for (block_, rate, previous->times.stop);
  times.continues = true;
  times.base = base;
  publish (times, GST_SEQNUM_INVALID, GST_CLOCK_TIME_NONE);
  /* A demuxer plays its file forwards at rate 1 from its start; backwards,
   * or with key units only, it is told so before its data goes out. */
  if (rate < 0.0) {
    GstClockTime from = recording_ ? recording_to_file (back_to_, times) : 0;
    seek_after_start (rate, trick_flags_, (gint64) from, recording_ ?
        (gint64) times.duration : -1);
  } else if (trick_flags_ != GST_SEEK_FLAG_NONE) {
    GstClockTime stop = stop_in_file (times);
    seek_after_start (rate, trick_flags_, 0,
        GST_CLOCK_TIME_IS_VALID (stop) ? (gint64) stop : -1);
  }
  start_children (false);
}

}  // namespace vantrel
