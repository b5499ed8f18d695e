/* The bytes of a clip as pieces, from the plan alone.
 *
 * clip.mp4: the init segment, then one fragment per segment of the plan
 * the clip's frames fall in, ending where the next one starts or, before
 * a gap, at its segment's end (the gap shows as a jump of the decode
 * times); times count from the clip's first frame.
 *
 * clip.mkv: Matroska written element by element, so that its bytes depend
 * on the media only (a muxer of the framework writes the time it ran and
 * random UIDs): EBML header; a Segment of known size holding a SeekHead
 * (to Info, Tracks and Cues), Info (millisecond time scale, the clip's
 * duration, DateUTC the wall-clock time of its first frame), one video
 * track (UID 1), a Cluster per group of frames (a new one at each key
 * frame, and wherever a block's time would not fit the cluster's 16-bit
 * offset) of SimpleBlocks in decode order carrying presentation times, and
 * Cues naming each cluster that starts on a key frame.  The codec is kept
 * as stored: H.264, H.265, VP8, VP9 or JPEG. */
#include "clip.h"

#include <algorithm>
#include <cstring>

#include "fmp4.h"

namespace web {

namespace {

constexpr gint64 kSlack = GST_MSECOND / 2;

Piece literal (std::string bytes)
{
  Piece p;
  p.size = bytes.size ();
  p.bytes = std::move (bytes);
  return p;
}

Piece frame_piece (size_t i, guint64 size, bool audio = false)
{
  Piece p;
  p.frame = long (i);
  p.audio = audio;
  p.size = size;
  return p;
}

/* ---- EBML ----------------------------------------------------------- */

void put_id (std::string &out, guint32 id)
{
  int n = id >= 0x1000000 ? 4 : id >= 0x10000 ? 3 : id >= 0x100 ? 2 : 1;
  for (int i = n - 1; i >= 0; i--)
    out += char ((id >> (8 * i)) & 0xff);
}

/* A size in the fewest bytes, or in eight (a size filled in later has the
 * same length whatever its value). */
void put_size (std::string &out, guint64 v, bool eight = false)
{
  int n = 1;
  while (!eight && n < 8 && v >= (guint64 (1) << (7 * n)) - 1)
    n++;
  if (eight)
    n = 8;
  const guint64 marked = v | (guint64 (1) << (7 * n));
  for (int i = n - 1; i >= 0; i--)
    out += char ((marked >> (8 * i)) & 0xff);
}

void element (std::string &out, guint32 id, const std::string &payload)
{
  put_id (out, id);
  put_size (out, payload.size ());
  out += payload;
}

std::string be (guint64 v, int n)
{
  std::string out;
  for (int i = n - 1; i >= 0; i--)
    out += char ((v >> (8 * i)) & 0xff);
  return out;
}

void uint_el (std::string &out, guint32 id, guint64 v, int fixed = 0)
{
  int n = 1;
  while (!fixed && n < 8 && (v >> (8 * n)))
    n++;
  element (out, id, be (v, fixed ? fixed : n));
}

void str_el (std::string &out, guint32 id, const std::string &v)
{
  element (out, id, v);
}

void float_el (std::string &out, guint32 id, double v)
{
  guint64 bits;
  std::memcpy (&bits, &v, sizeof bits);
  element (out, id, be (bits, 8));
}

const char *matroska_codec (const std::string &codec, bool *needs_private)
{
  *needs_private = false;
  if (codec == "video/x-h264") { *needs_private = true; return "V_MPEG4/ISO/AVC"; }
  if (codec == "video/x-h265") { *needs_private = true; return "V_MPEGH/ISO/HEVC"; }
  if (codec == "video/x-vp8") return "V_VP8";
  if (codec == "video/x-vp9") return "V_VP9";
  if (codec == "image/jpeg") return "V_MJPEG";
  return nullptr;
}

/* Seconds from 1970 to 2001-01-01, Matroska's epoch. */
constexpr gint64 kMatroskaEpochS = 978307200;

}  // namespace

bool layout_mp4 (const Plan &plan, Clip *clip, std::string *why)
{
  if (plan.track.codec != "video/x-h264") {
    *why = "clip.mp4 is made of H.264 recordings; this one is " + plan.track.codec +
        ": clip.mkv holds it as it is";
    return false;
  }
  int width, height;
  std::string avcc = avc_config_at (plan, caps_at (plan, clip->start_ns), &width, &height);
  if (avcc.empty ()) {
    *why = "the H.264 track has no codec data (avcC)";
    return false;
  }
  AudioConfig audio;
  const bool with_audio = clip->audio_last > clip->audio_first && plan_audio (plan, &audio);
  clip->pieces.push_back (literal (init_segment (avcc, width, height,
      with_audio ? &audio : nullptr)));
  guint32 sequence = 1;
  size_t i = clip->first, a = clip->audio_first;
  const gint64 start = clip->start_ns;
  while (i < clip->last) {
    const gint64 seg_end = std::min (segment_of (plan, plan.frames[i].pts_ns).end_ns,
        clip->end_ns);
    std::vector<SampleInfo> info, ainfo;
    const size_t from = i, afrom = a;
    while (i < clip->last && (info.empty () || !plan.frames[i].key ||
            plan.frames[i].pts_ns < seg_end - kSlack)) {
      const FrameInfo &f = plan.frames[i++];
      info.push_back ({f.pts_ns - start, f.key, f.size});
    }
    /* the audio of the fragment's time; the last fragment takes the rest */
    while (with_audio && a < clip->audio_last &&
        (i >= clip->last || plan.audio_frames[a].pts_ns < seg_end - kSlack)) {
      const FrameInfo &f = plan.audio_frames[a++];
      ainfo.push_back ({f.pts_ns - start, true, f.size, f.duration_ns});
    }
    clip->pieces.push_back (literal (fragment_head (sequence++, info, seg_end - start,
        ainfo.empty () ? nullptr : &ainfo, audio.rate)));
    for (size_t k = from; k < i; k++)
      clip->pieces.push_back (frame_piece (k, plan.frames[k].size));
    for (size_t k = afrom; k < a; k++)
      clip->pieces.push_back (frame_piece (k, plan.audio_frames[k].size, true));
  }
  return true;
}

bool layout_mkv (const Plan &plan, Clip *clip, std::string *why)
{
  bool needs_private = false;
  const char *codec_id = matroska_codec (plan.track.codec, &needs_private);
  if (!codec_id) {
    *why = "clip.mkv holds H.264, H.265, VP8, VP9 and JPEG; this recording is " +
        plan.track.codec;
    return false;
  }
  int width = 0, height = 0;
  std::string codec_private = avc_config_at (plan, caps_at (plan, clip->start_ns), &width,
      &height);
  if (needs_private && codec_private.empty ()) {
    *why = "the track has no codec data";
    return false;
  }
  const gint64 start = clip->start_ns;
  auto ms = [start] (gint64 pts) { return (pts - start + GST_MSECOND / 2) / GST_MSECOND; };
  AudioConfig audio;
  const bool with_audio = clip->audio_last > clip->audio_first && plan_audio (plan, &audio);
  size_t a = clip->audio_first;

  std::string ebml;
  {
    std::string h;
    uint_el (h, 0x4286, 1);
    uint_el (h, 0x42F7, 1);
    uint_el (h, 0x42F2, 4);
    uint_el (h, 0x42F3, 8);
    str_el (h, 0x4282, "matroska");
    uint_el (h, 0x4287, 4);
    uint_el (h, 0x4285, 2);
    element (ebml, 0x1A45DFA3, h);
  }
  std::string info;
  {
    std::string i;
    uint_el (i, 0x2AD7B1, 1000000);
    float_el (i, 0x4489, double (clip->end_ns - start) / GST_MSECOND);
    const gint64 wall = plan.start_unix_ns + start - kMatroskaEpochS * GST_SECOND;
    uint_el (i, 0x4461, guint64 (wall), 8);
    str_el (i, 0x4D80, "vantrel-web");
    str_el (i, 0x5741, "vantrel-web");
    element (info, 0x1549A966, i);
  }
  std::string tracks;
  {
    std::string video, entry;
    uint_el (video, 0xB0, guint64 (width));
    uint_el (video, 0xBA, guint64 (height));
    uint_el (entry, 0xD7, 1);
    uint_el (entry, 0x73C5, 1);
    uint_el (entry, 0x83, 1);
    uint_el (entry, 0x9C, 0);
    if (plan.frame_ns > 0)
      uint_el (entry, 0x23E383, guint64 (plan.frame_ns));
    str_el (entry, 0x86, codec_id);
    if (!codec_private.empty ())
      element (entry, 0x63A2, codec_private);
    element (entry, 0xE0, video);
    std::string t;
    element (t, 0xAE, entry);
    if (with_audio) {
      std::string sound, second;
      float_el (sound, 0xB5, double (audio.opus ? 48000 : audio.rate));
      uint_el (sound, 0x9F, audio.channels);
      uint_el (second, 0xD7, 2);
      uint_el (second, 0x73C5, 2);
      uint_el (second, 0x83, 2);
      uint_el (second, 0x9C, 0);
      str_el (second, 0x86, audio.opus ? "A_OPUS" : "A_AAC");
      element (second, 0x63A2, audio.config);
      if (audio.opus) {
        const guint64 preskip = guint8 (audio.config[10]) | (guint8 (audio.config[11]) << 8);
        uint_el (second, 0x56AA, gst_util_uint64_scale (preskip, GST_SECOND, 48000));
        uint_el (second, 0x56BB, 80 * GST_MSECOND);
      }
      element (second, 0xE1, sound);
      element (t, 0xAE, second);
    }
    element (tracks, 0x1654AE6B, t);
  }

  /* The clusters: their pieces, positions and times. */
  struct ClusterAt { guint64 position; gint64 time_ms; bool key; };
  std::vector<ClusterAt> cues_of;
  std::vector<Piece> body;
  guint64 clusters_size = 0;
  size_t i = clip->first;
  while (i < clip->last) {
    const gint64 base = ms (plan.frames[i].pts_ns);
    std::vector<Piece> blocks;
    guint64 payload = 0;
    {
      std::string ts;
      uint_el (ts, 0xE7, guint64 (std::max<gint64> (base, 0)));
      payload += ts.size ();
      blocks.push_back (literal (ts));
    }
    const bool key = plan.frames[i].key;
    for (; i < clip->last; i++) {
      const FrameInfo &f = plan.frames[i];
      const gint64 rel = ms (f.pts_ns) - std::max<gint64> (base, 0);
      if (!blocks.empty () && blocks.size () > 1 && (f.key || rel < -32768 || rel > 32767))
        break;
      std::string head;
      put_id (head, 0xA3);
      put_size (head, 4 + f.size);
      head += char (0x81);
      head += be (guint64 (gint16 (rel)) & 0xffff, 2);
      head += char (f.key ? 0x80 : 0x00);
      payload += head.size () + f.size;
      blocks.push_back (literal (head));
      blocks.push_back (frame_piece (i, f.size));
    }
    /* then the audio of the cluster's time (to the next cluster's start;
     * the last takes the rest), each block its own sample */
    while (with_audio && a < clip->audio_last && (i >= clip->last ||
            plan.audio_frames[a].pts_ns < plan.frames[i].pts_ns - kSlack)) {
      const FrameInfo &f = plan.audio_frames[a];
      const gint64 rel = ms (f.pts_ns) - std::max<gint64> (base, 0);
      std::string block;
      put_id (block, 0xA3);
      put_size (block, 4 + f.size);
      block += char (0x82);
      block += be (guint64 (gint16 (std::clamp<gint64> (rel, -32768, 32767))) & 0xffff, 2);
      block += char (0x80);
      payload += block.size () + f.size;
      blocks.push_back (literal (block));
      blocks.push_back (frame_piece (a, f.size, true));
      a++;
    }
    std::string head;
    put_id (head, 0x1F43B675);
    put_size (head, payload, true);
    cues_of.push_back ({clusters_size, std::max<gint64> (base, 0), key});
    clusters_size += head.size () + payload;
    body.push_back (literal (head));
    for (Piece &p : blocks)
      body.push_back (std::move (p));
  }

  /* The SeekHead has the same size whatever its positions (eight bytes
   * each), so the segment's parts can be placed before it is written. */
  auto seek_head = [] (guint64 info_at, guint64 tracks_at, guint64 cues_at) {
    std::string seeks;
    const std::pair<guint32, guint64> to[] = {{0x1549A966, info_at},
        {0x1654AE6B, tracks_at}, {0x1C53BB6B, cues_at}};
    for (auto &e : to) {
      std::string seek;
      element (seek, 0x53AB, be (e.first, 4));
      uint_el (seek, 0x53AC, e.second, 8);
      element (seeks, 0x4DBB, seek);
    }
    std::string out;
    element (out, 0x114D9B74, seeks);
    return out;
  };
  const guint64 head_size = seek_head (0, 0, 0).size ();
  const guint64 clusters_at = head_size + info.size () + tracks.size ();
  std::string cues;
  {
    std::string points;
    for (const ClusterAt &c : cues_of) {
      if (!c.key)
        continue;
      std::string pos, point;
      uint_el (pos, 0xF7, 1);
      uint_el (pos, 0xF1, clusters_at + c.position);
      uint_el (point, 0xB3, guint64 (c.time_ms));
      element (point, 0xB7, pos);
      element (points, 0xBB, point);
    }
    element (cues, 0x1C53BB6B, points);
  }
  const guint64 cues_at = clusters_at + clusters_size;
  std::string segment;
  put_id (segment, 0x18538067);
  put_size (segment, cues_at + cues.size (), true);
  clip->pieces.push_back (literal (ebml + segment +
      seek_head (head_size, head_size + info.size (), cues_at) + info + tracks));
  for (Piece &p : body)
    clip->pieces.push_back (std::move (p));
  clip->pieces.push_back (literal (cues));
  return true;
}

}  // namespace web
