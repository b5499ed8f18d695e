/* The one block-file probe of the tools and the bench: what tracks a
 * Matroska file holds (`filesrc ! matroskademux` up to no-more-pads), and
 * where its last key frame at or before a time is.  A block indexed by URI
 * is read the way the element reads it: file:// as the path it names,
 * http(s):// through the element itself in location mode (its range reader,
 * which reads in pull mode, seeks and never shows the URI's password). */
#pragma once

#include <gst/gst.h>

#include <string>
#include <vector>

#include "gref.h"

namespace vt {

/* Whether path is a block URI (file://, http://, https://), and whether it
 * is one on a server (http://, https://). */
bool is_block_uri (const std::string &path);
bool is_remote_block (const std::string &path);

/* A block's file as it may be printed: a URI without the password of its
 * userinfo (the element's rule for its own messages); a path unchanged. */
std::string shown_block (const std::string &path);

struct Track {
  std::string media_type;   /* "video/x-vp8"; "(unknown)" without caps */
  Ref<GstCaps> caps;        /* may be empty when the demuxer gave none */
};

/* The tracks of the file, in the demuxer's pad order.  false with error:
 * the file's own (GST_RESOURCE_ERROR_NOT_FOUND for a missing file or a
 * block its server does not have,
 * GST_STREAM_ERROR for one that is not Matroska or is damaged), or
 * G_IO_ERROR_TIMED_OUT past timeout_us. */
bool probe_block (const char *path, std::vector<Track> *tracks, GError **error,
    gint64 timeout_us = 5 * G_TIME_SPAN_SECOND);

/* The file time of the last video key frame at or before file time t (with
 * a millisecond of slack for rounded times) in *key; GST_CLOCK_TIME_NONE
 * when the file has no video or no key frame up to t.  false with error
 * when the file cannot be read, as for probe_block (each of its waits is
 * bounded by timeout_us; the signature adds it, defaulted). */
bool key_frame_at_or_before (const char *path, GstClockTime t, GstClockTime *key,
    GError **error, gint64 timeout_us = 10 * G_TIME_SPAN_SECOND);

/* What reading a whole block file gives: the earliest frame time and the
 * latest frame end of any track (file time; NONE when no frame has a
 * time), and how many buffers its tracks held. */
struct BlockSpan {
  GstClockTime first = GST_CLOCK_TIME_NONE;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  guint64 buffers = 0;
};

/* Reads the file to its end through `filesrc ! matroskademux` into fake
 * sinks, for a block's real extent (a file cut short, times for the
 * index).  false with error: the demuxer's or file source's error (its
 * text names the element), G_IO_ERROR_TIMED_OUT past timeout_us, or
 * GST_CORE_ERROR_MISSING_PLUGIN. */
bool read_block (const char *path, BlockSpan *span, GError **error,
    gint64 timeout_us = 60 * G_TIME_SPAN_SECOND);

}  // namespace vt
