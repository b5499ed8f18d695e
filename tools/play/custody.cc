/*
 * Hashes a finished export, describes it in a JSON tree built in memory, and writes the tree and a
 * checksum line beside it. write_custody runs the steps: the hash comes first, because without it
 * there is nothing to record, and the two files come last. The helpers append to the one
 * JsonBuilder it owns, so each begin needs its end before the tree is taken. Times arrive as
 * offsets into the recording, and the Source supplies the start that turns them into wall-clock
 * times. Blocks are walked with the functions of damage.h, and those in a missing range are listed
 * apart.
 */
#include "custody.h"

#include "probe.h"

#include <glib/gstdio.h>
#include <json-glib/json-glib.h>

#include <cerrno>
#include <cstdio>
#include <memory>

#include "exit.h"
#include "timefmt.h"

namespace play {

namespace {

// Lets a unique_ptr hold a GObject. It drops one reference, so the pointer must be given one it
// owns.
struct ObjectUnref { void operator() (gpointer p) const { g_object_unref (p); } };

/* The SHA-256 of the file, read in pieces; empty with why when it cannot
 * be read. */
std::string sha256_of (const std::string &path, guint64 *size, std::string *why)
{
  FILE *fp = g_fopen (path.c_str (), "rb");
  if (!fp) {
    *why = "cannot read " + path + ": " + g_strerror (errno);
    return {};
  }
  GChecksum *sum = g_checksum_new (G_CHECKSUM_SHA256);
  // One buffer of 1 MiB is reused for the whole file, so memory use does not grow with the size of
  // the export.
  std::vector<guchar> buf (1 << 20);
  size_t n;
  *size = 0;
  while ((n = fread (buf.data (), 1, buf.size (), fp)) > 0) {
    g_checksum_update (sum, buf.data (), static_cast<gssize> (n));
    *size += n;
  }
  // fread returns 0 both at the end and on an error, so only ferror tells them apart. It has to be
  // asked before fclose, after which fp is no longer valid.
  bool bad = ferror (fp);
  fclose (fp);
  // The string belongs to the checksum, so it is copied before the checksum is freed.
  std::string hex = g_checksum_get_string (sum);
  g_checksum_free (sum);
  if (bad) {
    *why = "cannot read " + path;
    return {};
  }
  return hex;
}

// Adds one member whose value is an object, so the builder must be inside an open object, and is
// left in that same object. With a recording begun at 08:00:00, t = 90 s gives recording_ns
// 90000000000 and a wall_clock of 08:01:30. A plain file has no start to count from and gets no
// wall_clock.
void add_time (JsonBuilder *b, const char *name, const Source &source, GstClockTime t)
{
  json_builder_set_member_name (b, name);
  json_builder_begin_object (b);
  json_builder_set_member_name (b, "recording_time");
  json_builder_add_string_value (b, vt::format_offset (t).c_str ());
  json_builder_set_member_name (b, "recording_ns");
  json_builder_add_int_value (b, static_cast<gint64> (t));
  if (source.is_recording ()) {
    json_builder_set_member_name (b, "wall_clock");
    json_builder_add_string_value (b, vt::format_wall (source.start_ns () +
            static_cast<gint64> (t)).c_str ());
  }
  json_builder_end_object (b);
}

bool write_file (const std::string &path, const std::string &text, std::string *why)
{
  GError *raw = nullptr;
  if (g_file_set_contents (path.c_str (), text.c_str (), static_cast<gssize> (text.size ()),
          &raw))
    return true;
  vt::ErrorPtr err (raw);
  *why = "cannot write " + path + ": " + err->message;
  return false;
}

}  // namespace

std::string disk_of (const Source &source)
{
  if (!source.disk ().empty ())
    return source.disk ();
  // Reached only when the source names no disk: lists the recordings and takes the first with the
  // same id. The array is released on return, which is why the disk id is handed back as a string
  // copy. An empty result means the disk is not known.
  std::unique_ptr<GPtrArray, void (*) (GPtrArray *)> list (
      cairn_list_recordings (nullptr, nullptr), [] (GPtrArray *a) {
        if (a)
          g_ptr_array_unref (a);
      });
  if (!list)
    return {};
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (g_ptr_array_index (list.get (), i));
    if (info->recording_id && source.recording () == info->recording_id)
      return info->disk_id ? info->disk_id : "";
  }
  return {};
}

