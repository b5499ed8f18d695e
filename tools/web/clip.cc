/* A clip's frames from the plan, and its bytes streamed as they are read. */
#include "clip.h"

#include <json-glib/json-glib.h>

#include <algorithm>
#include <map>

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

const Segment &segment_of (const Plan &plan, gint64 t)
{
  size_t seg = 0;
  while (seg + 1 < plan.segments.size () &&
      plan.segments[seg + 1].start_ns <= t + GST_MSECOND / 2)
    seg++;
  return plan.segments[seg];
}

bool plan_clip (const Plan &plan, ClipKind kind, gint64 from_ns, gint64 to_ns,
    Clip *clip, guint *status, std::string *why)
{
  if (plan.keys.empty () || plan.segments.empty () || plan.frames.empty ()) {
    *status = 416;
    *why = "the recording has no video frames";
    return false;
  }
  /* A recording still being made has clips of its final segments only:
   * the open one may still change, and a clip's bytes must not. */
  const size_t published = plan.published ();
  if (published == 0) {
    *status = 416;
    *why = "the recording has no final segment yet";
    return false;
  }
  const gint64 length = plan.segments[published - 1].end_ns;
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
  const gint64 stop = k1 == plan.keys.end () ? length : std::min (*k1, length);
  /* Its frames in decode order, as a read from start to stop gives them:
   * from the key frame at start to the key frame at stop. */
  const gint64 slack = GST_MSECOND / 2;
  size_t first = 0;
  while (first < plan.frames.size () && !(plan.frames[first].key &&
          plan.frames[first].pts_ns >= start - slack))
    first++;
  size_t last = first + 1;
  while (last < plan.frames.size () && !(plan.frames[last].key &&
          plan.frames[last].pts_ns >= stop - slack))
    last++;
  if (first >= plan.frames.size ()) {
    *status = 416;
    *why = "no key frame in the range";
    return false;
  }
  /* One file has one track description: a range across a change of the
   * video's caps is two clips. */
  for (size_t c = 1; c < plan.caps.size (); c++)
    if (plan.caps[c].pts_ns > start + slack && plan.caps[c].pts_ns < stop - slack) {
      *status = 415;
      *why = "the range crosses a change of the video's format at " +
          vt::format_wall (plan.start_unix_ns + plan.caps[c].pts_ns) +
          "; ask for the parts before and after it";
      return false;
    }
  *clip = Clip ();
  clip->kind = kind;
  clip->start_ns = start;
  clip->first = first;
  clip->last = std::min (last, plan.frames.size ());
  /* It ends where the segment of its last key frame ends (before a gap:
   * the segment's last frame's end), or at stop. */
  size_t last_key = clip->first;
  for (size_t i = clip->first; i < clip->last; i++)
    if (plan.frames[i].key)
      last_key = i;
  clip->end_ns = std::min (segment_of (plan, plan.frames[last_key].pts_ns).end_ns, stop);
  AudioConfig audio;
  if (plan_audio (plan, &audio)) {
    auto at = [&] (gint64 t) {
      return size_t (std::lower_bound (plan.audio_frames.begin (), plan.audio_frames.end (),
          t - slack, [] (const FrameInfo &f, gint64 v) { return f.pts_ns < v; }) -
          plan.audio_frames.begin ());
    };
    clip->audio_first = at (start);
    clip->audio_last = at (clip->end_ns);
  }
  if (!(kind == ClipKind::mp4 ? layout_mp4 (plan, clip, why) : layout_mkv (plan, clip, why))) {
    *status = 415;
    return false;
  }
  clip->length = 0;
  for (const Piece &p : clip->pieces)
    clip->length += p.size;
  for (const Interval &g : plan.coverage.gaps)
    if (g.stop_ns > start && g.start_ns < clip->end_ns)
      clip->missing.push_back ({std::max (g.start_ns, start), std::min (g.stop_ns, clip->end_ns)});
  for (const BlockTimes &b : plan.coverage.block_list)
    if (b.times.stop_ns > start && b.times.start_ns < clip->end_ns)
      clip->blocks.push_back (b);
  /* Ids may hold any UTF-8 but a header's quoted file name must not hold
   * quotes or anything a browser reads otherwise: such bytes become '_'. */
  std::string name = plan.disk + "_" + plan.recording + "_" +
      compact_utc (plan.start_unix_ns + start) + (kind == ClipKind::mp4 ? ".mp4" : ".mkv");
  for (char &c : name)
    if (!g_ascii_isalnum (c) && c != '.' && c != '-' && c != '_')
      c = '_';
  clip->filename = name;
  return true;
}

