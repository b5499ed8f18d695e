/* Coverage, segment plans and playlist text. */
#include "playlist.h"

#include <cairn.h>
#include <glib/gstdio.h>
#include <sys/stat.h>

#include <cmath>
#include <atomic>
#include <map>
#include <mutex>

#include "exit.h"
#include "index.h"
#include "timefmt.h"

namespace web {

namespace {

/* Why a block file cannot be played, by a look at the file only; "" when
 * it can be tried. */
std::string damage_of (const std::string &path)
{
  /* A block by URI: file:// is looked at as a path; a remote one
   * (http://, https://) can only be tried, by the element that plays it. */
  if (path.find ("://") != std::string::npos &&
      !g_str_has_prefix (path.c_str (), "file://"))
    return "";
  vt::GStr local (g_filename_from_uri (path.c_str (), nullptr, nullptr));
  GStatBuf st;
  if (path.empty () || g_stat (local ? local.get () : path.c_str (), &st) != 0)
    return "missing file";
  if (!S_ISREG (st.st_mode))
    return "not a regular file";
  if (st.st_size == 0)
    return "empty file";
  return "";
}

}  // namespace

bool coverage_of (CairnRecordingEntry *entry, gint64 min_gap_ns,
    Coverage *out, std::string *why)
{
  const gint64 start = vt::recording_start_ns (entry);
  vt::IterPtr iter (entry, cairn_recording_block_iter_new_by_relative_time (entry, 0));
  *out = Coverage ();
  if (!iter) {
    if (cairn_recording_entry_get_failure (entry, nullptr)) {
      *why = "the index cannot be read";
      return false;
    }
    return true;   /* no block yet */
  }
  std::string damage;   /* the damaged blocks since the last span */
  do {
    vt::GStr id (cairn_recording_block_iter_block_id (entry, iter.get (), nullptr));
    if (!id)
      break;
    CairnTime bs, be;
    if (!cairn_get_recording_block_times (entry, id.get (), &bs, &be))
      break;
    Interval block {cairn_time_to_unix_ns (&bs) - start, cairn_time_to_unix_ns (&be) - start};
    out->blocks++;
    out->block_list.push_back ({id.get (), block});
    std::string path = vt::block_path (entry, id.get ());
    std::string bad = damage_of (path);
    if (!bad.empty ()) {
      out->damaged.push_back ({{id.get (), block}, bad});
      damage += std::string (damage.empty () ? "damaged block " : ", ") + id.get () +
          " (" + bad + ")";
      continue;
    }
    GStatBuf st;
    if (g_stat (path.c_str (), &st) == 0)
      out->bytes += guint64 (st.st_size);
    if (!out->spans.empty () && damage.empty () &&
        block.start_ns - out->spans.back ().stop_ns < min_gap_ns) {
      out->spans.back ().stop_ns = std::max (out->spans.back ().stop_ns, block.stop_ns);
    } else {
      if (!out->spans.empty ()) {
        out->gaps.push_back ({out->spans.back ().stop_ns, block.start_ns});
        out->gap_reasons.push_back (damage);
      }
      out->spans.push_back (block);
      damage.clear ();
    }
  } while (cairn_recording_block_iter_next (entry, iter.get ()));
  if (cairn_recording_entry_get_failure (entry, nullptr)) {
    *why = "the index cannot be read";
    return false;
  }
  return true;
}

std::vector<Segment> cut_segments (const std::vector<FrameInfo> &frames,
    const std::vector<Interval> &gaps, gint64 frame_ns, gint64 target_ns)
{
  std::vector<Segment> out;
  gint64 last_end = 0;   /* the latest frame end in the open segment */
  size_t gap = 0;
  const gint64 slack = GST_MSECOND / 2;
  for (const FrameInfo &f : frames) {
    gint64 end = f.pts_ns + (f.duration_ns > 0 ? f.duration_ns : frame_ns);
    if (f.key) {
      bool after_gap = false;
      while (gap < gaps.size () && f.pts_ns >= gaps[gap].stop_ns - slack) {
        after_gap = !out.empty ();
        gap++;
      }
      if (out.empty () || after_gap ||
          f.pts_ns - out.back ().start_ns >= target_ns - slack) {
        if (!out.empty ())
          out.back ().end_ns = after_gap ? last_end : f.pts_ns;
        out.push_back ({f.pts_ns, end, after_gap});
        last_end = end;
        continue;
      }
    }
    if (out.empty ())
      continue;    /* frames before the first key frame cannot be decoded */
    last_end = std::max (last_end, end);
  }
  if (!out.empty ())
    out.back ().end_ns = last_end;
  return out;
}

namespace {

gint64 typical_frame (const std::vector<FrameInfo> &frames, const VideoTrack &track)
{
  gint fn = 0, fd = 0;
  if (track.caps && gst_structure_get_fraction (gst_caps_get_structure (
          track.caps.get (), 0), "framerate", &fn, &fd) && fn > 0 && fd > 0)
    return gint64 (gst_util_uint64_scale (GST_SECOND, fd, fn));
  for (const FrameInfo &f : frames)
    if (f.duration_ns > 0)
      return f.duration_ns;
  return GST_SECOND / 25;
}

/* A recording whose plan is kept.  A recording still being made is
 * watched through libcairn's changed callback (told of new blocks and of
 * its stop, in any process): the callback only marks the plan changed, and
 * the next request that needs it scans what is new, from the start of the
 * plan's open last segment on.  Watches live as long as the server. */
struct Watch {
  vt::EntryPtr entry;
  bool growing = false;              /* not stopped when first seen */
  std::atomic<bool> changed {true};
  std::mutex build;                  /* one scan of a recording at a time */
  std::shared_ptr<const Plan> plan;  /* under build */
};

std::mutex watches_lock;
std::map<std::string, std::shared_ptr<Watch>> watches;   /* under watches_lock */

void on_changed (CairnRecordingEntry *, const char *, gpointer data)
{
  static_cast<Watch *> (data)->changed = true;
}

std::shared_ptr<Watch> watch_of (const std::string &key, CairnRecordingEntry *entry)
{
  std::lock_guard<std::mutex> lock (watches_lock);
  auto &w = watches[key];
  if (!w) {
    w = std::make_shared<Watch> ();
    w->entry.reset (static_cast<CairnRecordingEntry *> (g_object_ref (entry)));
    w->growing = !cairn_recording_entry_is_stopped (entry);
    /* Registered before the first scan (changed starts true), so that no
     * change after that scan's look goes untold. */
    if (w->growing)
      cairn_add_recording_entry_changed_callback (w->entry.get (), on_changed,
          w.get (), nullptr);
  }
  return w;
}

}  // namespace

size_t Plan::published () const
{
  if (stopped || segments.empty ())
    return segments.size ();
  return segments.size () - 1;
}

bool plan_is_kept (const std::string &disk, const std::string &recording)
{
  std::lock_guard<std::mutex> lock (watches_lock);
  auto it = watches.find (disk + "/" + recording);
  if (it == watches.end () || it->second->changed)
    return false;
  /* Read without the build lock: a plan being built answers "no", and the
   * request then takes a pipeline slot as any scan does. */
  std::unique_lock<std::mutex> build (it->second->build, std::try_to_lock);
  return build.owns_lock () && it->second->plan != nullptr;
}

std::shared_ptr<const Plan> plan_for (const std::string &disk,
    const std::string &recording, const Cancel &cancel, guint *status,
    std::string *why)
{
  GError *err = nullptr;
  vt::EntryPtr entry (vt::open_recording (recording.c_str (), disk.c_str (), &err));
  if (!entry) {
    vt::ErrorPtr own (err);
    *status = g_error_matches (err, CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND) ? 404 : 500;
    *why = vt::error_text (err);
    return nullptr;
  }
  std::shared_ptr<Watch> w = watch_of (disk + "/" + recording, entry.get ());
  std::lock_guard<std::mutex> build (w->build);
  if (!w->changed.exchange (false) && w->plan)
    return w->plan;

  /* What the index says now; a change from here on marks the plan again. */
  const std::shared_ptr<const Plan> old = w->plan;
  auto plan = std::make_shared<Plan> ();
  plan->disk = disk;
  plan->recording = recording;
  plan->camera = vt::take_string (cairn_recording_entry_get_source (entry.get ()));
  plan->start_unix_ns = vt::recording_start_ns (entry.get ());
  plan->blocks = vt::block_count (entry.get ());
  plan->stopped = cairn_recording_entry_is_stopped (entry.get ());
  plan->event = w->growing;
  const bool more = old && !old->stopped && !old->segments.empty ();
  const gint64 from = more ? old->segments.back ().start_ns : 0;
  if (more) {
    for (const CapsChange &c : old->caps)
      if (c.pts_ns < from - GST_MSECOND / 2)
        plan->caps.push_back (c);
    plan->audio = old->audio;
    for (const FrameInfo &f : old->audio_frames)
      if (f.pts_ns < from - GST_MSECOND / 2)
        plan->audio_frames.push_back (f);
  }
  /* Each run of playable blocks is scanned on its own (a seek to its start,
   * a stop at its end), so that a damaged block costs its own time only:
   * the element ends playback at a block it cannot load.  A run that fails
   * part way keeps the frames read up to there. */
  Coverage runs;
  if (!coverage_of (entry.get (), 1, &runs, why)) {
    w->changed = true;
    *status = 500;
    return nullptr;
  }
  std::vector<FrameInfo> frames;
  for (const Interval &run : runs.spans) {
    if (run.stop_ns <= from)
      continue;
    std::string failed;
    if (!scan_frames (disk, recording, std::max (run.start_ns, from), run.stop_ns,
            cancel, &frames, &plan->track, &plan->caps, &failed, &plan->audio_frames,
            &plan->audio)) {
      if (cancel && cancel->load ()) {
        w->changed = true;
        *status = 500;
        *why = failed;
        return nullptr;
      }
      vt::warn ("%s/%s: %s", disk.c_str (), recording.c_str (), failed.c_str ());
    }
  }
  if (plan->track.codec.empty ()) {
    w->changed = true;
    *status = 415;
    *why = "the recording has no video";
    return nullptr;
  }
  plan->frame_ns = typical_frame (frames, plan->track);
  if (!plan->track.other_codec.empty () && !frames.empty ())
    log_line (disk + "/" + recording + ": its video changes codec to " +
        plan->track.other_codec + " after " + vt::format_wall (plan->start_unix_ns +
        frames.back ().pts_ns) + "; the rest is left out (one codec a recording)");
  if (!more && !plan->audio.skipped.empty ())
    log_line (disk + "/" + recording + ": its audio (" + plan->audio.skipped +
        ") is left out: browsers take AAC and Opus from fMP4 only");
  if (more) {
    for (gint64 k : old->keys)
      if (k < from - GST_MSECOND / 2)
        plan->keys.push_back (k);
    /* In decode order the frames before the open segment's key frame are
     * those before it in the old list. */
    for (const FrameInfo &f : old->frames) {
      if (f.key && f.pts_ns >= from - GST_MSECOND / 2)
        break;
      plan->frames.push_back (f);
    }
  }
  for (const FrameInfo &f : frames)
    if (f.key)
      plan->keys.push_back (f.pts_ns);
  plan->frames.insert (plan->frames.end (), frames.begin (), frames.end ());
  if (!coverage_of (entry.get (), plan->frame_ns, &plan->coverage, why)) {
    w->changed = true;
    *status = 500;
    return nullptr;
  }
  /* A change of caps cuts as a gap does (of no length): a new segment,
   * a discontinuity, the init segment of the new caps. */
  std::vector<Interval> breaks = plan->coverage.gaps;
  for (size_t c = 1; c < plan->caps.size (); c++)
    breaks.push_back ({plan->caps[c].pts_ns, plan->caps[c].pts_ns});
  std::sort (breaks.begin (), breaks.end (),
      [] (const Interval &a, const Interval &b) { return a.stop_ns < b.stop_ns; });
  std::vector<Segment> cut = cut_segments (frames, breaks, plan->frame_ns, 6 * GST_SECOND);
  for (Segment &seg : cut)
    seg.caps = caps_at (*plan, seg.start_ns);
  if (more) {
    /* The closed segments stay as they were published; the open one is
     * cut again with what came after it. */
    plan->segments.assign (old->segments.begin (), old->segments.end () - 1);
    if (!cut.empty ())
      cut.front ().discontinuity = old->segments.back ().discontinuity;
  }
  plan->segments.insert (plan->segments.end (), cut.begin (), cut.end ());
  w->plan = plan;
  return plan;
}

bool plan_audio (const Plan &plan, AudioConfig *out)
{
  return plan.audio.caps && audio_config_of (plan.audio.caps.get (), out);
}

bool damaged_after (const Plan &plan, gint64 t)
{
  const Coverage &c = plan.coverage;
  for (size_t g = 0; g < c.gaps.size (); g++)
    if (std::llabs (c.gaps[g].start_ns - t) <= std::max<gint64> (plan.frame_ns, GST_MSECOND))
      return !c.gap_reasons[g].empty ();
  return false;
}

size_t caps_at (const Plan &plan, gint64 t)
{
  size_t n = 0;
  while (n + 1 < plan.caps.size () && plan.caps[n + 1].pts_ns <= t + GST_MSECOND / 2)
    n++;
  return n;
}

std::string avc_config (const Plan &plan, int *width, int *height)
{
  return avc_config_at (plan, 0, width, height);
}

std::string avc_config_at (const Plan &plan, size_t n, int *width, int *height)
{
  GstCaps *caps = n < plan.caps.size () ? plan.caps[n].caps.get () : plan.track.caps.get ();
  GstStructure *s = gst_caps_get_structure (caps, 0);
  *width = *height = 0;
  gst_structure_get_int (s, "width", width);
  gst_structure_get_int (s, "height", height);
  const GValue *v = gst_structure_get_value (s, "codec_data");
  if (!v || !GST_VALUE_HOLDS_BUFFER (v))
    return "";
  GstBuffer *buf = gst_value_get_buffer (v);
  GstMapInfo map;
  if (!gst_buffer_map (buf, &map, GST_MAP_READ))
    return "";
  std::string out (reinterpret_cast<const char *> (map.data), map.size);
  gst_buffer_unmap (buf, &map);
  return out;
}

std::string media_playlist (const Plan &plan, size_t first, size_t last)
{
  const size_t n = plan.published ();
  double longest = 0;
  for (size_t i = first; i <= last && i < n; i++)
    longest = std::max (longest,
        double (plan.segments[i].end_ns - plan.segments[i].start_ns) / GST_SECOND);
  if (plan.event) {
    /* The target of a growing playlist must hold for segments to come:
     * six seconds and the longest key-frame interval seen. */
    gint64 interval = 0;
    for (size_t i = 1; i < plan.keys.size (); i++)
      interval = std::max (interval, plan.keys[i] - plan.keys[i - 1]);
    longest = std::max (longest, 6.0 + double (interval) / GST_SECOND);
  }
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string (int (std::ceil (longest))) + "\n";
  out += std::string ("#EXT-X-PLAYLIST-TYPE:") + (plan.event ? "EVENT" : "VOD") +
      "\n#EXT-X-MEDIA-SEQUENCE:" + std::to_string (first) + "\n";
  auto map = [] (size_t caps) {
    return "#EXT-X-MAP:URI=\"" + (caps == 0 ? std::string ("init.mp4") :
        "init/" + std::to_string (caps) + ".mp4") + "\"\n";
  };
  out += "#EXT-X-INDEPENDENT-SEGMENTS\n";
  for (size_t i = first; i <= last && i < n; i++) {
    const Segment &s = plan.segments[i];
    if (s.discontinuity && i != first)
      out += "#EXT-X-DISCONTINUITY\n";
    if (i == first || s.caps != plan.segments[i - 1].caps)
      out += map (s.caps);
    /* Milliseconds: what every player's date parser takes. */
    std::string when = vt::format_wall (plan.start_unix_ns + s.start_ns);
    if (when.size () > 24)
      when = when.substr (0, 23) + "Z";
    out += "#EXT-X-PROGRAM-DATE-TIME:" + when + "\n";
    char extinf[64];
    g_snprintf (extinf, sizeof extinf, "#EXTINF:%.6f,\n",
        double (s.end_ns - s.start_ns) / GST_SECOND);
    out += extinf;
    out += "seg/" + std::to_string (i) + ".m4s\n";
  }
  if (plan.stopped)
    out += "#EXT-X-ENDLIST\n";
  return out;
}

}  // namespace web

