/* ISO base media boxes, written big-endian by hand. */
#include "fmp4.h"

#include <gst/gst.h>

#include <algorithm>

namespace web {

namespace {

// Builds the two parts of a fragmented MP4 stream in memory: an init segment describing the
// tracks, then fragment heads carrying the times and sizes of their samples. Boxes nest in one
// growing string: opening one writes a zero size and returns its position, and closing it stores
// the distance from there to the current end, so inner boxes must be closed before the outer one
// and before any sibling starts. Video is track 1 in kTimescale ticks and audio track 2 in ticks
// of its own rate, and both parts must agree on this. A head needs sizes but no sample data, so a
// caller can send the data itself afterwards, video first, then audio.
class Writer {
public:
  void u8 (guint8 v) { out_.push_back (static_cast<char> (v)); }
  void u16 (guint16 v) { u8 (v >> 8); u8 (v & 0xff); }
  void u32 (guint32 v) { u16 (v >> 16); u16 (v & 0xffff); }
  void u64 (guint64 v) { u32 (v >> 32); u32 (v & 0xffffffffu); }
  void zeros (size_t n) { out_.append (n, '\0'); }
  void bytes (const std::string &b) { out_ += b; }
  void fourcc (const char *c) { out_.append (c, 4); }

  /* Opens a box; close() fills in its size. */
  size_t open (const char *type)
  {
    size_t at = out_.size ();
    u32 (0);
    fourcc (type);
    return at;
  }
  size_t open_full (const char *type, guint8 version, guint32 flags)
  {
    size_t at = open (type);
    // Version takes the top byte and flags the low 24 bits: version 1 with flags 0xF01 gives
    // 0x01000F01.
    u32 ((guint32 (version) << 24) | (flags & 0xffffff));
    return at;
  }
  void close (size_t at) { patch32 (at, guint32 (out_.size () - at)); }
  // Overwrites four bytes already written, so at must be a position noted just before a
  // placeholder u32 went out; nothing shifts.
  void patch32 (size_t at, guint32 v)
  {
    for (int i = 0; i < 4; i++)
      out_[at + i] = static_cast<char> ((v >> (24 - 8 * i)) & 0xff);
  }
  size_t size () const { return out_.size (); }
  // Moves the string out, which ends the use of this writer.
  std::string take () { return std::move (out_); }

private:
  std::string out_;
};

// The identity transform: 1.0 is 0x00010000 in 16.16 fixed point, but the last entry is 2.30,
// hence 0x40000000.
void matrix (Writer &w)
{
  const guint32 m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
  for (guint32 v : m)
    w.u32 (v);
}

}  // namespace

// Rounds to the nearest tick and turns negative times into 0. Callers convert absolute times and
// subtract the results, so rounding errors do not add up over a recording.
guint64 to_ticks (gint64 ns)
{
  return gst_util_uint64_scale_round (static_cast<guint64> (std::max<gint64> (ns, 0)),
      kTimescale, GST_SECOND);
}

// Finds the decoder setup bytes in the caps: the first stream header for Opus, codec_data for AAC.
// They are copied, so out does not depend on the caps afterwards. On false, out may be partly
// filled and must not be used.
bool audio_config_of (const GstCaps *caps, AudioConfig *out)
{
  if (!caps || gst_caps_get_size (caps) == 0)
    return false;
  const GstStructure *s = gst_caps_get_structure (caps, 0);
  gint rate = 0, channels = 0;
  gst_structure_get_int (s, "rate", &rate);
  gst_structure_get_int (s, "channels", &channels);
  const GValue *v = nullptr;
  *out = AudioConfig ();
  if (gst_structure_has_name (s, "audio/x-opus")) {
    out->opus = true;
    const GValue *headers = gst_structure_get_value (s, "streamheader");
    if (headers && GST_VALUE_HOLDS_ARRAY (headers) && gst_value_array_get_size (headers) > 0)
      v = gst_value_array_get_value (headers, 0);
  } else if (gst_structure_has_name (s, "audio/mpeg")) {
    v = gst_structure_get_value (s, "codec_data");
  } else {
    return false;
  }
  // Also catches a missing field, since v is still null then.
  if (!v || !GST_VALUE_HOLDS_BUFFER (v))
    return false;
  GstBuffer *b = gst_value_get_buffer (v);
  GstMapInfo map;
  if (!gst_buffer_map (b, &map, GST_MAP_READ))
    return false;
  out->config.assign (reinterpret_cast<const char *> (map.data), map.size);
  gst_buffer_unmap (b, &map);
  // 19 bytes is the fixed part of an OpusHead; audio_trak reads up to byte 18 without checking
  // again.
  if (out->opus && (out->config.size () < 19 || out->config.compare (0, 8, "OpusHead") != 0))
    return false;
  // An AAC config takes at least two bytes, and audio_codecs_name reads the first.
  if (!out->opus && out->config.size () < 2)
    return false;
  /* Opus in MP4 is timed at 48 kHz whatever its input rate was */
  out->rate = out->opus ? 48000 : guint32 (rate);
  out->channels = guint16 (channels);
  // A rate or channel count absent from the caps is still 0 here and fails; for Opus just the
  // channels can, its rate being fixed above.
  return out->rate > 0 && out->channels > 0;
}

// The AAC object type is the top five bits of the config: a first byte of 0x12 gives 2, so
// "mp4a.40.2". The config must not be empty.
std::string audio_codecs_name (const AudioConfig &audio)
{
  if (audio.opus)
    return "opus";
  return "mp4a.40." + std::to_string (guint8 (audio.config[0]) >> 3);
}

namespace {

/* An MPEG-4 descriptor: its tag, then its length in four bytes (the form
 * every reader takes; ours are short). */
std::string descriptor (guint8 tag, const std::string &body)
{
  // The first three length bytes carry just the continuation bit and the last holds seven bits, so
  // body must stay under 128 bytes. With a two-byte AAC config the nested bodies are 2, 20 and 34
  // bytes, well within that.
  std::string out;
  out += char (tag);
  out += char (0x80); out += char (0x80); out += char (0x80);
  out += char (body.size () & 0x7f);
  return out + body;
}

// Writes the audio track, laid out like the video track in init_segment but with a sound header
// and sample entry. The config must have passed audio_config_of, as its bytes are read by position
// here.
void audio_trak (Writer &w, const AudioConfig &a)
{
  size_t trak = w.open ("trak");
  size_t tkhd = w.open_full ("tkhd", 0, 3);
  w.u32 (0);
  w.u32 (0);
  w.u32 (2);              /* track id */
  w.u32 (0);
  w.u32 (0);
  w.zeros (8);
  w.u16 (0);
  w.u16 (1);              /* alternate group: audio */
  w.u16 (0x0100);         /* volume 1.0 */
  w.u16 (0);
  matrix (w);
  w.u32 (0);
  w.u32 (0);
  w.close (tkhd);
  size_t mdia = w.open ("mdia");
  size_t mdhd = w.open_full ("mdhd", 0, 0);
  w.u32 (0);
  w.u32 (0);
  // The track's time unit is one audio sample; fragment_head must be given the same rate, or its
  // audio times would be read on the wrong scale.
  w.u32 (a.rate);
  w.u32 (0);
  w.u16 (0x55c4);
  w.u16 (0);
  w.close (mdhd);
  size_t hdlr = w.open_full ("hdlr", 0, 0);
  w.u32 (0);
  w.fourcc ("soun");
  w.zeros (12);
  // The length of 13 takes in the terminating zero that the name needs.
  w.bytes (std::string ("SoundHandler", 13));
  w.close (hdlr);
  size_t minf = w.open ("minf");
  size_t smhd = w.open_full ("smhd", 0, 0);
  w.u32 (0);
  w.close (smhd);
  size_t dinf = w.open ("dinf");
  size_t dref = w.open_full ("dref", 0, 0);
  w.u32 (1);
  size_t url = w.open_full ("url ", 0, 1);
  w.close (url);
  w.close (dref);
  w.close (dinf);
  size_t stbl = w.open ("stbl");
  size_t stsd = w.open_full ("stsd", 0, 0);
  w.u32 (1);
  size_t entry = w.open (a.opus ? "Opus" : "mp4a");
  w.zeros (6);
  w.u16 (1);
  w.zeros (8);
  w.u16 (a.channels);
  w.u16 (16);
  w.u16 (0);
  w.u16 (0);
  // The rate is 16.16 fixed point, so it sits in the upper half.
  w.u32 (a.rate << 16);
  if (a.opus) {
    /* dOps from the OpusHead: the same fields, big-endian */
    const std::string &h = a.config;
    // OpusHead is little-endian: a pre-skip stored as 38 01 is read as 0x0138, 312 samples, and
    // written as 01 38.
    auto le16 = [&] (size_t i) { return guint16 (guint8 (h[i]) | (guint8 (h[i + 1]) << 8)); };
    size_t dops = w.open ("dOps");
    // The dOps version is 0, unlike the version byte in the OpusHead, so that byte is not copied.
    w.u8 (0);
    w.u8 (guint8 (h[9]));
    w.u16 (le16 (10));
    w.u32 (guint32 (le16 (12)) | (guint32 (le16 (14)) << 16));
    w.u16 (le16 (16));
    w.u8 (guint8 (h[18]));
    // A mapping family other than 0 is followed by stream counts and a channel table. These are
    // single bytes, so they are copied without swapping.
    if (guint8 (h[18]) != 0 && h.size () > 21)
      w.bytes (h.substr (19));
    w.close (dops);
  } else {
    // The descriptors nest: the decoder's config inside the stream description, inside the ES
    // descriptor. They are built from the inside out because each length precedes its body.
    size_t esds = w.open_full ("esds", 0, 0);
    std::string dec;
    dec += char (0x40);           /* MPEG-4 audio */
    dec += char (0x15);           /* audio stream */
    dec += std::string (3, '\0'); /* buffer size */
    dec += std::string (8, '\0'); /* max and average bit rates */
    dec += descriptor (0x05, a.config);
    std::string es;
    es += char (0); es += char (2);   /* ES id */
    es += char (0);
    es += descriptor (0x04, dec);
    es += descriptor (0x06, std::string (1, char (0x02)));
    w.bytes (descriptor (0x03, es));
    w.close (esds);
  }
  w.close (entry);
  w.close (stsd);
  // The sample tables are mandatory but empty, as the samples are described in the fragments.
  for (const char *empty : {"stts", "stsc", "stco"}) {
    size_t b = w.open_full (empty, 0, 0);
    w.u32 (0);
    w.close (b);
  }
  size_t stsz = w.open_full ("stsz", 0, 0);
  w.u32 (0);
  w.u32 (0);
  w.close (stsz);
  w.close (stbl);
  w.close (minf);
  w.close (mdia);
  w.close (trak);
}

// Like to_ticks but for the audio timescale: 20 ms at 48000 is 960 ticks.
guint64 ticks_at (gint64 ns, guint32 rate)
{
  return gst_util_uint64_scale_round (static_cast<guint64> (std::max<gint64> (ns, 0)),
      rate, GST_SECOND);
}

}  // namespace

// Describes the tracks without any samples. The output depends on the arguments alone, with no
// clock read, so the same input gives the same bytes. A null audio leaves out track 2 and its
// trex.
std::string init_segment (const std::string &avcc, int width, int height,
    const AudioConfig *audio)
{
  Writer w;
  size_t ftyp = w.open ("ftyp");
  w.fourcc ("iso6");
  w.u32 (0);
  for (const char *b : {"iso6", "isom", "mp41", "avc1"})
    w.fourcc (b);
  w.close (ftyp);

  size_t moov = w.open ("moov");
  size_t mvhd = w.open_full ("mvhd", 0, 0);
  w.u32 (0);              /* creation and modification: fixed */
  w.u32 (0);
  w.u32 (1000);
  w.u32 (0);              /* duration: in the fragments */
  w.u32 (0x00010000);     /* rate 1.0 */
  w.u16 (0x0100);         /* volume 1.0 */
  w.zeros (10);
  matrix (w);
  w.zeros (24);
  w.u32 (audio ? 3 : 2);  /* next track id */
  w.close (mvhd);

  size_t trak = w.open ("trak");
  size_t tkhd = w.open_full ("tkhd", 0, 3);   /* enabled, in movie */
  w.u32 (0);
  w.u32 (0);
  w.u32 (1);              /* track id */
  w.u32 (0);
  w.u32 (0);              /* duration */
  w.zeros (8);
  w.u16 (0);              /* layer */
  w.u16 (0);              /* alternate group */
  w.u16 (0);              /* volume: video */
  w.u16 (0);
  matrix (w);
  w.u32 (guint32 (width) << 16);
  w.u32 (guint32 (height) << 16);
  w.close (tkhd);

  size_t mdia = w.open ("mdia");
  size_t mdhd = w.open_full ("mdhd", 0, 0);
  w.u32 (0);
  w.u32 (0);
  // Must be the scale to_ticks converts to, since the video times in the fragments are counted in
  // it.
  w.u32 (kTimescale);
  w.u32 (0);
  w.u16 (0x55c4);         /* language "und" */
  w.u16 (0);
  w.close (mdhd);
  size_t hdlr = w.open_full ("hdlr", 0, 0);
  w.u32 (0);
  w.fourcc ("vide");
  w.zeros (12);
  w.bytes (std::string ("VideoHandler", 13));
  w.close (hdlr);

  size_t minf = w.open ("minf");
  size_t vmhd = w.open_full ("vmhd", 0, 1);
  w.zeros (8);
  w.close (vmhd);
  size_t dinf = w.open ("dinf");
  size_t dref = w.open_full ("dref", 0, 0);
  w.u32 (1);
  size_t url = w.open_full ("url ", 0, 1);    /* media in this file */
  w.close (url);
  w.close (dref);
  w.close (dinf);

  size_t stbl = w.open ("stbl");
  size_t stsd = w.open_full ("stsd", 0, 0);
  w.u32 (1);
  size_t avc1 = w.open ("avc1");
  w.zeros (6);
  w.u16 (1);              /* data reference index */
  w.zeros (16);
  w.u16 (guint16 (width));
  w.u16 (guint16 (height));
  w.u32 (0x00480000);     /* 72 dpi */
  w.u32 (0x00480000);
  w.u32 (0);
  w.u16 (1);              /* frames per sample */
  w.zeros (32);           /* compressor name */
  w.u16 (0x0018);         /* depth */
  w.u16 (0xffff);
  size_t avcC = w.open ("avcC");
  w.bytes (avcc);
  w.close (avcC);
  w.close (avc1);
  w.close (stsd);
  for (const char *empty : {"stts", "stsc", "stco"}) {
    size_t b = w.open_full (empty, 0, 0);
    w.u32 (0);
    w.close (b);
  }
  size_t stsz = w.open_full ("stsz", 0, 0);
  w.u32 (0);
  w.u32 (0);
  w.close (stsz);
  w.close (stbl);
  w.close (minf);
  w.close (mdia);
  w.close (trak);
  if (audio)
    audio_trak (w, *audio);

  // Announces that fragments follow; each track needs its own trex here for them to refer to.
  size_t mvex = w.open ("mvex");
  for (guint32 track = 1; track <= (audio ? 2u : 1u); track++) {
    size_t trex = w.open_full ("trex", 0, 0);
    w.u32 (track);          /* track id */
    w.u32 (1);              /* sample description */
    w.u32 (0);
    w.u32 (0);
    // Default sample flags of 0. Video fragments give flags per sample, but audio ones do not, so
    // this value applies to them and leaves their samples counted as sync.
    w.u32 (0);
    w.close (trex);
  }
  w.close (mvex);
  w.close (moov);
  return w.take ();
}

// Writes the moof and the mdat header; the caller must append exactly the bytes of the samples, in
// the order given. Samples come in decode order with presentation times, while end_ns is where the
// last video frame stops.
std::string fragment_head (guint32 sequence, const std::vector<SampleInfo> &samples,
    gint64 end_ns, const std::vector<SampleInfo> *audio, guint32 rate)
{
  std::vector<guint64> dts;
  for (const SampleInfo &s : samples)
    dts.push_back (to_ticks (s.pts_ns));
  // Decode times are not given, so the sorted presentation times serve. Frames decoded as 0, 120,
  // 40, 80 ms get decode times 0, 40, 80, 120 and composition offsets 0, +80, -40, -40.
  std::sort (dts.begin (), dts.end ());
  // An end before the last frame is raised to it, giving that frame duration 0 instead of an
  // unsigned wrap.
  const guint64 end = std::max (to_ticks (end_ns), dts.empty () ? 0 : dts.back ());

  Writer w;
  size_t moof = w.open ("moof");
  size_t mfhd = w.open_full ("mfhd", 0, 0);
  w.u32 (sequence);
  w.close (mfhd);
  size_t traf = w.open ("traf");
  size_t tfhd = w.open_full ("tfhd", 0, 0x020000);   /* default base is moof */
  w.u32 (1);
  w.close (tfhd);
  size_t tfdt = w.open_full ("tfdt", 1, 0);
  // Without video samples the track's time stands at the fragment's end.
  w.u64 (dts.empty () ? to_ticks (end_ns) : dts.front ());
  w.close (tfdt);
  /* data offset, and per sample duration, size, flags, composition offset */
  size_t trun = w.open_full ("trun", 1, 0x000001 | 0x000100 | 0x000200 |
      0x000400 | 0x000800);
  w.u32 (guint32 (samples.size ()));
  // The offset depends on the size of the finished moof, so a zero holds its place until then.
  size_t data_offset = w.size ();
  w.u32 (0);
  guint64 data = 0;
  for (size_t i = 0; i < samples.size (); i++) {
    guint64 next = i + 1 < dts.size () ? dts[i + 1] : end;
    w.u32 (guint32 (next - dts[i]));
    w.u32 (guint32 (samples[i].size));
    /* sync: depends on no other sample; else depends on others, non-sync */
    w.u32 (samples[i].key ? 0x02000000 : 0x01010000);
    // The offset can be negative when frames are reordered, which is why this trun is version 1:
    // there the field is signed.
    w.u32 (static_cast<guint32> (static_cast<gint32> (
        gint64 (to_ticks (samples[i].pts_ns)) - gint64 (dts[i]))));
    data += samples[i].size;
  }
  w.close (trun);
  w.close (traf);
  // Zero means no audio run, as a real position is past the boxes already written.
  size_t audio_offset = 0;
  if (audio && !audio->empty () && rate > 0) {
    size_t atraf = w.open ("traf");
    size_t atfhd = w.open_full ("tfhd", 0, 0x020000);
    w.u32 (2);
    w.close (atfhd);
    size_t atfdt = w.open_full ("tfdt", 1, 0);
    w.u64 (ticks_at (audio->front ().pts_ns, rate));
    w.close (atfdt);
    /* data offset, and per sample duration and size (all sync) */
    size_t atrun = w.open_full ("trun", 0, 0x000001 | 0x000100 | 0x000200);
    w.u32 (guint32 (audio->size ()));
    audio_offset = w.size ();
    w.u32 (0);
    for (size_t i = 0; i < audio->size (); i++) {
      const SampleInfo &a = (*audio)[i];
      const guint64 t = ticks_at (a.pts_ns, rate);
      // A sample lasts until the next one starts, so gaps are absorbed into durations. The last
      // uses its own duration, or 20 ms if none is known.
      const guint64 next = i + 1 < audio->size () ? ticks_at ((*audio)[i + 1].pts_ns, rate) :
          ticks_at (a.pts_ns + (a.duration_ns > 0 ? a.duration_ns : 20 * GST_MSECOND), rate);
      // Times that do not advance give duration 0 rather than wrapping to a huge value.
      w.u32 (guint32 (next > t ? next - t : 0));
      w.u32 (guint32 (a.size));
    }
    w.close (atrun);
    w.close (atraf);
  }
  w.close (moof);
  // Offsets count from the start of the moof, and 8 skips the mdat header. With video frames of
  // 1000 and 200 bytes and 300 bytes of audio, video starts at the moof's size plus 8, audio 1200
  // bytes later, and the mdat size is 1508.
  w.patch32 (data_offset, guint32 (w.size () - moof + 8));
  if (audio_offset)
    w.patch32 (audio_offset, guint32 (w.size () - moof + 8 + data));
  // Audio sizes are added after the audio offset is patched, since that offset must count the
  // video bytes alone.
  if (audio_offset)
    for (const SampleInfo &a : *audio)
      data += a.size;
  w.u32 (guint32 (8 + data));   /* mdat, its data to follow */
  w.fourcc ("mdat");
  return w.take ();
}

// The whole fragment in one string, for samples whose data is already in memory: it reduces them
// to times and sizes for fragment_head, then appends the data in the order the head promises.
std::string fragment (guint32 sequence, const std::vector<Sample> &samples,
    gint64 end_ns, const std::vector<Sample> *audio, guint32 rate)
{
  std::vector<SampleInfo> info, ainfo;
  for (const Sample &s : samples)
    info.push_back ({s.pts_ns, s.key, s.data.size ()});
  if (audio)
    for (const Sample &s : *audio)
      ainfo.push_back ({s.pts_ns, true, s.data.size (), s.duration_ns});
  // The same test as in fragment_head. With a rate of 0 the audio is dropped from head and data
  // alike, so the mdat size still matches what follows.
  const bool with_audio = audio && !audio->empty () && rate > 0;
  std::string out = fragment_head (sequence, info, end_ns, with_audio ? &ainfo : nullptr, rate);
  for (const Sample &s : samples)
    out += s.data;
  if (with_audio)
    for (const Sample &s : *audio)
      out += s.data;
  return out;
}

}  // namespace web
