/* Skipping damaged blocks, the session's part: the element's error about a
 * block it cannot load taken off the bus (in the thread that posts it),
 * and, while skipping continuously, the pads' data and ends watched, the
 * restart by a seek at the next block that the output does not see, a
 * stalled block read to its end, and the end passed on once there is no
 * block left.  A start in a damaged block begins at the first readable one
 * (first_readable). */

#include "session.h"

#include <cmath>
#include <mutex>
#include <string>
#include <vector>

#include "element_error.h"
#include "timefmt.h"

namespace play {

namespace {

/* After the element's error about a block, its end-of-stream follows on
 * every pad; a pad that has none by then is not waited for. */
constexpr gint64 kDamageEosWait = 2 * G_TIME_SPAN_SECOND;
/* No data for this long while playing: the block the element is in (or
 * going to) is read to see whether it is damaged. */
constexpr gint64 kDataStall = 4 * G_TIME_SPAN_SECOND;
/* A frame this close to a block's stop is its last. */
constexpr GstClockTime kBlockEndSlack = 100 * GST_MSECOND;

}  // namespace

void Session::skip_damaged (bool continuous)
{
  skip_ = true;
  continuous_ = continuous;
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline_.get ()));
  gst_bus_set_sync_handler (bus.get (), bus_sync, this, nullptr);
}

/* The element's error about a block it cannot load, in the thread that
 * posts it (before the element ends its streams): kept for the main
 * thread, and off the bus, which would end the run. */
GstBusSyncReply Session::bus_sync (GstBus *, GstMessage *msg, gpointer data)
{
  auto *self = static_cast<Session *> (data);
  if (GST_MESSAGE_TYPE (msg) != GST_MESSAGE_ERROR || !self->element_ ||
      GST_MESSAGE_SRC (msg) != GST_OBJECT (self->element_))
    return GST_BUS_PASS;
  GError *raw = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (msg, &raw, &debug);
  vt::ErrorPtr err (raw);
  vt::GStr debug_text (debug);
  /* (The block is looked up in the main thread, which has the index.) */
  LoadError load;
  if (!parse_load_error (err.get (), debug, &load))
    return GST_BUS_PASS;
  std::string cause = load.cause.find (load.path) != std::string::npos ?
      load.cause : load.path + ": " + load.cause;
  std::lock_guard<std::mutex> lock (self->mutex_);
  if (!self->damage_.set) {
    self->damage_.set = true;
    self->damage_.path = load.path;
    self->damage_.cause = cause;
    self->damage_.code = unloadable_code (load.path, cause);
    self->damage_.when_us = g_get_monotonic_time ();
  }
  gst_message_unref (msg);
  return GST_BUS_DROP;
}

/* On each pad of the element while skipping continuously: where the data
 * is (recording time), the end-of-stream kept back until it is the end,
 * and after a restart no flush (the output goes on) and each segment
 * mapped onto the running time of the first. */
