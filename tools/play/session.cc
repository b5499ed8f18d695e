#include "session.h"

#include <csignal>
#include <cmath>
#include <cstring>

#include "element_error.h"
#include "timefmt.h"

namespace play {

namespace {

volatile sig_atomic_t interrupted = 0;

void on_signal (int sig)
{
  interrupted = sig;
}

/* The reason for a failed state change follows on the bus. */
constexpr gint64 kReasonWait = 200 * G_TIME_SPAN_MILLISECOND;
/* A refused seek: the element's error says why. */
constexpr gint64 kRefusalWait = 2 * G_TIME_SPAN_SECOND;

/* A stream's first events, from when its pad was added.  A flushing seek
 * that comes while the element's queue is still passing them on loses them
 * now and then (a seek right after a block switch, say): data then comes
 * without stream-start and caps, which no decoder or muxer takes.  They are
 * sent again in front of the first buffer that lacks them. */
struct StreamStart {
  std::string stream_id;
  vt::Ref<GstCaps> caps;
};

GstPadProbeReturn restart_probe (GstPad *pad, GstPadProbeInfo *, gpointer data)
{
  auto *st = static_cast<StreamStart *> (data);
  if (gst_pad_has_current_caps (pad))
    return GST_PAD_PROBE_OK;
  vt::Ref<GstEvent> start = vt::Ref<GstEvent>::adopt (
      gst_pad_get_sticky_event (pad, GST_EVENT_STREAM_START, 0));
  if (!start)
    gst_pad_push_event (pad, gst_event_new_stream_start (st->stream_id.c_str ()));
  gst_pad_push_event (pad, gst_event_new_caps (st->caps.get ()));
  return GST_PAD_PROBE_OK;
}

void watch_stream_start (GstPad *pad)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  if (!caps || !gst_caps_is_fixed (caps.get ()))
    return;
  auto *st = new StreamStart { std::string ("vantrel-play/") + GST_PAD_NAME (pad),
    std::move (caps) };
  gst_pad_add_probe (pad, static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_BUFFER_LIST), restart_probe, st,
      [] (gpointer d) { delete static_cast<StreamStart *> (d); });
}

std::string media_type (GstPad *pad)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  if (!caps || gst_caps_get_size (caps.get ()) == 0)
    return "";
  return gst_structure_get_name (gst_caps_get_structure (caps.get (), 0));
}

}  // namespace

void catch_interrupts ()
{
  struct sigaction sa;
  memset (&sa, 0, sizeof sa);
  sa.sa_handler = on_signal;
  sa.sa_flags = SA_RESETHAND;
  sigaction (SIGINT, &sa, nullptr);
  sigaction (SIGTERM, &sa, nullptr);
}

int interrupt_signal ()
{
  return interrupted;
}

/* ---- Set-up ------------------------------------------------------------ */

Session::Session (const Source &source, GstClockTime to, bool follow,
    int replays, vt::Watchdog *watchdog)
    : source_ (source), to_ (to), watchdog_ (watchdog)
{
  pipeline_ = vt::Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (
              gst_pipeline_new ("vantrel-play"))));
  element_ = make ("vantrel");
  if (!element_)
    return;
  if (source.is_recording ())
    g_object_set (element_, "recording-id", source.recording ().c_str (),
        "disk-id", source.disk ().empty () ? nullptr : source.disk ().c_str (),
        "follow", follow, nullptr);
  else
    g_object_set (element_, "location", source.file ().c_str (), "num-replays",
        replays, nullptr);
  g_signal_connect (element_, "pad-added", G_CALLBACK (pad_added), this);
  g_signal_connect (element_, "no-more-pads", G_CALLBACK (no_more_pads), this);
}

Session::~Session ()
{
  teardown ();
}

void Session::set_output (GstElement *sink, const std::string &path)
{
  output_sink_ = sink;
  output_path_ = path;
}

void Session::hold_pads ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  holding_ = true;
}

GstElement *Session::make (const char *factory)
{
  GstElement *e = gst_element_factory_make (factory, nullptr);
  if (!e) {
    fail (vt::kFailed, std::string ("missing GStreamer element '") + factory + "'");
    return nullptr;
  }
  gst_bin_add (GST_BIN (pipeline_.get ()), e);
  return e;
}

