/*
 * Two writers share one interface: the database one passes each block on as it comes, while the
 * key file one gathers blocks in memory and writes them in finish. begin must come before add,
 * since the database writer is made there. keep turns off the cleanup in the destructors, so it
 * belongs after the calls that may throw. make_index_writer picks the writer by format.
 */
#include "index_writer.h"

#include <cairn.h>
#include <glib/gstdio.h>

#include <vector>

#include "exit.h"
#include "failure.h"
#include "gref.h"
#include "recording_dir.h"
#include "timefmt.h"

namespace record {

namespace {

// Takes ownership of raw, which is freed as the throw unwinds. The index's own codes are mapped
// first: a recording that exists is a usage error, an I/O error means the index cannot be written,
// and the rest go to exit_for_error.
[[noreturn]] void fail_on_index_error (GError *raw)
{
  vt::ErrorPtr err (raw);
  if (!err)
    fail_run (vt::kFailed, "the index failed without saying why");
  int code = g_error_matches (err.get (), CAIRN_ERROR, CAIRN_ERROR_EXISTS) ?
      vt::kUsage : g_error_matches (err.get (), CAIRN_ERROR, CAIRN_ERROR_IO) ?
      vt::kCannotWrite : vt::exit_for_error (err.get ());
  fail_run (code, "%s", err->message);
}

class DatabaseIndex : public IndexWriter {
public:
  DatabaseIndex (const Options &o, const RecordingDir &dir)
      : options_ (o), root_ (dir.root ()), db_path_ (dir.db_path ()) {}

  ~DatabaseIndex () override
  {
    // Without a writer the files are left alone: begin was not called or it failed, for example
    // because the recording exists already, and removing them then would destroy that recording's
    // index.
    if (!writer_)
      return;
    cairn_recording_writer_free (writer_);
    if (!keep_)
      RecordingDir::remove_db_files (db_path_);
  }

  void begin (gint64 start_ns) override
  {
    // Once a writer exists, further calls do nothing and the first start time stays.
    if (writer_)
      return;
    CairnTime start = cairn_time_from_unix_ns (start_ns);
    /* The writer finds the recording under CAIRN_ROOT. */
    g_setenv ("CAIRN_ROOT", root_.c_str (), TRUE);
    GError *err = nullptr;
    writer_ = cairn_recording_writer_new_with_source (options_.disk.c_str (),
        options_.recording.c_str (), &start, options_.source_name.empty () ?
        nullptr : options_.source_name.c_str (), &err);
    if (!writer_)
      fail_on_index_error (err);
  }

  /* One transaction per block, once its file is in place. */
  void add (const BlockEntry &b) override
  {
    CairnTime start = cairn_time_from_unix_ns (b.start_ns);
    CairnTime stop = cairn_time_from_unix_ns (b.stop_ns);
    GError *err = nullptr;
    if (!cairn_recording_writer_add_block (writer_, b.id.c_str (), &start,
            &stop, b.file.c_str (), &err))
      fail_on_index_error (err);
  }

  void finish (const char *reason) override
  {
    if (!writer_)
      return;                   /* never made: nothing to stop */
    GError *err = nullptr;
    if (!cairn_recording_writer_stop (writer_, reason, &err))
      fail_on_index_error (err);
  }

  void keep () override { keep_ = true; }

private:
  // Held by reference, so the Options must outlive this object; begin still reads the names from
  // it.
  const Options &options_;
  const std::string root_, db_path_;
  CairnRecordingWriter *writer_ = nullptr;
  bool keep_ = false;
};

class KeyFileIndex : public IndexWriter {
public:
  explicit KeyFileIndex (const RecordingDir &dir) : path_ (dir.ini_path ()) {}

  ~KeyFileIndex () override
  {
    // written_ is set only after a successful write, so an index file that was there before a
    // failed run is not deleted.
    if (written_ && !keep_)
      g_unlink (path_.c_str ());
  }

  // Unlike in the database writer, a later call replaces the start time, as nothing is written
  // before finish.
  void begin (gint64 start_ns) override { start_ns_ = start_ns; }
  void add (const BlockEntry &b) override { blocks_.push_back (b); }
  void keep () override { keep_ = true; }

  void finish (const char *) override
  {
    std::unique_ptr<GKeyFile, void (*) (GKeyFile *)> kf (g_key_file_new (),
        g_key_file_free);
    g_key_file_set_string (kf.get (), "recording", "start",
        vt::format_wall (start_ns_).c_str ());
    for (const BlockEntry &b : blocks_) {
      // The id is part of the group name, so block 00000 gets the group "block 00000"; two blocks
      // with the same id would share one group and the later would win.
      std::string group = "block " + b.id;
      g_key_file_set_string (kf.get (), group.c_str (), "start",
          vt::format_wall (b.start_ns).c_str ());
      g_key_file_set_string (kf.get (), group.c_str (), "stop",
          vt::format_wall (b.stop_ns).c_str ());
      g_key_file_set_string (kf.get (), group.c_str (), "file",
          b.file.c_str ());
    }
    gsize len = 0;
    vt::GStr data (g_key_file_to_data (kf.get (), &len, nullptr));
    /* Temp file + rename, so a reader sees the old index or the new one. */
    GError *raw = nullptr;
    if (!g_file_set_contents_full (path_.c_str (), data.get (), len,
            G_FILE_SET_CONTENTS_CONSISTENT, 0644, &raw)) {
      vt::ErrorPtr err (raw);
      fail_run (vt::kCannotWrite, "cannot write %s: %s", path_.c_str (),
          err->message);
    }
    written_ = true;
  }

private:
  const std::string path_;
  gint64 start_ns_ = 0;
  std::vector<BlockEntry> blocks_;
  bool written_ = false, keep_ = false;
};

}  // namespace

std::unique_ptr<IndexWriter> make_index_writer (const Options &options,
    const RecordingDir &dir)
{
  if (options.format == IndexFormat::kDatabase)
    return std::make_unique<DatabaseIndex> (options, dir);
  return std::make_unique<KeyFileIndex> (dir);
}

}  // namespace record
