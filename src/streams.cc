#include "streams.h"

#include <string.h>

#include <algorithm>
#include <string>

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

namespace {

/* What a probe on a demuxer pad knows: its stream and the demuxer start the
 * pad belongs to. */
struct Feed {
  // Borrowed from the table; feed_free() deletes the Feed alone.
  Stream *stream;
  guint64 demuxer;
};

void feed_free (gpointer data) { delete static_cast<Feed *> (data); }

// Compares only the names of the first structures: video/x-h264 at two resolutions matches,
// video/x-h264 and video/x-h265 do not. Null or empty caps match nothing, as they have no
// structure to read.
bool same_codec (GstCaps *a, GstCaps *b)
{
  if (!a || !b || gst_caps_is_empty (a) || gst_caps_is_empty (b))
    return false;
  return gst_structure_has_name (gst_caps_get_structure (b, 0),
      gst_structure_get_name (gst_caps_get_structure (a, 0)));
}

// Takes a buffer out of the flow and answers the push with EOS, which tells the demuxer to stop.
// HANDLED means the probe has consumed the data, so the buffer is unreffed here and its pointer
// cleared. A plain DROP would report success and the demuxer would read on.
GstPadProbeReturn end_of_data (GstPadProbeInfo *info)
{
  gst_mini_object_unref (GST_MINI_OBJECT_CAST (GST_PAD_PROBE_INFO_DATA (info)));
  GST_PAD_PROBE_INFO_DATA (info) = nullptr;
  GST_PAD_PROBE_INFO_FLOW_RETURN (info) = GST_FLOW_EOS;
  return GST_PAD_PROBE_HANDLED;
}

}  // namespace

Stream::~Stream () = default;

/* ---- The demuxer side ------------------------------------------------- */

GstPadProbeReturn Stream::on_demuxer_item (GstPad *, GstPadProbeInfo *info,
    gpointer data)
{
  Feed *feed = static_cast<Feed *> (data);
  Stream *self = feed->stream;
  std::shared_ptr<const Run> run = self->table_->board_.current ();

  /* A pad of a demuxer start that the element has replaced: whatever it
   * still pushes belongs to data a seek or a new file superseded. */
  if (feed->demuxer != run->demuxer) {
    if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER)
      return end_of_data (info);
    return GST_PAD_PROBE_DROP;
  }
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER)
    return self->demuxer_buffer (info, *run);
  return self->demuxer_event (info, *run, feed->demuxer);
}

// Reads the two segments without the mutex: demuxer_event() writes them on this pad's streaming
// thread, where segments and buffers are serialized.
GstPadProbeReturn Stream::demuxer_buffer (GstPadProbeInfo *info, const Run &run)
{
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);

  // Comes before the end checks, so a buffer that is refused below still counts as proof that this
  // demuxer start delivers. The load spares a store for each later buffer.
  if (table_->delivered_.load () != run.demuxer)
    table_->delivered_.store (run.demuxer);
  // Once a run is ending, has passed its stop or has seen its EOS, its later buffers are refused
  // until a run with another id is published.
  if (run.ending || at_stop_run_ == run.id || eos_seen_run_ == run.id)
    return end_of_data (info);

  GstClockTime stop_file = stop_in_file (run.times);
  if (GST_CLOCK_TIME_IS_VALID (stop_file) &&
      in_segment_.format == GST_FORMAT_TIME) {
    // The stop is a time in the file, so timestamps are first mapped to stream time. With a
    // segment start of 5 s and time of 2 s at normal rate, a PTS of 7 s becomes 4 s.
    GstClockTime t = gst_segment_to_stream_time (&in_segment_, GST_FORMAT_TIME,
        GST_BUFFER_PTS (buf));
    GstClockTime dts = GST_BUFFER_DTS_IS_VALID (buf) ?
        gst_segment_to_stream_time (&in_segment_, GST_FORMAT_TIME,
        GST_BUFFER_DTS (buf)) : GST_CLOCK_TIME_NONE;
    if (buffer_ends_stream (t, dts,
            GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT), stop_file)) {
      GST_DEBUG ("media_%02u: data passes the stop at %" GST_TIME_FORMAT,
          index_, GST_TIME_ARGS (stop_file));
      // Also read by demuxer_event(), which lets the EOS of this run pass even when the run is not
      // final.
      at_stop_run_ = run.id;
      return end_of_data (info);
    }
  }

  if (out_segment_.format == GST_FORMAT_TIME &&
      GST_BUFFER_PTS_IS_VALID (buf)) {
    /* Where the data ends in running time: after the buffer forwards,
     * at its start backwards. */
    GstClockTime end = GST_BUFFER_PTS (buf);
    // At rate 1 with a segment start of 10 s and base 0, a PTS of 12 s lasting 40 ms ends at
    // running time 2.04 s. At rate -1 with a stop of 20 s, the same PTS gives 8 s.
    if (GST_BUFFER_DURATION_IS_VALID (buf) && out_segment_.rate > 0.0)
      end += GST_BUFFER_DURATION (buf);
    // A time beyond the stop has no running time, so without this limit a last buffer that
    // overlaps the stop would not count at all.
    if (GST_CLOCK_TIME_IS_VALID (out_segment_.stop))
      end = std::min (end, (GstClockTime) out_segment_.stop);
    GstClockTime rt = gst_segment_to_running_time (&out_segment_,
        GST_FORMAT_TIME, end);
    // Reordered frames can bring a smaller PTS after a larger one, so only a later end replaces
    // the known one.
    GstClockTime known = data_end_.load ();
    if (GST_CLOCK_TIME_IS_VALID (rt) &&
        (!GST_CLOCK_TIME_IS_VALID (known) || rt > known))
      data_end_.store (rt);
  }
  return GST_PAD_PROBE_OK;
}

