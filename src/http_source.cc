/* The source of a block on an HTTP(S) server.
 *
 * The demuxer reads a local block in pull mode: it jumps to the cues, seeks
 * with a stop, plays backwards a group of frames at a time.  In push mode
 * it can do none of the last two, so a remote block is read through a
 * random-access source too: every read at an offset continues the open
 * response when it is there (or a little ahead: read through), and asks the
 * server for "Range: bytes=OFFSET-" otherwise.  A server that answers a
 * range with the whole file cannot seek: its block is pushed from its
 * start to its end (the demuxer then refuses seeks, and the element says
 * "Server does not support seeking."), and a read anywhere but ahead of
 * the open response is an error that says so.
 *
 * Threads: the element's controller starts and stops the source (it opens
 * the block to learn its size); the demuxer's streaming thread and a
 * seeking thread read.  One mutex (Reader::mutex) guards the reader; it is
 * held while a read waits for the network, bounded by the session's I/O
 * timeout, and never while an error is posted.  A response is read only
 * in the thread that asked for it (libsoup does a message's I/O in the
 * thread that sent it): a read from another thread asks again.  unlock()
 * cancels a read in progress (flushes, state changes). */

#include "http_source.h"

#include <gst/base/gstbasesrc.h>
#include <libsoup/soup.h>

#include <algorithm>
#include <deque>
#include <mutex>

GST_DEBUG_CATEGORY_EXTERN (gst_vantrel_debug);
#define GST_CAT_DEFAULT gst_vantrel_debug

namespace vantrel {

namespace {

/* The longest a connect, a request or a read waits for the server: a
 * server gone quiet is an error after this, never a wait for ever. */
constexpr guint kIoTimeoutSeconds = 5;
/* A read this little ahead of the open response reads through to it
 * rather than asking again. */
constexpr guint64 kReadThrough = 64 * 1024;
/* The start of a block, read by the start with a bounded range: the
 * demuxer comes back to its headers after reading the cues at the end. */
constexpr guint64 kHead = 128 * 1024;
/* What was read of the block is kept up to this much: the demuxer reads
 * the same bytes again (its look for a cluster reads overlapping
 * pieces), which then need no request. */
constexpr gsize kKeep = 2 * 1024 * 1024;

/* What went wrong, posted once the reader's mutex is released. */
struct Failure {
  bool set = false;
  GQuark domain = 0;
  int code = 0;
  std::string text, debug;
};

struct Reader {
  std::mutex mutex;
  /* Fixed from init to finalize: cancelled by unlock(). */
  GCancellable *cancellable = g_cancellable_new ();
  /* With mutex. */
  std::string uri;                 /* "location" */
  SoupSession *session = nullptr;  /* from start to stop */
  SoupMessage *message = nullptr;  /* the open response */
  GInputStream *body = nullptr;
  GThread *body_thread = nullptr;  /* the thread that opened it */
  guint64 position = 0;            /* the offset of body's next byte */
  guint64 size = 0;
  bool size_known = false;
  /* The URI whose size (and ranges) the last start learnt: a start of the
   * same URI right after (the demuxer's activation starts and stops the
   * source once to ask whether it can pull) asks the server again only
   * when it reads.  Forgotten when "location" is set. */
  std::string known_uri;
  bool ranges = false;             /* the server answers ranges */
  std::string failure;             /* the last error posted, for the
                                    * controller's message */
  /* Pieces of the block read so far (offsets in GST_BUFFER_OFFSET), the
   * newest last, kKeep bytes at most; cleared with known_uri. */
  std::deque<GstBuffer *> pieces;
  gsize kept = 0;

  void forget_pieces ()
  {
    for (GstBuffer *b : pieces)
      gst_buffer_unref (b);
    pieces.clear ();
    kept = 0;
  }

  void keep (GstBuffer *buf)
  {
    gsize n = gst_buffer_get_size (buf);
    if (n == 0 || n > kKeep)
      return;
    while (kept + n > kKeep && !pieces.empty ()) {
      kept -= gst_buffer_get_size (pieces.front ());
      gst_buffer_unref (pieces.front ());
      pieces.pop_front ();
    }
    pieces.push_back (gst_buffer_ref (buf));
    kept += n;
  }

