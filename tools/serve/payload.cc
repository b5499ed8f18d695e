#include "payload.h"

namespace serve {

namespace {

const Payloader payloaders[] = {
  {"video/x-h264", "rtph264pay", false},
  {"video/x-vp8", "rtpvp8pay", false},
  {"image/jpeg", "rtpjpegpay", false},
  {"audio/x-opus", "rtpopuspay", false},
  {"audio/x-vorbis", "rtpvorbispay", false},
  {"audio/x-raw", "rtpL16pay", true},
};

std::string media_type_of (GstPad *pad)
{
  auto caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  return caps && !gst_caps_is_empty (caps.get ()) ?
      gst_structure_get_name (gst_caps_get_structure (caps.get (), 0)) : "";
}

}  // namespace

const Payloader *payloader_for (const std::string &media_type)
{
  for (const auto &p : payloaders)
    if (media_type == p.media_type)
      return &p;
  return nullptr;
}

bool read_tracks (const std::string &file, std::vector<vt::Track> *tracks,
    std::string *why)
{
  if (file.empty ()) {
    *why = "no block file";
    return false;
  }
  GError *raw = nullptr;
  if (!vt::probe_block (file.c_str (), tracks, &raw)) {
    vt::ErrorPtr err (raw);
    *why = err ? err->message : "error";
    return false;
  }
  if (tracks->empty ()) {
    *why = "no streams";
    return false;
  }
  return true;
}

bool PayloadLinks::add (GstBin *bin, const std::vector<vt::Track> &tracks)
{
  for (size_t i = 0; i < tracks.size (); i++) {
    const Payloader *p = payloader_for (tracks[i].media_type);
    if (!p)
      return false;
    const std::string name = "pay" + std::to_string (i);
    GstElement *pay = gst_element_factory_make (p->element, name.c_str ());
    if (!pay)
      return false;
    g_object_set (pay, "pt", 96 + (guint) i, nullptr);
    /* Parameter sets with every key frame: a client can start decoding
     * wherever a seek lands. */
    if (g_str_equal (p->element, "rtph264pay"))
      g_object_set (pay, "config-interval", -1, nullptr);
    gst_bin_add (bin, pay);
    GstElement *entry = pay;
    if (p->convert) {
      GstElement *conv = gst_element_factory_make ("audioconvert", nullptr);
      if (!conv)
        return false;
      gst_bin_add (bin, conv);
      gst_element_link (conv, pay);
      entry = conv;
    }
    entries_.push_back ({tracks[i].media_type, entry, false});
  }
  return true;
}

void PayloadLinks::link (GstPad *pad)
{
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  const std::string type = media_type_of (pad);
  GstElement *target = nullptr;
  {
    std::lock_guard<std::mutex> g (lock_);
    for (auto &e : entries_)
      if (!e.used && e.media_type == type) {
        e.used = true;
        target = e.element;
        break;
      }
  }
  if (!target) {
    GST_WARNING ("pad %s:%s (%s) has no payloader; left unlinked",
        GST_DEBUG_PAD_NAME (pad), type.c_str ());
    return;
  }
  auto sink = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (target, "sink"));
  if (gst_pad_link (pad, sink.get ()) != GST_PAD_LINK_OK)
    GST_WARNING ("could not link %s:%s", GST_DEBUG_PAD_NAME (pad));
}

void link_pads_on_add (GstElement *src, std::unique_ptr<PayloadLinks> links)
{
  auto on_pad = +[] (GstElement *, GstPad *pad, gpointer data) {
    static_cast<PayloadLinks *> (data)->link (pad);
  };
  g_signal_connect_data (src, "pad-added", G_CALLBACK (on_pad), links.release (),
      [] (gpointer data, GClosure *) { delete static_cast<PayloadLinks *> (data); },
      GConnectFlags (0));
}

}  // namespace serve
