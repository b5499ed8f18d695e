/* JSON out of the index (json-glib), HLS out of the plans. */
#include "api.h"

#include <cairn.h>
#include <json-glib/json-glib.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "clip.h"
#include "fmp4.h"
#include "frames.h"
#include "index.h"
#include "playlist.h"
#include "probe.h"
#include "timefmt.h"
#include "transcode.h"

namespace web {

namespace {

/* ---- JSON ------------------------------------------------------------ */

struct Builder {
  Builder () : b (json_builder_new ()) {}
  ~Builder () { g_object_unref (b); }
  Builder (const Builder &) = delete;

  void key (const char *k) { json_builder_set_member_name (b, k); }
  void str (const char *k, const std::string &v) { key (k); json_builder_add_string_value (b, v.c_str ()); }
  void null (const char *k) { key (k); json_builder_add_null_value (b); }
  void num (const char *k, double v) { key (k); json_builder_add_double_value (b, v); }
  void integer (const char *k, gint64 v) { key (k); json_builder_add_int_value (b, v); }
  void boolean (const char *k, bool v) { key (k); json_builder_add_boolean_value (b, v); }
  void wall (const char *k, gint64 ns) { str (k, vt::format_wall (ns)); }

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

double seconds (gint64 ns) { return double (ns) / GST_SECOND; }

/* ---- What the page and clients are told about a recording ---------- */

/* The tracks of a block file, probed once per file. */
std::vector<std::pair<std::string, std::string>> tracks_of (const std::string &path)
{
  static std::mutex lock;
  static std::map<std::string, std::vector<std::pair<std::string, std::string>>> cache;
  {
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

gint64 frame_of_caps (const std::string &caps_text)
{
  vt::Ref<GstCaps> caps = vt::Ref<GstCaps>::adopt (gst_caps_from_string (caps_text.c_str ()));
  gint n = 0, d = 0;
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
    vt::ErrorPtr own (err);
    *error = error_response (g_error_matches (err, CAIRN_ERROR,
        CAIRN_ERROR_NOT_FOUND) ? 404 : 500, vt::error_text (err));
    return false;
  }
  const gint64 start = vt::recording_start_ns (entry.get ());
  const gint64 end = vt::recording_stop_ns (entry.get ());
  const bool stopped = cairn_recording_entry_is_stopped (entry.get ());
  std::vector<std::pair<std::string, std::string>> tracks;
  vt::BlockRef first;
  if (vt::block_at_offset (entry.get (), 0, &first))
    tracks = tracks_of (first.path);
  gint64 frame = 0;
  for (auto &t : tracks)
    if (g_str_has_prefix (t.first.c_str (), "video/") && !frame)
      frame = frame_of_caps (t.second);
  if (!frame)
    frame = GST_SECOND / 25;
  Coverage coverage;
  std::string why;
  if (!coverage_of (entry.get (), frame, &coverage, &why)) {
    *error = error_response (500, why);
    return false;
  }

  json_builder_begin_object (b.b);
  b.str ("id", id);
  b.str ("disk", disk);
  b.str ("camera", disk);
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
  const std::string base = "/api/v1/recordings/" +
      vt::take_string (g_uri_escape_string (disk.c_str (), nullptr, FALSE)) + "/" +
      vt::take_string (g_uri_escape_string (id.c_str (), nullptr, FALSE));
  b.str ("playlist", base + "/index.m3u8");
  if (with_coverage) {
    b.key ("coverage");
    json_builder_begin_object (b.b);
    b.key ("spans");
    json_builder_begin_array (b.b);
    for (const Interval &i : coverage.spans) {
      json_builder_begin_object (b.b);
      b.wall ("start", start + i.start_ns);
      b.wall ("stop", start + i.stop_ns);
      json_builder_end_object (b.b);
    }
    json_builder_end_array (b.b);
    b.key ("gaps");
    json_builder_begin_array (b.b);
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

struct Listed {
  std::string disk, id;
  gint64 start, stop;
};

bool list_all (const std::string &disk, std::vector<Listed> *out, Response *error)
{
  GError *err = nullptr;
  GPtrArray *list = cairn_list_recordings (disk.empty () ? nullptr : disk.c_str (), &err);
  if (!list) {
    vt::ErrorPtr own (err);
    *error = error_response (disk.empty () ? 500 : 404, vt::error_text (err));
    return false;
  }
  for (guint i = 0; i < list->len; i++) {
    auto *info = static_cast<CairnRecordingInfo *> (g_ptr_array_index (list, i));
    if (info->error)
      continue;
    out->push_back ({info->disk_id, info->recording_id,
        cairn_time_to_unix_ns (&info->start), cairn_time_to_unix_ns (&info->stop)});
  }
  g_ptr_array_unref (list);
  return true;
}

/* ---- The handlers ----------------------------------------------------- */

Response disks (const Cancel &)
{
  std::vector<Listed> all;
  Response error;
  if (!list_all ("", &all, &error))
    return error;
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

Response cameras (const Cancel &)
{
  std::vector<Listed> all;
  Response error;
  if (!list_all ("", &all, &error))
    return error;
  std::map<std::string, std::vector<Listed>> by;
  for (auto &r : all)
    by[r.disk].push_back (r);
  Builder b;
  json_builder_begin_object (b.b);
  b.key ("cameras");
  json_builder_begin_array (b.b);
  for (auto &c : by) {
    json_builder_begin_object (b.b);
    b.str ("id", c.first);
    b.str ("disk", c.first);
    gint64 lo = G_MAXINT64, hi = G_MININT64;
    b.key ("recordings");
    json_builder_begin_array (b.b);
    for (auto &r : c.second) {
      json_builder_add_string_value (b.b, r.id.c_str ());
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

Response error_status (guint status, const std::string &why)
{
  return error_response (status, why);
}

/* Segment range of a playlist: from/to in recording or wall-clock time,
 * over the published segments. */
bool segment_range (const Plan &plan, const Request &request, size_t *first,
    size_t *last, std::string *range, Response *error)
{
  vt::TimeArg from, to;
  bool has_from = false, has_to = false;
  if (!time_param (request, "from", &from, &has_from, error) ||
      !time_param (request, "to", &to, &has_to, error))
    return false;
  const size_t n = plan.published ();
  if (n == 0 && plan.event && !has_from && !has_to) {
    /* a recording that has no final segment yet: an empty EVENT playlist */
    *first = *last = 0;
    *range = "-";
    return true;
  }
  if (n == 0) {
    *error = error_response (416, "the recording has no video frames yet");
    return false;
  }
  const gint64 length = plan.segments[n - 1].end_ns;
  gint64 lo = 0, hi = length;
  if (has_from) {
    GstClockTime t = vt::to_offset (from, plan.start_unix_ns);
    if (t == GST_CLOCK_TIME_NONE || gint64 (t) >= length) {
      *error = error_response (416, "from: outside the recording");
      return false;
    }
    lo = gint64 (t);
  }
  if (has_to) {
    GstClockTime t = vt::to_offset (to, plan.start_unix_ns);
    if (t == GST_CLOCK_TIME_NONE || gint64 (t) <= lo) {
      *error = error_response (416, "to: before from or the recording's start");
      return false;
    }
    hi = std::min<gint64> (gint64 (t), length);
  }
  size_t a = 0;
  while (a + 1 < n && plan.segments[a + 1].start_ns <= lo)
    a++;
  if (plan.segments[a].end_ns <= lo && a + 1 < n)
    a++;    /* from lies in a gap: the segment after it */
  size_t z = a;
  while (z + 1 < n && plan.segments[z + 1].start_ns < hi)
    z++;
  *first = a;
  *last = z;
  *range = vt::format_wall (plan.start_unix_ns + plan.segments[a].start_ns) + ".." +
      vt::format_wall (plan.start_unix_ns + plan.segments[z].end_ns);
  return true;
}

bool h264_plan (const Plan &plan, Response *error)
{
  if (plan.track.codec != "video/x-h264") {
    *error = error_response (415, "made for H.264 recordings only; this one is " +
        plan.track.codec);
    return false;
  }
  return true;
}

/* H.264 as it is stored, or VP8 transcoded. */
bool servable (const Plan &plan, Response *error)
{
  return needs_transcode (plan) || h264_plan (plan, error);
}

Response busy_transcoding ()
{
  Response r = error_response (503, "too many transcodes running (" +
      std::to_string (config ().max_transcodes) + "); try again");
  r.headers.emplace_back ("Retry-After", "1");
  return r;
}


/* A whole-number parameter in [lo, hi], def when absent. */
bool int_param (const Request &request, const char *name, guint64 lo, guint64 hi,
    guint64 def, guint64 *out, Response *error)
{
  std::string v = param (request, name);
  *out = def;
  if (!request.query.count (name))
    return true;
  if (!g_ascii_string_to_unsigned (v.c_str (), 10, lo, hi, out, nullptr)) {
    *error = error_response (400, std::string (name) + ": a whole number from " +
        std::to_string (lo) + " to " + std::to_string (hi));
    return false;
  }
  return true;
}

Dispatch job (Job j, bool media)
{
  Dispatch d;
  d.job = std::move (j);
  d.media = media;
  return d;
}

Dispatch now (Response r)
{
  Dispatch d;
  d.now = std::move (r);
  return d;
}

}  // namespace

Dispatch route_api (const Request &request, const std::vector<std::string> &parts)
{
  Response error;
  if (request.method != "GET" && request.method != "HEAD")
    return now (error_response (405, "only GET and HEAD"));
  if (parts.size () == 1 && parts[0] == "disks")
    return job (disks, false);
  if (parts.size () == 1 && parts[0] == "cameras")
    return job (cameras, false);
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
    if (!has)
      return now (error_response (400, "time: missing"));
    return job ([t] (const Cancel &) {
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
        json_builder_begin_object (b.b);
        b.str ("disk", info->disk_id);
        b.str ("id", info->recording_id);
        b.str ("camera", info->disk_id);
        b.str ("block", info->block_id ? info->block_id : "");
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
    gint64 from = G_MININT64, to = G_MAXINT64;
    bool has = false;
    if (!wall_param (request, "from", &from, &has, &error) ||
        !wall_param (request, "to", &to, &has, &error))
      return now (error);
    std::string disk = param (request, "disk"), camera = param (request, "camera");
    if ((request.query.count ("disk") && !check_id ("disk id", disk, &error)) ||
        (request.query.count ("camera") && !check_id ("camera", camera, &error)))
      return now (error);
    if (!camera.empty () && !disk.empty () && camera != disk) {
      Response none;
      none.body = "{\n  \"recordings\" : []\n}\n";
      return now (none);
    }
    if (!camera.empty ())
      disk = camera;   /* a camera is its disk, until the index names sources */
    return job ([=] (const Cancel &) {
      std::vector<Listed> all;
      Response error;
      if (!list_all (disk, &all, &error))
        return error;
      Builder b;
      json_builder_begin_object (b.b);
      b.key ("recordings");
      json_builder_begin_array (b.b);
      for (auto &r : all) {
        if (r.stop <= from || r.start >= to)
          continue;
        Response skip;
        add_recording (b, r.disk, r.id, false, &skip);
      }
      json_builder_end_array (b.b);
      json_builder_end_object (b.b);
      return json_ok (b);
    }, true);
  }

  if (parts.size () < 3 || parts[0] != "recordings")
    return now (error_response (404, "no such resource"));
  const std::string disk = parts[1], id = parts[2];
  if (!check_id ("disk id", disk, &error) || !check_id ("recording id", id, &error))
    return now (error);

  if (parts.size () == 3) {
    return job ([=] (const Cancel &) {
      Builder b;
      Response error;
      if (!add_recording (b, disk, id, true, &error))
        return error;
      return json_ok (b);
    }, true);
  }

  if (parts.size () == 4 && parts[3] == "index.m3u8") {
    Request req = request;
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      size_t first = 0, last = 0;
      std::string range;
      if (!servable (*plan, &error) ||
          !segment_range (*plan, req, &first, &last, &range, &error))
        return error;
      log_line ("audit user=" + req.user + " camera=" + disk + " disk=" + disk +
          " recording=" + id + " range=" + range);
      Response r;
      r.type = "application/vnd.apple.mpegurl";
      r.body = media_playlist (*plan, first, last);
      r.note = std::to_string (std::min (last + 1, plan->published ()) - first) +
          " segments";
      return r;
    }, true);
  }

  if (parts.size () == 4 && parts[3] == "iframes.m3u8") {
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!h264_plan (*plan, &error))
        return error;
      Response r;
      r.type = "application/vnd.apple.mpegurl";
      r.body = iframe_playlist (*plan);
      return r;
    }, true);
  }

  if (parts.size () == 5 && parts[3] == "key") {
    const std::string &name = parts[4];
    guint64 k = 0;
    if (!g_str_has_suffix (name.c_str (), ".m4s") || name.size () < 5 ||
        !g_ascii_string_to_unsigned (name.substr (0, name.size () - 4).c_str (), 10,
            0, G_MAXUINT32, &k, nullptr))
      return now (error_response (404, "no such key frame"));
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!h264_plan (*plan, &error))
        return error;
      if (k >= published_keys (*plan))
        return error_response (404, "no such key frame (yet)");
      const gint64 t = plan->keys[k];
      std::vector<Sample> samples;
      if (!read_range (disk, id, t, t + std::max<gint64> (plan->frame_ns, GST_MSECOND),
              cancel, &samples, nullptr, &why))
        return error_response (500, why);
      if (samples.size () > 1)
        samples.resize (1);
      Response r;
      r.type = "video/mp4";
      r.body = fragment (guint32 (k + 1), samples, key_end (*plan, k));
      return r;
    }, true);
  }

