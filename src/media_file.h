/* The check that a file can be given to the file source, in location mode
 * and for every block of a recording. */
#pragma once

#include <gst/gst.h>

#include <string>

namespace vantrel {

/* Whether path names a Matroska file that the file source can open without
 * blocking: an existing regular file that can be read and starts with the
 * EBML magic.  Refuses FIFOs, devices and directories before anything opens
 * them.  The error says which and why (GST_RESOURCE_ERROR NOT_FOUND or
 * OPEN_READ).  A file:// URI is checked as the path it names; an http(s)
 * URI is not checked here: its source finds out when it starts. */
bool check_media_file (const std::string &path, GError **error);

/* The local path of a file:// URI; any other path unchanged. */
std::string local_path_of (const std::string &path);

}  // namespace vantrel
