/*
 * Runs a short-lived GStreamer pipeline over one block to learn its tracks, the key frame before a
 * time, or its whole extent. Each probe builds a reader, connects the pad signals, starts the
 * pipeline and waits with a bound on the calling thread, while callbacks on the streaming thread
 * fill a scan struct under its mutex. The result is handed out only after the pipeline is back at
 * NULL. The scan struct lives on the caller's stack, so the pipeline has to stop before the struct
 * goes away.
 */
#include "probe.h"

#include <gio/gio.h>

#include <cstring>

#include <condition_variable>
#include <mutex>

#include "gstwait.h"

namespace vt {

bool is_remote_block (const std::string &path)
{
  return g_str_has_prefix (path.c_str (), "http://") ||
      g_str_has_prefix (path.c_str (), "https://");
}

bool is_block_uri (const std::string &path)
{
  return is_remote_block (path) || g_str_has_prefix (path.c_str (), "file://");
}

std::string shown_block (const std::string &path)
{
  size_t scheme = path.find ("://");
  if (scheme == std::string::npos)
    return path;
  GUri *uri = g_uri_parse (path.c_str (), static_cast<GUriFlags> (
          G_URI_FLAGS_ENCODED | G_URI_FLAGS_HAS_PASSWORD), nullptr);
  if (!uri) {
    /* Not parseable: nothing from after the "//" up to an '@' before the
     * path is shown. */
    size_t start = scheme + 3;
    size_t at = path.find ('@', start);
    size_t slash = path.find ('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
      return path.substr (0, start) + path.substr (at + 1);
    return path;
  }
  std::string shown = take_string (g_uri_to_string_partial (uri, G_URI_HIDE_PASSWORD));
  g_uri_unref (uri);
  return shown;
}

namespace {

constexpr GstClockTime kFrameSlack = GST_MSECOND;
// How long the track waits sleep before they look at the bus and the clock again, in microseconds;
// a timeout may be noticed about one slice late.
constexpr gint64 kSlice = 10 * G_TIME_SPAN_MILLISECOND;

/* What reads a block and makes its track pads ("pad-added",
 * "no-more-pads"): filesrc ! matroskademux for a file (a file:// URI as its
 * path), the element in location mode for a block on a server.  Added to
 * pipe; false with GST_CORE_ERROR_MISSING_PLUGIN when an element is not
 * installed. */
GstElement *add_reader (GstElement *pipe, const char *path, GError **error)
{
  if (is_remote_block (path)) {
    GstElement *element = gst_element_factory_make ("vantrel", nullptr);
    if (!element) {
      g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
          "%s: reading a block on a server needs the vantrel element, which "
          "is not found (is GST_PLUGIN_PATH set?)", shown_block (path).c_str ());
      return nullptr;
    }
    g_object_set (element, "location", path, nullptr);
    gst_bin_add (GST_BIN (pipe), element);
    return element;
  }
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  if (!src || !demux) {
    // A factory hands out a floating reference; sinking it first makes the unref release the one
    // real reference, so the element that was found does not leak.
    if (src)
      gst_object_unref (gst_object_ref_sink (src));
    if (demux)
      gst_object_unref (gst_object_ref_sink (demux));
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "filesrc or matroskademux is not installed");
    return nullptr;
  }
  std::string local = path;
  if (g_str_has_prefix (path, "file://")) {
    GStr name (g_filename_from_uri (path, nullptr, nullptr));
    if (name)
      local = name.get ();
  }
  g_object_set (src, "location", local.c_str (), nullptr);
  gst_bin_add_many (GST_BIN (pipe), src, demux, nullptr);
  // Only this link can be made now: the demuxer's source pads appear once it has read the track
  // headers, and the callers link them from "pad-added".
  gst_element_link (src, demux);
  return demux;
}

/* A block's reader in a pipeline of its own. */
struct Demux {
  Ref<GstElement> pipeline;
  GstElement *demux = nullptr;   /* owned by the pipeline */

