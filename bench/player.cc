/* The bench's pipelines: one source, a fakesink per pad linked on
 * "pad-added", a probe on each sink pad, bounded waits on the common
 * toolkit's. */
#include "player.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <algorithm>
#include <cmath>

#include "bench.h"
#include "exit.h"
#include "gstwait.h"

/* The element's internal queue, as the element sets it (controller.cc):
 * 32 buffers, max-queue-time's default of 20 s. */
static const guint kQueueBuffers = 32;
// Must stay 64 bits wide: it goes through the variable arguments of g_object_set, which reads a
// guint64 for max-size-time.
static const guint64 kQueueTime = 20 * GST_SECOND;

// "bare" and "bare-new" give the same result, with neither flag set; "bare-queue" also implies
// reuse. A missing or unknown name ends the process with a usage error.
ModeSpec
parse_mode (const char *name)
{
  ModeSpec m;

  if (!name)
    vt::usage_error ("--mode is required");
  std::string s = name;
  if (s == "vantrel" || s == "vantrel-file") {
    m.mode = Mode::kVantrel;
    m.file = s == "vantrel-file";
  } else if (s == "splitmuxsrc") {
    m.mode = Mode::kSplitmux;
  } else if (s == "bare" || s == "bare-new" || s == "bare-reuse" ||
      s == "bare-queue") {
    m.mode = Mode::kBare;
    m.reuse = s == "bare-reuse" || s == "bare-queue";
    m.queue = s == "bare-queue";
  } else {
    vt::usage_error ("unknown mode '%s'", name);
  }
  return m;
}

// The caller holds the player's lock, since the streaming threads append to entries while others
// may read them. Only kind and arrival are filled in.
static void
add_entry (SinkLog *log, EntryKind kind)
{
  Entry e;
  e.kind = kind;
  e.arrival = now_ns ();
  log->entries.push_back (e);
}

// Runs in the streaming thread before the sink waits on the clock, so arrival is when the buffer
// reached the pad, not when it was due. It is read before the lock is taken, so waiting for the
// lock does not count.
static GstPadProbeReturn
on_buffer (SinkLog *log, GstBuffer *buf)
{
  Player *p = log->player;
  GstClockTime arrival = now_ns ();

  // Counted even when nothing is recorded. That path takes no lock, hence the atomic add, which
  // video_buffers pairs with an atomic load.
  __atomic_add_fetch (&log->buffers, 1, __ATOMIC_RELAXED);
  if (!p->record)
    return GST_PAD_PROBE_OK;

  Entry e;
  e.kind = EntryKind::kBuffer;
  e.arrival = arrival;
  e.pts = GST_BUFFER_PTS (buf);
  e.delta = GST_BUFFER_FLAG_IS_SET (buf, GST_BUFFER_FLAG_DELTA_UNIT);
  g_mutex_lock (&p->lock);
  const GstSegment *seg = &log->segment;
  if (seg->format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (e.pts)) {
    GstClockTime end = GST_BUFFER_DURATION_IS_VALID (buf) ?
        e.pts + GST_BUFFER_DURATION (buf) : GST_CLOCK_TIME_NONE;
    guint64 cstart, cstop;

    e.running_time = gst_segment_to_running_time (seg, GST_FORMAT_TIME, e.pts);
    // Worked out by hand because GStreamer's own conversion gives no value outside the segment,
    // and early frames need one too. With start and time both 10 s, a pts of 9.96 s gives 9.96 s.
    e.stream_time = (GstClockTime) ((gint64) seg->time + (gint64) e.pts -
        (gint64) seg->start);
    // True if any part of the frame overlaps the segment: a 40 ms frame at 1.00 s is inside a
    // segment starting at 1.02 s.
    e.in_segment = gst_segment_clip (seg, GST_FORMAT_TIME, e.pts, end,
        &cstart, &cstop);
  }
  if (p->sync && GST_CLOCK_TIME_IS_VALID (e.running_time)) {
    GstElement *pipe = p->pipeline;
    GstClock *clock = nullptr;
    GstClockTime base;

    // State, clock and base time are read under one object lock so that they belong together.
    // During a state change the base time may still be the old one, so only a settled PLAYING
    // counts; the reference keeps the clock alive after the unlock.
    GST_OBJECT_LOCK (pipe);
    if (GST_STATE (pipe) == GST_STATE_PLAYING &&
        GST_STATE_PENDING (pipe) == GST_STATE_VOID_PENDING &&
        GST_ELEMENT_CLOCK (pipe))
      clock = (GstClock *) gst_object_ref (GST_ELEMENT_CLOCK (pipe));
    base = GST_ELEMENT_CAST (pipe)->base_time;
    GST_OBJECT_UNLOCK (pipe);
    if (clock) {
      GstClockTime now = gst_clock_get_time (clock);
      e.playing = true;
      // Signed, positive when late: clock 105.25 s, base 100 s and running time 5.20 s give +50
      // ms.
      e.lateness = (gint64) (now - base) - (gint64) e.running_time;
      gst_object_unref (clock);
    }
  }
  log->entries.push_back (e);
  g_cond_broadcast (&p->cond);
  g_mutex_unlock (&p->lock);
  return GST_PAD_PROBE_OK;
}

