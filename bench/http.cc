/* vantrel-bench-http: the element on blocks served over HTTP, against its
 * floor in the same run, souphttpsrc ! matroskademux on one block of the
 * same server.  A program, not a test: it checks no timing.
 *
 *   GST_PLUGIN_PATH=build/src build/bench/vantrel-bench-http [RUNS] [SEEKS]
 *
 * It makes a recording of 10 blocks of 2 s (x264enc with B frames and
 * Opus, as cameras write them) in a temporary directory, indexes it with
 * http://127.0.0.1:PORT/ URIs and serves the block files from a libsoup
 * server with Range on a thread of its own, then prints medians:
 *  - preroll: NULL to PAUSED of "vantrel recording-id=..." with a syncing
 *    fakesink per pad, against "souphttpsrc ! matroskademux" on block 0;
 *  - seek: a flushing accurate seek in PAUSED into another block (a target
 *    in block k+5, modulo 10), until PAUSED again, against an accurate seek
 *    inside block 0 of the bare chain (which seeks with the cues, one
 *    ranged request);
 *  - the ranged requests per seek of each;
 * and beside them the element on the same files by file:// URIs. */
#include <gst/gst.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "cairn.h"

namespace {

constexpr int kBlocks = 10;
constexpr double kBlockSeconds = 2.0;

GstClockTime now () { return (GstClockTime) g_get_monotonic_time () * 1000; }

double median (std::vector<double> v)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  size_t n = v.size ();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/* Serves the files of one directory with Range, counting ranged requests. */
class Server {
public:
  explicit Server (std::string dir) : dir_ (std::move (dir))
  {
    std::mutex m;
    std::condition_variable c;
    bool ready = false;
    thread_ = std::thread ([&] {
      context_ = g_main_context_new ();
      g_main_context_push_thread_default (context_);
      loop_ = g_main_loop_new (context_, FALSE);
      SoupServer *server = soup_server_new (nullptr, nullptr);
      soup_server_add_handler (server, nullptr, on_request, this, nullptr);
      if (soup_server_listen_local (server, 0, SOUP_SERVER_LISTEN_IPV4_ONLY,
              nullptr)) {
        GSList *uris = soup_server_get_uris (server);
        if (uris)
          port_ = g_uri_get_port ((GUri *) uris->data);
        g_slist_free_full (uris, (GDestroyNotify) g_uri_unref);
      }
      {
        std::lock_guard<std::mutex> lock (m);
        ready = true;
      }
      c.notify_all ();
      g_main_loop_run (loop_);
      soup_server_disconnect (server);
      g_object_unref (server);
      g_main_loop_unref (loop_);
      g_main_context_pop_thread_default (context_);
      g_main_context_unref (context_);
    });
    std::unique_lock<std::mutex> lock (m);
    c.wait_for (lock, std::chrono::seconds (10), [&] { return ready; });
  }
  ~Server ()
  {
    g_main_context_invoke (context_, +[] (gpointer l) -> gboolean {
          g_main_loop_quit ((GMainLoop *) l);
          return G_SOURCE_REMOVE;
        }, loop_);
    thread_.join ();
  }
  std::string uri (const std::string &name) const
  {
    return "http://127.0.0.1:" + std::to_string (port_) + "/" + name;
  }
  bool ok () const { return port_ != 0; }
  std::atomic<int> ranged { 0 };

private:
  static void on_request (SoupServer *, SoupServerMessage *msg,
      const char *path, GHashTable *, gpointer data)
  {
    auto *self = static_cast<Server *> (data);
    gchar *contents = nullptr;
    gsize length = 0;
    if (strchr (path + 1, '/') || !g_file_get_contents ((self->dir_ + path).c_str (),
            &contents, &length, nullptr)) {
      soup_server_message_set_status (msg, SOUP_STATUS_NOT_FOUND, nullptr);
      return;
    }
    SoupMessageHeaders *req = soup_server_message_get_request_headers (msg);
    SoupRange *ranges = nullptr;
    int n = 0;
    if (soup_message_headers_get_ranges (req, length, &ranges, &n) && n == 1) {
      self->ranged++;
      goffset start = ranges[0].start, end = ranges[0].end;
      soup_message_headers_free_ranges (req, ranges);
      end = std::min<goffset> (end, (goffset) length - 1);   /* cut to the file */
      soup_message_headers_set_content_range (
          soup_server_message_get_response_headers (msg), start, end, length);
      soup_server_message_set_response (msg, "video/x-matroska",
          SOUP_MEMORY_COPY, contents + start, end - start + 1);
      soup_server_message_set_status (msg, SOUP_STATUS_PARTIAL_CONTENT, nullptr);
      g_free (contents);
      return;
    }
    soup_message_headers_replace (soup_server_message_get_response_headers (msg),
        "Accept-Ranges", "bytes");
    soup_server_message_set_response (msg, "video/x-matroska",
        SOUP_MEMORY_TAKE, contents, length);
    soup_server_message_set_status (msg, SOUP_STATUS_OK, nullptr);
  }
  std::string dir_;
  std::thread thread_;
  GMainContext *context_ = nullptr;
  GMainLoop *loop_ = nullptr;
  guint port_ = 0;
};

bool run_to_eos (const std::string &desc)
{
  GstElement *p = gst_parse_launch (desc.c_str (), nullptr);
  if (!p)
    return false;
  gst_element_set_state (p, GST_STATE_PLAYING);
  GstMessage *m = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (p),
      120 * GST_SECOND, (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS;
  if (m)
    gst_message_unref (m);
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (p);
  return ok;
}

/* Each track to a syncing fakesink through a queue, as an application
 * links them; the sinks are there from the start, so PAUSED waits for
 * them to preroll. */
GstElement *player (bool element, const std::string &what)
{
  std::string sinks = " ! queue ! fakesink sync=true ";
  std::string desc = element ?
      "vantrel recording-id=" + what + " name=d d.media_00" + sinks +
      "d.media_01" + sinks :
      "souphttpsrc location=" + what + " ! matroskademux name=d d.video_0" +
      sinks + "d.audio_0" + sinks;
  return gst_parse_launch (desc.c_str (), nullptr);
}

bool wait_paused (GstElement *p)
{
  return gst_element_get_state (p, nullptr, nullptr, 20 * GST_SECOND) ==
      GST_STATE_CHANGE_SUCCESS;
}

}  // namespace

int main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  int runs = argc > 1 ? atoi (argv[1]) : 10;
  int seeks = argc > 2 ? atoi (argv[2]) : 40;
  if (!gst_element_factory_find ("vantrel")) {
    fprintf (stderr, "no vantrel element: set GST_PLUGIN_PATH=build/src\n");
    return 1;
  }
  gchar *dir = g_dir_make_tmp ("vantrel-bench-http-XXXXXX", nullptr);
  std::string root = std::string (dir) + "/root", files = std::string (dir) + "/files";
  g_mkdir_with_parents (root.c_str (), 0755);
  g_mkdir_with_parents (files.c_str (), 0755);
  g_setenv ("CAIRN_ROOT", root.c_str (), TRUE);

