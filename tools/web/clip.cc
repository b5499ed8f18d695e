/* One read through the element, cut into one fragment per segment of the
 * plan, times counted from the clip's first frame. */
#include "clip.h"

#include <json-glib/json-glib.h>

#include <algorithm>

#include "fmp4.h"
#include "gref.h"
#include "timefmt.h"

namespace web {

namespace {


/* "20270102T080005.123Z" */
std::string compact_utc (gint64 unix_ns)
{
  std::string w = vt::format_wall (unix_ns);   /* 2027-01-02T08:00:05.123456Z */
  std::string out;
  for (size_t i = 0; i < w.size () && i < 23; i++)
    if (w[i] != '-' && w[i] != ':')
      out += w[i];
  return out + "Z";
}

}  // namespace

bool make_clip (const Plan &plan, gint64 from_ns, gint64 to_ns,
    const Cancel &cancel, Clip *clip, guint *status, std::string *why)
{
  if (plan.keys.empty () || plan.segments.empty ()) {
    *status = 416;
    *why = "the recording has no video frames";
    return false;
  }
  const gint64 length = plan.segments.back ().end_ns;
  if (from_ns >= length || to_ns <= from_ns) {
    *status = 416;
    *why = "the range is outside the recording";
    return false;
  }
  /* The key frame at or before from (the first one for a time before it),
   * and the first key frame at or after to (or the recording's end). */
  auto k0 = std::upper_bound (plan.keys.begin (), plan.keys.end (), from_ns);
  const gint64 start = k0 == plan.keys.begin () ? plan.keys.front () : *(k0 - 1);
  auto k1 = std::lower_bound (plan.keys.begin (), plan.keys.end (), to_ns);
  const gint64 stop = k1 == plan.keys.end () ? length : *k1;
  if (stop - start > kMaxClipNs) {
    *status = 413;
    *why = "a clip is at most " + std::to_string (kMaxClipNs / GST_SECOND / 60) +
        " minutes long; ask for shorter ranges";
    return false;
  }
  int width, height;
  std::string avcc = avc_config (plan, &width, &height);
  if (avcc.empty ()) {
    *status = 415;
    *why = "the H.264 track has no codec data (avcC)";
    return false;
  }
  std::vector<Sample> samples;
  if (!read_range (plan.disk, plan.recording, start, stop, cancel, &samples,
          nullptr, why)) {
    *status = 500;
    return false;
  }

  clip->start_ns = start;
  clip->frames = samples.size ();
  clip->bytes = init_segment (avcc, width, height);
  /* One fragment per segment of the plan the samples fall in; a fragment
   * ends where the next one starts, or, before a gap, at its segment's
   * end (the gap shows as a jump of the decode times). */
  guint32 sequence = 1;
  size_t i = 0;
  gint64 end = start;
  while (i < samples.size ()) {
    const gint64 t = samples[i].pts_ns;
    size_t seg = 0;
    while (seg + 1 < plan.segments.size () &&
        plan.segments[seg + 1].start_ns <= t + GST_MSECOND / 2)
      seg++;
    const gint64 seg_end = std::min (plan.segments[seg].end_ns, stop);
    std::vector<Sample> part;
    while (i < samples.size () && (part.empty () || !samples[i].key ||
            samples[i].pts_ns < seg_end - GST_MSECOND / 2)) {
      Sample s = std::move (samples[i++]);
      s.pts_ns -= start;
      part.push_back (std::move (s));
    }
    clip->bytes += fragment (sequence++, part, seg_end - start);
    end = seg_end;
  }
  clip->end_ns = end;
  for (const Interval &g : plan.coverage.gaps)
    if (g.stop_ns > start && g.start_ns < end)
      clip->missing.push_back ({std::max (g.start_ns, start), std::min (g.stop_ns, end)});
  for (const BlockTimes &b : plan.coverage.block_list)
    if (b.times.stop_ns > start && b.times.start_ns < end)
      clip->blocks.push_back (b);
  /* Ids may hold any UTF-8 but a header's quoted file name must not hold
   * quotes or anything a browser reads otherwise: such bytes become '_'. */
  std::string name = plan.disk + "_" + plan.recording + "_" +
      compact_utc (plan.start_unix_ns + start) + ".mp4";
  for (char &c : name)
    if (!g_ascii_isalnum (c) && c != '.' && c != '-' && c != '_')
      c = '_';
  clip->filename = name;
  return true;
}

std::string custody_json (const Plan &plan, const Clip &clip, gint64 from_ns,
    gint64 to_ns)
{
  JsonBuilder *b = json_builder_new ();
  auto str = [b] (const char *k, const std::string &v) {
    json_builder_set_member_name (b, k);
    json_builder_add_string_value (b, v.c_str ());
  };
  auto wall = [&] (const char *k, gint64 t) { str (k, vt::format_wall (plan.start_unix_ns + t)); };
  auto range = [&] (const char *k, const std::vector<Interval> &list) {
    json_builder_set_member_name (b, k);
    json_builder_begin_array (b);
    for (const Interval &i : list) {
      json_builder_begin_object (b);
      wall ("start", i.start_ns);
      wall ("stop", i.stop_ns);
      json_builder_end_object (b);
    }
    json_builder_end_array (b);
  };
  json_builder_begin_object (b);
  str ("disk", plan.disk);
  str ("recording", plan.recording);
  str ("camera", plan.disk);
  str ("file", clip.filename);
  json_builder_set_member_name (b, "requested");
  json_builder_begin_object (b);
  wall ("from", from_ns);
  wall ("to", to_ns);
  json_builder_end_object (b);
  wall ("start", clip.start_ns);
  wall ("stop", clip.end_ns);
  json_builder_set_member_name (b, "duration");
  json_builder_add_double_value (b, double (clip.end_ns - clip.start_ns) / GST_SECOND);
  json_builder_set_member_name (b, "frames");
  json_builder_add_int_value (b, gint64 (clip.frames));
  json_builder_set_member_name (b, "bytes");
  json_builder_add_int_value (b, gint64 (clip.bytes.size ()));
  json_builder_set_member_name (b, "blocks");
  json_builder_begin_array (b);
  for (const BlockTimes &bt : clip.blocks) {
    json_builder_begin_object (b);
    str ("id", bt.id);
    wall ("start", bt.times.start_ns);
    wall ("stop", bt.times.stop_ns);
    json_builder_end_object (b);
  }
  json_builder_end_array (b);
  range ("missing", clip.missing);
  str ("sha256", vt::take_string (g_compute_checksum_for_data (G_CHECKSUM_SHA256,
      reinterpret_cast<const guchar *> (clip.bytes.data ()), clip.bytes.size ())));
  json_builder_end_object (b);
  JsonNode *root = json_builder_get_root (b);
  JsonGenerator *gen = json_generator_new ();
  json_generator_set_root (gen, root);
  json_generator_set_pretty (gen, TRUE);
  std::string out = vt::take_string (json_generator_to_data (gen, nullptr)) + "\n";
  g_object_unref (gen);
  json_node_unref (root);
  g_object_unref (b);
  return out;
}

}  // namespace web
