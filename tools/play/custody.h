/* The chain-of-custody record beside an export: OUT.json says what the file
 * is (its container, size and SHA-256), where it came from (disk,
 * recording, range in recording and wall-clock time, the blocks), and what
 * of the range is missing; OUT.sha256 is the line `sha256sum -c` checks
 * (run beside the file, which it names without its directory). */
#pragma once

#include <gst/gst.h>

#include <string>

#include "damage.h"
#include "failure.h"
#include "options.h"
#include "source.h"

namespace play {

/* What an export wrote, in recording time (start: its first frame's). */
struct Exported {
  GstClockTime start = 0;
  GstClockTime end = GST_CLOCK_TIME_NONE;
  GstClockTime offset = 0;      /* the file time of the first frame */
};

/* The disk the recording was found on: --disk, else the first disk (in
 * name order, as the recording was opened) that has it. */
std::string disk_of (const Source &source);

/* Writes path.json and path.sha256 for the export at path; the failure
 * (exit 5) when they cannot be written, or the export read back. */
Failure write_custody (const std::string &path, Container container,
    const Source &source, const Exported &exported, const MissingRanges &missing);

}  // namespace play
