/* The element as GStreamer sees it: registration, properties, and the
 * internal chain built at NULL to READY and torn down at READY to NULL. */
#include "harness.h"

#include <utime.h>

#include <glib/gstdio.h>


using namespace vt;

namespace {

GstElement *
child_by_factory (GstElement *bin, const char *factory)
{
  GstElement *found = NULL;
  GstIterator *it = gst_bin_iterate_elements (GST_BIN (bin));
  GValue v = G_VALUE_INIT;
  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    GstElement *e = GST_ELEMENT (g_value_get_object (&v));
    GstElementFactory *f = gst_element_get_factory (e);
    if (f && g_str_equal (GST_OBJECT_NAME (f), factory))
      found = GST_ELEMENT (gst_object_ref (e));
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
  return found;
}

int
n_children (GstElement *bin)
{
  return (int) GST_BIN_NUMCHILDREN (bin);
}


}  // namespace

TEST (Registration, FactoryDetailsAndTemplate)
{
  GstElementFactory *f = gst_element_factory_find ("vantrel");
  ASSERT_NE (f, nullptr);
  EXPECT_STREQ (gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_LONGNAME), "Vantrel");
  EXPECT_STREQ (gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_KLASS), "DemuxBin/Vantrel");
  EXPECT_STREQ (gst_element_factory_get_metadata (f, GST_ELEMENT_METADATA_DESCRIPTION), "Demux Bin for Recordings");
  EXPECT_EQ (gst_plugin_feature_get_rank (GST_PLUGIN_FEATURE (f)), (guint) GST_RANK_NONE);

  const GList *templates = gst_element_factory_get_static_pad_templates (f);
  ASSERT_EQ (g_list_length ((GList *) templates), 1u);
  GstStaticPadTemplate *t = (GstStaticPadTemplate *) templates->data;
  EXPECT_STREQ (t->name_template, "media_%02d");
  EXPECT_EQ (t->direction, GST_PAD_SRC);
  EXPECT_EQ (t->presence, GST_PAD_SOMETIMES);
  GstCaps *caps = gst_static_caps_get (&t->static_caps);
  EXPECT_TRUE (gst_caps_is_any (caps));
  gst_caps_unref (caps);

  GstPlugin *plugin = gst_plugin_feature_get_plugin (GST_PLUGIN_FEATURE (f));
  ASSERT_NE (plugin, nullptr);
  EXPECT_STREQ (gst_plugin_get_name (plugin), "vantrel");
  EXPECT_STREQ (gst_plugin_get_description (plugin), "Vantrel");
  EXPECT_STREQ (gst_plugin_get_version (plugin), "0.10.0.1");
  EXPECT_STREQ (gst_plugin_get_license (plugin), "Proprietary");
  EXPECT_STREQ (gst_plugin_get_source (plugin), "gst-plugins-vantrel");
  EXPECT_STREQ (gst_plugin_get_package (plugin), "Vantrel");
  gst_object_unref (plugin);
  gst_object_unref (f);
}

struct PropRow {
  const char *name, *nick, *blurb;
  GType type;
  GParamFlags flags;
};

/* A registry rescan in the application's own process (GST_REGISTRY_FORK=no,
 * as on a target without the plugin scanner) loads a changed plugin while
 * GStreamer holds its plugin-loading lock, which it does not take twice:
 * the element loads no other plugin there.  A fresh process of this
 * program makes a registry with the plugin, the plugin file changes, and a
 * second process rescans it; each ends (the first did not, when the class
 * loaded its children's plugins). */
