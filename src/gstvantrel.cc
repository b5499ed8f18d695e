/* vantrel: plays a recording (a chain of Matroska block files found through
 * the recording index) or a single Matroska file as one continuous stream per
 * track, on stable source pads "media_%02d", with stream time counted from
 * the start of the recording.
 *
 * Inside the bin:  filesrc ! matroskademux ! multiqueue, one ghost pad per
 * track on the queue's source pad.  This file is the GObject glue: the
 * type, its properties, state changes, events, queries and the message
 * filter.  The decisions are the controller's (controller.cc, with the
 * threads and lock order), the streams' (streams.cc) and the timeline's
 * (timeline.cc). */
#include "gstvantrel.h"

#include <gst/base/gstdataqueue.h>

#include <atomic>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "controller.h"
#include "streams.h"
#include "uri.h"

GST_DEBUG_CATEGORY (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

using namespace vantrel;

enum
{
  PROP_0,
  PROP_RECORDING_ID,
  PROP_DISK_ID,
  PROP_LOCATION,
  PROP_MAX_QUEUE_TIME,
  PROP_NUM_REPLAYS,
  PROP_FOLLOW
};

#define DEFAULT_MAX_QUEUE_TIME (20 * GST_SECOND)

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("media_%02d",
    GST_PAD_SRC,
    GST_PAD_SOMETIMES,
    GST_STATIC_CAPS_ANY);

static gboolean gst_vantrel_src_event (GstPad * pad, GstObject * parent,
    GstEvent * event);
static gboolean gst_vantrel_src_query (GstPad * pad, GstObject * parent,
    GstQuery * query);

namespace {

/* Everything C++ of one element; made in _init, deleted in finalize. */
struct Element {
  explicit Element (GstElement *self);

  GstElement *self;

  /* Properties: the strings under props_mutex (unset is nullopt). */
  std::mutex props_mutex;
  std::optional<std::string> recording_id, disk_id, location;
  std::atomic<guint64> max_queue_time { DEFAULT_MAX_QUEUE_TIME };
  std::atomic<int> num_replays { 0 };
  std::atomic<bool> follow { false };

  RunBoard board;
  StreamTable streams;

  /* The controller from NULL to READY until READY to NULL.  Other threads
   * take a reference under controller_mutex and use it without the lock. */
  std::mutex controller_mutex;
  std::shared_ptr<Controller> controller;

  std::atomic<bool> async_pending { false };
  std::atomic<bool> report_overrun { false };

  std::shared_ptr<Controller> get_controller ()
  {
    std::lock_guard<std::mutex> lock (controller_mutex);
    return controller;
  }
  std::string overrun_name ()
  {
    std::lock_guard<std::mutex> lock (props_mutex);
    return recording_id ? *recording_id : location ? *location : std::string ();
  }
  void async_start ();
  void async_done ();
  bool position (GstQuery *query);
  bool seek (const std::shared_ptr<Controller> &controller, GstEvent *event)
  {
    if (!controller)
      return false;
    bool res = controller->seek (event);
    /* In location mode a seek ends the replays still outstanding (the
     * controller has ended them for itself). */
    GstSeekFlags flags;
    gst_event_parse_seek (event, nullptr, nullptr, &flags, nullptr, nullptr,
        nullptr, nullptr);
    if (!(flags & GST_SEEK_FLAG_INSTANT_RATE_CHANGE) &&
        !board.current ()->times.recording)
      num_replays.store (0);
    return res;
  }
};

Element *element_of (gpointer self)
{
  return static_cast<Element *> (GST_VANTREL (self)->priv);
}

StreamTable::Hooks stream_hooks (Element *e)
{
  StreamTable::Hooks hooks;
  hooks.src_event = gst_vantrel_src_event;
  hooks.src_query = gst_vantrel_src_query;
  hooks.end_of_file = [e] (guint64 run) {
    if (auto c = e->get_controller ())
      c->end_of_file (run);
  };
  hooks.load_failed = [e] (guint64 run, const std::string &cause) {
    if (auto c = e->get_controller ())
      c->load_failed (run, cause);
  };
  hooks.pads_done = [e] { e->async_done (); };
  return hooks;
}

Element::Element (GstElement *element)
  : self (element), streams (element, board, stream_hooks (this))
{
}

}  // namespace

#define gst_vantrel_parent_class parent_class
G_DEFINE_TYPE_WITH_CODE (GstVantrel, gst_vantrel, GST_TYPE_BIN,
    G_IMPLEMENT_INTERFACE (GST_TYPE_URI_HANDLER, gst_vantrel_uri_handler_init));

/* Like a decoding bin, the element reaches PAUSED only once the demuxer has
 * made its pads (and the application has linked them), so that a pipeline
 * going to PAUSED waits for its sinks to preroll on our streams. */
void Element::async_start ()
{
  async_pending.store (true);
  GST_BIN_CLASS (parent_class)->handle_message (GST_BIN (self),
      gst_message_new_async_start (GST_OBJECT (self)));
}

void Element::async_done ()
{
  bool expected = true;
  if (async_pending.compare_exchange_strong (expected, false))
    GST_BIN_CLASS (parent_class)->handle_message (GST_BIN (self),
        gst_message_new_async_done (GST_OBJECT (self), GST_CLOCK_TIME_NONE));
}

/* Position in recording time (the file's own time in location mode): where
 * the data that has left the element is; before any has, where the demuxer
 * is. */
bool Element::position (GstQuery *query)
{
  auto controller = get_controller ();
  if (!controller)
    return false;
  GstFormat format;
  gst_query_parse_position (query, &format, nullptr);
  std::shared_ptr<const Run> run = board.current ();
  bool recording = run->times.recording;
  if (format != GST_FORMAT_TIME) {
    if (recording)
      return false;
    return gst_element_query (controller->demuxer ().get (), query);
  }
  GstClockTime out = streams.output_position (run->times.rate < 0.0);
  if (GST_CLOCK_TIME_IS_VALID (out)) {
    gst_query_set_position (query, GST_FORMAT_TIME, (gint64) out);
    return true;
  }
  if (!gst_element_query (controller->demuxer ().get (), query))
    return false;
  gint64 position;
  gst_query_parse_position (query, &format, &position);
  if (format != GST_FORMAT_TIME || position < 0)
    return !recording;
  gst_query_set_position (query, GST_FORMAT_TIME,
      (gint64) file_to_recording ((GstClockTime) position, run->times));
  return true;
}

/* ---- Instance life and properties ------------------------------------- */

static void gst_vantrel_finalize (GObject * object);
static void gst_vantrel_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec);
static void gst_vantrel_get_property (GObject * object, guint prop_id,
    GValue * value, GParamSpec * pspec);