/* ---- Streaming threads ------------------------------------------------- */

void Session::post_error (const std::string &text)
{
  vt::ErrorPtr err (g_error_new_literal (GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
          text.c_str ()));
  gst_element_post_message (pipeline_.get (),
      gst_message_new_error (GST_OBJECT (pipeline_.get ()), err.get (), nullptr));
}

GstElement *Session::add (const char *factory)
{
  GstElement *e = gst_element_factory_make (factory, nullptr);
  if (e)
    gst_bin_add (GST_BIN (pipeline_.get ()), e);
  else
    post_error (std::string ("missing GStreamer element '") + factory + "'");
  return e;
}

bool Session::link_to (GstPad *pad, GstElement *element)
{
  gst_element_sync_state_with_parent (element);
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (element, "sink"));
  GstPadLinkReturn ret = gst_pad_link (pad, sinkpad.get ());
  if (GST_PAD_LINK_FAILED (ret)) {
    post_error (std::string ("cannot link ") + GST_PAD_NAME (pad) + ": " +
        gst_pad_link_get_name (ret));
    return false;
  }
  return true;
}

void Session::add_fakesink (GstPad *pad, bool sync)
{
  GstElement *sink = add ("fakesink");
  if (!sink)
    return;
  g_object_set (sink, "sync", sync, nullptr);
  link_to (pad, sink);
}

void Session::decode (GstPad *pad, DecodedHandler handler)
{
  GstElement *decodebin = add ("decodebin");
  if (!decodebin)
    return;
  struct Ctx { Session *self; DecodedHandler handler; };
  g_signal_connect_data (decodebin, "pad-added", G_CALLBACK (+[] (GstElement *,
              GstPad *decoded, gpointer data) {
        auto *ctx = static_cast<Ctx *> (data);
        std::string media = media_type (decoded);
        if (g_str_has_prefix (media.c_str (), "video/")) {
          std::lock_guard<std::mutex> lock (ctx->self->mutex_);
          ctx->self->have_video_ = true;
        }
        ctx->handler (decoded, media);
      }), new Ctx { this, std::move (handler) },
      [] (gpointer data, GClosure *) { delete static_cast<Ctx *> (data); },
      static_cast<GConnectFlags> (0));
  link_to (pad, decodebin);
}

/* Holds the first buffer of a pad until the seek.  Only buffers are held:
 * the stream's first events (stream-start, caps) go on, so that the seek
 * flushes no stream that is still starting. */
GstPadProbeReturn Session::hold_probe (GstPad *, GstPadProbeInfo *, gpointer data)
{
  auto *held = static_cast<Held *> (data);
  std::lock_guard<std::mutex> lock (held->session->mutex_);
  held->waiting = true;
  return GST_PAD_PROBE_OK;
}

/* --to on the element's pads: a buffer that starts at --to or later (in
 * recording time) is not part of the range.  The element ends playback at
 * the stop of its seek, but in a later block the stop reaches the demuxer
 * only after the block has started, and a demuxer that runs ahead (an
 * export runs as fast as it can) may be past it by then; and the demuxer
 * lets a frame that starts exactly at the stop through now and then. */
GstPadProbeReturn Session::range_probe (GstPad *pad, GstPadProbeInfo *info,
    gpointer data)
{
  auto *self = static_cast<Session *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  if (!GST_BUFFER_PTS_IS_VALID (buf))
    return GST_PAD_PROBE_OK;
  vt::Ref<GstEvent> event = vt::Ref<GstEvent>::adopt (
      gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0));
  if (!event)
    return GST_PAD_PROBE_OK;
  const GstSegment *seg;
  gst_event_parse_segment (event.get (), &seg);
  guint64 t;
  if (seg->format == GST_FORMAT_TIME && gst_segment_to_stream_time_full (seg,
          GST_FORMAT_TIME, GST_BUFFER_PTS (buf), &t) > 0 && t >= self->to_)
    return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_OK;
}

/* A new pad of the element, in its streaming thread.  Until the seek, no
 * data of what the element delivers may reach the muxer or the sinks: it
 * is held here and flushed by the seek. */
