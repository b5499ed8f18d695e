/*
 * Turns time text into nanoseconds and nanoseconds back into text. parse_time tells a date from a
 * clock by its first five characters, gives dates to libcairn and clocks to parse_clock, which
 * parse_npt also uses for the ends of a range. to_offset then puts a parsed time on the
 * recording's own scale. Nothing is kept between calls, and the parsers write their results only
 * on success, so a caller's values survive a failed parse.
 */
#include "timefmt.h"

#include <cairn.h>

#include <cstring>

#include "gref.h"

namespace vt {

namespace {

constexpr guint64 kMaxHours = 100000;  /* about 11 years of recording */

/* Digits only, as an unsigned number; false when empty or too long. */
bool parse_digits (const char *s, size_t len, guint64 *value)
{
  // Twelve digits stay below 10^12, so v cannot wrap, and neither can hours times 3600 in
  // parse_clock, which checks the size only after multiplying.
  if (len == 0 || len > 12)
    return false;
  guint64 v = 0;
  for (size_t i = 0; i < len; i++) {
    if (!g_ascii_isdigit (s[i]))
      return false;
    v = v * 10 + static_cast<guint64> (s[i] - '0');
  }
  *value = v;
  return true;
}

/* "SECONDS[.FRACTION]", "M:SS[.FRACTION]" (when one_colon) or
 * "H:MM:SS[.FRACTION]", exact to the nanosecond (no floating point on the
 * way).  empty_fraction allows "12." (npt does). */
bool parse_clock (const char *text, size_t len, bool one_colon,
    bool empty_fraction, guint64 *out, std::string *why)
{
  // The copy ends at len, so the searches below cannot run on into the rest of an npt range.
  std::string s (text, len);
  guint64 hours = 0, minutes = 0, seconds = 0, fraction = 0;
  size_t colons = 0;
  for (char c : s)
    colons += c == ':';
  // The comma stores the reason and then returns false; the other refusals here do the same.
  if (s.empty ())
    return *why = "empty", false;
  if (colons > 2 || (colons == 1 && !one_colon))
    return *why = one_colon ? "too many ':'" : "expected H:MM:SS or seconds", false;

  size_t pos = 0;
  if (colons > 0) {
    size_t c1 = s.find (':');
    guint64 first;
    // A text such as ":30" has c1 at 0 and fails here, as parse_digits refuses an empty run.
    if (!parse_digits (s.data (), c1, &first))
      return *why = "expected digits before ':'", false;
    pos = c1 + 1;
    if (colons == 2) {
      size_t c2 = s.find (':', pos);
      hours = first;
      if (c2 - pos != 2 || !parse_digits (s.data () + pos, 2, &minutes))
        return *why = "minutes must be two digits", false;
      if (minutes > 59)
        return *why = "minutes past 59", false;
      pos = c2 + 1;
    } else {
      // With a single colon the minutes may pass 59: "90:00" is 5400 seconds.
      minutes = first;
    }
  }
  size_t dot = s.find ('.', pos);
  // In "1:02:03.5" pos is 5 and dot is 7, which leaves two characters for the seconds.
  size_t secs_len = (dot == std::string::npos ? s.size () : dot) - pos;
  if (colons > 0 && secs_len != 2)
    return *why = "seconds must be two digits after ':'", false;
  if (!parse_digits (s.data () + pos, secs_len, &seconds))
    return *why = "expected digits", false;
  // Plain seconds have no such limit, so "90.5" is accepted.
  if (colons > 0 && seconds > 59)
    return *why = "seconds past 59", false;
  if (dot != std::string::npos) {
    size_t flen = s.size () - dot - 1;
    guint64 f = 0;
    if (flen == 0 && !empty_fraction)
      return *why = "no digits after '.'", false;
    if (flen > 9)
      return *why = "more than nine decimals", false;
    if (flen > 0 && !parse_digits (s.data () + dot + 1, flen, &f))
      return *why = "expected digits after '.'", false;
    // Scales the digits to nanoseconds: "5" is one digit, so eight more factors of ten give
    // 500,000,000, while "05" gives 50,000,000.
    fraction = f;
    for (size_t i = flen; i < 9; i++)
      fraction *= 10;
  }
  guint64 total_secs = (hours * 60 + minutes) * 60 + seconds;
  if (hours > kMaxHours || minutes > kMaxHours * 60 ||
      total_secs > kMaxHours * 3600)
    return *why = "too large", false;
  *out = total_secs * GST_SECOND + fraction;
  return true;
}

/* Whether an ISO 8601 text names its zone ("Z", "+HH:MM", "-HH:MM" after
 * the time of day). */
bool has_zone (const char *text)
{
  // Searching starts after the date, whose own '-' signs would otherwise pass for a zone offset.
  const char *t = strpbrk (text, "Tt ");
  if (!t)
    return false;
  return strpbrk (t, "Zz+-") != nullptr;
}

// Four digits and a '-' decide it. No clock form contains a '-', so "1234.5" goes to parse_clock.
// The length is tested first so that the indexes stay inside the text.
bool looks_like_date (const char *text)
{
  return strlen (text) >= 5 && g_ascii_isdigit (text[0]) &&
      g_ascii_isdigit (text[1]) && g_ascii_isdigit (text[2]) &&
      g_ascii_isdigit (text[3]) && text[4] == '-';
}

}  // namespace

bool parse_time (const char *text, TimeArg *out, std::string *why)
{
  std::string reason;
  if (!text || !*text) {
    if (why)
      *why = "bad time '': empty";
    return false;
  }
  if (looks_like_date (text)) {
    std::string iso (text);
    // Caught before the 'Z' is added, so that a bare date gets a reason of its own.
    if (!strpbrk (text, "Tt ")) {
      reason = "a wall-clock time needs a time of day (YYYY-MM-DDTHH:MM:SS)";
    } else {
      if (!has_zone (text))
        iso += 'Z';  /* no zone means UTC, in every tool */
      CairnTime t;
      GError *raw = nullptr;
      if (cairn_time_parse_iso8601 (iso.c_str (), &t, &raw)) {
        out->kind = TimeArg::kWall;
        out->ns = cairn_time_to_unix_ns (&t);
        return true;
      }
      ErrorPtr err (raw);
      // Recognises the range error by the end of libcairn's message; with any other wording the
      // general reason is given.
      reason = g_str_has_suffix (err->message, "outside 1970-01-01 to 2262-04-11")
          ? "outside 1970-01-01 to 2262-04-11"
          : "not an ISO 8601 time (YYYY-MM-DDTHH:MM:SS[.frac][Z|+HH:MM])";
    }
  } else {
    guint64 ns;
    if (parse_clock (text, strlen (text), true, false, &ns, &reason)) {
      out->kind = TimeArg::kOffset;
      out->ns = static_cast<gint64> (ns);
      return true;
    }
    reason = "not a recording time (SECONDS[.frac], M:SS or H:MM:SS[.frac]) "
        "or an ISO 8601 time: " + reason;
  }
  if (why)
    *why = std::string ("bad time '") + text + "': " + reason;
  return false;
}

// An offset ignores recording_start_ns. A wall time equal to the start gives 0.
GstClockTime to_offset (const TimeArg &time, gint64 recording_start_ns)
{
  if (time.kind == TimeArg::kOffset)
    return static_cast<GstClockTime> (time.ns);
  // Must come before the subtraction, as a negative difference cast to the unsigned type would
  // look like a huge valid time.
  if (time.ns < recording_start_ns)
    return GST_CLOCK_TIME_NONE;
  return static_cast<GstClockTime> (time.ns - recording_start_ns);
}

std::string format_offset (GstClockTime t)
{
  if (!GST_CLOCK_TIME_IS_VALID (t))
    return "-:--:--.---";
  // Rounding before the split lets the carry reach every field: 59,999,500,000 ns becomes 60000 ms
  // and prints as "0:01:00.000", not with 60 seconds.
  guint64 ms = (t + GST_MSECOND / 2) / GST_MSECOND;
  char buf[64];
  g_snprintf (buf, sizeof buf, "%" G_GUINT64_FORMAT ":%02u:%02u.%03u",
      ms / 3600000, static_cast<guint> (ms / 60000 % 60),
      static_cast<guint> (ms / 1000 % 60), static_cast<guint> (ms % 1000));
  return buf;
}

std::string format_wall (gint64 unix_ns)
{
  CairnTime t = cairn_time_from_unix_ns (unix_ns);
  return take_string (cairn_time_format_iso8601 (&t));
}

bool parse_npt (const char *text, GstClockTime *start, GstClockTime *stop,
    std::string *why, bool allow_backwards)
{
  std::string reason;
  const char *s = text ? text : "";
  if (g_str_has_prefix (s, "npt="))
    s += 4;
  // The first '-' is the separator, since neither "now" nor a clock contains one.
  const char *dash = strchr (s, '-');
  GstClockTime a = GST_CLOCK_TIME_NONE, b = GST_CLOCK_TIME_NONE;
  guint64 v;

  if (!dash) {
    reason = "expected START-[STOP]";
  } else if (dash == s) {
    reason = "no start";
  } else if (size_t (dash - s) == 3 && strncmp (s, "now", 3) == 0) {
    // From here on a "now" start looks the same as no time at all, so the order check below passes
    // it over.
    a = GST_CLOCK_TIME_NONE;
  } else if (!parse_clock (s, dash - s, false, true, &v, &reason)) {
    reason = "start: " + reason;
  } else {
    a = v;
  }
  // A reason is already set when dash is null, so dash[1] is read only when there is one. Nothing
  // after the dash leaves the stop at NONE.
  if (reason.empty () && dash[1]) {
    // Unlike parse_time, this refuses "1:30" and takes "12.".
    if (!parse_clock (dash + 1, strlen (dash + 1), false, true, &v, &reason))
      reason = "stop: " + reason;
    else
      b = v;
  }
  // NONE is the largest clock value, so without the test on a, every stop would seem to lie before
  // a "now" start. Equal ends pass.
  if (reason.empty () && !allow_backwards && GST_CLOCK_TIME_IS_VALID (a) &&
      GST_CLOCK_TIME_IS_VALID (b) && b < a)
    reason = "stop before start";
  if (!reason.empty ()) {
    if (why)
      *why = std::string ("bad npt range '") + (text ? text : "") + "': " + reason;
    return false;
  }
  *start = a;
  *stop = b;
  return true;
}

}  // namespace vt
