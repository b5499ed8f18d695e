#include "trick.h"

#include <mutex>
#include <vector>

/* The element between a stream and its payloader (see trick.h).
 * Its chain function and the serialized events run on the stream's
 * thread; a flush comes from the thread that seeks, while the stream's
 * thread is out of the chain.  What it holds is under lock. */

G_BEGIN_DECLS
#define VT_TYPE_REVERSE_KEYS (vt_reverse_keys_get_type ())
G_DECLARE_FINAL_TYPE (VtReverseKeys, vt_reverse_keys, VT, REVERSE_KEYS, GstElement)
G_END_DECLS

namespace {

struct Held {
  std::mutex lock;
  GstSegment segment;
  /* running time at which the buffer sent before it starts */
  guint64 next_rt = GST_CLOCK_TIME_NONE;
  std::vector<GstBuffer *> chunk;   /* the chunk so far, in forward order */

  /* Under lock. */
  void drop ()
  {
    for (GstBuffer *b : chunk)
      gst_buffer_unref (b);
    chunk.clear ();
  }
  ~Held () { drop (); }
};

}  // namespace

struct _VtReverseKeys {
  GstElement parent;
  GstPad *sink, *src;
  Held *h;
};
G_DEFINE_TYPE (VtReverseKeys, vt_reverse_keys, GST_TYPE_ELEMENT)

static GstStaticPadTemplate sink_template = GST_STATIC_PAD_TEMPLATE ("sink",
    GST_PAD_SINK, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);
static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

/* The held chunk out, last first, each key frame lasting until the one
 * sent before it starts: the first of a play until its segment's stop,
 * as does one whose predecessor lies beyond it. */
static GstFlowReturn
send_chunk (VtReverseKeys *self)
{
  Held *h = self->h;
  std::vector<GstBuffer *> out;
  GstSegment segment;
  guint64 next_rt;
  {
    std::lock_guard<std::mutex> g (h->lock);
    out.swap (h->chunk);
    segment = h->segment;
    next_rt = h->next_rt;
  }
  GstFlowReturn ret = GST_FLOW_OK;
  for (auto it = out.rbegin (); it != out.rend (); ++it) {
    GstBuffer *b = *it;
    if (ret != GST_FLOW_OK) {
      gst_buffer_unref (b);
      continue;
    }
    const GstClockTime pts = GST_BUFFER_PTS (b);
    guint64 end = GST_CLOCK_TIME_IS_VALID (next_rt) ?
        gst_segment_position_from_running_time (&segment, GST_FORMAT_TIME, next_rt) :
        GST_CLOCK_TIME_NONE;
    if (!GST_CLOCK_TIME_IS_VALID (end) ||
        (GST_CLOCK_TIME_IS_VALID (segment.stop) && end > segment.stop))
      end = segment.stop;
    if (GST_CLOCK_TIME_IS_VALID (end) && end > pts) {
      b = gst_buffer_make_writable (b);
      GST_BUFFER_DURATION (b) = end - pts;
    }
    next_rt = gst_segment_to_running_time (&segment, GST_FORMAT_TIME, pts);
    ret = gst_pad_push (self->src, b);
  }
  std::lock_guard<std::mutex> g (h->lock);
  h->next_rt = next_rt;
  return ret;
}

/* Whether a buffer's timestamp lies outside the segment, where it has no
 * running time. */
static bool
outside (Held *h, GstBuffer *b)
{
  if (!GST_BUFFER_PTS_IS_VALID (b))
    return false;
  std::lock_guard<std::mutex> g (h->lock);
  return h->segment.format == GST_FORMAT_TIME &&
      !GST_CLOCK_TIME_IS_VALID (gst_segment_to_running_time (&h->segment,
          GST_FORMAT_TIME, GST_BUFFER_PTS (b)));
}

static GstFlowReturn
vt_reverse_keys_chain (GstPad *, GstObject *parent, GstBuffer *b)
{
  auto *self = VT_REVERSE_KEYS (parent);
  Held *h = self->h;
  bool backwards, new_chunk;
  {
    std::lock_guard<std::mutex> g (h->lock);
    backwards = h->segment.format == GST_FORMAT_TIME && h->segment.rate < 0;
    new_chunk = !h->chunk.empty () && (GST_BUFFER_IS_DISCONT (b) ||
        GST_BUFFER_PTS (b) < GST_BUFFER_PTS (h->chunk.back ()));
  }
  /* Outside the segment: a payloader stamps it with its base RTP time,
   * back before what it sent, and a sink would clip it. */
  if (outside (h, b)) {
    gst_buffer_unref (b);
    return GST_FLOW_OK;
  }
  if (!backwards)
    return gst_pad_push (self->src, b);
  /* a frame that needs the ones before it cannot be sent backwards */
  if (GST_BUFFER_FLAG_IS_SET (b, GST_BUFFER_FLAG_DELTA_UNIT) ||
      !GST_BUFFER_PTS_IS_VALID (b)) {
    gst_buffer_unref (b);
    return GST_FLOW_OK;
  }
  /* a new chunk starts earlier than the one held */
  GstFlowReturn ret = new_chunk ? send_chunk (self) : GST_FLOW_OK;
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref (b);
    return ret;
  }
  std::lock_guard<std::mutex> g (h->lock);
  h->chunk.push_back (b);
  return GST_FLOW_OK;
}

