/* The controller's hold on its children: their state changes (only where
 * the demuxer's streaming thread cannot be waiting downstream, see the
 * rules at the top of controller.cc), the start of a demuxer run, seeks
 * into the demuxer through its pads, and the file the source reads.  They
 * run on the controller thread. */

#include "controller.h"

#include <chrono>

#include "http_source.h"

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

namespace {

/* How long a child may take to answer an ASYNC state change. */
constexpr GstClockTime kChildStateWait = 5 * GST_SECOND;
/* How long a seek waits for a freshly started demuxer to deliver. */
constexpr std::chrono::seconds kHeldWait (5);
/* How long a seek without a flush waits for the demuxer's streaming thread
 * to let go of its stream (its data may wait in a prerolled sink). */
constexpr gint64 kBusyDemuxerWaitUs = 2 * G_USEC_PER_SEC;

bool set_child_state (GstElement *child, GstState state)
{
  GstStateChangeReturn ret = gst_element_set_state (child, state);
  if (ret == GST_STATE_CHANGE_ASYNC)
    ret = gst_element_get_state (child, nullptr, nullptr, kChildStateWait);
  return ret == GST_STATE_CHANGE_SUCCESS || ret == GST_STATE_CHANGE_NO_PREROLL;
}

}  // namespace

bool Controller::stop_children (GstState state)
{
  /* Pulled from, a source stops first: that cuts short a read the
   * demuxer's thread waits for.  Pushing (a block on a server without
   * ranges), the source's thread is the demuxer's streaming thread: the
   * demuxer stops first, which lets go of a push waiting in it. */
  bool pushed = http_source_ && source_ == http_source_.get () &&
      !http_source_seekable (source_);
  bool ok = !pushed || set_child_state (demuxer_.get (), state);
  ok = set_child_state (file_source_.get (), state) && ok;
  if (http_source_)
    ok = set_child_state (http_source_.get (), state) && ok;
  if (!pushed)
    ok = set_child_state (demuxer_.get (), state) && ok;
  return ok;
}

/* The demuxer starts first: it opens the file through the source in pull
 * mode.  Every start is a new demuxer run for the streams' probes.  A seek
 * waiting for this start is done once the demuxer has read the start of
 * the file and holds its first buffer back: its flush releases that
 * buffer, and the first data out is at the target. */
bool Controller::start_children (bool first)
{
  /* A remote block's server is asked here, where a wait for it holds no
   * lock and a halt cuts it short. */
  if (http_source_ && source_ == http_source_.get ()) {
    http_source_reset_cancel (source_);
    std::string why;
    if (streams_.interrupted () || !http_source_prepare (source_, &why)) {
      demuxer_ok_ = false;
      pending_seek_.set = false;
      if (streams_.interrupted ()) {
        GST_DEBUG_OBJECT (element_, "start of %s cut short",
            shown_uri (path_).c_str ());
        return false;
      }
      if (first)
        VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR,
            GST_RESOURCE_ERROR_OPEN_READ,
            "Could not open file '" + shown_uri (path_) + "' for reading.",
            shown_uri (path_) + ": " + why);
      else
        fail_load (path_, why);
      return false;
    }
  }
  guint64 demuxer = next_demuxer_++;
  republish ([demuxer] (Run &run) { run.demuxer = demuxer; });
  if (pending_seek_.set)
    streams_.hold_first (demuxer);
  if (!set_child_state (demuxer_.get (), GST_STATE_PAUSED) ||
      !set_child_state (source_, GST_STATE_PAUSED)) {
    demuxer_ok_ = false;
    pending_seek_.set = false;
    streams_.release_held ();
    /* A remote block says why it could not be fetched (its error went to
     * the element's message handler, which keeps it for here). */
    std::string why = http_source_ && source_ == http_source_.get () ?
        http_source_failure (source_) : std::string ();
    if (why.empty ())
      why = "the file source could not start";
    if (streams_.interrupted ()) {
      /* A halt or shutdown cut the start short: no failure of the block. */
      GST_DEBUG_OBJECT (element_, "start of %s cut short",
          shown_uri (path_).c_str ());
      return false;
    }
    if (first)
      VANTREL_POST_ERROR (element_, GST_RESOURCE_ERROR,
          GST_RESOURCE_ERROR_OPEN_READ,
          "Could not open file '" + shown_uri (path_) + "' for reading.",
          shown_uri (path_) + ": " + why);
    else
      fail_load (path_, why);
    return false;
  }
  demuxer_ok_ = true;
  if (pending_seek_.set) {
    PendingSeek s = pending_seek_;
    pending_seek_.set = false;
    if (!streams_.wait_held (demuxer, kHeldWait))
      GST_WARNING_OBJECT (element_, "the demuxer delivered nothing in time");
    guint32 quiet = gst_util_seqnum_next ();
    last_quiet_seqnum_ = quiet;
    republish ([quiet] (Run &run) { run.quiet_flush = quiet; });
    GstEvent *event = gst_event_new_seek (s.rate, GST_FORMAT_TIME,
        (GstSeekFlags) (s.flags | GST_SEEK_FLAG_FLUSH), GST_SEEK_TYPE_SET,
        s.start, GST_SEEK_TYPE_SET, s.stop);
    gst_event_set_seqnum (event, quiet);
    bool refused = !seek_demuxer (event);
    if (refused && http_source_ && source_ == http_source_.get () &&
        !http_source_seekable (source_)) {
      /* The block would play from its start instead of the target.  Its
       * demuxer stops while its streaming thread waits on the held buffer
       * (the deactivated pads let it go), not in a full queue. */
      stop_children (GST_STATE_READY);
      streams_.release_held ();
      fail_load (path_, "Server does not support seeking. (it answers "
          "ranges with the whole file)");
      return false;
    }
    streams_.release_held ();
    if (refused)
      GST_WARNING_OBJECT (element_, "the demuxer refused the seek");
  }
  return true;
}

