/* vantrel-info: builds a vantrel element for a recording or a file, shows
 * what it made at READY (its children and their settings) and at PAUSED
 * (its source pads and their caps), then takes it back to NULL.
 *
 *   vantrel-info --recording R [--disk D]
 *   vantrel-info --file F
 *
 * Exit codes are the tools' one table (vt::exit_codes_help): 0 done, 1 the
 * element could not be made or started for another reason (no plugin, a
 * pipeline error), 2 usage, 3 no such recording, disk or file, 4 an invalid
 * or damaged index or file. */
#include <gst/gst.h>

#include <string>

#include "exit.h"
#include "gref.h"
#include "gstwait.h"
#include "probe.h"

namespace {

/* Codec headers make caps long: the start says what the stream is. */
constexpr size_t kCapsWidth = 120;
constexpr gint64 kStateWait = 10 * G_TIME_SPAN_SECOND;

/* Owns the options' strings. */
struct Options {
  vt::GStr recording, disk, file;
};

Options parse_options (int *argc, char ***argv)
{
  gchar *recording = nullptr, *disk = nullptr, *file = nullptr, *root = nullptr;
  GOptionEntry entries[] = {
    {"root", 0, 0, G_OPTION_ARG_FILENAME, &root, "Root of the recordings: a "
      "directory or a catalog's postgresql:// URI (default $CAIRN_ROOT)", "DIR|URI"},
    {"recording", 'r', 0, G_OPTION_ARG_STRING, &recording, "Recording id", "R"},
    {"disk", 'd', 0, G_OPTION_ARG_STRING, &disk, "Disk id (optional)", "D"},
    {"file", 'f', 0, G_OPTION_ARG_FILENAME, &file, "A single Matroska file", "F"},
    {nullptr, 0, 0, G_OPTION_ARG_NONE, nullptr, nullptr, nullptr},
  };
  std::unique_ptr<GOptionContext, decltype (&g_option_context_free)> ctx (
      g_option_context_new ("- show what a vantrel element builds"),
      g_option_context_free);
  g_option_context_add_main_entries (ctx.get (), entries, nullptr);
  g_option_context_add_group (ctx.get (), gst_init_get_option_group ());
  g_option_context_set_description (ctx.get (), vt::exit_codes_help ());
  GError *raw = nullptr;
  bool parsed = g_option_context_parse (ctx.get (), argc, argv, &raw);
  Options o;
  o.recording.reset (recording);
  o.disk.reset (disk);
  o.file.reset (file);
  vt::GStr root_s (root);
  if (!parsed) {
    vt::ErrorPtr err (raw);
    vt::usage_error ("%s", err->message);
  }
  if (root) {
    if (!*root)
      vt::usage_error ("--root must not be empty");
    g_setenv ("CAIRN_ROOT", root, TRUE);
  }
  if (!o.recording == !o.file)
    vt::usage_error ("give either --recording or --file");
  return o;
}

void print_children (GstElement *vantrel)
{
  std::unique_ptr<GstIterator, decltype (&gst_iterator_free)> it (
      gst_bin_iterate_elements (GST_BIN (vantrel)), gst_iterator_free);
  GValue v = G_VALUE_INIT;

  while (gst_iterator_next (it.get (), &v) == GST_ITERATOR_OK) {
    GstElement *child = GST_ELEMENT (g_value_get_object (&v));
    GstElementFactory *f = gst_element_get_factory (child);
    /* The range reader of blocks on servers is the element's own, made
     * without a factory; its location is never read back (a URI may hold
     * a password). */
    const std::string kind = f ? GST_OBJECT_NAME (f) : G_OBJECT_TYPE_NAME (child);

    g_print ("  child %-16s %s", GST_OBJECT_NAME (child), kind.c_str ());
    if (kind == "filesrc") {
      gchar *location = nullptr;
      g_object_get (child, "location", &location, nullptr);
      vt::GStr owned (location);
      g_print ("  location=%s", location);
    } else if (kind == "multiqueue") {
      guint buffers;
      guint64 time;
      g_object_get (child, "max-size-buffers", &buffers, "max-size-time", &time,
          nullptr);
      g_print ("  max-size-buffers=%u max-size-time=%" GST_TIME_FORMAT, buffers,
          GST_TIME_ARGS (time));
    } else if (kind == "matroskademux") {
      guint64 gap;
      g_object_get (child, "max-gap-time", &gap, nullptr);
      g_print ("  max-gap-time=%" G_GUINT64_FORMAT, gap);
    }
    g_print ("\n");
    g_value_reset (&v);
  }
  g_value_unset (&v);
}

/* Each source pad of the element ends in a fakesink, so that it prerolls. */
void on_pad_added (GstElement *, GstPad *pad, gpointer pipeline)
{
  GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
  if (!sink)
    return;
  gst_bin_add (GST_BIN (pipeline), sink);
  gst_element_sync_state_with_parent (sink);
  vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (gst_element_get_static_pad (sink,
          "sink"));
  gst_pad_link (pad, sinkpad.get ());
}

void print_pads (GstElement *vantrel)
{
  std::unique_ptr<GstIterator, decltype (&gst_iterator_free)> it (
      gst_element_iterate_src_pads (vantrel), gst_iterator_free);
  GValue v = G_VALUE_INIT;

  while (gst_iterator_next (it.get (), &v) == GST_ITERATOR_OK) {
    GstPad *pad = GST_PAD (g_value_get_object (&v));
    vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
    std::string s = caps ? vt::take_string (gst_caps_to_string (caps.get ()))
        : std::string ("(no caps yet)");
    if (s.size () > kCapsWidth)
      s = s.substr (0, kCapsWidth - 3) + "...";
    g_print ("  pad %s: %s\n", GST_OBJECT_NAME (pad), s.c_str ());
    g_value_reset (&v);
  }
  g_value_unset (&v);
}

/* Shows the element at READY and PAUSED; the exit code. */
int show (GstElement *pipeline, GstElement *vantrel, const char *what)
{
  std::string why;
  vt::ErrorPtr err;

  if (!vt::set_state_within (pipeline, GST_STATE_READY, kStateWait, &why, &err)) {
    vt::warn ("cannot build the element for %s: %s", what, why.c_str ());
    return vt::exit_for_error (err.get ());
  }
  g_print ("READY:\n");
  print_children (vantrel);

  if (!vt::set_state_within (pipeline, GST_STATE_PAUSED, kStateWait, &why, &err)) {
    vt::warn ("cannot start %s: %s", what, why.c_str ());
    return vt::exit_for_error (err.get ());
  }
  g_print ("PAUSED:\n");
  print_pads (vantrel);
  gint64 duration = -1;
  if (gst_element_query_duration (pipeline, GST_FORMAT_TIME, &duration))
    g_print ("  duration %" GST_TIME_FORMAT "\n", GST_TIME_ARGS (duration));
  return vt::kDone;
}

}  // namespace

