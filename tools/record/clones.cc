/*
 * Fills the blocks after the first from the first block's file, in index order, so on_done sees
 * them in that order too. With a single block there is nothing to do.
 */
#include "clones.h"

#include <gio/gio.h>

#include <unistd.h>

#include "exit.h"
#include "gref.h"

namespace record {

namespace {

/* Copies target to path; false with why when it cannot. */
bool copy_file (const std::string &target, const std::string &path,
    std::string *why)
{
  std::unique_ptr<GFile, vt::ObjectUnref> src (
      g_file_new_for_path (target.c_str ()));
  std::unique_ptr<GFile, vt::ObjectUnref> dst (
      g_file_new_for_path (path.c_str ()));
  GError *raw = nullptr;
  // Without the overwrite flag, a file already at path makes the copy fail instead of being
  // replaced.
  if (g_file_copy (src.get (), dst.get (), G_FILE_COPY_NONE, nullptr,
          nullptr, nullptr, &raw))
    return true;
  vt::ErrorPtr err (raw);
  *why = err->message;
  return false;
}

}  // namespace

void make_clones (const Options &o, Blocks &blocks,
    const std::function<void (Block &)> &on_done)
{
  std::string target = blocks[0]->path ();
  for (guint k = 1; k < blocks.size (); k++) {
    Block &b = *blocks[k];
    // With 250 frames per block and a period of 300, block 2 covers frames 600 to 849; the 50 gap
    // frames after them belong to no block.
    guint64 first = (guint64) k * o.period ();
    b.set_index_times (o.frame_time (first),
        o.frame_time (first + o.frames_per_block));
    if (link (target.c_str (), b.path ().c_str ()) != 0) {
      std::string why;
      if (!copy_file (target, b.path (), &why))
        fail_run (vt::kCannotWrite, "cannot link or copy %s to %s: %s",
            target.c_str (), b.path ().c_str (), why.c_str ());
      target = b.path ();
    }
    b.mark_created ();
    on_done (b);
  }
}

}  // namespace record
