/* Exporting: the element's streams, not re-encoded, through one queue each
 * into matroskamux ! filesink, as fast as they come; a range starts on the
 * last key frame at or before --from. */
#pragma once

#include <string>

#include "custody.h"
#include "options.h"
#include "play.h"
#include "session.h"

namespace play {

/* Writes the source (or the range) to path and prints "exported START -
 * END to PATH"; output_started is set once the file may exist, exported
 * says what was written. */
bool export_to (Session &session, const Run &run, const std::string &path,
    Container container, bool *output_started, Exported *exported);

/* The recording time of the last key frame at or before recording time t,
 * where an export from t starts (t itself when there is none to find). */
GstClockTime key_frame_before (const Source &source, GstClockTime t);

/* Where mp4mux keeps the data while it writes the index in front: beside
 * the output (removed by the muxer; by main after a failure). */
std::string faststart_file (const std::string &path);

}  // namespace play