int main (int argc, char **argv)
{
  vt::set_tool_name ("vantrel-info");
  Options o = parse_options (&argc, &argv);

  vt::Ref<GstElement> pipeline = vt::Ref<GstElement>::adopt (
      GST_ELEMENT (gst_object_ref_sink (gst_pipeline_new (nullptr))));
  GstElement *vantrel = gst_element_factory_make ("vantrel", nullptr);
  if (!vantrel)
    vt::fail (vt::kFailed, "the vantrel plugin is not found (is GST_PLUGIN_PATH set?)");
  gst_bin_add (GST_BIN (pipeline.get ()), vantrel);
  g_signal_connect (vantrel, "pad-added", G_CALLBACK (on_pad_added), pipeline.get ());
  if (o.file)
    g_object_set (vantrel, "location", o.file.get (), nullptr);
  else
    g_object_set (vantrel, "recording-id", o.recording.get (), "disk-id",
        o.disk.get (), nullptr);

  /* A file by URI is shown without its password. */
  std::string what = o.file ? vt::shown_block (o.file.get ()) : o.recording.get ();
  g_print ("%s %s\n", o.file ? "file" : "recording", what.c_str ());
  int code = show (pipeline.get (), vantrel, what.c_str ());

  gst_element_set_state (pipeline.get (), GST_STATE_NULL);
  g_print ("NULL: %u children left\n", GST_BIN_NUMCHILDREN (vantrel));
  return code;
}