  bool build (const char *path, GError **error)
  {
    GstElement *pipe = gst_pipeline_new ("probe");
    pipeline = Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (pipe)));
    demux = add_reader (pipe, path, error);
    return demux != nullptr;
  }

  // Runs on every way out of a probe, before the members are released. Going to NULL ends the
  // streaming thread, so no callback can still write to the caller's state, and GStreamer wants an
  // element at NULL before its last reference goes.
  ~Demux ()
  {
    if (pipeline)
      gst_element_set_state (pipeline.get (), GST_STATE_NULL);
  }
};

/* The stream time of a buffer on pad (the element's pads carry the file's
 * time as stream time; the demuxer's are the same as its timestamps). */
GstClockTime stream_time_of (GstPad *pad, GstClockTime ts)
{
  // The segment parsed below points into this event, so the event has to stay alive until the
  // conversion is done.
  Ref<GstEvent> event = Ref<GstEvent>::adopt (
      gst_pad_get_sticky_event (pad, GST_EVENT_SEGMENT, 0));
  const GstSegment *seg = nullptr;
  if (event)
    gst_event_parse_segment (event.get (), &seg);
  guint64 t = ts;
  // With a segment that starts at 10 s and has time 2 s, a timestamp of 12 s becomes 12 - 10 + 2 =
  // 4 s. A result of 0 or below means no usable stream time, and the timestamp itself is returned.
  if (seg && seg->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (ts) &&
      gst_segment_to_stream_time_full (seg, GST_FORMAT_TIME, ts, &t) > 0)
    return t;
  return ts;
}

/* The error of a message as the probe's: the element's load errors say
 * why in their debug text ("URI: CAUSE", the URI without its password),
 * and a block its server does not have is GST_RESOURCE_ERROR_NOT_FOUND. */
void set_message_error (GstMessage *msg, GError **error, bool with_source)
{
  GError *raw = nullptr;
  gchar *debug = nullptr;
  gst_message_parse_error (msg, &raw, &debug);
  ErrorPtr own (raw);
  GStr debug_text (debug);
  std::string text = own ? own->message : "unknown error";
  GQuark domain = own ? own->domain : GST_STREAM_ERROR;
  int code = own ? own->code : GST_STREAM_ERROR_FAILED;
  // The factory's name tells the element's type; the instance name is generated and carries a
  // number. A message source need not be an element, hence the check first.
  GstElementFactory *factory = GST_IS_ELEMENT (GST_MESSAGE_SRC (msg)) ?
      gst_element_get_factory (GST_ELEMENT (GST_MESSAGE_SRC (msg))) : nullptr;
  bool element = factory &&
      g_strcmp0 (GST_OBJECT_NAME (factory), "vantrel") == 0;
  if (element && debug) {
    // GStreamer puts the source position on a line before the element's own debug text, so what
    // follows the last newline is the part for users.
    const char *nl = strrchr (debug, '\n');
    text = nl ? nl + 1 : debug;
    if (domain == GST_RESOURCE_ERROR && text.find ("Could not find file") != std::string::npos)
      code = GST_RESOURCE_ERROR_NOT_FOUND;
  } else if (with_source && GST_MESSAGE_SRC (msg)) {
    text = std::string (GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))) + ": " + text;
  }
  // Literal, because the text may hold percent escapes from a URI, which a format string would try
  // to interpret.
  g_set_error_literal (error, domain, code, text.c_str ());
}

// Like timed_out, gives false so that a caller can set the error and leave in one return
// statement.
bool take_error (GstMessage *msg, GError **error)
{
  set_message_error (msg, error, false);
  return false;
}

bool timed_out (GError **error, const char *path, const char *what)
{
  g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s: %s did not end in time",
      shown_block (path).c_str (), what);
  return false;
}

/* The state of one key frame scan; the probe runs on the streaming thread. */
struct KeyScan {
  std::mutex lock;
  GstClockTime until = GST_CLOCK_TIME_NONE;   /* file time */
  GstClockTime key = GST_CLOCK_TIME_NONE;     /* the last key frame so far */
  bool all_pads = false;
  GstElement *pipeline = nullptr;
};

