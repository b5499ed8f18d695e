#include "request.h"

#include <memory>

#include "options.h"
#include "timefmt.h"
#include "payload.h"
#include "session_log.h"

namespace serve {

namespace {

struct DateTimeUnref { void operator() (GDateTime *d) const { g_date_time_unref (d); } };
using DateTimePtr = std::unique_ptr<GDateTime, DateTimeUnref>;

std::string refused (GstRTSPClient *client, const std::string &what,
    GstRTSPStatusCode code, const std::string &why = "")
{
  return "refused client=" + peer_of (client) + " " + what + ": " + status_text (code) +
      (why.empty () ? "" : " (" + why + ")");
}

/* The recording's start and length for a PLAY's range. */
struct Span {
  bool indexed = false;     /* the floor has no index: no clock ranges */
  gint64 start_ns = 0;
  gint64 length_ns = -1;
  bool follow = false;
};

/* UTC of a clock range end in ns since the epoch, or -1. */
gint64 utc_ns (const GstRTSPTime &t, const GstRTSPTime2 &t2)
{
  if (t.type != GST_RTSP_TIME_UTC)
    return -1;
  DateTimePtr day (g_date_time_new_utc ((gint) t2.year, (gint) t2.month,
      (gint) t2.day, 0, 0, 0));
  if (!day)
    return -1;
  return g_date_time_to_unix (day.get ()) * GST_SECOND + (gint64) (t.seconds * GST_SECOND);
}

/* "20270102T080100.000Z", RTSP's clock time. */
std::string format_clock (gint64 ns)
{
  DateTimePtr dt (g_date_time_new_from_unix_utc (ns / GST_SECOND));
  if (!dt)
    return "";
  vt::GStr base (g_date_time_format (dt.get (), "%Y%m%dT%H%M%S"));
  char frac[16];
  g_snprintf (frac, sizeof frac, ".%03dZ", (int) ((ns % GST_SECOND) / GST_MSECOND));
  return std::string (base.get ()) + frac;
}

std::string describe_range (const GstRTSPTimeRange *range, double rate)
{
  std::string text = "resume";
  if (range) {
    vt::GStr s (gst_rtsp_range_to_string (range));
    text = s ? s.get () : "?";
  }
  if (rate != 1.0) {
    char buf[32];
    g_snprintf (buf, sizeof buf, " rate %.3g", rate);
    text += buf;
  }
  return text;
}

/* A clock range to recording time, in place; false when an end is not a
 * time. */
bool clock_to_npt (GstRTSPTimeRange *r, gint64 start_ns)
{
  gint64 a = utc_ns (r->min, r->min2), b = utc_ns (r->max, r->max2);
  if ((r->min.type == GST_RTSP_TIME_UTC && a < 0) ||
      (r->max.type == GST_RTSP_TIME_UTC && b < 0))
    return false;
  r->unit = GST_RTSP_RANGE_NPT;
  if (a >= 0) {
    r->min.type = GST_RTSP_TIME_SECONDS;
    r->min.seconds = (gdouble) (a - start_ns) / GST_SECOND;
  }
  if (b >= 0) {
    r->max.type = GST_RTSP_TIME_SECONDS;
    r->max.seconds = (gdouble) (b - start_ns) / GST_SECOND;
  }
  return true;
}

/* Whether an npt range lies in the recording and runs the way it plays:
 * "npt=4-8" forwards, "npt=8-4" backwards (the library swaps the ends for
 * a negative rate).  A followed recording has no end yet. */
bool npt_inside (const GstRTSPTimeRange *r, double rate, const Span &span)
{
  const double len = span.length_ns >= 0 ? (double) span.length_ns / GST_SECOND : -1;
  auto outside = [&] (const GstRTSPTime &x) {
    if (x.type != GST_RTSP_TIME_SECONDS)
      return false;
    if (x.seconds < 0)
      return true;
    return len >= 0 && !span.follow && x.seconds > len + 0.0005;
  };
  const bool both = r->min.type == GST_RTSP_TIME_SECONDS &&
      r->max.type == GST_RTSP_TIME_SECONDS;
  const bool wrong_way = both && (rate > 0 ? r->max.seconds < r->min.seconds :
      r->max.seconds > r->min.seconds);
  const bool from_the_end = !span.follow && len >= 0 &&
      r->min.type == GST_RTSP_TIME_SECONDS && r->min.seconds >= len && rate > 0;
  return !(outside (r->min) || outside (r->max) || wrong_way || from_the_end);
}

}  // namespace

std::string status_text (GstRTSPStatusCode code)
{
  return std::to_string ((int) code) + " " + gst_rtsp_status_as_text (code);
}

bool element_follows ()
{
  static const bool follows = [] {
    auto f = vt::Ref<GstElementFactory>::adopt (gst_element_factory_find ("vantrel"));
    if (!f)
      return false;
    GstElement *e = gst_element_factory_create (f.get (), nullptr);
    if (!e)
      return false;
    auto owned = vt::Ref<GstElement>::adopt (GST_ELEMENT (gst_object_ref_sink (e)));
    return g_object_class_find_property (G_OBJECT_GET_CLASS (e), "follow") != nullptr;
  } ();
  return follows;
}

GstRTSPStatusCode check_stream_request (GstRTSPClient *client, const GstRTSPUrl *url,
    bool describe, bool in_session, const std::string &described, Target *out)
{
  Target t;
  if (!parse_target (url, !describe, &t)) {
    log_line (refused (client, "path=" + std::string (url->abspath ? url->abspath : ""),
        GST_RTSP_STS_BAD_REQUEST, "ids must be single path components"));
    return GST_RTSP_STS_BAD_REQUEST;
  }
  const std::string what = "recording=" + t.label ();
  /* Without the element's follow a recording still being made would be
   * served as what is stored now: refused instead. */
  if (t.follow && !element_follows ()) {
    log_line (refused (client, what, GST_RTSP_STS_NOT_IMPLEMENTED,
        "this vantrel element cannot follow a recording"));
    return GST_RTSP_STS_NOT_IMPLEMENTED;
  }
  const bool new_pipeline = describe || (!in_session && described != t.mount);
  if (new_pipeline && live_sessions () >= config.max_sessions) {
    log_line (refused (client, what, GST_RTSP_STS_SERVICE_UNAVAILABLE,
        std::to_string (config.max_sessions) + " sessions"));
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  vt::EntryPtr entry = lookup (t);
  if (!t.floor && !entry) {
    log_line (refused (client, what, GST_RTSP_STS_NOT_FOUND));
    return GST_RTSP_STS_NOT_FOUND;
  }
  if (describe) {
    std::vector<vt::Track> tracks;
    std::string why;
    if (!read_tracks (first_block_file (t, entry.get ()), &tracks, &why)) {
      log_line ("refused client=" + peer_of (client) + " " + what +
          ": first block unreadable: " + why);
      return GST_RTSP_STS_INTERNAL_SERVER_ERROR;
    }
    for (size_t i = 0; i < tracks.size (); i++)
      if (!payloader_for (tracks[i].media_type)) {
        vt::GStr caps (tracks[i].caps ? gst_caps_to_string (tracks[i].caps.get ()) :
            g_strdup ("(unknown)"));
        log_line (refused (client, what, GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE,
            "track " + std::to_string (i) + " is " + caps.get () +
            ", which has no RTP payloader"));
        return GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE;
      }
  }
  *out = t;
  return GST_RTSP_STS_OK;
}

GstRTSPStatusCode check_play (GstRTSPClient *client, const GstRTSPUrl *url,
    GstRTSPTimeRange *r, double rate, PlayRange *out)
{
  Target t;
  if (!parse_target (url, true, &t))
    return GST_RTSP_STS_BAD_REQUEST;
  Span span;
  span.follow = t.follow;
  if (!t.floor) {
    vt::EntryPtr entry = lookup (t);
    if (!entry)
      return GST_RTSP_STS_NOT_FOUND;
    span.indexed = true;
    span.start_ns = vt::recording_start_ns (entry.get ());
    span.length_ns = vt::recording_stop_ns (entry.get ()) - span.start_ns;
  }
  out->asked = describe_range (r, rate);
  if (r && r->unit == GST_RTSP_RANGE_CLOCK &&
      (!span.indexed || !clock_to_npt (r, span.start_ns)))
    return GST_RTSP_STS_INVALID_RANGE;
  if (r && r->unit != GST_RTSP_RANGE_NPT)
    return GST_RTSP_STS_INVALID_RANGE;   /* SMPTE: recordings have no frame time */
  if (r && !npt_inside (r, rate, span)) {
    out->refused_range = true;
    log_line ("refused client=" + peer_of (client) + " range " + out->asked + ": " +
        status_text (GST_RTSP_STS_INVALID_RANGE));
    return GST_RTSP_STS_INVALID_RANGE;
  }
  if (r && r->max.type == GST_RTSP_TIME_SECONDS && rate > 0)
    out->stop_ns = (gint64) (r->max.seconds * GST_SECOND);
  return GST_RTSP_STS_OK;
}

std::string clock_answer (const GstRTSPUrl *url, const gchar *asked,
    const gchar *media_npt)
{
  if (!asked || !g_str_has_prefix (asked, "clock=") || !media_npt)
    return "";
  Target t;
  if (!parse_target (url, true, &t))
    return "";
  vt::EntryPtr entry = lookup (t);
  if (!entry)
    return "";
  GstClockTime from, to;
  if (!vt::parse_npt (media_npt, &from, &to, nullptr))
    return "";
  const gint64 start_ns = vt::recording_start_ns (entry.get ());
  std::string text = "clock=";
  if (GST_CLOCK_TIME_IS_VALID (from))
    text += format_clock (start_ns + (gint64) from);
  text += "-";
  if (GST_CLOCK_TIME_IS_VALID (to))
    text += format_clock (start_ns + (gint64) to);
  return text;
}

}  // namespace serve
