/* The per-session media factory: one pipeline per session (the factory is
 * not shared), built around one `vantrel` element for a recording, or the
 * floor's plain file, with a payloader for each stored stream. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include "target.h"

namespace serve {

/* A factory for a checked target (its mount path, disk and recording);
 * a new reference. */
GstRTSPMediaFactory *make_factory (const Target &target);

}  // namespace serve