static gboolean
vt_reverse_keys_event (GstPad *pad, GstObject *parent, GstEvent *e)
{
  auto *self = VT_REVERSE_KEYS (parent);
  Held *h = self->h;
  switch (GST_EVENT_TYPE (e)) {
    case GST_EVENT_FLUSH_STOP: {
      std::lock_guard<std::mutex> g (h->lock);
      h->drop ();
      h->next_rt = GST_CLOCK_TIME_NONE;
      gst_segment_init (&h->segment, GST_FORMAT_UNDEFINED);
      break;
    }
    case GST_EVENT_SEGMENT: {
      /* what is held belongs to the segment before; each block has a
       * segment of its own, and backwards running time goes on from one
       * to the next */
      send_chunk (self);
      std::lock_guard<std::mutex> g (h->lock);
      gst_event_copy_segment (e, &h->segment);
      if (h->segment.rate > 0)
        h->next_rt = GST_CLOCK_TIME_NONE;
      break;
    }
    default:
      /* what is held goes before anything that follows it in order */
      if (GST_EVENT_IS_SERIALIZED (e) && GST_EVENT_TYPE (e) != GST_EVENT_FLUSH_STOP)
        send_chunk (self);
      break;
  }
  return gst_pad_event_default (pad, parent, e);
}

static void
vt_reverse_keys_finalize (GObject *obj)
{
  delete VT_REVERSE_KEYS (obj)->h;
  G_OBJECT_CLASS (vt_reverse_keys_parent_class)->finalize (obj);
}

static void
vt_reverse_keys_init (VtReverseKeys *self)
{
  self->h = new Held;
  gst_segment_init (&self->h->segment, GST_FORMAT_UNDEFINED);
  self->sink = gst_pad_new_from_static_template (&sink_template, "sink");
  gst_pad_set_chain_function (self->sink, vt_reverse_keys_chain);
  gst_pad_set_event_function (self->sink, vt_reverse_keys_event);
  GST_PAD_SET_PROXY_CAPS (self->sink);
  GST_PAD_SET_PROXY_ALLOCATION (self->sink);
  GST_PAD_SET_PROXY_SCHEDULING (self->sink);
  gst_element_add_pad (GST_ELEMENT (self), self->sink);
  self->src = gst_pad_new_from_static_template (&src_template, "src");
  GST_PAD_SET_PROXY_CAPS (self->src);
  GST_PAD_SET_PROXY_ALLOCATION (self->src);
  GST_PAD_SET_PROXY_SCHEDULING (self->src);
  gst_element_add_pad (GST_ELEMENT (self), self->src);
}

static void
vt_reverse_keys_class_init (VtReverseKeysClass *klass)
{
  G_OBJECT_CLASS (klass)->finalize = vt_reverse_keys_finalize;
  GstElementClass *ec = GST_ELEMENT_CLASS (klass);
  gst_element_class_add_static_pad_template (ec, &sink_template);
  gst_element_class_add_static_pad_template (ec, &src_template);
  gst_element_class_set_static_metadata (ec, "Backwards key frames", "Filter/Video",
      "Backwards: each chunk last first, key frames only",
      "vantrel");
}

namespace serve {

namespace {

/* Above this rate forwards only key frames are sent. */
constexpr double kAllFramesUpTo = 2.0;

}  // namespace

GstSeekFlags trick_flags (double rate, GstSeekFlags flags)
{
  if (rate < 0 || rate > kAllFramesUpTo)
    return (GstSeekFlags) (flags | GST_SEEK_FLAG_TRICKMODE |
        GST_SEEK_FLAG_TRICKMODE_KEY_UNITS);
  return (GstSeekFlags) (flags & ~(GST_SEEK_FLAG_TRICKMODE |
      GST_SEEK_FLAG_TRICKMODE_KEY_UNITS));
}

GstElement *make_trick_filter ()
{
  return GST_ELEMENT (g_object_new (VT_TYPE_REVERSE_KEYS, nullptr));
}

}  // namespace serve