static GstStateChangeReturn gst_vantrel_change_state (GstElement * element,
    GstStateChange transition);
static gboolean gst_vantrel_send_event (GstElement * element, GstEvent * event);
static gboolean gst_vantrel_query (GstElement * element, GstQuery * query);
static void gst_vantrel_handle_message (GstBin * bin, GstMessage * message);

static void
gst_vantrel_class_init (GstVantrelClass * klass)
{
  GObjectClass *gobject_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBinClass *bin_class = GST_BIN_CLASS (klass);

  GST_DEBUG_CATEGORY_INIT (gst_vantrel_debug, "vantrel", 0,
      "Recording demux bin");

  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "Vantrel",
      "DemuxBin/Vantrel", "Demux Bin for Recordings",
      "Vantrel developers <dev@vantrel.invalid>");

  gobject_class->finalize = gst_vantrel_finalize;
  gobject_class->get_property = gst_vantrel_get_property;
  gobject_class->set_property = gst_vantrel_set_property;

  g_object_class_install_property (gobject_class, PROP_RECORDING_ID,
      g_param_spec_string ("recording-id", "RecordingID",
          "Recording to be demuxed", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_DISK_ID,
      g_param_spec_string ("disk-id", "DiskID", "The disk (optional)", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_MAX_QUEUE_TIME,
      g_param_spec_uint64 ("max-queue-time", "Maximum demux queue time",
          "Maximum number of seconds to demux one media before finding data "
          "of the next, if recording contains multiple medias",
          0, G_MAXUINT64, DEFAULT_MAX_QUEUE_TIME,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_CONSTRUCT |
              G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_LOCATION,
      g_param_spec_string ("location", "Location",
          "File to be demuxed(overrides the recording-id property)", NULL,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_NUM_REPLAYS,
      g_param_spec_int ("num-replays", "Number of replays",
          "Number of replays. If 0, the file will be played only once. "
          "(Used only if the location property is set)", 0, 256, 0,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));
  g_object_class_install_property (gobject_class, PROP_FOLLOW,
      g_param_spec_boolean ("follow", "Follow",
          "At the end of the last block of a recording that is still being "
          "made, wait for the next block and play on; end when the recording "
          "is stopped (read at NULL to READY)", FALSE,
          (GParamFlags) (G_PARAM_READWRITE | G_PARAM_STATIC_STRINGS)));

  bin_class->handle_message = gst_vantrel_handle_message;
  element_class->query = gst_vantrel_query;
  element_class->send_event = gst_vantrel_send_event;
  element_class->change_state = gst_vantrel_change_state;
}

static void
gst_vantrel_init (GstVantrel * self)
{
  /* The children's plugins are loaded, and their classes (and the ghost
   * and queue types the streams use) made, with the first element, as a
   * pipeline that names them loads and makes them when it is built, not in
   * the element's first NULL to READY and first preroll (about a
   * millisecond a plugin, a tenth of one a class).  Not in the class's
   * init: a registry rescan in this process registers the plugin under
   * GStreamer's plugin-loading lock, and loading another plugin there would
   * take that lock again and hang.  The class references are kept for the
   * life of the process, as the element classes themselves are. */
  static std::once_flag children_loaded;
  std::call_once (children_loaded, [] {
        for (const char *name : { "filesrc", "matroskademux", "multiqueue" }) {
          GstElementFactory *factory = gst_element_factory_find (name);
          if (!factory)
            continue;
          GstPluginFeature *loaded =
              gst_plugin_feature_load (GST_PLUGIN_FEATURE (factory));
          if (loaded) {
            GType type = gst_element_factory_get_element_type
                (GST_ELEMENT_FACTORY (loaded));
            if (type != G_TYPE_INVALID)
              g_type_class_ref (type);
            gst_object_unref (loaded);
          }
          gst_object_unref (factory);
        }
        g_type_class_ref (GST_TYPE_GHOST_PAD);
        g_type_class_ref (GST_TYPE_DATA_QUEUE);
      });
  self->priv = new Element (GST_ELEMENT (self));
}

static void
gst_vantrel_finalize (GObject * object)
{
  delete element_of (object);
  GST_VANTREL (object)->priv = nullptr;
  G_OBJECT_CLASS (parent_class)->finalize (object);
}

static std::optional<std::string>
optional_string (const GValue * value)
{
  const gchar *s = g_value_get_string (value);
  return s ? std::optional<std::string> (s) : std::nullopt;
}

static void
gst_vantrel_set_property (GObject * object, guint prop_id,
    const GValue * value, GParamSpec * pspec)
{
  Element *e = element_of (object);

  switch (prop_id) {
    case PROP_RECORDING_ID:
    case PROP_DISK_ID:
    case PROP_LOCATION:{
      std::optional<std::string> s = optional_string (value);
      if (prop_id == PROP_LOCATION)
        if (auto c = e->get_controller ())
          c->set_location (s ? *s : std::string ());
      std::lock_guard<std::mutex> lock (e->props_mutex);
      (prop_id == PROP_RECORDING_ID ? e->recording_id :
          prop_id == PROP_DISK_ID ? e->disk_id : e->location) = std::move (s);
      break;
    }
    case PROP_MAX_QUEUE_TIME:
      e->max_queue_time.store (g_value_get_uint64 (value));
      break;
    case PROP_NUM_REPLAYS:
      e->num_replays.store (g_value_get_int (value));
      if (auto c = e->get_controller ())
        c->set_replays (g_value_get_int (value));
      break;
    case PROP_FOLLOW:
      e->follow.store (g_value_get_boolean (value));
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

static void
gst_vantrel_get_property (GObject * object, guint prop_id, GValue * value,
    GParamSpec * pspec)
{
  Element *e = element_of (object);

  switch (prop_id) {
    case PROP_RECORDING_ID:
    case PROP_DISK_ID:
    case PROP_LOCATION:{
      std::lock_guard<std::mutex> lock (e->props_mutex);
      const std::optional<std::string> &s = prop_id == PROP_RECORDING_ID ?
          e->recording_id : prop_id == PROP_DISK_ID ? e->disk_id : e->location;
      g_value_set_string (value, s ? s->c_str () : NULL);
      break;
    }
    case PROP_MAX_QUEUE_TIME:
      g_value_set_uint64 (value, e->max_queue_time.load ());
      break;
    case PROP_NUM_REPLAYS:
      g_value_set_int (value, e->num_replays.load ());
      break;
    case PROP_FOLLOW:
      g_value_set_boolean (value, e->follow.load ());
      break;
    default:
      G_OBJECT_WARN_INVALID_PROPERTY_ID (object, prop_id, pspec);
      break;
  }
}

/* ---- State changes ---------------------------------------------------- */

static bool
build (Element * e)
{
  Settings settings;
  {
    std::lock_guard<std::mutex> lock (e->props_mutex);
    if (e->location)
      settings.location = *e->location;
    else if (e->recording_id)
      settings.recording_id = *e->recording_id;
    if (e->disk_id)
      settings.disk_id = *e->disk_id;
  }
  settings.max_queue_time = e->max_queue_time.load ();
  settings.follow = e->follow.load ();
  settings.num_replays = e->num_replays.load ();

  std::unique_ptr<Controller> controller = Controller::build (e->self,
      e->streams, e->board, std::move (settings));
  if (!controller)
    return false;
  GstElement *multiqueue = controller->multiqueue ().get ();
  g_signal_connect (multiqueue, "overrun",
      G_CALLBACK (+[] (GstElement *, gpointer data) {
        Element *e = static_cast<Element *> (data);
        if (!e->report_overrun.load () || e->streams.ending.load ())
          return;
        guint64 max_time = 0;
        bool full = e->streams.overrun (&max_time);
        if (full) {
          std::string name = take_string (valid_utf8 (e->overrun_name ()));
          GST_ELEMENT_ERROR (e->self, RESOURCE, NO_SPACE_LEFT,
              ("Queue overrun for recording '%s'.", name.c_str ()),
              ("a queue holds %" GST_TIME_FORMAT " of data while another "
                  "stream waits", GST_TIME_ARGS (max_time)));
        }
      }), e);
  GstElement *demuxer = controller->demuxer ().get ();
  g_signal_connect (demuxer, "pad-added", G_CALLBACK (+[] (GstElement *,
              GstPad * pad, gpointer data) {
        static_cast<Element *> (data)->streams.pad_added (pad);
      }), e);
  g_signal_connect (demuxer, "pad-removed", G_CALLBACK (+[] (GstElement *,
              GstPad * pad, gpointer data) {
        static_cast<Element *> (data)->streams.pad_removed (pad);
      }), e);
  g_signal_connect (demuxer, "no-more-pads", G_CALLBACK (+[] (GstElement *,
              gpointer data) {
        static_cast<Element *> (data)->streams.no_more_pads ();
      }), e);

  if (!controller->launch ()) {
    controller->teardown ();
    return false;
  }
  std::lock_guard<std::mutex> lock (e->controller_mutex);
  e->controller = std::move (controller);
  return true;
}

static void
teardown (Element * e)
{
  std::shared_ptr<Controller> controller;
  {
    std::lock_guard<std::mutex> lock (e->controller_mutex);
    controller.swap (e->controller);
  }
  if (controller)
    controller->teardown ();
  e->streams.clear ();
}

static GstStateChangeReturn
gst_vantrel_change_state (GstElement * element, GstStateChange transition)
{
  Element *e = element_of (element);
  GstStateChangeReturn ret;

  GST_DEBUG_OBJECT (element, "%s", gst_state_change_get_name (transition));

  switch (transition) {
    case GST_STATE_CHANGE_NULL_TO_READY:
      if (!e->get_controller () && !build (e))
        return GST_STATE_CHANGE_FAILURE;
      break;
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      e->streams.set_stopping (false);
      e->report_overrun.store (true);
      e->async_start ();
      break;
    case GST_STATE_CHANGE_PAUSED_TO_PLAYING:
      e->report_overrun.store (false);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      e->report_overrun.store (false);
      e->async_done ();
      /* Sinks that stay PAUSED (the element alone goes down) would keep
       * the streaming threads in their preroll waits, and the pads could
       * not stop. */
      e->streams.flush_downstream (true);
      e->streams.set_stopping (true);
      break;
    default:
      break;
  }

  /* The multiqueue follows the bin; the file source and
   * the demuxer are the controller's, after them on the way up (so that
   * the queues take data) and on the way down (so that a demuxer blocked
   * in a full queue is released first). */
  ret = GST_ELEMENT_CLASS (parent_class)->change_state (element, transition);

  switch (transition) {
    case GST_STATE_CHANGE_READY_TO_PAUSED:
      if (ret == GST_STATE_CHANGE_FAILURE) {
        e->async_done ();
        break;
      }
      if (auto c = e->get_controller ()) {
        if (!c->start ()) {
          e->async_done ();
          return GST_STATE_CHANGE_FAILURE;
        }
      } else {
        e->async_done ();
        break;
      }
      if (ret == GST_STATE_CHANGE_NO_PREROLL) {
        e->async_done ();
        break;
      }
      /* Always ASYNC, as a decoding bin does: the bin commits PAUSED when it
       * handles the element's ASYNC_DONE.  That may be on its way in the
       * demuxer's thread already (no-more-pads has come, the bin has not
       * handled it yet): SUCCESS here would commit PAUSED first, the bin
       * would then find nothing pending and drop the ASYNC_DONE, and the
       * pipeline would wait for it for ever.  An ASYNC_DONE handled before
       * this return has committed the state already, and ASYNC then changes
       * nothing. */
      ret = GST_STATE_CHANGE_ASYNC;
      break;
    case GST_STATE_CHANGE_PLAYING_TO_PAUSED:
      e->report_overrun.store (true);
      break;
    case GST_STATE_CHANGE_PAUSED_TO_READY:
      if (auto c = e->get_controller ())
        c->halt ();
      e->streams.flush_downstream (false);
      break;
    case GST_STATE_CHANGE_READY_TO_NULL:
      teardown (e);
      break;
    default:
      break;
  }
  return ret;
}

/* ---- Playback end and errors ------------------------------------------ */

static void
gst_vantrel_handle_message (GstBin * bin, GstMessage * message)
{
  Element *e = element_of (bin);

  if (GST_MESSAGE_TYPE (message) == GST_MESSAGE_ERROR) {
    auto controller = e->get_controller ();
    GstObject *src = GST_MESSAGE_SRC (message);
    GError *err = NULL;
    gchar *debug = NULL;
    bool drop = false;

    gst_message_parse_error (message, &err, &debug);
    if (controller && (src == GST_OBJECT_CAST (controller->demuxer ().get ())
            || controller->is_source (src))) {
      /* A file the demuxer cannot read (damaged, cut short, a read error
       * of the disk) is a failed load like a missing one: the element's
       * error naming the block, then the end of every stream. */
      std::string cause = std::string (err->message) +
          (debug ? std::string (" (") + debug + ")" : std::string ());
      controller->load_failed (e->board.current ()->id, cause);
      e->streams.wake ();
      drop = true;
    }
    g_error_free (err);
    g_free (debug);
    if (drop) {
      GST_DEBUG_OBJECT (bin, "dropping child error %" GST_PTR_FORMAT, message);
      gst_message_unref (message);
      return;
    }
    /* An error that reaches the application ends the wait for pads. */
    GST_BIN_CLASS (parent_class)->handle_message (bin, message);
    e->async_done ();
    return;
  }
  GST_BIN_CLASS (parent_class)->handle_message (bin, message);
}

/* ---- Events and queries ----------------------------------------------- */

static gboolean
gst_vantrel_send_event (GstElement * element, GstEvent * event)
{
  Element *e = element_of (element);
  gboolean res = TRUE;
  auto controller = e->get_controller ();

  switch (GST_EVENT_TYPE (event)) {
    case GST_EVENT_SEEK:
      res = e->seek (controller, event);
      break;
    case GST_EVENT_EOS:
      /* An application's end (gst-launch-1.0 -e): playback ends as when the
       * recording is stopped. */
      if (controller)
        controller->stop ("end-of-stream event");
      break;
    case GST_EVENT_INSTANT_RATE_SYNC_TIME:
      /* The pipeline times an instant rate change through its sources:
       * the demuxer that made the change passes it on to the sinks. */
      if (controller)
        res = controller->pass_to_demuxer (gst_event_ref (event));
      break;
    default:
      break;
  }
  gst_event_unref (event);
  return res;
}

static gboolean
gst_vantrel_src_event (GstPad * pad, GstObject * parent, GstEvent * event)
{
  gboolean res = TRUE;

  (void) pad;
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK && parent) {
    Element *e = element_of (parent);
    res = e->seek (e->get_controller (), event);
  } else if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK) {
    res = FALSE;
  }
  gst_event_unref (event);
  return res;
}

/* Queries from downstream on the ghost pads.  A block file's own duration
 * means nothing to a player's seek bar in recording mode: duration and
 * seeking are answered for the whole recording, position in recording
 * time.  Everything else, and every query in location mode but position,
 * takes the default path to the demuxer. */
static gboolean
gst_vantrel_src_query (GstPad * pad, GstObject * parent, GstQuery * query)
{
  if (parent) {
    Element *e = element_of (parent);
    std::shared_ptr<const Run> run = e->board.current ();
    GstClockTime length = run->recording_length;
    GstFormat format;

    switch (GST_QUERY_TYPE (query)) {
      case GST_QUERY_DURATION:
        gst_query_parse_duration (query, &format, NULL);
        if (format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (length)) {
          gst_query_set_duration (query, GST_FORMAT_TIME, (gint64) length);
          return TRUE;
        }
        break;
      case GST_QUERY_SEEKING:
        gst_query_parse_seeking (query, &format, NULL, NULL, NULL);
        if (format == GST_FORMAT_TIME && GST_CLOCK_TIME_IS_VALID (length)) {
          gst_query_set_seeking (query, GST_FORMAT_TIME, TRUE, 0,
              (gint64) length);
          return TRUE;
        }
        break;
      case GST_QUERY_POSITION:
        gst_query_parse_position (query, &format, NULL);
        if (format == GST_FORMAT_TIME)
          return e->position (query);
        break;
      default:
        break;
    }
  }
  return gst_pad_query_default (pad, parent, query);
}

static gboolean
gst_vantrel_query (GstElement * element, GstQuery * query)
{
  if (GST_QUERY_TYPE (query) != GST_QUERY_POSITION)
    return FALSE;
  return element_of (element)->position (query);
}

/* ---- Plugin entry ----------------------------------------------------- */

static gboolean
plugin_init (GstPlugin * plugin)
{
  return gst_element_register (plugin, "vantrel", GST_RANK_NONE,
      GST_TYPE_VANTREL);
}

#define PACKAGE "gst-plugins-vantrel"

GST_PLUGIN_DEFINE (GST_VERSION_MAJOR, GST_VERSION_MINOR, vantrel, "Vantrel",
    plugin_init, VANTREL_VERSION, "Proprietary", "Vantrel",
    "https://vantrel.invalid/")
