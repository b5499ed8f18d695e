/* The controller of a vantrel element.
 *
 * Threads:
 *  - the controller thread (one per element, from NULL to READY until READY
 *    to NULL, joined there): drains the command queue and alone changes the
 *    states of the file source and the demuxer (both in locked state), loads
 *    files, seeks the demuxer, flushes the streams and ends playback; for a
 *    block on an HTTP(S) server it asks the server for the block's head
 *    before the demuxer starts (http_source.cc: bounded by the reader's
 *    I/O timeout, cut short by a halt or shutdown), under no lock of
 *    GStreamer's;
 *  - application threads: state changes post START / HALT / SHUTDOWN and
 *    wait for the answer (bounded; HALT and SHUTDOWN first cut short the
 *    controller's own bounded waits); seeks post SEEK and wait (bounded); an
 *    EOS event sent to the element posts STOP; an instant rate change is
 *    decided in the caller's thread and pushed by a pool thread (below); the
 *    element alone going from PAUSED to READY flushes its sinks;
 *  - the demuxer's streaming thread: pad-added / no-more-pads (streams.cc),
 *    the probes on the demuxer pads, which post END_OF_FILE, and LOAD_FAILED
 *    for a file that ends before its first frame; errors of the demuxer and
 *    of the file source arrive through the element's message handler in the
 *    thread that posts them and post LOAD_FAILED;
 *  - multiqueue threads: the probes on the ghost pads' internal pads, the overrun
 *    check (streams.cc);
 *  - threads of the recording index: the stop callback posts STOP, the
 *    change callback (a followed recording) posts CHANGED;
 *  - a thread of GStreamer's pool: pushes an accepted instant rate change
 *    into the demuxer (gst_element_call_async).
 *
 * Locks, in the order they may be taken (each is held only for a few
 * statements and never while the element emits a signal, posts a message
 * or calls into a child):
 *  1. GStreamer's state lock of the element: held by GStreamer around our
 *     change_state and send_event, which wait (bounded) for the controller;
 *     so the controller never takes it, nor waits for anything that does;
 *  2. the element's own mutexes (properties, the controller slot): leaves;
 *  3. the stream table's flush mutex (a flush-stop into the queue against
 *     the element going to READY), then the stream table's mutex
 *     (streams.cc), under which nothing is taken (the run is read from the
 *     RunBoard before, probes are added after);
 *  4. the Mailbox's mutex, and a Reply's under it (Mailbox::close); the
 *     RunBoard's mutex: a leaf; the range reader's mutex (http_source.cc):
 *     a leaf, held while a read waits for the server (bounded).
 * The streaming side never waits for the controller: it posts commands and
 * reads the published Run.  No wait in the element is without a bound.
 *
 * GStreamer's own locks: the rule.  The controller never calls into a
 * child in a way that can wait on a lock that an application's or a
 * streaming thread's path to the pipeline holds.  Two cycles were found:
 *  (A) an application's set_state on the pipeline holds the pipeline's
 *      state lock and, in the bin's change of this element, takes the
 *      demuxer's state lock (a bin takes a child's state lock even when the
 *      child's state is locked); gst_element_send_event (demuxer, seek)
 *      holds that state lock while the demuxer waits for its stream lock;
 *      the demuxer's streaming thread holds its stream lock while a sink's
 *      instant-rate request is handled by the pipeline in that thread,
 *      which waits for the pipeline's state lock.
 *  (B) gst_element_send_event (element, instant-rate seek) holds this
 *      element's state lock; pushing the change into the demuxer from there
 *      reaches a sink whose request makes the pipeline wait for its state
 *      lock, which the pipeline's asynchronous state continuation holds
 *      while it waits for this element's state lock.
 * So:
 *  - every event for the demuxer goes through one of its source pads
 *    (seek_demuxer), never gst_element_send_event;
 *  - a seek without a flush, which the demuxer does under its stream lock,
 *    first takes that stream lock itself with a bound, and is refused when
 *    the streaming thread stays busy (its data held by prerolled sinks);
 *  - an instant rate change is pushed from a pool thread that holds no lock
 *    (seek_instant_rate); streaming threads never carry one to the sinks
 *    (the output probes drop it), so no streaming thread of the element
 *    waits for the pipeline's state lock;
 *  - the children change state only where the demuxer's streaming thread
 *    cannot be waiting downstream: after the streams were flushed (unload),
 *    at the demuxer's end (next_file), or once the bin took the queue down
 *    (halt);
 *  - a halt or shutdown interrupts the controller's bounded waits first,
 *    so that the application waits one bound, never two in a row;
 *  - once the element is on its way from PAUSED to READY no flush-stop
 *    goes into the queue (it would start the queue's tasks again on pads
 *    the bin has taken down), and the element alone going down flushes its
 *    sinks first (their preroll waits hold its streaming threads). */
