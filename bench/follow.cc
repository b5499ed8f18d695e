/* vantrel-bench-follow: follow latency of the element on a catalog
 * (PostgreSQL, told through LISTEN/NOTIFY) against the same on a directory
 * root (SQLite), in one run.  A program, not a test: it checks no timing.
 *
 *   GST_PLUGIN_PATH=build/src build/bench/vantrel-bench-follow [APPENDS]
 *
 * It starts a throwaway cluster of its own (scripts/pg-cluster.sh, or
 * $CAIRN_PG_CLUSTER), makes one block of 0.5 s (x264enc, 15 frames) and
 * copies it as the blocks of one recording per root.  An element follows
 * each recording ("vantrel follow=true ! fakesink sync=false", so that it
 * has played every block indexed and waits for the next); then, APPENDS
 * times (default 40), the writer appends a block and the time from the
 * call to the first buffer of that block at the sink is taken.  Prints the
 * median and the 90th percentile of both and their ratio. */
#include <gst/gst.h>

#include <glib/gstdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "cairn.h"

namespace {

constexpr double kBlockSeconds = 0.5;
constexpr int kFrames = 15;
const gint64 kOrigin = G_GINT64_CONSTANT (1300000000) * GST_SECOND;

double percentile (std::vector<double> v, double p)
{
  if (v.empty ())
    return 0;
  std::sort (v.begin (), v.end ());
  return v[std::min (v.size () - 1, (size_t) (p * (double) v.size ()))];
}

/* Runs the cluster script; its stdout, or "" on failure. */
std::string cluster (const std::string &script, std::vector<std::string> args)
{
  args.insert (args.begin (), script);
  std::vector<char *> argv;
  for (std::string &a : args)
    argv.push_back (&a[0]);
  argv.push_back (nullptr);
  char *out = nullptr;
  int status = -1;
  GError *err = nullptr;
  if (!g_spawn_sync (nullptr, argv.data (), nullptr, G_SPAWN_DEFAULT, nullptr,
          nullptr, &out, nullptr, &status, &err) ||
      !g_spawn_check_wait_status (status, nullptr)) {
    fprintf (stderr, "%s %s failed%s%s\n", script.c_str (), args[1].c_str (),
        err ? ": " : "", err ? err->message : "");
    g_clear_error (&err);
    g_free (out);
    return "";
  }
  std::string r = out ? g_strstrip (out) : "";
  g_free (out);
  return r;
}

bool make_block (const std::string &path)
{
  std::string desc = "videotestsrc num-buffers=" + std::to_string (kFrames) +
      " ! video/x-raw,format=I420,width=160,height=120,framerate=30/1 ! "
      "x264enc speed-preset=ultrafast key-int-max=15 ! h264parse ! "
      "matroskamux ! filesink location=\"" + path + "\"";
  GstElement *p = gst_parse_launch (desc.c_str (), nullptr);
  if (!p)
    return false;
  gst_element_set_state (p, GST_STATE_PLAYING);
  GstMessage *m = gst_bus_timed_pop_filtered (GST_ELEMENT_BUS (p), 30 * GST_SECOND,
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS;
  if (m)
    gst_message_unref (m);
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (p);
  return ok;
}

struct Sink {
  std::atomic<int> buffers { 0 };
  std::atomic<int> watched { -1 };      /* the buffer (by count) to time */
  std::atomic<gint64> watched_us { 0 }; /* when it came */
};

void on_handoff (GstElement *, GstBuffer *, GstPad *, gpointer data)
{
  auto *s = static_cast<Sink *> (data);
  gint64 t = g_get_monotonic_time ();
  if (s->buffers.load () == s->watched.load ())
    s->watched_us = t;
  s->buffers++;
}

bool wait_for (const std::atomic<int> &n, int at_least, gint64 bound_us)
{
  gint64 deadline = g_get_monotonic_time () + bound_us;
  while (n.load () < at_least) {
    if (g_get_monotonic_time () > deadline)
      return false;
    g_usleep (100);
  }
  return true;
}

/* Follow latency on the root now in CAIRN_ROOT: the milliseconds from each
 * append to the first buffer of its block. */
bool follow_latency (const std::string &dir, const char *rec, int appends,
    std::vector<double> *ms)
{
  std::string recdir = dir + "/bench/" + rec + "/blocks";
  g_mkdir_with_parents (recdir.c_str (), 0755);
  gchar *data = nullptr;
  gsize len = 0;
  if (!g_file_get_contents ((dir + "/block.mkv").c_str (), &data, &len, nullptr))
    return false;
  for (int k = 0; k <= appends; k++)
    g_file_set_contents ((recdir + "/b" + std::to_string (k) + ".mkv").c_str (),
        data, len, nullptr);
  g_free (data);

  GError *err = nullptr;
  CairnTime start = cairn_time_from_unix_ns (kOrigin);
  CairnRecordingWriter *w = cairn_recording_writer_new ("bench", rec, &start, &err);
  if (!w) {
    fprintf (stderr, "writer: %s\n", err->message);
    g_error_free (err);
    return false;
  }
  auto append = [&] (int k) {
    CairnTime a = cairn_time_from_unix_ns (kOrigin + (gint64) (k * kBlockSeconds * GST_SECOND));
    CairnTime b = cairn_time_from_unix_ns (kOrigin + (gint64) ((k + 1) * kBlockSeconds * GST_SECOND));
    std::string id = std::to_string (10000 + k);
    std::string prefix = "blocks/b" + std::to_string (k);
    GError *e = nullptr;
    bool ok = cairn_recording_writer_add_block (w, id.c_str (), &a, &b,
        prefix.c_str (), &e);
    if (!ok) {
      fprintf (stderr, "append %d: %s\n", k, e ? e->message : "");
      g_clear_error (&e);
    }
    return ok;
  };
  bool ok = append (0);
  std::string desc = std::string ("vantrel name=v recording-id=") + rec +
      " follow=true v. ! fakesink name=s sync=false signal-handoffs=true";
  GstElement *p = ok ? gst_parse_launch (desc.c_str (), nullptr) : nullptr;
  Sink sink;
  if (p) {
    GstElement *s = gst_bin_get_by_name (GST_BIN (p), "s");
    g_signal_connect (s, "handoff", G_CALLBACK (on_handoff), &sink);
    gst_object_unref (s);
    gst_element_set_state (p, GST_STATE_PLAYING);
    ok = wait_for (sink.buffers, kFrames, 10 * G_USEC_PER_SEC);
    if (!ok)
      fprintf (stderr, "%s: block 0 did not play\n", rec);
  }
  for (int k = 1; ok && k <= appends; k++) {
    /* Every block so far played, and the element waiting for the next. */
    g_usleep (20 * 1000 + g_random_int_range (0, 20 * 1000));
    int before = sink.buffers.load ();
    sink.watched = before;
    gint64 t0 = g_get_monotonic_time ();
    if (!(ok = append (k)))
      break;
    if (!(ok = wait_for (sink.buffers, before + 1, 10 * G_USEC_PER_SEC))) {
      fprintf (stderr, "%s: block %d did not come\n", rec, k);
      break;
    }
    ms->push_back ((double) (sink.watched_us.load () - t0) / 1000.0);
    ok = wait_for (sink.buffers, kFrames * (k + 1), 10 * G_USEC_PER_SEC);
  }
  cairn_recording_writer_stop (w, nullptr, nullptr);
  cairn_recording_writer_free (w);
  if (p) {
    gst_element_set_state (p, GST_STATE_NULL);
    gst_object_unref (p);
  }
  return ok;
}

}  // namespace

int main (int argc, char **argv)
{
  gst_init (&argc, &argv);
  int appends = argc > 1 ? atoi (argv[1]) : 40;
  if (appends < 1)
    appends = 1;
  GstElementFactory *f = gst_element_factory_find ("vantrel");
  if (!f) {
    fprintf (stderr, "no vantrel element: set GST_PLUGIN_PATH=build/src\n");
    return 1;
  }
  gst_object_unref (f);
  const char *env = g_getenv ("CAIRN_PG_CLUSTER");
  std::string script = env ? env : PG_CLUSTER_SCRIPT;

  gchar *tmp = g_dir_make_tmp ("vtfollow-XXXXXX", nullptr);
  if (!tmp)
    return 1;
  std::string base = tmp;
  g_free (tmp);
  chmod (base.c_str (), 0755);
  std::string dir = base + "/root";
  g_mkdir_with_parents (dir.c_str (), 0755);
  int rc = 1;
  if (!make_block (dir + "/block.mkv")) {
    fprintf (stderr, "could not make a block\n");
  } else if (cluster (script, { "start", base + "/pg", "owner",
          std::to_string (getpid ()) }).empty ()) {
  } else {
    std::string uri = cluster (script, { "createdb", base + "/pg", "follow" });
    std::vector<double> pg, sq;
    bool ok = !uri.empty ();
    if (ok) {
      g_setenv ("CAIRN_ROOT", dir.c_str (), TRUE);
      ok = follow_latency (dir, "sqlite", appends, &sq);
    }
    if (ok) {
      g_setenv ("CAIRN_ROOT", uri.c_str (), TRUE);
      g_setenv ("CAIRN_BLOCK_ROOT", dir.c_str (), TRUE);
      ok = follow_latency (dir, "catalog", appends, &pg);
    }
    if (ok) {
      double pm = percentile (pg, 0.5), sm = percentile (sq, 0.5);
      double p9 = percentile (pg, 0.9), s9 = percentile (sq, 0.9);
      printf ("| follow latency, append to the element's next buffer (%d appends) | catalog (PostgreSQL) | SQLite | ratio |\n",
          appends);
      printf ("|---|---|---|---|\n");
      printf ("| median | %.2f ms | %.2f ms | %.2f |\n", pm, sm, sm > 0 ? pm / sm : 0);
      printf ("| 90th percentile | %.2f ms | %.2f ms | %.2f |\n", p9, s9, s9 > 0 ? p9 / s9 : 0);
      rc = 0;
    }
    cluster (script, { "stop", base + "/pg", "immediate" });
  }
  gchar *rm[] = { (gchar *) "rm", (gchar *) "-rf", (gchar *) base.c_str (), nullptr };
  g_spawn_sync (nullptr, rm, nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
      nullptr, nullptr, nullptr, nullptr);
  return rc;
}
