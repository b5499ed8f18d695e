/* rtsp-camera: a camera stand-in for the recorder's tests, on GStreamer's
 * RTSP server library.  It serves, at rtsp://127.0.0.1:PORT/cam, a live
 * test pattern encoded as a camera encodes it (x264, no B frames, a key
 * frame every --key-int frames) with AAC audio (or Opus where no AAC
 * encoder is installed), one shared stream for every client.
 *
 *   rtsp-camera [--port P] [--key-int N] [--fps F] [--lifetime S]
 *
 * --port 0 (the default) picks a free loopback port.  Once it listens it
 * prints the URL on a line of its own.  It ends by itself after
 * --lifetime seconds (default 120), so a test that dies never leaves it
 * running. */
#include <gst/gst.h>
#include <gst/rtsp-server/rtsp-server.h>

#include <cstdio>
#include <string>

namespace {

gboolean quit_loop (gpointer loop)
{
  g_main_loop_quit (static_cast<GMainLoop *> (loop));
  return G_SOURCE_REMOVE;
}

bool have (const char *factory)
{
  GstElementFactory *f = gst_element_factory_find (factory);
  if (!f)
    return false;
  gst_object_unref (f);
  return true;
}

}  // namespace

int main (int argc, char **argv)
{
  gint port = 0, key_int = 15, fps = 30, lifetime = 120;
  const GOptionEntry entries[] = {
    {"port", 0, 0, G_OPTION_ARG_INT, &port, "Port (0: any free one)", "P"},
    {"key-int", 0, 0, G_OPTION_ARG_INT, &key_int,
        "Frames between key frames", "N"},
    {"fps", 0, 0, G_OPTION_ARG_INT, &fps, "Frames per second", "F"},
    {"lifetime", 0, 0, G_OPTION_ARG_INT, &lifetime,
        "Seconds before it ends by itself", "S"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr}
  };
  GOptionContext *ctx = g_option_context_new ("- a test RTSP camera");
  g_option_context_add_main_entries (ctx, entries, nullptr);
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  GError *err = nullptr;
  if (!g_option_context_parse (ctx, &argc, &argv, &err)) {
    g_printerr ("rtsp-camera: %s\n", err->message);
    return 2;
  }
  g_option_context_free (ctx);
  gst_init (nullptr, nullptr);

  std::string audio = have ("voaacenc") ?
      "audioconvert ! voaacenc bitrate=64000 ! rtpmp4gpay name=pay1 pt=97" :
      "audioconvert ! audioresample ! opusenc ! rtpopuspay name=pay1 pt=97";
  gchar *launch = g_strdup_printf ("( videotestsrc is-live=true "
      "pattern=ball ! video/x-raw,format=I420,width=320,height=240,"
      "framerate=%d/1 ! x264enc tune=zerolatency speed-preset=ultrafast "
      "bframes=0 key-int-max=%d ! rtph264pay name=pay0 pt=96 "
      "config-interval=-1 audiotestsrc is-live=true wave=ticks "
      "samplesperbuffer=1024 ! audio/x-raw,rate=48000,channels=1 ! %s )",
      fps, key_int, audio.c_str ());

  GstRTSPServer *server = gst_rtsp_server_new ();
  gst_rtsp_server_set_address (server, "127.0.0.1");
  gchar *service = g_strdup_printf ("%d", port);
  gst_rtsp_server_set_service (server, service);
  g_free (service);
  GstRTSPMountPoints *mounts = gst_rtsp_server_get_mount_points (server);
  GstRTSPMediaFactory *factory = gst_rtsp_media_factory_new ();
  gst_rtsp_media_factory_set_launch (factory, launch);
  gst_rtsp_media_factory_set_shared (factory, TRUE);
  g_free (launch);
  gst_rtsp_mount_points_add_factory (mounts, "/cam", factory);
  g_object_unref (mounts);

  GMainLoop *loop = g_main_loop_new (nullptr, FALSE);
  if (gst_rtsp_server_attach (server, nullptr) == 0) {
    g_printerr ("rtsp-camera: cannot listen on 127.0.0.1:%d\n", port);
    return 6;
  }
  printf ("rtsp://127.0.0.1:%d/cam\n", gst_rtsp_server_get_bound_port (server));
  fflush (stdout);
  g_timeout_add_seconds (lifetime, quit_loop, loop);
  g_main_loop_run (loop);
  g_main_loop_unref (loop);
  g_object_unref (server);
  return 0;
}
