/* For the test programs of blocks by URI: an HTTP server of the test's own
 * (libsoup's SoupServer on 127.0.0.1, with Range, and ways to make it
 * misbehave), blocks as a camera writes them, and a recording written
 * through libcairn's writer whose blocks are paths or URIs.  Each test
 * program includes this once. */
#pragma once

#include "harness.h"

#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <set>

namespace vt {
namespace {

/* An HTTP server on its own thread and main context, serving the files of
 * one directory: "GET /NAME" with Range (206) or, switched, without. */
class BlockServer {
public:
  explicit BlockServer (std::string dir) : dir_ (std::move (dir))
  {
    std::mutex m;
    std::condition_variable c;
    bool ready = false;
    thread_ = std::thread ([&] {
      context_ = g_main_context_new ();
      g_main_context_push_thread_default (context_);
      loop_ = g_main_loop_new (context_, FALSE);
      server_ = soup_server_new (nullptr, nullptr);
      soup_server_add_handler (server_, nullptr, on_request, this, nullptr);
      GError *err = nullptr;
      if (soup_server_listen_local (server_, 0, SOUP_SERVER_LISTEN_IPV4_ONLY,
              &err)) {
        GSList *uris = soup_server_get_uris (server_);
        if (uris)
          port_ = g_uri_get_port ((GUri *) uris->data);
        g_slist_free_full (uris, (GDestroyNotify) g_uri_unref);
      } else {
        ADD_FAILURE () << "cannot listen: " << err->message;
        g_error_free (err);
      }
      {
        std::lock_guard<std::mutex> lock (m);
        ready = true;
      }
      c.notify_all ();
      g_main_loop_run (loop_);
      for (GIOStream *io : held_) {
        g_io_stream_close (io, nullptr, nullptr);
        g_object_unref (io);
      }
      soup_server_disconnect (server_);
      g_object_unref (server_);
      g_main_loop_unref (loop_);
      g_main_context_pop_thread_default (context_);
      g_main_context_unref (context_);
    });
    std::unique_lock<std::mutex> lock (m);
    c.wait_for (lock, std::chrono::seconds (10), [&] { return ready; });
  }
  ~BlockServer ()
  {
    GMainContext *ctx = context_;
    GMainLoop *loop = loop_;
    g_main_context_invoke (ctx, +[] (gpointer l) -> gboolean {
          g_main_loop_quit ((GMainLoop *) l);
          return G_SOURCE_REMOVE;
        }, loop);
    thread_.join ();
  }

  /* The URI of a file served, with userinfo when given. */
  std::string uri (const std::string &name, const std::string &userinfo = "") const
  {
    return "http://" + (userinfo.empty () ? std::string () : userinfo + "@") +
        "127.0.0.1:" + std::to_string (port_) + "/" + name;
  }