namespace {

/* Walks the clip's pieces in order, handing on the part of each that lies
 * in [from, to).  Samples come from the read in the file's order, which
 * is not the clip's (a fragment holds its video, then its audio): each is
 * kept until the walk reaches its piece. */
class Writer {
public:
  Writer (const Clip &clip, guint64 from, guint64 to, const Emit &emit)
    : clip_ (clip), from_ (from), to_ (to), emit_ (emit)
  {
    for (size_t p = 0; p < clip.pieces.size (); p++)
      if (clip.pieces[p].frame >= 0)
        piece_of_[{clip.pieces[p].audio, clip.pieces[p].frame}] = p;
  }

  /* A sample read: kept, and the walk taken as far as it can go.  false
   * when emit says stop. */
  bool take (bool audio, long idx, std::string &&data)
  {
    auto it = piece_of_.find ({audio, idx});
    if (it == piece_of_.end () || it->second < p_)
      return true;                 /* not in the clip, or before the walk */
    held_[it->second] = std::move (data);
    return walk ();
  }

  /* To the end of [from, to) with what has come. */
  bool walk ()
  {
    while (p_ < clip_.pieces.size () && off_ < to_) {
      const Piece &pc = clip_.pieces[p_];
      if (pc.frame < 0) {
        if (!put (pc.bytes))
          return false;
      } else if (off_ + pc.size > from_) {   /* else before from: not needed */
        auto h = held_.find (p_);
        if (h == held_.end ())
          return true;             /* its sample has not come yet */
        if (!put (h->second))
          return false;
        held_.erase (h);
      }
      off_ += pc.size;
      p_++;
    }
    return true;
  }

  bool done () const { return off_ >= to_ || p_ >= clip_.pieces.size (); }
  std::string where () const
  {
    if (p_ >= clip_.pieces.size ())
      return "the end";
    const Piece &pc = clip_.pieces[p_];
    return std::string (pc.audio ? "audio " : "frame ") + std::to_string (pc.frame) +
        " (" + std::to_string (held_.size ()) + " held)";
  }

private:
  bool put (const std::string &bytes)
  {
    const guint64 a = std::max (off_, from_), b = std::min (off_ + bytes.size (), to_);
    if (a >= b)
      return true;
    return emit_ (bytes.substr (a - off_, b - a));
  }

  const Clip &clip_;
  const guint64 from_, to_;
  const Emit &emit_;
  std::map<std::pair<bool, long>, size_t> piece_of_;
  std::map<size_t, std::string> held_;
  size_t p_ = 0;
  guint64 off_ = 0;
};

/* The plan's audio sample at pts t (the one after the last taken first:
 * two may share a time where blocks meet), or -1. */
long audio_index (const Plan &plan, gint64 t, long after)
{
  const gint64 slack = GST_MSECOND / 2;
  if (after + 1 < long (plan.audio_frames.size ()) &&
      std::llabs (plan.audio_frames[after + 1].pts_ns - t) <= slack)
    return after + 1;
  auto it = std::lower_bound (plan.audio_frames.begin (), plan.audio_frames.end (),
      t - GST_MSECOND / 2, [] (const FrameInfo &f, gint64 v) { return f.pts_ns < v; });
  if (it == plan.audio_frames.end () || std::llabs (it->pts_ns - t) > GST_MSECOND / 2)
    return -1;
  return long (it - plan.audio_frames.begin ());
}

}  // namespace