  int frames = (int) (kBlockSeconds * 30);
  int audio = (int) (kBlockSeconds * 50);
  for (int k = 0; k < kBlocks; k++) {
    std::string desc = "videotestsrc num-buffers=" + std::to_string (frames) +
        " pattern=snow ! video/x-raw,format=I420,width=320,height=240,framerate=30/1"
        " ! x264enc speed-preset=ultrafast key-int-max=30 bframes=2 b-adapt=false"
        " ! h264parse ! mux. audiotestsrc samplesperbuffer=960 num-buffers=" +
        std::to_string (audio) + " ! audio/x-raw,rate=48000,channels=1 ! opusenc"
        " ! mux. matroskamux name=mux ! filesink location=" + files + "/b" +
        std::to_string (k) + ".mkv";
    if (!run_to_eos (desc)) {
      fprintf (stderr, "could not make block %d\n", k);
      return 1;
    }
  }
  Server server (files);
  if (!server.ok ()) {
    fprintf (stderr, "could not listen\n");
    return 1;
  }
  const gint64 origin = G_GINT64_CONSTANT (1300000000) * GST_SECOND;
  CairnTime start = cairn_time_from_unix_ns (origin);
  /* "web": the blocks by http:// URIs; "local": the same files by file://
   * URIs (read by filesrc), the element's own cost without HTTP. */
  for (const char *rec : { "web", "local" }) {
    CairnRecordingWriter *w = cairn_recording_writer_new ("d1", rec, &start,
        nullptr);
    for (int k = 0; w && k < kBlocks; k++) {
      CairnTime a = cairn_time_from_unix_ns (origin + (gint64) (k * kBlockSeconds * GST_SECOND));
      CairnTime b = cairn_time_from_unix_ns (origin + (gint64) ((k + 1) * kBlockSeconds * GST_SECOND));
      std::string name = "b" + std::to_string (k);
      gchar *file_uri = g_filename_to_uri ((files + "/" + name).c_str (),
          nullptr, nullptr);
      cairn_recording_writer_add_block (w, std::to_string (k).c_str (), &a, &b,
          rec[0] == 'w' ? server.uri (name).c_str () : file_uri, nullptr);
      g_free (file_uri);
    }
    if (!w) {
      fprintf (stderr, "could not index the recording\n");
      return 1;
    }
    cairn_recording_writer_stop (w, nullptr, nullptr);
    cairn_recording_writer_free (w);
  }