GstPadProbeReturn key_scan_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *s = static_cast<KeyScan *> (data);
  GstClockTime t = GST_CLOCK_TIME_NONE;
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    /* The element's pads get their caps after they are added: the track's
     * kind is known here. */
    Ref<GstCaps> caps = Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
    // Other tracks are passed over: audio buffers usually lack the delta flag, and each would be
    // taken for a key frame.
    if (!caps || gst_caps_is_empty (caps.get ()) || !g_str_has_prefix (
            gst_structure_get_name (gst_caps_get_structure (caps.get (), 0)), "video/"))
      return GST_PAD_PROBE_OK;
    t = stream_time_of (pad, GST_BUFFER_PTS (GST_PAD_PROBE_INFO_BUFFER (info)));
  }
  std::lock_guard<std::mutex> g (s->lock);
  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
    GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
    if (GST_CLOCK_TIME_IS_VALID (t) && t <= s->until &&
        !GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT))
      s->key = t;
  } else if (GST_EVENT_TYPE (GST_PAD_PROBE_INFO_EVENT (info)) == GST_EVENT_FLUSH_STOP) {
    // The pipeline prerolls from the start of the file, so key frames seen then say nothing about
    // t. The flushing seek sends this event ahead of its own data, and the scan starts afresh.
    s->key = GST_CLOCK_TIME_NONE;
  }
  return GST_PAD_PROBE_OK;
}

}  // namespace

bool probe_block (const char *path, std::vector<Track> *tracks, GError **error,
    gint64 timeout_us)
{
  struct State {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Track> tracks;
    bool done = false;
  } st;
  // Declared after st and so destroyed before it: on an early return the pipeline stops while the
  // state its callbacks write to still exists.
  Demux d;
  if (!d.build (path, error))
    return false;

  auto on_pad = +[] (GstElement *, GstPad *pad, gpointer data) {
    auto *s = static_cast<State *> (data);
    Ref<GstCaps> caps = Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
    // A pad can be announced before its caps are set; the query then tells what it could carry.
    if (!caps)
      caps = Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
    Track t;
    if (caps && !gst_caps_is_empty (caps.get ())) {
      t.media_type = gst_structure_get_name (gst_caps_get_structure (caps.get (), 0));
      t.caps = caps;
    } else {
      t.media_type = "(unknown)";
    }
    std::lock_guard<std::mutex> g (s->lock);
    s->tracks.push_back (std::move (t));
  };
  auto on_done = +[] (GstElement *, gpointer data) {
    auto *s = static_cast<State *> (data);
    std::lock_guard<std::mutex> g (s->lock);
    s->done = true;
    s->cond.notify_all ();
  };
  // Connected before the state change, or pads added early would be missed.
  g_signal_connect (d.demux, "pad-added", G_CALLBACK (on_pad), &st);
  g_signal_connect (d.demux, "no-more-pads", G_CALLBACK (on_done), &st);

  Ref<GstBus> bus = Ref<GstBus>::adopt (gst_element_get_bus (d.pipeline.get ()));
  gint64 deadline = g_get_monotonic_time () + timeout_us;
  gst_element_set_state (d.pipeline.get (), GST_STATE_PAUSED);
  // An error means "no-more-pads" may never come and does not wake the condition, so each slice
  // ends with a look at the bus and then at the deadline.
  for (;;) {
    {
      std::unique_lock<std::mutex> g (st.lock);
      if (st.cond.wait_for (g, std::chrono::microseconds (kSlice),
              [&] { return st.done; }))
        break;
    }
    Ref<GstMessage> msg = Ref<GstMessage>::adopt (
        gst_bus_pop_filtered (bus.get (), GST_MESSAGE_ERROR));
    if (msg)
      return take_error (msg.get (), error);
    if (g_get_monotonic_time () > deadline)
      return timed_out (error, path, "reading the tracks");
  }
  gst_element_set_state (d.pipeline.get (), GST_STATE_NULL);
  /* The callbacks have run their last now that the pipeline is at NULL. */
  std::lock_guard<std::mutex> g (st.lock);
  *tracks = std::move (st.tracks);
  return true;
}

