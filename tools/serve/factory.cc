/*
 * Builds the GStreamer bin and the media object that serve one RTSP session from a checked target.
 * make_factory stores the target before it hands the factory out. When a session needs its media,
 * the library calls construct, whose parent implementation calls create_element for the bin;
 * construct then attaches the log, the pacing and the length. Both hooks read the stored target
 * and take follow from the request's URL.
 */
#include "factory.h"

#include "floor.h"
#include "media.h"
#include "options.h"
#include "payload.h"
#include "request.h"

G_BEGIN_DECLS
#define VT_TYPE_FACTORY (vt_factory_get_type ())
G_DECLARE_FINAL_TYPE (VtFactory, vt_factory, VT, FACTORY, GstRTSPMediaFactory)
G_END_DECLS

namespace {
struct FactoryData {
  serve::Target target;
};
}  // namespace

struct _VtFactory {
  GstRTSPMediaFactory parent;
  // A pointer to a C++ object, because GObject zero-fills the instance and runs no C++ constructor
  // in it.
  FactoryData *d;
};
G_DEFINE_TYPE (VtFactory, vt_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

/* The element for the recording; follow comes from the URL of the request
 * that makes the media (one mount serves both). */
static GstElement *
add_recording_source (GstBin *bin, const serve::Target &t, bool follow)
{
  GstElement *src = gst_element_factory_make ("vantrel", nullptr);
  if (!src)
    return nullptr;
  g_object_set (src, "recording-id", t.recording.c_str (), nullptr);
  if (!t.disk.empty ())
    g_object_set (src, "disk-id", t.disk.c_str (), nullptr);
  if (follow && serve::element_follows ())   /* else refused before */
    g_object_set (src, "follow", TRUE, nullptr);
  // The bin sinks the floating reference, so the pointer returned is borrowed and good only while
  // the bin lives.
  gst_bin_add (bin, src);
  return src;
}

static GstElement *
vt_factory_create_element (GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  const serve::Target &t = VT_FACTORY (factory)->d->target;
  vt::EntryPtr entry = serve::lookup (t);
  // A recording without an index entry ends here; the floor goes on with whatever lookup gave,
  // null included.
  if (!t.floor && !entry)
    return nullptr;
  std::vector<vt::Track> tracks;
  std::string why;
  // Read before the bin is built: the payloaders are made from these tracks now, while pads are
  // linked to them only as they appear.
  if (!serve::read_tracks (serve::first_block_file (t, entry.get ()), &tracks, &why)) {
    GST_WARNING ("%s: %s", t.label ().c_str (), why.c_str ());
    return nullptr;
  }

  /* The library takes the bin as a floating reference: it stays floating
   * here, and is dropped on every way out but the last. */
  GstElement *bin = gst_bin_new (nullptr);
  struct DropUnlessHanded {
    GstElement *bin;
    // Sinking first turns the floating reference into a real one, so that the unref frees the bin
    // and the elements added to it.
    ~DropUnlessHanded () { if (bin) gst_object_unref (gst_object_ref_sink (bin)); }
  } guard {bin};
  GstElement *src = nullptr;
  serve::FloorSource floor;
  if (t.floor ? !serve::add_floor_source (GST_BIN (bin), &floor) :
      !(src = add_recording_source (GST_BIN (bin), t, serve::query_follow (url))))
    return nullptr;
  auto links = std::make_unique<serve::PayloadLinks> ();
  if (!links->add (GST_BIN (bin), tracks))
    return nullptr;
  if (t.floor)
    serve::link_floor_pads (floor, std::move (links));
  else
    serve::link_pads_on_add (src, std::move (links));
  guard.bin = nullptr;
  return bin;
}

static GstRTSPMedia *
vt_factory_construct (GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  GstRTSPMedia *media =
      GST_RTSP_MEDIA_FACTORY_CLASS (vt_factory_parent_class)->construct (factory, url);
  if (!media)
    return nullptr;
  const serve::Target &t = VT_FACTORY (factory)->d->target;
  const bool follow = !t.floor && serve::query_follow (url);
  // Null when no request is being handled on this thread; pacing then gets no socket.
  GstRTSPContext *ctx = gst_rtsp_context_get_current ();
  auto log = std::make_shared<serve::SessionLog> (
      serve::peer_of (ctx ? ctx->client : nullptr),
      t.label () + (follow ? " (follow)" : ""));
  // Stays -1 when the request follows or there is no index entry; otherwise it is stop minus
  // start, so 100 s to 160 s gives 60000000000.
  gint64 length_ns = -1;
  vt::EntryPtr entry = serve::lookup (t);
  if (entry && !follow)
    length_ns = vt::recording_stop_ns (entry.get ()) - vt::recording_start_ns (entry.get ());
  GstRTSPConnection *conn = ctx && ctx->client ?
      gst_rtsp_client_get_connection (ctx->client) : nullptr;
  auto element = vt::Ref<GstElement>::adopt (gst_rtsp_media_get_element (media));
  auto pacing = serve::pacing_begin (element.get (),
      conn ? gst_rtsp_connection_get_write_socket (conn) : nullptr, follow);
  serve::media_begin (media, std::move (log), std::move (pacing), follow, length_ns);
  return media;
}

static void
vt_factory_finalize (GObject *obj)
{
  delete VT_FACTORY (obj)->d;
  G_OBJECT_CLASS (vt_factory_parent_class)->finalize (obj);
}

static void vt_factory_init (VtFactory *self) { self->d = new FactoryData; }
static void vt_factory_class_init (VtFactoryClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = vt_factory_finalize;
  GST_RTSP_MEDIA_FACTORY_CLASS (klass)->create_element = vt_factory_create_element;
  GST_RTSP_MEDIA_FACTORY_CLASS (klass)->construct = vt_factory_construct;
}

namespace serve {

GstRTSPMediaFactory *make_factory (const Target &target)
{
  VtFactory *f = VT_FACTORY (g_object_new (VT_TYPE_FACTORY, nullptr));
  f->d->target = target;
  GstRTSPMediaFactory *mf = GST_RTSP_MEDIA_FACTORY (f);
  // Each session constructs its own media, which lets follow, the log and the pacing differ
  // between sessions on one mount.
  gst_rtsp_media_factory_set_shared (mf, FALSE);
  gst_rtsp_media_factory_set_media_gtype (mf, VT_TYPE_MEDIA);
  gst_rtsp_media_factory_set_stop_on_disconnect (mf, TRUE);
  gst_rtsp_media_factory_add_role (mf, kRole,
      GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
      GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
  return mf;
}

}  // namespace serve