GstPadProbeReturn Stream::demuxer_event (GstPadProbeInfo *info, const Run &run,
    guint64 demuxer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEGMENT: {
      const GstSegment *in;
      gst_event_parse_segment (event, &in);
      if (in->format != GST_FORMAT_TIME)
        return GST_PAD_PROBE_OK;
      GstSegment out = translate_segment (*in, run.times);
      {
        std::lock_guard<std::mutex> lock (table_->mutex_);
        gst_segment_copy_into (in, &in_segment_);
        gst_segment_copy_into (&out, &out_segment_);
        segment_run_ = run.id;
        segment_demuxer_ = demuxer;
        table_->last_segment_seqnum_ = gst_event_get_seqnum (event);
        table_->last_segment_start_ = in->time;
      }
      table_->held_cond_.notify_all ();
      data_end_.store (GST_CLOCK_TIME_NONE);
      GstEvent *translated = gst_event_new_segment (&out);
      gst_event_set_seqnum (translated, gst_event_get_seqnum (event));
      in_segment_seqnum_.store (gst_event_get_seqnum (event));
      GST_LOG ("media_%02u: %" GST_SEGMENT_FORMAT " -> %" GST_SEGMENT_FORMAT,
          index_, in, &out);
      gst_event_unref (event);
      GST_PAD_PROBE_INFO_DATA (info) = translated;
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
      if (run.quiet_flush != GST_SEQNUM_INVALID &&
          gst_event_get_seqnum (event) == run.quiet_flush)
        return GST_PAD_PROBE_DROP;
      if (GST_EVENT_TYPE (event) == GST_EVENT_FLUSH_STOP)
        eos_sent_.store (false);
      return GST_PAD_PROBE_OK;
    case GST_EVENT_EOS: {
      /* The end of data from before the run's segment: a seek in the file
       * was published a moment before the demuxer flushed, and this end
       * belongs to what the seek replaced. */
      guint64 segment_demuxer;
      guint64 segment_run;
      {
        std::lock_guard<std::mutex> lock (table_->mutex_);
        segment_demuxer = segment_demuxer_;
        segment_run = segment_run_;
      }
      /* The end before any data of this demuxer start: the file ends
       * (cut short, or never finished) before its first frame.  That is a
       * failed load, not an end: said so, and every stream ends. */
      if (segment_demuxer != demuxer) {
        GST_DEBUG ("media_%02u: the file ends before its first frame", index_);
        if (eos_seen_run_.exchange (run.id) != run.id) {
          table_->wake ();
          table_->hooks_.load_failed (run.id,
              "the file ends before its first frame (cut short?)");
        }
        return GST_PAD_PROBE_DROP;
      }
      if (segment_run != run.id) {
        GST_DEBUG ("media_%02u: end of an earlier run dropped", index_);
        return GST_PAD_PROBE_DROP;
      }
      /* Playback ends with this file: the end-of-stream goes out, once per
       * stream.  Otherwise it stays here, and the next file follows. */
      bool passes = run.final || run.ending || at_stop_run_ == run.id;
      bool first = eos_seen_run_ != run.id;
      eos_seen_run_ = run.id;
      bool out = passes && !eos_sent_.exchange (true);
      if (first) {
        table_->wake ();
        table_->hooks_.end_of_file (run.id);
      }
      return out ? GST_PAD_PROBE_OK : GST_PAD_PROBE_DROP;
    }
    default:
      return GST_PAD_PROBE_OK;
  }
}