static GstPadProbeReturn
on_sink_data (GstPad *, GstPadProbeInfo *info, gpointer data)
{
  SinkLog *log = (SinkLog *) data;
  Player *p = log->player;

  if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER)
    return on_buffer (log, GST_PAD_PROBE_INFO_BUFFER (info));

  GstEvent *event = GST_PAD_PROBE_INFO_EVENT (info);
  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_CAPS: {
      GstCaps *caps;
      gst_event_parse_caps (event, &caps);
      GstStructure *s = gst_caps_get_structure (caps, 0);
      gint num, den;
      g_mutex_lock (&p->lock);
      log->video = g_str_has_prefix (gst_structure_get_name (s), "video/");
      // A rate of 0/1 means variable and would divide by zero, so it leaves frame unset.
      // 30000/1001 gives 33366666 ns.
      if (gst_structure_get_fraction (s, "framerate", &num, &den) && num > 0)
        log->frame = gst_util_uint64_scale_int (GST_SECOND, den, num);
      g_mutex_unlock (&p->lock);
      break;
    }
    case GST_EVENT_SEGMENT:
      g_mutex_lock (&p->lock);
      gst_event_copy_segment (event, &log->segment);
      log->segments++;
      // Both rates start as NAN, and std::min with a NAN first argument would keep it forever, so
      // the first segment sets them directly.
      log->min_rate = std::isnan (log->min_rate) ? log->segment.rate :
          std::min (log->min_rate, log->segment.rate);
      log->max_rate = std::isnan (log->max_rate) ? log->segment.rate :
          std::max (log->max_rate, log->segment.rate);
      if (p->record)
        add_entry (log, EntryKind::kSegment);
      g_mutex_unlock (&p->lock);
      break;
    case GST_EVENT_FLUSH_STOP:
      if (p->record) {
        g_mutex_lock (&p->lock);
        add_entry (log, EntryKind::kFlushStop);
        g_mutex_unlock (&p->lock);
      }
      break;
    default:
      break;
  }
  return GST_PAD_PROBE_OK;
}

// Asks by caps query, which also works before the pad has current caps. Empty and ANY caps have no
// first structure to read, so they count as not video.
static bool
is_video_pad (GstPad *pad)
{
  GstCaps *caps = gst_pad_query_caps (pad, nullptr);
  bool video = caps && !gst_caps_is_empty (caps) && !gst_caps_is_any (caps) &&
      g_str_has_prefix (gst_structure_get_name (gst_caps_get_structure (caps, 0)),
          "video/");
  if (caps)
    gst_caps_unref (caps);
  return video;
}

/* Adds an element to the pipeline in the pipeline's state. */
static GstElement *
add_element (Player *p, const char *factory)
{
  GstElement *e = gst_element_factory_make (factory, nullptr);
  if (!e)
    vt::fail (vt::kFailed, "missing element %s", factory);
  // The bin takes the floating reference, so callers only borrow the pointer. The element's state
  // is raised later, by new_sink, once it is linked.
  gst_bin_add (GST_BIN (p->pipeline), e);
  return e;
}