TEST (Registration, InProcessRescanOfAChangedPluginDoesNotHang)
{
  const gchar *plugin_dir = g_getenv ("GST_PLUGIN_PATH");
  ASSERT_NE (plugin_dir, nullptr);
  TempDir dir;
  std::string plugins = dir.file ("plugins");
  ASSERT_EQ (g_mkdir (plugins.c_str (), 0755), 0);
  std::string copy = plugins + "/libgstvantrel.so";
  gchar *contents = NULL;
  gsize length = 0;
  ASSERT_TRUE (g_file_get_contents ((std::string (plugin_dir) +
              "/libgstvantrel.so").c_str (), &contents, &length, NULL));
  ASSERT_TRUE (g_file_set_contents (copy.c_str (), contents, (gssize) length, NULL));
  g_free (contents);

  gchar **env = g_get_environ ();
  env = g_environ_setenv (env, "GST_PLUGIN_PATH", plugins.c_str (), TRUE);
  env = g_environ_setenv (env, "GST_REGISTRY_1_0", dir.file ("registry.bin").c_str (), TRUE);
  env = g_environ_setenv (env, "GST_REGISTRY_FORK", "no", TRUE);
  std::string seconds = std::to_string (30 * sanitizer_factor ());
  gchar *self = g_file_read_link ("/proc/self/exe", NULL);
  ASSERT_NE (self, nullptr);
  /* The program itself, running no test: gst_init, which scans, and out. */
  const gchar *argv[] = { "timeout", "-k", "5", seconds.c_str (), self,
    "--gtest_filter=-*", NULL };
  for (int pass = 0; pass < 2; pass++) {
    SCOPED_TRACE (pass == 0 ? "new registry" : "plugin changed");
    if (pass == 1) {
      /* A newer file: the registry entry is out of date. */
      struct utimbuf later = { time (NULL) + 10, time (NULL) + 10 };
      ASSERT_EQ (utime (copy.c_str (), &later), 0);
    }
    gint status = -1;
    gchar *err = NULL;
    ASSERT_TRUE (g_spawn_sync (NULL, (gchar **) argv, env, G_SPAWN_SEARCH_PATH,
            NULL, NULL, NULL, &err, &status, NULL));
    EXPECT_TRUE (g_spawn_check_wait_status (status, NULL))
        << "status " << status << " (124: timed out)\n" << (err ? err : "");
    g_free (err);
  }
  g_free (self);
  g_strfreev (env);
}

TEST (Registration, PropertyTable)
{
  const GParamFlags rw = G_PARAM_READWRITE;
  const PropRow rows[] = {
    { "recording-id", "RecordingID", "Recording to be demuxed", G_TYPE_PARAM_STRING, rw },
    { "disk-id", "DiskID", "The disk (optional)", G_TYPE_PARAM_STRING, rw },
    { "location", "Location", "File to be demuxed(overrides the recording-id property)", G_TYPE_PARAM_STRING, rw },
    { "max-queue-time", "Maximum demux queue time",
      "Maximum number of seconds to demux one media before finding data of the next, if recording contains multiple medias",
      G_TYPE_PARAM_UINT64, (GParamFlags) (rw | G_PARAM_CONSTRUCT) },
    { "num-replays", "Number of replays",
      "Number of replays. If 0, the file will be played only once. (Used only if the location property is set)",
      G_TYPE_PARAM_INT, rw },
    { "follow", "Follow",
      "At the end of the last block of a recording that is still being made, "
      "wait for the next block and play on; end when the recording is stopped "
      "(read at NULL to READY)", G_TYPE_PARAM_BOOLEAN, rw },
  };
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  ASSERT_NE (e, nullptr);
  guint n;
  GParamSpec **all = g_object_class_list_properties (G_OBJECT_GET_CLASS (e), &n);
  /* GstObject's "name" and "parent", GstBin's "async-handling" and
   * "message-forward", and ours. */
  EXPECT_EQ (n, 4u + G_N_ELEMENTS (rows));
  g_free (all);

  for (const auto &row : rows) {
    SCOPED_TRACE (row.name);
    GParamSpec *p = g_object_class_find_property (G_OBJECT_GET_CLASS (e), row.name);
    ASSERT_NE (p, nullptr);
    EXPECT_STREQ (g_param_spec_get_nick (p), row.nick);
    EXPECT_STREQ (g_param_spec_get_blurb (p), row.blurb);
    EXPECT_EQ (G_PARAM_SPEC_TYPE (p), row.type);
    EXPECT_EQ (p->flags & (G_PARAM_READWRITE | G_PARAM_CONSTRUCT), row.flags);
  }

  GParamSpecUInt64 *mq = G_PARAM_SPEC_UINT64 (g_object_class_find_property (G_OBJECT_GET_CLASS (e), "max-queue-time"));
  EXPECT_EQ (mq->minimum, 0u);
  EXPECT_EQ (mq->maximum, G_MAXUINT64);
  EXPECT_EQ (mq->default_value, 20000000000u);
  GParamSpecInt *nr = G_PARAM_SPEC_INT (g_object_class_find_property (G_OBJECT_GET_CLASS (e), "num-replays"));
  EXPECT_EQ (nr->minimum, 0);
  EXPECT_EQ (nr->maximum, 256);
  EXPECT_EQ (nr->default_value, 0);

  /* A new element's values. */
  guint64 mqt = 0;
  gint replays = -1;
  g_object_get (e, "max-queue-time", &mqt, "num-replays", &replays, NULL);
  EXPECT_EQ (mqt, 20000000000u);
  EXPECT_EQ (replays, 0);
  for (const char *s : { "recording-id", "disk-id", "location" })
    EXPECT_EQ (string_property (e, s), "(null)") << s;
  gst_object_unref (e);
}