  /* [offset, offset + n) from one kept piece, or null. */
  GstBuffer *from_pieces (guint64 offset, gsize n) const
  {
    for (auto it = pieces.rbegin (); it != pieces.rend (); ++it) {
      guint64 at = GST_BUFFER_OFFSET (*it);
      gsize size = gst_buffer_get_size (*it);
      if (at <= offset && offset + n <= at + size) {
        GstBuffer *sub = gst_buffer_copy_region (*it, GST_BUFFER_COPY_MEMORY,
            offset - at, n);
        GST_BUFFER_OFFSET (sub) = offset;
        GST_BUFFER_OFFSET_END (sub) = offset + n;
        return sub;
      }
    }
    return nullptr;
  }

  ~Reader ()
  {
    close_body ();
    forget_pieces ();
    g_clear_object (&session);
    g_object_unref (cancellable);
  }

  void close_body ()
  {
    if (body)
      g_input_stream_close (body, nullptr, nullptr);
    g_clear_object (&body);
    g_clear_object (&message);
    body_thread = nullptr;
  }
};

void fail (Failure *f, GQuark domain, int code, std::string text,
    std::string debug)
{
  f->set = true;
  f->domain = domain;
  f->code = code;
  f->text = std::move (text);
  f->debug = std::move (debug);
}

}  // namespace

}  // namespace vantrel

using vantrel::Reader;
using vantrel::Failure;

struct VantrelHttpSrc {
  GstBaseSrc parent;
  Reader *reader;
};

struct VantrelHttpSrcClass {
  GstBaseSrcClass parent_class;
};

G_DEFINE_TYPE (VantrelHttpSrc, vantrel_http_src, GST_TYPE_BASE_SRC)

enum { PROP_0, PROP_LOCATION };