#include "controller.h"

#include <algorithm>
#include <chrono>

#include "http_source.h"

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

namespace {

/* How long a caller waits for the controller's answer. */
constexpr std::chrono::seconds kReplyWait (10);
/* How often the controller retries an EOS into a queue that was full. */
constexpr std::chrono::milliseconds kRetryEvery (20);

}  // namespace

/* ---- Mailbox ---------------------------------------------------------- */

bool Mailbox::post (Command command)
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (closed_)
      return false;
    queue_.push_back (std::move (command));
  }
  cond_.notify_one ();
  return true;
}

bool Mailbox::take (Command *command, std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock (mutex_);
  if (!cond_.wait_for (lock, timeout, [this] { return !queue_.empty (); }))
    return false;
  *command = std::move (queue_.front ());
  queue_.pop_front ();
  return true;
}

void Mailbox::close ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  closed_ = true;
  for (Command &c : queue_) {
    if (c.reply) {
      std::lock_guard<std::mutex> rl (c.reply->mutex);
      c.reply->done = true;
      c.reply->cond.notify_all ();
    }
  }
  queue_.clear ();
}

/* ---- Building --------------------------------------------------------- */

Controller::Controller (GstElement *element, StreamTable &streams,
    RunBoard &board, Settings settings)
  : element_ (element), streams_ (streams), board_ (board),
    settings_ (std::move (settings))
{
}

std::unique_ptr<Controller> Controller::build (GstElement *element,
    StreamTable &streams, RunBoard &board, Settings settings)
{
  std::unique_ptr<Controller> self (new Controller (element, streams, board,
          std::move (settings)));
  const Settings &s = self->settings_;

  if (s.recording_id.empty () && s.location.empty ()) {
    VANTREL_POST_ERROR (element, GST_RESOURCE_ERROR,
        GST_RESOURCE_ERROR_NOT_FOUND,
        std::string ("No recording or file to play."),
        std::string ("set \"recording-id\" or \"location\""));
    return nullptr;
  }

  GError *error = nullptr;
  if (s.location.empty ()) {
    self->recording_ = Recording::open (s.recording_id, s.disk_id, &error);
    if (!self->recording_) {
      ErrorPtr owned (error);
      VANTREL_POST_ERROR (element, error->domain, error->code,
          error_text (error), error_text (error));
      return nullptr;
    }
  }

  auto make = [] (const char *factory) {
    GstElement *e = gst_element_factory_make (factory, nullptr);
    return ElementRef::adopt (e ? GST_ELEMENT (gst_object_ref_sink (e)) : nullptr);
  };
  self->multiqueue_ = make ("multiqueue");
  self->file_source_ = make ("filesrc");
  self->demuxer_ = make ("matroskademux");
  if (!self->multiqueue_ || !self->file_source_ || !self->demuxer_) {
    VANTREL_POST_ERROR (element, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        std::string ("Missing element: multiqueue, filesrc or matroskademux."),
        std::string ("install GStreamer's core elements and the good plugins"));
    return nullptr;
  }
  /* Whole buffers are handed to the queue's thread a few at a time: one at
   * a time costs a thread hand-off per frame.  The time limit is the
   * element's max-queue-time. */
  g_object_set (self->multiqueue_.get (), "max-size-buffers", 32,
      "max-size-time", s.max_queue_time, nullptr);
  g_object_set (self->demuxer_.get (), "max-gap-time", (guint64) 0, nullptr);
  gst_element_set_locked_state (self->file_source_.get (), TRUE);
  gst_element_set_locked_state (self->demuxer_.get (), TRUE);

  if (!self->rewind (&error)) {
    ErrorPtr owned (error);
    VANTREL_POST_ERROR (element, error->domain, error->code, error_text (error),
        error_text (error));
    return nullptr;
  }

  /* The bin owns them from here on; the controller keeps its references. */
  gst_bin_add (GST_BIN (element), self->multiqueue_.get ());
  gst_bin_add (GST_BIN (element), self->file_source_.get ());
  if (self->http_source_)
    gst_bin_add (GST_BIN (element), self->http_source_.get ());
  gst_bin_add (GST_BIN (element), self->demuxer_.get ());
  streams.set_multiqueue (self->multiqueue_.get ());
  self->built_ = true;
  if (!self->link_source ()) {
    gst_bin_remove (GST_BIN (element), self->multiqueue_.get ());
    gst_bin_remove (GST_BIN (element), self->file_source_.get ());
    if (self->http_source_)
      gst_bin_remove (GST_BIN (element), self->http_source_.get ());
    gst_bin_remove (GST_BIN (element), self->demuxer_.get ());
    VANTREL_POST_ERROR (element, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
        std::string ("Could not link the file source to the demuxer."),
        std::string ());
    return nullptr;
  }
  gst_element_set_state (self->file_source_.get (), GST_STATE_READY);
  if (self->http_source_)
    gst_element_set_state (self->http_source_.get (), GST_STATE_READY);
  gst_element_set_state (self->demuxer_.get (), GST_STATE_READY);
  return self;
}

