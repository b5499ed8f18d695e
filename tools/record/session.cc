#include "session.h"

#include <glib/gstdio.h>

#include <cstdio>

#include "clones.h"
#include "ingest.h"
#include "exit.h"
#include "timefmt.h"

namespace record {

Session::Session (const Options &options)
    : o_ (options), start_ns_ (options.start_ns)
{
}

Session::~Session () = default;

void Session::block_done (Block &b)
{
  /* The database makes the recording with its first block when no --start
   * gave its start before. */
  index_->begin (start_ns_);
  index_->add ({ b.id (), b.file (), start_ns_ + b.rel_start_ns (),
      start_ns_ + b.rel_stop_ns () });
  if (!o_.quiet) {
    printf ("%s %s %s %s\n", b.id ().c_str (),
        vt::format_wall (start_ns_ + b.rel_start_ns ()).c_str (),
        vt::format_wall (start_ns_ + b.rel_stop_ns ()).c_str (),
        b.path ().c_str ());
    /* Progress is visible line by line, e.g. in live mode. */
    fflush (stdout);
  }
}

/* --uri: blocks are kept as soon as they are indexed, so a run that fails
 * later (the camera gone for good) keeps what it recorded, stopped in the
 * index with the reason; a run that recorded nothing leaves nothing. */
void Session::run_ingest ()
{
  dir_ = std::make_unique<RecordingDir> (o_);
  dir_->open ();
  if (!o_.recording_template.empty ()) {
    int cleaned = dir_->clean_killed_recordings ();
    if (cleaned > 0 && !o_.quiet)
      vt::warn ("note: cleaned up %d recording%s a killed recorder left",
          cleaned, cleaned == 1 ? "" : "s");
  }
  retention_ = std::make_unique<Retention> (o_, dir_->path ());
  retention_->keep_disk (0);
  index_ = make_index_writer (o_, *dir_);
  if (o_.has_start)
    index_->begin (start_ns_);
  auto done = [this] (Block &b) {
    try {
      block_done (b);
    } catch (const Failure &f) {
      /* The index could not grow (a full disk): once more after
       * pruning, else the run ends with what is recorded. */
      if (f.code != vt::kCannotWrite || !retention_->make_room ())
        throw;
      block_done (b);
    }
    index_->keep ();
    dir_->keep ();
    GStatBuf st;
    retention_->keep_disk (g_stat (b.path ().c_str (), &st) == 0 ?
        (guint64) st.st_size : 0);
  };
  /* Where the blocks are written. */
  auto id_place = [this] {
    return o_.block_dir.empty () ? dir_->path () : o_.block_dir;
  };
  auto lost = [this, id_place] (const std::string &id) {
    if (!o_.quiet)
      vt::warn ("note: block %s lost: no space left on the disk of %s",
          id.c_str (), id_place ().c_str ());
    if (!retention_->make_room ())
      fail_run (vt::kCannotWrite, "no space left on the disk of %s, and "
          "nothing can be pruned (%s)", id_place ().c_str (),
          retention_->enabled () ? "every block left is held or being "
          "written" : "blocks under --block-dir are not pruned here");
  };
  Ingest ingest (o_, *dir_, progress_, &start_ns_, done, lost);
  const char *reason;
  try {
    reason = ingest.run ();
  } catch (const Failure &f) {
    if (ingest.blocks_done () > 0) {
      try {
        index_->finish (f.message.c_str ());
      } catch (const Failure &g) {
        /* The failure that ended the run is the one to tell. */
        vt::warn ("%s", g.message.c_str ());
      }
    }
    throw;
  }
  if (ingest.blocks_done () == 0 && !o_.has_start) {
    if (!o_.quiet)
      vt::warn ("note: stopped before the first frame; nothing recorded");
    return;
  }
  index_->begin (start_ns_);
  index_->finish (reason);
  index_->keep ();
  dir_->keep ();
  if (!o_.quiet)
    printf ("%s\n", dir_->path ().c_str ());
}

void Session::run ()
{
  if (o_.ingest ()) {
    run_ingest ();
    return;
  }
  /* The source description is checked before anything is written. */
  capture_ = std::make_unique<Capture> (o_);
  dir_ = std::make_unique<RecordingDir> (o_);
  dir_->open ();
  /* Only now are the files below ours: a block removes its file when the
   * run fails, and before the lock those could be another recorder's. */
  index_ = make_index_writer (o_, *dir_);
  for (guint k = 0; k < (guint) o_.blocks; k++)
    blocks_.push_back (std::make_unique<Block> (k, *dir_,
            !o_.clone || k == 0));

  if (o_.has_start)
    index_->begin (start_ns_);
  auto done = [this] (Block &b) { block_done (b); };
  Cutter (o_, *capture_, blocks_, progress_, &start_ns_, done).run ();
  capture_.reset ();
  if (o_.clone)
    make_clones (o_, blocks_, done);
  index_->begin (start_ns_);
  index_->finish ();

  for (auto &b : blocks_)
    b->keep ();
  index_->keep ();
  dir_->keep ();
  if (!o_.quiet)
    printf ("%s\n", dir_->path ().c_str ());
}

}  // namespace record