namespace vantrel {

bool is_http_uri (const std::string &path)
{
  return g_str_has_prefix (path.c_str (), "http://") ||
      g_str_has_prefix (path.c_str (), "https://");
}

std::string shown_uri (const std::string &path)
{
  if (path.find ("://") == std::string::npos)
    return path;
  GUri *uri = g_uri_parse (path.c_str (), (GUriFlags) (G_URI_FLAGS_ENCODED |
          G_URI_FLAGS_HAS_PASSWORD), nullptr);
  if (!uri) {
    /* Not parseable: nothing after the scheme's "//" up to an '@' is shown. */
    size_t start = path.find ("://") + 3;
    size_t at = path.find ('@', start);
    size_t slash = path.find ('/', start);
    if (at != std::string::npos && (slash == std::string::npos || at < slash))
      return path.substr (0, start) + path.substr (at + 1);
    return path;
  }
  char *text = g_uri_to_string_partial (uri, G_URI_HIDE_PASSWORD);
  std::string shown (text);
  g_free (text);
  g_uri_unref (uri);
  return shown;
}

namespace {

Reader &reader_of (GstBaseSrc *src);

void post (GstBaseSrc *src, const Failure &f)
{
  if (!f.set)
    return;
  {
    Reader &r = reader_of (src);
    std::lock_guard<std::mutex> lock (r.mutex);
    r.failure = f.text + (f.debug.empty () ? std::string () :
        " (" + f.debug + ")");
  }
  gst_element_message_full (GST_ELEMENT (src), GST_MESSAGE_ERROR, f.domain,
      f.code, g_strdup (f.text.c_str ()), g_strdup (f.debug.c_str ()),
      __FILE__, GST_FUNCTION, __LINE__);
}

/* Asks for the block from offset on (to end, inclusive, when it is not
 * -1).  With the reader's mutex. */
GstFlowReturn open_at (GstBaseSrc *src, Reader &r, guint64 offset, Failure *f,
    goffset end = -1)
{
  r.close_body ();
  std::string shown = shown_uri (r.uri);
  SoupMessage *message = soup_message_new ("GET", r.uri.c_str ());
  if (!message) {
    fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "Could not open '" + shown + "': not a valid URI", shown);
    return GST_FLOW_ERROR;
  }
  soup_message_headers_set_range (soup_message_get_request_headers (message),
      (goffset) offset, end);
  GError *error = nullptr;
  GInputStream *body = soup_session_send (r.session, message, r.cancellable,
      &error);
  if (!body) {
    bool cancelled = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
    if (!cancelled)
      fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
          "Could not open '" + shown + "' for reading: " + error->message,
          shown);
    g_error_free (error);
    g_object_unref (message);
    return cancelled ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
  }
  guint status = soup_message_get_status (message);
  std::string reason = std::to_string (status) + " " +
      (soup_message_get_reason_phrase (message) ?
       soup_message_get_reason_phrase (message) : "");
  SoupMessageHeaders *headers = soup_message_get_response_headers (message);
  GstFlowReturn ret = GST_FLOW_OK;
  if (status == SOUP_STATUS_PARTIAL_CONTENT) {
    goffset start = 0, end = 0, total = -1;
    if (!soup_message_headers_get_content_range (headers, &start, &end,
            &total) || (guint64) start != offset) {
      fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
          "Could not read '" + shown + "': the server answered another range",
          shown);
      ret = GST_FLOW_ERROR;
    } else {
      r.ranges = true;
      if (total >= 0) {
        r.size = (guint64) total;
        r.size_known = true;
      }
    }
  } else if (status == SOUP_STATUS_OK) {
    if (offset > 0) {
      r.ranges = false;
      fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_SEEK,
          "Server does not support seeking.", shown +
          ": the server answers a range with the whole file");
      ret = GST_FLOW_ERROR;
    } else {
      r.ranges = false;
      if (soup_message_headers_get_encoding (headers) ==
          SOUP_ENCODING_CONTENT_LENGTH) {
        r.size = (guint64) soup_message_headers_get_content_length (headers);
        r.size_known = true;
      }
    }
  } else if (status == SOUP_STATUS_REQUESTED_RANGE_NOT_SATISFIABLE && r.size_known &&
      offset >= r.size) {
    ret = GST_FLOW_EOS;
  } else if (status == SOUP_STATUS_NOT_FOUND || status == SOUP_STATUS_GONE) {
    fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
        "Could not find file '" + shown + "': HTTP " + reason, shown);
    ret = GST_FLOW_ERROR;
  } else {
    fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_OPEN_READ,
        "Could not open file '" + shown + "' for reading: HTTP " + reason,
        shown);
    ret = GST_FLOW_ERROR;
  }
  if (ret != GST_FLOW_OK) {
    g_input_stream_close (body, nullptr, nullptr);
    g_object_unref (body);
    g_object_unref (message);
    return ret;
  }
  GST_DEBUG_OBJECT (src, "%s from %" G_GUINT64_FORMAT ": HTTP %s", shown.c_str (),
      offset, reason.c_str ());
  r.message = message;
  r.body = body;
  r.body_thread = g_thread_self ();
  r.position = offset;
  return GST_FLOW_OK;
}

/* Reads exactly length bytes of the open response into data.  With the
 * reader's mutex. */
GstFlowReturn read_exactly (Reader &r, guint8 *data, gsize length,
    gsize *got, Failure *f)
{
  GError *error = nullptr;
  *got = 0;
  gboolean ok = g_input_stream_read_all (r.body, data, length, got,
      r.cancellable, &error);
  r.position += *got;
  if (ok)
    return GST_FLOW_OK;
  bool cancelled = g_error_matches (error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
  std::string shown = shown_uri (r.uri);
  if (!cancelled)
    fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
        "Could not read '" + shown + "': " + error->message, shown);
  g_error_free (error);
  r.close_body ();
  return cancelled ? GST_FLOW_FLUSHING : GST_FLOW_ERROR;
}