Controller::~Controller ()
{
  mailbox_->close ();
  if (thread_.joinable ())
    thread_.join ();
}

void Controller::teardown ()
{
  shutdown ();
  /* The recording (and its stop registration) goes before the children.
   * The references stay until the controller goes: other threads may still
   * compare a message's source with them. */
  recording_.reset ();
  gst_element_set_state (file_source_.get (), GST_STATE_NULL);
  if (http_source_)
    gst_element_set_state (http_source_.get (), GST_STATE_NULL);
  gst_element_set_state (demuxer_.get (), GST_STATE_NULL);
  /* A seek that reached the demuxer while its pads were going down can
   * start its task again on a pad that no state change will stop: such a
   * task is stopped (and its thread joined) here, or it would stay parked
   * for the life of the process. */
  PadRef demuxer_sink = PadRef::adopt (gst_element_get_static_pad (
          demuxer_.get (), "sink"));
  if (demuxer_sink)
    gst_pad_stop_task (demuxer_sink.get ());
  /* The same for the queue's tasks. */
  GstIterator *it = gst_element_iterate_src_pads (multiqueue_.get ());
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    gst_pad_stop_task (GST_PAD (g_value_get_object (&item)));
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  gst_bin_remove (GST_BIN (element_), multiqueue_.get ());
  gst_bin_remove (GST_BIN (element_), file_source_.get ());
  if (http_source_)
    gst_bin_remove (GST_BIN (element_), http_source_.get ());
  gst_bin_remove (GST_BIN (element_), demuxer_.get ());
}

bool Controller::launch ()
{
  if (recording_ && settings_.follow) {
    /* A growing recording tells of its new blocks and of its stop: a
     * command like any other, never a wait of its own.  Its stop is the end
     * of the recording: what is indexed plays to the end. */
    std::weak_ptr<Mailbox> mailbox = mailbox_;
    recording_->watch_changes ([mailbox] () {
      if (auto m = mailbox.lock ())
        m->post (Command { Command::CHANGED, EventRef (), 0, {}, nullptr });
    });
  } else if (recording_) {
    std::weak_ptr<Mailbox> mailbox = mailbox_;
    recording_->watch_stop ([mailbox] (const char *reason) {
      if (auto m = mailbox.lock ())
        m->post (Command { Command::STOP, EventRef (), 0, reason, nullptr });
    });
  }
  try {
    thread_ = std::thread ([this] { run_loop (); });
  } catch (const std::system_error &e) {
    VANTREL_POST_ERROR (element_, GST_CORE_ERROR, GST_CORE_ERROR_THREAD,
        std::string ("Could not start the controller thread."),
        std::string (e.what ()));
    return false;
  }
  return true;
}

/* ---- Commands from other threads -------------------------------------- */

bool Controller::call (Command command, bool *answered)
{
  auto reply = std::make_shared<Reply> ();
  command.reply = reply;
  if (answered)
    *answered = false;
  if (!mailbox_->post (std::move (command)))
    return false;
  std::unique_lock<std::mutex> lock (reply->mutex);
  if (!reply->cond.wait_for (lock, kReplyWait, [&] { return reply->done; })) {
    GST_WARNING_OBJECT (element_, "the controller did not answer in time");
    return false;
  }
  if (answered)
    *answered = true;
  return reply->result;
}

bool Controller::start ()
{
  bool answered = false;
  bool ok = call (Command { Command::START, EventRef (), 0, {}, nullptr },
      &answered);
  /* A start that fails always says why: the controller posts its error,
   * and one that did not answer gets one here. */
  if (!answered)
    VANTREL_POST_ERROR (element_, GST_CORE_ERROR, GST_CORE_ERROR_STATE_CHANGE,
        std::string ("The element did not start in time."),
        std::string ("the controller did not answer the start"));
  return ok;
}