bool Controller::seek_demuxer (GstEvent *event)
{
  PadRef chosen;
  GstIterator *it = gst_element_iterate_src_pads (demuxer_.get ());
  GValue item = G_VALUE_INIT;
  bool done = false;
  while (!done) {
    switch (gst_iterator_next (it, &item)) {
      case GST_ITERATOR_OK: {
        GstPad *pad = GST_PAD (g_value_get_object (&item));
        CapsRef caps = CapsRef::adopt (gst_pad_get_current_caps (pad));
        bool video = caps && !gst_caps_is_empty (caps.get ()) &&
            g_str_has_prefix (gst_structure_get_name
                (gst_caps_get_structure (caps.get (), 0)), "video/");
        if (!chosen || video)
          chosen = PadRef::share (pad);
        done = video;
        g_value_reset (&item);
        break;
      }
      case GST_ITERATOR_RESYNC:
        chosen.reset ();
        gst_iterator_resync (it);
        break;
      default:
        done = true;
        break;
    }
  }
  g_value_unset (&item);
  gst_iterator_free (it);
  if (!chosen) {
    GST_DEBUG_OBJECT (element_, "the demuxer has no pad to seek");
    gst_event_unref (event);
    return false;
  }
  GstSeekFlags flags = GST_SEEK_FLAG_NONE;
  if (GST_EVENT_TYPE (event) == GST_EVENT_SEEK)
    gst_event_parse_seek (event, nullptr, nullptr, &flags, nullptr, nullptr,
        nullptr, nullptr);
  if (GST_EVENT_TYPE (event) != GST_EVENT_SEEK ||
      (flags & (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_INSTANT_RATE_CHANGE)))
    return gst_pad_send_event (chosen.get (), event);
  /* Without a flush the demuxer waits for its streaming thread, which may
   * wait for ever in a full queue whose sinks are prerolled: the
   * controller takes the demuxer's stream itself first, bounded, and
   * refuses the seek when it stays busy. */
  PadRef sink = PadRef::adopt (gst_element_get_static_pad (demuxer_.get (),
          "sink"));
  gint64 deadline = g_get_monotonic_time () + kBusyDemuxerWaitUs;
  bool locked = false;
  while (sink && !(locked = GST_PAD_STREAM_TRYLOCK (sink.get ())) &&
      g_get_monotonic_time () < deadline && !streams_.interrupted ())
    g_usleep (1000);
  if (!locked) {
    GST_DEBUG_OBJECT (element_, "the demuxer stays busy: seek refused");
    gst_event_unref (event);
    return false;
  }
  bool res = gst_pad_send_event (chosen.get (), event);
  GST_PAD_STREAM_UNLOCK (sink.get ());
  return res;
}

/* A block's file is a local path, a file:// URI (read by filesrc as the
 * path it names) or an http(s):// URI (read by the range reader). */
bool Controller::point_source_at (const std::string &path, GError **error)
{
  if (!check_media_file (path, error))
    return false;
  bool remote = is_http_uri (path);
  if (remote)
    make_http_source_child ();
  wanted_ = remote ? http_source_.get () : file_source_.get ();
  std::string location = remote ? path : local_path_of (path);
  g_object_set (wanted_, "location", location.c_str (), nullptr);
  path_ = path;
  if (built_ && !link_source ()) {
    g_set_error (error, GST_CORE_ERROR, GST_CORE_ERROR_NEGOTIATION,
        "Could not link the source of '%s' to the demuxer",
        shown_uri (path).c_str ());
    return false;
  }
  return true;
}

void Controller::make_http_source_child ()
{
  if (http_source_)
    return;
  http_source_ = ElementRef::adopt (GST_ELEMENT (gst_object_ref_sink (
          make_http_source ())));
  gst_element_set_locked_state (http_source_.get (), TRUE);
  http_source_seen_.store (http_source_.get ());
  if (built_) {
    gst_bin_add (GST_BIN (element_), http_source_.get ());
    gst_element_set_state (http_source_.get (), GST_STATE_READY);
  }
}

bool Controller::link_source ()
{
  if (wanted_ == source_)
    return true;
  if (source_)
    gst_element_unlink (source_, demuxer_.get ());
  source_ = nullptr;
  if (!gst_element_link (wanted_, demuxer_.get ()))
    return false;
  source_ = wanted_;
  GST_DEBUG_OBJECT (element_, "reading through %" GST_PTR_FORMAT, source_);
  return true;
}

}  // namespace vantrel
