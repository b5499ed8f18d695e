/* The JSON API under /api/v1/ and the HLS resources of a recording:
 *
 *   disks                       the disks that hold recordings
 *   cameras                     the recordings' sources (a disk id where none)
 *   recordings?from=&to=&disk=&camera=
 *   recordings/DISK/REC         one recording with its coverage
 *   find?time=T                 the recordings holding a wall-clock time
 *   status                      media pipelines running, and the limit
 *   recordings/DISK/REC/index.m3u8[?from=&to=]   HLS VOD, fMP4
 *   recordings/DISK/REC/init.mp4, init/N.mp4, seg/N.m4s
 *                               its init segments (one per change of caps)
 *                               and segments
 *   recordings/DISK/REC/clip.mp4?from=&to=, clip.mkv   a clip, streamed;
 *                               clip.json its custody record
 *
 * route() checks the request's ids and times and returns either a response
 * at once (a bad request) or a job for the worker pool, marked when it runs
 * a media pipeline (it then needs a slot under --max-pipelines). */
#pragma once

#include "request.h"
#include "server.h"

namespace web {

struct Dispatch {
  Response now;        /* used when job is empty */
  Job job;
  bool media = false;  /* the job runs pipelines: needs a Slot */
};

/* parts: the path components after "api", "v1". */
Dispatch route_api (const Request &request, const std::vector<std::string> &parts);

/* parts[3] on under recordings/DISK/REC/ (media_routes.cc). */
Dispatch route_recording_media (const Request &request, const std::string &disk,
    const std::string &id, const std::vector<std::string> &parts);

inline Dispatch job (Job j, bool media)
{
  Dispatch d;
  d.job = std::move (j);
  d.media = media;
  return d;
}

inline Dispatch now (Response r)
{
  Dispatch d;
  d.now = std::move (r);
  return d;
}

}  // namespace web