GstPadProbeReturn Session::skip_probe (GstPad *pad, GstPadProbeInfo *info,
    gpointer data)
{
  auto *self = static_cast<Session *> (data);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    vt::Ref<GstEvent> event = vt::Ref<GstEvent>::adopt (
        gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0));
    guint64 t;
    const GstSegment *seg = nullptr;
    if (event)
      gst_event_parse_segment (event.get (), &seg);
    std::lock_guard<std::mutex> lock (self->mutex_);
    self->last_buffer_us_ = g_get_monotonic_time ();
    if (seg && seg->format == GST_FORMAT_TIME && GST_BUFFER_PTS_IS_VALID (buf) &&
        gst_segment_to_stream_time_full (seg, GST_FORMAT_TIME, GST_BUFFER_PTS (buf),
            &t) > 0) {
      if (GST_BUFFER_DURATION_IS_VALID (buf))
        t += GST_BUFFER_DURATION (buf);
      if (!GST_CLOCK_TIME_IS_VALID (self->last_end_) || t > self->last_end_)
        self->last_end_ = t;
    }
    return GST_PAD_PROBE_OK;
  }
  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  std::lock_guard<std::mutex> lock (self->mutex_);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_EOS:
      if (self->pass_eos_)
        return GST_PAD_PROBE_OK;
      for (PadState &p : self->pads_)
        if (p.pad == pad)
          p.eos = true;
      return GST_PAD_PROBE_DROP;
    case GST_EVENT_FLUSH_START:
    case GST_EVENT_FLUSH_STOP:
      return self->restarts_ > 0 ? GST_PAD_PROBE_DROP : GST_PAD_PROBE_OK;
    case GST_EVENT_SEGMENT: {
      const GstSegment *seg;
      gst_event_parse_segment (event, &seg);
      if (seg->format != GST_FORMAT_TIME)
        return GST_PAD_PROBE_OK;
      if (self->restarts_ == 0) {
        self->origin_ = *seg;
        self->have_origin_ = true;
        return GST_PAD_PROBE_OK;
      }
      if (!self->have_origin_ ||
          seg->time + seg->offset < self->origin_.time + self->origin_.offset)
        return GST_PAD_PROBE_OK;
      /* running = (stream - time - offset) / |rate| + base, the same for
       * both. */
      GstSegment mapped = *seg;
      mapped.base = self->origin_.base + static_cast<guint64> (
          static_cast<double> (seg->time + seg->offset - self->origin_.time -
              self->origin_.offset) / std::fabs (self->origin_.rate));
      GstEvent *out = gst_event_new_segment (&mapped);
      gst_event_set_seqnum (out, gst_event_get_seqnum (event));
      gst_event_unref (event);
      GST_PAD_PROBE_INFO_DATA (info) = out;
      return GST_PAD_PROBE_OK;
    }
    default:
      return GST_PAD_PROBE_OK;
  }
}

/* The tool's own check of a block file, read to its end, with the
 * watchdog kicked on both sides of it: a long block takes a while. */
bool Session::read_block (const vt::BlockRef &block, std::string *why, int *code)
{
  kick ();
  bool readable = check_block (block.path, block_stop (source_, block) -
      block_start (source_, block), why, code);
  kick ();
  return readable;
}

bool Session::take_damage (vt::BlockRef *block, std::string *cause, int *code)
{
  std::string path;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (!damage_.set)
      return false;
    damage_.set = false;
    path = damage_.path;
    *cause = damage_.cause;
    *code = damage_.code;
  }
  if (source_.block_of_file (path, block))
    return true;
  /* A file that is no block of the recording: the run ends on it. */
  fail (*code, *cause);
  return false;
}

void Session::pass_end ()
{
  std::vector<vt::Ref<GstPad>> pads;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    pass_eos_ = true;
    ended_ = true;
    pads = pads_refs_;
  }
  /* Sent to what follows each pad: the element's pads themselves hold the
   * end they were stopped at. */
  for (const auto &pad : pads) {
    vt::Ref<GstPad> peer = vt::Ref<GstPad>::adopt (gst_pad_get_peer (pad.get ()));
    if (peer)
      gst_pad_send_event (peer.get (), gst_event_new_eos ());
  }
}

void Session::restart_after (vt::BlockRef block, std::string cause, int code)
{
  for (;;) {
    GstClockTime from = block_start (source_, block), stop = block_stop (source_, block);
    {
      std::lock_guard<std::mutex> lock (mutex_);
      /* What the block gave before it failed is not missing (the frames of
       * the block before it may reach just past its start). */
      if (GST_CLOCK_TIME_IS_VALID (last_end_) && last_end_ > from + kBlockEndSlack &&
          last_end_ < stop)
        from = last_end_;
    }
    if (GST_CLOCK_TIME_IS_VALID (range_end_) && stop > range_end_)
      stop = range_end_;
    missing_.add (from, stop, block, cause, code);
    vt::BlockRef next;
    if (!next_block (source_, block, &next) || (GST_CLOCK_TIME_IS_VALID (range_end_) &&
            block_start (source_, next) >= range_end_)) {
      pass_end ();
      return;
    }
    GstClockTime start = block_start (source_, next);
    double rate = 1.0;
    {
      std::lock_guard<std::mutex> lock (mutex_);
      if (have_origin_)
        rate = origin_.rate;
      restarts_++;
      for (PadState &p : pads_)
        p.eos = false;
      last_buffer_us_ = g_get_monotonic_time ();
    }
    kick ();
    GstEvent *event = gst_event_new_seek (rate, GST_FORMAT_TIME, static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH |
            GST_SEEK_FLAG_ACCURATE), GST_SEEK_TYPE_SET, static_cast<gint64> (start),
        GST_SEEK_TYPE_SET, GST_CLOCK_TIME_IS_VALID (range_end_) ?
            static_cast<gint64> (range_end_) : -1);
    if (gst_element_send_event (element_, event))
      return;
    /* Refused: the next block cannot be loaded either. */
    if (!take_damage (&block, &cause, &code)) {
      fail (vt::kFailed, "the restart at " + vt::format_offset (start) +
          " after block " + block.id + " was refused");
      return;
    }
  }
}

