/* The element's errors about files it cannot load, read for the block they
 * name: "Could not load file." (its debug text is "PATH: CAUSE") and, at the
 * start, the first file's "Could not find file 'PATH': ..." and the like. */
#pragma once

#include <gst/gst.h>

#include <string>

#include "failure.h"
#include "source.h"

namespace play {

struct LoadError {
  std::string path;     /* the file the element names */
  std::string cause;    /* why, as the element says it */
};

/* false when the error names no file. */
bool parse_load_error (const GError *error, const char *debug, LoadError *out);

/* The failure to report for an error of the element: the block of the
 * recording whose file it names (3 when the file is not there, 4 when it
 * is there but cannot be loaded), or the element's text as it is.  context,
 * when not empty, goes first ("seek to 0:02:32.000 refused"). */
Failure explain_element_error (const Source &source, const GError *error,
    const char *debug, const std::string &context = {});

}  // namespace play