bool write_clip (const Plan &plan, const Clip &clip, guint64 from, guint64 to,
    const Cancel &cancel, const Emit &emit, std::string *why)
{
  /* The first and last video frames needed for [from, to): those whose
   * piece lies in it, and for an audio sample there the key frame at or
   * before its time.  The read goes from the key frame at or before the
   * first to the key frame after the last. */
  std::vector<long> keys;     /* the clip's key frames, in time order */
  for (size_t i = clip.first; i < clip.last; i++)
    if (plan.frames[i].key)
      keys.push_back (long (i));
  auto key_before = [&] (gint64 t) {
    auto it = std::upper_bound (keys.begin (), keys.end (), t + GST_MSECOND / 2,
        [&] (gint64 v, long i) { return v < plan.frames[i].pts_ns; });
    return it == keys.begin () ? long (clip.first) : *(it - 1);
  };
  long fa = -1, fb = -1;
  guint64 off = 0;
  for (const Piece &pc : clip.pieces) {
    if (pc.frame >= 0 && off + pc.size > from && off < to) {
      const long v = pc.audio ? key_before (plan.audio_frames[pc.frame].pts_ns) : pc.frame;
      fa = fa < 0 ? v : std::min (fa, v);
      fb = std::max (fb, v);
    }
    off += pc.size;
  }
  Writer w (clip, from, to, emit);
  if (fa < 0)
    return w.walk () || (*why = "cancelled: the client has gone", false);
  long k = fa;
  while (k > long (clip.first) && !plan.frames[k].key)
    k--;
  const gint64 slack = GST_MSECOND / 2;
  const bool with_audio = clip.audio_last > clip.audio_first;
  long idx = k;
  bool stopped = false, wrong = false;
  long last_audio = -1;
  std::function<bool (Sample &&)> audio = [&] (Sample &&s) {
    const long a = audio_index (plan, s.pts_ns, last_audio);
    if (a >= 0)
      last_audio = a;
    if (a < long (clip.audio_first) || a >= long (clip.audio_last))
      return true;
    if (plan.audio_frames[a].size != s.data.size ()) {
      wrong = true;
      return false;
    }
    if (!w.take (true, a, std::move (s.data))) {
      stopped = true;
      return false;
    }
    return true;
  };
  for (size_t span = 0; span < plan.coverage.spans.size (); span++) {
    const Interval &sp = plan.coverage.spans[span];
    if (idx > fb || stopped || wrong || w.done ())
      break;
    const gint64 t = plan.frames[idx].pts_ns;
    if (sp.stop_ns <= t + slack)
      continue;
    /* To the key frame after the last frame wanted: a stop inside its
     * group would cut frames shown after the stop but decoded before it;
     * and before a damaged block a little short of the span's end (the
     * element would load that block to see the end). */
    size_t next_key = size_t (fb) + 1;
    while (next_key < plan.frames.size () && !plan.frames[next_key].key)
      next_key++;
    const gint64 span_stop = damaged_after (plan, sp.stop_ns) ?
        sp.stop_ns - std::max<gint64> (plan.frame_ns / 2, GST_MSECOND) : sp.stop_ns;
    /* Past that key frame by a little, so that audio that starts before
     * it and ends after it comes (the video stops at the key frame). */
    const gint64 stop = std::min (span_stop, next_key < plan.frames.size () ?
        plan.frames[next_key].pts_ns + 100 * GST_MSECOND : G_MAXINT64);
    std::string failed;
    bool ok = read_each (plan.disk, plan.recording, std::max (sp.start_ns, t), stop,
        cancel, [&] (Sample &&s) {
          if (idx > fb || wrong || stopped)
            return false;
          const FrameInfo &f = plan.frames[idx];
          if (std::llabs (f.pts_ns - s.pts_ns) > slack || f.size != s.data.size ()) {
            wrong = true;
            return false;
          }
          if (!w.take (false, idx, std::move (s.data))) {
            stopped = true;
            return false;
          }
          idx++;
          return true;
        }, &failed, with_audio ? &audio : nullptr);
    if (!ok && !stopped) {
      *why = failed;
      return false;
    }
  }
  if (stopped || !w.walk ()) {
    *why = "cancelled: the client has gone";
    return false;
  }
  if (wrong || !w.done ()) {
    *why = "the recording's frames are not those of its plan (changed since; at " +
        w.where () + ")";
    return false;
  }
  return true;
}

std::string custody_json (const Plan &plan, const Clip &clip, gint64 from_ns,
    gint64 to_ns, const std::string &sha256)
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
  str ("camera", plan.camera);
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
  json_builder_add_int_value (b, gint64 (clip.frames ()));
  json_builder_set_member_name (b, "bytes");
  json_builder_add_int_value (b, gint64 (clip.length));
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
  str ("sha256", sha256);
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
