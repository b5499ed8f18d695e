/* The media of one recording, under recordings/DISK/REC/: its playlists
 * and segments (HLS), its clips, its pictures.  Ids have been checked;
 * times are checked here, before a job is made. */
#include "api.h"

#include <cairn.h>

#include <algorithm>

#include "clip.h"
#include "fmp4.h"
#include "frames.h"
#include "index.h"
#include "playlist.h"
#include "rights.h"
#include "timefmt.h"
#include "transcode.h"

namespace web {

namespace {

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

/* The number N of a fragment named "N.m4s" (a segment, a key frame). */
bool fragment_number (const std::string &name, guint64 *n)
{
  return g_str_has_suffix (name.c_str (), ".m4s") && name.size () >= 5 &&
      g_ascii_string_to_unsigned (name.substr (0, name.size () - 4).c_str (), 10,
          0, G_MAXUINT32, n, nullptr);
}

/* The job of a media route: the recording's plan (made or kept; an
 * unknown recording, or one of a camera the user may not see, 404 before
 * anything is scanned; one without video 415), then what the route makes
 * of it. */
template <typename F>
Dispatch with_plan (const std::string &user, const std::string &disk, const std::string &id,
    F make, bool pipelines = true)
{
  return job ([=] (const Cancel &cancel) -> Response {
    guint status = 500;
    std::string why;
    Response hidden;
    if (!check_recording (user, disk, id, &hidden))
      return hidden;
    std::shared_ptr<const Plan> plan = plan_for (disk, id, cancel, &status, &why);
    if (!plan)
      return error_response (status, why);
    return make (plan, cancel);
  }, pipelines);
}

/* A route answered from the plan alone (a playlist, an init segment): it
 * runs a pipeline only when the plan must be made or grown, and takes a
 * pipeline slot only then, so that viewers starting together are not
 * turned away for playlists the server answers from memory.  (A
 * transcoded init segment is bounded by its transcode slot.) */
template <typename F>
Dispatch with_kept_plan (const std::string &user, const std::string &disk,
    const std::string &id, F make)
{
  return with_plan (user, disk, id, make, !plan_is_kept (disk, id));
}

using PlanPtr = std::shared_ptr<const Plan>;

/* The SHA-256 of a whole clip, streamed through the checksum. */
bool clip_sha256 (const Plan &plan, const Clip &clip, const Cancel &cancel,
    std::string *sha, std::string *why)
{
  GChecksum *sum = g_checksum_new (G_CHECKSUM_SHA256);
  bool ok = write_clip (plan, clip, 0, clip.length, cancel, [sum] (std::string &&b) {
    g_checksum_update (sum, reinterpret_cast<const guchar *> (b.data ()), gssize (b.size ()));
    return true;
  }, why);
  if (ok)
    *sha = g_checksum_get_string (sum);
  g_checksum_free (sum);
  return ok;
}

}  // namespace

Dispatch route_recording_media (const Request &request, const std::string &disk,
    const std::string &id, const std::vector<std::string> &parts)
{
  Response error;
  const std::string leaf = parts.size () >= 4 ? parts[3] : "";
  if (parts.size () == 4 && leaf == "index.m3u8") {
    Request req = request;
    return with_kept_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &) {
      Response error;
      size_t first = 0, last = 0;
      std::string range;
      if (!servable (*plan, &error) ||
          !segment_range (*plan, req, &first, &last, &range, &error))
        return error;
      log_line ("audit user=" + req.user + " camera=" + plan->camera + " disk=" + disk +
          " recording=" + id + " range=" + range);
      Response r;
      r.type = "application/vnd.apple.mpegurl";
      r.body = media_playlist (*plan, first, last);
      r.note = std::to_string (std::min (last + 1, plan->published ()) - first) +
          " segments";
      return r;
    });
  }

  if (parts.size () == 4 && leaf == "master.m3u8") {
    return with_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
      Response error;
      if (!servable (*plan, &error))
        return error;
      int width = 0, height = 0;
      std::string avcc, why;
      if (needs_transcode (*plan)) {
        TranscodeSlot transcoding = TranscodeSlot::try_take ();
        if (!transcoding)
          return busy_transcoding ();
        if (!transcoded_config (*plan, 0, cancel, &avcc, &width, &height, &why))
          return error_response (500, why);
      } else {
        avcc = avc_config (*plan, &width, &height);
      }
      if (avcc.size () < 4)
        return error_response (415, "the H.264 track has no codec data (avcC)");
      /* The peak rate is not known before the segments are made: the block
       * files' mean rate, doubled. */
      const gint64 length = plan->segments.empty () ? 1 : plan->segments.back ().end_ns;
      const guint64 mean = gst_util_uint64_scale (plan->coverage.bytes * 8, GST_SECOND,
          guint64 (std::max<gint64> (length, GST_SECOND)));
      Response r;
      r.type = "application/vnd.apple.mpegurl";
      AudioConfig audio;
      r.body = master_playlist (avcc, width, height, 2 * mean + 1000, true,
          plan_audio (*plan, &audio) ? audio_codecs_name (audio) : "");
      return r;
    });
  }

  if (parts.size () == 4 && leaf == "iframes.m3u8") {
    return with_kept_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &) {
      Response error;
      if (!servable (*plan, &error))
        return error;
      Response r;
      r.type = "application/vnd.apple.mpegurl";
      r.body = iframe_playlist (*plan);
      return r;
    });
  }

  if (parts.size () == 5 && parts[3] == "key") {
    guint64 k = 0;
    if (!fragment_number (parts[4], &k))
      return now (error_response (404, "no such key frame"));
    return with_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
      Response error;
      if (!servable (*plan, &error))
        return error;
      if (k >= published_keys (*plan))
        return error_response (404, "no such key frame (yet)");
      TranscodeSlot transcoding;
      if (needs_transcode (*plan) && !(transcoding = TranscodeSlot::try_take ()))
        return busy_transcoding ();
      const gint64 t = plan->keys[k];
      std::vector<Sample> samples;
      std::string why;
      if (!read_range (disk, id, t, read_stop_after_key (*plan, t),
              cancel, &samples, &why, 1))
        return error_response (500, why);
      if (samples.size () > 1)
        samples.resize (1);
      if (transcoding) {
        /* One frame, one encoder run: an IDR frame with the decoder
         * configuration of every transcoded segment. */
        std::vector<Sample> h264;
        if (!transcode (*plan, caps_at (*plan, t), samples, cancel, &h264, nullptr, &why))
          return error_response (500, why);
        samples = std::move (h264);
      }
      Response r;
      r.type = "video/mp4";
      r.body = fragment (guint32 (k + 1), samples, key_end (*plan, k));
      return r;
    });
  }

  if ((parts.size () == 4 && leaf == "init.mp4") || (parts.size () == 5 && leaf == "init")) {
    /* init.mp4, or init/N.mp4: the init segment of the video's caps from
     * its N-th change on */
    guint64 n = 0;
    if (parts.size () == 5 && !(g_str_has_suffix (parts[4].c_str (), ".mp4") &&
            g_ascii_string_to_unsigned (parts[4].substr (0, parts[4].size () - 4).c_str (),
                10, 0, G_MAXUINT32, &n, nullptr)))
      return now (error_response (404, "no such init segment"));
    return with_kept_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
      Response error;
      if (!servable (*plan, &error))
        return error;
      if (n > 0 && n >= plan->caps.size ())
        return error_response (404, "no such init segment");
      int width, height;
      std::string avcc, why;
      if (needs_transcode (*plan)) {
        TranscodeSlot transcoding = TranscodeSlot::try_take ();
        if (!transcoding)
          return busy_transcoding ();
        if (!transcoded_config (*plan, size_t (n), cancel, &avcc, &width, &height, &why))
          return error_response (500, why);
      } else {
        avcc = avc_config_at (*plan, size_t (n), &width, &height);
      }
      if (avcc.empty ())
        return error_response (415, "the H.264 track has no codec data (avcC)");
      AudioConfig audio;
      const bool with_audio = plan_audio (*plan, &audio);
      Response r;
      r.type = "video/mp4";
      r.body = init_segment (avcc, width, height, with_audio ? &audio : nullptr);
      return r;
    });
  }

  if (parts.size () == 4 && (leaf == "clip.mp4" || leaf == "clip.mkv" || leaf == "clip.json")) {
    vt::TimeArg from, to;
    bool has_from = false, has_to = false;
    if (!time_param (request, "from", &from, &has_from, &error) ||
        !time_param (request, "to", &to, &has_to, &error))
      return now (error);
    if (!has_from || !has_to)
      return now (error_response (400, "a clip needs from and to"));
    /* clip.json describes clip.mp4, or with format=mkv clip.mkv */
    const std::string format = param (request, "format", "mp4");
    if (leaf == "clip.json" && format != "mp4" && format != "mkv")
      return now (error_response (400, "format: mp4 or mkv"));
    const bool custody = leaf == "clip.json";
    const ClipKind kind = leaf == "clip.mkv" || (custody && format == "mkv") ?
        ClipKind::mkv : ClipKind::mp4;
    const std::string user = request.user, range_header = request.range;
    return with_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
      GstClockTime a = vt::to_offset (from, plan->start_unix_ns);
      GstClockTime z = vt::to_offset (to, plan->start_unix_ns);
      if (a == GST_CLOCK_TIME_NONE || z == GST_CLOCK_TIME_NONE)
        return error_response (416, "the range starts before the recording");
      auto clip = std::make_shared<Clip> ();
      guint status = 500;
      std::string why;
      if (!plan_clip (*plan, kind, gint64 (a), gint64 (z), clip.get (), &status, &why))
        return error_response (status, why);
      Response r;
      if (custody) {
        std::string sha;
        if (!clip_sha256 (*plan, *clip, cancel, &sha, &why))
          return error_response (500, why);
        r.body = custody_json (*plan, *clip, gint64 (a), gint64 (z), sha);
        return r;
      }
      guint64 lo = 0, hi = clip->length;
      const guint part = byte_range (range_header, clip->length, &lo, &hi);
      if (part == 416) {
        r = error_response (416, "the range lies outside the clip's " +
            std::to_string (clip->length) + " bytes");
        r.headers.emplace_back ("Content-Range", "bytes */" + std::to_string (clip->length));
        return r;
      }
      log_line ("audit clip user=" + user + " camera=" + plan->camera + " disk=" + disk +
          " recording=" + id + " range=" +
          vt::format_wall (plan->start_unix_ns + clip->start_ns) + ".." +
          vt::format_wall (plan->start_unix_ns + clip->end_ns));
      r.type = kind == ClipKind::mp4 ? "video/mp4" : "video/x-matroska";
      r.headers.emplace_back ("Content-Disposition",
          "attachment; filename=\"" + clip->filename + "\"");
      r.headers.emplace_back ("Accept-Ranges", "bytes");
      if (part == 206) {
        r.status = 206;
        r.headers.emplace_back ("Content-Range", "bytes " + std::to_string (lo) + "-" +
            std::to_string (hi - 1) + "/" + std::to_string (clip->length));
      }
      r.length = hi - lo;
      r.note = std::to_string (clip->frames ()) + " frames";
      r.stream = [plan, clip, lo, hi] (const Cancel &c, const BodySink &sink, std::string *why) {
        return write_clip (*plan, *clip, lo, hi, c, sink, why);
      };
      return r;
    });
  }

  if (parts.size () == 4 && leaf == "frame.jpg") {
    vt::TimeArg t;
    bool has_t = false;
    guint64 width = 0, exact = 0;
    if (!time_param (request, "t", &t, &has_t, &error) ||
        !int_param (request, "width", 16, 1920, 0, &width, &error) ||
        !int_param (request, "exact", 0, 1, 0, &exact, &error))
      return now (error);
    if (!has_t)
      return now (error_response (400, "t: missing"));
    return with_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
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
      std::string why;
      if (!frame_jpeg (*plan, gint64 (at), w, h, exact == 1, cancel, &r.body, &why))
        return error_response (500, why);
      r.type = "image/jpeg";
      return r;
    });
  }

  if (parts.size () == 4 && (leaf == "thumbnails.vtt" || leaf == "thumbnails.jpg")) {
    guint64 every = 10, width = 160;
    if (!int_param (request, "every", 1, 86400, 10, &every, &error) ||
        !int_param (request, "width", 16, 640, 160, &width, &error))
      return now (error);
    const bool sprite = leaf == "thumbnails.jpg";
    return with_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
      Response error;
      if (!servable (*plan, &error))
        return error;
      int w, h;
      picture_size (*plan, int (width), &w, &h);
      const gint64 every_ns = gint64 (every) * GST_SECOND;
      Response r;
      std::string why;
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
    });
  }

  if (parts.size () == 5 && parts[3] == "seg") {
    guint64 n = 0;
    if (!fragment_number (parts[4], &n))
      return now (error_response (404, "no such segment"));
    return with_plan (request.user, disk, id, [=] (const PlanPtr &plan, const Cancel &cancel) {
      Response error;
      if (!servable (*plan, &error))
        return error;
      if (n >= plan->published ())
        return error_response (404, "no such segment (yet)");
      const Segment &seg = plan->segments[n];
      TranscodeSlot transcoding;
      if (needs_transcode (*plan) && !(transcoding = TranscodeSlot::try_take ()))
        return busy_transcoding ();
      /* Read up to half a frame before the segment's end: its last frame
       * starts before that, and a segment that ends where a damaged or
       * missing block begins then never asks the element for that block
       * (its end is the last frame's end, which may pass the block's
       * stop by the index by a rounding). */
      AudioConfig audio_config;
      const bool with_audio = plan_audio (*plan, &audio_config);
      /* With audio, to the segment's end (the audio of its last frame's
       * time belongs to it), unless a damaged block follows. */
      gint64 read_stop = with_audio && !damaged_after (*plan, seg.end_ns) ? seg.end_ns :
          seg.end_ns - std::max<gint64> (plan->frame_ns / 2, GST_MSECOND);
      std::vector<Sample> samples, audio;
      std::string why;
      if (!read_range (disk, id, seg.start_ns, read_stop, cancel, &samples,
              &why, 0, with_audio ? &audio : nullptr))
        return error_response (500, why);
      /* The audio from the segment's start to its end (the next one's). */
      audio.erase (std::remove_if (audio.begin (), audio.end (), [&] (const Sample &a) {
        return a.pts_ns < seg.start_ns - GST_MSECOND / 2 || a.pts_ns >= seg.end_ns - GST_MSECOND / 2;
      }), audio.end ());
      if (transcoding) {
        std::vector<Sample> h264;
        if (!transcode (*plan, seg.caps, samples, cancel, &h264, nullptr, &why))
          return error_response (500, why);
        samples = std::move (h264);
      }
      Response r;
      r.type = "video/mp4";
      r.body = fragment (guint32 (n + 1), samples, seg.end_ns, with_audio ? &audio : nullptr,
          audio_config.rate);
      r.note = std::to_string (samples.size ()) + " frames" +
          (with_audio ? ", " + std::to_string (audio.size ()) + " audio" : "");
      return r;
    });
  }
  return now (error_response (404, "no such resource"));
}

}  // namespace web
