/* One run of the recorder: the recording's directory, its index, its
 * blocks and the capture pipeline, owned together.  A run that fails (a
 * Failure thrown out of run ()) leaves nothing behind: each owner removes
 * what it made as the session goes away, blocks and index before the
 * directories that hold them.  With --uri each block is kept once it is
 * indexed: a failure later leaves the recording up to there, stopped. */
#pragma once

#include <memory>

#include "capture.h"
#include "cutter.h"
#include "failure.h"
#include "index_writer.h"
#include "options.h"
#include "recording_dir.h"
#include "retention.h"

namespace record {

class Session {
public:
  explicit Session (const Options &options);
  ~Session ();

  /* Makes the recording; prints each block as it is in place ("ID START
   * STOP PATH") and the recording's directory at the end, unless
   * --quiet.  Failures are thrown. */
  void run ();

private:
  void block_done (Block &b);
  void run_ingest ();

  const Options &o_;
  Progress progress_;
  gint64 start_ns_;
  /* Destroyed in reverse: the capture, the blocks, the index, then the
   * directory. */
  std::unique_ptr<RecordingDir> dir_;
  std::unique_ptr<IndexWriter> index_;
  Blocks blocks_;
  std::unique_ptr<Capture> capture_;
  std::unique_ptr<Retention> retention_;  /* --uri: the disk kept */
};

}  // namespace record
