/* vantrel-serve: stored recordings over RTSP.
 *
 *   rtsp://HOST:PORT/DISK/RECORDING   a recording on one disk
 *   rtsp://HOST:PORT/RECORDING        the recording on any disk
 *   ...?follow=1                      a recording that is still being made
 *
 * Design
 * ------
 * The RTSP side is GStreamer's RTSP server library.  Every session gets a
 * pipeline of its own (a media factory that is not shared) built around one
 * `vantrel` element; the stored streams are paid out as they are, each
 * through the RTP payloader its caps call for (payload name pay0, pay1 ...).
 * The payloaders must exist before the media is prepared, so DESCRIBE first
 * reads the caps of the recording's first block with a small
 * `filesrc ! matroskademux` probe; the bin then links each of the element's
 * pads ("media_00" ...) to the first free payloader of the same media type
 * when the pad appears.
 *
 * Requests are checked before the library looks at them (the "pre" hooks of
 * a client subclass): ids must be single path components (400), the
 * recording must exist (404), the session limit holds (503), every stored
 * codec must have a payloader (415).  Only then is a factory mounted at the
 * request's exact path, so the mount table only ever holds recordings that
 * exist.  With --users, authentication (digest, from an htdigest file of
 * hashes) is required for every request before any of these checks; without
 * it, connections from other hosts than loopback are refused.
 *
 * The benchmark floor (--floor-file FILE): the path "/floor" serves that
 * one Matroska file through `filesrc ! matroskademux ! multiqueue` (the
 * queue the element has inside too: one demuxer thread cannot feed several
 * payloaders that each block for preroll) instead of the element, with the
 * same payloaders, the same per-session factory and the same request
 * checks, so that a benchmark (bench/serve-bench.sh) measures what the
 * element costs over a plain file in the same server.  Only the file named on the command
 * line is ever opened; no part of a request becomes a path.  With the
 * option, a recording called "floor" is reachable as /DISK/floor only.
 *
 * PLAY ranges: `npt=` is recording time and goes to the pipeline as is;
 * `clock=` (UTC) is mapped through the recording's start from the index.
 * A range outside the recording is 457.  Scale and Speed multiply into the
 * seek rate (the library does that).  The library does the seek itself:
 * a flushing seek on the pipeline, answered by the element.
 *
 * Threads: the library's main loop (accepting connections, session
 * cleanup), a pool of client threads (requests; a PLAY waits there for the
 * seek's preroll), and the pipelines' own threads.  The shared state of this
 * file is the mount set (mount_lock) and the live media count (atomic);
 * a session's log record has its own mutex.
 */

#include <glib-unix.h>
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <arpa/inet.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "cairn.h"