TEST (Registration, PropertiesRoundTripAndRangeChecks)
{
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  g_object_set (e, "recording-id", "rec", "disk-id", "disk", "location", "/x.mkv",
      "max-queue-time", (guint64) 5, "num-replays", 256, NULL);
  EXPECT_EQ (string_property (e, "recording-id"), "rec");
  EXPECT_EQ (string_property (e, "disk-id"), "disk");
  EXPECT_EQ (string_property (e, "location"), "/x.mkv");
  guint64 mqt;
  gint replays;
  g_object_get (e, "max-queue-time", &mqt, "num-replays", &replays, NULL);
  EXPECT_EQ (mqt, 5u);
  EXPECT_EQ (replays, 256);

  /* Out of range: GObject refuses the value with a warning, the property
   * keeps its value. */
  for (int bad : { 257, -1 }) {
    int warnings = 0;
    guint id = g_log_set_handler ("GLib-GObject", G_LOG_LEVEL_WARNING,
        [] (const gchar *, GLogLevelFlags, const gchar *, gpointer data) {
          (*(int *) data)++;
        }, &warnings);
    g_object_set (e, "num-replays", bad, NULL);
    g_log_remove_handler ("GLib-GObject", id);
    EXPECT_EQ (warnings, 1) << bad;
    g_object_get (e, "num-replays", &replays, NULL);
    EXPECT_EQ (replays, 256) << bad;
  }

  g_object_set (e, "location", NULL, NULL);
  EXPECT_EQ (string_property (e, "location"), "(null)");
  gst_object_unref (e);
}

class ChainTest : public ::testing::Test {
protected:
  void SetUp () override
  {
    ASSERT_TRUE (make_mkv (dir.file ("single.mkv"), MkvParams ()));
    ASSERT_EQ (run_recorder (root.path (), "disk0", "rec", 3, 1.0), 0);
  }
  TempDir dir;
  CairnRoot root;
};

/* A failed NULL to READY posts an error first (an application waits for
 * it), and leaves no child behind. */
