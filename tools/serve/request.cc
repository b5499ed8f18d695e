#include "request.h"

#include <algorithm>
#include <cmath>
#include <memory>

#include "admission.h"
#include "auth.h"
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

std::string seconds_text (double s)
{
  char buf[32];
  g_snprintf (buf, sizeof buf, "%.3f", s);
  /* "6.000" as "6", "4.500" as "4.5" */
  std::string t = buf;
  while (t.back () == '0')
    t.pop_back ();
  if (t.back () == '.')
    t.pop_back ();
  return t;
}

/* Whether an npt range lies in the recording and runs the way it plays:
 * "npt=4-8" forwards, "npt=8-4" backwards (the library swaps the ends for
 * a negative rate).  A followed recording has no end yet.  Why not in
 * *why. */
bool npt_inside (const GstRTSPTimeRange *r, double rate, const Span &span,
    std::string *why)
{
  const double len = span.length_ns >= 0 ? (double) span.length_ns / GST_SECOND : -1;
  const bool ends = len >= 0 && !span.follow;
  auto outside = [&] (const GstRTSPTime &x) {
    if (x.type != GST_RTSP_TIME_SECONDS)
      return false;
    if (x.seconds < 0 || std::isnan (x.seconds)) {
      *why = "before the recording's start";
      return true;
    }
    if (ends && x.seconds > len + 0.0005) {
      *why = "after the recording's end at " + seconds_text (len) + " s";
      return true;
    }
    return false;
  };
  if (outside (r->min) || outside (r->max))
    return false;
  const bool both = r->min.type == GST_RTSP_TIME_SECONDS &&
      r->max.type == GST_RTSP_TIME_SECONDS;
  if (both && (rate > 0 ? r->max.seconds < r->min.seconds :
          r->max.seconds > r->min.seconds)) {
    *why = rate > 0 ? "stop before start, playing forwards" :
        "stop after start, playing backwards";
    return false;
  }
  if (ends && r->min.type == GST_RTSP_TIME_SECONDS && r->min.seconds >= len && rate > 0) {
    *why = "starts at the recording's end at " + seconds_text (len) + " s";
    return false;
  }
  return true;
}

/* The range text as the tools parse it: the unit's value without a
 * ";time=" suffix. */
std::string range_value (const gchar *text)
{
  std::string v = text;
  size_t semi = v.find (';');
  if (semi != std::string::npos)
    v.erase (semi);
  while (!v.empty () && (v.back () == ' ' || v.back () == '\t'))
    v.pop_back ();
  return v;
}

}  // namespace

std::string status_text (GstRTSPStatusCode code)
{
  return std::to_string ((int) code) + " " + gst_rtsp_status_as_text (code);
}

