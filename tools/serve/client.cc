#include "client.h"

#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "admission.h"
#include "factory.h"
#include "limits.h"
#include "media.h"
#include "refs.h"
#include "request.h"
#include "session_log.h"
#include "trick.h"

G_BEGIN_DECLS
#define VT_TYPE_CLIENT (vt_client_get_type ())
G_DECLARE_FINAL_TYPE (VtClient, vt_client, VT, CLIENT, GstRTSPClient)
G_END_DECLS

namespace {

struct ClientData {
  std::mutex lock;
  std::string described;                               /* mount of the last DESCRIBE */
  std::vector<std::weak_ptr<serve::SessionLog>> logs;  /* sessions this client made */
  /* The refusal of the request being answered: its status and what is
   * wrong, for the response's reason phrase (see on_send_message).  A
   * client's requests are answered one at a time, on its own thread. */
  GstRTSPStatusCode refused = GST_RTSP_STS_OK;
  std::string why;
  bool instead = false;   /* refused in the response in place of its answer */
  std::string backwards;   /* the Range of a backwards PLAY's answer */
};

/* How long a client refused for a limit is asked to wait. */
constexpr int kRetryAfterSeconds = 5;


/* The mounts made so far.  Made once and never destroyed: the library's
 * client threads may still run while the process exits. */
std::mutex &mount_lock = *new std::mutex;
std::set<std::string> &mounted = *new std::set<std::string>;

void ensure_mounted (GstRTSPClient *client, const serve::Target &t)
{
  std::lock_guard<std::mutex> g (mount_lock);
  if (mounted.count (t.mount))
    return;
  auto mounts = vt::Ref<GstRTSPMountPoints>::adopt (gst_rtsp_client_get_mount_points (client));
  if (!mounts)
    return;
  /* the mount points take over the factory's reference */
  gst_rtsp_mount_points_add_factory (mounts.get (), t.mount.c_str (),
      serve::make_factory (t));
  mounted.insert (t.mount);
}

}  // namespace

struct _VtClient {
  GstRTSPClient parent;
  ClientData *d;
};
G_DEFINE_TYPE (VtClient, vt_client, GST_TYPE_RTSP_CLIENT)

static void note_refusal (GstRTSPClient *client, GstRTSPStatusCode code,
    const std::string &why, bool instead = false);

/* Every request first: a request of a client without a session that was
 * too big is refused, and its connection closed (limits.h). */
static GstRTSPStatusCode
check_limits (GstRTSPClient *client, GstRTSPContext *ctx)
{
  std::string why;
  GstRTSPStatusCode code = serve::check_request (client, ctx->request, &why);
  if (code != GST_RTSP_STS_OK)
    note_refusal (client, code, why);
  return code;
}

#define VT_LIMITED_REQUEST(name)                                              \
  static GstRTSPStatusCode vt_client_pre_##name (GstRTSPClient *client,      \
      GstRTSPContext *ctx) { return check_limits (client, ctx); }
VT_LIMITED_REQUEST (pause)
VT_LIMITED_REQUEST (set_parameter)
VT_LIMITED_REQUEST (get_parameter)
VT_LIMITED_REQUEST (announce)
VT_LIMITED_REQUEST (record)
#undef VT_LIMITED_REQUEST

/* PLAY: a session that is not playing yet (or paused) starts to cost
 * the machine, and is a newcomer for admission (admission.h). */
