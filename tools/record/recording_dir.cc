#include "recording_dir.h"

#include <glib/gstdio.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cairn.h>

#include "exit.h"
#include "failure.h"
#include "gref.h"

namespace record {

namespace {

bool exists (const std::string &path)
{
  return g_file_test (path.c_str (), G_FILE_TEST_EXISTS) ||
      g_file_test (path.c_str (), G_FILE_TEST_IS_SYMLINK);
}

/* Every block file and half-written block file (what --force replaces). */
bool any_block_file (const char *name)
{
  return g_str_has_suffix (name, ".mkv") || g_str_has_suffix (name, ".part");
}

/* What a killed recorder of ours leaves: half-written files, and block
 * files named as this tool names them ("00012.mkv"). */
bool leftover_block_file (const char *name)
{
  if (g_str_has_suffix (name, ".mkv.part"))
    return true;
  const char *dot = strchr (name, '.');
  if (!dot || dot == name || strcmp (dot, ".mkv") != 0)
    return false;
  for (const char *c = name; c < dot; c++)
    if (!g_ascii_isdigit (*c))
      return false;
  return true;
}

}  // namespace

RecordingDir::RecordingDir (const Options &options) : options_ (options)
{
  root_ = options.root;
  disk_dir_ = vt::take_string (g_build_filename (root_.c_str (),
          options.disk.c_str (), nullptr));
  rec_ = vt::take_string (g_build_filename (disk_dir_.c_str (),
          options.recording.c_str (), nullptr));
  blocks_ = blocks_dir_of (options.recording);
  ini_ = rec_ + "/recording.ini";
  db_ = rec_ + "/index.sqlite3";
}

RecordingDir::~RecordingDir ()
{
  /* The recording's directory counts as ours only once the lock was ours:
   * a recorder that lost the lock leaves the winner's directory be.  The
   * others go only when empty. */
  if (!keep_) {
    if (fd_ >= 0 && made_blocks_)
      g_rmdir (blocks_.c_str ());
    if (fd_ >= 0 && (made_ext_rec_ || made_ext_disk_)) {
      vt::GStr ext_rec (g_path_get_dirname (blocks_.c_str ()));
      vt::GStr ext_disk (g_path_get_dirname (ext_rec.get ()));
      if (made_ext_rec_)
        g_rmdir (ext_rec.get ());
      if (made_ext_disk_)
        g_rmdir (ext_disk.get ());
    }
    if (fd_ >= 0 && made_rec_)
      g_rmdir (rec_.c_str ());
    if (made_disk_)
      g_rmdir (disk_dir_.c_str ());
    if (made_root_)
      g_rmdir (root_.c_str ());
  }
  if (fd_ >= 0)
    close (fd_);
}

std::string RecordingDir::block_id (guint index)
{
  return vt::take_string (g_strdup_printf ("%05u", index));
}

/* The block files of a recording of this disk: blocks/ in its directory,
 * or under --block-dir by disk and recording. */
std::string RecordingDir::blocks_dir_of (const std::string &recording) const
{
  if (options_.block_dir.empty ())
    return disk_dir_ + "/" + recording + "/blocks";
  return vt::take_string (g_build_filename (options_.block_dir.c_str (),
          options_.disk.c_str (), recording.c_str (), "blocks", nullptr));
}

/* In the index: relative to the recording's directory, or the URL that
 * serves --block-dir followed by the file's path below it, each segment
 * escaped (an id may hold spaces, '%', '#' or '?'). */
std::string RecordingDir::block_file (guint index) const
{
  if (options_.block_url.empty ())
    return "blocks/" + block_id (index);
  auto segment = [] (const std::string &s) {
    return vt::take_string (g_uri_escape_string (s.c_str (), nullptr,
            FALSE));
  };
  return options_.block_url + "/" + segment (options_.disk) + "/" +
      segment (options_.recording) + "/blocks/" + block_id (index);
}

std::string RecordingDir::block_path (guint index) const
{
  return blocks_ + "/" + block_id (index) + ".mkv";
}

bool RecordingDir::remove_db_files (const std::string &db_path)
{
  for (const char *suffix : { "", "-wal", "-shm", ".new" }) {
    std::string p = db_path + suffix;
    if (g_unlink (p.c_str ()) != 0 && errno != ENOENT)
      return false;
  }
  return true;
}

void RecordingDir::open ()
{
  made_root_ = !exists (root_);
  made_disk_ = !exists (disk_dir_);
  if (g_mkdir_with_parents (disk_dir_.c_str (), 0755) != 0)
    fail_run (vt::kCannotWrite, "cannot create %s: %s", disk_dir_.c_str (),
        g_strerror (errno));
  if (g_mkdir (rec_.c_str (), 0755) == 0)
    made_rec_ = true;
  else if (errno != EEXIST)
    fail_run (vt::kCannotWrite, "cannot create %s: %s", rec_.c_str (),
        g_strerror (errno));

  lock ();
  if (!made_rec_) {
    if (exists (ini_) || exists (db_))
      replace_recording ();
    else
      clear_leftovers ();
  }

  if (!g_file_test (blocks_.c_str (), G_FILE_TEST_IS_DIR)) {
    if (!options_.block_dir.empty ()) {
      /* DIR/DISK/RECORDING/blocks: the levels this run makes go with it
       * when it fails. */
      std::string ext_rec = vt::take_string (g_path_get_dirname (
              blocks_.c_str ()));
      std::string ext_disk = vt::take_string (g_path_get_dirname (
              ext_rec.c_str ()));
      made_ext_disk_ = !exists (ext_disk);
      made_ext_rec_ = !exists (ext_rec);
      if (g_mkdir_with_parents (ext_rec.c_str (), 0755) != 0)
        fail_run (vt::kCannotWrite, "cannot create %s: %s", ext_rec.c_str (),
            g_strerror (errno));
    }
    if (g_mkdir (blocks_.c_str (), 0755) != 0)
      fail_run (vt::kCannotWrite, "cannot create %s: %s", blocks_.c_str (),
          g_strerror (errno));
    made_blocks_ = true;
  }
  if (access (blocks_.c_str (), W_OK) != 0)
    fail_run (vt::kCannotWrite, "cannot write to %s: %s", blocks_.c_str (),
        g_strerror (errno));
}

int RecordingDir::clean_killed_recordings () const
{
  GDir *disk = g_dir_open (disk_dir_.c_str (), 0, nullptr);
  if (!disk)
    return 0;
  std::unique_ptr<GDir, void (*) (GDir *)> owned (disk, g_dir_close);
  int cleaned = 0;
  while (const char *name = g_dir_read_name (disk)) {
    if (options_.recording == name)
      continue;
    std::string rec = disk_dir_ + "/" + name;
    std::string blocks = blocks_dir_of (name);
    int fd = ::open (rec.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
      continue;
    /* A recording a recorder holds is being written: not ours to touch;
     * without locks nothing can be told apart, so nothing is touched. */
    if (flock (fd, LOCK_EX | LOCK_NB) != 0) {
      close (fd);
      continue;
    }
    bool had_part = false;
    if (GDir *dir = g_dir_open (blocks.c_str (), 0, nullptr)) {
      std::unique_ptr<GDir, void (*) (GDir *)> b (dir, g_dir_close);
      while (const char *f = g_dir_read_name (dir)) {
        if (!g_str_has_suffix (f, ".mkv.part"))
          continue;
        std::string p = blocks + "/" + f;
        if (g_unlink (p.c_str ()) == 0)
          had_part = true;
      }
    }
    if (had_part && g_file_test ((rec + "/index.sqlite3").c_str (),
            G_FILE_TEST_EXISTS)) {
      g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
      GError *err = nullptr;
      CairnRecordingWriter *w = cairn_recording_writer_new (
          options_.disk.c_str (), name, nullptr, &err);
      if (w) {
        cairn_recording_writer_stop (w, "recorder killed", nullptr);
        cairn_recording_writer_free (w);
      }
      g_clear_error (&err);
    }
    cleaned += had_part ? 1 : 0;
    close (fd);
  }
  return cleaned;
}

void RecordingDir::lock ()
{
  int fd = ::open (rec_.c_str (), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    if (e == ENOTDIR || e == ENOENT) {
      /* Something that is no directory holds the name. */
      if (!options_.force)
        fail_run (vt::kUsage, "recording %s/%s already exists in %s (use "
            "--force to replace it)", options_.disk.c_str (),
            options_.recording.c_str (), root_.c_str ());
      fail_run (vt::kCannotWrite, "%s exists and is not a directory",
          rec_.c_str ());
    }
    fail_run (vt::kCannotWrite, "cannot open %s: %s", rec_.c_str (),
        g_strerror (e));
  }
  if (flock (fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    if (e == EWOULDBLOCK) {
      close (fd);
      fail_run (vt::kCannotWrite, "recording %s/%s in %s is being written "
          "by another recorder", options_.disk.c_str (),
          options_.recording.c_str (), root_.c_str ());
    }
    /* A file system without locks: record as before locks existed. */
    if (!options_.quiet)
      vt::warn ("note: cannot lock %s (%s); another recorder of this "
          "recording would not be noticed", rec_.c_str (), g_strerror (e));
  }
  fd_ = fd;
}

/* An existing recording: replaced with --force.  recording.ini goes first
 * (so the recording stops being listed), then the database, then the
 * block files. */
void RecordingDir::replace_recording ()
{
  if (!options_.force)
    fail_run (vt::kUsage, "recording %s/%s already exists in %s (use --force "
        "to replace it)", options_.disk.c_str (),
        options_.recording.c_str (), root_.c_str ());
  if (g_unlink (ini_.c_str ()) != 0 && errno != ENOENT)
    fail_run (vt::kCannotWrite, "cannot remove %s: %s", ini_.c_str (),
        g_strerror (errno));
  if (!remove_db_files (db_))
    fail_run (vt::kCannotWrite, "cannot remove %s: %s", db_.c_str (),
        g_strerror (errno));
  remove_block_files (any_block_file);
}

/* An id without an index: what a killed recorder left.  A stale -wal or
 * -shm beside the database to be made would be taken for its journal. */
void RecordingDir::clear_leftovers ()
{
  if (!remove_db_files (db_))
    fail_run (vt::kCannotWrite, "cannot remove %s: %s", db_.c_str (),
        g_strerror (errno));
  remove_block_files (leftover_block_file);
}

void RecordingDir::remove_block_files (bool (*matches) (const char *name))
{
  GDir *dir = g_dir_open (blocks_.c_str (), 0, nullptr);
  if (!dir)
    return;
  std::unique_ptr<GDir, void (*) (GDir *)> owned (dir, g_dir_close);
  while (const char *name = g_dir_read_name (dir)) {
    if (!matches (name))
      continue;
    std::string p = blocks_ + "/" + name;
    if (g_unlink (p.c_str ()) != 0)
      fail_run (vt::kCannotWrite, "cannot remove %s: %s", p.c_str (),
          g_strerror (errno));
  }
}

}  // namespace record
