/* The output side of the streams (streams.h): what leaves the element on
 * the ghost pads' internal pads (multiqueue threads), the position of what the
 * sinks show, instant rate changes kept to the one thread that pushes
 * them, the overrun policy and the flushes into the sinks. */
#include "streams.h"

#include <algorithm>

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

/* On the ghost pad: an instant-rate-change
 * that a streaming thread carries (a sticky event left pending by a push
 * that failed) is dropped.  The sinks would ask the pipeline to time it
 * from that thread, and the pipeline takes its state lock there, which an
 * application's state change may hold while it waits for this thread's
 * stream. */
GstPadProbeReturn Stream::on_output_rate_change (GstPad *, GstPadProbeInfo *info,
    gpointer)
{
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  if (GST_EVENT_TYPE (event) == GST_EVENT_INSTANT_RATE_CHANGE &&
      !pushing_instant_rate) {
    GST_DEBUG ("instant rate change from a streaming thread dropped");
    return GST_PAD_PROBE_DROP;
  }
  return GST_PAD_PROBE_OK;
}

/* ---- The output side -------------------------------------------------- */

GstPadProbeReturn Stream::on_output_item (GstPad *pad, GstPadProbeInfo *info,
    gpointer data)
{
  Stream *self = static_cast<Stream *> (data);

  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    if (self->table_->ending.load ())
      return GST_PAD_PROBE_DROP;
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    if (self->output_segment_.rate < 0.0) {
      self->backwards_position (buf);
      return GST_PAD_PROBE_OK;
    }
    /* The position is that of data a sink shows: inside the segment (a key
     * frame before it is there for decoding only). */
    /* A buffer that starts before the segment but ends inside it (the key
     * frame a delta frame at the target needs, shown until the next frame)
     * counts from the segment's start, as a sink reports it. */
    guint64 cstart, cstop;
    GstClockTime pts = GST_BUFFER_PTS (buf);
    /* A delta frame that jumps ahead of the frame before it by more than a
     * frame is a reference frame sent before the frames it is shown after
     * (B frames): what is shown next is the frame after the one before. */
    GstClockTime last = self->last_pts_;
    self->last_pts_ = pts;
    GstClockTime end = GST_BUFFER_DURATION_IS_VALID (buf) ?
        pts + GST_BUFFER_DURATION (buf) : pts;
    if (GST_CLOCK_TIME_IS_VALID (last) &&
        GST_BUFFER_PTS_IS_VALID (buf) && GST_BUFFER_DURATION_IS_VALID (buf) &&
        GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT) &&
        pts > last + GST_BUFFER_DURATION (buf) * 3 / 2)
      pts = last + GST_BUFFER_DURATION (buf);
    if (self->output_segment_.format == GST_FORMAT_TIME &&
        GST_BUFFER_PTS_IS_VALID (buf) &&
        gst_segment_clip (&self->output_segment_, GST_FORMAT_TIME,
            pts, end, &cstart, &cstop) &&
        (cstart < cstop || pts >= (GstClockTime) self->output_segment_.start)) {
      GstClockTime t = gst_segment_to_stream_time (&self->output_segment_,
          GST_FORMAT_TIME, cstart);
      GstClockTime known = self->out_position_.load ();
      /* Shown frames only move on in the direction of playback. */
      if (GST_CLOCK_TIME_IS_VALID (t) && (!GST_CLOCK_TIME_IS_VALID (known) ||
              t > known))
        self->out_position_.store (t);
    }
    return GST_PAD_PROBE_OK;
  }

  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  PadRef out = self->out_ ? PadRef::share (self->out_) : PadRef ();

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_INSTANT_RATE_CHANGE:
      return on_output_rate_change (pad, info, nullptr);
    case GST_EVENT_STREAM_START: {
      /* Downstream already has this stream: a later file's start is none
       * of its business.  Dropped on a sink pad, it counts as delivered. */
      GstEvent *have = out ? gst_pad_get_sticky_event (out.get (),
          GST_EVENT_STREAM_START, 0) : nullptr;
      if (have) {
        gst_event_unref (have);
        return GST_PAD_PROBE_DROP;
      }
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      CapsRef current = CapsRef::adopt (out ? gst_pad_get_current_caps (out.get ())
          : nullptr);
      if (current && gst_caps_is_equal (current.get (), caps))
        return GST_PAD_PROBE_DROP;
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_SEGMENT: {
      const GstSegment *segment;
      gst_event_parse_segment (event, &segment);
      gst_segment_copy_into (segment, &self->output_segment_);
      self->stretch_start_ = GST_CLOCK_TIME_NONE;
      self->out_segment_seqnum_.store (gst_event_get_seqnum (event));
      return GST_PAD_PROBE_OK;
    }
    case GST_EVENT_FLUSH_STOP:
      self->last_pts_ = GST_CLOCK_TIME_NONE;
      self->stretch_start_ = GST_CLOCK_TIME_NONE;
      gst_segment_init (&self->output_segment_, GST_FORMAT_UNDEFINED);
      self->out_segment_seqnum_.store (GST_SEQNUM_INVALID);
      self->out_position_.store (GST_CLOCK_TIME_NONE);
      return GST_PAD_PROBE_OK;
    default:
      return GST_PAD_PROBE_OK;
  }
}