/* A new fakesink for a source pad, with whatever stands in front of it:
 * the element's queue (queue) and a decoder (decode, video only). */
static SinkLog *
new_sink (Player *p, GstPad *pad)
{
  // Called with the player's lock held, which also guards the creation of the shared multiqueue.
  SinkLog *log = new SinkLog ();
  log->player = p;
  log->min_rate = log->max_rate = NAN;
  gst_segment_init (&log->segment, GST_FORMAT_UNDEFINED);
  log->sink = add_element (p, "fakesink");
  // Without QoS the sink sends no lateness reports upstream that could make a decoder skip frames,
  // and without the last sample it does not hold on to a buffer.
  g_object_set (log->sink, "sync", p->sync, "qos", FALSE,
      "enable-last-sample", FALSE, nullptr);
  log->pad = gst_element_get_static_pad (log->sink, "sink");
  gst_pad_add_probe (log->pad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
          GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM | GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      on_sink_data, log, nullptr);
  GstElement *head = log->sink;
  std::vector<GstElement *> made = { log->sink };
  if (p->decode && is_video_pad (pad)) {
    GstElement *dec = add_element (p, "vp8dec");
    GstElement *convert = add_element (p, "videoconvert");
    gst_element_link_many (dec, convert, log->sink, nullptr);
    made.push_back (convert);
    made.push_back (dec);
    head = dec;
  }
  GstPad *head_sink = gst_element_get_static_pad (head, "sink");
  if (p->queue) {
    // One multiqueue serves all pads: the first creates it, later ones only request another input.
    // Input sink_1 comes out at src_1, so the number is copied from the pad's name.
    if (!p->multiqueue) {
      p->multiqueue = add_element (p, "multiqueue");
      g_object_set (p->multiqueue, "max-size-buffers", kQueueBuffers,
          "max-size-time", kQueueTime, nullptr);
      made.push_back (p->multiqueue);
    }
    log->input = gst_element_request_pad_simple (p->multiqueue, "sink_%u");
    gchar *src_name = g_strdup_printf ("src_%s",
        GST_PAD_NAME (log->input) + strlen ("sink_"));
    GstPad *mq_src = gst_element_get_static_pad (p->multiqueue, src_name);
    gst_pad_link (mq_src, head_sink);
    gst_object_unref (mq_src);
    g_free (src_name);
    gst_object_unref (head_sink);
  } else {
    // The reference to head_sink passes to the log here, while the queue branch drops it and keeps
    // the request pad. Either way player_free has exactly one to release.
    log->input = head_sink;
  }
  // The list runs from the sink upstream, so each element is ready before the one that feeds it
  // starts.
  for (GstElement *e : made)
    gst_element_sync_state_with_parent (e);
  return log;
}

/* Links a new source pad to a sink: an unlinked one left by an earlier run
 * (the bare chain reused), or a new one. */
static void
on_pad_added (GstElement *, GstPad *pad, gpointer data)
{
  Player *p = (Player *) data;
  SinkLog *log = nullptr;

  g_mutex_lock (&p->lock);
  // Stopping the source removes its pads and leaves these inputs unlinked. They are taken again in
  // list order, whatever the media type, and keep their counts and entries.
  for (SinkLog *l : p->sinks) {
    if (!gst_pad_is_linked (l->input)) {
      log = l;
      break;
    }
  }
  if (!log) {
    log = new_sink (p, pad);
    p->sinks.push_back (log);
  }
  if (GST_PAD_LINK_FAILED (gst_pad_link (pad, log->input)))
    g_printerr ("cannot link %s:%s\n", GST_DEBUG_PAD_NAME (pad));
  g_mutex_unlock (&p->lock);
}

static void
on_no_more_pads (GstElement *, gpointer data)
{
  Player *p = (Player *) data;

  g_mutex_lock (&p->lock);
  // Set under the lock so that preroll cannot miss the wakeup between testing the flag and
  // waiting.
  p->no_more_pads = true;
  g_cond_broadcast (&p->cond);
  g_mutex_unlock (&p->lock);
}

