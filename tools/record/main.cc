/* cairn-record: makes a recording in the recording index's on-disk layout
 *
 *   ROOT/DISK/RECORDING/index.sqlite3      (--format db, the default)
 *   ROOT/DISK/RECORDING/recording.ini      (--format ini)
 *   ROOT/DISK/RECORDING/blocks/00000.mkv, 00001.mkv, ...
 *
 * from a GStreamer video source (a moving test pattern by default) and,
 * optionally, a test audio track, or (--uri) from what a camera, a stream
 * or a file sends, without re-encoding.  The units: options (the command line),
 * capture (the source pipeline), cutter (frames and samples into blocks),
 * block (one block's encoder and file), clones (--clone), index_writer
 * (the database or recording.ini), recording_dir (the directory, its lock
 * and what a killed recorder left), session (one run, owning them all),
 * media (the raw formats between capture and blocks), failure (failures,
 * signals and the stall bound); for --uri ingest_source (the stream taken
 * apart without decoding) and ingest (its frames into blocks, reconnects
 * and times). */
#include <gst/gst.h>

#include <clocale>

#include "exit.h"
#include "failure.h"
#include "options.h"
#include "session.h"

int main (int argc, char **argv)
{
  setlocale (LC_ALL, "");
  vt::set_tool_name ("cairn-record");
  record::Options options = record::parse_options (&argc, &argv);
  gst_init (nullptr, nullptr);
  record::catch_interruptions ();

  record::Failure failure { vt::kDone, {} };
  {
    record::Session session (options);
    try {
      session.run ();
    } catch (const record::Failure &f) {
      failure = f;
    }
    /* The session removes what this run wrote as it goes (with --uri:
     * what it had not indexed yet). */
  }
  if (failure.code == vt::kUsage)
    vt::usage_error ("%s", failure.message.c_str ());
  if (failure.code != vt::kDone)
    vt::fail (failure.code, "%s", failure.message.c_str ());
  return vt::kDone;
}