namespace {

/* ------------------------------------------------------------------ */
/* Configuration and small helpers                                    */

struct Config {
  std::string address = "127.0.0.1";
  int port = 8554;
  std::string root;
  std::string users;
  int max_sessions = 64;
  std::string floor_file;   /* --floor-file: served at /floor, see the top */
};

Config config;
std::atomic<int> live_media{0};
const char *const REALM = "vantrel";
const char *const ROLE = "viewer";

struct GObjectUnref {
  void operator() (gpointer p) const { if (p) g_object_unref (p); }
};
template <typename T> using GPtr = std::unique_ptr<T, GObjectUnref>;

struct GFree {
  void operator() (gpointer p) const { g_free (p); }
};
using GStr = std::unique_ptr<gchar, GFree>;

std::string str_or (const gchar *s, const char *dflt = "")
{
  return s ? s : dflt;
}

/* Prints one line to stdout at once (sessions log from several threads). */
void log_line (const std::string &line)
{
  static std::mutex lock;
  std::lock_guard<std::mutex> g (lock);
  fprintf (stdout, "%s\n", line.c_str ());
  fflush (stdout);
}

/* Nanoseconds since the epoch of an index time. */
gint64 epoch_ns (gint64 sec, gint64 usec)
{
  return (gint64) sec * GST_SECOND + (gint64) usec * GST_USECOND;
}

/* ------------------------------------------------------------------ */
/* Request targets: what a path names                                  */

struct Target {
  std::string disk;        /* empty: any disk */
  std::string recording;
  std::string mount;       /* the raw path the factory is mounted at */
  bool floor = false;      /* "/floor" with --floor-file: the plain file */
  std::string label () const
  {
    return floor ? "floor" : (disk.empty () ? "*" : disk) + "/" + recording;
  }
};

/* One decoded path component, or "" when it is not a plain id: empty, "."
 * or "..", an escaped '/' or NUL, a backslash or a control character. */
std::string plain_component (const std::string &raw)
{
  GStr dec (g_uri_unescape_string (raw.c_str (), "/"));
  if (!dec)
    return "";
  std::string s = dec.get ();
  if (s.empty () || s == "." || s == ".." || s.size () > 255)
    return "";
  for (unsigned char c : s)
    if (c < 0x20 || c == 0x7f || c == '\\' || c == '/')
      return "";
  return s;
}

bool is_control (const std::string &comp)
{
  if (comp.compare (0, 7, "stream=") != 0 || comp.size () == 7)
    return false;
  for (size_t i = 7; i < comp.size (); i++)
    if (!g_ascii_isdigit (comp[i]))
      return false;
  return true;
}

/* The query without a control part that a client may have appended to it
 * ("follow=1/stream=0" when the base URL had a query). */
std::string query_of (const GstRTSPUrl *url)
{
  std::string q = str_or (url->query);
  size_t slash = q.find ('/');
  return slash == std::string::npos ? q : q.substr (0, slash);
}

bool query_follow (const GstRTSPUrl *url)
{
  std::string q = query_of (url);
  gchar **parts = g_strsplit (q.c_str (), "&", -1);
  bool follow = false;
  for (gchar **p = parts; *p; p++)
    if (g_strcmp0 (*p, "follow=1") == 0 || g_strcmp0 (*p, "follow=true") == 0)
      follow = true;
  g_strfreev (parts);
  return follow;
}

/* Splits the request path into disk and recording; a trailing stream
 * control is dropped when allowed (SETUP, PLAY of one stream).  400 when a
 * component is not a plain id or the count is wrong. */
GstRTSPStatusCode parse_target (const GstRTSPUrl *url, bool allow_control,
    Target &t)
{
  std::string path = str_or (url->abspath);
  std::vector<std::string> raw;
  size_t pos = 0;
  while (pos <= path.size ()) {
    size_t next = path.find ('/', pos);
    if (next == std::string::npos)
      next = path.size ();
    if (next > pos)
      raw.push_back (path.substr (pos, next - pos));
    pos = next + 1;
  }
  if (allow_control && !raw.empty () && is_control (raw.back ()))
    raw.pop_back ();
  if (raw.empty () || raw.size () > 2)
    return GST_RTSP_STS_BAD_REQUEST;
  std::vector<std::string> ids;
  for (const auto &r : raw) {
    std::string id = plain_component (r);
    if (id.empty ())
      return GST_RTSP_STS_BAD_REQUEST;
    ids.push_back (id);
  }
  t.recording = ids.back ();
  t.disk = ids.size () == 2 ? ids[0] : "";
  t.floor = !config.floor_file.empty () && raw.size () == 1 && raw[0] == "floor";
  t.mount.clear ();
  for (const auto &r : raw)
    t.mount += "/" + r;
  return GST_RTSP_STS_OK;
}

GPtr<CairnRecordingEntry> lookup (const Target &t)
{
  if (t.floor)
    return nullptr;
  return GPtr<CairnRecordingEntry> (cairn_get_recording (t.recording.c_str (),
          t.disk.empty () ? nullptr : t.disk.c_str ()));
}

/* Whether the element has a "follow" property: without it a recording that
 * is still being made cannot be followed, and ?follow=1 is refused rather
 * than served as an open range that ends with what is stored now. */
bool element_follows ()
{
  static const bool follows = [] {
    GstElementFactory *f = gst_element_factory_find ("vantrel");
    if (!f)
      return false;
    GstElement *e = gst_element_factory_create (f, nullptr);
    gst_object_unref (f);
    if (!e)
      return false;
    bool has = g_object_class_find_property (G_OBJECT_GET_CLASS (e), "follow") != nullptr;
    gst_object_unref (gst_object_ref_sink (e));
    return has;
  } ();
  return follows;
}

/* ------------------------------------------------------------------ */
/* Payloaders by caps                                                  */

struct Payloader {
  const char *media_type;
  const char *element;
  bool convert;            /* raw audio: audioconvert in front */
};

const Payloader payloaders[] = {
  {"video/x-h264", "rtph264pay", false},
  {"video/x-vp8", "rtpvp8pay", false},
  {"image/jpeg", "rtpjpegpay", false},
  {"audio/x-opus", "rtpopuspay", false},
  {"audio/x-vorbis", "rtpvorbispay", false},
  {"audio/x-raw", "rtpL16pay", true},
};

const Payloader *payloader_for (const std::string &media_type)
{
  for (const auto &p : payloaders)
    if (media_type == p.media_type)
      return &p;
  return nullptr;
}

/* The media types of the tracks of one Matroska file, in the demuxer's pad
 * order, read by `filesrc ! matroskademux` up to its no-more-pads. */
struct Probe {
  std::vector<std::string> types;
  std::vector<std::string> caps;
  std::string error;
};

Probe probe_file (const std::string &file)
{
  struct State {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<std::string> types, caps;
    bool done = false;
  } st;
  Probe result;

  GstElement *pipe = gst_pipeline_new ("probe");
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  if (!pipe || !src || !demux) {
    result.error = "no filesrc or matroskademux";
    if (pipe) gst_object_unref (pipe);
    return result;
  }
  GPtr<GstElement> owner (GST_ELEMENT (gst_object_ref_sink (pipe)));
  g_object_set (src, "location", file.c_str (), nullptr);
  gst_bin_add_many (GST_BIN (pipe), src, demux, nullptr);
  gst_element_link (src, demux);

  auto on_pad = +[] (GstElement *, GstPad *pad, gpointer data) {
    auto *s = static_cast<State *> (data);
    GstCaps *caps = gst_pad_get_current_caps (pad);
    if (!caps)
      caps = gst_pad_query_caps (pad, nullptr);
    std::lock_guard<std::mutex> g (s->lock);
    if (caps && !gst_caps_is_empty (caps)) {
      s->types.push_back (gst_structure_get_name (gst_caps_get_structure (caps, 0)));
      GStr text (gst_caps_to_string (caps));
      s->caps.push_back (text.get ());
    } else {
      s->types.push_back ("(unknown)");
      s->caps.push_back ("(unknown)");
    }
    if (caps)
      gst_caps_unref (caps);
  };
  auto on_done = +[] (GstElement *, gpointer data) {
    auto *s = static_cast<State *> (data);
    std::lock_guard<std::mutex> g (s->lock);
    s->done = true;
    s->cond.notify_all ();
  };
  g_signal_connect (demux, "pad-added", G_CALLBACK (on_pad), &st);
  g_signal_connect (demux, "no-more-pads", G_CALLBACK (on_done), &st);

  gst_element_set_state (pipe, GST_STATE_PAUSED);
  GPtr<GstBus> bus (gst_element_get_bus (pipe));
  auto deadline = std::chrono::steady_clock::now () + std::chrono::seconds (5);
  for (;;) {
    {
      std::unique_lock<std::mutex> g (st.lock);
      if (st.cond.wait_for (g, std::chrono::milliseconds (20), [&] { return st.done; }))
        break;
    }
    GstMessage *msg = gst_bus_pop_filtered (bus.get (), GST_MESSAGE_ERROR);
    if (msg) {
      GError *err = nullptr;
      gst_message_parse_error (msg, &err, nullptr);
      result.error = err ? err->message : "error";
      g_clear_error (&err);
      gst_message_unref (msg);
      break;
    }
    if (std::chrono::steady_clock::now () > deadline) {
      result.error = "no streams found in time";
      break;
    }
  }
  gst_element_set_state (pipe, GST_STATE_NULL);
  std::lock_guard<std::mutex> g (st.lock);
  if (st.done || result.error.empty ()) {
    result.types = st.types;
    result.caps = st.caps;
  }
  if (st.done)
    result.error.clear ();
  if (result.error.empty () && result.types.empty ())
    result.error = "no streams";
  return result;
}

/* The first block file of a recording (the floor: its one file). */
std::string first_block_file (const Target &t, CairnRecordingEntry *entry)
{
  if (t.floor)
    return config.floor_file;
  if (!entry)
    return "";
  CairnBlockIter *it = cairn_recording_block_iter_new_by_relative_time (entry, 0);
  if (!it)
    return "";
  GStr id (cairn_recording_block_iter_block_id (entry, it, nullptr));
  cairn_recording_block_iter_free (entry, it);
  if (!id)
    return "";
  GStr prefix (cairn_get_recording_block_filename (entry, id.get ()));
  return prefix ? std::string (prefix.get ()) + ".mkv" : "";
}

/* ------------------------------------------------------------------ */
/* One session's log record                                            */

struct SessionLog {
  std::mutex lock;
  std::string client;
  std::string recording;
  std::vector<std::string> ranges;
  std::string end;
  gint64 started_us = g_get_monotonic_time ();