/* ---- The table -------------------------------------------------------- */

StreamTable::StreamTable (GstElement *element, const RunBoard &board,
    Hooks hooks) : element_ (element), board_ (board), hooks_ (std::move (hooks))
{
}

StreamTable::~StreamTable () = default;

size_t StreamTable::size () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return streams_.size ();
}

// Copies the pointers so that callers can work without the mutex; they stay valid until clear().
// Streams under construction are left out because their pads may not be set yet.
std::vector<Stream *> StreamTable::ready_streams () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  std::vector<Stream *> ready;
  for (auto &s : streams_)
    if (!s->building_)
      ready.push_back (s.get ());
  return ready;
}

// Runs on the demuxer's streaming thread, which stays parked in its push. With several tracks, the
// first one to bring a buffer wakes the waiter.
static GstPadProbeReturn
on_first_buffer (GstPad *, GstPadProbeInfo *, gpointer data)
{
  static_cast<StreamTable *> (data)->wake ();
  return GST_PAD_PROBE_OK;            /* stays blocked until released */
}

// Must be called before the pads of that demuxer start appear, because attach() decides about the
// hold when a pad arrives. Clearing the flag discards a wake-up from an earlier start.
void StreamTable::hold_first (guint64 demuxer)
{
  std::lock_guard<std::mutex> lock (mutex_);
  hold_demuxer_ = demuxer;
  held_ = false;
}

bool StreamTable::wait_held (guint64 demuxer, std::chrono::milliseconds timeout)
{
  std::unique_lock<std::mutex> lock (mutex_);
  return held_cond_.wait_for (lock, timeout, [&] {
        return held_ || interrupted_ || hold_demuxer_ != demuxer;
      });
}

bool StreamTable::wait_segment (guint32 seqnum, std::chrono::milliseconds timeout,
    GstClockTime *start)
{
  std::unique_lock<std::mutex> lock (mutex_);
  if (!held_cond_.wait_for (lock, timeout, [&] {
        return last_segment_seqnum_ == seqnum || interrupted_; }) ||
      last_segment_seqnum_ != seqnum)
    return false;
  *start = last_segment_start_;
  return true;
}

void StreamTable::wake ()
{
  {
    // Setting the flag under the mutex prevents a lost wake-up between a waiter's test and its
    // sleep.
    std::lock_guard<std::mutex> lock (mutex_);
    held_ = true;
  }
  held_cond_.notify_all ();
}

void StreamTable::interrupt ()
{
  {
    std::lock_guard<std::mutex> lock (mutex_);
    interrupted_ = true;
  }
  held_cond_.notify_all ();
}

bool StreamTable::interrupted () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  return interrupted_;
}

void StreamTable::clear_interrupt ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  interrupted_ = false;
}

void StreamTable::release_held ()
{
  std::vector<std::pair<PadRef, gulong>> probes;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    // The probes are removed outside the lock, since that lets the demuxer thread run on into
    // probes that take the same mutex. Clearing the hold in the same step means pads attached
    // later are not blocked.
    probes.swap (held_probes_);
    hold_demuxer_ = 0;
  }
  for (auto &p : probes)
    gst_pad_remove_probe (p.first.get (), p.second);
}

