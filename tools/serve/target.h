/* Paths and ids: what a request's URL names.
 *
 *   /DISK/RECORDING     a recording on one disk
 *   /RECORDING          the recording on any disk
 *   /floor              with --floor-file: the benchmark's plain file
 *   ...?follow=1        a recording that is still being made
 *   .../stream=N        one stream's control part (SETUP, PLAY of one stream)
 *
 * Each path component, decoded, must pass the one id rule of the index
 * (cairn_check_id) before anything looks at it. */
#pragma once

#include <gst/rtsp/gstrtspurl.h>

#include <string>

#include "refs.h"

namespace serve {

struct Target {
  std::string disk;        /* empty: any disk */
  std::string recording;
  std::string mount;       /* the raw path the factory is mounted at */
  bool floor = false;      /* "/floor" with --floor-file: the plain file */
  bool follow = false;     /* ?follow=1 on a recording (never the floor) */
  std::string label () const
  {
    return floor ? "floor" : (disk.empty () ? "*" : disk) + "/" + recording;
  }
};

/* The target of a request's URL; a trailing stream control is dropped
 * when allowed.  false when a component is not an id or their count is
 * not one or two (the request gets 400). */
bool parse_target (const GstRTSPUrl *url, bool allow_control, Target *out);

/* Whether the URL's query asks to follow the recording. */
bool query_follow (const GstRTSPUrl *url);

/* The path a SETUP or PLAY URL names, with a control part that a client
 * whose base URL had a query appended to the query
 * ("/disk/rec?follow=1/stream=0") put back on the path. */
std::string path_with_control (const GstRTSPUrl *url);

/* The recording from the index; empty for the floor and for a recording
 * that does not exist. */
/* The recording; NULL (with *error when given) when there is none or the
 * index or catalog cannot be read. */
vt::EntryPtr lookup (const Target &t, GError **error = nullptr);

/* The first block file of the recording (the floor: its one file). */
std::string first_block_file (const Target &t, CairnRecordingEntry *entry);

}  // namespace serve
