#include "ingest_source.h"

#include <gst/app/gstappsink.h>

#include <cstring>

#include "exit.h"
#include "failure.h"
#include "media.h"

namespace record {

namespace {

/* How long rtspsrc's jitter buffer holds packets (a camera on the local
 * network needs little), and how long a TCP connection may be silent
 * before rtspsrc gives it up (so that a camera that vanishes without
 * closing the connection is noticed). */
constexpr guint kRtspLatencyMs = 200;
constexpr guint64 kRtspTcpTimeoutUs = 5 * G_USEC_PER_SEC;

/* The appsinks hand every sample over as it comes (a source that outruns
 * the recorder waits in the blocks' pushes; a live one is taken at its own
 * pace).  Never preroll-blocking (async
 * false): a stream that never comes must not hold the pipeline. */
vt::Ref<GstElement> make_sink (const char *name, bool sync, guint max)
{
  GstElement *s = gst_element_factory_make ("appsink", name);
  g_object_set (s, "sync", sync, "async", FALSE, "max-buffers", max,
      "drop", FALSE, "enable-last-sample", FALSE, nullptr);
  return vt::Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (s)));
}

bool caps_start_with (GstPad *pad, const char *prefix)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (
      gst_pad_get_current_caps (pad));
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  if (!caps || gst_caps_is_empty (caps.get ()) || gst_caps_is_any (caps.get ()))
    return false;
  const char *name = gst_structure_get_name (
      gst_caps_get_structure (caps.get (), 0));
  return g_str_has_prefix (name, prefix);
}

/* Links pad to a new fakesink in bin: a stream the recording does not
 * keep still flows (a demuxer must not stall on an unlinked pad). */
void link_to_fakesink (GstElement *bin, GstPad *pad)
{
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  g_object_set (sink, "async", FALSE, "sync", FALSE, nullptr);
  gst_bin_add (GST_BIN (bin), sink);
  gst_element_sync_state_with_parent (sink);
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (sink, "sink"));
  gst_pad_link (pad, sinkpad.get ());
}

}  // namespace

std::string printable_uri (const std::string &uri)
{
  GstUri *u = gst_uri_from_string (uri.c_str ());
  if (!u)
    return "(a URI that cannot be parsed)";
  std::string out = uri;
  if (gst_uri_get_userinfo (u)) {
    GstUri *w = gst_uri_make_writable (u);
    const char *info = gst_uri_get_userinfo (w);
    const char *colon = strchr (info, ':');
    std::string user = colon ? std::string (info, colon - info) : info;
    /* The user name stays (it tells which account); the password goes. */
    std::string masked = colon ? user + ":***" : user;
    gst_uri_set_userinfo (w, masked.c_str ());
    gchar *s = gst_uri_to_string (w);
    out = s;
    g_free (s);
    u = w;
  }
  gst_uri_unref (u);
  return out;
}

IngestSource::IngestSource (const Options &o) : o_ (o)
{
  pipeline_ = vt::Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (
              gst_pipeline_new ("cairn-record-ingest"))));
  GstElement *src = gst_element_factory_make ("urisourcebin", "source");
  if (!src)
    fail_run (vt::kFailed, "urisourcebin is not installed");
  g_object_set (src, "uri", o.uri.c_str (), nullptr);
  g_signal_connect (src, "source-setup", G_CALLBACK (on_source_setup), this);
  g_signal_connect (src, "pad-added", G_CALLBACK (on_source_pad), this);
  gst_bin_add (GST_BIN (pipeline_.get ()), src);

  vsink_ = make_sink ("vsink", o.live, 64);
  asink_ = make_sink ("asink", o.live, 256);
  GstAppSinkCallbacks callbacks = {};
  callbacks.eos = on_eos;
  callbacks.new_sample = on_new_sample;
  for (GstElement *sink : { vsink_.get (), asink_.get () })
    gst_app_sink_set_callbacks (GST_APP_SINK (sink), &callbacks, this,
        nullptr);
  gst_bin_add_many (GST_BIN (pipeline_.get ()), GST_ELEMENT (
          gst_object_ref (vsink_.get ())), GST_ELEMENT (
          gst_object_ref (asink_.get ())), nullptr);

  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (
      gst_element_get_bus (pipeline_.get ()));
  gst_bus_set_sync_handler (bus.get (), on_message, this, nullptr);
}

IngestSource::~IngestSource ()
{
  gst_element_set_state (pipeline_.get (), GST_STATE_NULL);
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (
      gst_element_get_bus (pipeline_.get ()));
  gst_bus_set_sync_handler (bus.get (), nullptr, nullptr, nullptr);
}

/* rtspsrc: TCP only (cameras behind NAT and firewalls, no lost packets),
 * a short jitter buffer, the camera's timestamps, and a bound on a silent
 * connection. */
void IngestSource::on_source_setup (GstElement *, GstElement *source,
    gpointer)
{
  GObjectClass *klass = G_OBJECT_GET_CLASS (source);
  if (g_object_class_find_property (klass, "protocols"))
    gst_util_set_object_arg (G_OBJECT (source), "protocols", "tcp");
  if (g_object_class_find_property (klass, "latency"))
    g_object_set (source, "latency", kRtspLatencyMs, nullptr);
  /* The camera's own RTP timestamps, not smoothed to the arrival times:
   * the frames keep the spacing the camera gave them. */
  if (g_object_class_find_property (klass, "buffer-mode"))
    gst_util_set_object_arg (G_OBJECT (source), "buffer-mode", "none");
  if (g_object_class_find_property (klass, "tcp-timeout"))
    g_object_set (source, "tcp-timeout", kRtspTcpTimeoutUs, nullptr);
}