// Prerolls the file, seeks back to the key frame at or before t and plays to just past t; the last
// key frame the pad probes saw is the answer. Up to three waits follow each other, each with its
// own timeout_us.
bool key_frame_at_or_before (const char *path, GstClockTime t, GstClockTime *key,
    GError **error, gint64 timeout_us)
{
  KeyScan scan;
  Demux d;
  if (!d.build (path, error))
    return false;
  // Set before the pipeline starts, since the probes compare against it on the streaming thread.
  scan.until = t + kFrameSlack;
  scan.pipeline = d.pipeline.get ();

  auto on_pad = +[] (GstElement *, GstPad *pad, gpointer data) {
    auto *s = static_cast<KeyScan *> (data);
    GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
    if (!sink)
      return;
    /* One streaming thread feeds every sink: none may hold up the state
     * change waiting for its first buffer. */
    g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
    gst_bin_add (GST_BIN (s->pipeline), sink);
    // An element added to a running bin stays at NULL and would refuse data until it follows its
    // parent's state.
    gst_element_sync_state_with_parent (sink);
    Ref<GstPad> sinkpad = Ref<GstPad>::adopt (gst_element_get_static_pad (sink, "sink"));
    gst_pad_link (pad, sinkpad.get ());
    // Flush events have a probe type of their own, which must be asked for or the reset in
    // key_scan_probe would not happen.
    gst_pad_add_probe (pad, static_cast<GstPadProbeType> (GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_EVENT_FLUSH), key_scan_probe, s, nullptr);
  };
  auto on_done = +[] (GstElement *, gpointer data) {
    auto *s = static_cast<KeyScan *> (data);
    std::lock_guard<std::mutex> g (s->lock);
    s->all_pads = true;
  };
  g_signal_connect (d.demux, "pad-added", G_CALLBACK (on_pad), &scan);
  g_signal_connect (d.demux, "no-more-pads", G_CALLBACK (on_done), &scan);

  Ref<GstBus> bus = Ref<GstBus>::adopt (gst_element_get_bus (d.pipeline.get ()));
  auto all_pads = [&] {
    std::lock_guard<std::mutex> g (scan.lock);
    return scan.all_pads;
  };
  gst_element_set_state (d.pipeline.get (), GST_STATE_PAUSED);
  gint64 deadline = g_get_monotonic_time () + timeout_us;
  // Every track needs its sink before the seek. wait_bus doubles as the sleep between two looks at
  // the flag.
  while (!all_pads ()) {
    Ref<GstMessage> msg = wait_bus (bus.get (), GST_MESSAGE_ERROR,
        g_get_monotonic_time () + kSlice);
    if (msg)
      return take_error (msg.get (), error);
    if (g_get_monotonic_time () > deadline)
      return timed_out (error, path, "reading the tracks");
  }
  std::string why;
  ErrorPtr err;
  if (!set_state_within (d.pipeline.get (), GST_STATE_PAUSED, timeout_us, &why, &err)) {
    if (err)
      g_propagate_error (error, err.release ());
    else
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT, "%s: %s",
          shown_block (path).c_str (), why.c_str ());
    return false;
  }
  // For t = 1.5 s and key frames at 0 s and 1 s, reading starts again at 1 s and stops at 1.501 s.
  // The stop position brings EOS soon after t instead of at the end of the file.
  if (!gst_element_seek (d.pipeline.get (), 1.0, GST_FORMAT_TIME,
          static_cast<GstSeekFlags> (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_KEY_UNIT |
              GST_SEEK_FLAG_SNAP_BEFORE), GST_SEEK_TYPE_SET, static_cast<gint64> (t),
          GST_SEEK_TYPE_SET, static_cast<gint64> (scan.until))) {
    g_set_error (error, GST_STREAM_ERROR, GST_STREAM_ERROR_FAILED,
        "%s: cannot seek to %" GST_TIME_FORMAT, shown_block (path).c_str (),
        GST_TIME_ARGS (t));
    return false;
  }
  // Sinks post EOS only in PLAYING. They do not sync to the clock, so the stretch runs as fast as
  // it can be read.
  gst_element_set_state (d.pipeline.get (), GST_STATE_PLAYING);
  Ref<GstMessage> msg = wait_bus (bus.get (),
      static_cast<GstMessageType> (GST_MESSAGE_EOS | GST_MESSAGE_ERROR),
      g_get_monotonic_time () + timeout_us);
  if (!msg)
    return timed_out (error, path, "the key frame scan");
  if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR)
    return take_error (msg.get (), error);
  gst_element_set_state (d.pipeline.get (), GST_STATE_NULL);
  std::lock_guard<std::mutex> g (scan.lock);
  *key = scan.key;
  return true;
}

