/* Owning references for the tools, built on the element's src/gstref.h:
 * vt::Ref<T> for GStreamer objects and mini-objects, vt::GStr for strings
 * GLib allocated, vt::ErrorPtr, vt::EntryPtr for a recording of the index
 * and vt::IterPtr for a cursor over its blocks (which needs its entry to be
 * freed, so it keeps a reference on it). */
#pragma once

#include "gstref.h"

#include <cairn.h>
#include <gst/gst.h>

#include <memory>
#include <utility>

/* Types the tools hold that the element does not. */
namespace vantrel {
#define VT_OBJECT_REF_TRAITS(T)                                        \
  template <> struct RefTraits<T> {                                    \
    static void ref (T *p) { g_object_ref (p); }                       \
    static void unref (T *p) { g_object_unref (p); }                   \
  }
VT_OBJECT_REF_TRAITS (GstBus);
VT_OBJECT_REF_TRAITS (GstElementFactory);
#undef VT_OBJECT_REF_TRAITS
#define VT_MINI_REF_TRAITS(T)                                          \
  template <> struct RefTraits<T> {                                    \
    static void ref (T *p) { gst_mini_object_ref (GST_MINI_OBJECT_CAST (p)); } \
    static void unref (T *p) { gst_mini_object_unref (GST_MINI_OBJECT_CAST (p)); } \
  }
VT_MINI_REF_TRAITS (GstBuffer);
VT_MINI_REF_TRAITS (GstSample);
#undef VT_MINI_REF_TRAITS
}  // namespace vantrel

namespace vt {

template <typename T> using Ref = vantrel::Ref<T>;
using vantrel::ErrorPtr;
using vantrel::error_text;
using vantrel::take_string;

/* A string GLib allocated (g_free). */
using GStr = vantrel::GString_;

/* A GObject of the index (g_object_unref). */
struct ObjectUnref { void operator() (gpointer p) const { g_object_unref (p); } };
using EntryPtr = std::unique_ptr<CairnRecordingEntry, ObjectUnref>;

/* A cursor over the blocks of an entry; holds a reference on the entry,
 * which cairn_recording_block_iter_free needs. */
class IterPtr {
public:
  IterPtr () = default;
  /* Takes over iter (may be NULL); takes a new reference on entry. */
  IterPtr (CairnRecordingEntry *entry, CairnBlockIter *iter)
      : entry_ (iter ? static_cast<CairnRecordingEntry *> (g_object_ref (entry))
            : nullptr), iter_ (iter) {}
  IterPtr (IterPtr &&o) noexcept
      : entry_ (std::exchange (o.entry_, nullptr)),
        iter_ (std::exchange (o.iter_, nullptr)) {}
  IterPtr &operator= (IterPtr o) noexcept
  {
    std::swap (entry_, o.entry_);
    std::swap (iter_, o.iter_);
    return *this;
  }
  IterPtr (const IterPtr &) = delete;
  ~IterPtr ()
  {
    if (iter_)
      cairn_recording_block_iter_free (entry_, iter_);
    if (entry_)
      g_object_unref (entry_);
  }

  CairnBlockIter *get () const { return iter_; }
  CairnRecordingEntry *entry () const { return entry_; }
  explicit operator bool () const { return iter_ != nullptr; }

private:
  CairnRecordingEntry *entry_ = nullptr;
  CairnBlockIter *iter_ = nullptr;
};

}  // namespace vt
