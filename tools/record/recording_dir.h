/* The recording's directory, ROOT/DISK/RECORDING with blocks/ inside (with
 * --block-dir the block files go to DIR/DISK/RECORDING/blocks), made
 * or taken over for a new recording and held for the whole run.
 *
 * open() takes an exclusive lock on the directory (flock, released by the
 * kernel when the process ends, however it ends), so that two recorders
 * never write one recording and a recorder never removes the files of one
 * that is running (on a file system without locks it goes on unlocked,
 * with a note).  Then it clears what a previous run left: an existing
 * recording (one with an index) only with --force; an id without an index
 * (a recorder killed before its first block, or before the end with
 * --format ini) is no recording and is taken as new, after its
 * half-written block files (*.mkv.part), stale block files and database
 * leftovers are removed.
 *
 * Unless keep() was called, the destructor removes the directories this run
 * made (when they are empty again; the block files and the index are
 * removed by their own owners first). */
#pragma once

#include <string>

#include "options.h"

namespace record {

class RecordingDir {
public:
  explicit RecordingDir (const Options &options);
  ~RecordingDir ();
  RecordingDir (const RecordingDir &) = delete;
  RecordingDir &operator= (const RecordingDir &) = delete;

  /* Makes or takes over the directory; throws a Failure (kUsage for a
   * recording that exists without --force, kCannotWrite for a directory
   * that cannot be made or written, or that another recorder holds). */
  void open ();
  void keep () { keep_ = true; }

  /* A service that starts a new recording on each start (--recording-
   * template) leaves, when it is killed, a recording of its own with a
   * half-written block: on the next start, every other recording of the
   * disk that no recorder holds and that has such a block file loses it
   * (what a kill may lose), and its index, when not stopped, is stopped
   * ("recorder killed"), so that players following it come to its end.
   * Only this tool writes *.mkv.part, so recordings that other tools
   * write are left alone.  Returns how many were cleaned up. */
  int clean_killed_recordings () const;

  const std::string &root () const { return root_; }
  const std::string &path () const { return rec_; }
  const std::string &ini_path () const { return ini_; }
  const std::string &db_path () const { return db_; }
  /* Block k's id ("00000"), file prefix in the index ("blocks/00000", or
   * with --block-url URL/DISK/RECORDING/blocks/00000) and file. */
  static std::string block_id (guint index);
  std::string block_file (guint index) const;
  std::string block_path (guint index) const;

  /* Removes the database index and its companions (-wal, -shm, .new);
   * false with errno set when one exists and cannot be removed. */
  static bool remove_db_files (const std::string &db_path);

private:
  void lock ();
  void replace_recording ();
  void clear_leftovers ();
  void remove_block_files (bool (*matches) (const char *name));
  std::string blocks_dir_of (const std::string &recording) const;

  const Options &options_;
  std::string root_, disk_dir_, rec_, blocks_, ini_, db_;
  int fd_ = -1;                 /* the locked directory */
  bool made_root_ = false, made_disk_ = false, made_rec_ = false;
  bool made_blocks_ = false;
  bool made_ext_rec_ = false, made_ext_disk_ = false;  /* under --block-dir */
  bool keep_ = false;
};

}  // namespace record