  /* The first reason wins: the end of the recording or an error comes
   * before the teardown or close that follows it. */
  void end_with (const std::string &reason)
  {
    std::lock_guard<std::mutex> g (lock);
    if (end.empty ())
      end = reason;
  }
  void add_range (const std::string &r)
  {
    std::lock_guard<std::mutex> g (lock);
    ranges.push_back (r);
  }
  ~SessionLog ()
  {
    int left = --live_media;
    std::string r;
    for (const auto &x : ranges)
      r += (r.empty () ? "" : ",") + x;
    gint64 ms = (g_get_monotonic_time () - started_us) / 1000;
    log_line ("session client=" + client + " recording=" + recording +
        " range=" + (r.empty () ? "-" : r) + " end=\"" +
        (end.empty () ? "closed" : end) + "\" duration_ms=" + std::to_string (ms) +
        " active=" + std::to_string (left));
  }
};

std::string peer_of (GstRTSPClient *client)
{
  GstRTSPConnection *conn = client ? gst_rtsp_client_get_connection (client) : nullptr;
  if (!conn)
    return "?";
  GSocket *sock = gst_rtsp_connection_get_read_socket (conn);
  std::string ip = str_or (gst_rtsp_connection_get_ip (conn), "?");
  if (sock) {
    GPtr<GSocketAddress> addr (g_socket_get_remote_address (sock, nullptr));
    if (addr && G_IS_INET_SOCKET_ADDRESS (addr.get ()))
      return ip + ":" + std::to_string (g_inet_socket_address_get_port (
              G_INET_SOCKET_ADDRESS (addr.get ())));
  }
  return ip;
}

}  // namespace

/* ------------------------------------------------------------------ */
/* The media: notes the end of the recording and errors for the log    */

G_BEGIN_DECLS
#define VT_TYPE_MEDIA (vt_media_get_type ())
G_DECLARE_FINAL_TYPE (VtMedia, vt_media, VT, MEDIA, GstRTSPMedia)
G_END_DECLS

namespace {
std::shared_ptr<SessionLog> log_of (GstRTSPMedia *media);
}