GstFlowReturn create_locked (GstBaseSrc *src, Reader &r, guint64 offset,
    guint length, GstBuffer **buffer, Failure *f)
{
  if (r.size_known && offset >= r.size)
    return GST_FLOW_EOS;
  gsize want = length;
  if (r.size_known)
    want = (gsize) std::min<guint64> (length, r.size - offset);
  if ((*buffer = r.from_pieces (offset, want)))
    return GST_FLOW_OK;
  bool here = r.body && r.body_thread == g_thread_self ();
  /* A read again over the end of the last one: its front from the pieces,
   * the rest from the open response. */
  GstBuffer *front = here && offset < r.position && offset + want > r.position ?
      r.from_pieces (offset, r.position - offset) : nullptr;
  gsize prefix = front ? gst_buffer_get_size (front) : 0;
  bool continues = front || (here && offset >= r.position &&
      (!r.ranges || offset - r.position <= kReadThrough));
  if (!continues) {
    GstFlowReturn ret = open_at (src, r, offset, f);
    if (ret != GST_FLOW_OK)
      return ret;
  }
  /* Read through to the offset. */
  while (r.position < offset) {
    guint8 scratch[16 * 1024];
    gsize n = (gsize) std::min<guint64> (sizeof scratch, offset - r.position);
    gsize got = 0;
    GstFlowReturn ret = read_exactly (r, scratch, n, &got, f);
    if (ret != GST_FLOW_OK)
      return ret;
    if (got < n) {
      r.close_body ();
      return GST_FLOW_EOS;
    }
  }
  GstBuffer *buf = gst_buffer_new_allocate (nullptr, want, nullptr);
  if (!buf) {
    if (front)
      gst_buffer_unref (front);
    return GST_FLOW_ERROR;
  }
  GstMapInfo map;
  gst_buffer_map (buf, &map, GST_MAP_WRITE);
  if (front) {
    gst_buffer_extract (front, 0, map.data, prefix);
    gst_buffer_unref (front);
  }
  gsize got = 0;
  GstFlowReturn ret = read_exactly (r, map.data + prefix, want - prefix, &got, f);
  gst_buffer_unmap (buf, &map);
  got += prefix;
  if (ret == GST_FLOW_OK && got < want) {
    if (r.size_known) {
      std::string shown = shown_uri (r.uri);
      fail (f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_READ,
          "Could not read '" + shown + "': the server closed the connection "
          "before the end of the file (" + std::to_string (offset + got) +
          " of " + std::to_string (r.size) + " bytes)", shown);
      ret = GST_FLOW_ERROR;
    } else if (got == 0) {
      ret = GST_FLOW_EOS;
    }
    r.close_body ();
  }
  if (ret != GST_FLOW_OK) {
    gst_buffer_unref (buf);
    return ret;
  }
  gst_buffer_set_size (buf, got);
  GST_BUFFER_OFFSET (buf) = offset;
  GST_BUFFER_OFFSET_END (buf) = offset + got;
  r.keep (buf);
  *buffer = buf;
  return GST_FLOW_OK;
}

/* The start's request: the head of the block (all of it from a server
 * without ranges, whose response then stays open).  With the reader's
 * mutex. */
void read_head (GstBaseSrc *src, Reader &r, Failure *f)
{
  if (open_at (src, r, 0, f, (goffset) kHead - 1) != GST_FLOW_OK || !r.ranges)
    return;
  gsize want = (gsize) (r.size_known ? std::min<guint64> (kHead, r.size) : kHead);
  GstBuffer *head = gst_buffer_new_allocate (nullptr, want, nullptr);
  GstMapInfo map;
  gst_buffer_map (head, &map, GST_MAP_WRITE);
  gsize got = 0;
  GstFlowReturn ret = read_exactly (r, map.data, want, &got, f);
  gst_buffer_unmap (head, &map);
  if (ret == GST_FLOW_OK) {
    gst_buffer_set_size (head, got);
    GST_BUFFER_OFFSET (head) = 0;
    GST_BUFFER_OFFSET_END (head) = got;
    r.keep (head);
  }
  gst_buffer_unref (head);
  /* A bounded response read to its end leaves its connection for the
   * next request. */
  r.close_body ();
}

}  // namespace

