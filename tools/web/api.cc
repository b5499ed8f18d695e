/* The JSON API: the disks, cameras and recordings the index holds, and the
 * router of every /api/v1/ request (a recording's media in media_routes.cc). */
#include "api.h"

#include <cairn.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "index.h"
#include "playlist.h"
#include "probe.h"
#include "rights.h"
#include "timefmt.h"

namespace web {

namespace {

/* ---- JSON ------------------------------------------------------------ */

struct Builder {
  // The object holds one reference to b from construction to destruction, so a handler that
  // returns early with an error still frees its half-built JSON.
  Builder () : b (json_builder_new ()) {}
  ~Builder () { g_object_unref (b); }
  // A copy would hold the same b without a reference of its own, and the second destructor would
  // unref a freed object.
  Builder (const Builder &) = delete;

  void key (const char *k) { json_builder_set_member_name (b, k); }
  void str (const char *k, const std::string &v) { key (k); json_builder_add_string_value (b, v.c_str ()); }
  void null (const char *k) { key (k); json_builder_add_null_value (b); }
  void num (const char *k, double v) { key (k); json_builder_add_double_value (b, v); }
  void integer (const char *k, gint64 v) { key (k); json_builder_add_int_value (b, v); }
  void boolean (const char *k, bool v) { key (k); json_builder_add_boolean_value (b, v); }
  void wall (const char *k, gint64 ns) { str (k, vt::format_wall (ns)); }

  // Called once the outermost object is closed. json_builder_get_root and json_generator_new both
  // hand over ownership, so the node and the generator are released here.
  std::string text ()
  {
    JsonNode *root = json_builder_get_root (b);
    JsonGenerator *gen = json_generator_new ();
    json_generator_set_root (gen, root);
    json_generator_set_pretty (gen, TRUE);
    std::string out = vt::take_string (json_generator_to_data (gen, nullptr));
    g_object_unref (gen);
    json_node_unref (root);
    return out + "\n";
  }

  JsonBuilder *b;
};

Response json_ok (Builder &b)
{
  Response r;
  r.body = b.text ();
  return r;
}

// The cast comes before the division so that the fraction survives: 1500000000 ns gives 1.5, not
// 1.
double seconds (gint64 ns) { return double (ns) / GST_SECOND; }

/* ---- What the page and clients are told about a recording ---------- */

/* The tracks of a block file, probed once per file. */
std::vector<std::pair<std::string, std::string>> tracks_of (const std::string &path)
{
  // The cache is shared by the worker threads and guarded by lock. An entry lives as long as the
  // process, so this relies on the tracks behind a path not changing.
  static std::mutex lock;
  static std::map<std::string, std::vector<std::pair<std::string, std::string>>> cache;
  {
    // The lock covers the lookup and the copy of the result, but not the probe below, so a slow
    // file does not hold up requests for others. Two threads may then probe the same new path; the
    // later one just stores its result over the first.
    std::lock_guard<std::mutex> l (lock);
    auto it = cache.find (path);
    if (it != cache.end ())
      return it->second;
  }
  std::vector<vt::Track> tracks;
  std::vector<std::pair<std::string, std::string>> out;
  GError *err = nullptr;
  if (!vt::probe_block (path.c_str (), &tracks, &err)) {
    vt::ErrorPtr own (err);
    return out;     /* not cached: the file may come back */
  }
  for (const vt::Track &t : tracks)
    out.emplace_back (t.media_type, t.caps ? vt::take_string (
        gst_caps_to_string (t.caps.get ())) : "");
  std::lock_guard<std::mutex> l (lock);
  cache[path] = out;
  return out;
}

// The length of one frame in ns, rounded down: 25/1 gives 40000000 and 30000/1001 gives 33366666.
// It is 0 when the caps do not parse or carry no positive frame rate, and add_recording then falls
// back to its own default.
gint64 frame_of_caps (const std::string &caps_text)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_caps_from_string (caps_text.c_str ()));
  gint n = 0, d = 0;
  // ANY or empty caps have no structure 0 to read, hence the size check. A rate of 0/1, which
  // GStreamer uses for a variable rate, is turned away by n > 0 and would otherwise be a division
  // by zero.
  if (caps && gst_caps_get_size (caps.get ()) > 0 &&
      gst_structure_get_fraction (gst_caps_get_structure (caps.get (), 0),
          "framerate", &n, &d) && n > 0 && d > 0)
    return gint64 (gst_util_uint64_scale (GST_SECOND, d, n));
  return 0;
}

/* The recording as an object of the builder's open array or member;
 * with_coverage adds its spans and gaps.  false with a status. */