gulong StreamTable::attach (Stream *stream, GstPad *mux_pad, guint64 demuxer)
{
  bool hold;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    hold = hold_demuxer_ == demuxer;
  }
  /* The probe is added without the table's mutex (a pad's lock is not
   * taken under it); a release meanwhile finds the probe in the list only
   * if it went in before, so it is removed here when the hold is over. */
  if (hold) {
    gulong id = gst_pad_add_probe (mux_pad, (GstPadProbeType)
        (GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER),
        on_first_buffer, this, nullptr);
    bool kept = false;
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (hold_demuxer_ == demuxer) {
        held_probes_.emplace_back (PadRef::share (mux_pad), id);
        kept = true;
      }
    }
    if (!kept)
      gst_pad_remove_probe (mux_pad, id);
  }
  return gst_pad_add_probe (mux_pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      Stream::on_demuxer_item, new Feed { stream, demuxer }, feed_free);
}

void StreamTable::pad_added (GstPad *mux_pad)
{
  guint64 demuxer = board_.current ()->demuxer;
  CapsRef caps = CapsRef::adopt (gst_pad_get_current_caps (mux_pad));
  Stream *chosen = nullptr;
  PadRef stale;

  /* The demuxer sets a pad's caps before it adds the pad.  One without
   * them was deactivated on its way here, by a stop of the demuxer (a seek
   * right after the start): it carries nothing, and a stream made for it
   * would never be fed. */
  if (!caps && GST_PAD_IS_FLUSHING (mux_pad)) {
    GST_DEBUG_OBJECT (element_, "%s:%s was stopped before it was added",
        GST_DEBUG_PAD_NAME (mux_pad));
    return;
  }

  {
    std::lock_guard<std::mutex> lock (mutex_);
    /* A free stream with equal caps first, then one of the same media type
     * and codec (another resolution or codec data continues on the same
     * pad, with a new CAPS event). */
    for (int pass = 0; pass < 2 && !chosen; pass++) {
      for (auto &s : streams_) {
        /* A stream still linked to a pad of an earlier demuxer start is
         * free: that pad is on its way out (its removal may come later
         * than the new start's pads). */
        bool taken = s->mux_pad_ && s->mux_demuxer_ == demuxer;
        if (s->building_ || taken || !caps || !s->caps_)
          continue;
        bool match = pass == 0 ? gst_caps_is_equal (s->caps_.get (), caps.get ())
            : same_codec (s->caps_.get (), caps.get ());
        if (match) {
          chosen = s.get ();
          break;
        }
      }
    }
    if (chosen) {
      stale = std::move (chosen->mux_pad_);
      chosen->mux_pad_ = PadRef::share (mux_pad);
      chosen->mux_demuxer_ = demuxer;
    }
  }

  if (chosen) {
    if (stale && stale.get () != mux_pad)
      gst_pad_unlink (stale.get (), chosen->qsinkpad_.get ());
    gulong feed = attach (chosen, mux_pad, demuxer);
    if (GST_PAD_LINK_SUCCESSFUL (gst_pad_link (mux_pad, chosen->qsinkpad_.get ()))) {
      GST_DEBUG_OBJECT (element_, "%s:%s feeds media_%02u again",
          GST_DEBUG_PAD_NAME (mux_pad), chosen->index_);
      return;
    }
    gst_pad_remove_probe (mux_pad, feed);
    /* The link failed: the pad gets a stream of its own. */
    std::lock_guard<std::mutex> lock (mutex_);
    chosen->mux_pad_.reset ();
  }

  Stream *fresh;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    streams_.push_back (std::make_unique<Stream> (this, (unsigned) streams_.size ()));
    fresh = streams_.back ().get ();
    fresh->mux_pad_ = PadRef::share (mux_pad);
    fresh->mux_demuxer_ = demuxer;
  }
  if (!build_stream (fresh, mux_pad, caps.get ())) {
    /* Nothing of it is left: the table forgets it too. */
    std::lock_guard<std::mutex> lock (mutex_);
    streams_.erase (std::remove_if (streams_.begin (), streams_.end (),
            [fresh] (const std::unique_ptr<Stream> &s) { return s.get () == fresh; }),
        streams_.end ());
  }
}