/* Each of urisourcebin's pads (one per RTP stream, or the bytes of a file
 * or TS stream) gets a parsebin of its own. */
void IngestSource::on_source_pad (GstElement *src, GstPad *pad, gpointer self)
{
  auto *s = static_cast<IngestSource *> (self);
  GstElement *parse = gst_element_factory_make ("parsebin", nullptr);
  g_signal_connect (parse, "pad-added", G_CALLBACK (on_stream_pad), s);
  GstElement *bin = GST_ELEMENT (gst_element_get_parent (src));
  gst_bin_add (GST_BIN (bin), parse);
  gst_element_sync_state_with_parent (parse);
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (parse, "sink"));
  if (gst_pad_link (pad, sinkpad.get ()) != GST_PAD_LINK_OK)
    GST_WARNING_OBJECT (pad, "cannot link to parsebin");
  gst_object_unref (bin);
}

/* An elementary stream: the first video and the first audio are kept. */
void IngestSource::on_stream_pad (GstElement *parse, GstPad *pad,
    gpointer self)
{
  auto *s = static_cast<IngestSource *> (self);
  GstElement *bin = GST_ELEMENT (gst_element_get_parent (parse));
  GstElement *target = nullptr;
  {
    std::lock_guard<std::mutex> lock (s->mutex_);
    if (!s->video_linked_ && (caps_start_with (pad, "video/") ||
            caps_start_with (pad, "image/jpeg"))) {
      s->video_linked_ = true;
      target = s->vsink_.get ();
    } else if (!s->audio_linked_ && caps_start_with (pad, "audio/")) {
      s->audio_linked_ = true;
      target = s->asink_.get ();
    }
  }
  if (target) {
    vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
        gst_element_get_static_pad (target, "sink"));
    gst_pad_link (pad, sinkpad.get ());
  } else {
    link_to_fakesink (bin, pad);
  }
  gst_object_unref (bin);
}

GstBusSyncReply IngestSource::on_message (GstBus *, GstMessage *msg,
    gpointer self)
{
  if (GST_MESSAGE_TYPE (msg) == GST_MESSAGE_ERROR) {
    auto *s = static_cast<IngestSource *> (self);
    GError *raw = nullptr;
    gst_message_parse_error (msg, &raw, nullptr);
    vt::ErrorPtr err (raw);
    std::lock_guard<std::mutex> lock (s->mutex_);
    if (s->error_.empty ()) {
      /* The message only, never the debug text: that can hold the URI
       * with its password. */
      s->error_ = std::string (GST_OBJECT_NAME (GST_MESSAGE_SRC (msg))) +
          ": " + err->message;
      s->error_code_ = vt::exit_for_error (err.get ());
    }
  }
  gst_message_unref (msg);
  return GST_BUS_DROP;
}

bool IngestSource::start (std::string *why, int *code)
{
  if (gst_element_set_state (pipeline_.get (), GST_STATE_PLAYING) !=
      GST_STATE_CHANGE_FAILURE)
    return true;
  if (!failed (why, code)) {
    *why = "cannot open " + printable_uri (o_.uri);
    *code = vt::kFailed;
  }
  return false;
}

bool IngestSource::failed (std::string *why, int *code)
{
  std::lock_guard<std::mutex> lock (mutex_);
  if (error_.empty ())
    return false;
  *why = error_;
  *code = error_code_;
  return true;
}

bool IngestSource::has_video ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return video_linked_;
}

vt::Ref<GstCaps> IngestSource::audio_caps ()
{
  vt::Ref<GstPad> pad = vt::Ref<GstPad>::adopt (
      gst_element_get_static_pad (asink_.get (), "sink"));
  return vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad.get ()));
}

bool IngestSource::has_audio ()
{
  std::lock_guard<std::mutex> lock (mutex_);
  return audio_linked_;
}

/* Each sample as its appsink takes it (already waited for the clock when
 * the sink syncs), on the streaming thread. */
GstFlowReturn IngestSource::on_new_sample (GstAppSink *sink, gpointer self)
{
  auto *s = static_cast<IngestSource *> (self);
  auto sample = vt::Ref<GstSample>::adopt (gst_app_sink_try_pull_sample (sink,
          0));
  if (!sample)
    return GST_FLOW_OK;
  if (GST_ELEMENT (sink) == s->vsink_.get ()) {
    if (s->receiver_.video)
      s->receiver_.video (std::move (sample));
  } else if (s->receiver_.audio) {
    s->receiver_.audio (std::move (sample));
  }
  return GST_FLOW_OK;
}

void IngestSource::on_eos (GstAppSink *sink, gpointer self)
{
  auto *s = static_cast<IngestSource *> (self);
  if (s->receiver_.eos)
    s->receiver_.eos (GST_ELEMENT (sink) == s->vsink_.get ());
}

void IngestSource::dump_graph (const char *name)
{
  GST_DEBUG_BIN_TO_DOT_FILE (GST_BIN (pipeline_.get ()),
      GST_DEBUG_GRAPH_SHOW_ALL, name);
}

}  // namespace record