void Session::supervise ()
{
  if (!skip_ || !continuous_ || !playing_ || failed ())
    return;
  bool all_eos, damaged;
  gint64 damage_us, last_us;
  GstClockTime last_end;
  double rate = 1.0;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    if (ended_)
      return;
    if (have_origin_)
      rate = std::fabs (origin_.rate);
    all_eos = !pads_.empty ();
    for (const PadState &p : pads_)
      all_eos = all_eos && p.eos;
    damaged = damage_.set;
    damage_us = damage_.when_us;
    last_us = last_buffer_us_;
    last_end = last_end_;
  }
  gint64 now = g_get_monotonic_time ();
  if (damaged) {
    if (!all_eos && now - damage_us < kDamageEosWait)
      return;
    vt::BlockRef block;
    std::string cause;
    int code;
    if (take_damage (&block, &cause, &code))
      restart_after (block, cause, code);
    return;
  }
  if (all_eos) {
    pass_end ();
    return;
  }
  if (now - last_us < kDataStall)
    return;
  /* No data, and no word from the element: the block it is in, or the
   * next one once this one's frames are through, is read to its end. */
  GstClockTime t = GST_CLOCK_TIME_IS_VALID (last_end) ? last_end : 0;
  vt::BlockRef block;
  if (!vt::block_at_offset (source_.entry (), t, &block))
    return;
  if (t + kBlockEndSlack >= block_stop (source_, block)) {
    vt::BlockRef next;
    if (!next_block (source_, block, &next))
      return;
    /* Playing in real time, a gap before the next block is waited out. */
    GstClockTime gap = block_start (source_, next) > t ? block_start (source_, next) - t : 0;
    if (now - last_us < kDataStall + static_cast<gint64> (gap / rate / GST_USECOND))
      return;
    block = next;
  } else if (block_start (source_, block) > t) {
    GstClockTime gap = block_start (source_, block) - t;
    if (now - last_us < kDataStall + static_cast<gint64> (gap / rate / GST_USECOND))
      return;
  }
  std::string why;
  int code;
  if (read_block (block, &why, &code)) {
    /* Not the block: the stall is the run's to judge. */
    std::lock_guard<std::mutex> lock (mutex_);
    last_buffer_us_ = G_MAXINT64 / 2;
    return;
  }
  restart_after (block, why, code);
}

bool Session::first_readable (GstClockTime *from, GstClockTime end, bool *moved)
{
  GstClockTime t = GST_CLOCK_TIME_IS_VALID (*from) ? *from : 0;
  *moved = false;
  for (;;) {
    vt::BlockRef block;
    if (!vt::block_at_offset (source_.entry (), t, &block))
      break;
    if (block_start (source_, block) > t)
      t = block_start (source_, block);
    if (GST_CLOCK_TIME_IS_VALID (end) && t >= end)
      break;
    std::string why;
    int code;
    if (read_block (block, &why, &code)) {
      if (*moved)
        *from = t;
      return true;
    }
    GstClockTime stop = block_stop (source_, block);
    if (GST_CLOCK_TIME_IS_VALID (end) && stop > end)
      stop = end;
    missing_.add (t, stop, block, why, code);
    *moved = true;
    vt::BlockRef next;
    if (!next_block (source_, block, &next))
      break;
    t = block_start (source_, next);
  }
  if (missing_.empty ()) {
    fail (vt::kNotFound, "recording '" + source_.recording () + "' has no block in the range");
    return false;
  }
  const Missing &first = missing_.ranges ().front ();
  fail (first.code, "no block of the range can be loaded: block " + first.blocks.front () +
      " of recording '" + source_.recording () + "': " + first.cause);
  return false;
}


}  // namespace play
