/*
 * Provides the tool's error exits, a recording's bounds in nanoseconds, and a probe that lists the
 * streams of a Matroska file. The probe runs a short-lived pipeline whose callbacks fill a locked
 * state on the streaming thread, while the caller waits for the last pad, an error or the
 * deadline. The tool name is process-wide and has no lock, so set_tool_name belongs before other
 * threads can print.
 */
#include "interim.h"

#include <gio/gio.h>

#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vt {

namespace {
std::string name = "vantrel-serve";
void print_line (const char *fmt, va_list args)
{
  gchar *text = g_strdup_vprintf (fmt, args);
  // Flushed first so that output already printed appears before the error line when both go to the
  // same place.
  fflush (stdout);
  g_printerr ("%s: %s\n", name.c_str (), text);
  g_free (text);
}
}  // namespace

const char *exit_codes_help ()
{
  return "Exit codes:\n"
         "  0  done\n"
         "  1  failed while working (a playback, export or server error)\n"
         "  2  usage\n"
         "  3  not found (recording, disk, block, file)\n"
         "  4  invalid or damaged input (an index, a block, a time)\n"
         "  5  cannot write the output\n"
         "  6  cannot listen (servers)\n"
         "  7  done, but with missing ranges\n";
}

void set_tool_name (const char *n) { name = n; }

void usage_error (const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  print_line (fmt, args);
  va_end (args);
  g_printerr ("Try '%s --help'.\n", name.c_str ());
  exit (kUsage);
}

void fail (int code, const char *fmt, ...)
{
  va_list args;
  va_start (args, fmt);
  print_line (fmt, args);
  va_end (args);
  exit (code);
}

// On success *tracks is replaced, in the order the pads appeared; on failure it is left alone and
// the error is set.
bool probe_block (const char *path, std::vector<Track> *tracks, GError **error,
    gint64 timeout_us)
{
  struct State {
    std::mutex lock;
    std::condition_variable cond;
    std::vector<Track> tracks;
    bool done = false;
  } st;
  GstElement *pipe = gst_pipeline_new ("probe");
  Ref<GstElement> owner = Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (pipe)));
  GstElement *src = gst_element_factory_make ("filesrc", nullptr);
  GstElement *demux = gst_element_factory_make ("matroskademux", nullptr);
  if (!src || !demux) {
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_MISSING_PLUGIN,
        "filesrc or matroskademux is not installed");
    return false;
  }
  g_object_set (src, "location", path, nullptr);
  gst_bin_add_many (GST_BIN (pipe), src, demux, nullptr);
  gst_element_link (src, demux);
  auto on_pad = +[] (GstElement *, GstPad *pad, gpointer data) {
    auto *s = static_cast<State *> (data);
    Ref<GstCaps> caps = Ref<GstCaps>::adopt (gst_pad_get_current_caps (pad));
    // A pad may have no caps fixed yet; the query then tells what it could carry.
    if (!caps)
      caps = Ref<GstCaps>::adopt (gst_pad_query_caps (pad, nullptr));
    Track t;
    if (caps && !gst_caps_is_empty (caps.get ())) {
      t.media_type = gst_structure_get_name (gst_caps_get_structure (caps.get (), 0));
      t.caps = caps;
    } else {
      t.media_type = "(unknown)";
    }
    std::lock_guard<std::mutex> g (s->lock);
    s->tracks.push_back (std::move (t));
  };
  auto on_done = +[] (GstElement *, gpointer data) {
    auto *s = static_cast<State *> (data);
    std::lock_guard<std::mutex> g (s->lock);
    s->done = true;
    s->cond.notify_all ();
  };
  // Connected before the state change, since the pads can appear as soon as the pipeline starts to
  // read.
  g_signal_connect (demux, "pad-added", G_CALLBACK (on_pad), &st);
  g_signal_connect (demux, "no-more-pads", G_CALLBACK (on_done), &st);
  Ref<GstBus> bus = Ref<GstBus>::adopt (gst_element_get_bus (pipe));
  // Monotonic time, so a change of the wall clock neither shortens nor stretches the wait.
  gint64 deadline = g_get_monotonic_time () + timeout_us;
  gst_element_set_state (pipe, GST_STATE_PAUSED);
  bool ok = true;
  for (;;) {
    {
      std::unique_lock<std::mutex> g (st.lock);
      // Waiting in 10 ms slices lets one thread watch both the flag and the bus; the deadline is
      // checked once a round.
      if (st.cond.wait_for (g, std::chrono::milliseconds (10), [&] { return st.done; }))
        break;
    }
    GstMessage *msg = gst_bus_pop_filtered (bus.get (), GST_MESSAGE_ERROR);
    if (msg) {
      GError *raw = nullptr;
      gst_message_parse_error (msg, &raw, nullptr);
      // Takes over raw, and frees it when the caller passed no error pointer.
      g_propagate_error (error, raw);
      gst_message_unref (msg);
      ok = false;
      break;
    }
    if (g_get_monotonic_time () > deadline) {
      g_set_error (error, G_IO_ERROR, G_IO_ERROR_TIMED_OUT,
          "%s: reading the tracks did not end in time", path);
      ok = false;
      break;
    }
  }
  // Stops the streaming thread before st, which lives on this stack, goes away. The lock is taken
  // only afterwards: held here, it could block a callback that this call waits for.
  gst_element_set_state (pipe, GST_STATE_NULL);
  std::lock_guard<std::mutex> g (st.lock);
  if (ok)
    *tracks = std::move (st.tracks);
  return ok;
}

gint64 recording_start_ns (CairnRecordingEntry *entry)
{
  CairnTime start = { entry->start_sec, entry->start_usec };
  return cairn_time_to_unix_ns (&start);
}

// Goes through the same conversion as the start, so the two can be subtracted for a length.
gint64 recording_stop_ns (CairnRecordingEntry *entry)
{
  CairnTime stop;
  cairn_recording_entry_get_stop (entry, &stop);
  return cairn_time_to_unix_ns (&stop);
}

}  // namespace vt