Stream *StreamTable::build_stream (Stream *stream, GstPad *mux_pad,
    GstCaps *caps)
{
  PadRef qsink = PadRef::adopt (gst_element_request_pad_simple (multiqueue_,
          "sink_%u"));
  if (!qsink) {
    GST_ELEMENT_ERROR (element_, CORE, MISSING_PLUGIN, (nullptr),
        ("cannot make an output stream for %" GST_PTR_FORMAT, mux_pad));
    return nullptr;
  }

  /* The multiqueue source pad paired with sink_N is src_N; the ghost pad
   * stands on it, and the ghost's internal pad, which takes what the queue
   * pushes as a sink pad would, carries the output probes: no element
   * between the queue and the outside. */
  std::string src_name = std::string ("src_") +
      (GST_PAD_NAME (qsink.get ()) + strlen ("sink_"));
  PadRef mq_src = PadRef::adopt (gst_element_get_static_pad (multiqueue_,
          src_name.c_str ()));
  gchar *name = g_strdup_printf ("media_%02u", stream->index_);
  GstPadTemplate *templ = gst_element_class_get_pad_template
      (GST_ELEMENT_GET_CLASS (element_), "media_%02d");
  GstPad *ghost = mq_src ? gst_ghost_pad_new_from_template (name, mq_src.get (),
      templ) : nullptr;
  g_free (name);
  if (!ghost) {
    gst_element_release_request_pad (multiqueue_, qsink.get ());
    GST_ELEMENT_ERROR (element_, CORE, NEGOTIATION, (nullptr),
        ("cannot make an output stream for %" GST_PTR_FORMAT ": the queue "
            "does not link to the ghost pad", mux_pad));
    return nullptr;
  }
  gst_object_ref_sink (ghost);
  PadRef inner = PadRef::adopt (GST_PAD_CAST (gst_proxy_pad_get_internal
          (GST_PROXY_PAD (ghost))));
  /* Either the whole stream is built or nothing of it stays. */
  auto undo = [&] (const char *what) {
    gst_object_unref (ghost);
    gst_element_release_request_pad (multiqueue_, qsink.get ());
    GST_ELEMENT_ERROR (element_, CORE, NEGOTIATION, (nullptr),
        ("cannot make an output stream for %" GST_PTR_FORMAT ": %s", mux_pad,
            what));
    return nullptr;
  };
  {
    /* Before the probe that reads it can run. */
    std::lock_guard<std::mutex> lock (mutex_);
    stream->out_ = ghost;
  }
  gst_pad_add_probe (inner.get (), (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER
          | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      Stream::on_output_item, stream, nullptr);
  /* A change left pending on the ghost pad (its sink was flushing) would
   * go out with the next buffer, in the queue's thread. */
  gst_pad_add_probe (ghost, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      Stream::on_output_rate_change, nullptr, nullptr);
  gst_pad_set_event_function (ghost, hooks_.src_event);
  gst_pad_set_query_function (ghost, hooks_.src_query);
  gst_pad_set_active (ghost, TRUE);

  bool flush_now;
  guint32 flush_seqnum;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    stream->qsinkpad_ = qsink;
    stream->ghost_ = ghost;
    stream->caps_ = caps ? CapsRef::adopt (gst_caps_copy (caps)) : CapsRef ();
    flush_now = flushing_all_;
    flush_seqnum = flushing_all_seqnum_;
    if (flush_now)
      stream->flushing_ = true;
  }
  /* Every stream is being flushed (the demuxer that makes this one is
   * being stopped): this one too, before any data reaches it. */
  if (flush_now) {
    GST_DEBUG_OBJECT (element_, "media_%02u starts flushing", stream->index_);
    GstEvent *event = gst_event_new_flush_start ();
    if (flush_seqnum != GST_SEQNUM_INVALID)
      gst_event_set_seqnum (event, flush_seqnum);
    gst_pad_send_event (qsink.get (), event);
  }
  gulong feed = attach (stream, mux_pad, stream->mux_demuxer_);
  if (!GST_PAD_LINK_SUCCESSFUL (gst_pad_link (mux_pad, qsink.get ()))) {
    gst_pad_remove_probe (mux_pad, feed);
    gst_pad_set_active (ghost, FALSE);
    {
      std::lock_guard<std::mutex> lock (mutex_);
      stream->ghost_ = nullptr;
      stream->out_ = nullptr;
      stream->qsinkpad_.reset ();
      stream->mux_pad_.reset ();
    }
    return undo ("the demuxer pad does not link to the queue");
  }
  {
    std::lock_guard<std::mutex> lock (mutex_);
    stream->building_ = false;
  }

  GST_DEBUG_OBJECT (element_, "new stream media_%02u for %" GST_PTR_FORMAT,
      stream->index_, caps);
  /* Emits "pad-added": no lock of the element is held here.  The element
   * takes the pad over; the stream's pointers stay valid as long as it
   * has it (until clear ()). */
  gst_element_add_pad (element_, ghost);
  gst_object_unref (ghost);
  return stream;
}

