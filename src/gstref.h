/* Owning references to GStreamer objects and mini-objects, and GLib
 * strings, for the element's C++ code.  A Ref drops its reference when it
 * goes away; release() hands the reference over to a C call that takes it. */
#pragma once

#include <gst/gst.h>

#include <memory>
#include <string>
#include <utility>

namespace vantrel {

template <typename T> struct RefTraits;

/* Objects derived from GstObject (elements, pads) and plain GObjects. */
#define VANTREL_OBJECT_REF_TRAITS(T)                                   \
  template <> struct RefTraits<T> {                                    \
    static void ref (T *p) { g_object_ref (p); }                       \
    static void unref (T *p) { g_object_unref (p); }                   \
  }
VANTREL_OBJECT_REF_TRAITS (GstElement);
VANTREL_OBJECT_REF_TRAITS (GstPad);
VANTREL_OBJECT_REF_TRAITS (GstObject);
#undef VANTREL_OBJECT_REF_TRAITS

/* Mini-objects. */
#define VANTREL_MINI_REF_TRAITS(T)                                     \
  template <> struct RefTraits<T> {                                    \
    static void ref (T *p) { gst_mini_object_ref (GST_MINI_OBJECT_CAST (p)); } \
    static void unref (T *p) { gst_mini_object_unref (GST_MINI_OBJECT_CAST (p)); } \
  }
VANTREL_MINI_REF_TRAITS (GstEvent);
VANTREL_MINI_REF_TRAITS (GstCaps);
VANTREL_MINI_REF_TRAITS (GstMessage);
VANTREL_MINI_REF_TRAITS (GstQuery);
#undef VANTREL_MINI_REF_TRAITS

template <typename T> class Ref {
public:
  Ref () = default;
  /* Takes over a reference the caller owns. */
  static Ref adopt (T *p) { Ref r; r.p_ = p; return r; }
  /* Takes a new reference on a borrowed pointer. */
  static Ref share (T *p) { if (p) RefTraits<T>::ref (p); return adopt (p); }

  Ref (const Ref &o) : p_ (o.p_) { if (p_) RefTraits<T>::ref (p_); }
  Ref (Ref &&o) noexcept : p_ (std::exchange (o.p_, nullptr)) {}
  Ref &operator= (Ref o) noexcept { std::swap (p_, o.p_); return *this; }
  ~Ref () { if (p_) RefTraits<T>::unref (p_); }

  T *get () const { return p_; }
  T *release () { return std::exchange (p_, nullptr); }
  void reset () { Ref ().swap (*this); }
  void swap (Ref &o) noexcept { std::swap (p_, o.p_); }
  explicit operator bool () const { return p_ != nullptr; }

private:
  T *p_ = nullptr;
};

using ElementRef = Ref<GstElement>;
using PadRef = Ref<GstPad>;
using EventRef = Ref<GstEvent>;
using CapsRef = Ref<GstCaps>;

/* A string GLib allocated. */
struct GFreeDeleter { void operator() (void *p) const { g_free (p); } };
using GString_ = std::unique_ptr<gchar, GFreeDeleter>;

inline std::string take_string (gchar *s)
{
  GString_ owned (s);
  return owned ? std::string (owned.get ()) : std::string ();
}

struct GErrorDeleter { void operator() (GError *e) const { g_error_free (e); } };
using ErrorPtr = std::unique_ptr<GError, GErrorDeleter>;

inline std::string error_text (const GError *error)
{
  return error ? error->message : "unknown error";
}

}  // namespace vantrel

namespace vantrel {

/* A copy of a text that may come from outside (an id, a path, a file's
 * contents) as valid UTF-8: a message must be valid UTF-8. */
inline gchar *valid_utf8 (const std::string &s)
{
  return g_utf8_make_valid (s.c_str (), (gssize) s.size ());
}

/* Posts an error from `element` itself; text and debug are copied, made
 * valid UTF-8. */
#define VANTREL_POST_ERROR(element, domain, code, text, debug)            \
  gst_element_message_full (GST_ELEMENT_CAST (element), GST_MESSAGE_ERROR, \
      (domain), (code), ::vantrel::valid_utf8 (text),                     \
      ::vantrel::valid_utf8 (debug), __FILE__, GST_FUNCTION, __LINE__)

}  // namespace vantrel