bool add_recording (Builder &b, const std::string &disk, const std::string &id,
    bool with_coverage, Response *error)
{
  GError *err = nullptr;
  vt::EntryPtr entry (vt::open_recording (id.c_str (), disk.c_str (), &err));
  if (!entry) {
    // own frees err when the function returns; err itself stays readable for the status and text
    // below.
    vt::ErrorPtr own (err);
    *error = error_response (g_error_matches (err, CAIRN_ERROR,
        CAIRN_ERROR_NOT_FOUND) ? 404 : 500, vt::error_text (err));
    return false;
  }
  const gint64 start = vt::recording_start_ns (entry.get ());
  const gint64 end = vt::recording_stop_ns (entry.get ());
  const bool stopped = cairn_recording_entry_is_stopped (entry.get ());
  std::vector<std::pair<std::string, std::string>> tracks;
  // The block at offset 0 stands for the whole recording's tracks. If there is none, or its probe
  // fails, the track list is empty and the frame length becomes the 40 ms default.
  vt::BlockRef first;
  if (vt::block_at_offset (entry.get (), 0, &first))
    tracks = tracks_of (first.path);
  // The first video track with a usable frame rate decides; later ones are passed over because
  // frame is no longer 0.
  gint64 frame = 0;
  for (auto &t : tracks)
    if (g_str_has_prefix (t.first.c_str (), "video/") && !frame)
      frame = frame_of_caps (t.second);
  if (!frame)
    frame = GST_SECOND / 25;
  // This is the last step that can fail, and it comes before anything is written to b. A caller
  // with an open array can therefore drop a failed recording and go on with the next.
  Coverage coverage;
  std::string why;
  if (!coverage_of (entry.get (), frame, &coverage, &why)) {
    *error = error_response (500, why);
    return false;
  }

  // From here on the object is written to its end, with each begin matched by its end.
  json_builder_begin_object (b.b);
  b.str ("id", id);
  b.str ("disk", disk);
  b.str ("camera", vt::take_string (cairn_recording_entry_get_source (entry.get ())));
  b.wall ("start", start);
  if (stopped)
    b.wall ("stop", end);
  else
    b.null ("stop");
  b.wall ("end", end);
  b.num ("duration", seconds (end - start));
  b.boolean ("stopped", stopped);
  b.integer ("blocks", gint64 (coverage.blocks));
  b.integer ("bytes", gint64 (coverage.bytes));
  b.num ("frame_duration", seconds (frame));
  b.key ("tracks");
  json_builder_begin_array (b.b);
  for (auto &t : tracks) {
    json_builder_begin_object (b.b);
    b.str ("codec", t.first);
    b.str ("caps", t.second);
    json_builder_end_object (b.b);
  }
  json_builder_end_array (b.b);
  // With no reserved characters allowed, a slash inside an id is escaped too, so each id stays one
  // path component: "a/b" becomes "a%2Fb".
  const std::string base = "/api/v1/recordings/" +
      vt::take_string (g_uri_escape_string (disk.c_str (), nullptr, FALSE)) + "/" +
      vt::take_string (g_uri_escape_string (id.c_str (), nullptr, FALSE));
  b.str ("playlist", base + "/index.m3u8");
  if (with_coverage) {
    b.key ("coverage");
    json_builder_begin_object (b.b);
    b.key ("spans");
    json_builder_begin_array (b.b);
    // Spans, gaps and damaged blocks are kept as offsets from the recording's start. Adding start
    // makes wall-clock times of them: an offset of 5 s in a recording begun at 08:00:00 is shown
    // as 08:00:05.
    for (const Interval &i : coverage.spans) {
      json_builder_begin_object (b.b);
      b.wall ("start", start + i.start_ns);
      b.wall ("stop", start + i.stop_ns);
      json_builder_end_object (b.b);
    }
    json_builder_end_array (b.b);
    b.key ("gaps");
    json_builder_begin_array (b.b);
    // Walked by index because gap_reasons runs parallel to gaps: entry g of one belongs to entry g
    // of the other.
    for (size_t g = 0; g < coverage.gaps.size (); g++) {
      json_builder_begin_object (b.b);
      b.wall ("start", start + coverage.gaps[g].start_ns);
      b.wall ("stop", start + coverage.gaps[g].stop_ns);
      if (!coverage.gap_reasons[g].empty ())
        b.str ("reason", coverage.gap_reasons[g]);
      json_builder_end_object (b.b);
    }
    json_builder_end_array (b.b);
    b.key ("damaged");
    json_builder_begin_array (b.b);
    for (const Damaged &d : coverage.damaged) {
      json_builder_begin_object (b.b);
      b.str ("block", d.block.id);
      b.wall ("start", start + d.block.times.start_ns);
      b.wall ("stop", start + d.block.times.stop_ns);
      b.str ("reason", d.reason);
      json_builder_end_object (b.b);
    }
    json_builder_end_array (b.b);
    json_builder_end_object (b.b);
  }
  json_builder_end_object (b.b);
  return true;
}