static GstRTSPStatusCode
vt_client_pre_play (GstRTSPClient *client, GstRTSPContext *ctx)
{
  GstRTSPStatusCode limited = check_limits (client, ctx);
  if (limited != GST_RTSP_STS_OK)
    return limited;
  if (!ctx->sessmedia ||
      gst_rtsp_session_media_get_rtsp_state (ctx->sessmedia) == GST_RTSP_STATE_PLAYING)
    return GST_RTSP_STS_OK;
  std::string why;
  if (serve::admit (&why, serve::pacing_of (ctx->media)) != GST_RTSP_STS_OK) {
    serve::log_line ("refused client=" + serve::peer_of (client) + " play: " +
        serve::status_text (GST_RTSP_STS_SERVICE_UNAVAILABLE) + " (" + why + ")");
    note_refusal (client, GST_RTSP_STS_SERVICE_UNAVAILABLE, why);
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  return GST_RTSP_STS_OK;
}

/* OPTIONS: the library frees a response of its stack when this hook
 * refuses, so it never does; the answer is turned into the refusal as it
 * goes out instead. */
static GstRTSPStatusCode
vt_client_pre_options (GstRTSPClient *client, GstRTSPContext *ctx)
{
  std::string why;
  GstRTSPStatusCode code = serve::check_request (client, ctx->request, &why);
  if (code != GST_RTSP_STS_OK)
    note_refusal (client, code, why, true);
  return GST_RTSP_STS_OK;
}

/* DESCRIBE and SETUP: checked, then the factory mounted. */
static GstRTSPStatusCode
check_and_mount (GstRTSPClient *client, GstRTSPContext *ctx, bool describe)
{
  GstRTSPStatusCode limited = check_limits (client, ctx);
  if (limited != GST_RTSP_STS_OK)
    return limited;
  ClientData *d = VT_CLIENT (client)->d;
  std::string described;
  {
    std::lock_guard<std::mutex> g (d->lock);
    described = d->described;
  }
  serve::Target t;
  std::string why;
  GstRTSPStatusCode code = serve::check_stream_request (client, ctx->uri, describe,
      ctx->session != nullptr, described, &t, &why);
  if (code != GST_RTSP_STS_OK) {
    note_refusal (client, code, why);
    return code;
  }
  if (describe) {
    std::lock_guard<std::mutex> g (d->lock);
    d->described = t.mount;
  }
  ensure_mounted (client, t);
  return GST_RTSP_STS_OK;
}

static GstRTSPStatusCode
vt_client_pre_describe (GstRTSPClient *client, GstRTSPContext *ctx)
{
  return check_and_mount (client, ctx, true);
}

static GstRTSPStatusCode
vt_client_pre_setup (GstRTSPClient *client, GstRTSPContext *ctx)
{
  return check_and_mount (client, ctx, false);
}

static GstRTSPStatusCode
vt_client_pre_teardown (GstRTSPClient *client, GstRTSPContext *ctx)
{
  GstRTSPStatusCode limited = check_limits (client, ctx);
  if (limited != GST_RTSP_STS_OK)
    return limited;
  if (ctx->sessmedia)
    if (auto log = serve::log_of (gst_rtsp_session_media_get_media (ctx->sessmedia)))
      log->end_with ("teardown");
  return GST_RTSP_STS_OK;
}

/* SETUP URLs of clients whose base URL had a query come as
 * "/disk/rec?follow=1/stream=0": the control part goes back on the path. */
static gchar *
vt_client_make_path (GstRTSPClient *, const GstRTSPUrl *uri)
{
  return g_strdup (serve::path_with_control (uri).c_str ());
}

/* PLAY: the range checked (a clock range mapped to recording time), the
 * session's log told, the media told the stop asked for.  The library then
 * does the seek itself: a flushing seek on the pipeline, answered by the
 * element; Scale and Speed multiply into its rate. */
static GstRTSPStatusCode
vt_client_adjust_play_mode (GstRTSPClient *client, GstRTSPContext *ctx,
    GstRTSPTimeRange **range, GstSeekFlags *flags, gdouble *rate,
    GstClockTime *, gboolean *)
{
  serve::wait_preroll_end (ctx->media);
  auto log = serve::log_of (ctx->media);
  gchar *text = nullptr;
  gst_rtsp_message_get_header (ctx->request, GST_RTSP_HDR_RANGE, &text, 0);
  serve::PlayRange play;
  GstRTSPStatusCode code = serve::check_play (client, ctx->uri,
      serve::media_follows (ctx->media), text, *range, *rate, &play);
  if (log && play.refused_range)
    log->add_range (play.asked + " (refused: " + std::to_string ((int) code) + ")");
  if (code != GST_RTSP_STS_OK) {
    note_refusal (client, code, play.why);
    return code;
  }
  if (log)
    log->add_range (play.asked);
  if (*range) {
    serve::set_play_stop (ctx->media, play.stop_ns);
    /* a range's start on the key frame at or before it */
    if (*flags & GST_SEEK_FLAG_KEY_UNIT)
      *flags = (GstSeekFlags) (*flags | GST_SEEK_FLAG_SNAP_BEFORE);
  }
  /* key frames only beyond 2x and backwards (trick.h) */
  *flags = serve::trick_flags (*rate, *flags);
  {
    ClientData *d = VT_CLIENT (client)->d;
    std::lock_guard<std::mutex> g (d->lock);
    d->backwards = play.backwards;
  }
  return GST_RTSP_STS_OK;
}

/* A clock range asked for is answered in clock time: the library writes
 * its position as if the recording began at the epoch. */
/* The library answers Scale with the pipeline's applied rate, which the
 * element leaves at 1 (it plays the rate itself, as a demuxer does), and
 * Speed with its rate: a client that asked "Scale: 8" would read that its
 * scale was refused.  A Scale asked for is answered with the scale played
 * (the rate over the Speed asked, if any); a Speed only when asked. */
static void
answer_rates (GstRTSPContext *ctx)
{
  gchar *scale = nullptr, *speed = nullptr;
  const bool scale_asked = gst_rtsp_message_get_header (ctx->request,
      GST_RTSP_HDR_SCALE, &scale, 0) == GST_RTSP_OK;
  const bool speed_asked = gst_rtsp_message_get_header (ctx->request,
      GST_RTSP_HDR_SPEED, &speed, 0) == GST_RTSP_OK;
  gdouble rate = 1.0, applied = 1.0;
  if (!scale_asked || !gst_rtsp_media_get_rates (ctx->media, &rate, &applied))
    return;
  const double played = rate * applied;
  char text[G_ASCII_DTOSTR_BUF_SIZE];
  /* Backwards the server sends key frames in real time, their RTP times
   * on as they are sent: the whole rate is the Scale, delivered at Speed
   * 1 (a client that takes its playback rate from Speed, as rtspsrc does,
   * then plays the packets as they come). */
  if (played < 0) {
    g_snprintf (text, sizeof text, "%1.3f", played);
    gst_rtsp_message_remove_header (ctx->response, GST_RTSP_HDR_SCALE, -1);
    gst_rtsp_message_add_header (ctx->response, GST_RTSP_HDR_SCALE, text);
    gst_rtsp_message_remove_header (ctx->response, GST_RTSP_HDR_SPEED, -1);
    gst_rtsp_message_add_header (ctx->response, GST_RTSP_HDR_SPEED, "1.000");
    return;
  }
  const double speed_value = speed_asked ? g_ascii_strtod (speed, nullptr) : 1.0;
  g_snprintf (text, sizeof text, "%1.3f", speed_value > 0 ? played / speed_value : played);
  gst_rtsp_message_remove_header (ctx->response, GST_RTSP_HDR_SCALE, -1);
  gst_rtsp_message_add_header (ctx->response, GST_RTSP_HDR_SCALE, text);
  if (!speed_asked)
    gst_rtsp_message_remove_header (ctx->response, GST_RTSP_HDR_SPEED, -1);
}

static GstRTSPStatusCode
vt_client_adjust_play_response (GstRTSPClient *client, GstRTSPContext *ctx)
{
  std::string backwards;
  {
    ClientData *d = VT_CLIENT (client)->d;
    std::lock_guard<std::mutex> g (d->lock);
    backwards.swap (d->backwards);
  }
  answer_rates (ctx);
  /* Playing backwards, the library would name the position and the
   * recording's end, a forward range: the range runs as asked instead. */
  if (!backwards.empty ()) {
    gst_rtsp_message_remove_header (ctx->response, GST_RTSP_HDR_RANGE, -1);
    gst_rtsp_message_add_header (ctx->response, GST_RTSP_HDR_RANGE, backwards.c_str ());
    return GST_RTSP_STS_OK;
  }
  gchar *asked = nullptr;
  if (gst_rtsp_message_get_header (ctx->request, GST_RTSP_HDR_RANGE, &asked, 0) !=
      GST_RTSP_OK)
    return GST_RTSP_STS_OK;
  vt::GStr npt (gst_rtsp_media_get_range_string (ctx->media, TRUE, GST_RTSP_RANGE_NPT));
  std::string text = serve::clock_answer (ctx->uri, asked, npt.get ());
  if (text.empty ())
    return GST_RTSP_STS_OK;
  gst_rtsp_message_remove_header (ctx->response, GST_RTSP_HDR_RANGE, -1);
  gst_rtsp_message_add_header (ctx->response, GST_RTSP_HDR_RANGE, text.c_str ());
  return GST_RTSP_STS_OK;
}

static void
vt_client_finalize (GObject *obj)
{
  delete VT_CLIENT (obj)->d;
  G_OBJECT_CLASS (vt_client_parent_class)->finalize (obj);
}

static void vt_client_init (VtClient *self) { self->d = new ClientData; }
static void vt_client_class_init (VtClientClass *klass)
{
  GObjectClass *oc = G_OBJECT_CLASS (klass);
  GstRTSPClientClass *cc = GST_RTSP_CLIENT_CLASS (klass);
  oc->finalize = vt_client_finalize;
  cc->pre_describe_request = vt_client_pre_describe;
  cc->pre_setup_request = vt_client_pre_setup;
  cc->pre_teardown_request = vt_client_pre_teardown;
  cc->pre_options_request = vt_client_pre_options;
  cc->pre_play_request = vt_client_pre_play;
  cc->pre_pause_request = vt_client_pre_pause;
  cc->pre_set_parameter_request = vt_client_pre_set_parameter;
  cc->pre_get_parameter_request = vt_client_pre_get_parameter;
  cc->pre_announce_request = vt_client_pre_announce;
  cc->pre_record_request = vt_client_pre_record;
  cc->make_path_from_uri = vt_client_make_path;
  cc->adjust_play_mode = vt_client_adjust_play_mode;
  cc->adjust_play_response = vt_client_adjust_play_response;
}

static void
note_refusal (GstRTSPClient *client, GstRTSPStatusCode code, const std::string &why,
    bool instead)
{
  ClientData *d = VT_CLIENT (client)->d;
  std::lock_guard<std::mutex> g (d->lock);
  d->refused = code;
  d->why = why;
  d->instead = instead;
}

/* Every response passes here before it is sent: a refusal of ours gets a
 * reason phrase that names what is wrong, a 503 for a limit a Retry-After.
 * A 503 of the library's own (a seek the pipeline refused) is no limit: it
 * goes out as 500. */
static void
on_send_message (GstRTSPClient *client, GstRTSPContext *ctx, GstRTSPMessage *response,
    gpointer)
{
  if (gst_rtsp_message_get_type (response) != GST_RTSP_MESSAGE_RESPONSE)
    return;
  /* A client with a session is not idle between its requests; after a
   * TEARDOWN the connection is idle again.  The library's refusals clear
   * the context's session before they go out, so the client's own list
   * says it (a refused PLAY left a session's connection to the idle
   * timeout: a slow PLAY after it had its connection closed under it). */
  bool in_session = false;
  if (!ctx || ctx->method != GST_RTSP_TEARDOWN) {
    GList *sessions = gst_rtsp_client_session_filter (client, nullptr, nullptr);
    in_session = sessions != nullptr;
    g_list_free_full (sessions, g_object_unref);
  }
  serve::note_response (client, in_session);
  GstRTSPStatusCode code;
  const gchar *reason;
  GstRTSPVersion version;
  if (gst_rtsp_message_parse_response (response, &code, &reason, &version) != GST_RTSP_OK)
    return;
  ClientData *d = VT_CLIENT (client)->d;
  GstRTSPStatusCode refused;
  std::string why;
  bool instead;
  {
    std::lock_guard<std::mutex> g (d->lock);
    refused = d->refused;
    why.swap (d->why);
    instead = d->instead;
    d->refused = GST_RTSP_STS_OK;
    d->instead = false;
  }
  auto set_reason = [response] (GstRTSPStatusCode c, const std::string &text) {
    response->type_data.response.code = c;
    g_free (response->type_data.response.reason);
    response->type_data.response.reason = g_strdup (text.c_str ());
  };
  if (instead && refused != GST_RTSP_STS_OK) {
    gst_rtsp_message_remove_header (response, GST_RTSP_HDR_PUBLIC, -1);
    code = refused;
  }
  if (code == GST_RTSP_STS_SERVICE_UNAVAILABLE && refused != code) {
    set_reason (GST_RTSP_STS_INTERNAL_SERVER_ERROR, serve::reason_phrase (
        GST_RTSP_STS_INTERNAL_SERVER_ERROR, "the pipeline could not do it"));
    return;
  }
  if (refused != code || code == GST_RTSP_STS_OK)
    return;
  set_reason (code, serve::reason_phrase (code, why));
  if (code == GST_RTSP_STS_SERVICE_UNAVAILABLE)
    gst_rtsp_message_add_header (response, GST_RTSP_HDR_RETRY_AFTER,
        std::to_string (kRetryAfterSeconds).c_str ());
}

/* The sessions this client's requests made, for their end at close. */
static void
on_setup (GstRTSPClient *client, GstRTSPContext *ctx, gpointer)
{
  auto log = serve::log_of (ctx->media);
  if (!log)
    return;
  ClientData *d = VT_CLIENT (client)->d;
  std::lock_guard<std::mutex> g (d->lock);
  d->logs.push_back (log);
}

static void
on_closed (GstRTSPClient *client, gpointer)
{
  ClientData *d = VT_CLIENT (client)->d;
  std::lock_guard<std::mutex> g (d->lock);
  for (auto &w : d->logs)
    if (auto log = w.lock ())
      log->end_with ("connection closed");
}

namespace serve {

GstRTSPClient *make_client (GstRTSPServer *server)
{
  GstRTSPClient *client = GST_RTSP_CLIENT (g_object_new (VT_TYPE_CLIENT, nullptr));
  auto pool = vt::Ref<GstRTSPSessionPool>::adopt (gst_rtsp_server_get_session_pool (server));
  auto mounts = vt::Ref<GstRTSPMountPoints>::adopt (gst_rtsp_server_get_mount_points (server));
  auto auth = vt::Ref<GstRTSPAuth>::adopt (gst_rtsp_server_get_auth (server));
  auto threads = vt::Ref<GstRTSPThreadPool>::adopt (gst_rtsp_server_get_thread_pool (server));
  gst_rtsp_client_set_session_pool (client, pool.get ());
  gst_rtsp_client_set_mount_points (client, mounts.get ());
  gst_rtsp_client_set_content_length_limit (client,
      gst_rtsp_server_get_content_length_limit (server));
  gst_rtsp_client_set_auth (client, auth.get ());
  gst_rtsp_client_set_thread_pool (client, threads.get ());
  g_signal_connect (client, "closed", G_CALLBACK (on_closed), nullptr);
  g_signal_connect (client, "setup-request", G_CALLBACK (on_setup), nullptr);
  g_signal_connect (client, "send-message", G_CALLBACK (on_send_message), nullptr);
  return client;
}

}  // namespace serve
