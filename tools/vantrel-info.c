/* vantrel-info: builds a vantrel element for a recording or a file, shows
 * what it made at READY (its children and their settings) and at PAUSED
 * (its source pads and their caps), then takes it back to NULL.
 *
 *   vantrel-info --recording R [--disk D]
 *   vantrel-info --file F
 *
 * Exit codes: 0 ok, 2 bad usage, 3 the element could not be built or
 * started (unknown recording, missing file, no plugin). */
#include <gst/gst.h>
#include <stdlib.h>
#include <string.h>

/* Lists only the direct children, since the iterator does not descend into nested bins. */
static void
print_children (GstElement *vantrel)
{
  GstIterator *it = gst_bin_iterate_elements (GST_BIN (vantrel));
  GValue v = G_VALUE_INIT;

  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    GstElement *child = GST_ELEMENT (g_value_get_object (&v));
    GstElementFactory *f = gst_element_get_factory (child);
    /* The "?" stands in for an element without a factory, so the string comparisons below get a
       valid string and match no branch. */
    const gchar *kind = f ? GST_OBJECT_NAME (f) : "?";

    g_print ("  child %-16s %s", GST_OBJECT_NAME (child), kind);
    if (g_str_equal (kind, "filesrc")) {
      /* g_object_get hands back a copy of the string, which is freed after printing. */
      gchar *location = NULL;
      g_object_get (child, "location", &location, NULL);
      g_print ("  location=%s", location);
      g_free (location);
    } else if (g_str_equal (kind, "multiqueue")) {
      /* g_object_get writes through these pointers, so each variable must have exactly the width
         of its property: 32 bits for the buffer count, 64 for the time. */
      guint buffers;
      guint64 time;
      g_object_get (child, "max-size-buffers", &buffers, "max-size-time",
          &time, NULL);
      g_print ("  max-size-buffers=%u max-size-time=%" GST_TIME_FORMAT,
          buffers, GST_TIME_ARGS (time));
    } else if (g_str_equal (kind, "matroskademux")) {
      guint64 gap;
      g_object_get (child, "max-gap-time", &gap, NULL);
      /* Printed as raw nanoseconds, unlike the time above: two seconds shows as 2000000000. */
      g_print ("  max-gap-time=%" G_GUINT64_FORMAT, gap);
    }
    g_print ("\n");
    /* Drops the reference v holds on the child, so child must not be used past this point. */
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
}

/* Gives each new source pad its own fakesink. Without a linked sink the data would have nowhere to
   go, and PAUSED completes only once the sinks have prerolled. */
static void
on_pad_added (GstElement *vantrel, GstPad *pad, gpointer pipeline)
{
  GstElement *sink = gst_element_factory_make ("fakesink", NULL);
  GstPad *sinkpad;

  (void) vantrel;
  gst_bin_add (GST_BIN (pipeline), sink);
  /* An element added to a running pipeline is still in NULL. It has to catch up before the link,
     or its pad would refuse data. */
  gst_element_sync_state_with_parent (sink);
  sinkpad = gst_element_get_static_pad (sink, "sink");
  gst_pad_link (pad, sinkpad);
  gst_object_unref (sinkpad);
}

static void
print_pads (GstElement *vantrel)
{
  GstIterator *it = gst_element_iterate_src_pads (vantrel);
  GValue v = G_VALUE_INIT;

  while (gst_iterator_next (it, &v) == GST_ITERATOR_OK) {
    GstPad *pad = GST_PAD (g_value_get_object (&v));
    GstCaps *caps = gst_pad_get_current_caps (pad);
    /* Both branches yield a heap string, so s can be shortened in place and freed the same way. */
    gchar *s = caps ? gst_caps_to_string (caps) : g_strdup ("(no caps yet)");

    /* Codec headers make caps long: the start says what the stream is. */
    if (strlen (s) > 120)
      strcpy (s + 117, "...");
    /* A 200-character string is cut to its first 117 characters plus three dots, 120 in all. */
    g_print ("  pad %s: %s\n", GST_OBJECT_NAME (pad), s);
    g_free (s);
    if (caps)
      gst_caps_unref (caps);
    g_value_reset (&v);
  }
  g_value_unset (&v);
  gst_iterator_free (it);
}