// Only the feed is forgotten; the stream and its output pad stay, free for a pad of the next file.
void StreamTable::pad_removed (GstPad *mux_pad)
{
  std::lock_guard<std::mutex> lock (mutex_);
  for (auto &s : streams_)
    if (s->mux_pad_.get () == mux_pad)
      s->mux_pad_.reset ();
}

// By now it is settled which streams the file leaves unfed, so those get their gap before the hook
// reports the pads complete.
void StreamTable::no_more_pads ()
{
  gst_element_no_more_pads (element_);
  std::shared_ptr<const Run> run = board_.current ();
  if (GST_CLOCK_TIME_IS_VALID (run->gap_at))
    gap_unfed (*run);
  hooks_.pads_done ();
}

void StreamTable::set_stopping (bool stopping)
{
  std::lock_guard<std::mutex> lock (flush_mutex_);
  stopping_ = stopping;
}

void StreamTable::flush (bool start, guint32 seqnum, bool unfed_only)
{
  std::unique_lock<std::mutex> stop_lock (flush_mutex_, std::defer_lock);
  if (!start) {
    stop_lock.lock ();
    if (stopping_) {
      /* The pads go down and come up again unflushed. */
      std::lock_guard<std::mutex> lock (mutex_);
      flushing_all_ = false;
      for (auto &s : streams_)
        s->flushing_ = false;
      return;
    }
  }
  std::vector<std::pair<Stream *, PadRef>> pads;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (!unfed_only) {
      flushing_all_ = start;
      flushing_all_seqnum_ = seqnum;
    }
    for (auto &s : streams_) {
      /* A flush-stop goes only where a flush-start went: one alone would
       * wait for a streaming thread that a prerolled sink holds. */
      if (!s->qsinkpad_ || s->flushing_ == start ||
          (start && unfed_only && s->mux_pad_))
        continue;
      s->flushing_ = start;
      pads.emplace_back (s.get (), s->qsinkpad_);
    }
  }
  for (auto &p : pads) {
    GstEvent *event = start ? gst_event_new_flush_start () :
        gst_event_new_flush_stop (TRUE);
    if (seqnum != GST_SEQNUM_INVALID)
      gst_event_set_seqnum (event, seqnum);
    gst_pad_send_event (p.second.get (), event);
    if (!start)
      p.first->eos_sent_.store (false);
  }
}

// Clears flags without sending an event, so that both the demuxer side and deliver_eos() can send
// an EOS again.
void StreamTable::reset_ends ()
{
  ending.store (false);
  for (Stream *s : ready_streams ())
    s->eos_sent_.store (false);
}

// A limit of 0 means unlimited, and each of the three levels must be below its limit. With limits
// of 5 buffers, 0 bytes and 2 s, a level of 4 buffers and 1 s has room; 5 buffers do not.
bool StreamTable::queue_has_room (Stream *stream) const
{
  guint max_buffers = 0, max_bytes = 0, buffers = 0, bytes = 0;
  guint64 max_time = 0, time = 0;
  g_object_get (multiqueue_, "max-size-buffers", &max_buffers,
      "max-size-bytes", &max_bytes, "max-size-time", &max_time, nullptr);
  g_object_get (stream->qsinkpad_.get (), "current-level-buffers", &buffers,
      "current-level-bytes", &bytes, "current-level-time", &time, nullptr);
  return (max_buffers == 0 || buffers < max_buffers) &&
      (max_bytes == 0 || bytes < max_bytes) &&
      (max_time == 0 || time < max_time);
}

