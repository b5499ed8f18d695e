#include "play.h"

#include <cmath>
#include <cstdio>
#include <memory>
#include <mutex>

#include "timefmt.h"

namespace play {

namespace {

constexpr gint64 kEndMargin = 30 * G_TIME_SPAN_SECOND;
constexpr gint64 kStallLimit = 30 * G_TIME_SPAN_SECOND;
constexpr gint64 kProgressInterval = 250 * G_TIME_SPAN_MILLISECOND;
/* The streams have started once a buffer waits on each of them; one that
 * has nothing yet is not waited for longer than this. */
constexpr gint64 kStreamsStartWait = 5 * G_TIME_SPAN_SECOND;

/* Where playback is, in recording time.  The element knows what it has
 * handed on; backwards it hands on each group of frames from its key frame
 * forwards at once, so at any rate but 1 the sinks, which count on the
 * clock, tell it better. */
bool query_position (Session &s, double rate, gint64 *pos)
{
  if (rate != 1.0 && gst_element_query_position (s.pipeline (), GST_FORMAT_TIME,
          pos) && *pos >= 0)
    return true;
  return gst_element_query_position (s.element (), GST_FORMAT_TIME, pos);
}

/* "TIME of TOTAL[ at Rx], block K of N", rewritten in place.  The element
 * reads a little ahead of what is shown: the time stays within what is
 * played, and at the end it is the end.  A followed recording grows: its
 * total and its blocks are read again as it does. */
class ProgressLine {
public:
  ProgressLine (Session &s, const Run &run, GstClockTime total)
      : s_ (s), run_ (run), total_ (total), stop_seen_ (total) {}

  void show (GstClockTime end, bool done)
  {
    gint64 pos = -1;
    /* (Counting the blocks walks the index: only for a line shown.) */
    if (!counted_) {
      blocks_ = s_.source ().blocks ();
      counted_ = true;
    }
    if (run_.follow)
      follow_growth ();
    if (done && run_.rate < 0.0)
      pos = GST_CLOCK_TIME_IS_VALID (run_.range.from) ?
          static_cast<gint64> (run_.range.from) : 0;
    else if (done && GST_CLOCK_TIME_IS_VALID (end))
      pos = static_cast<gint64> (end);
    else if (done && run_.follow && GST_CLOCK_TIME_IS_VALID (total_))
      pos = static_cast<gint64> (total_);
    else if (!query_position (s_, run_.rate, &pos) || pos < 0)
      return;
    if (GST_CLOCK_TIME_IS_VALID (end) && static_cast<GstClockTime> (pos) > end)
      pos = static_cast<gint64> (end);
    std::string line = vt::format_offset (static_cast<GstClockTime> (pos)) +
        " of " + vt::format_offset (total_);
    if (run_.rate != 1.0) {
      char rate[32];
      g_snprintf (rate, sizeof rate, " at %gx", run_.rate);
      line += rate;
    }
    if (s_.source ().is_recording ())
      line += ", block " + std::to_string (s_.source ().block_number_at (
              static_cast<GstClockTime> (pos))) + " of " + std::to_string (blocks_);
    printf ("\r%-60s", line.c_str ());
    fflush (stdout);
    printed_ = true;
  }

  void finish ()
  {
    if (!printed_)
      return;
    printf ("\n");
    fflush (stdout);
  }

  bool printed () const { return printed_; }

private:
  /* The length and the blocks now; the index is walked for the count only
   * when the recording's end has moved. */
  void follow_growth ()
  {
    GstClockTime length = s_.source ().length ();
    if (length == stop_seen_)
      return;
    stop_seen_ = length;
    total_ = length;
    blocks_ = s_.source ().blocks ();
  }

  Session &s_;
  const Run &run_;
  GstClockTime total_;
  guint64 blocks_ = 0;
  bool counted_ = false;
  GstClockTime stop_seen_;
  bool printed_ = false;
};

/* PLAYING until end-of-stream, a failure, the deadline or a stall. */
bool run_to_end (Session &s, const Run &run, GstClockTime total, GstClockTime end,
    GstClockTime length)
{
  gint64 now = g_get_monotonic_time ();
  gint64 deadline = GST_CLOCK_TIME_IS_VALID (length) ?
      now + static_cast<gint64> (length / GST_USECOND) + kEndMargin : G_MAXINT64;
  gint64 next_progress = now, last_move = now, last_pos = -1;
  bool eos = false;
  ProgressLine line (s, run, total);

  for (;;) {
    s.kick ();
    if (!s.poll (50 * G_TIME_SPAN_MILLISECOND, &eos) || eos)
      break;
    now = g_get_monotonic_time ();
    if (now > deadline) {
      s.fail (vt::kFailed, "playback did not end in time");
      break;
    }
    if (now < next_progress)
      continue;
    next_progress = now + kProgressInterval;
    gint64 pos = -1;
    if (query_position (s, run.rate, &pos) && pos != last_pos) {
      last_pos = pos;
      last_move = now;
    } else if (now - last_move > kStallLimit && !run.follow) {
      /* (Following, the wait for the next block is as long as the
       * recorder takes to close it.) */
      s.fail (vt::kFailed, "playback stalled");
      break;
    }
    if (run.progress)
      line.show (end, false);
  }
  if (line.printed () && eos && !s.failed ())
    line.show (end, true);
  line.finish ();
  return eos && !s.failed ();
}

/* The screen and the speakers: funnel ! convert ! sink, made for the first
 * decoded stream of its kind.  Every stream of the kind goes into the
 * funnel: a recording whose picture size changes has a stream per size,
 * played one after the other. */
class Outputs {
public:
  explicit Outputs (Session &s) : s_ (s) {}