/* Backwards the demuxer sends a stretch of frames at a time, each from a
 * key frame on and in forward order (a decoder turns it round), the
 * stretches in backward order.  What a sink shows first of a stretch is its
 * end: for the first stretch after a segment the segment's stop, where
 * playback starts; for every later one, where the stretch before it began.
 * A stretch starts with a key frame earlier than the start of the one
 * before (within a stretch, time goes forward but for B frames, which are
 * no key frames). */
void Stream::backwards_position (GstBuffer *buf)
{
  const GstSegment &segment = output_segment_;
  if (segment.format != GST_FORMAT_TIME || !GST_BUFFER_PTS_IS_VALID (buf))
    return;
  GstClockTime pts = GST_BUFFER_PTS (buf);
  bool key = !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  GstClockTime end;
  if (!GST_CLOCK_TIME_IS_VALID (stretch_start_)) {
    end = GST_CLOCK_TIME_IS_VALID (segment.stop) ? (GstClockTime) segment.stop :
        pts + (GST_BUFFER_DURATION_IS_VALID (buf) ? GST_BUFFER_DURATION (buf) : 0);
  } else if (key && pts < stretch_start_) {
    end = stretch_start_;
  } else {
    return;
  }
  stretch_start_ = pts;
  if (GST_CLOCK_TIME_IS_VALID (segment.stop))
    end = std::min (end, (GstClockTime) segment.stop);
  end = std::max (end, (GstClockTime) segment.start);
  GstClockTime t = gst_segment_to_stream_time (&segment, GST_FORMAT_TIME, end);
  GstClockTime known = out_position_.load ();
  /* Shown frames only move on in the direction of playback. */
  if (GST_CLOCK_TIME_IS_VALID (t) && (!GST_CLOCK_TIME_IS_VALID (known) ||
          t < known))
    out_position_.store (t);
}

/* ---- The table's output side ----------------------------------------- */

bool StreamTable::output_at_latest_segment () const
{
  std::lock_guard<std::mutex> lock (mutex_);
  for (auto &s : streams_) {
    guint32 in = s->in_segment_seqnum_.load ();
    guint32 out = s->out_segment_seqnum_.load ();
    /* A stream flushed since its last segment left has a sink without a
     * segment, which cannot time the change (GStreamer's sinks assert on
     * it). */
    if (!s->building_ && (out == GST_SEQNUM_INVALID ||
            (in != GST_SEQNUM_INVALID && in != out)))
      return false;
  }
  return true;
}

GstClockTime StreamTable::output_position (bool backwards) const
{
  GstClockTime best = GST_CLOCK_TIME_NONE;
  std::lock_guard<std::mutex> lock (mutex_);
  for (auto &s : streams_) {
    GstClockTime t = s->out_position_.load ();
    if (GST_CLOCK_TIME_IS_VALID (t) && (!GST_CLOCK_TIME_IS_VALID (best) ||
            (backwards ? t < best : t > best)))
      best = t;
  }
  return best;
}

void StreamTable::forget_positions ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  for (auto &s : streams_)
    s->out_position_.store (GST_CLOCK_TIME_NONE);
}

bool StreamTable::overrun (guint64 *max_time) const
{
  guint max_bytes = 0;
  *max_time = 0;
  g_object_get (multiqueue_, "max-size-time", max_time, "max-size-bytes",
      &max_bytes, nullptr);
  bool full = false;
  GstIterator *it = gst_element_iterate_sink_pads (multiqueue_);
  GValue item = G_VALUE_INIT;
  while (!full && gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    guint64 level_time = 0;
    guint level_bytes = 0;
    g_object_get (g_value_get_object (&item), "current-level-time",
        &level_time, "current-level-bytes", &level_bytes, nullptr);
    full = (*max_time > 0 && level_time >= *max_time) ||
        (max_bytes > 0 && level_bytes >= max_bytes);
    g_value_reset (&item);
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  return full;
}

void StreamTable::flush_downstream (bool start)
{
  std::vector<PadRef> peers;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    for (auto &s : streams_)
      if (s->ghost_)
        peers.push_back (PadRef::share (s->ghost_));
  }
  for (PadRef &ghost : peers) {
    PadRef peer = PadRef::adopt (gst_pad_get_peer (ghost.get ()));
    if (peer)
      gst_pad_send_event (peer.get (), start ? gst_event_new_flush_start () :
          gst_event_new_flush_stop (TRUE));
  }
}

}  // namespace vantrel
