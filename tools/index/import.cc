/* cairn-index import: a recording's database made from a recording.ini. */

#include <glib.h>

#include <cairn.h>

#include "exit.h"
#include "gref.h"
#include "timefmt.h"

#include "cli.h"

namespace cairn_index {

// Checks that both ids and an existing file were given before cairn_import_recording does the
// work; a failure there counts as a write, so an I/O error or a taken name exits with
// kCannotWrite.
int
cmd_import (const Args &a, const char *file)
{
  const char *disk = require ("--disk", a.disk);
  const char *rec = require ("--recording", a.recording);
  if (!file)
    vt::usage_error ("FILE.ini is required");
  if (!g_file_test (file, G_FILE_TEST_EXISTS))
    vt::fail (vt::kNotFound, "Cannot read %s: no such file", file);
  GError *err = nullptr;
  if (!cairn_import_recording (disk, rec, file, &err))
    fail_with (err, Kind::kWrite);
  return vt::kDone;
}

}  // namespace cairn_index