bool StreamTable::deliver_eos ()
{
  /* One run for the whole decision (read before the table's mutex: the
   * board's is never taken under it). */
  std::shared_ptr<const Run> run = board_.current ();
  std::vector<Stream *> todo;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (auto &s : streams_) {
      if (s->building_ || s->eos_sent_.load ())
        continue;
      /* A stream that a demuxer pad still feeds takes its EOS from there,
       * unless that pad has pushed its own already (the demuxer is done). */
      if (s->mux_pad_ && s->eos_seen_run_ != run->id &&
          s->mux_demuxer_ == run->demuxer)
        continue;
      todo.push_back (s.get ());
    }
  }
  for (Stream *s : todo) {
    if (!queue_has_room (s))
      continue;
    if (!s->eos_sent_.exchange (true)) {
      GST_DEBUG_OBJECT (element_, "end-of-stream into media_%02u", s->index_);
      gst_pad_send_event (s->qsinkpad_.get (), gst_event_new_eos ());
    }
  }
  for (Stream *s : ready_streams ())
    if (!s->eos_sent_.load ())
      return false;
  return true;
}

// A gap needs a segment before it. With a gap at 90 s, start and time are both 90 s, so the stream
// time is 90 s while the running time is 0 and the sink can preroll at once. A backwards run gets
// rate 1.0 here, as this segment has no stop.
void StreamTable::push_gap (Stream *stream, const Run &run)
{
  GstSegment segment;
  gst_segment_init (&segment, GST_FORMAT_TIME);
  segment.rate = run.times.rate > 0 ? run.times.rate : 1.0;
  segment.start = segment.time = segment.position = run.gap_at;
  gst_pad_send_event (stream->qsinkpad_.get (), gst_event_new_segment (&segment));
  gst_pad_send_event (stream->qsinkpad_.get (),
      gst_event_new_gap (run.gap_at, GST_CLOCK_TIME_NONE));
}

// The run's gap time must be valid, which no_more_pads() checks. Streams that have had their EOS
// are left out, since no data may follow it, and a full queue is skipped rather than waited for.
void StreamTable::gap_unfed (const Run &run)
{
  std::vector<Stream *> unfed;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (auto &s : streams_)
      if (!s->building_ && !s->mux_pad_ && !s->eos_sent_.load ())
        unfed.push_back (s.get ());
  }
  for (Stream *s : unfed) {
    if (queue_has_room (s)) {
      GST_DEBUG_OBJECT (element_, "gap at %" GST_TIME_FORMAT " into media_%02u",
          GST_TIME_ARGS (run.gap_at), s->index_);
      push_gap (s, run);
    }
  }
}

// The segment comes from the first stream that carried the run, the end from the one that lasted
// longest: ends of 10.00 s and 10.02 s give 10.02 s. When the result is false, the segment is left
// unwritten.
bool StreamTable::run_segment (guint64 run, GstSegment *out,
    GstClockTime *data_end) const
{
  std::lock_guard<std::mutex> lock (mutex_);
  bool found = false;
  *data_end = GST_CLOCK_TIME_NONE;
  for (auto &s : streams_) {
    if (s->building_ || s->segment_run_ != run)
      continue;
    if (!found)
      gst_segment_copy_into (&s->out_segment_, out);
    found = true;
    GstClockTime end = s->data_end_.load ();
    if (GST_CLOCK_TIME_IS_VALID (end) &&
        (!GST_CLOCK_TIME_IS_VALID (*data_end) || end > *data_end))
      *data_end = end;
  }
  return found;
}

void StreamTable::clear ()
{
  std::vector<std::unique_ptr<Stream>> gone;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    gone.swap (streams_);
  }
  for (auto &s : gone) {
    if (s->ghost_) {
      gst_pad_set_active (s->ghost_, FALSE);
      gst_element_remove_pad (element_, s->ghost_);
    }
  }
}

}  // namespace vantrel