void Session::pad_added (GstElement *, GstPad *pad, gpointer data)
{
  auto *self = static_cast<Session *> (data);
  {
    std::lock_guard<std::mutex> lock (self->mutex_);
    if (self->holding_ && !self->released_) {
      auto held = std::make_unique<Held> ();
      held->session = self;
      held->pad = vt::Ref<GstPad>::share (pad);
      held->probe = gst_pad_add_probe (pad, static_cast<GstPadProbeType> (
              GST_PAD_PROBE_TYPE_BLOCK | GST_PAD_PROBE_TYPE_BUFFER |
              GST_PAD_PROBE_TYPE_BUFFER_LIST), hold_probe, held.get (), nullptr);
      self->held_.push_back (std::move (held));
    }
  }
  watch_stream_start (pad);
  if (self->skip_ && self->continuous_) {
    {
      std::lock_guard<std::mutex> lock (self->mutex_);
      self->pads_.push_back (PadState { pad });
      self->pads_refs_.push_back (vt::Ref<GstPad>::share (pad));
    }
    gst_pad_add_probe (pad, static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
        skip_probe, self, nullptr);
  }
  if (GST_CLOCK_TIME_IS_VALID (self->to_))
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_BUFFER, range_probe, self, nullptr);
  if (self->pad_handler_)
    self->pad_handler_ (pad);
}

bool Session::start_at (GstClockTime t)
{
  if (!set_state (GST_STATE_READY, "starting"))
    return false;
  GstEvent *event = gst_event_new_seek (1.0, GST_FORMAT_TIME,
      static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
      GST_SEEK_TYPE_SET, static_cast<gint64> (t), GST_SEEK_TYPE_SET,
      GST_CLOCK_TIME_IS_VALID (range_end_) ? static_cast<gint64> (range_end_) : -1);
  if (gst_element_send_event (element_, event))
    return true;
  poll (kReasonWait);
  fail (vt::kFailed, "the start at " + vt::format_offset (t) + " was refused");
  return false;
}

void Session::no_more_pads (GstElement *, gpointer data)
{
  auto *self = static_cast<Session *> (data);
  std::lock_guard<std::mutex> lock (self->mutex_);
  self->pads_complete_ = true;
}

bool Session::pads_complete ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return pads_complete_;
}

bool Session::have_video ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return have_video_;
}

/* ---- The bus ----------------------------------------------------------- */

void Session::fail (int code, const std::string &text)
{
  std::lock_guard<std::mutex> lock (mutex_);
  if (!failure_) {
    failure_.code = code;
    failure_.text = text;
  }
}

bool Session::failed ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return static_cast<bool> (failure_);
}

Failure Session::failure ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return failure_;
}

void Session::kick ()
{
  if (watchdog_)
    watchdog_->kick ();
}

/* An error on the bus ends the run.  The output file's errors are the
 * output's; the element's name the block they are about. */
void Session::handle_error (GstMessage *msg)
{
  GError *raw = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (msg, &raw, &debug);
  vt::ErrorPtr err (raw);
  vt::GStr debug_text (debug);
  if (output_sink_ && GST_MESSAGE_SRC (msg) == GST_OBJECT (output_sink_)) {
    fail (vt::kCannotWrite, "cannot write " + output_path_ + ": " + err->message);
  } else if (GST_MESSAGE_SRC (msg) == GST_OBJECT (element_)) {
    Failure f = explain_element_error (source_, err.get (), debug);
    fail (f.code, f.text);
  } else {
    int code = vt::exit_for_error (err.get ());
    fail (code == vt::kCannotWrite ? vt::kFailed : code, err->message);
  }
}

bool Session::poll (gint64 timeout_us, bool *eos)
{
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline_.get ()));
  gint64 deadline = g_get_monotonic_time () + std::max<gint64> (timeout_us, 0);
  const GstMessageType types = static_cast<GstMessageType> (GST_MESSAGE_ERROR |
      GST_MESSAGE_EOS);
  for (vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), types, deadline); msg;
       msg = vt::wait_bus (bus.get (), types, 0)) {
    if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR)
      handle_error (msg.get ());
    else if (eos)
      *eos = true;
    if (failed ())
      return false;
  }
  if (interrupt_signal ())
    fail (128 + interrupt_signal (), "interrupted");
  supervise ();
  return !failed ();
}