/* A halt or shutdown first cuts short whatever bounded wait the controller
 * is in (a freshly started demuxer's first buffer, a request to the server
 * of a remote block): the caller then waits one bound, never the
 * controller's bound and its own in a row. */
void Controller::cancel_network ()
{
  if (GstElement *http = http_source_seen_.load ())
    http_source_cancel (http);
}

void Controller::halt ()
{
  streams_.interrupt ();
  cancel_network ();
  call (Command { Command::HALT, EventRef (), 0, {}, nullptr });
}

void Controller::shutdown ()
{
  streams_.interrupt ();
  cancel_network ();
  call (Command { Command::SHUTDOWN, EventRef (), 0, {}, nullptr });
  mailbox_->close ();
  if (thread_.joinable ())
    thread_.join ();
}

bool Controller::seek (GstEvent *event)
{
  GstSeekFlags flags;
  gst_event_parse_seek (event, nullptr, nullptr, &flags, nullptr, nullptr,
      nullptr, nullptr);
  if (flags & GST_SEEK_FLAG_INSTANT_RATE_CHANGE)
    return seek_instant_rate (event);
  return call (Command { Command::SEEK, EventRef::share (event), 0, {}, nullptr });
}

void Controller::end_of_file (guint64 run)
{
  mailbox_->post (Command { Command::END_OF_FILE, EventRef (), run, {}, nullptr });
}

void Controller::stop (const char *reason)
{
  mailbox_->post (Command { Command::STOP, EventRef (), 0, reason, nullptr });
}

void Controller::set_replays (int replays)
{
  mailbox_->post (Command { Command::REPLAYS, EventRef (), (guint64) replays,
        {}, nullptr });
}

void Controller::set_location (const std::string &location)
{
  mailbox_->post (Command { Command::LOCATION, EventRef (), 0, location,
        nullptr });
}

void Controller::load_failed (guint64 run, const std::string &cause)
{
  mailbox_->post (Command { Command::LOAD_FAILED, EventRef (), run, cause,
        nullptr });
}

/* ---- The controller thread -------------------------------------------- */

void Controller::run_loop ()
{
  for (;;) {
    Command command;
    if (!mailbox_->take (&command, eos_pending_ ? kRetryEvery :
            std::chrono::milliseconds (1000))) {
      if (eos_pending_)
        eos_pending_ = !streams_.deliver_eos ();
      continue;
    }
    bool result = handle (command);
    if (command.reply) {
      std::lock_guard<std::mutex> lock (command.reply->mutex);
      command.reply->result = result;
      command.reply->done = true;
      command.reply->cond.notify_all ();
    }
    if (command.kind == Command::SHUTDOWN)
      return;
  }
}

bool Controller::handle (Command &command)
{
  switch (command.kind) {
    case Command::START:
      streams_.clear_interrupt ();
      return do_start ();
    case Command::HALT:
      do_halt ();
      streams_.clear_interrupt ();
      return true;
    case Command::SHUTDOWN:
      stop_children (GST_STATE_NULL);
      running_ = false;
      return true;
    case Command::SEEK: {
      guint32 seqnum = gst_event_get_seqnum (command.event.get ());
      /* A pipeline's seek reaches the element once through every ghost
       * pad: it is done once. */
      if (seqnum == last_seek_seqnum_)
        return last_seek_result_;
      bool result = do_seek (command.event.get ());
      GST_DEBUG_OBJECT (element_, "seek %u answered %d", seqnum, result);
      last_seek_seqnum_ = seqnum;
      last_seek_result_ = result;
      return result;
    }
    case Command::END_OF_FILE:
      do_end_of_file (command.run);
      return true;
    case Command::STOP:
      do_stop (command.text);
      return true;
    case Command::LOAD_FAILED:
      do_load_failed (command.run, command.text);
      return true;
    case Command::CHANGED:
      do_changed ();
      return true;
    case Command::REPLAYS:
      settings_.num_replays = (int) command.run;
      return true;
    case Command::LOCATION:
      /* Read by the next replay; an unset location keeps the file. */
      if (!command.text.empty ())
        next_location_ = command.text;
      return true;
  }
  return false;
}

/* ---- Runs ------------------------------------------------------------- */