  GstElement *funnel (bool video)
  {
    std::lock_guard<std::mutex> lock (mutex_);
    GstElement *&out = video ? video_ : audio_;
    if (out)
      return out;
    std::vector<const char *> names = video ?
        std::vector<const char *> { "funnel", "videoconvert", "autovideosink" } :
        std::vector<const char *> { "funnel", "audioconvert", "audioresample",
          "autoaudiosink" };
    std::vector<GstElement *> chain;
    for (const char *name : names) {
      GstElement *e = s_.add (name);
      if (!e || (!chain.empty () && !gst_element_link (chain.back (), e))) {
        s_.post_error (std::string ("cannot make the ") + (video ? "video" :
                "audio") + " output");
        return nullptr;
      }
      chain.push_back (e);
    }
    for (auto it = chain.rbegin (); it != chain.rend (); ++it)
      gst_element_sync_state_with_parent (*it);
    out = chain.front ();
    return out;
  }

private:
  Session &s_;
  std::mutex mutex_;
  GstElement *video_ = nullptr;   /* owned by the pipeline */
  GstElement *audio_ = nullptr;
};

}  // namespace

bool run_through (Session &s, const Run &run, Played *played)
{
  Range range = run.range;
  bool ranged = GST_CLOCK_TIME_IS_VALID (range.from) ||
      GST_CLOCK_TIME_IS_VALID (range.to) || run.rate != 1.0;
  if (s.skipping () && s.source ().is_recording ()) {
    /* The element loads the range's first block at the start, and a block
     * it cannot load there ends the start: the range starts at the first
     * block that can be read, and the element starts there. */
    s.set_range_end (range.to);
    GstClockTime from = range.from;
    bool moved = false;
    if ((!GST_CLOCK_TIME_IS_VALID (from) || from < s.source ().length ()) &&
        !s.first_readable (&from, range.to, &moved))
      return false;
    if (moved) {
      range.from = from;
      ranged = true;
      if (!s.start_at (from))
        return false;
    }
  }
  if (ranged)
    s.hold_pads ();
  if (!s.set_state (GST_STATE_PAUSED, "starting"))
    return false;
  /* Held pads keep the sinks from prerolling: only the element itself
   * settles before the seek. */
  if (!s.wait_settled (ranged ? s.element () : s.pipeline (), kPrerollWait,
          "starting"))
    return false;

  GstClockTime duration = s.duration ();
  if (!s.check_from (range.from, duration))
    return false;
  GstClockTime start = GST_CLOCK_TIME_IS_VALID (range.from) ? range.from : 0;
  GstClockTime end = range.to;
  /* A followed recording ends when it is stopped, not at its length now. */
  if (GST_CLOCK_TIME_IS_VALID (duration) && !run.follow &&
      (!GST_CLOCK_TIME_IS_VALID (end) || end > duration))
    end = duration;

  if (ranged) {
    if (!s.wait_streams_started (kStreamsStartWait))
      return false;
    GstClockTime target = start > 0 && run.seek_target ? run.seek_target (start) :
        start;
    if (!s.seek (run.rate, target, range.to))
      return false;
    s.release_held ();
  }
  if (!s.wait_settled (s.pipeline (), kPrerollWait, "preroll"))
    return false;

  GstClockTime length = GST_CLOCK_TIME_IS_VALID (end) && end > start ?
      static_cast<GstClockTime> (static_cast<double> (end - start) /
          std::fabs (run.rate)) * static_cast<GstClockTime> (run.replays + 1) :
      GST_CLOCK_TIME_NONE;
  if (!s.set_state (GST_STATE_PLAYING, "playing"))
    return false;
  /* With replays the file's time starts again: no end to hold it to. */
  if (!run_to_end (s, run, duration, run.replays ? GST_CLOCK_TIME_NONE : end, length))
    return false;
  played->start = start;
  played->end = end;
  return true;
}

bool play (Session &s, const Run &run, bool headless)
{
  auto outputs = std::make_shared<Outputs> (s);
  s.on_pad ([&s, outputs, headless] (GstPad *pad) {
    s.decode (pad, [&s, outputs, headless] (GstPad *decoded, const std::string &media) {
      bool video = g_str_has_prefix (media.c_str (), "video/");
      bool audio = g_str_has_prefix (media.c_str (), "audio/");
      if (headless || !(video || audio)) {
        s.add_fakesink (decoded, true);
        return;
      }
      GstElement *funnel = outputs->funnel (video);
      if (!funnel)
        return;
      vt::Ref<GstPad> sinkpad = vt::Ref<GstPad>::adopt (
          gst_element_request_pad_simple (funnel, "sink_%u"));
      if (!sinkpad || GST_PAD_LINK_FAILED (gst_pad_link (decoded, sinkpad.get ())))
        s.post_error ("cannot play " + media);
    });
  });
  Played played;
  return run_through (s, run, &played);
}

}  // namespace play