// One row of the index, copied into strings of its own so that it outlives the library's list. The
// times are Unix time in ns.
struct Listed {
  std::string disk, id;
  std::string camera;   /* the recording's source, else its disk id */
  gint64 start, stop;
};

/* The recordings the index lists (of one disk, or of all), those of
 * cameras the user may see. */
bool list_all (const std::string &user, const std::string &disk, std::vector<Listed> *out,
    Response *error)
{
  GError *err = nullptr;
  GPtrArray *list = cairn_list_recordings (disk.empty () ? nullptr : disk.c_str (), &err);
  if (!list) {
    // A failure is answered 404 when a disk was named and 500 when all disks were asked for.
    vt::ErrorPtr own (err);
    *error = error_response (disk.empty () ? 500 : 404, vt::error_text (err));
    return false;
  }
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (g_ptr_array_index (list, i));
    // Entries the index marks with an error are left out. Rights are judged on the same name that
    // becomes Listed.camera, so what is filtered and what is shown agree.
    if (info->error || !may_see (user, info->source ? info->source : info->disk_id))
      continue;
    out->push_back ({info->disk_id, info->recording_id,
        info->source ? info->source : info->disk_id,
        cairn_time_to_unix_ns (&info->start), cairn_time_to_unix_ns (&info->stop)});
  }
  g_ptr_array_unref (list);
  return true;
}

/* ---- The handlers ----------------------------------------------------- */

/* The disks holding a recording the user may see. */
Response disks (const std::string &user)
{
  std::vector<Listed> all;
  Response error;
  if (!list_all (user, "", &all, &error))
    return error;
  // Counts only what list_all let through, so a disk whose recordings are all hidden from the user
  // does not appear. The map also gives the output its order by id.
  std::map<std::string, int> count;
  for (auto &r : all)
    count[r.disk]++;
  Builder b;
  json_builder_begin_object (b.b);
  b.key ("disks");
  json_builder_begin_array (b.b);
  for (auto &d : count) {
    json_builder_begin_object (b.b);
    b.str ("id", d.first);
    b.integer ("recordings", d.second);
    json_builder_end_object (b.b);
  }
  json_builder_end_array (b.b);
  json_builder_end_object (b.b);
  return json_ok (b);
}

/* A camera is a recording's source; its recordings may lie on several
 * disks. */
Response cameras (const std::string &user)
{
  std::vector<Listed> all;
  Response error;
  if (!list_all (user, "", &all, &error))
    return error;
  std::map<std::string, std::vector<Listed>> by;
  for (auto &r : all)
    by[r.camera].push_back (r);
  Builder b;
  json_builder_begin_object (b.b);
  b.key ("cameras");
  json_builder_begin_array (b.b);
  for (auto &c : by) {
    json_builder_begin_object (b.b);
    b.str ("id", c.first);
    std::vector<std::string> disks;
    // Keeps each disk once, in the order its first recording was listed.
    for (auto &r : c.second)
      if (std::find (disks.begin (), disks.end (), r.disk) == disks.end ())
        disks.push_back (r.disk);
    b.key ("disks");
    json_builder_begin_array (b.b);
    for (auto &d : disks)
      json_builder_add_string_value (b.b, d.c_str ());
    json_builder_end_array (b.b);
    // The extremes give way to the first recording's times, and a camera in the map has at least
    // one recording, so they never reach the output. Recordings of 08:00 to 09:00 and 08:30 to
    // 10:00 give 08:00 to 10:00.
    gint64 lo = G_MAXINT64, hi = G_MININT64;
    b.key ("recordings");
    json_builder_begin_array (b.b);
    for (auto &r : c.second) {
      json_builder_begin_object (b.b);
      b.str ("disk", r.disk);
      b.str ("id", r.id);
      json_builder_end_object (b.b);
      lo = std::min (lo, r.start);
      hi = std::max (hi, r.stop);
    }
    json_builder_end_array (b.b);
    b.wall ("start", lo);
    b.wall ("stop", hi);
    json_builder_end_object (b.b);
  }
  json_builder_end_array (b.b);
  json_builder_end_object (b.b);
  return json_ok (b);
}

}  // namespace

