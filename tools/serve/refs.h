/* What vantrel-serve takes from the common toolkit (owning references,
 * exit codes, index lookups, the block probe), and owning references for
 * the RTSP server library's objects. */
#pragma once

#include <gio/gio.h>
#include <gst/rtsp-server/rtsp-server.h>

#include "exit.h"
#include "gref.h"
#include "index.h"
#include "probe.h"

namespace vantrel {
#define VT_SERVE_OBJECT_REF_TRAITS(T)                                  \
  template <> struct RefTraits<T> {                                    \
    static void ref (T *p) { g_object_ref (p); }                       \
    static void unref (T *p) { g_object_unref (p); }                   \
  }
VT_SERVE_OBJECT_REF_TRAITS (GSocketAddress);
VT_SERVE_OBJECT_REF_TRAITS (GSocket);
VT_SERVE_OBJECT_REF_TRAITS (GTlsCertificate);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPServer);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPAuth);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPMountPoints);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPSessionPool);
VT_SERVE_OBJECT_REF_TRAITS (GstRTSPThreadPool);
VT_SERVE_OBJECT_REF_TRAITS (GstClock);
#undef VT_SERVE_OBJECT_REF_TRAITS
template <> struct RefTraits<GstRTSPToken> {
  static void ref (GstRTSPToken *p) { gst_rtsp_token_ref (p); }
  static void unref (GstRTSPToken *p) { gst_rtsp_token_unref (p); }
};
}  // namespace vantrel