// The pipeline is left unstarted, so callers can still set fields such as queue. A missing element
// ends the process.
Player *
player_new (Mode mode, const std::string &what, bool sync, bool record)
{
  Player *p = new Player ();

  p->mode = mode;
  p->sync = sync;
  p->record = record;
  p->decode = opt.decode;
  g_mutex_init (&p->lock);
  g_cond_init (&p->cond);
  p->pipeline = gst_pipeline_new (nullptr);

  switch (mode) {
    case Mode::kVantrel:
      p->source = gst_element_factory_make ("vantrel", nullptr);
      // A leading slash selects location mode; a name such as b100 is taken as a recording id on
      // opt.disk.
      if (p->source && what[0] == '/')
        g_object_set (p->source, "location", what.c_str (), nullptr);
      else if (p->source)
        g_object_set (p->source, "recording-id", what.c_str (), "disk-id",
            opt.disk, nullptr);
      // demuxer is whichever element announces the pads. Where it equals source, the code below
      // adds it only once and has nothing to link.
      p->demuxer = p->source;
      break;
    case Mode::kSplitmux:
      p->source = gst_element_factory_make ("splitmuxsrc", nullptr);
      if (p->source)
        g_object_set (p->source, "location", what.c_str (), nullptr);
      p->demuxer = p->source;
      break;
    case Mode::kBare:
      p->source = gst_element_factory_make ("filesrc", nullptr);
      p->demuxer = gst_element_factory_make ("matroskademux", nullptr);
      if (p->source)
        g_object_set (p->source, "location", what.c_str (), nullptr);
      break;
  }
  if (!p->source || !p->demuxer)
    vt::fail (vt::kFailed, "missing element (is GST_PLUGIN_PATH set?)");
  gst_bin_add (GST_BIN (p->pipeline), p->source);
  if (p->demuxer != p->source) {
    gst_bin_add (GST_BIN (p->pipeline), p->demuxer);
    gst_element_link (p->source, p->demuxer);
  }
  g_signal_connect (p->demuxer, "pad-added", G_CALLBACK (on_pad_added), p);
  g_signal_connect (p->demuxer, "no-more-pads", G_CALLBACK (on_no_more_pads), p);
  return p;
}

void
player_free (Player *p)
{
  std::string why;
  // Stopping comes first because the probes and signal handlers use the player and its logs from
  // streaming threads. The pads have references of their own, so they outlive the pipeline until
  // released below; the sinks belong to the pipeline.
  if (!vt::set_state_within (p->pipeline, GST_STATE_NULL, 10 * G_TIME_SPAN_SECOND,
          &why))
    g_printerr ("could not stop the pipeline: %s\n", why.c_str ());
  gst_object_unref (p->pipeline);
  for (SinkLog *l : p->sinks) {
    gst_object_unref (l->pad);
    gst_object_unref (l->input);
    delete l;
  }
  g_mutex_clear (&p->lock);
  g_cond_clear (&p->cond);
  delete p;
}

// Returns 0 on timeout and GST_MESSAGE_ERROR on an error, even if the caller did not ask for
// errors, so callers must compare the result with the type they want.
GstMessageType
wait_bus (Player *p, GstMessageType types, GstClockTime timeout)
{
  vt::Ref<GstBus> bus = vt::Ref<GstBus>::adopt (gst_element_get_bus (p->pipeline));
  gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / GST_USECOND);
  vt::Ref<GstMessage> msg = vt::wait_bus (bus.get (),
      (GstMessageType) (types | GST_MESSAGE_ERROR), deadline);

  if (!msg) {
    g_printerr ("timed out waiting on the bus\n");
    return (GstMessageType) 0;
  }
  if (GST_MESSAGE_TYPE (msg.get ()) == GST_MESSAGE_ERROR) {
    GError *err = nullptr;
    gchar *debug = nullptr;
    gst_message_parse_error (msg.get (), &err, &debug);
    g_printerr ("error from %s: %s (%s)\n", GST_MESSAGE_SRC_NAME (msg.get ()),
        err->message, debug ? debug : "");
    g_error_free (err);
    g_free (debug);
  }
  return GST_MESSAGE_TYPE (msg.get ());
}