namespace {

Reader &reader_of (GstBaseSrc *src)
{
  return *reinterpret_cast<VantrelHttpSrc *> (src)->reader;
}

}  // namespace

GstElement *make_http_source ()
{
  return GST_ELEMENT (g_object_new (vantrel_http_src_get_type (), nullptr));
}

bool http_source_seekable (GstElement *source)
{
  Reader &r = reader_of (GST_BASE_SRC (source));
  std::lock_guard<std::mutex> lock (r.mutex);
  return r.ranges;
}

bool http_source_prepare (GstElement *source, std::string *why)
{
  GstBaseSrc *src = GST_BASE_SRC (source);
  Reader &r = reader_of (src);
  Failure f;
  {
    std::lock_guard<std::mutex> lock (r.mutex);
    r.failure.clear ();
    r.close_body ();
    r.forget_pieces ();
    r.size_known = false;
    r.ranges = false;
    r.known_uri.clear ();
    if (!r.session)
      r.session = soup_session_new_with_options ("timeout", kIoTimeoutSeconds,
          "user-agent", "vantrel", nullptr);
    read_head (src, r, &f);
    if (!f.set && r.size_known)
      r.known_uri = r.uri;
  }
  if (f.set)
    *why = f.text + (f.debug.empty () ? std::string () : " (" + f.debug + ")");
  else if (g_cancellable_is_cancelled (r.cancellable))
    *why = "cancelled";
  return !f.set && !g_cancellable_is_cancelled (r.cancellable);
}

void http_source_reset_cancel (GstElement *source)
{
  g_cancellable_reset (reader_of (GST_BASE_SRC (source)).cancellable);
}

void http_source_cancel (GstElement *source)
{
  g_cancellable_cancel (reader_of (GST_BASE_SRC (source)).cancellable);
}

std::string http_source_failure (GstElement *source)
{
  Reader &r = reader_of (GST_BASE_SRC (source));
  std::lock_guard<std::mutex> lock (r.mutex);
  return r.failure;
}

}  // namespace vantrel

using vantrel::reader_of;

static gboolean
vantrel_http_src_start (GstBaseSrc * src)
{
  Reader &r = reader_of (src);
  Failure f;
  /* A stop may have cancelled a read without a flush's end after it: no
   * other thread reads while the source starts. */
  g_cancellable_reset (r.cancellable);
  {
    std::lock_guard<std::mutex> lock (r.mutex);
    bool known = r.size_known && r.known_uri == r.uri;
    if (!known)
      r.failure.clear ();
    if (!r.session)
      r.session = soup_session_new_with_options ("timeout", vantrel::kIoTimeoutSeconds,
          "user-agent", "vantrel", nullptr);
    if (!known) {
      r.size_known = false;
      r.ranges = false;
      r.known_uri.clear ();
      r.forget_pieces ();
    }
    if (r.uri.empty ()) {
      vantrel::fail (&f, GST_RESOURCE_ERROR, GST_RESOURCE_ERROR_NOT_FOUND,
          "No URI to read.", std::string ());
    } else if (!known) {
      vantrel::read_head (src, r, &f);
      if (!f.set && r.size_known)
        r.known_uri = r.uri;
    }
  }
  vantrel::post (src, f);
  /* Cancelled (the element goes down): no error of its own, but no start. */
  return !f.set && !g_cancellable_is_cancelled (r.cancellable);
}

static gboolean
vantrel_http_src_stop (GstBaseSrc * src)
{
  Reader &r = reader_of (src);
  std::lock_guard<std::mutex> lock (r.mutex);
  r.close_body ();
  if (r.session)
    soup_session_abort (r.session);
  g_clear_object (&r.session);
  return TRUE;
}

static gboolean
vantrel_http_src_get_size (GstBaseSrc * src, guint64 * size)
{
  Reader &r = reader_of (src);
  std::lock_guard<std::mutex> lock (r.mutex);
  *size = r.size;
  return r.size_known;
}

/* A server that answers ranges gives a random-access (pull-mode) source;
 * one that does not is read from the start to the end, pushed, and the
 * demuxer's seeks are refused. */
