/* Exporting: the element's streams, not re-encoded, through one queue each
 * into matroskamux ! filesink, as fast as they come; a range starts on the
 * last key frame at or before --from. */
#pragma once

#include <string>

#include "play.h"
#include "session.h"

namespace play {

/* Writes the source (or the range) to path and prints "exported START -
 * END to PATH"; output_started is set once the file may exist. */
bool export_to (Session &session, const Run &run, const std::string &path,
    bool *output_started);

}  // namespace play