int
main (int argc, char **argv)
{
  gchar *recording = NULL, *disk = NULL, *file = NULL;
  GOptionEntry entries[] = {
    { "recording", 'r', 0, G_OPTION_ARG_STRING, &recording, "Recording id", "R" },
    { "disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "Disk id (optional)", "D" },
    { "file", 'f', 0, G_OPTION_ARG_FILENAME, &file, "A single Matroska file", "F" },
    { NULL }
  };
  GOptionContext *ctx = g_option_context_new ("- show what a vantrel element builds");
  GError *err = NULL;
  GstElement *pipeline, *vantrel;
  gint64 duration = -1;
  int ret = 0;

  g_option_context_add_main_entries (ctx, entries, NULL);
  /* Parsing with this group also initialises GStreamer, so it must come before the first element
     is made. */
  g_option_context_add_group (ctx, gst_init_get_option_group ());
  if (!g_option_context_parse (ctx, &argc, &argv, &err)) {
    g_printerr ("vantrel-info: %s\n", err->message);
    return 2;
  }
  g_option_context_free (ctx);
  /* True when both or neither are given: 1 == 1 or 0 == 0. */
  if (!!recording == !!file) {
    g_printerr ("vantrel-info: give either --recording or --file\n");
    return 2;
  }

  pipeline = gst_pipeline_new (NULL);
  vantrel = gst_element_factory_make ("vantrel", NULL);
  if (!vantrel) {
    g_printerr ("vantrel-info: the vantrel plugin is not found "
        "(is GST_PLUGIN_PATH set?)\n");
    return 3;
  }
  /* The pipeline now owns the element; vantrel stays usable only until the pipeline is released. */
  gst_bin_add (GST_BIN (pipeline), vantrel);
  /* Connected before any state change, so that no pad is missed. */
  g_signal_connect (vantrel, "pad-added", G_CALLBACK (on_pad_added), pipeline);
  if (file)
    g_object_set (vantrel, "location", file, NULL);
  else
    g_object_set (vantrel, "recording-id", recording, "disk-id", disk, NULL);

  g_print ("%s %s\n", file ? "file" : "recording", file ? file : recording);
  if (gst_element_set_state (pipeline, GST_STATE_READY) ==
      GST_STATE_CHANGE_FAILURE) {
    g_printerr ("vantrel-info: cannot build the element for %s\n",
        file ? file : recording);
    ret = 3;
    goto out;
  }
  g_print ("READY:\n");
  print_children (vantrel);

  gst_element_set_state (pipeline, GST_STATE_PAUSED);
  /* Waits for the preroll at most 10 s; a timeout counts as a failure too. */
  if (gst_element_get_state (pipeline, NULL, NULL, 10 * GST_SECOND) !=
      GST_STATE_CHANGE_SUCCESS) {
    g_printerr ("vantrel-info: cannot start %s\n", file ? file : recording);
    ret = 3;
    goto out;
  }
  g_print ("PAUSED:\n");
  print_pads (vantrel);
  if (gst_element_query_duration (pipeline, GST_FORMAT_TIME, &duration))
    g_print ("  duration %" GST_TIME_FORMAT "\n", GST_TIME_ARGS (duration));

out:
  /* Reached after failures as well: elements must be in NULL before their last reference goes. */
  gst_element_set_state (pipeline, GST_STATE_NULL);
  /* Must precede the unref below, which may free vantrel. */
  g_print ("NULL: %u children left\n", GST_BIN_NUMCHILDREN (vantrel));
  gst_object_unref (pipeline);
  g_free (recording);
  g_free (disk);
  g_free (file);
  return ret;
}