static gboolean
vantrel_http_src_is_seekable (GstBaseSrc * src)
{
  Reader &r = reader_of (src);
  std::lock_guard<std::mutex> lock (r.mutex);
  return r.ranges;
}

static gboolean
vantrel_http_src_unlock (GstBaseSrc * src)
{
  g_cancellable_cancel (reader_of (src).cancellable);
  return TRUE;
}

static gboolean
vantrel_http_src_unlock_stop (GstBaseSrc * src)
{
  /* The read that was cancelled has returned: the streaming thread is
   * stopped when this is called. */
  g_cancellable_reset (reader_of (src).cancellable);
  return TRUE;
}

static GstFlowReturn
vantrel_http_src_create (GstBaseSrc * src, guint64 offset, guint length,
    GstBuffer ** buffer)
{
  Reader &r = reader_of (src);
  Failure f;
  GstFlowReturn ret;
  {
    std::lock_guard<std::mutex> lock (r.mutex);
    ret = vantrel::create_locked (src, r, offset, length, buffer, &f);
  }
  vantrel::post (src, f);
  return ret;
}

static void
vantrel_http_src_set_property (GObject * object, guint id, const GValue * value,
    GParamSpec * pspec)
{
  Reader &r = reader_of (GST_BASE_SRC (object));
  if (id != PROP_LOCATION) {
    G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
    return;
  }
  const char *uri = g_value_get_string (value);
  std::lock_guard<std::mutex> lock (r.mutex);
  r.uri = uri ? uri : "";
  /* Every load asks the server anew. */
  r.known_uri.clear ();
  r.forget_pieces ();
}

static void
vantrel_http_src_get_property (GObject * object, guint id, GValue *,
    GParamSpec * pspec)
{
  G_OBJECT_WARN_INVALID_PROPERTY_ID (object, id, pspec);
}

static void
vantrel_http_src_finalize (GObject * object)
{
  delete reinterpret_cast<VantrelHttpSrc *> (object)->reader;
  G_OBJECT_CLASS (vantrel_http_src_parent_class)->finalize (object);
}

static GstStaticPadTemplate src_template = GST_STATIC_PAD_TEMPLATE ("src",
    GST_PAD_SRC, GST_PAD_ALWAYS, GST_STATIC_CAPS_ANY);

static void
vantrel_http_src_class_init (VantrelHttpSrcClass * klass)
{
  GObjectClass *object_class = G_OBJECT_CLASS (klass);
  GstElementClass *element_class = GST_ELEMENT_CLASS (klass);
  GstBaseSrcClass *base_class = GST_BASE_SRC_CLASS (klass);

  object_class->set_property = vantrel_http_src_set_property;
  object_class->get_property = vantrel_http_src_get_property;
  object_class->finalize = vantrel_http_src_finalize;
  g_object_class_install_property (object_class, PROP_LOCATION,
      /* Write-only and never notified: a URI may carry a password, which
       * neither "gst-launch-1.0 -v" nor a pipeline graph may show. */
      g_param_spec_string ("location", "Location", "The block's http(s) URI",
          nullptr, (GParamFlags) (G_PARAM_WRITABLE | G_PARAM_EXPLICIT_NOTIFY |
              G_PARAM_STATIC_STRINGS)));
  gst_element_class_add_static_pad_template (element_class, &src_template);
  gst_element_class_set_static_metadata (element_class, "vantrel HTTP block source",
      "Source/Network", "Reads a recording's block over HTTP(S) by ranges",
      "vantrel");
  base_class->start = vantrel_http_src_start;
  base_class->stop = vantrel_http_src_stop;
  base_class->get_size = vantrel_http_src_get_size;
  base_class->is_seekable = vantrel_http_src_is_seekable;
  base_class->unlock = vantrel_http_src_unlock;
  base_class->unlock_stop = vantrel_http_src_unlock_stop;
  base_class->create = vantrel_http_src_create;
}

static void
vantrel_http_src_init (VantrelHttpSrc * self)
{
  self->reader = new Reader ();
  gst_base_src_set_format (GST_BASE_SRC (self), GST_FORMAT_BYTES);
}