namespace {
/* What a session's media knows beyond the library: the recording's length
 * (-1 while it is followed), the stop its last PLAY asked for (-1: none),
 * and the session's log record. */
struct MediaData {
  gint64 length_ns = -1;
  bool follow = false;
  std::atomic<gint64> stop_ns{-1};
  std::shared_ptr<SessionLog> log;
  /* Whether the bus has delivered the end of the pipeline's first preroll
   * (see vt_media_handle_message). */
  std::mutex settle_lock;
  std::condition_variable settle_cond;
  bool settled = false;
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
 * end has come through, and a PLAY waits for it (vt_client_adjust_play_mode). */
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
      GstBus *bus = gst_element_get_bus (GST_ELEMENT (src));
      GstMessage *next = bus ? gst_bus_peek (bus) : nullptr;
      settled = !(next && GST_MESSAGE_TYPE (next) == GST_MESSAGE_ASYNC_DONE &&
          GST_MESSAGE_SRC (next) == src);
      if (next)
        gst_message_unref (next);
      if (bus)
        gst_object_unref (bus);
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

/* Waits (bounded) for the end of the media's first preroll to come
 * through the bus. */
static void
wait_preroll_end (GstRTSPMedia *media)
{
  if (!media || !VT_IS_MEDIA (media))
    return;
  MediaData *d = VT_MEDIA (media)->d;
  std::unique_lock<std::mutex> g (d->settle_lock);
  if (!d->settle_cond.wait_for (g, std::chrono::seconds (5),
          [d] { return d->settled; }))
    GST_WARNING_OBJECT (media, "the end of the preroll did not come in time");
}

static gboolean
vt_media_handle_message (GstRTSPMedia *media, GstMessage *message)
{
  note_preroll_end (media, message);
  auto log = log_of (media);
  if (log && GST_MESSAGE_TYPE (message) == GST_MESSAGE_EOS)
    log->end_with ("end of recording");
  if (log && GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gst_message_parse_error (message, &err, nullptr);
    log->end_with (std::string ("error: ") + (err ? err->message : "?"));
    g_clear_error (&err);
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

namespace {
std::shared_ptr<SessionLog> log_of (GstRTSPMedia *media)
{
  return media && VT_IS_MEDIA (media) ? VT_MEDIA (media)->d->log : nullptr;
}
}  // namespace

static void vt_media_init (VtMedia *self) { self->d = new MediaData; }
static void vt_media_class_init (VtMediaClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = vt_media_finalize;
  GST_RTSP_MEDIA_CLASS (klass)->handle_message = vt_media_handle_message;
  GST_RTSP_MEDIA_CLASS (klass)->query_stop = vt_media_query_stop;
}

/* ------------------------------------------------------------------ */
/* The factory: one pipeline per session                               */

G_BEGIN_DECLS
#define VT_TYPE_FACTORY (vt_factory_get_type ())
G_DECLARE_FINAL_TYPE (VtFactory, vt_factory, VT, FACTORY, GstRTSPMediaFactory)
G_END_DECLS

namespace {
struct FactoryData {
  Target target;
};

/* What the payload bin's pad-added handler needs: the payloaders' entry
 * elements by media type, each taken once. */
struct LinkTable {
  std::mutex lock;
  std::vector<std::string> types;
  std::vector<GstElement *> entries;   /* owned by the bin */
  std::vector<bool> used;
  GstElement *queue = nullptr;         /* the floor's multiqueue (the bin's) */
};
}  // namespace

struct _VtFactory {
  GstRTSPMediaFactory parent;
  FactoryData *d;
};
G_DEFINE_TYPE (VtFactory, vt_factory, GST_TYPE_RTSP_MEDIA_FACTORY)

static void
on_source_pad (GstElement *, GstPad *pad, gpointer data)
{
  auto *table = static_cast<LinkTable *> (data);
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  GstCaps *caps = gst_pad_get_current_caps (pad);
  if (!caps)
    caps = gst_pad_query_caps (pad, nullptr);
  std::string type = caps && !gst_caps_is_empty (caps) ?
      gst_structure_get_name (gst_caps_get_structure (caps, 0)) : "";
  if (caps)
    gst_caps_unref (caps);
  GstElement *target = nullptr;
  {
    std::lock_guard<std::mutex> g (table->lock);
    for (size_t i = 0; i < table->types.size (); i++)
      if (!table->used[i] && table->types[i] == type) {
        table->used[i] = true;
        target = table->entries[i];
        break;
      }
  }
  if (!target) {
    GST_WARNING ("pad %s:%s (%s) has no payloader; left unlinked",
        GST_DEBUG_PAD_NAME (pad), type.c_str ());
    return;
  }
  GPtr<GstPad> sink (gst_element_get_static_pad (target, "sink"));
  if (gst_pad_link (pad, sink.get ()) != GST_PAD_LINK_OK)
    GST_WARNING ("could not link %s:%s", GST_DEBUG_PAD_NAME (pad));
}

/* The floor's demuxer pads: each through a multiqueue pad of its own, as
 * inside the element (one demuxer thread cannot feed several payloaders
 * that block for preroll one after the other), then on to its payloader. */
static void
on_floor_pad (GstElement *, GstPad *pad, gpointer data)
{
  auto *table = static_cast<LinkTable *> (data);
  if (GST_PAD_DIRECTION (pad) != GST_PAD_SRC)
    return;
  GPtr<GstPad> sink (gst_element_request_pad_simple (table->queue, "sink_%u"));
  if (!sink || gst_pad_link (pad, sink.get ()) != GST_PAD_LINK_OK) {
    GST_WARNING ("could not queue %s:%s", GST_DEBUG_PAD_NAME (pad));
    return;
  }
  GstIterator *it = gst_pad_iterate_internal_links (sink.get ());
  GValue item = G_VALUE_INIT;
  if (it && gst_iterator_next (it, &item) == GST_ITERATOR_OK) {
    on_source_pad (nullptr, GST_PAD (g_value_get_object (&item)), table);
    g_value_unset (&item);
  }
  if (it)
    gst_iterator_free (it);
}

static GstElement *
vt_factory_create_element (GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  VtFactory *self = VT_FACTORY (factory);
  const Target &t = self->d->target;
  GPtr<CairnRecordingEntry> entry = lookup (t);
  if (!t.floor && !entry)
    return nullptr;
  Probe probe = probe_file (first_block_file (t, entry.get ()));
  if (!probe.error.empty ())
    return nullptr;

  GstElement *bin = gst_bin_new (nullptr);
  GstElement *src, *queue = nullptr;
  if (!t.floor) {
    src = gst_element_factory_make ("vantrel", nullptr);
    if (!src) {
      gst_object_unref (gst_object_ref_sink (bin));
      return nullptr;
    }
    g_object_set (src, "recording-id", t.recording.c_str (), nullptr);
    if (!t.disk.empty ())
      g_object_set (src, "disk-id", t.disk.c_str (), nullptr);
    if (query_follow (url) && element_follows ())   /* else refused before */
      g_object_set (src, "follow", TRUE, nullptr);
    gst_bin_add (GST_BIN (bin), src);
  } else {
    /* The floor: the same bin with a plain file in place of the element,
     * and the element's multiqueue (same buffer limit) behind the demuxer. */
    GstElement *file = gst_element_factory_make ("filesrc", nullptr);
    src = gst_element_factory_make ("matroskademux", nullptr);
    queue = gst_element_factory_make ("multiqueue", nullptr);
    if (!file || !src || !queue) {
      for (GstElement *e : {file, src, queue})
        if (e) gst_object_unref (gst_object_ref_sink (e));
      gst_object_unref (gst_object_ref_sink (bin));
      return nullptr;
    }
    g_object_set (file, "location", config.floor_file.c_str (), nullptr);
    g_object_set (queue, "max-size-buffers", 32, nullptr);
    gst_bin_add_many (GST_BIN (bin), file, src, queue, nullptr);
    gst_element_link (file, src);
  }

  auto *table = new LinkTable;
  for (size_t i = 0; i < probe.types.size (); i++) {
    const Payloader *p = payloader_for (probe.types[i]);
    if (!p) {
      delete table;
      gst_object_unref (gst_object_ref_sink (bin));
      return nullptr;
    }
    GStr name (g_strdup_printf ("pay%u", (guint) i));
    GstElement *pay = gst_element_factory_make (p->element, name.get ());
    g_object_set (pay, "pt", 96 + (guint) i, nullptr);
    /* Parameter sets with every key frame: a client can start decoding
     * wherever a seek lands. */
    if (g_str_equal (p->element, "rtph264pay"))
      g_object_set (pay, "config-interval", -1, nullptr);
    gst_bin_add (GST_BIN (bin), pay);
    GstElement *entry_elem = pay;
    if (p->convert) {
      GstElement *conv = gst_element_factory_make ("audioconvert", nullptr);
      gst_bin_add (GST_BIN (bin), conv);
      gst_element_link (conv, pay);
      entry_elem = conv;
    }
    table->types.push_back (probe.types[i]);
    table->entries.push_back (entry_elem);
    table->used.push_back (false);
  }
  table->queue = queue;
  g_signal_connect_data (src, "pad-added",
      queue ? G_CALLBACK (on_floor_pad) : G_CALLBACK (on_source_pad), table,
      [] (gpointer data, GClosure *) { delete static_cast<LinkTable *> (data); },
      GConnectFlags (0));
  return bin;
}

static GstRTSPMedia *
vt_factory_construct (GstRTSPMediaFactory *factory, const GstRTSPUrl *url)
{
  GstRTSPMedia *media =
      GST_RTSP_MEDIA_FACTORY_CLASS (vt_factory_parent_class)->construct (factory, url);
  if (!media)
    return nullptr;
  auto log = std::make_shared<SessionLog> ();
  ++live_media;
  GstRTSPContext *ctx = gst_rtsp_context_get_current ();
  const Target &t = VT_FACTORY (factory)->d->target;
  bool follow = query_follow (url) && !t.floor;
  log->client = peer_of (ctx ? ctx->client : nullptr);
  log->recording = t.label () + (follow ? " (follow)" : "");
  MediaData *d = VT_MEDIA (media)->d;
  d->log = log;
  d->follow = follow;
  GPtr<CairnRecordingEntry> entry = lookup (t);
  if (entry && !follow)
    d->length_ns = epoch_ns (entry->stop_sec, entry->stop_usec) -
        epoch_ns (entry->start_sec, entry->start_usec);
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

/* ------------------------------------------------------------------ */
/* The client: request checks, range mapping, the SDP's range          */

G_BEGIN_DECLS
#define VT_TYPE_CLIENT (vt_client_get_type ())
G_DECLARE_FINAL_TYPE (VtClient, vt_client, VT, CLIENT, GstRTSPClient)
G_END_DECLS

namespace {
struct ClientData {
  std::mutex lock;
  std::string described;                       /* mount of the last DESCRIBE */
  std::vector<std::weak_ptr<SessionLog>> logs; /* sessions this client made */
};

/* Made once and never destroyed: the library's client threads may still
 * run while the process exits. */
std::mutex &mount_lock = *new std::mutex;
std::set<std::string> &mounted = *new std::set<std::string>;

void ensure_mounted (GstRTSPClient *client, const Target &t)
{
  std::lock_guard<std::mutex> g (mount_lock);
  if (mounted.count (t.mount))
    return;
  GPtr<GstRTSPMountPoints> mounts (gst_rtsp_client_get_mount_points (client));
  if (!mounts)
    return;
  VtFactory *f = VT_FACTORY (g_object_new (VT_TYPE_FACTORY, nullptr));
  f->d->target = t;
  GstRTSPMediaFactory *mf = GST_RTSP_MEDIA_FACTORY (f);
  gst_rtsp_media_factory_set_shared (mf, FALSE);
  gst_rtsp_media_factory_set_media_gtype (mf, VT_TYPE_MEDIA);
  gst_rtsp_media_factory_set_stop_on_disconnect (mf, TRUE);
  gst_rtsp_media_factory_add_role (mf, ROLE,
      GST_RTSP_PERM_MEDIA_FACTORY_ACCESS, G_TYPE_BOOLEAN, TRUE,
      GST_RTSP_PERM_MEDIA_FACTORY_CONSTRUCT, G_TYPE_BOOLEAN, TRUE, nullptr);
  gst_rtsp_mount_points_add_factory (mounts.get (), t.mount.c_str (), mf);
  mounted.insert (t.mount);
}

std::string error_text (GstRTSPStatusCode code)
{
  return std::to_string ((int) code) + " " + gst_rtsp_status_as_text (code);
}

/* Checks the path of a DESCRIBE or SETUP and mounts its factory.  A new
 * pipeline is refused (503) once max-sessions pipelines exist; following a
 * recording is refused (501) while the element cannot. */
GstRTSPStatusCode check_target (GstRTSPClient *client, GstRTSPContext *ctx,
    bool describe, ClientData *d)
{
  Target t;
  GstRTSPStatusCode code = parse_target (ctx->uri, !describe, t);
  std::string peer = peer_of (client);
  if (code != GST_RTSP_STS_OK) {
    log_line ("refused client=" + peer + " path=" + str_or (ctx->uri->abspath) +
        ": " + error_text (code) + " (ids must be single path components)");
    return code;
  }
  if (query_follow (ctx->uri) && !t.floor && !element_follows ()) {
    log_line ("refused client=" + peer + " recording=" + t.label () + ": " +
        error_text (GST_RTSP_STS_NOT_IMPLEMENTED) +
        " (this vantrel element cannot follow a recording)");
    return GST_RTSP_STS_NOT_IMPLEMENTED;
  }
  bool new_pipeline;
  {
    std::lock_guard<std::mutex> g (d->lock);
    new_pipeline = describe || ctx->session == nullptr ? d->described != t.mount : false;
    if (describe)
      new_pipeline = true;
  }
  if (new_pipeline && live_media.load () >= config.max_sessions) {
    log_line ("refused client=" + peer + " recording=" + t.label () + ": " +
        error_text (GST_RTSP_STS_SERVICE_UNAVAILABLE) + " (" +
        std::to_string (config.max_sessions) + " sessions)");
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  GPtr<CairnRecordingEntry> entry = lookup (t);
  if (!t.floor && !entry) {
    log_line ("refused client=" + peer + " recording=" + t.label () + ": " +
        error_text (GST_RTSP_STS_NOT_FOUND));
    return GST_RTSP_STS_NOT_FOUND;
  }
  if (describe) {
    Probe probe = probe_file (first_block_file (t, entry.get ()));
    if (!probe.error.empty ()) {
      log_line ("refused client=" + peer + " recording=" + t.label () +
          ": first block unreadable: " + probe.error);
      return GST_RTSP_STS_INTERNAL_SERVER_ERROR;
    }
    for (size_t i = 0; i < probe.types.size (); i++)
      if (!payloader_for (probe.types[i])) {
        log_line ("refused client=" + peer + " recording=" + t.label () + ": " +
            error_text (GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE) + " (track " +
            std::to_string (i) + " is " + probe.caps[i] +
            ", which has no RTP payloader)");
        return GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE;
      }
    std::lock_guard<std::mutex> g (d->lock);
    d->described = t.mount;
  }
  ensure_mounted (client, t);
  return GST_RTSP_STS_OK;
}

/* UTC of a clock range end in ns since the epoch, or -1. */
gint64 utc_ns (const GstRTSPTime &t, const GstRTSPTime2 &t2)
{
  if (t.type != GST_RTSP_TIME_UTC)
    return -1;
  GDateTime *day = g_date_time_new_utc ((gint) t2.year, (gint) t2.month,
      (gint) t2.day, 0, 0, 0);
  if (!day)
    return -1;
  gint64 ns = g_date_time_to_unix (day) * GST_SECOND + (gint64) (t.seconds * GST_SECOND);
  g_date_time_unref (day);
  return ns;
}

std::string format_clock (gint64 ns)
{
  GDateTime *dt = g_date_time_new_from_unix_utc (ns / GST_SECOND);
  if (!dt)
    return "";
  GStr base (g_date_time_format (dt, "%Y%m%dT%H%M%S"));
  g_date_time_unref (dt);
  char frac[16];
  g_snprintf (frac, sizeof frac, ".%03dZ", (int) ((ns % GST_SECOND) / GST_MSECOND));
  return std::string (base.get ()) + frac;
}

std::string describe_range (const GstRTSPTimeRange *range)
{
  if (!range)
    return "resume";
  GStr s (gst_rtsp_range_to_string (range));
  return s ? s.get () : "?";
}
}  // namespace

struct _VtClient {
  GstRTSPClient parent;
  ClientData *d;
};
G_DEFINE_TYPE (VtClient, vt_client, GST_TYPE_RTSP_CLIENT)

static GstRTSPStatusCode
vt_client_pre_describe (GstRTSPClient *client, GstRTSPContext *ctx)
{
  return check_target (client, ctx, true, VT_CLIENT (client)->d);
}

static GstRTSPStatusCode
vt_client_pre_setup (GstRTSPClient *client, GstRTSPContext *ctx)
{
  return check_target (client, ctx, false, VT_CLIENT (client)->d);
}

static GstRTSPStatusCode
vt_client_pre_teardown (GstRTSPClient *, GstRTSPContext *ctx)
{
  if (ctx->sessmedia)
    if (auto log = log_of (gst_rtsp_session_media_get_media (ctx->sessmedia)))
      log->end_with ("teardown");
  return GST_RTSP_STS_OK;
}

/* SETUP URLs of clients whose base URL had a query come as
 * "/disk/rec?follow=1/stream=0": the control part goes back on the path. */
static gchar *
vt_client_make_path (GstRTSPClient *, const GstRTSPUrl *uri)
{
  std::string path = uri->abspath && uri->abspath[0] ? uri->abspath : "/";
  std::string q = str_or (uri->query);
  size_t slash = q.find ('/');
  if (slash != std::string::npos)
    path += q.substr (slash);
  return g_strdup (path.c_str ());
}

static GstRTSPStatusCode
vt_client_adjust_play_mode (GstRTSPClient *, GstRTSPContext *ctx,
    GstRTSPTimeRange **range, GstSeekFlags *, gdouble *rate,
    GstClockTime *, gboolean *)
{
  wait_preroll_end (ctx->media);
  auto log = log_of (ctx->media);
  Target t;
  GPtr<CairnRecordingEntry> entry;
  gint64 start_ns = 0, len_ns = -1;
  if (parse_target (ctx->uri, true, t) != GST_RTSP_STS_OK)
    return GST_RTSP_STS_BAD_REQUEST;
  bool follow = query_follow (ctx->uri) && !t.floor;
  if (!t.floor) {   /* the floor: no index, no clock ranges */
    entry = lookup (t);
    if (!entry)
      return GST_RTSP_STS_NOT_FOUND;
    start_ns = epoch_ns (entry->start_sec, entry->start_usec);
    len_ns = epoch_ns (entry->stop_sec, entry->stop_usec) - start_ns;
  }
  GstRTSPTimeRange *r = *range;
  std::string asked = describe_range (r);
  if (*rate != 1.0) {
    char buf[32];
    g_snprintf (buf, sizeof buf, " rate %.3g", *rate);
    asked += buf;
  }
  if (r && r->unit == GST_RTSP_RANGE_CLOCK) {
    if (!entry)
      return GST_RTSP_STS_INVALID_RANGE;
    gint64 a = utc_ns (r->min, r->min2), b = utc_ns (r->max, r->max2);
    if ((r->min.type == GST_RTSP_TIME_UTC && a < 0) ||
        (r->max.type == GST_RTSP_TIME_UTC && b < 0))
      return GST_RTSP_STS_INVALID_RANGE;
    r->unit = GST_RTSP_RANGE_NPT;
    if (a >= 0) {
      r->min.type = GST_RTSP_TIME_SECONDS;
      r->min.seconds = (gdouble) (a - start_ns) / GST_SECOND;
    }
    if (b >= 0) {
      r->max.type = GST_RTSP_TIME_SECONDS;
      r->max.seconds = (gdouble) (b - start_ns) / GST_SECOND;
    }
  }
  if (r && r->unit == GST_RTSP_RANGE_NPT) {
    const double len = len_ns >= 0 ? (double) len_ns / GST_SECOND : -1;
    auto outside = [&] (const GstRTSPTime &x) {
      if (x.type != GST_RTSP_TIME_SECONDS)
        return false;
      if (x.seconds < 0)
        return true;
      return len >= 0 && !follow && x.seconds > len + 0.0005;
    };
    /* A range runs the way it plays: "npt=4-8" forwards, "npt=8-4"
     * backwards (the library swaps the ends for a negative rate). */
    const bool both = r->min.type == GST_RTSP_TIME_SECONDS &&
        r->max.type == GST_RTSP_TIME_SECONDS;
    const bool wrong_way = both && (*rate > 0 ? r->max.seconds < r->min.seconds :
        r->max.seconds > r->min.seconds);
    if (outside (r->min) || outside (r->max) || wrong_way ||
        (!follow && len >= 0 && r->min.type == GST_RTSP_TIME_SECONDS &&
            r->min.seconds >= len && *rate > 0)) {
      if (log)
        log->add_range (asked + " (refused: 457)");
      log_line ("refused client=" + peer_of (ctx->client) + " range " + asked +
          ": " + error_text (GST_RTSP_STS_INVALID_RANGE));
      return GST_RTSP_STS_INVALID_RANGE;
    }
  } else if (r && r->unit != GST_RTSP_RANGE_NPT) {
    return GST_RTSP_STS_INVALID_RANGE;   /* SMPTE: recordings have no frame time */
  }
  if (log)
    log->add_range (asked);
  if (r && ctx->media && VT_IS_MEDIA (ctx->media)) {
    gint64 stop = r->max.type == GST_RTSP_TIME_SECONDS && *rate > 0 ?
        (gint64) (r->max.seconds * GST_SECOND) : -1;
    VT_MEDIA (ctx->media)->d->stop_ns.store (stop);
  }
  return GST_RTSP_STS_OK;
}

/* A clock range asked for is answered in clock time: the library writes
 * its position as if the recording began at the epoch. */
static GstRTSPStatusCode
vt_client_adjust_play_response (GstRTSPClient *, GstRTSPContext *ctx)
{
  gchar *asked = nullptr;
  if (gst_rtsp_message_get_header (ctx->request, GST_RTSP_HDR_RANGE, &asked, 0) !=
      GST_RTSP_OK || !g_str_has_prefix (asked, "clock="))
    return GST_RTSP_STS_OK;
  Target t;
  if (parse_target (ctx->uri, true, t) != GST_RTSP_STS_OK)
    return GST_RTSP_STS_OK;
  GPtr<CairnRecordingEntry> entry = lookup (t);
  if (!entry)
    return GST_RTSP_STS_OK;
  GStr npt (gst_rtsp_media_get_range_string (ctx->media, TRUE, GST_RTSP_RANGE_NPT));
  GstRTSPTimeRange *r = nullptr;
  if (!npt || gst_rtsp_range_parse (npt.get (), &r) != GST_RTSP_OK)
    return GST_RTSP_STS_OK;
  gint64 start_ns = epoch_ns (entry->start_sec, entry->start_usec);
  std::string text = "clock=";
  if (r->min.type == GST_RTSP_TIME_SECONDS)
    text += format_clock (start_ns + (gint64) (r->min.seconds * GST_SECOND));
  text += "-";
  if (r->max.type == GST_RTSP_TIME_SECONDS)
    text += format_clock (start_ns + (gint64) (r->max.seconds * GST_SECOND));
  gst_rtsp_range_free (r);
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
  cc->make_path_from_uri = vt_client_make_path;
  cc->adjust_play_mode = vt_client_adjust_play_mode;
  cc->adjust_play_response = vt_client_adjust_play_response;
}

/* ------------------------------------------------------------------ */
/* Authentication: loopback only, or a valid user for every request     */

G_BEGIN_DECLS
#define VT_TYPE_AUTH (vt_auth_get_type ())
G_DECLARE_FINAL_TYPE (VtAuth, vt_auth, VT, AUTH, GstRTSPAuth)
G_END_DECLS

struct _VtAuth {
  GstRTSPAuth parent;
  gboolean users;
};
G_DEFINE_TYPE (VtAuth, vt_auth, GST_TYPE_RTSP_AUTH)

static bool
is_loopback (GstRTSPConnection *conn)
{
  GSocket *sock = conn ? gst_rtsp_connection_get_read_socket (conn) : nullptr;
  if (!sock)
    return false;
  GPtr<GSocketAddress> addr (g_socket_get_remote_address (sock, nullptr));
  if (!addr || !G_IS_INET_SOCKET_ADDRESS (addr.get ()))
    return false;
  GInetAddress *ia = g_inet_socket_address_get_address (G_INET_SOCKET_ADDRESS (addr.get ()));
  return g_inet_address_get_is_loopback (ia);
}

static gboolean
vt_auth_check (GstRTSPAuth *auth, GstRTSPContext *ctx, const gchar *check)
{
  VtAuth *self = VT_AUTH (auth);
  GstRTSPAuthClass *parent = GST_RTSP_AUTH_CLASS (vt_auth_parent_class);
  if (g_str_equal (check, GST_RTSP_AUTH_CHECK_CONNECT)) {
    if (!self->users && !is_loopback (ctx->conn)) {
      log_line (std::string ("refused connection from ") +
          str_or (gst_rtsp_connection_get_ip (ctx->conn), "?") +
          ": only loopback clients without --users");
      return FALSE;
    }
    return parent->check (auth, ctx, check);
  }
  if (g_str_equal (check, GST_RTSP_AUTH_CHECK_URL) && self->users) {
    /* The library authenticates only when a factory is looked up, after
     * the path checks; every request is authenticated here first, so that
     * nobody learns which recordings exist without a login.  The
     * client-settings check authenticates (and answers 401 with the
     * challenge when that fails); its own verdict is not used. */
    if (!ctx->token)
      parent->check (auth, ctx, GST_RTSP_AUTH_CHECK_TRANSPORT_CLIENT_SETTINGS);
    if (!ctx->token) {
      log_line ("refused client=" + peer_of (ctx->client) + " path=" +
          (ctx->uri ? str_or (ctx->uri->abspath) : "") + ": 401 Unauthorized");
      return FALSE;
    }
    return TRUE;
  }
  return parent->check (auth, ctx, check);
}

static void vt_auth_init (VtAuth *) {}
static void vt_auth_class_init (VtAuthClass *klass)
{
  GST_RTSP_AUTH_CLASS (klass)->check = vt_auth_check;
}

/* ------------------------------------------------------------------ */
/* The server                                                          */

G_BEGIN_DECLS
#define VT_TYPE_SERVER (vt_server_get_type ())
G_DECLARE_FINAL_TYPE (VtServer, vt_server, VT, SERVER, GstRTSPServer)
G_END_DECLS

struct _VtServer {
  GstRTSPServer parent;
};
G_DEFINE_TYPE (VtServer, vt_server, GST_TYPE_RTSP_SERVER)

static void
on_client_closed (GstRTSPClient *client, gpointer)
{
  ClientData *d = VT_CLIENT (client)->d;
  std::lock_guard<std::mutex> g (d->lock);
  for (auto &w : d->logs)
    if (auto log = w.lock ())
      log->end_with ("connection closed");
}

/* Sessions this client's requests made, for the end reason at close. */
static void
on_setup (GstRTSPClient *client, GstRTSPContext *ctx, gpointer)
{
  auto log = log_of (ctx->media);
  if (!log)
    return;
  ClientData *d = VT_CLIENT (client)->d;
  std::lock_guard<std::mutex> g (d->lock);
  d->logs.push_back (log);
}

/* Replies and RTP go out at once on a TCP connection: without
 * TCP_NODELAY the first interleaved packet after PLAY waits for the
 * client's delayed acknowledgement of the reply (about 40 ms). */
static void
on_client_connected (GstRTSPServer *, GstRTSPClient *client, gpointer)
{
  GstRTSPConnection *conn = gst_rtsp_client_get_connection (client);
  GSocket *sock = conn ? gst_rtsp_connection_get_write_socket (conn) : nullptr;
  if (sock && g_socket_get_family (sock) != G_SOCKET_FAMILY_UNIX)
    g_socket_set_option (sock, IPPROTO_TCP, TCP_NODELAY, 1, nullptr);
}

/* The library's client setup, with our client class. */
static GstRTSPClient *
vt_server_create_client (GstRTSPServer *server)
{
  GstRTSPClient *client = GST_RTSP_CLIENT (g_object_new (VT_TYPE_CLIENT, nullptr));
  GPtr<GstRTSPSessionPool> pool (gst_rtsp_server_get_session_pool (server));
  GPtr<GstRTSPMountPoints> mounts (gst_rtsp_server_get_mount_points (server));
  GPtr<GstRTSPAuth> auth (gst_rtsp_server_get_auth (server));
  GPtr<GstRTSPThreadPool> threads (gst_rtsp_server_get_thread_pool (server));
  gst_rtsp_client_set_session_pool (client, pool.get ());
  gst_rtsp_client_set_mount_points (client, mounts.get ());
  gst_rtsp_client_set_content_length_limit (client,
      gst_rtsp_server_get_content_length_limit (server));
  gst_rtsp_client_set_auth (client, auth.get ());
  gst_rtsp_client_set_thread_pool (client, threads.get ());
  g_signal_connect (client, "closed", G_CALLBACK (on_client_closed), nullptr);
  g_signal_connect (client, "setup-request", G_CALLBACK (on_setup), nullptr);
  return client;
}

static void vt_server_init (VtServer *) {}
static void vt_server_class_init (VtServerClass *klass)
{
  GST_RTSP_SERVER_CLASS (klass)->create_client = vt_server_create_client;
}

namespace {

/* A session that times out (the client vanished without closing its
 * connection) ends with that reason. */
GstRTSPFilterResult
mark_timeout (GstRTSPSession *, GstRTSPSessionMedia *sm, gpointer)
{
  if (auto log = log_of (gst_rtsp_session_media_get_media (sm)))
    log->end_with ("session timeout");
  return GST_RTSP_FILTER_KEEP;
}

gboolean
cleanup_sessions (gpointer data)
{
  gst_rtsp_session_pool_cleanup (GST_RTSP_SESSION_POOL (data));
  return G_SOURCE_CONTINUE;
}

/* Reads an htdigest file (user:realm:MD5(user:realm:password) a line):
 * only hashes are stored, never passwords.  Every line must carry this
 * server's realm, or its hash could never match. */
bool check_users_file (const std::string &path, std::string &error)
{
  gchar *contents = nullptr;
  GError *err = nullptr;
  if (!g_file_get_contents (path.c_str (), &contents, nullptr, &err)) {
    error = err->message;
    g_error_free (err);
    return false;
  }
  GStr own (contents);
  gchar **lines = g_strsplit (contents, "\n", -1);
  int users = 0;
  bool ok = true;
  for (gchar **l = lines; *l && ok; l++) {
    if (!**l)
      continue;
    gchar **f = g_strsplit (*l, ":", -1);
    if (g_strv_length (f) != 3 || !*f[0] || strlen (f[2]) != 32 ||
        g_strcmp0 (f[1], REALM) != 0) {
      error = "each line must be user:" + std::string (REALM) +
          ":MD5(user:" + REALM + ":password) (htdigest format)";
      ok = false;
    }
    for (const char *c = f[2] ? f[2] : ""; ok && *c; c++)
      if (!g_ascii_isxdigit (*c)) {
        error = "the hash is not hexadecimal";
        ok = false;
      }
    users++;
    g_strfreev (f);
  }
  g_strfreev (lines);
  if (ok && users == 0) {
    error = "no users";
    ok = false;
  }
  return ok;
}

GMainLoop *main_loop;

gboolean on_signal (gpointer)
{
  g_main_loop_quit (main_loop);
  return G_SOURCE_REMOVE;
}

}  // namespace

int
main (int argc, char **argv)
{
  gchar *address = nullptr, *root = nullptr, *users = nullptr, *floor_file = nullptr;
  gint port = config.port, max_sessions = config.max_sessions;
  GOptionEntry entries[] = {
    {"address", 0, 0, G_OPTION_ARG_STRING, &address,
        "Address to listen on (default 127.0.0.1)", "ADDR"},
    {"port", 0, 0, G_OPTION_ARG_INT, &port,
        "Port to listen on (default 8554; 0 picks a free one)", "PORT"},
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &root,
        "Root directory of the recordings (default: $CAIRN_ROOT)", "DIR"},
    {"users", 0, 0, G_OPTION_ARG_FILENAME, &users,
        "Require RTSP digest authentication; FILE holds user:vantrel:HASH "
        "lines (htdigest format, HASH = MD5 of user:vantrel:password)", "FILE"},
    {"max-sessions", 0, 0, G_OPTION_ARG_INT, &max_sessions,
        "Most sessions (pipelines) at once; more get 503 (default 64)", "N"},
    {"floor-file", 0, 0, G_OPTION_ARG_FILENAME, &floor_file,
        "Benchmark floor: also serve this one Matroska file at /floor, through "
        "filesrc ! matroskademux instead of the element (a recording named "
        "floor is then reachable as /DISK/floor only)", "FILE"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
  };
  GOptionContext *octx = g_option_context_new ("- stored recordings over RTSP");
  g_option_context_set_summary (octx,
      "Serves rtsp://HOST:PORT/DISK/RECORDING and rtsp://HOST:PORT/RECORDING\n"
      "(add ?follow=1 for a recording still being made). Without --users only\n"
      "clients on loopback are served. One line on stdout per session.\n"
      "With --floor-file, rtsp://HOST:PORT/floor serves that one file through\n"
      "filesrc ! matroskademux, as the floor of a benchmark.\n\n"
      "Exit codes: 0 stopped by a signal, 2 usage, 3 cannot listen.");
  g_option_context_add_main_entries (octx, entries, nullptr);
  g_option_context_add_group (octx, gst_init_get_option_group ());
  GError *err = nullptr;
  if (!g_option_context_parse (octx, &argc, &argv, &err)) {
    fprintf (stderr, "vantrel-serve: %s\n", err->message);
    return 2;
  }
  g_option_context_free (octx);
  if (address) config.address = address;
  if (root) config.root = root;
  if (users) config.users = users;
  if (floor_file) config.floor_file = floor_file;
  config.port = port;
  config.max_sessions = max_sessions;
  g_free (address); g_free (root); g_free (users); g_free (floor_file);
  if (config.port < 0 || config.port > 65535 || config.max_sessions < 1) {
    fprintf (stderr, "vantrel-serve: --port must be 0-65535, --max-sessions >= 1\n");
    return 2;
  }
  if (!config.floor_file.empty () &&
      !g_file_test (config.floor_file.c_str (), G_FILE_TEST_IS_REGULAR)) {
    fprintf (stderr, "vantrel-serve: --floor-file %s: not a file\n",
        config.floor_file.c_str ());
    return 2;
  }
  if (!config.root.empty ())
    g_setenv ("CAIRN_ROOT", config.root.c_str (), TRUE);

  GstRTSPServer *server = GST_RTSP_SERVER (g_object_new (VT_TYPE_SERVER, nullptr));
  g_signal_connect (server, "client-connected", G_CALLBACK (on_client_connected),
      nullptr);
  gst_rtsp_server_set_address (server, config.address.c_str ());
  gst_rtsp_server_set_service (server, std::to_string (config.port).c_str ());

  VtAuth *auth = VT_AUTH (g_object_new (VT_TYPE_AUTH, nullptr));
  GstRTSPToken *token = gst_rtsp_token_new (GST_RTSP_TOKEN_MEDIA_FACTORY_ROLE,
      G_TYPE_STRING, ROLE, nullptr);
  if (!config.users.empty ()) {
    std::string why;
    if (!check_users_file (config.users, why)) {
      fprintf (stderr, "vantrel-serve: --users %s: %s\n", config.users.c_str (), why.c_str ());
      return 2;
    }
    auth->users = TRUE;
    gst_rtsp_auth_set_realm (GST_RTSP_AUTH (auth), REALM);
    gst_rtsp_auth_set_supported_methods (GST_RTSP_AUTH (auth), GST_RTSP_AUTH_DIGEST);
    if (!gst_rtsp_auth_parse_htdigest (GST_RTSP_AUTH (auth), config.users.c_str (), token)) {
      fprintf (stderr, "vantrel-serve: --users %s: cannot be read\n", config.users.c_str ());
      return 2;
    }
  } else {
    gst_rtsp_auth_set_default_token (GST_RTSP_AUTH (auth), token);
  }
  gst_rtsp_token_unref (token);
  gst_rtsp_server_set_auth (server, GST_RTSP_AUTH (auth));
  g_object_unref (auth);

  /* Requests of one client wait in PLAY for the seek's preroll: give every
   * session a thread so that one client never holds up another. */
  GPtr<GstRTSPThreadPool> pool (gst_rtsp_server_get_thread_pool (server));
  gst_rtsp_thread_pool_set_max_threads (pool.get (), config.max_sessions + 4);

  GPtr<GstRTSPSessionPool> sessions (gst_rtsp_server_get_session_pool (server));
  g_signal_connect (sessions.get (), "session-removed", G_CALLBACK (+[] (
          GstRTSPSessionPool *, GstRTSPSession *s, gpointer) {
        gst_rtsp_session_filter (s, mark_timeout, nullptr);
      }), nullptr);
  g_timeout_add_seconds (2, cleanup_sessions, sessions.get ());

  main_loop = g_main_loop_new (nullptr, FALSE);
  if (gst_rtsp_server_attach (server, nullptr) == 0) {
    fprintf (stderr, "vantrel-serve: cannot listen on %s:%d\n",
        config.address.c_str (), config.port);
    return 3;
  }
  log_line ("listening on rtsp://" + config.address + ":" +
      std::to_string (gst_rtsp_server_get_bound_port (server)) + "/");
  g_unix_signal_add (SIGINT, on_signal, nullptr);
  g_unix_signal_add (SIGTERM, on_signal, nullptr);
  g_main_loop_run (main_loop);
  g_main_loop_unref (main_loop);
  g_object_unref (server);
  return 0;
}