bool
set_state_wait (Player *p, GstState state, GstClockTime timeout)
{
  std::string why;
  if (vt::set_state_within (p->pipeline, state, (gint64) (timeout / GST_USECOND),
          &why))
    return true;
  g_printerr ("no %s: %s\n", gst_element_state_get_name (state), why.c_str ());
  return false;
}

// State change, pad announcement and the wait for each sink share one deadline. The sinks are
// checked one by one because they are added from the source's thread, possibly after the
// pipeline's own state was settled.
bool
preroll (Player *p, GstClockTime timeout)
{
  gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / 1000);
  bool ok = set_state_wait (p, GST_STATE_PAUSED, timeout);
  std::vector<GstElement *> sinks;

  g_mutex_lock (&p->lock);
  // Recorded buffers signal the same condition, so a wakeup alone does not mean that the pads are
  // complete.
  while (ok && !p->no_more_pads)
    if (!g_cond_wait_until (&p->cond, &p->lock, deadline))
      ok = false;
  // References let the sinks be waited for after the unlock. Waiting with the lock held could
  // block for good, as on_buffer needs it to let a recorded buffer through to the sink.
  for (SinkLog *l : p->sinks)
    sinks.push_back (GST_ELEMENT (gst_object_ref (l->sink)));
  g_mutex_unlock (&p->lock);
  if (!ok)
    g_printerr ("timed out waiting for the source's pads\n");

  for (GstElement *sink : sinks) {
    // A negative remainder cast to the unsigned GstClockTime would become a huge wait, so it is
    // cut to 0. After a failure the loop goes on only to drop the references.
    gint64 left = deadline - g_get_monotonic_time ();
    if (ok && gst_element_get_state (sink, nullptr, nullptr,
            left > 0 ? (GstClockTime) left * 1000 : 0) != GST_STATE_CHANGE_SUCCESS) {
      g_printerr ("a sink did not preroll\n");
      ok = false;
    }
    gst_object_unref (sink);
  }
  return ok && !sinks.empty ();
}

bool
play_to_eos (Player *p, GstClockTime timeout)
{
  // An asynchronous start is accepted here; if it fails later, the bus error makes the result
  // false.
  if (gst_element_set_state (p->pipeline, GST_STATE_PLAYING) ==
      GST_STATE_CHANGE_FAILURE)
    return false;
  return wait_bus (p, GST_MESSAGE_EOS, timeout) == GST_MESSAGE_EOS;
}

// Sums all video sinks since they were created, so a reused pipeline keeps counting up. A sink
// counts as video only once its caps event has passed.
guint64
video_buffers (Player *p)
{
  guint64 n = 0;

  g_mutex_lock (&p->lock);
  for (SinkLog *l : p->sinks)
    if (l->video)
      n += __atomic_load_n (&l->buffers, __ATOMIC_RELAXED);
  g_mutex_unlock (&p->lock);
  return n;
}

// The caller must hold the player's lock. Returns the first video sink in pad order, or null
// before any video caps have arrived.
SinkLog *
video_log_unlocked (Player *p)
{
  for (SinkLog *l : p->sinks)
    if (l->video)
      return l;
  return nullptr;
}

std::string
source_of (Mode mode, const std::string &recording,
    const std::vector<std::string> &files)
{
  switch (mode) {
    case Mode::kVantrel:
      return recording;
    case Mode::kSplitmux:
      return blocks_dir (recording) + "/*.mkv";
    case Mode::kBare:
      break;
  }
  // Needs at least one file, which cmd_many checks before calling. A bare chain plays just this
  // one, so a whole recording needs either a joined file or a player per block.
  return files[0];
}

// 10 blocks get 60.3 s and 10000 get 360 s. The allowance grows by 30 ms a block whatever the
// block's duration, so it does not follow real-time playback.
GstClockTime
play_timeout (size_t n_blocks)
{
  return 60 * GST_SECOND + n_blocks * 30 * GST_MSECOND;
}