namespace web {

gint64 read_stop_after_key (const Plan &plan, gint64 t)
{
  auto next = std::upper_bound (plan.keys.begin (), plan.keys.end (), t + GST_MSECOND / 2);
  return next != plan.keys.end () ? *next : t + std::max<gint64> (plan.frame_ns, GST_MSECOND);
}

size_t published_keys (const Plan &plan)
{
  const size_t n = plan.published ();
  if (n == 0)
    return 0;
  const gint64 end = plan.segments[n - 1].end_ns;
  return size_t (std::lower_bound (plan.keys.begin (), plan.keys.end (),
      end - GST_MSECOND / 2) - plan.keys.begin ());
}

gint64 key_end (const Plan &plan, size_t k)
{
  /* the next key frame, unless a segment boundary after a gap (or the
   * recording's end) comes first */
  const gint64 t = plan.keys[k];
  gint64 end = k + 1 < plan.keys.size () ? plan.keys[k + 1] : t + plan.frame_ns;
  for (const Segment &s : plan.segments)
    if (s.start_ns <= t + GST_MSECOND / 2 && t < s.end_ns)
      end = std::min (end, s.end_ns);
  return end;
}

std::string iframe_playlist (const Plan &plan)
{
  const size_t n = published_keys (plan);
  double longest = 1;
  for (size_t k = 0; k < n; k++)
    longest = std::max (longest, double (key_end (plan, k) - plan.keys[k]) / GST_SECOND);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n";
  out += "#EXT-X-TARGETDURATION:" + std::to_string (int (std::ceil (longest))) + "\n";
  out += std::string ("#EXT-X-PLAYLIST-TYPE:") + (plan.event ? "EVENT" : "VOD") + "\n";
  out += "#EXT-X-I-FRAMES-ONLY\n#EXT-X-INDEPENDENT-SEGMENTS\n#EXT-X-MAP:URI=\"init.mp4\"\n";
  size_t seg = 0;
  for (size_t k = 0; k < n; k++) {
    const gint64 t = plan.keys[k];
    while (seg + 1 < plan.segments.size () && plan.segments[seg + 1].start_ns <= t + GST_MSECOND / 2) {
      seg++;
      if (plan.segments[seg].discontinuity && k > 0)
        out += "#EXT-X-DISCONTINUITY\n";
      if (plan.segments[seg].caps != plan.segments[seg - 1].caps)
        out += "#EXT-X-MAP:URI=\"init/" + std::to_string (plan.segments[seg].caps) +
            ".mp4\"\n";
    }
    std::string when = vt::format_wall (plan.start_unix_ns + t);
    if (when.size () > 24)
      when = when.substr (0, 23) + "Z";
    char extinf[64];
    g_snprintf (extinf, sizeof extinf, "#EXTINF:%.6f,\n",
        double (key_end (plan, k) - t) / GST_SECOND);
    out += "#EXT-X-PROGRAM-DATE-TIME:" + when + "\n" + extinf + "key/" +
        std::to_string (k) + ".m4s\n";
  }
  if (plan.stopped)
    out += "#EXT-X-ENDLIST\n";
  return out;
}

std::string master_playlist (const std::string &avcc, int width, int height,
    guint64 bandwidth, bool with_iframes, const std::string &audio_codecs)
{
  char codecs[32];
  g_snprintf (codecs, sizeof codecs, "avc1.%02x%02x%02x", guint8 (avcc[1]),
      guint8 (avcc[2]), guint8 (avcc[3]));
  const std::string size = std::to_string (width) + "x" + std::to_string (height);
  std::string out = "#EXTM3U\n#EXT-X-VERSION:7\n#EXT-X-INDEPENDENT-SEGMENTS\n";
  out += "#EXT-X-STREAM-INF:BANDWIDTH=" + std::to_string (bandwidth) + ",CODECS=\"" +
      codecs + (audio_codecs.empty () ? "" : "," + audio_codecs) + "\",RESOLUTION=" + size +
      "\nindex.m3u8\n";
  if (with_iframes)
    out += "#EXT-X-I-FRAME-STREAM-INF:BANDWIDTH=" + std::to_string (bandwidth) +
        ",CODECS=\"" + codecs + "\",RESOLUTION=" + size + ",URI=\"iframes.m3u8\"\n";
  return out;
}

}  // namespace web
