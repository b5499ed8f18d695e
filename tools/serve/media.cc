#include "media.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

#include "refs.h"

namespace {

/* How long a PLAY waits for the end of the first preroll. */
constexpr auto kPrerollEndWait = std::chrono::seconds (5);

/* What a session's media knows beyond the library. */
struct MediaData {
  gint64 length_ns = -1;             /* -1 while followed */
  bool follow = false;
  std::atomic<gint64> stop_ns{-1};   /* the last PLAY's stop; -1: none */
  std::shared_ptr<serve::SessionLog> log;
  std::shared_ptr<serve::Pacing> pacing;   /* measured while the media lives */
  /* Whether the bus has delivered the end of the pipeline's first preroll
   * (see note_preroll_end). */
  std::mutex settle_lock;
  std::condition_variable settle_cond;
  bool settled = false;              /* under settle_lock */
};

}  // namespace

struct _VtMedia {
  GstRTSPMedia parent;
  MediaData *d;
};
G_DEFINE_TYPE (VtMedia, vt_media, GST_TYPE_RTSP_MEDIA)

/* The library calls a media prepared as soon as every stream holds data,
 * which can be before the bus has delivered the pipeline's own end of
 * preroll (the element reaches PAUSED asynchronously).  That late
 * async-done, taken for the end of a PLAY's seek, would let the PLAY be
 * answered before the stream has its new segment, and the library aborts
 * on a stream without one.  So the media notes when the first preroll's
 * end has come through, and a PLAY waits for it (wait_preroll_end). */
static void
note_preroll_end (GstRTSPMedia *media, GstMessage *message)
{
  GstObject *src = GST_MESSAGE_SRC (message);
  if (!src || !GST_IS_PIPELINE (src))
    return;
  bool settled = GST_MESSAGE_TYPE (message) == GST_MESSAGE_ASYNC_DONE;
  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_STATE_CHANGED) {
    GstState old_state, new_state;
    gst_message_parse_state_changed (message, &old_state, &new_state, nullptr);
    if (old_state == GST_STATE_READY && new_state == GST_STATE_PAUSED) {
      /* An asynchronous preroll's async-done follows its state change. */
      auto bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (GST_ELEMENT (src)));
      auto next = vt::Ref<GstMessage>::adopt (bus ? gst_bus_peek (bus.get ()) : nullptr);
      settled = !(next && GST_MESSAGE_TYPE (next.get ()) == GST_MESSAGE_ASYNC_DONE &&
          GST_MESSAGE_SRC (next.get ()) == src);
    }
  }
  if (!settled)
    return;
  MediaData *d = VT_MEDIA (media)->d;
  {
    std::lock_guard<std::mutex> g (d->settle_lock);
    d->settled = true;
  }
  d->settle_cond.notify_all ();
}

static gboolean
vt_media_handle_message (GstRTSPMedia *media, GstMessage *message)
{
  note_preroll_end (media, message);
  auto log = serve::log_of (media);
  if (log && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS)
    log->end_with ("end of recording");
  if (log && GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    GError *raw = nullptr;
    gst_message_parse_error (message, &raw, nullptr);
    vt::ErrorPtr err (raw);
    log->end_with (std::string ("error: ") + (err ? err->message : "?"));
  }
  return GST_RTSP_MEDIA_CLASS (vt_media_parent_class)->handle_message (media, message);
}

/* The library takes the media's range from the segment the payloaders
 * saw, which the element bounds by its current block.  The range is the
 * recording's: up to the stop a PLAY asked for, else to its end, and open
 * while the recording is followed. */
static gboolean
vt_media_query_stop (GstRTSPMedia *media, gint64 *stop)
{
  MediaData *d = VT_MEDIA (media)->d;
  gint64 asked = d->stop_ns.load ();
  if (asked >= 0) {
    *stop = asked;
    return TRUE;
  }
  if (d->follow)
    return FALSE;
  if (d->length_ns < 0)
    return GST_RTSP_MEDIA_CLASS (vt_media_parent_class)->query_stop (media, stop);
  *stop = d->length_ns;
  return TRUE;
}

static void
vt_media_finalize (GObject *obj)
{
  delete VT_MEDIA (obj)->d;
  G_OBJECT_CLASS (vt_media_parent_class)->finalize (obj);
}

static void vt_media_init (VtMedia *self) { self->d = new MediaData; }
static void vt_media_class_init (VtMediaClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = vt_media_finalize;
  GST_RTSP_MEDIA_CLASS (klass)->handle_message = vt_media_handle_message;
  GST_RTSP_MEDIA_CLASS (klass)->query_stop = vt_media_query_stop;
}

namespace serve {

void media_begin (GstRTSPMedia *media, std::shared_ptr<SessionLog> log,
    std::shared_ptr<Pacing> pacing, bool follow, gint64 length_ns)
{
  MediaData *d = VT_MEDIA (media)->d;
  d->log = std::move (log);
  d->pacing = std::move (pacing);
  d->follow = follow;
  d->length_ns = length_ns;
}

bool media_follows (GstRTSPMedia *media)
{
  return media && VT_IS_MEDIA (media) && VT_MEDIA (media)->d->follow;
}

Pacing *pacing_of (GstRTSPMedia *media)
{
  return media && VT_IS_MEDIA (media) ? VT_MEDIA (media)->d->pacing.get () : nullptr;
}

std::shared_ptr<SessionLog> log_of (GstRTSPMedia *media)
{
  return media && VT_IS_MEDIA (media) ? VT_MEDIA (media)->d->log : nullptr;
}

void wait_preroll_end (GstRTSPMedia *media)
{
  if (!media || !VT_IS_MEDIA (media))
    return;
  MediaData *d = VT_MEDIA (media)->d;
  std::unique_lock<std::mutex> g (d->settle_lock);
  if (!d->settle_cond.wait_for (g, kPrerollEndWait, [d] { return d->settled; }))
    GST_WARNING_OBJECT (media, "the end of the preroll did not come in time");
}

void set_play_stop (GstRTSPMedia *media, gint64 stop_ns)
{
  if (media && VT_IS_MEDIA (media))
    VT_MEDIA (media)->d->stop_ns.store (stop_ns);
}

}  // namespace serve