std::string reason_phrase (GstRTSPStatusCode code, const std::string &why)
{
  std::string text = gst_rtsp_status_as_text (code);
  if (why.empty ())
    return text;
  text += " (" + why + ")";
  /* a reason phrase is one line */
  for (char &c : text)
    if (c == '\r' || c == '\n')
      c = ' ';
  return text;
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
    bool describe, bool in_session, const std::string &described, Target *out,
    std::string *why_out)
{
  Target t;
  if (!parse_target (url, !describe, &t)) {
    *why_out = "ids must be single path components";
    log_line (refused (client, "path=" + std::string (url->abspath ? url->abspath : ""),
        GST_RTSP_STS_BAD_REQUEST, *why_out));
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
    *why_out = std::to_string (config.max_sessions) + " sessions, the most";
    log_line (refused (client, what, GST_RTSP_STS_SERVICE_UNAVAILABLE, *why_out));
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  if (new_pipeline && admit (why_out) != GST_RTSP_STS_OK) {
    log_line (refused (client, what, GST_RTSP_STS_SERVICE_UNAVAILABLE, *why_out));
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  GError *raw = nullptr;
  vt::EntryPtr entry = lookup (t, &raw);
  vt::ErrorPtr failed (raw);
  if (!t.floor && !entry && failed &&
      !g_error_matches (failed.get (), CAIRN_ERROR, CAIRN_ERROR_NOT_FOUND)) {
    /* The index or the catalog cannot be read (a catalog down): not a
     * recording that does not exist. */
    *why_out = "the recording index cannot be read";
    std::string detail = failed->message;
    std::replace (detail.begin (), detail.end (), '\n', ' ');
    log_line (refused (client, what, GST_RTSP_STS_SERVICE_UNAVAILABLE, detail));
    return GST_RTSP_STS_SERVICE_UNAVAILABLE;
  }
  if (entry && !may_see (entry.get ()))
    entry.reset ();   /* a camera the user may not see: as if not there */
  if (!t.floor && !entry) {
    *why_out = t.disk.empty () ? "no such recording" : "no such recording on that disk";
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
    /* A track without a payloader is left out of the SDP; only a
     * recording with nothing to serve is refused. */
    size_t served = 0;
    std::string left_out;
    for (size_t i = 0; i < tracks.size (); i++) {
      if (payloader_for (tracks[i])) {
        served++;
        continue;
      }
      left_out += (left_out.empty () ? "" : "; ") + no_payloader_text (i, tracks[i]);
    }
    if (!served) {
      *why_out = "no track has an RTP payloader";
      log_line (refused (client, what, GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE, left_out));
      return GST_RTSP_STS_UNSUPPORTED_MEDIA_TYPE;
    }
    if (!left_out.empty ())
      log_line ("left out client=" + peer_of (client) + " " + what + ": " + left_out);
  }
  *out = t;
  return GST_RTSP_STS_OK;
}

GstRTSPStatusCode check_play (GstRTSPClient *client, const GstRTSPUrl *url,
    bool follow, const gchar *range_text, GstRTSPTimeRange *r, double rate,
    PlayRange *out)
{
  Target t;
  if (!parse_target (url, true, &t))
    return GST_RTSP_STS_BAD_REQUEST;
  Span span;
  span.follow = follow;
  vt::EntryPtr entry;
  if (!t.floor) {
    entry = lookup (t);
    if (!entry || !may_see (entry.get ())) {
      log_line (refused (client, "recording=" + t.label (), GST_RTSP_STS_NOT_FOUND));
      return GST_RTSP_STS_NOT_FOUND;
    }
    span.indexed = true;
    span.start_ns = vt::recording_start_ns (entry.get ());
    span.length_ns = vt::recording_stop_ns (entry.get ()) - span.start_ns;
  }
  out->asked = describe_range (r, rate);
  auto refuse = [&] (GstRTSPStatusCode code, const std::string &why) {
    out->refused_range = true;
    out->why = why;
    log_line ("refused client=" + peer_of (client) + " range " + out->asked + ": " +
        status_text (code) + " (" + why + ")");
    return code;
  };
  if (std::fabs (rate) > kMaxRate || std::fabs (rate) < kMinRate) {
    char text[64];
    g_snprintf (text, sizeof text, "rate %g: -64 to 64, at least 1/64", rate);
    return refuse (GST_RTSP_STS_BAD_REQUEST, text);
  }
  if (!r)
    return GST_RTSP_STS_OK;
  const std::string value = range_value (range_text ? range_text : "");
  if (r->unit == GST_RTSP_RANGE_NPT) {
    /* The library reads "npt=abc-" as 0- and "npt=-5-" as -5: the text
     * as sent is checked instead. */
    GstClockTime a, b;
    std::string why;
    if (g_str_has_prefix (value.c_str (), "npt=-"))
      return refuse (GST_RTSP_STS_INVALID_RANGE, value + ": no start");
    if (!vt::parse_npt (value.c_str (), &a, &b, &why))
      return refuse (GST_RTSP_STS_BAD_REQUEST, why);
    if (r->min.type == GST_RTSP_TIME_NOW) {
      if (!span.follow || !entry)
        return refuse (GST_RTSP_STS_INVALID_RANGE,
            value + ": the recording is not followed, it has no live edge");
      /* The live edge: where the recording ends now, less a millisecond so
       * that the seek lands in its last block (on that block's key frame
       * before it). */
      const gint64 edge = vt::recording_stop_ns (entry.get ()) - span.start_ns;
      r->min.type = GST_RTSP_TIME_SECONDS;
      r->min.seconds = std::max<gint64> (0, edge - GST_MSECOND) / (double) GST_SECOND;
    }
  }
  if (r->unit == GST_RTSP_RANGE_CLOCK &&
      (!span.indexed || !clock_to_npt (r, span.start_ns)))
    return refuse (GST_RTSP_STS_INVALID_RANGE, span.indexed ? value + ": not a UTC time" :
        "this stream has no clock time");
  if (r->unit != GST_RTSP_RANGE_NPT)   /* SMPTE: recordings have no frame time */
    return refuse (GST_RTSP_STS_INVALID_RANGE, "recordings have no SMPTE time");
  std::string why;
  if (!npt_inside (r, rate, span, &why))
    return refuse (GST_RTSP_STS_INVALID_RANGE, value + ": " + why);
  if (r->max.type == GST_RTSP_TIME_SECONDS && rate > 0)
    out->stop_ns = (gint64) (r->max.seconds * GST_SECOND);
  if (rate < 0) {
    /* The answer runs as asked, from the later end to the earlier. */
    const double from = r->min.type == GST_RTSP_TIME_SECONDS ? r->min.seconds :
        (span.length_ns >= 0 ? (double) span.length_ns / GST_SECOND : 0);
    const double to = r->max.type == GST_RTSP_TIME_SECONDS ? r->max.seconds : 0;
    out->backwards = "npt=" + seconds_text (from) + "-" + seconds_text (to);
  }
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
