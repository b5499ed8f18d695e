/* Owning references for vantrel-serve: the toolkit's vt::Ref, vt::GStr and
 * vt::EntryPtr, and the RTSP server library's objects the server holds. */
#pragma once

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "interim.h"

namespace vantrel {
#define VT_SERVE_OBJECT_REF_TRAITS(T)                                  \
  template <> struct RefTraits<T> {                                    \
    static void ref (T *p) { g_object_ref (p); }                       \
    static void unref (T *p) { g_object_unref (p); }                   \
  }
VT_SERVE_OBJECT_REF_TRAITS (GSocketAddress);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPServer);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPAuth);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPMountPoints);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPMediaFactory);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPSessionPool);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPThreadPool);
#undef VT_SERVE_OBJECT_REF_TRAITS
template <> struct RefTraits<GstRTSPToken> {
  static void ref (GstRTSPToken *p) { gst_rtsp_token_ref (p); }
  static void unref (GstRTSPToken *p) { gst_rtsp_token_unref (p); }
};
}  // namespace vantrel