// Matches the one-word resources first, then recordings/DISK/REC and what lies under it. Methods,
// ids and times are checked here, before a job is made, so a bad request takes no worker. The jobs
// built here run later and capture their values by copy, never the request itself.
Dispatch route_api (const Request &request, const std::vector<std::string> &parts)
{
  Response error;
  if (request.method != "GET" && request.method != "HEAD")
    return now (error_response (405, "only GET and HEAD"));
  const std::string user = request.user;
  if (parts.size () == 1 && parts[0] == "disks")
    return job ([user] (const Cancel &) { return disks (user); }, false);
  if (parts.size () == 1 && parts[0] == "cameras")
    return job ([user] (const Cancel &) { return cameras (user); }, false);
  if (parts.size () == 1 && parts[0] == "status") {
    Builder b;
    json_builder_begin_object (b.b);
    b.integer ("pipelines", Slot::in_use ());
    b.integer ("max_pipelines", config ().max_pipelines);
    json_builder_end_object (b.b);
    return now (json_ok (b));
  }

  if (parts.size () == 1 && parts[0] == "find") {
    gint64 t = 0;
    bool has = false;
    if (!wall_param (request, "time", &t, &has, &error))
      return now (error);
    // wall_param fails on a bad value; a time that was not given shows only in has.
    if (!has)
      return now (error_response (400, "time: missing"));
    return job ([t, user] (const Cancel &) {
      CairnTime when = cairn_time_from_unix_ns (t);
      GError *err = nullptr;
      GPtrArray *found = cairn_find_recordings_at (&when, nullptr, &err);
      if (!found) {
        vt::ErrorPtr own (err);
        return error_response (500, vt::error_text (err));
      }
      Builder b;
      json_builder_begin_object (b.b);
      b.wall ("time", t);
      b.key ("recordings");
      json_builder_begin_array (b.b);
      for (guint i = 0; i < found->len; i++) {
        auto *info = static_cast<CairnRecordingInfo *> (g_ptr_array_index (found, i));
        if (!may_see (user, info->source ? info->source : info->disk_id))
          continue;
        json_builder_begin_object (b.b);
        b.str ("disk", info->disk_id);
        b.str ("id", info->recording_id);
        b.str ("camera", info->source ? info->source : info->disk_id);
        b.str ("block", info->block_id ? info->block_id : "");
        // Seconds from the recording's start to the time asked for: 08:00:12.5 in a recording
        // begun at 08:00:10 gives 2.5.
        b.num ("offset", seconds (t - cairn_time_to_unix_ns (&info->start)));
        json_builder_end_object (b.b);
      }
      json_builder_end_array (b.b);
      json_builder_end_object (b.b);
      g_ptr_array_unref (found);
      return json_ok (b);
    }, false);
  }

  if (parts.size () == 1 && parts[0] == "recordings") {
    // A bound that is not given keeps its extreme, which leaves that side of the range open.
    gint64 from = G_MININT64, to = G_MAXINT64;
    bool has = false;
    if (!wall_param (request, "from", &from, &has, &error) ||
        !wall_param (request, "to", &to, &has, &error))
      return now (error);
    std::string disk = param (request, "disk"), camera = param (request, "camera");
    // count tells a parameter given with an empty value from one left out; only a given one is
    // checked.
    if ((request.query.count ("disk") && !check_id ("disk id", disk, &error)) ||
        (request.query.count ("camera") && !check_id ("camera", camera, &error)))
      return now (error);
    const bool by_camera = request.query.count ("camera") > 0;
    return job ([=] (const Cancel &) {
      std::vector<Listed> all;
      Response error;
      if (!list_all (user, disk, &all, &error))
        return error;
      /* a disk the user sees nothing on is one that is not there */
      if (!disk.empty () && all.empty () && !sees_all (user))
        return unknown_disk (disk);
      Builder b;
      json_builder_begin_object (b.b);
      b.key ("recordings");
      json_builder_begin_array (b.b);
      for (auto &r : all) {
        // Ranges that merely touch do not overlap. A recording of 08:00 to 09:00 is left out for
        // from=09:00 and for to=08:00, but kept for from=08:59.
        if (r.stop <= from || r.start >= to || (by_camera && r.camera != camera))
          continue;
        // A recording that cannot be read is left out and its error dropped, so one bad entry does
        // not fail the whole list.
        Response skip;
        add_recording (b, r.disk, r.id, false, &skip);
      }
      json_builder_end_array (b.b);
      json_builder_end_object (b.b);
      return json_ok (b);
    }, true);
  }

  // Past this point parts[1] and parts[2] exist.
  if (parts.size () < 3 || parts[0] != "recordings")
    return now (error_response (404, "no such resource"));
  const std::string disk = parts[1], id = parts[2];
  if (!check_id ("disk id", disk, &error) || !check_id ("recording id", id, &error))
    return now (error);

  if (parts.size () == 3) {
    return job ([=] (const Cancel &) {
      Builder b;
      Response error;
      // The user's access is checked before add_recording opens anything. On an error the
      // unfinished builder is simply discarded.
      if (!check_recording (user, disk, id, &error) ||
          !add_recording (b, disk, id, true, &error))
        return error;
      return json_ok (b);
    }, true);
  }

  // parts has at least four entries here, so parts[3] can be read.
  return route_recording_media (request, disk, id, parts);
}

}  // namespace web