TEST_F (ChainTest, NullToReadyNeedsRecordingOrLocation)
{
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  GstBus *bus = gst_bus_new ();
  gst_element_set_bus (e, bus);
  EXPECT_EQ (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ (n_children (e), 0);
  GstMessage *msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  EXPECT_NE (msg, nullptr) << "neither property set: no error posted";
  if (msg)
    gst_message_unref (msg);

  /* Unknown recording: the children that were made are released. */
  g_object_set (e, "recording-id", "no-such-recording", NULL);
  EXPECT_EQ (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ (n_children (e), 0);
  msg = gst_bus_pop_filtered (bus, GST_MESSAGE_ERROR);
  ASSERT_NE (msg, nullptr) << "unknown recording: no error posted";
  ErrorInfo err = error_info (msg);
  gst_message_unref (msg);
  EXPECT_TRUE (err.matches (GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND)) << err.message;
  EXPECT_NE ((err.message + err.debug).find ("no-such-recording"), std::string::npos)
      << err.message << " / " << err.debug;
  EXPECT_EQ (GST_STATE (e), GST_STATE_NULL);
  gst_element_set_state (e, GST_STATE_NULL);
  gst_object_unref (bus);
  gst_object_unref (e);
}

TEST_F (ChainTest, LocationModeBuildsTheChainWithItsSettings)
{
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  g_object_set (e, "location", dir.file ("single.mkv").c_str (),
      "recording-id", "rec", "max-queue-time", (guint64) 3 * GST_SECOND, NULL);
  ASSERT_EQ (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (n_children (e), 3);

  GstElement *mq = child_by_factory (e, "multiqueue");
  GstElement *src = child_by_factory (e, "filesrc");
  GstElement *demux = child_by_factory (e, "matroskademux");
  ASSERT_TRUE (mq && src && demux);
  guint buffers;
  guint64 time, gap;
  g_object_get (mq, "max-size-buffers", &buffers, "max-size-time", &time, NULL);
  g_object_get (demux, "max-gap-time", &gap, NULL);
  /* More than one buffer per stream may wait in the queue; its time limit
   * is "max-queue-time". */
  EXPECT_GE (buffers, 1u);
  EXPECT_EQ (time, 3 * GST_SECOND);
  EXPECT_EQ (gap, 0u);
  /* "location" wins over "recording-id". */
  EXPECT_EQ (string_property (src, "location"), dir.file ("single.mkv"));
  for (GstElement *c : { mq, src, demux })
    gst_object_unref (c);

  EXPECT_EQ (gst_element_set_state (e, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
  EXPECT_EQ (n_children (e), 0);
  gst_object_unref (e);
}

TEST_F (ChainTest, RecordingModeResolvesTheFirstBlock)
{
  GstElement *e = gst_element_factory_make ("vantrel", NULL);
  g_object_set (e, "recording-id", "rec", NULL);
  int refs_before = GST_OBJECT_REFCOUNT_VALUE (e);

  for (int round = 0; round < 2; round++) {
    SCOPED_TRACE (round);
    ASSERT_EQ (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
    GstElement *src = child_by_factory (e, "filesrc");
    ASSERT_NE (src, nullptr);
    EXPECT_EQ (string_property (src, "location"), block_path (root.path (), "disk0", "rec", 0));
    gst_object_unref (src);

    ASSERT_EQ (gst_element_set_state (e, GST_STATE_NULL), GST_STATE_CHANGE_SUCCESS);
    EXPECT_EQ (n_children (e), 0);
    EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (e), refs_before);
  }

  /* With the disk given, and a disk that does not hold it. */
  g_object_set (e, "disk-id", "disk0", NULL);
  EXPECT_EQ (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_SUCCESS);
  gst_element_set_state (e, GST_STATE_NULL);
  g_object_set (e, "disk-id", "other-disk", NULL);
  EXPECT_EQ (gst_element_set_state (e, GST_STATE_READY), GST_STATE_CHANGE_FAILURE);
  EXPECT_EQ (n_children (e), 0);
  EXPECT_EQ (GST_OBJECT_REFCOUNT_VALUE (e), refs_before);
  gst_element_set_state (e, GST_STATE_NULL);
  gst_object_unref (e);
}

/* The threads of this process named name (the index names its watcher
 * thread "cairn-watch"; one runs while a recording has a registration). */
static int
threads_named (const char *name)
{
  int n = 0;
  GDir *dir = g_dir_open ("/proc/self/task", 0, NULL);
  if (!dir)
    return -1;
  while (const gchar *tid = g_dir_read_name (dir)) {
    gchar *comm = NULL;
    std::string path = std::string ("/proc/self/task/") + tid + "/comm";
    if (g_file_get_contents (path.c_str (), &comm, NULL, NULL)) {
      g_strchomp (comm);
      if (g_str_equal (comm, name))
        n++;
    }
    g_free (comm);
  }
  g_dir_close (dir);
  return n;
}

/* While the element is built, the index holds its registration: stopping
 * the recording ends playback, and the index watches the recording.  After
 * a teardown it holds none: the index no longer watches the recording, a
 * stop then ends no playback that follows, and the element goes away
 * normally. */
TEST_F (ChainTest, TeardownLeavesNoRegistration)
{
  GWeakRef weak;
  {
    Player p (true);
    g_weak_ref_init (&weak, p.vantrel ());
    g_object_set (p.vantrel (), "recording-id", "rec", NULL);
    ASSERT_EQ (threads_named ("cairn-watch"), 0);
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    EXPECT_EQ (threads_named ("cairn-watch"), 1) << "the element is not registered";
    /* The index tells the element before the clock runs. */
    ASSERT_TRUE (stop_recording_and_wait ("rec", NULL, "test"));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND)) << "the stop did not reach the element";
    std::vector<GstClockTime> shown = p.rendered ();
    ASSERT_FALSE (shown.empty ());
    EXPECT_LT (shown.back (), secs (1)) << "played on after the stop";

    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_EQ (threads_named ("cairn-watch"), 0) << "a registration outlived the teardown";
    EXPECT_TRUE (cairn_stop_recording ("rec", NULL, "test"));

    /* A new start registers afresh; the stops before it end nothing. */
    p.clear_logs ();
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos (10 * GST_SECOND));
    shown = p.rendered ();
    ASSERT_FALSE (shown.empty ());
    EXPECT_GT (shown.back (), secs (2.9)) << "a stop from before the start ended it";
    ASSERT_TRUE (p.set_state (GST_STATE_NULL));
    EXPECT_TRUE (p.errors ().empty ());
  }
  GObject *alive = (GObject *) g_weak_ref_get (&weak);
  EXPECT_EQ (alive, nullptr);
  if (alive)
    g_object_unref (alive);
  g_weak_ref_clear (&weak);
  EXPECT_TRUE (cairn_stop_recording ("rec", NULL, "test"));
}
