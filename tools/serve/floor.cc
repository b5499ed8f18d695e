/*
 * Feeds the payloaders from one plain Matroska file. add_floor_source links only the file reader
 * to the demuxer, whose source pads do not exist until it has read the headers. link_floor_pads
 * therefore leaves the rest to a handler that takes each new pad through the queue to its
 * payloader.
 */
#include "floor.h"

#include "options.h"

namespace serve {

namespace {

struct FloorLinks {
  GstElement *queue;
  std::unique_ptr<PayloadLinks> links;
};

void on_floor_pad (GstElement *, GstPad *pad, gpointer data)
{
  auto *f = static_cast<FloorLinks *> (data);
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  auto sink = vt::Ref<GstPad>::adopt (gst_element_request_pad_simple (f->queue, "sink_%u"));
  if (!sink || gst_pad_link (pad, sink.get ()) != GST_PAD_LINK_OK) {
    GST_WARNING ("could not queue %s:%s", GST_DEBUG_PAD_NAME (pad));
    return;
  }
  // Requesting a sink pad makes the multiqueue create its matching source pad, found here as the
  // internal link: sink_0 leads to src_0.
  GstIterator *it = gst_pad_iterate_internal_links (sink.get ());
  if (!it)
    return;
  GValue item = G_VALUE_INIT;
  if (gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    f->links->link (GST_PAD (g_value_get_object (&item)));
    g_value_unset (&item);
  }
  gst_iterator_free (it);
}

}  // namespace

bool add_floor_source (GstBin *bin, FloorSource *out)
{
  GstElement *file = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  GstElement *queue = gst_element_factory_make ("multiqueue", nullptr);
  if (!file || !demux || !queue) {
    // Not yet in a bin, the elements made so far have no owner and must be dropped by hand.
    for (GstElement *e : {file, demux, queue})
      if (e)
        gst_object_unref (gst_object_ref_sink (e));
    return false;
  }
  g_object_set (file, "location", config.floor_file.c_str (), nullptr);
  /* the element's queue limit */
  g_object_set (queue, "max-size-buffers", 32, nullptr);
  gst_bin_add_many (bin, file, demux, queue, nullptr);
  gst_element_link (file, demux);
  out->demux = demux;
  out->queue = queue;
  return true;
}

void link_floor_pads (const FloorSource &src, std::unique_ptr<PayloadLinks> links)
{
  auto *f = new FloorLinks {src.queue, std::move (links)};
  // The closure owns f and deletes it when the handler goes away with the demuxer.
  g_signal_connect_data (src.demux, "pad-added", G_CALLBACK (on_floor_pad), f,
      [] (gpointer data, GClosure *) { delete static_cast<FloorLinks *> (data); },
      GConnectFlags (0));
}

}  // namespace serve