Failure write_custody (const std::string &path, Container container,
    const Source &source, const Exported &exported, const MissingRanges &missing)
{
  Failure f;
  std::string why;
  guint64 size = 0;
  std::string sha = sha256_of (path, &size, &why);
  // A SHA-256 in hex has 64 characters, so an empty string can only mean that reading failed, and
  // why then holds the cause.
  if (sha.empty ()) {
    f.code = vt::kCannotWrite;
    f.text = why;
    return f;
  }
  std::string base = vt::take_string (g_path_get_basename (path.c_str ()));

  std::unique_ptr<JsonBuilder, ObjectUnref> b (json_builder_new ());
  json_builder_begin_object (b.get ());
  json_builder_set_member_name (b.get (), "file");
  json_builder_add_string_value (b.get (), base.c_str ());
  json_builder_set_member_name (b.get (), "container");
  json_builder_add_string_value (b.get (), container == Container::kMp4 ? "mp4" :
      container == Container::kWebM ? "webm" : "matroska");
  json_builder_set_member_name (b.get (), "size");
  json_builder_add_int_value (b.get (), static_cast<gint64> (size));
  json_builder_set_member_name (b.get (), "sha256");
  json_builder_add_string_value (b.get (), sha.c_str ());
  json_builder_set_member_name (b.get (), "exported_at");
  // GLib gives microseconds and format_wall is fed nanoseconds, hence the factor of 1000.
  json_builder_add_string_value (b.get (), vt::format_wall (g_get_real_time () * 1000).c_str ());
  json_builder_set_member_name (b.get (), "tool");
  json_builder_add_string_value (b.get (), vt::tool_name ());

  if (source.is_recording ()) {
    json_builder_set_member_name (b.get (), "disk");
    std::string disk = disk_of (source);
    // An unknown disk is written as null, so a reader can tell it from a name.
    if (disk.empty ())
      json_builder_add_null_value (b.get ());
    else
      json_builder_add_string_value (b.get (), disk.c_str ());
    json_builder_set_member_name (b.get (), "recording");
    json_builder_add_string_value (b.get (), source.recording ().c_str ());
    json_builder_set_member_name (b.get (), "recording_start");
    json_builder_add_string_value (b.get (), vt::format_wall (source.start_ns ()).c_str ());
  } else {
    json_builder_set_member_name (b.get (), "source_file");
    json_builder_add_string_value (b.get (), vt::shown_block (source.file ()).c_str ());
  }

  json_builder_set_member_name (b.get (), "range");
  json_builder_begin_object (b.get ());
  add_time (b.get (), "from", source, exported.start);
  add_time (b.get (), "to", source, exported.end);
  json_builder_end_object (b.get ());

  /* The wall-clock time of the file's time 0 (the first frame's less its
   * file time): several recordings exported together share it. */
  if (source.is_recording ()) {
    // With a recording begun at 12:00:00, a first frame at 65 s and a file time of 5 s, this gives
    // 12:01:00.
    json_builder_set_member_name (b.get (), "file_time_zero");
    json_builder_add_string_value (b.get (), vt::format_wall (source.start_ns () +
            static_cast<gint64> (exported.start) - static_cast<gint64> (exported.offset)).c_str ());
  }

  /* The blocks the range lies in, but for the missing ones. */
  json_builder_set_member_name (b.get (), "blocks");
  json_builder_begin_array (b.get ());
  if (source.is_recording ()) {
    vt::BlockRef block;
    bool have = vt::block_at_offset (source.entry (), exported.start, &block);
    // Begins at the block that holds the first frame and stops at the first block that starts at
    // or after the end. With blocks of 10 s, a range of 5 s to 20 s lists those at 0 and 10, not
    // the one at 20. Without a valid end the walk goes on to the last block.
    while (have && (!GST_CLOCK_TIME_IS_VALID (exported.end) ||
            block_start (source, block) < exported.end)) {
      if (!missing.has (block.id)) {
        json_builder_begin_object (b.get ());
        json_builder_set_member_name (b.get (), "id");
        json_builder_add_string_value (b.get (), block.id.c_str ());
        // The block's own bounds are written, not cut to the range, so they can reach beyond
        // "from" and "to".
        add_time (b.get (), "start", source, block_start (source, block));
        add_time (b.get (), "stop", source, block_stop (source, block));
        json_builder_end_object (b.get ());
      }
      // A missing block is left out of the list but still leads to its successor. When there is
      // none, next stays unset and have ends the loop.
      vt::BlockRef next;
      have = next_block (source, block, &next);
      block = next;
    }
  }
  json_builder_end_array (b.get ());

  json_builder_set_member_name (b.get (), "missing");
  json_builder_begin_array (b.get ());
  for (const Missing &m : missing.ranges ()) {
    json_builder_begin_object (b.get ());
    add_time (b.get (), "from", source, m.from);
    add_time (b.get (), "to", source, m.to);
    json_builder_set_member_name (b.get (), "blocks");
    json_builder_begin_array (b.get ());
    for (const std::string &id : m.blocks)
      json_builder_add_string_value (b.get (), id.c_str ());
    json_builder_end_array (b.get ());
    json_builder_set_member_name (b.get (), "cause");
    json_builder_add_string_value (b.get (), m.cause.c_str ());
    json_builder_end_object (b.get ());
  }
  json_builder_end_array (b.get ());
  json_builder_end_object (b.get ());

  // The builder hands over a reference to the tree, which the deleter gives back.
  std::unique_ptr<JsonNode, void (*) (JsonNode *)> root (json_builder_get_root (b.get ()),
      json_node_unref);
  std::unique_ptr<JsonGenerator, ObjectUnref> gen (json_generator_new ());
  json_generator_set_pretty (gen.get (), TRUE);
  json_generator_set_root (gen.get (), root.get ());
  std::string json = vt::take_string (json_generator_to_data (gen.get (), nullptr)) + "\n";

  // The JSON goes first, and if it fails the checksum file is not tried, so why keeps the first
  // cause. The two spaces between hash and name are the form sha256sum reads.
  if (!write_file (path + ".json", json, &why) ||
      !write_file (path + ".sha256", sha + "  " + base + "\n", &why)) {
    f.code = vt::kCannotWrite;
    f.text = why;
  }
  return f;
}

}  // namespace play
