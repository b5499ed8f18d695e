/* A session's media: the library's media, which also notes the end of
 * the recording and errors for the session's log, answers the media's
 * stop as the recording's, and tells a PLAY when the end of the
 * pipeline's first preroll has come through the bus. */
#pragma once

#include <gst/rtsp-server/rtsp-server.h>

#include <memory>

#include "admission.h"
#include "session_log.h"

G_BEGIN_DECLS
#define VT_TYPE_MEDIA (vt_media_get_type ())
G_DECLARE_FINAL_TYPE (VtMedia, vt_media, VT, MEDIA, GstRTSPMedia)
G_END_DECLS

namespace serve {

/* What a new media carries: its session's log, its pacing (admission.h),
 * whether the recording is followed, and its length (-1: unknown, or
 * followed). */
void media_begin (GstRTSPMedia *media, std::shared_ptr<SessionLog> log,
    std::shared_ptr<Pacing> pacing, bool follow, gint64 length_ns);

/* Whether the media follows its recording (a media not of ours: no). */
bool media_follows (GstRTSPMedia *media);

/* The session's pacing of a media of ours, or null. */
Pacing *pacing_of (GstRTSPMedia *media);

/* The session's log of a media of ours, or null. */
std::shared_ptr<SessionLog> log_of (GstRTSPMedia *media);

/* Waits (bounded) for the end of the media's first preroll to come
 * through the bus (see media.cc). */
void wait_preroll_end (GstRTSPMedia *media);

/* The stop the last PLAY asked for, in recording time (-1: none). */
void set_play_stop (GstRTSPMedia *media, gint64 stop_ns);

}  // namespace serve
