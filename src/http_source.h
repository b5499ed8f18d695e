/* The source of a block stored on an HTTP(S) server: a random-access
 * (pull-mode) source that reads byte ranges with libsoup, so that the
 * demuxer reads a remote block the way it reads a local file (seeks with a
 * stop, backwards, key units).  Internal to the element: not registered as
 * a plugin feature. */
#pragma once

#include <gst/gst.h>

#include <string>

namespace vantrel {

/* A new source (floating reference) with "location" unset. */
GstElement *make_http_source ();

/* What the source (made by make_http_source) said when it last failed, or
 * nothing; cleared when it starts. */
std::string http_source_failure (GstElement *source);

/* Whether the server of the source's block (as of its last start) answers
 * ranges: without, the demuxer cannot seek in the block. */
bool http_source_seekable (GstElement *source);

/* Asks the server for the head and size of the block at "location", from
 * the thread that is about to start the source and holds no lock of
 * GStreamer's: the start then needs no request (it would wait for the
 * server under the demuxer's state lock, which a bin changing state takes
 * too).  False, and *why, when the block cannot be fetched or the request
 * was cancelled. */
bool http_source_prepare (GstElement *source, std::string *why);
/* Forgets a cancel from before (call before checking for a halt). */
void http_source_reset_cancel (GstElement *source);

/* Cuts short the request or read the source waits in, from any thread:
 * it fails (a start) or ends as a flush.  The next start reads again. */
void http_source_cancel (GstElement *source);

/* Whether path is an http:// or https:// URI. */
bool is_http_uri (const std::string &path);

/* The URI as it may be shown: without the password of its userinfo.  A
 * path that is no URI comes back unchanged. */
std::string shown_uri (const std::string &path);

}  // namespace vantrel
