/*
 * Picks an RTP payloader for each stream of a recording and connects the two once the source's
 * pads appear. The tracks read from a block file decide which chains PayloadLinks::add builds in
 * the bin, before there are pads to link. Each pad added later claims the first free chain of its
 * kind in PayloadLinks::link, under a lock, and a pad that finds none has its data dropped.
 */
#include "payload.h"

#include "trick.h"

namespace serve {

namespace {

/* What cameras write, each paid out as RTP clients expect it: AAC as
 * RFC 3640 (mpeg4-generic, rtpmp4gpay), G.711 as PCMU/PCMA. */
const Payloader payloaders[] = {
  {"video/x-h264", "rtph264pay", false, 0},
  {"video/x-h265", "rtph265pay", false, 0},
  {"video/x-vp8", "rtpvp8pay", false, 0},
  {"image/jpeg", "rtpjpegpay", false, 0},
  {"audio/mpeg", "rtpmp4gpay", false, 4},
  {"audio/x-opus", "rtpopuspay", false, 0},
  {"audio/x-vorbis", "rtpvorbispay", false, 0},
  {"audio/x-mulaw", "rtppcmupay", false, 0},
  {"audio/x-alaw", "rtppcmapay", false, 0},
  {"audio/x-raw", "rtpL16pay", true, 0},
};

// Looks only in the plugin registry; no element is created.
bool installed (const char *element)
{
  auto f = vt::Ref<GstElementFactory>::adopt (gst_element_factory_find (element));
  return (bool) f;
}

// Returns a pointer into the table, never a copy: link compares these pointers to match a pad with
// its chain. The first matching row decides, and if its element is not installed the answer is
// null.
const Payloader *payloader_of (const std::string &media_type, const GstCaps *caps)
{
  // Stays 0 when the caps carry no mpegversion. MP3 is audio/mpeg with version 1, so the row that
  // asks for 4 passes it over and it gets no payloader.
  int version = 0;
  if (caps && !gst_caps_is_empty (caps))
    gst_structure_get_int (gst_caps_get_structure (caps, 0), "mpegversion", &version);
  for (const auto &p : payloaders)
    if (media_type == p.media_type && (!p.mpegversion || p.mpegversion == version))
      return installed (p.element) ? &p : nullptr;
  return nullptr;
}

vt::Ref<GstCaps> caps_of (GstPad *pad)
{
  auto caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
  // A pad has no current caps until they are negotiated; the query then tells what it could
  // produce.
  if (!caps)
    caps = vt::Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
  return caps;
}

/* What a pad without a payloader gets goes nowhere, as handled: the
 * element's other streams play on. */
GstPadProbeReturn drop_all (GstPad *, GstPadProbeInfo *, gpointer)
{
  return GST_PAD_PROBE_DROP;
}

}  // namespace

const Payloader *payloader_for (const vt::Track &track)
{
  return payloader_of (track.media_type, track.caps.get ());
}

std::string no_payloader_text (size_t index, const vt::Track &track)
{
  // Both branches give a newly allocated string, so one owner can free either.
  vt::GStr caps (track.caps ? gst_caps_to_string (track.caps.get ()) :
      g_strdup (track.media_type.c_str ()));
  return "track " + std::to_string (index) + " (" + caps.get () +
      ") has no RTP payloader";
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
  // Counts only the tracks that get a payloader, because the RTSP library looks for pay0, pay1 and
  // so on and stops at the first gap. For H.264, an unsupported track and AAC, the names are pay0
  // and pay1, with payload types 96 and 97.
  guint n = 0;
  for (size_t i = 0; i < tracks.size (); i++) {
    const Payloader *p = payloader_for (tracks[i]);
    if (!p)
      continue;
    const std::string name = "pay" + std::to_string (n);
    GstElement *pay = gst_element_factory_make (p->element, name.c_str ());
    if (!pay)
      return false;
    g_object_set (pay, "pt", 96 + n, nullptr);
    n++;
    /* Parameter sets with every key frame: a client can start decoding
     * wherever a seek lands. */
    if (g_str_equal (p->element, "rtph264pay") || g_str_equal (p->element, "rtph265pay"))
      g_object_set (pay, "config-interval", -1, nullptr);
    gst_bin_add (bin, pay);
    // The chain is built from its end towards the source, and entry is its current head: trick
    // filter, then audioconvert if needed, then payloader. Elements go into the bin before they
    // are linked, as linking needs a common parent.
    GstElement *entry = pay;
    if (p->convert) {
      GstElement *conv = gst_element_factory_make ("audioconvert", nullptr);
      if (!conv)
        return false;
      gst_bin_add (bin, conv);
      gst_element_link (conv, pay);
      entry = conv;
    }
    /* backwards: each chunk last first (trick.h) */
    GstElement *trick = make_trick_filter ();
    gst_bin_add (bin, trick);
    gst_element_link (trick, entry);
    entry = trick;
    // Keeps a plain pointer: the bin owns the element and has to outlive these links.
    entries_.push_back ({p, entry, false});
  }
  return n > 0;
}

// Matches by kind, not by track: with two AAC tracks, the first pad to appear takes the first AAC
// chain.
void PayloadLinks::link (GstPad *pad)
{
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  auto caps = caps_of (pad);
  const std::string type = caps && !gst_caps_is_empty (caps.get ()) ?
      gst_structure_get_name (gst_caps_get_structure (caps.get (), 0)) : "";
  const Payloader *wanted = payloader_of (type, caps.get ());
  GstElement *target = nullptr;
  {
    // Finding and claiming happen under one lock, so two pads added at once cannot take the same
    // chain. The linking itself needs no lock, since the chain is already claimed.
    std::lock_guard<std::mutex> g (lock_);
    for (auto &e : entries_)
      if (!e.used && wanted && e.payloader == wanted) {
        e.used = true;
        target = e.element;
        break;
      }
  }
  if (!target) {
    GST_DEBUG ("pad %s:%s (%s) has no payloader: left out",
        GST_DEBUG_PAD_NAME (pad), type.c_str ());
    // Left unlinked without the probe, the pad would return not-linked to the element pushing on
    // it, which can stop the whole source.
    gst_pad_add_probe (pad, GST_PAD_PROBE_TYPE_DATA_DOWNSTREAM, drop_all, nullptr, nullptr);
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
  // The signal connection takes over the links: the destroy callback deletes them when the handler
  // is disconnected or src goes away, so the pointer stays valid for as long as on_pad can run.
  g_signal_connect_data (src, "pad-added", G_CALLBACK (on_pad), links.release (),
      [] (gpointer data, GClosure *) { delete static_cast<PayloadLinks *> (data); },
      GConnectFlags (0));
}

}  // namespace serve