  const std::string one = server.uri ("b0.mkv");
  std::vector<double> preroll[3], seek[3];
  double requests[3] = { 0, 0, 0 };
  for (int r = 0; r < runs; r++) {
    for (int which = 0; which < 3; which++) {
      bool element = which != 1;
      GstElement *p = player (element, which == 0 ? "web" : which == 2 ?
          "local" : one);
      GstClockTime t0 = now ();
      gst_element_set_state (p, GST_STATE_PAUSED);
      if (!wait_paused (p)) {
        fprintf (stderr, "%s did not preroll\n", element ? "vantrel" : "souphttpsrc");
        return 1;
      }
      preroll[which].push_back ((double) (now () - t0) / 1e6);
      if (r == 0) {
        int before = server.ranged.load ();
        for (int s = 0; s < seeks; s++) {
          /* The element: into the block five on; the floor: inside its
           * one block, alternating halves. */
          double target = element ?
              ((s * 5 + 5) % kBlocks) * kBlockSeconds + 0.77 :
              (s % 2 ? 0.3 : 1.3) + 0.01 * (s % 7);
          GstClockTime t1 = now ();
          if (!gst_element_seek (p, 1.0, GST_FORMAT_TIME, (GstSeekFlags)
                  (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
                  GST_SEEK_TYPE_SET, (gint64) (target * GST_SECOND),
                  GST_SEEK_TYPE_NONE, -1) || !wait_paused (p)) {
            fprintf (stderr, "%s: seek to %.2f failed\n",
                element ? "vantrel" : "souphttpsrc", target);
            return 1;
          }
          seek[which].push_back ((double) (now () - t1) / 1e6);
        }
        requests[which] = (double) (server.ranged.load () - before) / seeks;
      }
      gst_element_set_state (p, GST_STATE_NULL);
      gst_object_unref (p);
    }
  }
  double pe = median (preroll[0]), pb = median (preroll[1]), pl = median (preroll[2]);
  double se = median (seek[0]), sb = median (seek[1]), sl = median (seek[2]);
  printf ("| measure (median) | vantrel, HTTP blocks | souphttpsrc ! matroskademux, one block | ratio | vantrel, the blocks by file:// | HTTP / file:// |\n");
  printf ("|---|---|---|---|---|---|\n");
  printf ("| preroll (%d runs) | %.2f ms | %.2f ms | %.2f | %.2f ms | %.2f |\n", runs,
      pe, pb, pe / pb, pl, pe / pl);
  printf ("| accurate seek in PAUSED (%d seeks) | %.2f ms (into another block) | %.2f ms (inside the block) | %.2f | %.2f ms | %.2f |\n",
      seeks, se, sb, se / sb, sl, se / sl);
  printf ("| ranged requests per seek | %.1f | %.1f | | | |\n", requests[0], requests[1]);

  gchar *argv_rm[] = { (gchar *) "rm", (gchar *) "-rf", dir, nullptr };
  g_spawn_sync (nullptr, argv_rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr,
      nullptr, nullptr, nullptr, nullptr, nullptr);
  g_free (dir);
  return 0;
}