bool Session::set_state (GstState state, const char *what)
{
  if (skip_ && state != GST_STATE_NULL && source_.is_recording ()) {
    GstState now = GST_STATE_NULL;
    gst_element_get_state (element_, &now, nullptr, 0);
    if (now == GST_STATE_NULL &&
        gst_element_set_state (element_, GST_STATE_READY) == GST_STATE_CHANGE_FAILURE) {
      /* The element opens the recording's first block to get ready, and
       * cannot start a recording without it, wherever it is to start. */
      vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline_.get ()));
      while (vt::wait_bus (bus.get (), GST_MESSAGE_ERROR, 0)) {
      }
      vt::BlockRef first;
      std::string why;
      int code = vt::kFailed;
      if (vt::block_at_offset (source_.entry (), 0, &first) &&
          !check_block (first.path, block_stop (source_, first) -
              block_start (source_, first), &why, &code)) {
        GstClockTime stop = block_stop (source_, first);
        if (GST_CLOCK_TIME_IS_VALID (range_end_) && stop > range_end_)
          stop = range_end_;
        if (!missing_.has (first.id))
          missing_.add (0, stop, first, why, code);
        fail (code, "block " + first.id + " of recording '" + source_.recording () +
            "', its first, cannot be loaded, and the element cannot start the "
            "recording without it: " + why);
        return false;
      }
      poll (kReasonWait);
      fail (vt::kFailed, std::string (what) + " failed");
      return false;
    }
  }
  if (gst_element_set_state (pipeline_.get (), state) != GST_STATE_CHANGE_FAILURE) {
    if (state == GST_STATE_PLAYING) {
      std::lock_guard<std::mutex> lock (mutex_);
      playing_ = true;
      last_buffer_us_ = g_get_monotonic_time ();
    }
    return true;
  }
  poll (kReasonWait);
  fail (vt::kFailed, std::string (what) + " failed");
  return false;
}

bool Session::wait_settled (GstElement *element, gint64 wait_us, const char *what)
{
  gint64 deadline = g_get_monotonic_time () + wait_us;
  int retries = 0;
  for (;;) {
    kick ();
    GstStateChangeReturn ret = gst_element_get_state (element, nullptr, nullptr, 0);
    if (!poll (0))
      return false;
    if (ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL)
      return true;
    if (ret == GST_STATE_CHANGE_FAILURE && skip_ && retries < 3) {
      /* The element's error about a block it read ahead into fails the
       * state change that was under way; it was taken off the bus, and the
       * change is made again. */
      bool damaged;
      {
        std::lock_guard<std::mutex> lock (mutex_);
        damaged = damage_.set;
      }
      if (damaged) {
        retries++;
        gst_element_set_state (pipeline_.get (), GST_STATE_PAUSED);
        continue;
      }
    }
    if (ret == GST_STATE_CHANGE_FAILURE) {
      poll (kReasonWait);
      fail (vt::kFailed, std::string (what) + " failed");
      return false;
    }
    if (g_get_monotonic_time () > deadline) {
      fail (vt::kFailed, std::string (what) + " did not complete within " +
          std::to_string (wait_us / G_TIME_SPAN_SECOND) + " s");
      return false;
    }
    if (!poll (20 * G_TIME_SPAN_MILLISECOND))
      return false;
  }
}

bool Session::wait_streams_started (gint64 wait_us)
{
  gint64 until = g_get_monotonic_time () + wait_us;
  for (;;) {
    {
      std::lock_guard<std::mutex> lock (mutex_);
      bool all = true;
      for (const auto &h : held_)
        all = all && h->waiting;
      if (all)
        return true;
    }
    if (g_get_monotonic_time () >= until)
      return !failed ();
    if (!poll (10 * G_TIME_SPAN_MILLISECOND))
      return false;
  }
}

void Session::release_held ()
{
  std::vector<Held *> held;
  {
    std::lock_guard<std::mutex> lock (mutex_);
    released_ = true;
    for (auto &h : held_) {
      held.push_back (h.get ());
      retired_.push_back (std::move (h));
    }
    held_.clear ();
  }
  for (Held *h : held)
    gst_pad_remove_probe (h->pad.get (), h->probe);
}