  std::atomic<bool> ranges { true };       /* false: 200 with the whole file */
  std::atomic<int> ranged_requests { 0 };
  std::set<std::string> missing;           /* 404 (set before playback) */
  std::set<std::string> dropped;           /* half the body, then closed */
  std::set<std::string> silent;            /* never answered */
  std::set<std::string> stalled;           /* half the body, then nothing */

private:
  static void on_request (SoupServer *, SoupServerMessage *msg,
      const char *path, GHashTable *, gpointer data)
  {
    auto *self = static_cast<BlockServer *> (data);
    std::string name = path[0] == '/' ? path + 1 : path;
    SoupMessageHeaders *req = soup_server_message_get_request_headers (msg);
    SoupMessageHeaders *resp = soup_server_message_get_response_headers (msg);
    gchar *contents = nullptr;
    gsize length = 0;
    if (name.find ('/') != std::string::npos || self->missing.count (name) ||
        !g_file_get_contents ((self->dir_ + "/" + name).c_str (), &contents,
            &length, nullptr)) {
      soup_server_message_set_status (msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    if (self->silent.count (name)) {
      /* A server that accepts and then says nothing. */
      soup_server_message_pause (msg);
      g_free (contents);
      return;
    }
    bool stall = self->stalled.count (name) > 0;
    if (self->dropped.count (name) || stall) {
      /* The server goes away in the middle of the block: the range asked
       * for announced, what lies before the middle of the file sent, the
       * connection closed. */
      goffset start = 0, end = (goffset) length - 1;
      SoupRange *asked = nullptr;
      int count = 0;
      if (soup_message_headers_get_ranges (req, length, &asked, &count) &&
          count == 1) {
        start = asked[0].start;
        end = std::min<goffset> (asked[0].end, (goffset) length - 1);
        soup_message_headers_free_ranges (req, asked);
      }
      goffset sent = std::max<goffset> (0, std::min<goffset> (end + 1,
              (goffset) length / 2) - start);
      GIOStream *io = soup_server_message_steal_connection (msg);
      std::string head = "HTTP/1.1 206 Partial Content\r\nContent-Length: " +
          std::to_string (end - start + 1) + "\r\nContent-Range: bytes " +
          std::to_string (start) + "-" + std::to_string (end) + "/" +
          std::to_string (length) + "\r\n\r\n";
      GOutputStream *out = g_io_stream_get_output_stream (io);
      g_output_stream_write_all (out, head.data (), head.size (), nullptr,
          nullptr, nullptr);
      g_output_stream_write_all (out, contents + start, sent, nullptr, nullptr,
          nullptr);
      if (stall) {
        /* The connection stays open, silent, until the server goes. */
        self->held_.push_back (io);
      } else {
        g_io_stream_close (io, nullptr, nullptr);
        g_object_unref (io);
      }
      g_free (contents);
      return;
    }
    SoupRange *ranges = nullptr;
    int n = 0;
    if (!self->ranges.load ()) {
      /* Without this the server would answer the range itself. */
      soup_message_headers_remove (req, "Range");
    } else if (soup_message_headers_get_ranges (req, length, &ranges, &n) &&
        n == 1) {
      self->ranged_requests++;
      goffset start = ranges[0].start, end = ranges[0].end;
      soup_message_headers_free_ranges (req, ranges);
      /* A range past the end is cut to the file, as servers do. */
      end = std::min<goffset> (end, (goffset) length - 1);
      soup_message_headers_set_content_range (resp, start, end, length);
      soup_server_message_set_response (msg, "video/x-matroska",
          SOUP_MEMORY_COPY, contents + start, end - start + 1);
      soup_server_message_set_status (msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
      g_free (contents);
      return;
    }
    soup_server_message_set_response (msg, "video/x-matroska",
        SOUP_MEMORY_TAKE, contents, length);
    soup_server_message_set_status (msg, SOUP_STATUS_OK, nullptr);
  }

  std::string dir_;
  std::thread thread_;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  SoupServer *server_ = nullptr;
  guint port_ = 0;
  std::vector<GIOStream *> held_;          /* stalled connections */
};

/* A block as a camera writes it (x264enc with B frames, h264parse, Opus,
 * matroskamux) of a noisy picture, so that its frames are large: the
 * demuxer reads it in many ranges and seeks need the server's Range. */
::testing::AssertionResult make_noisy_block (const std::string &path,
    double seconds, int width)
{
  int frames = (int) (seconds * 30 + 0.5);
  long audio = (long) (seconds * 48000 / 960 + 0.5);
  std::string desc = "videotestsrc num-buffers=" + std::to_string (frames) +
      " pattern=snow ! video/x-raw,format=I420,width=" + std::to_string (width) +
      ",height=" + std::to_string (width * 3 / 4) + ",framerate=30/1 ! "
      "x264enc speed-preset=ultrafast key-int-max=15 bframes=2 b-adapt=false ! "
      "h264parse ! mux. audiotestsrc samplesperbuffer=960 num-buffers=" +
      std::to_string (audio) + " ! audio/x-raw,rate=48000,channels=1 ! "
      "opusenc ! mux. matroskamux name=mux ! filesink location=\"" + path + "\"";
  GError *err = nullptr;
  GstElement *pipeline = gst_parse_launch (desc.c_str (), &err);
  if (!pipeline) {
    ::testing::AssertionResult r = ::testing::AssertionFailure ()
        << desc << ": " << err->message;
    g_error_free (err);
    return r;
  }
  gst_element_set_state (pipeline, GST_STATE_PLAYING);
  GstMessage *msg = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (pipeline),
      scaled (60 * GST_SECOND), (GstMessageType) (GST_MESSAGE_EOS |
          GST_MESSAGE_ERROR));
  bool ok = msg && GST_MESSAGE_TYPE (msg) == GST_MESSAGE_EOS;
  if (msg)
    gst_message_unref (msg);
  gst_element_set_state (pipeline, GST_STATE_NULL);
  gst_object_unref (pipeline);
  if (!ok)
    return ::testing::AssertionFailure () << desc << ": no EOS";
  return ::testing::AssertionSuccess ();
}

/* Writes a recording through libcairn's writer: block k lasts seconds and
 * its file is prefixes[k] (a path relative to the recording directory or
 * a URI, ".mkv" appended). */
::testing::AssertionResult write_blocks (const std::string &disk,
    const std::string &rec, const std::vector<std::string> &prefixes,
    double seconds, bool stop = true, CairnRecordingWriter **keep = nullptr)
{
  const gint64 origin = G_GINT64_CONSTANT (1300000000) * GST_SECOND;
  CairnTime start = cairn_time_from_unix_ns (origin);
  GError *err = nullptr;
  CairnRecordingWriter *w = cairn_recording_writer_new (disk.c_str (),
      rec.c_str (), &start, &err);
  if (!w) {
    ::testing::AssertionResult r = ::testing::AssertionFailure ()
        << "writer: " << err->message;
    g_error_free (err);
    return r;
  }
  for (size_t k = 0; k < prefixes.size (); k++) {
    CairnTime a = cairn_time_from_unix_ns (origin + (gint64) (k * seconds * GST_SECOND));
    CairnTime b = cairn_time_from_unix_ns (origin + (gint64) ((k + 1) * seconds * GST_SECOND));
    std::string id = std::to_string (10000 + k);
    if (!cairn_recording_writer_add_block (w, id.c_str (), &a, &b,
            prefixes[k].c_str (), &err)) {
      ::testing::AssertionResult r = ::testing::AssertionFailure ()
          << "add block " << prefixes[k] << ": " << err->message;
      g_error_free (err);
      cairn_recording_writer_free (w);
      return r;
    }
  }
  if (stop)
    cairn_recording_writer_stop (w, nullptr, nullptr);
  if (keep)
    *keep = w;
  else
    cairn_recording_writer_free (w);
  return ::testing::AssertionSuccess ();
}

}  // namespace
}  // namespace vt
