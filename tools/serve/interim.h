/* Stand-ins for the common toolkit's pieces this server uses, with the
 * toolkit's names, until tools/common/ provides them. */
#pragma once

#include "../../src/gstref.h"

#include <cairn.h>
#include <gst/gst.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel {
// Tells Ref how to count references on a GstBus, a GObject; it must be seen before the first use
// of Ref<GstBus>.
template <> struct RefTraits<GstBus> {
  static void ref (GstBus *p) { g_object_ref (p); }
  static void unref (GstBus *p) { g_object_unref (p); }
};
template <> struct RefTraits<GstElementFactory> {
  static void ref (GstElementFactory *p) { g_object_ref (p); }
  static void unref (GstElementFactory *p) { g_object_unref (p); }
};
}  // namespace vantrel

namespace vt {

template <typename T> using Ref = vantrel::Ref<T>;
using vantrel::ErrorPtr;
using GStr = vantrel::GString_;
// unique_ptr skips the deleter for null, so an empty EntryPtr is fine.
struct ObjectUnref { void operator() (gpointer p) const { g_object_unref (p); } };
using EntryPtr = std::unique_ptr<CairnRecordingEntry, ObjectUnref>;

// These are the process's exit statuses; exit_codes_help repeats the numbers as text, so change
// both together.
enum Exit : int {
  kDone = 0, kFailed = 1, kUsage = 2, kNotFound = 3, kInvalid = 4,
  kCannotWrite = 5, kCannotListen = 6, kMissingRanges = 7,
};
const char *exit_codes_help ();
void set_tool_name (const char *name);
[[noreturn]] void usage_error (const char *fmt, ...) G_GNUC_PRINTF (1, 2);
[[noreturn]] void fail (int code, const char *fmt, ...) G_GNUC_PRINTF (2, 3);

struct Track {
  std::string media_type;
  // Null when the pad gave no usable caps; media_type is then "(unknown)".
  Ref<GstCaps> caps;
};
// The timeout is in microseconds: the default is 5 * 1000000, five seconds. The call blocks its
// thread for up to about that long.
bool probe_block (const char *path, std::vector<Track> *tracks, GError **error,
    gint64 timeout_us = 5 * G_TIME_SPAN_SECOND);

gint64 recording_start_ns (CairnRecordingEntry *entry);
gint64 recording_stop_ns (CairnRecordingEntry *entry);

}  // namespace vt