bool Session::seek (double rate, GstClockTime start, GstClockTime stop)
{
  GstSeekFlags flags = GST_SEEK_FLAG_ACCURATE;
  /* Beyond twice the speed, key frames only: a decoder and a display keep
   * up with them at any rate. */
  if (std::fabs (rate) > 2.0)
    flags = static_cast<GstSeekFlags> (GST_SEEK_FLAG_TRICKMODE |
        GST_SEEK_FLAG_TRICKMODE_KEY_UNITS);
  GstEvent *event = gst_event_new_seek (rate, GST_FORMAT_TIME,
      static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH | flags), GST_SEEK_TYPE_SET,
      static_cast<gint64> (start), GST_SEEK_TYPE_SET,
      GST_CLOCK_TIME_IS_VALID (stop) ? static_cast<gint64> (stop) : -1);
  kick ();
  /* Sent to the element itself: once, whatever the number of its pads. */
  if (gst_element_send_event (element_, event))
    return true;

  /* Refused: a block the seek went into that cannot be loaded is on the
   * bus by now, and names the block. */
  std::string context = "seek to " + vt::format_offset (start) + " refused";
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline_.get ()));
  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (), GST_MESSAGE_ERROR,
      g_get_monotonic_time () + kRefusalWait);
  if (msg && GST_MESSAGE_SRC (msg.get ()) == GST_OBJECT (element_)) {
    GError *raw = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (msg.get (), &raw, &debug);
    vt::ErrorPtr err (raw);
    vt::GStr debug_text (debug);
    Failure f = explain_element_error (source_, err.get (), debug, context);
    fail (f.code, f.text);
  } else if (msg) {
    handle_error (msg.get ());
  }
  fail (vt::kFailed, context);
  return false;
}

GstClockTime Session::duration ()
{
  if (source_.is_recording ())
    return source_.length ();
  /* A short file may already be over while the pipeline prerolls, and its
   * demuxer starting again for a replay knows no duration for a moment: it
   * is asked again. */
  for (int i = 0; i < 40; i++) {
    if (i > 0)
      g_usleep (50 * 1000);
    gint64 longest = -1;
    GstIterator *it = gst_element_iterate_src_pads (element_);
    GValue v = G_VALUE_INIT;
    while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
      gint64 d = -1;
      if (gst_pad_query_duration (GST_PAD (g_value_get_object (&v)),
              GST_FORMAT_TIME, &d))
        longest = std::max (longest, d);
      g_value_reset (&v);
    }
    g_value_unset (&v);
    gst_iterator_free (it);
    if (longest > 0)
      return static_cast<GstClockTime> (longest);
  }
  return GST_CLOCK_TIME_NONE;
}

bool Session::check_from (GstClockTime from, GstClockTime duration)
{
  if (GST_CLOCK_TIME_IS_VALID (duration) && GST_CLOCK_TIME_IS_VALID (from) &&
      from >= duration) {
    fail (vt::kUsage, "--from " + vt::format_offset (from) +
        " is not before the end (" + vt::format_offset (duration) + ")");
    return false;
  }
  return true;
}

/* ---- Teardown ---------------------------------------------------------- */

/* Everything downstream of the element stops first: a stream thread of
 * the element that still pushes into a full queue (its end-of-stream after
 * a failed block load, while holding the element's state lock) is released
 * by the flushing pads, instead of waiting for sinks that wait for preroll.
 * Whatever still hangs is cut short by the watchdog. */
void Session::teardown ()
{
  if (!pipeline_)
    return;
  release_held ();
  std::vector<vt::Ref<GstElement>> others;
  GstIterator *it = gst_bin_iterate_sorted (GST_BIN (pipeline_.get ()));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    auto *e = GST_ELEMENT (g_value_get_object (&v));
    if (e != element_)
      others.push_back (vt::Ref<GstElement>::share (e));
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
  for (const auto &e : others)
    gst_element_set_state (e.get (), GST_STATE_NULL);
  gst_element_set_state (pipeline_.get (), GST_STATE_NULL);
  {
    vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (pipeline_.get ()));
    gst_bus_set_sync_handler (bus.get (), nullptr, nullptr, nullptr);
  }
  pipeline_.reset ();
}

}  // namespace play