  if (parts.size () == 4 && parts[3] == "init.mp4") {
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!servable (*plan, &error))
        return error;
      int width, height;
      std::string avcc;
      if (needs_transcode (*plan)) {
        TranscodeSlot transcoding = TranscodeSlot::try_take ();
        if (!transcoding)
          return busy_transcoding ();
        if (!transcoded_config (*plan, cancel, &avcc, &width, &height, &why))
          return error_response (500, why);
      } else {
        avcc = avc_config (*plan, &width, &height);
      }
      if (avcc.empty ())
        return error_response (415, "the H.264 track has no codec data (avcC)");
      Response r;
      r.type = "video/mp4";
      r.body = init_segment (avcc, width, height);
      return r;
    }, true);
  }

  if (parts.size () == 4 && (parts[3] == "clip.mp4" || parts[3] == "clip.json")) {
    vt::TimeArg from, to;
    bool has_from = false, has_to = false;
    if (!time_param (request, "from", &from, &has_from, &error) ||
        !time_param (request, "to", &to, &has_to, &error))
      return now (error);
    if (!has_from || !has_to)
      return now (error_response (400, "a clip needs from and to"));
    const bool custody = parts[3] == "clip.json";
    const std::string user = request.user;
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!h264_plan (*plan, &error))
        return error;
      GstClockTime a = vt::to_offset (from, plan->start_unix_ns);
      GstClockTime z = vt::to_offset (to, plan->start_unix_ns);
      if (a == GST_CLOCK_TIME_NONE || z == GST_CLOCK_TIME_NONE)
        return error_response (416, "the range starts before the recording");
      Clip clip;
      if (!make_clip (*plan, gint64 (a), gint64 (z), cancel, &clip, &status, &why))
        return error_response (status, why);
      Response r;
      if (custody) {
        r.body = custody_json (*plan, clip, gint64 (a), gint64 (z));
        return r;
      }
      log_line ("audit clip user=" + user + " camera=" + disk + " disk=" + disk +
          " recording=" + id + " range=" +
          vt::format_wall (plan->start_unix_ns + clip.start_ns) + ".." +
          vt::format_wall (plan->start_unix_ns + clip.end_ns));
      r.type = "video/mp4";
      r.body = std::move (clip.bytes);
      r.headers.emplace_back ("Content-Disposition",
          "attachment; filename=\"" + clip.filename + "\"");
      r.headers.emplace_back ("Accept-Ranges", "bytes");
      r.note = std::to_string (clip.frames) + " frames";
      return r;
    }, true);
  }

  if (parts.size () == 4 && parts[3] == "frame.jpg") {
    vt::TimeArg t;
    bool has_t = false;
    guint64 width = 0, exact = 0;
    if (!time_param (request, "t", &t, &has_t, &error) ||
        !int_param (request, "width", 16, 1920, 0, &width, &error) ||
        !int_param (request, "exact", 0, 1, 0, &exact, &error))
      return now (error);
    if (!has_t)
      return now (error_response (400, "t: missing"));
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!servable (*plan, &error))
        return error;
      GstClockTime at = vt::to_offset (t, plan->start_unix_ns);
      if (at == GST_CLOCK_TIME_NONE || plan->segments.empty () ||
          gint64 (at) >= plan->segments.back ().end_ns)
        return error_response (416, "t: outside the recording");
      int w, h;
      picture_size (*plan, int (width), &w, &h);
      Response r;
      if (!frame_jpeg (*plan, gint64 (at), w, h, exact == 1, cancel, &r.body, &why))
        return error_response (500, why);
      r.type = "image/jpeg";
      return r;
    }, true);
  }

  if (parts.size () == 4 && (parts[3] == "thumbnails.vtt" || parts[3] == "thumbnails.jpg")) {
    guint64 every = 10, width = 160;
    if (!int_param (request, "every", 1, 86400, 10, &every, &error) ||
        !int_param (request, "width", 16, 640, 160, &width, &error))
      return now (error);
    const bool sprite = parts[3] == "thumbnails.jpg";
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!servable (*plan, &error))
        return error;
      int w, h;
      picture_size (*plan, int (width), &w, &h);
      const gint64 every_ns = gint64 (every) * GST_SECOND;
      Response r;
      if (sprite) {
        if (!sprite_jpeg (*plan, every_ns, w, h, cancel, &r.body, &why))
          return error_response (500, why);
        r.type = "image/jpeg";
        return r;
      }
      r.type = "text/vtt; charset=utf-8";
      r.body = thumbnails_vtt (*plan, every_ns, w, h, "thumbnails.jpg?every=" +
          std::to_string (every) + "&width=" + std::to_string (width));
      return r;
    }, true);
  }

  if (parts.size () == 5 && parts[3] == "seg") {
    const std::string &name = parts[4];
    guint64 n = 0;
    if (!g_str_has_suffix (name.c_str (), ".m4s") || name.size () < 5 ||
        !g_ascii_string_to_unsigned (name.substr (0, name.size () - 4).c_str (), 10,
            0, G_MAXUINT32, &n, nullptr))
      return now (error_response (404, "no such segment"));
    return job ([=] (const Cancel &cancel) {
      guint status = 500;
      std::string why;
      auto plan = plan_for (disk, id, cancel, &status, &why);
      if (!plan)
        return error_status (status, why);
      Response error;
      if (!servable (*plan, &error))
        return error;
      if (n >= plan->published ())
        return error_response (404, "no such segment (yet)");
      const Segment &seg = plan->segments[n];
      TranscodeSlot transcoding;
      if (needs_transcode (*plan) && !(transcoding = TranscodeSlot::try_take ()))
        return busy_transcoding ();
      std::vector<Sample> samples;
      if (!read_range (disk, id, seg.start_ns, seg.end_ns, cancel, &samples,
              nullptr, &why))
        return error_response (500, why);
      if (transcoding) {
        std::vector<Sample> h264;
        if (!transcode (*plan, samples, cancel, &h264, nullptr, &why))
          return error_response (500, why);
        samples = std::move (h264);
      }
      Response r;
      r.type = "video/mp4";
      r.body = fragment (guint32 (n + 1), samples, seg.end_ns);
      r.note = std::to_string (samples.size ()) + " frames";
      return r;
    }, true);
  }
  return now (error_response (404, "no such resource"));
}

}  // namespace web