RunTimes Controller::times_for (const Block &block, double rate,
    GstClockTime stop) const
{
  RunTimes t;
  t.recording = recording_ != nullptr;
  t.rate = rate;
  t.stop = t.recording ? stop : GST_CLOCK_TIME_NONE;
  if (t.recording) {
    GstClockTime origin = recording_->start ();
    t.offset = block.start > origin ? block.start - origin : 0;
    t.duration = block.stop > block.start ? block.stop - block.start : 0;
  }
  return t;
}

bool Controller::is_final (const RunTimes &times) const
{
  if (!recording_)
    return replays_done_ >= settings_.num_replays;
  if (times.rate < 0.0)
    return stop_ends_with_block (times, GST_CLOCK_TIME_NONE) ||
        recording_->is_first ();
  if (GST_CLOCK_TIME_IS_VALID (times.stop)) {
    GstClockTime next = recording_->next_start (block_);
    GstClockTime origin = recording_->start ();
    GstClockTime next_offset = !GST_CLOCK_TIME_IS_VALID (next) ?
        GST_CLOCK_TIME_NONE : (next > origin ? next - origin : 0);
    if (stop_ends_with_block (times, next_offset))
      return true;
  }
  /* A recording still being made goes on after its last block so far. */
  if (settings_.follow && times.rate > 0.0 && !recording_->is_stopped ())
    return false;
  return recording_->is_last ();
}

void Controller::publish (RunTimes times, guint32 quiet_flush,
    GstClockTime gap_at)
{
  auto run = std::make_shared<Run> ();
  run->id = next_run_++;
  run->demuxer = board_.current ()->demuxer;
  run->times = times;
  run->final = is_final (times);
  run->quiet_flush = quiet_flush;
  run->gap_at = gap_at;
  run->recording_length = recording_ ? recording_->length () :
      GST_CLOCK_TIME_NONE;
  GST_DEBUG_OBJECT (element_, "run %" G_GUINT64_FORMAT ": %s offset %"
      GST_TIME_FORMAT " length %" GST_TIME_FORMAT " stop %" GST_TIME_FORMAT
      " rate %f%s%s", run->id, shown_uri (path_).c_str (), GST_TIME_ARGS (times.offset),
      GST_TIME_ARGS (times.duration), GST_TIME_ARGS (times.stop), times.rate,
      times.continues ? " continues" : "", run->final ? " final" : "");
  board_.publish (std::move (run));
}

void Controller::republish (std::function<void (Run &)> change)
{
  auto run = std::make_shared<Run> (*board_.current ());
  change (*run);
  board_.publish (std::move (run));
}

void Controller::forget_ending ()
{
  ended_ = false;
  eos_pending_ = false;
  waiting_ = false;
  streams_.reset_ends ();
  streams_.forget_positions ();
}

/* The first file again, from its start, with no stop: NULL to READY and
 * PAUSED to READY.  The children are in READY or NULL. */
bool Controller::rewind (GError **error)
{
  forget_ending ();
  eof_done_ = 0;
  pending_seek_.set = false;
  last_seek_seqnum_ = GST_SEQNUM_INVALID;
  trick_flags_ = GST_SEEK_FLAG_NONE;

  if (recording_) {
    Block first;
    if (!recording_->first (&first, error))
      return false;
    block_ = first;
    if (!point_source_at (first.path, error))
      return false;
  } else if (!point_source_at (settings_.location, error)) {
    return false;
  }
  RunTimes times = times_for (block_, 1.0, GST_CLOCK_TIME_NONE);
  publish (times, GST_SEQNUM_INVALID, times.offset);
  return true;
}

bool Controller::do_start ()
{
  if (running_)
    return true;
  running_ = true;
  if (path_.empty ()) {
    /* A seek in READY or the rewind found no file to load: said again, so
     * that no start fails without an error. */
    VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR,
        GST_RESOURCE_ERROR_NOT_FOUND, std::string ("Nothing to play."),
        unloadable_.empty () ? std::string ("no file to load") : unloadable_);
    return false;
  }
  GError *error = nullptr;
  if (!check_media_file (path_, &error)) {
    ErrorPtr owned (error);
    VANTREL_POST_ERROR (element_, error->domain, error->code,
        error_text (error), error_text (error));
    return false;
  }
  return start_children (true);
}

void Controller::do_halt ()
{
  stop_children (GST_STATE_READY);
  running_ = false;
  demuxer_ok_ = false;
  GError *error = nullptr;
  if (!rewind (&error)) {
    /* Reported when the element starts again. */
    GST_DEBUG_OBJECT (element_, "rewind: %s", error_text (error).c_str ());
    unloadable_ = error_text (error);
    g_clear_error (&error);
    path_.clear ();
  }
}

}  // namespace vantrel