namespace {

struct SpanScan {
  std::mutex lock;
  BlockSpan span;
  GstElement *pipeline = nullptr;
};

GstPadProbeReturn span_probe (GstPad *pad, GstPadProbeInfo *info, gpointer data)
{
  auto *s = static_cast<SpanScan *> (data);
  GstBuffer *buf = GST_PAD_PROBE_INFO_BUFFER (info);
  GstClockTime ts = stream_time_of (pad, GST_BUFFER_PTS_IS_VALID (buf) ?
      GST_BUFFER_PTS (buf) : GST_BUFFER_DTS (buf));
  std::lock_guard<std::mutex> g (s->lock);
  // Counted before the time check, so a buffer without any timestamp still adds to the total.
  s->span.buffers++;
  if (!GST_CLOCK_TIME_IS_VALID (ts))
    return GST_PAD_PROBE_OK;
  GstClockTime end = ts + (GST_BUFFER_DURATION_IS_VALID (buf) ?
      GST_BUFFER_DURATION (buf) : 0);
  if (!GST_CLOCK_TIME_IS_VALID (s->span.first) || ts < s->span.first)
    s->span.first = ts;
  // NONE is the largest 64-bit value: without the validity check no end would ever be greater.
  // Frames at 0 and 33 ms, each 33 ms long, give first = 0 and end = 66 ms. Minimum and maximum
  // hold even when tracks interleave or frames are out of time order.
  if (!GST_CLOCK_TIME_IS_VALID (s->span.end) || end > s->span.end)
    s->span.end = end;
  return GST_PAD_PROBE_OK;
}

/* Each track of the demuxer into a fake sink of its own. */
void span_pad (GstElement *, GstPad *pad, gpointer data)
{
  auto *s = static_cast<SpanScan *> (data);
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  if (!sink)
    return;
  g_object_set (sink, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add (GST_BIN (s->pipeline), sink);
  gst_element_sync_state_with_parent (sink);
  Ref<GstPad> sinkpad = Ref<GstPad>::adopt (gst_element_get_static_pad (sink, "sink"));
  gst_pad_add_probe (sinkpad.get (), GST_PAD_PROBE_TYPE_BUFFER, span_probe, s, nullptr);
  gst_pad_link (pad, sinkpad.get ());
}

}  // namespace

bool read_block (const char *path, BlockSpan *span, GError **error,
    gint64 timeout_us)
{
  SpanScan scan;
  Ref<GstElement> pipe = Ref<GstElement>::adopt (GST_ELEMENT (
          gst_object_ref_sink (gst_pipeline_new ("read-block"))));
  scan.pipeline = pipe.get ();
  GstElement *demux = add_reader (pipe.get (), path, error);
  if (!demux)
    return false;
  g_signal_connect (demux, "pad-added", G_CALLBACK (span_pad), &scan);
  Ref<GstBus> bus = Ref<GstBus>::adopt (gst_element_get_bus (pipe.get ()));
  /* No sink waits for preroll: the file plays through to its end or an
   * error, waited for with a bound (a failed start posts its error). */
  gst_element_set_state (pipe.get (), GST_STATE_PLAYING);
  Ref<GstMessage> msg = wait_bus (bus.get (), static_cast<GstMessageType> (
          GST_MESSAGE_EOS | GST_MESSAGE_ERROR), g_get_monotonic_time () + timeout_us);
  // Stopped before the result is looked at, so on each return below no probe can touch scan any
  // more.
  gst_element_set_state (pipe.get (), GST_STATE_NULL);
  if (!msg) {
    g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
        "%s: reading it did not end in time", shown_block (path).c_str ());
    return false;
  }
  if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
    set_message_error (msg.get (), error, true);
    return false;
  }
  std::lock_guard<std::mutex> g (scan.lock);
  *span = scan.span;
  return true;
}

}  // namespace vt
