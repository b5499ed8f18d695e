/* tools/vantrel-serve with real RTSP clients: GStreamer's rtspsrc and
 * FFmpeg, and raw RTSP requests over a TCP socket where a status code or
 * the exact request matters.  The server runs as its own process on a
 * loopback port it picks itself (--port 0), on recordings made by the
 * recorder and by ordinary encoder pipelines. */
#include "harness.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <regex>
#include <thread>

using namespace vt;

namespace {

const int kFps = 30;

/* Every wall-clock upper bound (a wait, or how long something took) is
 * stated for a plain build and scaled for the sanitizers, under which CI
 * runs the suites too. */
GstClockTime within (double seconds)
{
  return (GstClockTime) (seconds * sanitizer_factor () * GST_SECOND);
}
double at_most (double seconds)
{
  return seconds * sanitizer_factor ();
}
/* "timeout N " for a command run through the shell, scaled alike. */
std::string shell_timeout (int seconds)
{
  return "timeout " + std::to_string (seconds * sanitizer_factor ()) + " ";
}

std::string tool_path ()
{
  if (const char *s = g_getenv ("VANTREL_SERVE"))
    return s;
  const char *rec = g_getenv ("CAIRN_RECORD");
  if (!rec)
    return "";
  gchar *dir = g_path_get_dirname (rec);
  std::string p = std::string (dir) + "/vantrel-serve";
  g_free (dir);
  return p;
}

/* ------------------------------------------------------------------ */
/* The server process                                                  */

/* Where a server process runs when a test loads its CPU: one CPU. */
struct Pinned {
  int cpu = -1;    /* -1: anywhere, as usual */
};

void pin_child (gpointer data)
{
  const int cpu = *static_cast<int *> (data);
  cpu_set_t set;
  CPU_ZERO (&set);
  CPU_SET (cpu, &set);
  sched_setaffinity (0, sizeof set, &set);
}

/* Every thread of a process to the idle class (a thread's policy is its
 * own, and new threads take their maker's): CPU hogs at normal priority
 * on its CPU then leave it a sliver. */
void lowest_priority (GPid pid)
{
  std::string d = "/proc/" + std::to_string (pid) + "/task";
  DIR *dir = opendir (d.c_str ());
  if (!dir)
    return;
  while (struct dirent *e = readdir (dir))
    if (e->d_name[0] != '.') {
      sched_param none = {};
      sched_setscheduler ((pid_t) atoi (e->d_name), SCHED_IDLE, &none);
    }
  closedir (dir);
}

/* The first CPU this process may run on. */
int first_cpu ()
{
  cpu_set_t set;
  CPU_ZERO (&set);
  if (sched_getaffinity (0, sizeof set, &set) != 0)
    return 0;
  for (int i = 0; i < CPU_SETSIZE; i++)
    if (CPU_ISSET (i, &set))
      return i;
  return 0;
}

class Server {
public:
  Server (const std::string &root, const std::vector<std::string> &extra = {},
      Pinned pinned = {})
    : cpu_ (pinned.cpu)
  {
    std::string tool = tool_path ();
    std::vector<std::string> args = { tool, "--root", root, "--port", "0" };
    /* Admission by lateness is the test of its own below: elsewhere a
     * loaded (or sanitized) run whose sessions fall behind must not turn
     * the request under test into a 503. */
    bool admission = false;
    for (const auto &e : extra)
      admission = admission || e == "--max-late-ms";
    if (!admission)
      args.insert (args.end (), { "--max-late-ms", "0" });
    args.insert (args.end (), extra.begin (), extra.end ());
    std::vector<gchar *> argv;
    for (auto &a : args)
      argv.push_back ((gchar *) a.c_str ());
    argv.push_back (nullptr);
    GError *err = nullptr;
    gint out = -1;
    if (!g_spawn_async_with_pipes (nullptr, argv.data (), nullptr,
            G_SPAWN_DO_NOT_REAP_CHILD, cpu_ >= 0 ? pin_child : nullptr, &cpu_, &pid_,
            nullptr, &out,
            nullptr, &err)) {
      ADD_FAILURE () << "cannot start " << tool << ": " << err->message;
      g_error_free (err);
      return;
    }
    reader_ = std::thread ([this, out] { read_lines (out); });
    set_companion_process ((int) pid_);
    std::string line;
    if (!wait_line ([] (const std::string &l) { return l.rfind ("listening on ", 0) == 0; },
            &line, within (10))) {
      ADD_FAILURE () << "server did not start";
      return;
    }
    size_t colon = line.rfind (':');
    port_ = atoi (line.c_str () + colon + 1);
  }
  ~Server ()
  {
    set_companion_process (0);
    if (pid_ > 0) {
      kill (pid_, SIGTERM);
      int status = 0;
      for (int i = 0; i < 500 && waitpid (pid_, &status, WNOHANG) == 0; i++)
        g_usleep (10000);
      if (waitpid (pid_, &status, WNOHANG) == 0) {
        kill (pid_, SIGKILL);
        waitpid (pid_, &status, 0);
      }
      g_spawn_close_pid (pid_);
    }
    if (reader_.joinable ())
      reader_.join ();
  }
  int port () const { return port_; }
  GPid pid () const { return pid_; }
  std::string url (const std::string &path) const
  {
    return "rtsp://127.0.0.1:" + std::to_string (port_) + path;
  }
  std::vector<std::string> lines ()
  {
    std::lock_guard<std::mutex> g (lock_);
    return lines_;
  }
  /* Lines of ended sessions. */
  std::vector<std::string> sessions ()
  {
    std::vector<std::string> r;
    for (auto &l : lines ())
      if (l.rfind ("session ", 0) == 0)
        r.push_back (l);
    return r;
  }
  template <typename F>
  bool wait_line (F pred, std::string *found = nullptr, GstClockTime timeout = within (10))
  {
    return eventually ([&] {
      std::lock_guard<std::mutex> g (lock_);
      for (auto &l : lines_)
        if (pred (l)) {
          if (found)
            *found = l;
          return true;
        }
      return false;
    }, timeout);
  }
  int count_dir (const char *sub)
  {
    std::string d = "/proc/" + std::to_string (pid_) + "/" + sub;
    DIR *dir = opendir (d.c_str ());
    if (!dir)
      return -1;
    int n = 0;
    while (struct dirent *e = readdir (dir))
      if (e->d_name[0] != '.')
        n++;
    closedir (dir);
    return n;
  }

private:
  void read_lines (int fd)
  {
    std::string buf;
    char chunk[4096];
    ssize_t n;
    while ((n = read (fd, chunk, sizeof chunk)) > 0) {
      buf.append (chunk, n);
      size_t nl;
      while ((nl = buf.find ('\n')) != std::string::npos) {
        std::lock_guard<std::mutex> g (lock_);
        lines_.push_back (buf.substr (0, nl));
        buf.erase (0, nl + 1);
      }
    }
    close (fd);
  }
  int cpu_ = -1;
  GPid pid_ = 0;
  int port_ = 0;
  std::thread reader_;
  std::mutex lock_;
  std::vector<std::string> lines_;
};

/* ------------------------------------------------------------------ */
/* Raw RTSP over TCP: exact requests, status codes, interleaved RTP     */

struct Response {
  int code = 0;
  std::string reason;                           /* the status line's phrase */
  std::map<std::string, std::string> headers;   /* lower-case names */
  std::string body;
  std::string header (const std::string &name) const
  {
    auto it = headers.find (name);
    return it == headers.end () ? "" : it->second;
  }
};

struct RtpPacket {
  int channel;
  guint16 seq;
  guint32 ts;
  bool marker;
  gint64 arrival_us;
};

class RawClient {
public:
  explicit RawClient (int port, int rcvbuf = 0)
  {
    fd_ = socket (AF_INET, SOCK_STREAM, 0);
    if (rcvbuf > 0)
      setsockopt (fd_, SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ok_ = connect (fd_, (sockaddr *) &a, sizeof a) == 0;
    base_ = "rtsp://127.0.0.1:" + std::to_string (port);
  }
  ~RawClient () { if (fd_ >= 0) close (fd_); }
  bool ok () const { return ok_; }

  /* Sends a request (URL relative to the server when it starts with '/')
   * and waits for its response; interleaved packets before it are kept. */
  Response request (const std::string &method, const std::string &url,
      const std::vector<std::string> &headers = {}, GstClockTime timeout = within (10))
  {
    std::string u = url[0] == '/' ? base_ + url : url;
    std::string msg = method + " " + u + " RTSP/1.0\r\nCSeq: " +
        std::to_string (++cseq_) + "\r\n";
    if (!session_.empty ())
      msg += "Session: " + session_ + "\r\n";
    for (auto &h : headers)
      msg += h + "\r\n";
    msg += "\r\n";
    if (send (fd_, msg.data (), msg.size (), MSG_NOSIGNAL) != (ssize_t) msg.size ())
      return {};
    Response r;
    gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / 1000);
    while (!parse_response (r)) {
      if (!fill (deadline))
        return {};
    }
    std::string s = r.header ("session");
    if (!s.empty ())
      session_ = s.substr (0, s.find (';'));
    return r;
  }

  /* DESCRIBE, SETUP of every stream over TCP (channels 2k, 2k+1); the
   * stream count, or -1.  The DESCRIBE response goes to *describe. */
  int setup (const std::string &path, Response *describe = nullptr)
  {
    Response d = request ("DESCRIBE", path, { "Accept: application/sdp" });
    if (describe)
      *describe = d;
    if (d.code != 200)
      return -1;
    std::string content_base = d.header ("content-base");
    if (content_base.empty ())
      content_base = base_ + path + "/";
    if (content_base.back () != '/')
      content_base += "/";
    std::istringstream sdp (d.body);
    std::string line;
    std::vector<std::string> controls;
    bool in_media = false;
    while (std::getline (sdp, line)) {
      if (!line.empty () && line.back () == '\r')
        line.pop_back ();
      if (line.rfind ("m=", 0) == 0)
        in_media = true;
      if (in_media && line.rfind ("a=control:", 0) == 0)
        controls.push_back (line.substr (10));
    }
    for (size_t i = 0; i < controls.size (); i++) {
      Response s = request ("SETUP", content_base + controls[i],
          { "Transport: RTP/AVP/TCP;unicast;interleaved=" + std::to_string (2 * i) +
              "-" + std::to_string (2 * i + 1) });
      if (s.code != 200)
        return -1;
    }
    aggregate_ = content_base;
    return (int) controls.size ();
  }
  Response play (const std::vector<std::string> &headers = {})
  {
    return request ("PLAY", aggregate_, headers);
  }
  Response pause () { return request ("PAUSE", aggregate_); }
  Response teardown () { return request ("TEARDOWN", aggregate_); }

  /* Reads interleaved data until pred () holds, an RTCP BYE arrives on
   * every stream that sent RTP (bye_all) or the timeout passes. */
  template <typename F> bool read_until (F pred, GstClockTime timeout)
  {
    gint64 deadline = g_get_monotonic_time () + (gint64) (timeout / 1000);
    for (;;) {
      drain_packets ();
      if (pred ())
        return true;
      if (!fill (deadline))
        return false;
    }
  }
  bool read_to_bye (GstClockTime timeout)
  {
    return read_until ([this] { return bye_ > 0 && bye_ >= streams_with_rtp (); }, timeout);
  }
  std::vector<RtpPacket> packets (int channel) const
  {
    std::vector<RtpPacket> r;
    for (auto &p : packets_)
      if (p.channel == channel)
        r.push_back (p);
    return r;
  }
  /* Frames on a channel: RTP packets with the marker bit (video). */
  int frames (int channel) const
  {
    int n = 0;
    for (auto &p : packets_)
      n += p.channel == channel && p.marker;
    return n;
  }
  void clear_packets () { packets_.clear (); bye_ = 0; }
  /* Leaves without TEARDOWN: the peer sees a TCP reset. */
  void reset ()
  {
    linger l = { 1, 0 };
    setsockopt (fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    close (fd_);
    fd_ = -1;
  }

private:
  int streams_with_rtp () const
  {
    std::set<int> ch;
    for (auto &p : packets_)
      ch.insert (p.channel);
    return (int) ch.size ();
  }
  bool fill (gint64 deadline)
  {
    gint64 left = (deadline - g_get_monotonic_time ()) / 1000;
    if (left <= 0)
      return false;
    pollfd p = { fd_, POLLIN, 0 };
    if (poll (&p, 1, (int) std::min<gint64> (left, 1000)) <= 0)
      return g_get_monotonic_time () < deadline;
    char buf[65536];
    ssize_t n = recv (fd_, buf, sizeof buf, 0);
    if (n <= 0)
      return false;
    in_.append (buf, n);
    return true;
  }
  /* Moves complete interleaved frames at the front into packets_. */
  void drain_packets ()
  {
    while (in_.size () >= 4 && in_[0] == '$') {
      size_t len = ((guint8) in_[2] << 8) | (guint8) in_[3];
      if (in_.size () < 4 + len)
        return;
      int channel = (guint8) in_[1];
      const guint8 *d = (const guint8 *) in_.data () + 4;
      if (channel % 2 == 0 && len >= 12) {
        RtpPacket p;
        p.channel = channel;
        p.marker = (d[1] & 0x80) != 0;
        p.seq = (guint16) ((d[2] << 8) | d[3]);
        p.ts = ((guint32) d[4] << 24) | (d[5] << 16) | (d[6] << 8) | d[7];
        p.arrival_us = g_get_monotonic_time ();
        packets_.push_back (p);
      } else if (channel % 2 == 1) {
        /* a compound RTCP packet: look for a BYE (203) in it */
        size_t off = 0;
        while (off + 4 <= len) {
          if (d[off + 1] == 203)
            bye_++;
          off += 4 * (((d[off + 2] << 8) | d[off + 3]) + 1);
        }
      }
      in_.erase (0, 4 + len);
    }
  }
  bool parse_response (Response &r)
  {
    drain_packets ();
    if (in_.empty () || in_[0] == '$')
      return false;
    size_t end = in_.find ("\r\n\r\n");
    if (end == std::string::npos)
      return false;
    std::istringstream head (in_.substr (0, end));
    std::string line;
    std::getline (head, line);
    if (line.rfind ("RTSP/1.0 ", 0) != 0)
      return false;
    Response out;
    out.code = atoi (line.c_str () + 9);
    if (!line.empty () && line.back () == '\r')
      line.pop_back ();
    out.reason = line.size () > 13 ? line.substr (13) : "";
    while (std::getline (head, line)) {
      if (!line.empty () && line.back () == '\r')
        line.pop_back ();
      size_t c = line.find (':');
      if (c == std::string::npos)
        continue;
      std::string name = line.substr (0, c);
      std::transform (name.begin (), name.end (), name.begin (), ::tolower);
      size_t v = line.find_first_not_of (' ', c + 1);
      out.headers[name] = v == std::string::npos ? "" : line.substr (v);
    }
    size_t length = atoi (out.header ("content-length").c_str ());
    if (in_.size () < end + 4 + length)
      return false;
    out.body = in_.substr (end + 4, length);
    in_.erase (0, end + 4 + length);
    r = out;
    return true;
  }

  int fd_ = -1;
  bool ok_ = false;
  int cseq_ = 0;
  int bye_ = 0;
  std::string base_, session_, aggregate_, in_;
  std::vector<RtpPacket> packets_;
};

/* ------------------------------------------------------------------ */
/* rtspsrc, the stock RTSP client                                      */

struct StreamLog {
  std::string encoding;
  std::vector<GstClockTime> stream_time;   /* of each depayloaded buffer */
  std::vector<gint64> arrival_us;
  gsize bytes = 0;                         /* of all depayloaded buffers */
  int eos = 0;
};

/* rtspsrc ! <depayloader by encoding name> ! fakesink sync=true per
 * stream, over TCP. */
class RtspPlayer {
public:
  explicit RtspPlayer (const std::string &url, const std::string &user = "",
      const std::string &password = "")
  {
    pipeline_ = gst_pipeline_new (nullptr);
    src_ = gst_element_factory_make ("rtspsrc", nullptr);
    g_object_set (src_, "location", url.c_str (), "protocols", 4 /* tcp */,
        "latency", 200, nullptr);
    if (!user.empty ())
      g_object_set (src_, "user-id", user.c_str (), "user-pw", password.c_str (), nullptr);
    gst_bin_add (GST_BIN (pipeline_), src_);
    g_signal_connect (src_, "pad-added", G_CALLBACK (on_pad_added), this);
    g_signal_connect (src_, "new-manager", G_CALLBACK (on_new_manager), this);
  }
  GstElement *source () const { return src_; }
  ~RtspPlayer ()
  {
    gst_element_set_state (pipeline_, GST_STATE_NULL);
    gst_object_unref (pipeline_);
  }
  GstElement *pipeline () const { return pipeline_; }

  bool set_state (GstState s)
  {
    if (gst_element_set_state (pipeline_, s) == GST_STATE_CHANGE_FAILURE)
      return false;
    GstState cur;
    return gst_element_get_state (pipeline_, &cur, nullptr, within (15)) !=
        GST_STATE_CHANGE_FAILURE;
  }
  /* Waits for EOS (true) or an error (false, the text in error ()). */
  bool wait_eos (GstClockTime timeout = within (30))
  {
    GstBus *bus = gst_element_get_bus (pipeline_);
    GstMessage *m = gst_bus_timed_pop_filtered (bus, timeout,
        (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
    gst_object_unref (bus);
    bool ok = m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS;
    if (m && !ok) {
      GError *e = nullptr;
      gst_message_parse_error (m, &e, nullptr);
      error_ = e ? e->message : "error";
      g_clear_error (&e);
    } else if (!m) {
      error_ = "timeout";
    }
    if (m)
      gst_message_unref (m);
    return ok;
  }
  const std::string &error () const { return error_; }
  /* Streams (RTP sessions) whose server sent its RTCP BYE. */
  size_t byes ()
  {
    std::lock_guard<std::mutex> g (lock_);
    return bye_sessions_.size ();
  }
  /* What each stream got, for a failure's message. */
  std::string summary ()
  {
    std::lock_guard<std::mutex> g (lock_);
    std::string s;
    for (auto &l : logs_)
      s += l->encoding + ": " + std::to_string (l->stream_time.size ()) + " buffers, " +
          std::to_string (l->eos) + " EOS; ";
    return s + std::to_string (bye_sessions_.size ()) + " BYE";
  }
  /* A flushing seek.  Before the first PLAY rtspsrc has no source pads, so
   * a seek sent to the pipeline reaches nobody (and is "handled"): it goes
   * to rtspsrc itself, which puts it into the Range of its PLAY.  Once
   * streams flow it goes through the sinks, as a player's would. */
  bool seek (double rate, GstClockTime start, GstClockTime stop = GST_CLOCK_TIME_NONE)
  {
    GstEvent *e = gst_event_new_seek (rate, GST_FORMAT_TIME,
        (GstSeekFlags) (GST_SEEK_FLAG_FLUSH | GST_SEEK_FLAG_ACCURATE),
        GST_SEEK_TYPE_SET, start,
        stop == GST_CLOCK_TIME_NONE ? GST_SEEK_TYPE_NONE : GST_SEEK_TYPE_SET, stop);
    bool streaming;
    {
      std::lock_guard<std::mutex> g (lock_);
      streaming = !logs_.empty ();
    }
    return gst_element_send_event (streaming ? pipeline_ : src_, e);
  }
  StreamLog log (const std::string &encoding)
  {
    std::lock_guard<std::mutex> g (lock_);
    for (auto &l : logs_)
      if (l->encoding == encoding)
        return *l;
    return {};
  }
  size_t frames (const std::string &encoding) { return log (encoding).stream_time.size (); }
  void clear ()
  {
    std::lock_guard<std::mutex> g (lock_);
    for (auto &l : logs_) {
      l->stream_time.clear ();
      l->arrival_us.clear ();
    }
  }

private:
  struct Probe {
    RtspPlayer *self;
    StreamLog *log;
    GstSegment segment;
  };
  static const char *depay_for (const std::string &enc)
  {
    static const std::map<std::string, const char *> m = {
      { "VP8", "rtpvp8depay" }, { "H264", "rtph264depay" }, { "JPEG", "rtpjpegdepay" },
      { "OPUS", "rtpopusdepay" }, { "VORBIS", "rtpvorbisdepay" }, { "L16", "rtpL16depay" },
      { "H265", "rtph265depay" }, { "MPEG4-GENERIC", "rtpmp4gdepay" },
      { "PCMU", "rtppcmudepay" },
    };
    auto it = m.find (enc);
    return it == m.end () ? nullptr : it->second;
  }
  /* rtspsrc ends a stream when the server's RTCP BYE for it arrives, and
   * its jitter buffer also ends it by itself at the npt-stop of the PLAY
   * range.  That second way races in rtpjitterbuffer 1.22: the timer that
   * queues the EOS at npt-stop wakes the waiters for events while the
   * output loop may be waiting for the timer, and then the loop waits for
   * ever (and holds its stream lock, so the change to NULL hangs too).
   * The jitter buffers are given the caps without npt-stop, so a stream
   * ends only by the server's BYE: what the server is tested for. */
  static void on_new_manager (GstElement *, GstElement *manager, gpointer data)
  {
    g_signal_connect (manager, "new-jitterbuffer", G_CALLBACK (on_new_jitterbuffer), data);
    g_signal_connect (manager, "on-bye-ssrc", G_CALLBACK (on_bye_ssrc), data);
  }
  static void on_new_jitterbuffer (GstElement *, GstElement *jb, guint, guint, gpointer)
  {
    GstPad *sink = gst_element_get_static_pad (jb, "sink");
    gst_pad_add_probe (sink, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM, without_npt_stop,
        nullptr, nullptr);
    gst_object_unref (sink);
  }
  static GstPadProbeReturn without_npt_stop (GstPad *, GstPadProbeInfo *info, gpointer)
  {
    GstEvent *e = GST_PAD_PROBE_INFO_EVENT (info);
    if (GST_EVENT_TYPE (e) != GST_EVENT_CAPS)
      return GST_PAD_PROBE_OK;
    GstCaps *caps;
    gst_event_parse_caps (e, &caps);
    if (gst_caps_is_empty (caps) ||
        !gst_structure_has_field (gst_caps_get_structure (caps, 0), "npt-stop"))
      return GST_PAD_PROBE_OK;
    GstCaps *open = gst_caps_copy (caps);
    gst_structure_remove_field (gst_caps_get_structure (open, 0), "npt-stop");
    GstEvent *replaced = gst_event_new_caps (open);
    gst_caps_unref (open);
    gst_event_set_seqnum (replaced, gst_event_get_seqnum (e));
    gst_event_unref (e);
    GST_PAD_PROBE_INFO_DATA (info) = replaced;
    return GST_PAD_PROBE_OK;
  }
  static void on_bye_ssrc (GstElement *, guint session, guint, gpointer data)
  {
    auto *self = static_cast<RtspPlayer *> (data);
    std::lock_guard<std::mutex> g (self->lock_);
    self->bye_sessions_.insert (session);
  }
  static void on_pad_added (GstElement *, GstPad *pad, gpointer data)
  {
    auto *self = static_cast<RtspPlayer *> (data);
    GstCaps *caps = gst_pad_query_caps (pad, nullptr);
    const gchar *enc = gst_structure_get_string (gst_caps_get_structure (caps, 0),
        "encoding-name");
    std::string encoding = enc ? enc : "";
    gst_caps_unref (caps);
    const char *depay_name = depay_for (encoding);
    if (!depay_name)
      return;
    GstElement *depay = gst_element_factory_make (depay_name, nullptr);
    GstElement *sink = gst_element_factory_make ("fakesink", nullptr);
    g_object_set (sink, "sync", TRUE, nullptr);
    gst_bin_add_many (GST_BIN (self->pipeline_), depay, sink, nullptr);
    gst_element_link (depay, sink);
    auto *probe = new Probe { self, nullptr, {} };
    gst_segment_init (&probe->segment, GST_FORMAT_TIME);
    {
      std::lock_guard<std::mutex> g (self->lock_);
      self->logs_.push_back (std::make_unique<StreamLog> ());
      self->logs_.back ()->encoding = encoding;
      probe->log = self->logs_.back ().get ();
    }
    GstPad *sinkpad = gst_element_get_static_pad (sink, "sink");
    gst_pad_add_probe (sinkpad, (GstPadProbeType) (GST_PAD_PROBE_TYPE_BUFFER |
            GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM), on_data, probe,
        [] (gpointer p) { delete static_cast<Probe *> (p); });
    gst_object_unref (sinkpad);
    gst_element_sync_state_with_parent (sink);
    gst_element_sync_state_with_parent (depay);
    GstPad *dsink = gst_element_get_static_pad (depay, "sink");
    gst_pad_link (pad, dsink);
    gst_object_unref (dsink);
  }
  static GstPadProbeReturn on_data (GstPad *, GstPadProbeInfo *info, gpointer data)
  {
    auto *p = static_cast<Probe *> (data);
    std::lock_guard<std::mutex> g (p->self->lock_);
    if (GST_PAD_PROBE_INFO_TYPE (info) & GST_PAD_PROBE_TYPE_BUFFER) {
      GstBuffer *b = GST_PAD_PROBE_INFO_BUFFER (info);
      p->log->stream_time.push_back (gst_segment_to_stream_time (&p->segment,
              GST_FORMAT_TIME, GST_BUFFER_PTS (b)));
      p->log->arrival_us.push_back (g_get_monotonic_time ());
      p->log->bytes += gst_buffer_get_size (b);
    } else {
      GstEvent *e = GST_PAD_PROBE_INFO_EVENT (info);
      if (GST_EVENT_TYPE (e) == GST_EVENT_SEGMENT)
        gst_event_copy_segment (e, &p->segment);
      else if (GST_EVENT_TYPE (e) == GST_EVENT_EOS)
        p->log->eos++;
    }
    return GST_PAD_PROBE_OK;
  }

  GstElement *pipeline_, *src_;
  std::mutex lock_;
  std::vector<std::unique_ptr<StreamLog>> logs_;
  std::set<guint> bye_sessions_;
  std::string error_;
};

/* ------------------------------------------------------------------ */
/* Fixtures                                                            */

std::string slurp_command (const std::string &cmd, int *status = nullptr)
{
  gchar *out = nullptr, *err = nullptr;
  gint st = -1;
  GError *e = nullptr;
  if (!g_spawn_command_line_sync (cmd.c_str (), &out, &err, &st, &e)) {
    g_clear_error (&e);
    return "";
  }
  std::string r = std::string (out ? out : "") + (err ? err : "");
  g_free (out);
  g_free (err);
  if (status)
    *status = st;
  return r;
}

bool run_pipeline (const std::string &desc)
{
  GError *err = nullptr;
  GstElement *p = gst_parse_launch (desc.c_str (), &err);
  if (!p) {
    g_clear_error (&err);
    return false;
  }
  gst_element_set_state (p, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (p);
  GstMessage *m = gst_bus_timed_pop_filtered (bus, within (60),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS;
  if (m)
    gst_message_unref (m);
  gst_object_unref (bus);
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (p);
  return ok;
}

/* How many buffers of a media type a Matroska file holds. */
int count_buffers (const std::string &file, const std::string &media_type)
{
  GError *err = nullptr;
  GstElement *p = gst_parse_launch (("filesrc location=" + file +
      " ! matroskademux ! " + media_type + " ! fakesink name=s signal-handoffs=true").c_str (),
      &err);
  if (!p) {
    g_clear_error (&err);
    return -1;
  }
  std::atomic<int> n{0};
  GstElement *sink = gst_bin_get_by_name (GST_BIN (p), "s");
  g_signal_connect (sink, "handoff", G_CALLBACK (+[] (GstElement *, GstBuffer *,
      GstPad *, gpointer data) { ++*static_cast<std::atomic<int> *> (data); }), &n);
  gst_object_unref (sink);
  gst_element_set_state (p, GST_STATE_PLAYING);
  GstBus *bus = gst_element_get_bus (p);
  GstMessage *m = gst_bus_timed_pop_filtered (bus, within (30),
      (GstMessageType) (GST_MESSAGE_EOS | GST_MESSAGE_ERROR));
  bool ok = m && GST_MESSAGE_TYPE (m) == GST_MESSAGE_EOS;
  if (m)
    gst_message_unref (m);
  gst_object_unref (bus);
  gst_element_set_state (p, GST_STATE_NULL);
  gst_object_unref (p);
  return ok ? n.load () : -1;
}

/* How many blocks a recording has now, through the library. */
guint64 vt_block_count (const std::string &root, const std::string &disk,
    const std::string &rec)
{
  gchar *saved = g_strdup (g_getenv ("CAIRN_ROOT"));
  g_setenv ("CAIRN_ROOT", root.c_str (), TRUE);
  guint64 n = 0;
  GPtrArray *list = cairn_list_recordings (disk.c_str (), nullptr);
  for (guint i = 0; list && i < list->len; i++) {
    auto *info = (CairnRecordingInfo *) g_ptr_array_index (list, i);
    if (rec == info->recording_id && !info->error)
      n = info->n_blocks;
  }
  if (list)
    g_ptr_array_unref (list);
  if (saved)
    g_setenv ("CAIRN_ROOT", saved, TRUE);
  else
    g_unsetenv ("CAIRN_ROOT");
  g_free (saved);
  return n;
}

/* The recording's start time from its index, through the library. */
gint64 recording_start_us (const std::string &root, const std::string &disk,
    const std::string &rec)
{
  gchar *saved = g_strdup (g_getenv ("CAIRN_ROOT"));
  g_setenv ("CAIRN_ROOT", root.c_str (), TRUE);
  gint64 us = -1;
  GPtrArray *list = cairn_list_recordings (disk.c_str (), nullptr);
  for (guint i = 0; list && i < list->len; i++) {
    auto *info = (CairnRecordingInfo *) g_ptr_array_index (list, i);
    if (rec == info->recording_id && !info->error)
      us = info->start.tv_sec * G_USEC_PER_SEC + info->start.tv_usec;
  }
  if (list)
    g_ptr_array_unref (list);
  if (saved)
    g_setenv ("CAIRN_ROOT", saved, TRUE);
  else
    g_unsetenv ("CAIRN_ROOT");
  g_free (saved);
  return us;
}

/* A clock range end in the ms the format carries, rounded up to the next
 * whole ms: recording starts have microseconds, and a time truncated to
 * the ms would fall just before the block boundary it names (where a key
 * unit seek snaps back a whole block). */
std::string clock_text (gint64 us)
{
  us = (us / 1000 + 1) * 1000;
  GDateTime *dt = g_date_time_new_from_unix_utc (us / G_USEC_PER_SEC);
  gchar *s = g_date_time_format (dt, "%Y%m%dT%H%M%S");
  char frac[16];
  g_snprintf (frac, sizeof frac, ".%03dZ", (int) ((us % G_USEC_PER_SEC) / 1000));
  std::string r = std::string (s) + frac;
  g_free (s);
  g_date_time_unref (dt);
  return r;
}

/* Recordings shared by the tests (made once): 
 *   d0/rec    3 blocks of 2 s, VP8 + Opus (the recorder's defaults)
 *   d0/long   7 blocks of 2 s, VP8 only
 *   d0/gop    5 blocks of 2 s, VP8 with a key frame every 10 frames + Opus
 *   d0/gap    3 blocks of 2 s with 1 s gaps
 *   d0/jpeg   2 blocks of 1 s, JPEG + raw audio
 *   d0/vorbis 2 blocks of 1 s, VP8 + Vorbis
 *   d0/h264   2 blocks of 2 s from x264enc with B frames (when available)
 *   d0/aac    2 blocks of 2 s, H.264 + AAC (x264enc, voaacenc), as a camera
 *             writes them
 *   d0/h265   2 blocks of 1 s, H.265 + G.711 mu-law (x265enc, mulawenc)
 *   d0/flac   2 blocks of 1 s, VP8 + FLAC: a track without a payloader
 *   d0/raw    one block of raw video: no payloader */
class ServeTest : public ::testing::Test {
protected:
  static void SetUpTestSuite ()
  {
    dir = new TempDir ();
    root = dir->file ("root");
    ASSERT_EQ (0, run_recorder (root, "d0", "rec", 3, 2, { "--audio" }));
    ASSERT_EQ (0, run_recorder (root, "d0", "long", 7, 2, { "--clone" }));
    ASSERT_EQ (0, run_recorder (root, "d0", "avlong", 8, 2, { "--clone", "--audio" }));
    ASSERT_EQ (0, run_recorder (root, "d0", "gop", 5, 2,
        { "--clone", "--audio", "--keyframe-interval", "10" }));
    ASSERT_EQ (0, run_recorder (root, "d0", "gap", 3, 2, { "--gap", "1" }));
    ASSERT_EQ (0, run_recorder (root, "d0", "jpeg", 2, 1,
        { "--codec", "jpeg", "--audio-codec", "pcm" }));
    ASSERT_EQ (0, run_recorder (root, "d0", "vorbis", 2, 1, { "--audio-codec", "vorbis" }));
    GstElementFactory *x264 = gst_element_factory_find ("x264enc");
    if (x264) {
      gst_object_unref (x264);
      std::string f = dir->file ("h264.mkv");
      ASSERT_TRUE (run_pipeline ("videotestsrc num-buffers=60 pattern=ball ! "
          "video/x-raw,width=320,height=240,framerate=30/1 ! "
          "x264enc bframes=2 key-int-max=30 speed-preset=ultrafast ! h264parse ! "
          "matroskamux ! filesink location=" + f));
      ASSERT_TRUE (write_recording (root, "d0", "h264", { { f, 2 }, { f, 2 } }));
      /* 94 AAC frames of 1024 samples at 48 kHz: 2.005 s, as an encoder
       * in a camera ends a block on a whole frame */
      std::string aac = dir->file ("aac.mkv");
      ASSERT_TRUE (run_pipeline ("videotestsrc num-buffers=60 pattern=ball ! "
          "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
          "x264enc key-int-max=30 speed-preset=ultrafast ! h264parse ! queue ! "
          "matroskamux name=m ! filesink location=" + aac + " "
          "audiotestsrc num-buffers=94 samplesperbuffer=1024 ! "
          "audio/x-raw,rate=48000,channels=1 ! voaacenc ! aacparse ! queue ! m."));
      aac_frames = count_buffers (aac, "audio/mpeg");
      ASSERT_TRUE (write_recording (root, "d0", "aac", { { aac, 2 }, { aac, 2 } }));
    }
    if (GstElementFactory *x265 = gst_element_factory_find ("x265enc")) {
      gst_object_unref (x265);
      std::string f = dir->file ("h265.mkv");
      ASSERT_TRUE (run_pipeline ("videotestsrc num-buffers=30 pattern=ball ! "
          "video/x-raw,format=I420,width=320,height=240,framerate=30/1 ! "
          "x265enc key-int-max=30 speed-preset=ultrafast ! h265parse ! queue ! "
          "matroskamux name=m ! filesink location=" + f + " "
          "audiotestsrc num-buffers=50 samplesperbuffer=160 ! "
          "audio/x-raw,rate=8000,channels=1 ! mulawenc ! queue ! m."));
      ASSERT_TRUE (write_recording (root, "d0", "h265", { { f, 1 }, { f, 1 } }));
    }
    std::string flac = dir->file ("flac.mkv");
    ASSERT_TRUE (run_pipeline ("videotestsrc num-buffers=30 ! "
        "video/x-raw,width=160,height=120,framerate=30/1 ! vp8enc deadline=1 ! queue ! "
        "matroskamux name=m ! filesink location=" + flac + " "
        "audiotestsrc num-buffers=10 samplesperbuffer=4410 ! audio/x-raw,rate=44100 ! "
        "flacenc ! flacparse ! queue ! m."));
    ASSERT_TRUE (write_recording (root, "d0", "flac", { { flac, 1 }, { flac, 1 } }));
    std::string raw = dir->file ("raw.mkv");
    ASSERT_TRUE (run_pipeline ("videotestsrc num-buffers=10 ! "
        "video/x-raw,format=I420,width=64,height=48,framerate=10/1 ! matroskamux ! "
        "filesink location=" + raw));
    ASSERT_TRUE (write_recording (root, "d0", "raw", { { raw, 1 } }));
    ASSERT_FALSE (tool_path ().empty ());
    ASSERT_TRUE (g_file_test (tool_path ().c_str (), G_FILE_TEST_IS_EXECUTABLE))
        << tool_path () << " was not built (libgstrtspserver-1.0-dev missing?)";
  }
  static void TearDownTestSuite () { delete dir; }

  /* A test that hangs (a client or the server stuck in a teardown) prints
   * the stacks of both processes and fails, instead of waiting for the
   * test runner to kill it. */
  void SetUp () override
  {
    watchdog_ = std::make_unique<Watchdog> (
        ::testing::UnitTest::GetInstance ()->current_test_info ()->name (), 120);
  }
  void TearDown () override { watchdog_.reset (); }

  static TempDir *dir;
  static std::string root;
  static int aac_frames;     /* AAC frames in one block of d0/aac */
  std::unique_ptr<Watchdog> watchdog_;
};
TempDir *ServeTest::dir = nullptr;
std::string ServeTest::root;
int ServeTest::aac_frames = 0;

/* ------------------------------------------------------------------ */
/* Playback                                                            */

struct Whole {
  const char *path;
  const char *video;      /* RTP encoding name */
  const char *audio;      /* or nullptr */
  double seconds;
};

/* Every stored codec is paid out as it is: each client gets every frame of
 * the recording, in order, from recording time 0, and the end. */
TEST_F (ServeTest, RtspsrcReceivesEveryFrameOfEachCodec)
{
  Server server (root);
  const Whole cases[] = {
    { "/d0/rec", "VP8", "OPUS", 6 },
    { "/rec", "VP8", "OPUS", 6 },          /* any disk */
    { "/d0/jpeg", "JPEG", "L16", 2 },
    { "/d0/vorbis", "VP8", "VORBIS", 2 },
    { "/d0/h264", "H264", nullptr, 4 },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.path);
    if (std::string (c.video) == "H264" && !gst_element_factory_find ("x264enc")) {
      ADD_FAILURE () << "x264enc missing (gstreamer1.0-plugins-ugly): H.264 not tested";
      continue;
    }
    RtspPlayer p (server.url (c.path));
    /* The frames' times as the server sent them (RTP timestamps alone),
     * not as a loaded machine delivered them. */
    g_object_set (p.source (), "buffer-mode", 0 /* none */, nullptr);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ()) << p.error () << ": " << p.summary ();
    EXPECT_EQ (c.audio ? 2u : 1u, p.byes ()) << "the server's RTCP BYE on every stream";
    StreamLog v = p.log (c.video);
    EXPECT_EQ ((size_t) (c.seconds * kFps), v.stream_time.size ());
    ASSERT_FALSE (v.stream_time.empty ());
    /* (A packet the client's jitter buffer timed before its segment has no
     * stream time: not a frame of the range.) */
    std::vector<GstClockTime> timed;
    for (GstClockTime t : v.stream_time)
      if (GST_CLOCK_TIME_IS_VALID (t))
        timed.push_back (t);
    ASSERT_FALSE (timed.empty ());
    GstClockTime first = *std::min_element (timed.begin (), timed.end ());
    GstClockTime last = *std::max_element (timed.begin (), timed.end ());
    EXPECT_LT (first, secs (0.05)) << ts (first);
    EXPECT_NEAR ((double) last / GST_SECOND, c.seconds - 1.0 / kFps, 0.05);
    if (std::string (c.video) != "H264") {   /* B frames arrive in decoding order */
      EXPECT_TRUE (std::is_sorted (v.stream_time.begin (), v.stream_time.end ()));
    }
    if (c.audio) {
      EXPECT_GT (p.log (c.audio).stream_time.size (), 0u) << c.audio;
    }
  }
}

/* What cameras write: H.264 + AAC (RFC 3640, as rtspsrc and FFmpeg
 * expect it), H.265 + G.711; a track without a payloader (FLAC) is left
 * out of the SDP and the rest served.  Every video frame and every audio
 * sample of both blocks arrives, at rtspsrc and at FFmpeg.  The clients
 * play at once, as cameras' viewers do. */
TEST_F (ServeTest, CameraCodecsPlayWithEveryTrack)
{
  for (const char *e : { "x264enc", "x265enc" })
    if (GstElementFactory *f = gst_element_factory_find (e))
      gst_object_unref (f);
    else
      FAIL () << e << " missing (gstreamer1.0-plugins-ugly/-bad): fixtures not made";
  Server server (root);
  {
    RawClient c (server.port ());
    Response r = c.request ("DESCRIBE", "/d0/flac", { "Accept: application/sdp" });
    ASSERT_EQ (200, r.code);
    EXPECT_NE (std::string::npos, r.body.find ("VP8/90000")) << r.body;
    EXPECT_EQ (std::string::npos, r.body.find ("m=audio")) << r.body;
    r = c.request ("DESCRIBE", "/d0/aac", { "Accept: application/sdp" });
    ASSERT_EQ (200, r.code);
    EXPECT_NE (std::string::npos, r.body.find ("MPEG4-GENERIC/48000")) << r.body;
  }
  EXPECT_TRUE (server.wait_line ([] (const std::string &l) {
        return l.rfind ("left out ", 0) == 0 && l.find ("recording=d0/flac") !=
            std::string::npos && l.find ("audio/x-flac") != std::string::npos; }));
  struct Case {
    const char *path, *video, *audio;
    size_t frames;       /* video */
    double samples;      /* audio: AAC frames, or G.711 bytes (one a sample) */
  } cases[] = {
    { "/d0/aac", "H264", "MPEG4-GENERIC", 4 * kFps, 2.0 * aac_frames },
    { "/d0/h265", "H265", "PCMU", 2 * kFps, 2 * 8000.0 },
    { "/d0/flac", "VP8", nullptr, 2 * kFps, 0 },
  };
  std::vector<std::unique_ptr<RtspPlayer>> players;
  for (auto &c : cases) {
    players.push_back (std::make_unique<RtspPlayer> (server.url (c.path)));
    g_object_set (players.back ()->source (), "buffer-mode", 0 /* none */, nullptr);
    ASSERT_TRUE (players.back ()->set_state (GST_STATE_PLAYING)) << c.path;
  }
  int status = -1;
  std::string probe = slurp_command (shell_timeout (30) + "ffprobe -v error "
      "-rtsp_transport tcp -count_packets -show_entries stream=codec_name,nb_read_packets " +
      server.url ("/d0/aac"), &status);
  for (size_t i = 0; i < players.size (); i++) {
    const Case &c = cases[i];
    SCOPED_TRACE (c.path);
    ASSERT_TRUE (players[i]->wait_eos ()) << players[i]->error ();
    EXPECT_EQ (c.frames, players[i]->frames (c.video));
    if (c.audio) {
      StreamLog a = players[i]->log (c.audio);
      double got = std::string (c.audio) == "PCMU" ? (double) a.bytes :
          (double) a.stream_time.size ();
      EXPECT_NEAR (c.samples, got, c.samples * 0.01) << c.audio;
    }
  }
  EXPECT_EQ (0, status) << probe;
  /* FFmpeg: every frame of both tracks */
  auto packets = [&] (const std::string &codec) {
    size_t at = probe.find ("codec_name=" + codec);
    if (at == std::string::npos)
      return -1;
    size_t n = probe.find ("nb_read_packets=", at);
    return n == std::string::npos ? -1 : atoi (probe.c_str () + n + 16);
  };
  EXPECT_NEAR (4 * kFps, packets ("h264"), 1) << probe;
  EXPECT_NEAR (2 * aac_frames, packets ("aac"), 2) << probe;
}

/* The SDP describes the stored streams and the recording's length. */
TEST_F (ServeTest, DescribeGivesRecordingLength)
{
  Server server (root);
  RawClient c (server.port ());
  Response r = c.request ("DESCRIBE", "/d0/rec", { "Accept: application/sdp" });
  ASSERT_EQ (200, r.code);
  EXPECT_NE (std::string::npos, r.body.find ("a=range:npt=0-6")) << r.body;
  EXPECT_NE (std::string::npos, r.body.find ("VP8/90000")) << r.body;
  EXPECT_NE (std::string::npos, r.body.find ("OPUS/48000")) << r.body;
}

/* A range in recording time: frames from its start to its stop, positions
 * counted from the recording's start.  Ranges start on key frames (every
 * block's first frame), so that the count is exact whatever seek flags
 * the client sends. */
TEST_F (ServeTest, NptRangeSeekedBeforePlaying)
{
  Server server (root);
  RtspPlayer p (server.url ("/d0/long"));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.seek (1.0, secs (4), secs (8)));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ()) << p.error ();
  StreamLog v = p.log ("VP8");
  ASSERT_FALSE (v.stream_time.empty ());
  EXPECT_NEAR (4 * kFps, (double) v.stream_time.size (), 1);
  EXPECT_NEAR (4.0, (double) v.stream_time.front () / GST_SECOND, 0.05);
  EXPECT_NEAR (8.0 - 1.0 / kFps, (double) v.stream_time.back () / GST_SECOND, 0.05);
  /* the session's log line, written when it ends, names the range */
  ASSERT_TRUE (p.set_state (GST_STATE_NULL));
  std::string line;
  EXPECT_TRUE (server.wait_line ([] (const std::string &l) {
        return l.rfind ("session ", 0) == 0 && l.find ("recording=d0/long") != std::string::npos &&
            l.find ("npt=4") != std::string::npos; }, &line)) << line;
}

/* Raw PLAY requests with ranges: npt, clock (UTC through the recording's
 * start), a range in a gap (starts at the next block).  The RTP timestamps
 * give the media time sent; frames are counted by marker bits. */
TEST_F (ServeTest, PlayRangesInRecordingAndClockTime)
{
  Server server (root);
  gint64 start_long = recording_start_us (root, "d0", "long");
  gint64 start_gap = recording_start_us (root, "d0", "gap");
  ASSERT_GT (start_long, 0);
  struct Case {
    const char *name;
    const char *path;
    std::string range;
    int frames;                /* video frames expected */
    const char *answer;        /* prefix of the response's Range */
  } cases[] = {
    { "npt", "/d0/long", "npt=4-8", 4 * kFps, "npt=4" },
    { "clock", "/d0/long", "clock=" + clock_text (start_long + 6 * G_USEC_PER_SEC) +
        "-" + clock_text (start_long + 8 * G_USEC_PER_SEC), 2 * kFps, "clock=" },
    /* the gap recording: blocks at 0-2, 3-5, 6-8; 2.5 is in a gap, so
     * playback and the answer's range start at 3 */
    { "gap npt", "/d0/gap", "npt=2.5-5", 2 * kFps, "npt=3" },
    { "gap clock", "/d0/gap", "clock=" + clock_text (start_gap + 5500000) + "-",
      2 * kFps, "clock=" },
  };
  for (auto &c : cases) {
    SCOPED_TRACE (c.name);
    RawClient cl (server.port ());
    ASSERT_GE (cl.setup (c.path), 1);
    Response r = cl.play ({ "Range: " + c.range });
    ASSERT_EQ (200, r.code);
    EXPECT_EQ (0u, r.header ("range").rfind (c.answer, 0)) << r.header ("range");
    ASSERT_TRUE (cl.read_to_bye (within (20)));
    EXPECT_NEAR (c.frames, cl.frames (0), 1);
    auto pk = cl.packets (0);
    ASSERT_FALSE (pk.empty ());
    double span = (double) (guint32) (pk.back ().ts - pk.front ().ts) / 90000;
    EXPECT_NEAR ((double) c.frames / kFps - 1.0 / kFps, span, 0.05);
  }
  /* a clock range answered in clock time maps back to the start asked */
  RawClient cl (server.port ());
  ASSERT_GE (cl.setup ("/d0/long"), 1);
  std::string from = clock_text (start_long + 4 * G_USEC_PER_SEC);
  Response r = cl.play ({ "Range: clock=" + from + "-" });
  ASSERT_EQ (200, r.code);
  EXPECT_EQ (0u, r.header ("range").rfind ("clock=" + from.substr (0, 15), 0))
      << r.header ("range") << " for " << from;
}

/* A range from where a block starts that is also where the block the
 * session prerolled on ends (npt=2 of a fresh session on 2 s blocks): the
 * most common start of all, a block boundary, right after SETUP. */
TEST_F (ServeTest, RangeFromTheEndOfThePrerolledBlock)
{
  Server server (root);
  RawClient cl (server.port ());
  ASSERT_GE (cl.setup ("/d0/long"), 1);
  Response r = cl.play ({ "Range: npt=2-6" });
  ASSERT_EQ (200, r.code);
  EXPECT_EQ (0u, r.header ("range").rfind ("npt=2", 0)) << r.header ("range");
  ASSERT_TRUE (cl.read_to_bye (within (20)));
  EXPECT_NEAR (4 * kFps, cl.frames (0), 1);
  auto pk = cl.packets (0);
  ASSERT_FALSE (pk.empty ());
  double span = (double) (guint32) (pk.back ().ts - pk.front ().ts) / 90000;
  EXPECT_NEAR (4.0 - 1.0 / kFps, span, 0.05);
}

/* PAUSE and PLAY again resume where playback stood: every frame arrives
 * once, positions never jump back. */
TEST_F (ServeTest, PauseAndResume)
{
  Server server (root);
  RtspPlayer p (server.url ("/d0/rec"));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] { return p.frames ("VP8") >= 45; }, within (10)));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  g_usleep (G_USEC_PER_SEC);
  size_t at_pause = p.frames ("VP8");
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos ()) << p.error ();
  StreamLog v = p.log ("VP8");
  EXPECT_LT (at_pause, (size_t) 6 * kFps);
  EXPECT_EQ ((size_t) 6 * kFps, v.stream_time.size ());
  EXPECT_TRUE (std::is_sorted (v.stream_time.begin (), v.stream_time.end ()));
}

/* Seeks while playing: rtspsrc's flushing seek, and a raw PLAY with a new
 * range while the session plays (no PAUSE before it). */
TEST_F (ServeTest, SeekWhilePlaying)
{
  Server server (root);
  {
    RtspPlayer p (server.url ("/d0/long"));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (eventually ([&] { return p.frames ("VP8") >= 15; }, within (10)));
    ASSERT_TRUE (p.seek (1.0, secs (10)));
    p.clear ();
    ASSERT_TRUE (p.wait_eos ()) << p.error ();
    StreamLog v = p.log ("VP8");
    ASSERT_FALSE (v.stream_time.empty ());
    EXPECT_NEAR (10.0, (double) v.stream_time.front () / GST_SECOND, 0.05);
    EXPECT_NEAR (4 * kFps, (double) v.stream_time.size (), 2);
  }
  {
    RawClient cl (server.port ());
    ASSERT_GE (cl.setup ("/d0/long"), 1);
    ASSERT_EQ (200, cl.play ({ "Range: npt=0-" }).code);
    ASSERT_TRUE (cl.read_until ([&] { return cl.frames (0) >= 15; }, within (10)));
    Response r = cl.play ({ "Range: npt=12-" });
    ASSERT_EQ (200, r.code);
    EXPECT_EQ (0u, r.header ("range").rfind ("npt=12", 0)) << r.header ("range");
    /* packets after the response belong to the new range: RTP-Info names
     * the first sequence number of the new position */
    std::string info = r.header ("rtp-info");
    size_t s = info.find ("seq=");
    ASSERT_NE (std::string::npos, s) << info;
    guint16 first = (guint16) atoi (info.c_str () + s + 4);
    ASSERT_TRUE (cl.read_to_bye (within (15)));
    int after = 0;
    bool seen = false;
    for (auto &p : cl.packets (0)) {
      seen = seen || p.seq == first;
      after += seen && p.marker;
    }
    EXPECT_TRUE (seen);
    EXPECT_NEAR (2 * kFps, after, 2);
  }
}

/* Rates: a rate 2 seek from rtspsrc (sent as Speed) delivers the range
 * twice as fast with every frame; a raw PLAY with Scale 2 too. */
TEST_F (ServeTest, RatesFromScaleAndSpeed)
{
  Server server (root);
  {
    RtspPlayer p (server.url ("/d0/long"));
    ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (p.seek (2.0, secs (4), secs (10)));
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ()) << p.error ();
    StreamLog v = p.log ("VP8");
    ASSERT_GT (v.stream_time.size (), 10u);
    EXPECT_NEAR (6 * kFps, (double) v.stream_time.size (), 2);
    double wall = (v.arrival_us.back () - v.arrival_us.front ()) / 1e6;
    EXPECT_LT (wall, at_most (4.5)) << "6 s at rate 2 took " << wall << " s";
  }
  {
    RawClient cl (server.port ());
    ASSERT_GE (cl.setup ("/d0/long"), 1);
    Response r = cl.play ({ "Range: npt=4-8", "Scale: 2" });
    ASSERT_EQ (200, r.code);
    EXPECT_TRUE (!r.header ("scale").empty () || !r.header ("speed").empty ());
    ASSERT_TRUE (cl.read_to_bye (within (15)));
    EXPECT_NEAR (4 * kFps, cl.frames (0), 2);
  }
}

/* Scale -1: the range backwards, from its later end ("npt=8-4"), across
 * a block boundary, answered as it runs (the library would name a
 * forward range) with the scale played, delivered at Speed 1: its key
 * frames (one a block here), the first at once. */
TEST_F (ServeTest, ScaleMinusOnePlaysBackwards)
{
  Server server (root);
  RawClient cl (server.port ());
  ASSERT_GE (cl.setup ("/d0/long"), 1);
  Response r = cl.play ({ "Range: npt=8-4", "Scale: -1" });
  ASSERT_EQ (200, r.code);
  EXPECT_EQ ("npt=8-4", r.header ("range"));
  EXPECT_EQ (-1.0, g_ascii_strtod (r.header ("scale").c_str (), nullptr)) << r.header ("scale");
  EXPECT_EQ (1.0, g_ascii_strtod (r.header ("speed").c_str (), nullptr)) << r.header ("speed");
  const gint64 answered_us = g_get_monotonic_time ();
  ASSERT_TRUE (cl.read_to_bye (within (20)));
  EXPECT_EQ (2, cl.frames (0));
  ASSERT_FALSE (cl.packets (0).empty ());
  EXPECT_LT ((cl.packets (0).front ().arrival_us - answered_us) / 1e6, at_most (0.25));
}

/* Ranges and rates a client may send wrongly get a 4xx whose reason
 * phrase names the problem, as a session's first PLAY and after PLAY and
 * PAUSE have moved it (where the pipeline used to refuse the seek, and
 * the answer was 503, an overload); the session plays on after each.  A
 * rate within -64 to 64, slow ones too, plays. */
TEST_F (ServeTest, BadRangesAndRatesNameTheProblem)
{
  Server server (root);
  struct Case {
    std::vector<std::string> headers;
    int code;
    const char *says;    /* in the reason phrase */
  } bad[] = {
    { { "Range: npt=-5-" }, 457, "no start" },
    { { "Range: npt=abc-" }, 400, "npt=abc-" },
    { { "Range: npt=now-" }, 457, "live edge" },
    { { "Range: npt=9-" }, 457, "end at 6 s" },
    { { "Range: npt=1-5;time=x", "Scale: 1000" }, 400, "rate 1000" },
    { { "Range: npt=5-1", "Scale: -100" }, 400, "rate -100" },
    { { "Range: npt=5-1" }, 457, "stop before start" },
  };
  for (bool moved : { false, true }) {
    SCOPED_TRACE (moved ? "after PLAY and PAUSE" : "first PLAY");
    for (auto &c : bad) {
      SCOPED_TRACE (c.headers[0]);
      RawClient cl (server.port ());
      ASSERT_EQ (2, cl.setup ("/d0/rec"));
      if (moved) {
        ASSERT_EQ (200, cl.play ({ "Range: npt=1-3" }).code);
        ASSERT_EQ (200, cl.pause ().code);
        ASSERT_EQ (200, cl.play ({ "Range: npt=4-", "Scale: 2" }).code);
        ASSERT_EQ (200, cl.pause ().code);
      }
      Response r = cl.play (c.headers);
      EXPECT_EQ (c.code, r.code);
      EXPECT_NE (std::string::npos, r.reason.find (c.says)) << r.reason;
      EXPECT_EQ (200, cl.play ({ "Range: npt=0-1" }).code);
      cl.teardown ();
    }
  }
  const char *rates[] = { "0.5", "1.5", "8", "64", "-8", "-64" };
  for (const char *rate : rates) {
    SCOPED_TRACE (rate);
    RawClient cl (server.port ());
    ASSERT_EQ (2, cl.setup ("/d0/rec"));
    const bool back = rate[0] == '-';
    Response r = cl.play ({ back ? "Range: npt=5-1" : "Range: npt=1-5",
        std::string ("Scale: ") + rate });
    EXPECT_EQ (200, r.code) << r.reason;
    EXPECT_NEAR (g_ascii_strtod (rate, nullptr), g_ascii_strtod (
        r.header ("scale").c_str (), nullptr), 0.01) << r.header ("scale");
    EXPECT_TRUE (cl.read_until ([&] { return cl.frames (0) >= 1; }, within (10)));
    cl.teardown ();
  }
}

/* FFmpeg opens the stream and counts the frames of a 10 s range. */
TEST_F (ServeTest, FfmpegReadsTenSeconds)
{
  for (const char *program : { "ffmpeg", "ffprobe" }) {
    gchar *found = g_find_program_in_path (program);
    g_free (found);
    if (!found)
      FAIL () << program << " missing (Debian package ffmpeg)";
  }
  Server server (root);
  int status = -1;
  std::string probe = slurp_command (shell_timeout (30) + "ffprobe -v error -rtsp_transport tcp "
      "-show_entries stream=codec_name " + server.url ("/d0/rec"), &status);
  EXPECT_EQ (0, status) << probe;
  EXPECT_NE (std::string::npos, probe.find ("codec_name=vp8")) << probe;
  EXPECT_NE (std::string::npos, probe.find ("codec_name=opus")) << probe;
  std::string out = slurp_command (shell_timeout (40) + "ffmpeg -nostdin -hide_banner "
      "-rtsp_transport tcp -ss 4 -i " + server.url ("/d0/long") +
      " -t 10 -map 0:v -c copy -f null -", &status);
  EXPECT_EQ (0, status) << out;
  size_t f = out.rfind ("frame=");
  ASSERT_NE (std::string::npos, f) << out;
  int frames = atoi (out.c_str () + f + 6);
  EXPECT_NEAR (10 * kFps, frames, 1) << out.substr (f, 80);
}

/* A recording that the recorder is still making (cairn-record --live),
 * followed: the SDP's range is open, and the client gets every frame of
 * all its blocks, though only the first existed at PLAY, then the end once
 * the recorder stops. */
TEST_F (ServeTest, FollowedRecordingPlaysOnAsItIsMade)
{
  Server server (root);
  const gchar *tool = g_getenv ("CAIRN_RECORD");
  ASSERT_TRUE (tool);
  std::vector<std::string> args = { tool, "--root", root, "--disk", "d0",
    "--recording", "live", "--blocks", "4", "--seconds", "1", "--live",
    "--format", "db", "--quiet" };
  std::vector<gchar *> argv;
  for (auto &a : args)
    argv.push_back ((gchar *) a.c_str ());
  argv.push_back (nullptr);
  GPid rec = 0;
  ASSERT_TRUE (g_spawn_async (nullptr, argv.data (), nullptr,
      G_SPAWN_DO_NOT_REAP_CHILD, nullptr, nullptr, &rec, nullptr));
  std::unique_ptr<GPid, void (*) (GPid *)> reaper (&rec, [] (GPid *pid) {
    kill (*pid, SIGKILL);
    waitpid (*pid, nullptr, 0);
    g_spawn_close_pid (*pid);
  });
  Response r;
  ASSERT_TRUE (eventually ([&] {
        RawClient c (server.port ());
        r = c.request ("DESCRIBE", "/d0/live?follow=1", { "Accept: application/sdp" });
        return r.code == 200;
      }, within (15))) << r.code;
  /* open: "npt=START-" (START, where the first frame is, under a frame) */
  size_t range = r.body.find ("a=range:npt=");
  ASSERT_NE (std::string::npos, range) << r.body;
  std::string value = r.body.substr (range + 12, r.body.find ('\r', range) - range - 12);
  EXPECT_EQ ('-', value.back ()) << value;
  EXPECT_LT (g_ascii_strtod (value.c_str (), nullptr), 1.0 / kFps) << value;
  RtspPlayer p (server.url ("/d0/live?follow=1"));
  /* Frames timed by their RTP timestamps alone: a recorder slowed by the
   * machine's load adds a block late, and the jitter buffer's default
   * timing by arrival would show that wait as a jump in stream time. */
  g_object_set (p.source (), "buffer-mode", 0 /* none */, nullptr);
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  /* "now" is the live edge: a second client joining once the second
   * block is there starts in it, not at the recording's start */
  RawClient edge (server.port ());
  ASSERT_GE (edge.setup ("/d0/live?follow=1"), 1);
  ASSERT_TRUE (eventually ([&] {
        return vt_block_count (root, "d0", "live") >= 2; }, within (15)));
  r = edge.play ({ "Range: npt=now-" });
  ASSERT_EQ (200, r.code) << r.reason;
  EXPECT_GE (g_ascii_strtod (r.header ("range").c_str () + 4, nullptr), 1.0 - 0.05)
      << r.header ("range");
  ASSERT_TRUE (p.wait_eos (within (30))) << p.error ();
  StreamLog v = p.log ("VP8");
  EXPECT_EQ ((size_t) 4 * kFps, v.stream_time.size ());
  ASSERT_FALSE (v.stream_time.empty ());
  EXPECT_LT (v.stream_time.front (), secs (0.05));
  EXPECT_NEAR (4.0 - 1.0 / kFps, (double) v.stream_time.back () / GST_SECOND, 0.05);
}

/* ------------------------------------------------------------------ */
/* Refusals                                                            */

TEST_F (ServeTest, BadRequestsAnswerWithStatusCodes)
{
  Server server (root, { "--max-sessions", "3" });
  struct Case { const char *path; int code; } describe[] = {
    { "/d0/nope", 404 }, { "/nope", 404 }, { "/d9/rec", 404 },
    { "/", 400 }, { "/d0/rec/extra", 400 }, { "/d0/../rec", 400 },
    { "/%2e%2e", 400 }, { "/d0%2Frec", 400 }, { "/d0/rec%00", 400 },
    { "/d0/%2E", 400 }, { "/d0/re%5Cc", 400 },
    /* the index's one id rule: valid UTF-8, no C1 control either */
    { "/d0/re%FFc", 400 }, { "/d0/re%C2%85c", 400 },
    { "/d0/raw", 415 },    /* raw video: no payloader */
  };
  for (auto &c : describe) {
    RawClient cl (server.port ());
    EXPECT_EQ (c.code, cl.request ("DESCRIBE", c.path, { "Accept: application/sdp" }).code)
        << c.path;
  }
  gint64 start = recording_start_us (root, "d0", "rec");
  const std::string ranges[] = {
    "npt=7-", "npt=2-9", "npt=4-2", "clock=" + clock_text (start - 10 * G_USEC_PER_SEC) + "-",
    "clock=" + clock_text (start + 60 * G_USEC_PER_SEC) + "-", "smpte=0:00:01-",
  };
  /* one session for all: a closed one frees its slot only once the
   * server has torn its pipeline down */
  RawClient cl (server.port ());
  ASSERT_EQ (2, cl.setup ("/d0/rec"));
  for (auto &range : ranges) {
    EXPECT_EQ (457, cl.play ({ "Range: " + range }).code) << range;
    /* the session survives a refused range */
    EXPECT_EQ (200, cl.play ({ "Range: npt=0-1" }).code) << range;
  }
  /* the log names the refusals */
  EXPECT_TRUE (server.wait_line ([] (const std::string &l) {
        return l.find ("415") != std::string::npos && l.find ("no RTP payloader") !=
            std::string::npos; }));
}

/* A raw TCP connection to the server, for clients that misbehave. */
struct Peer {
  explicit Peer (int port)
  {
    fd = socket (AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons (port);
    a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ok = connect (fd, (sockaddr *) &a, sizeof a) == 0;
  }
  ~Peer () { close (fd); }
  /* Sends what it can of out without blocking and reads what came; false
   * once the server has closed the connection. */
  bool step (const std::string &out = "")
  {
    if (closed)
      return false;
    if (sent < out.size ()) {
      ssize_t n = send (fd, out.data () + sent, out.size () - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0)
        sent += n;
      else if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
        closed = true;
    }
    char buf[4096];
    for (;;) {
      ssize_t n = recv (fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        in.append (buf, n);
        continue;
      }
      if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
        closed = true;
      break;
    }
    return !closed;
  }
  int fd;
  bool ok;
  bool closed = false;
  size_t sent = 0;
  std::string in;
};

/* The limits the library does not have: connections that never complete
 * a request (silent, or a byte at a time) are closed once the request
 * timeout has passed, oversized requests (a 1 MB header line, 20 000
 * header lines, a 9 KB request line) get 413 (or 400) and are closed at
 * once, each limit logged once per client address; meanwhile a normal
 * client is answered at once and a client in a session, playing over its
 * TCP connection, is not idle. */
TEST_F (ServeTest, IdleSlowAndOversizedConnectionsAreClosed)
{
  const int timeout = 2;
  Server server (root, { "--request-timeout", std::to_string (timeout) });
  RawClient playing (server.port ());
  ASSERT_EQ (1, playing.setup ("/d0/long"));
  ASSERT_EQ (200, playing.play ().code);
  /* a client whose session ended is idle again */
  RawClient torn (server.port ());
  ASSERT_EQ (1, torn.setup ("/d0/long"));
  ASSERT_EQ (200, torn.teardown ().code);
  const std::string head = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n";
  std::string many;
  for (int i = 0; i < 20000; i++)
    many += "X-Line-" + std::to_string (i) + ": x\r\n";
  struct Big { const char *name; std::string request; } big[] = {
    { "1 MB header line", head + "X-Big: " + std::string (1 << 20, 'a') + "\r\n\r\n" },
    { "20000 header lines", head + many + "\r\n" },
    { "9 KB request line", "DESCRIBE " + server.url ("/d0/" + std::string (9000, 'r')) +
        " RTSP/1.0\r\nCSeq: 1\r\n\r\n" },
  };
  std::vector<std::unique_ptr<Peer>> idle, slow, oversized;
  for (int i = 0; i < 20; i++)
    idle.push_back (std::make_unique<Peer> (server.port ()));
  for (int i = 0; i < 5; i++)
    slow.push_back (std::make_unique<Peer> (server.port ()));
  for (size_t i = 0; i < G_N_ELEMENTS (big); i++)
    oversized.push_back (std::make_unique<Peer> (server.port ()));
  const gint64 t0 = g_get_monotonic_time ();
  double served_ms = 0;
  /* one byte every 250 ms: a request that never ends */
  const std::string trickle = head + "\r\n";
  std::vector<double> oversized_closed (G_N_ELEMENTS (big), -1);
  while ((g_get_monotonic_time () - t0) / 1e6 < at_most (timeout + 3)) {
    const double t = (g_get_monotonic_time () - t0) / 1e6;
    for (size_t i = 0; i < oversized.size (); i++)
      if (!oversized[i]->step (big[i].request) && oversized_closed[i] < 0)
        oversized_closed[i] = t;
    for (auto &p : slow)
      p->step (trickle.substr (0, std::min (trickle.size (), (size_t) (t / 0.25) + 1)));
    for (auto &p : idle)
      p->step ();
    if (served_ms == 0 && t > 0.5) {
      /* a normal client, while all of them hang on */
      RawClient normal (server.port ());
      gint64 a = g_get_monotonic_time ();
      Response r = normal.request ("DESCRIBE", "/d0/rec", { "Accept: application/sdp" });
      served_ms = (g_get_monotonic_time () - a) / 1e3;
      EXPECT_EQ (200, r.code);
    }
    bool all = std::all_of (idle.begin (), idle.end (), [] (auto &p) { return p->closed; }) &&
        std::all_of (slow.begin (), slow.end (), [] (auto &p) { return p->closed; });
    if (all && t > timeout)
      break;
    g_usleep (20000);
  }
  const double waited = (g_get_monotonic_time () - t0) / 1e6;
  EXPECT_LT (served_ms, at_most (500)) << "a normal client waited";
  for (auto *group : { &idle, &slow })
    for (auto &p : *group)
      EXPECT_TRUE (p->closed) << "open after " << waited << " s";
  EXPECT_GE (waited, timeout - 0.3) << "closed before the timeout";
  EXPECT_EQ (0, torn.request ("OPTIONS", "/d0/long", {}, within (1)).code)
      << "open after its TEARDOWN";
  for (size_t i = 0; i < oversized.size (); i++) {
    SCOPED_TRACE (big[i].name);
    EXPECT_TRUE (oversized[i]->closed);
    EXPECT_TRUE (oversized[i]->in.rfind ("RTSP/1.0 413", 0) == 0 ||
        oversized[i]->in.rfind ("RTSP/1.0 400", 0) == 0) << oversized[i]->in.substr (0, 80);
    EXPECT_LT (oversized_closed[i], at_most (1.5)) << "closed at " << oversized_closed[i];
  }
  /* the client in a session still plays */
  playing.clear_packets ();
  EXPECT_TRUE (playing.read_until ([&] { return playing.frames (0) >= 10; }, within (5)));
  int timeouts = 0, sizes = 0;
  for (auto &l : server.lines ()) {
    timeouts += l.rfind ("limit client=", 0) == 0 && l.find ("no complete request") !=
        std::string::npos;
    sizes += l.rfind ("limit client=", 0) == 0 && l.find ("413") != std::string::npos;
  }
  EXPECT_EQ (1, timeouts);
  EXPECT_EQ (1, sizes);
  if (HasFailure ())
    for (auto &l : server.lines ())
      ADD_FAILURE () << l;
}

/* A connection in a session is not idle between its requests, also after
 * a request the server refused: the library's refusals go out without
 * the session, and the idle bound once closed such a connection while
 * the next PLAY was still being answered (a slow seek under load: no
 * answer at all). */
TEST_F (ServeTest, ARefusedPlayLeavesTheSessionsConnectionOpen)
{
  Server server (root, { "--request-timeout", "1" });
  RawClient cl (server.port ());
  ASSERT_EQ (2, cl.setup ("/d0/rec"));
  ASSERT_EQ (200, cl.play ({ "Range: npt=0-1" }).code);
  ASSERT_EQ (200, cl.pause ().code);
  for (const char *bad : { "Range: npt=5-1", "Range: npt=abc-" }) {
    SCOPED_TRACE (bad);
    EXPECT_NE (200, cl.play ({ bad }).code);
    g_usleep ((gulong) (2.5 * G_USEC_PER_SEC));    /* past the idle bound */
    EXPECT_EQ (200, cl.play ({ "Range: npt=1-2" }).code);
    EXPECT_EQ (200, cl.pause ().code);
  }
  for (auto &l : server.lines ())
    EXPECT_EQ (std::string::npos, l.find ("limit client=")) << l;
}

/* Connections over --max-client-connections from one address, or over
 * --max-connections in all, are closed at once; the ones held are
 * served, and a slot frees when one closes. */
TEST_F (ServeTest, ConnectionMaxima)
{
  for (const char *option : { "--max-client-connections", "--max-connections" }) {
    SCOPED_TRACE (option);
    Server server (root, { option, "3" });
    std::vector<std::unique_ptr<Peer>> held;
    for (int i = 0; i < 3; i++)
      held.push_back (std::make_unique<Peer> (server.port ()));
    Peer over (server.port ());
    EXPECT_TRUE (eventually ([&] { return !over.step (); }, within (2)));
    for (auto &p : held)
      EXPECT_TRUE (p->step ());
    const std::string options = "OPTIONS * RTSP/1.0\r\nCSeq: 1\r\n\r\n";
    EXPECT_TRUE (eventually ([&] { held[0]->step (options);
          return held[0]->in.rfind ("RTSP/1.0 200", 0) == 0; }, within (2)));
    held.pop_back ();
    EXPECT_TRUE (eventually ([&] {
          RawClient c (server.port ());
          return c.request ("OPTIONS", "/d0/rec", {}, within (1)).code == 200; }, within (5)));
    EXPECT_TRUE (server.wait_line ([] (const std::string &l) {
          return l.rfind ("limit client=", 0) == 0 && l.find ("the most") != std::string::npos; }));
  }
}

/* Sessions over --max-sessions are refused with 503; a slot frees when a
 * session ends. */
TEST_F (ServeTest, SessionLimit)
{
  Server server (root, { "--max-sessions", "2" });
  RawClient a (server.port ()), b (server.port ()), c (server.port ());
  ASSERT_EQ (2, a.setup ("/d0/rec"));
  ASSERT_EQ (2, b.setup ("/d0/rec"));
  Response r;
  EXPECT_EQ (-1, c.setup ("/d0/rec", &r));
  EXPECT_EQ (503, r.code);
  EXPECT_NE ("", r.header ("retry-after"));
  EXPECT_NE (std::string::npos, r.reason.find ("2 sessions")) << r.reason;
  EXPECT_EQ (200, a.teardown ().code);
  RawClient d (server.port ());
  EXPECT_TRUE (eventually ([&] {
        RawClient e (server.port ());
        return e.request ("DESCRIBE", "/d0/rec", { "Accept: application/sdp" }).code == 200;
      }, within (10)));
}

/* Admission: a server left a sliver of its one CPU by hogs, its sessions
 * fall behind real time; a newcomer is then refused with 503, a
 * Retry-After and the reason, instead of being let in to make everybody
 * later.  Once the sessions held are back in real time (still playing), a
 * newcomer is let in again. */
TEST_F (ServeTest, NewcomersAreRefusedWhileTheSessionsPlayingAreLate)
{
  const int cpu = first_cpu ();
  Server server (root, { "--max-late-ms", "200" }, Pinned { cpu });
  std::vector<std::unique_ptr<RawClient>> held;
  for (int i = 0; i < 8; i++) {
    held.push_back (std::make_unique<RawClient> (server.port ()));
    ASSERT_EQ (2, held.back ()->setup ("/d0/avlong"));
    ASSERT_EQ (200, held.back ()->play ().code);
  }
  const gint64 played_us = g_get_monotonic_time ();
  /* the held clients read on, each in a thread of its own */
  std::atomic<bool> done{false};
  std::vector<std::thread> readers;
  for (auto &c : held)
    readers.emplace_back ([&done, c = c.get ()] {
      c->read_until ([&done] { return done.load (); }, within (60));
    });
  auto describe = [&] {
    RawClient c (server.port ());
    return c.request ("DESCRIBE", "/d0/avlong", { "Accept: application/sdp" }, within (20));
  };
  lowest_priority (server.pid ());
  std::atomic<bool> hogging{true};
  std::vector<std::thread> hogs;
  for (int i = 0; i < 4; i++)
    hogs.emplace_back ([&hogging, cpu] {
      cpu_set_t set;
      CPU_ZERO (&set);
      CPU_SET (cpu, &set);
      pthread_setaffinity_np (pthread_self (), sizeof set, &set);
      while (hogging.load (std::memory_order_relaxed)) {}
    });
  Response r;
  const bool refused = eventually ([&] { return (r = describe ()).code == 503; },
      within (20));
  hogging = false;
  for (auto &t : hogs)
    t.join ();
  EXPECT_TRUE (refused) << r.code << " " << r.reason;
  EXPECT_NE ("", r.header ("retry-after"));
  EXPECT_NE (std::string::npos, r.reason.find ("behind real time")) << r.reason;
  bool let_in = eventually ([&] { return (r = describe ()).code == 200; }, within (10));
  EXPECT_TRUE (let_in) << r.code << " " << r.reason;
  EXPECT_LT ((g_get_monotonic_time () - played_us) / 1e6, 15.0)
      << "let in only once the sessions held had ended";
  done = true;
  for (auto &t : readers)
    t.join ();
  bool logged = false;
  for (auto &l : server.lines ())
    logged = logged || (l.find ("503") != std::string::npos &&
        l.find ("behind real time") != std::string::npos);
  EXPECT_TRUE (logged);
}

/* With --users every request needs a login: without one, or with a wrong
 * password, 401 (also for recordings that do not exist, so that their
 * existence is not told); with the right one rtspsrc plays. */
TEST_F (ServeTest, AuthenticationRefusesWithoutAndWithWrongCredentials)
{
  std::string users = dir->file ("users");
  gchar *ha1 = g_compute_checksum_for_string (G_CHECKSUM_MD5, "alice:vantrel:s3cret", -1);
  ASSERT_TRUE (g_file_set_contents (users.c_str (),
      (std::string ("alice:vantrel:") + ha1 + "\n").c_str (), -1, nullptr));
  g_free (ha1);
  Server server (root, { "--users", users });
  for (const char *path : { "/d0/rec", "/d0/nope", "/../x" }) {
    RawClient cl (server.port ());
    Response r = cl.request ("DESCRIBE", path, { "Accept: application/sdp" });
    EXPECT_EQ (401, r.code) << path;
    EXPECT_EQ (0u, r.header ("www-authenticate").rfind ("Digest", 0))
        << r.header ("www-authenticate");
  }
  {
    RtspPlayer wrong (server.url ("/d0/rec"), "alice", "guess");
    wrong.set_state (GST_STATE_PLAYING);
    EXPECT_FALSE (wrong.wait_eos (within (15)));
    EXPECT_EQ (0u, wrong.frames ("VP8"));
  }
  RtspPlayer right (server.url ("/d0/jpeg"), "alice", "s3cret");
  ASSERT_TRUE (right.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (right.wait_eos ()) << right.error ();
  EXPECT_EQ ((size_t) 2 * kFps, right.frames ("JPEG"));
}

/* A digest login as every RTSP client makes it (RFC 2617 without qop): a
 * first try gets the challenge, then each request carries the response for
 * its method and URL under that nonce. */
class DigestLogin {
public:
  DigestLogin (RawClient &client, std::string user, const std::string &password,
      int port)
    : client_ (client), user_ (std::move (user)),
      base_ ("rtsp://127.0.0.1:" + std::to_string (port)),
      ha1_ (md5 (user_ + ":vantrel:" + password)) {}

  Response request (const std::string &method, const std::string &path,
      std::vector<std::string> headers = {})
  {
    const std::string url = base_ + path;
    if (nonce_.empty ()) {
      Response challenge = client_.request (method, url, headers);
      const std::string www = challenge.header ("www-authenticate");
      const size_t at = www.find ("nonce=\"");
      if (challenge.code != 401 || at == std::string::npos)
        return challenge;
      nonce_ = www.substr (at + 7, www.find ('"', at + 7) - at - 7);
    }
    const std::string response = md5 (ha1_ + ":" + nonce_ + ":" + md5 (method + ":" + url));
    headers.push_back ("Authorization: Digest username=\"" + user_ +
        "\", realm=\"vantrel\", nonce=\"" + nonce_ + "\", uri=\"" + url +
        "\", response=\"" + response + "\"");
    return client_.request (method, url, headers);
  }

private:
  static std::string md5 (const std::string &text)
  {
    gchar *sum = g_compute_checksum_for_string (G_CHECKSUM_MD5, text.c_str (), -1);
    std::string out (sum);
    g_free (sum);
    return out;
  }
  RawClient &client_;
  std::string user_, base_, ha1_, nonce_;
};

/* --access: alice may see camera d0 (every recording here: none names a
 * source), carol only "yard".  To carol each recording is one that is not
 * there, at DESCRIBE (rtspsrc, FFmpeg), at a SETUP without one, and at a
 * PLAY of alice's session sent on a connection of her own: 404 with the
 * reason and the log line of a missing recording.  Alice plays. */
TEST_F (ServeTest, AccessRightsHideOtherCameras)
{
  const std::string users = dir->file ("users-rights"), access = dir->file ("access");
  std::string text;
  for (const char *user : { "alice", "carol" }) {
    gchar *ha1 = g_compute_checksum_for_string (G_CHECKSUM_MD5,
        (std::string (user) + ":vantrel:pw-" + user).c_str (), -1);
    text += std::string (user) + ":vantrel:" + ha1 + "\n";
    g_free (ha1);
  }
  ASSERT_TRUE (g_file_set_contents (users.c_str (), text.c_str (), -1, nullptr));
  ASSERT_TRUE (g_file_set_contents (access.c_str (), "# cameras\nalice:d0\ncarol:yard\n",
      -1, nullptr));
  Server server (root, { "--users", users, "--access", access });
  const int port = server.port ();
  const std::string transport = "Transport: RTP/AVP/TCP;unicast;interleaved=0-1";

  /* DESCRIBE and a SETUP without one: carol's answers for a recording that
   * is there are those for one that is not (the SETUP comes after alice's
   * DESCRIBE, which served the path: its media is found before the
   * request's own checks) */
  for (const char *method : { "DESCRIBE", "SETUP" }) {
    SCOPED_TRACE (method);
    const bool setup = g_str_equal (method, "SETUP");
    std::vector<std::string> headers = { setup ? transport : "Accept: application/sdp" };
    RawClient a (port), b (port);
    Response hidden = DigestLogin (a, "carol", "pw-carol", port).request (method,
        setup ? "/d0/jpeg/stream=0" : "/d0/jpeg", headers);
    Response missing = DigestLogin (b, "carol", "pw-carol", port).request (method,
        setup ? "/d0/nope/stream=0" : "/d0/nope", headers);
    EXPECT_EQ (404, hidden.code) << hidden.reason;
    EXPECT_EQ (missing.code, hidden.code);
    EXPECT_EQ (missing.reason, hidden.reason);
    EXPECT_EQ (missing.body, hidden.body);
    RawClient c (port);
    EXPECT_EQ (200, DigestLogin (c, "alice", "pw-alice", port).request (method,
        setup ? "/d0/jpeg/stream=0" : "/d0/jpeg", headers).code);
  }

  /* carol's valid login after one of alice's that is not: the library
   * takes the valid one, and alice's name must not lend its rights */
  {
    RawClient cl (port);
    Response r = DigestLogin (cl, "carol", "pw-carol", port).request ("DESCRIBE", "/d0/jpeg",
        { "Accept: application/sdp", "Authorization: Digest username=\"alice\", "
          "realm=\"vantrel\", nonce=\"0\", uri=\"/d0/jpeg\", response=\"0\"" });
    EXPECT_EQ (401, r.code) << r.reason;
  }

  /* a PLAY of alice's session by carol */
  RawClient owner (port), other (port);
  DigestLogin alice (owner, "alice", "pw-alice", port);
  ASSERT_EQ (200, alice.request ("DESCRIBE", "/d0/jpeg", { "Accept: application/sdp" }).code);
  Response set = alice.request ("SETUP", "/d0/jpeg/stream=0", { transport });
  ASSERT_EQ (200, set.code);
  const std::string session = set.header ("session").substr (0, set.header ("session").find (';'));
  Response stolen = DigestLogin (other, "carol", "pw-carol", port).request ("PLAY", "/d0/jpeg/",
      { "Session: " + session, "Range: npt=0-" });
  EXPECT_EQ (404, stolen.code) << stolen.reason;
  EXPECT_EQ (200, alice.request ("PLAY", "/d0/jpeg/", { "Range: npt=0-" }).code);

  /* clients nobody here wrote */
  RtspPlayer allowed (server.url ("/d0/jpeg"), "alice", "pw-alice");
  ASSERT_TRUE (allowed.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (allowed.wait_eos ()) << allowed.error ();
  EXPECT_EQ ((size_t) 2 * kFps, allowed.frames ("JPEG"));
  std::string said[2];
  const char *paths[2] = { "/d0/jpeg", "/d0/nope" };
  for (int i = 0; i < 2; i++) {
    int status = -1;
    said[i] = slurp_command (shell_timeout (30) + "ffprobe -v error -rtsp_transport tcp "
        "rtsp://carol:pw-carol@127.0.0.1:" + std::to_string (port) + paths[i],
        &status);
    EXPECT_FALSE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << said[i];
    EXPECT_NE (std::string::npos, said[i].find ("404 Not Found")) << said[i];
    /* the same but for the path and FFmpeg's own pointers */
    said[i] = std::regex_replace (said[i], std::regex (paths[i] + std::string ("|0x[0-9a-f]+")),
        "X");
  }
  EXPECT_EQ (said[1], said[0]);

  /* the log says of carol's refusals what it says of a missing recording */
  int hidden_lines = 0;
  for (auto &l : server.lines ())
    if (l.find ("d0/jpeg") != std::string::npos &&
        l.find (": 404 Not Found") != std::string::npos)
      hidden_lines++;
  EXPECT_EQ (hidden_lines, 4);    /* DESCRIBE, SETUP, PLAY, FFmpeg's DESCRIBE */
  if (HasFailure ())
    for (auto &l : server.lines ())
      ADD_FAILURE () << l;
}

/* A rights file that is wrong stops the server, naming the line; one
 * without a users file is a usage error. */
TEST_F (ServeTest, RightsFileIsCheckedAtStart)
{
  const std::string users = dir->file ("users-one"), access = dir->file ("access-bad");
  gchar *ha1 = g_compute_checksum_for_string (G_CHECKSUM_MD5, "alice:vantrel:pw", -1);
  ASSERT_TRUE (g_file_set_contents (users.c_str (),
      (std::string ("alice:vantrel:") + ha1 + "\n").c_str (), -1, nullptr));
  g_free (ha1);
  struct Case { const char *text; std::string args; int code; const char *says; } cases[] = {
    { "alice:d0\nalice d0\n", " --users " + users, 4, "line 2: each line must be user:camera" },
    { "alice:d0\nbob:d0\n", " --users " + users, 4, "line 2: user 'bob' is not in the users file" },
    { "alice:../d0\n", " --users " + users, 4, "line 1: " },
    { "alice:d0\n", "", 2, "--access needs --users" },
  };
  for (const auto &c : cases) {
    SCOPED_TRACE (c.text);
    ASSERT_TRUE (g_file_set_contents (access.c_str (), c.text, -1, nullptr));
    int status = -1;
    std::string out = slurp_command (shell_timeout (10) + tool_path () + " --port 0 --root " +
        root + c.args + " --access " + access, &status);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == c.code) << out;
    EXPECT_NE (std::string::npos, out.find (c.says)) << out;
  }
}

/* RTSP over TLS with --tls-cert/--tls-key (a self-signed certificate the
 * test makes): rtspsrc plays rtsps:// with every frame; a plain RTSP
 * request to the same port gets no RTSP answer; the key is never logged,
 * and a certificate or key file that is not there or not PEM stops the
 * server with its exit code. */
TEST_F (ServeTest, RtspOverTls)
{
  gchar *openssl = g_find_program_in_path ("openssl");
  g_free (openssl);
  if (!openssl)
    FAIL () << "openssl missing (Debian package openssl)";
  const std::string cert = dir->file ("cert.pem"), key = dir->file ("key.pem");
  int status = -1;
  std::string out = slurp_command (shell_timeout (30) + "openssl req -x509 -newkey ec "
      "-pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=127.0.0.1 "
      "-keyout " + key + " -out " + cert, &status);
  ASSERT_EQ (0, status) << out;
  {
    Server server (root, { "--tls-cert", cert, "--tls-key", key });
    ASSERT_GT (server.port (), 0);
    RtspPlayer p ("rtsps://127.0.0.1:" + std::to_string (server.port ()) + "/d0/jpeg");
    g_object_set (p.source (), "tls-validation-flags", 0, nullptr);
    ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
    ASSERT_TRUE (p.wait_eos ()) << p.error ();
    EXPECT_EQ ((size_t) 2 * kFps, p.frames ("JPEG"));
    RawClient plain (server.port ());
    EXPECT_EQ (0, plain.request ("OPTIONS", "/d0/jpeg", {}, within (3)).code);
    gchar *key_text = nullptr;
    ASSERT_TRUE (g_file_get_contents (key.c_str (), &key_text, nullptr, nullptr));
    std::string k (key_text);
    g_free (key_text);
    const std::string secret = k.substr (k.find ('\n') + 1, 40);
    for (auto &l : server.lines ())
      EXPECT_EQ (std::string::npos, l.find (secret)) << l;
  }
  struct Case { std::vector<std::string> args; int code; const char *says; } cases[] = {
    { { "--tls-cert", dir->file ("no-cert.pem"), "--tls-key", key }, 3, "no-cert.pem" },
    { { "--tls-cert", key, "--tls-key", cert }, 4, "--tls-cert" },
    { { "--tls-cert", cert }, 2, "--tls-key" },
  };
  for (const auto &c : cases) {
    std::string args;
    for (auto &a : c.args)
      args += " " + a;
    out = slurp_command (shell_timeout (10) + tool_path () + " --port 0 --root " + root + args,
        &status);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == c.code) << args << ": " << out;
    EXPECT_NE (std::string::npos, out.find (c.says)) << args << ": " << out;
  }
}

/* A server that cannot start says why and exits with the tools' code for
 * it: a users file that is not htdigest for this realm is invalid input
 * (4), a file named by an option that is not there is not found (3), an
 * option out of range is a usage error (2), a port another server holds
 * cannot be listened on (6). */
TEST_F (ServeTest, StartupFailuresExitWithTheirCodes)
{
  std::string bad = dir->file ("users-bad");
  ASSERT_TRUE (g_file_set_contents (bad.c_str (), "alice:password\n", -1, nullptr));
  /* a port taken by a listening socket of the test's own */
  int taken = socket (AF_INET, SOCK_STREAM, 0);
  ASSERT_GE (taken, 0);
  std::unique_ptr<int, void (*) (int *)> closer (&taken, [] (int *fd) { close (*fd); });
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  ASSERT_EQ (0, bind (taken, (sockaddr *) &a, sizeof a));
  ASSERT_EQ (0, listen (taken, 1));
  ASSERT_EQ (0, getsockname (taken, (sockaddr *) &a, &len));
  const std::string port = std::to_string (ntohs (a.sin_port));
  struct Case { std::string args; int code; const char *says; } cases[] = {
    { "--port 0 --users " + bad, 4, "htdigest" },
    { "--port 0 --users " + dir->file ("no-users"), 3, "no-users" },
    { "--port 0 --floor-file " + dir->file ("no-floor.mkv"), 3, "no-floor.mkv" },
    { "--port 70000", 2, "--port" },
    { "--port 0 --max-sessions 0", 2, "--max-sessions" },
    { "--port " + port, 6, "cannot listen" },
  };
  for (const auto &c : cases) {
    int status = -1;
    std::string out = slurp_command (shell_timeout (10) + tool_path () + " --root " +
        root + " " + c.args, &status);
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == c.code)
        << c.args << ": " << out;
    EXPECT_NE (std::string::npos, out.find (c.says)) << c.args << ": " << out;
  }
}

/* --help ends with the exit codes every tool shares. */
TEST_F (ServeTest, HelpListsTheExitCodes)
{
  int status = -1;
  std::string out = slurp_command (shell_timeout (10) + tool_path () + " --help", &status);
  EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << out;
  for (const char *line : { "0  done", "2  usage", "3  not found", "6  cannot listen" })
    EXPECT_NE (std::string::npos, out.find (line)) << line << " in " << out;
}

/* ------------------------------------------------------------------ */
/* Load                                                                */

/* 32 clients at once, in real time, each on a range of its own: every
 * client gets every frame of its range, about as fast as it plays. */
TEST_F (ServeTest, ThirtyTwoClientsInRealTime)
{
  Server server (root, { "--max-sessions", "40" });
  const int n = 32;
  /* block starts; npt 2, where the prerolled first block ends, has a test
   * of its own */
  const int starts[] = { 0, 4, 6, 8, 10 };
  std::vector<std::unique_ptr<RtspPlayer>> players;
  for (int i = 0; i < n; i++) {
    players.push_back (std::make_unique<RtspPlayer> (server.url (
            i % 2 ? "/d0/long" : "/long")));
    ASSERT_TRUE (players.back ()->set_state (GST_STATE_PAUSED));
    ASSERT_TRUE (players.back ()->seek (1.0, secs (starts[i % 5]), secs (starts[i % 5] + 3)));
  }
  gint64 t0 = g_get_monotonic_time ();
  for (auto &p : players)
    ASSERT_TRUE (p->set_state (GST_STATE_PLAYING));
  for (int i = 0; i < n; i++) {
    SCOPED_TRACE (i);
    ASSERT_TRUE (players[i]->wait_eos (within (40))) << players[i]->error ();
    StreamLog v = players[i]->log ("VP8");
    EXPECT_EQ ((size_t) 3 * kFps, v.stream_time.size ());
    ASSERT_FALSE (v.stream_time.empty ());
    EXPECT_NEAR (starts[i % 5], (double) v.stream_time.front () / GST_SECOND, 0.05);
    double wall = (v.arrival_us.back () - v.arrival_us.front ()) / 1e6;
    EXPECT_GT (wall, 2.5) << "not paced in real time";
    EXPECT_LT (wall, at_most (4.5)) << "fell behind real time";
  }
  double total = (g_get_monotonic_time () - t0) / 1e6;
  EXPECT_LT (total, at_most (15.0));
}

/* Clients that vanish (TCP reset, no TEARDOWN) leave nothing behind: after
 * a second round like the first, the server holds no more fds or threads
 * than after the first, and every session has ended. */
TEST_F (ServeTest, VanishedClientsLeaveNothingBehind)
{
  Server server (root);
  /* 16 s of video and audio: setting up a round's sessions one after
   * another takes seconds on a loaded machine, and the first must not
   * reach the end of the recording before its client vanishes. */
  auto round = [&] (int n) {
    std::vector<std::unique_ptr<RawClient>> cl;
    for (int i = 0; i < n; i++) {
      cl.push_back (std::make_unique<RawClient> (server.port ()));
      EXPECT_EQ (2, cl.back ()->setup ("/d0/avlong"));
      EXPECT_EQ (200, cl.back ()->play ().code);
    }
    for (auto &c : cl)
      c->read_until ([&] { return c->frames (0) >= 5; }, within (5));
    for (auto &c : cl)
      c->reset ();
  };
  const int n = 16;
  round (n);
  ASSERT_TRUE (eventually ([&] { return server.sessions ().size () == (size_t) n; },
      within (20))) << server.sessions ().size ();
  g_usleep (G_USEC_PER_SEC);
  int fds = server.count_dir ("fd"), threads = server.count_dir ("task");
  round (n);
  ASSERT_TRUE (eventually ([&] { return server.sessions ().size () == (size_t) 2 * n; },
      within (20))) << server.sessions ().size ();
  EXPECT_TRUE (eventually ([&] {
        return server.count_dir ("fd") <= fds && server.count_dir ("task") <= threads;
      }, within (20))) << "fds " << server.count_dir ("fd") << " (after round 1: "
      << fds << "), threads " << server.count_dir ("task") << " (" << threads << ")";
  /* Sessions that end at the same moment may log in either order: the
   * count of active sessions reached 0 in one of the last lines. */
  auto s = server.sessions ();
  bool none_left = false;
  for (size_t i = s.size () - n; i < s.size (); i++) {
    none_left = none_left || s[i].find (" active=0") != std::string::npos;
    /* "connection closed", or "closed" when the session went first. */
    EXPECT_NE (std::string::npos, s[i].find ("closed\"")) << s[i];
  }
  EXPECT_TRUE (none_left) << s.back ();
}

/* A client that stops reading does not hold up another one. */
TEST_F (ServeTest, StalledClientDoesNotStallOthers)
{
  Server server (root);
  RawClient stalled (server.port (), 4096);
  ASSERT_EQ (1, stalled.setup ("/d0/long"));
  ASSERT_EQ (200, stalled.play ().code);
  g_usleep (G_USEC_PER_SEC);      /* its socket buffers fill up */
  RtspPlayer p (server.url ("/d0/long"));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.seek (1.0, secs (0), secs (4)));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (p.wait_eos (within (20))) << p.error ();
  StreamLog v = p.log ("VP8");
  EXPECT_EQ ((size_t) 4 * kFps, v.stream_time.size ());
  ASSERT_FALSE (v.arrival_us.empty ());
  double wall = (v.arrival_us.back () - v.arrival_us.front ()) / 1e6;
  EXPECT_LT (wall, at_most (5.5));
}

/* RTP time of a packet against an earlier one: how far on (negative:
 * back), across the wrap of 32 bits. */
gint64 rtp_after (guint32 ts, guint32 earlier)
{
  return (gint64) (gint32) (ts - earlier);
}

/* One session changes its rate again and again: forwards at 2, backwards
 * at -1 and -8, forwards again at 1, with PLAYs that each name a range
 * across blocks.  Backwards and beyond 2x only key frames come (a decoder
 * takes inter frames forwards only); each phase's frames
 * cover its range at the rate asked, the first one right after the
 * answer, and the RTP time of video and audio never goes back while the
 * media time runs backwards. */
TEST_F (ServeTest, RatesChangeWithinASessionAndRtpTimeNeverGoesBack)
{
  Server server (root);
  RawClient cl (server.port ());
  ASSERT_EQ (2, cl.setup ("/d0/gop"));
  struct Phase {
    const char *range;
    const char *scale;
    int frames;         /* video frames of the range, as sent */
    double wall;        /* seconds it takes */
  } phases[] = {
    { "npt=0-4", "2", 4 * kFps, 2 },
    { "npt=8-2", "-1", 6 * kFps / 10, 6 },
    { "npt=2-4", "1", 2 * kFps, 2 },
    { "npt=9-1", "-8", 8 * kFps / 10, 1 },
    { "npt=1-9", "8", 8 * kFps / 10, 1 },
  };
  for (auto &ph : phases) {
    SCOPED_TRACE (std::string (ph.range) + " scale " + ph.scale);
    cl.clear_packets ();
    const gint64 asked_us = g_get_monotonic_time ();
    Response r = cl.play ({ std::string ("Range: ") + ph.range,
        std::string ("Scale: ") + ph.scale });
    ASSERT_EQ (200, r.code) << r.reason;
    double from, to, asked_from, asked_to;
    ASSERT_EQ (2, sscanf (r.header ("range").c_str (), "npt=%lf-%lf", &from, &to))
        << r.header ("range");
    ASSERT_EQ (2, sscanf (ph.range, "npt=%lf-%lf", &asked_from, &asked_to));
    /* forwards the start is the key frame at or before it */
    EXPECT_NEAR (asked_from, from, 0.35) << r.header ("range");
    EXPECT_NEAR (asked_to, to, 0.05) << r.header ("range");
    EXPECT_NEAR (g_ascii_strtod (ph.scale, nullptr),
        g_ascii_strtod (r.header ("scale").c_str (), nullptr), 0.01);
    const gint64 answered_us = g_get_monotonic_time ();
    /* The RTCP BYE ends only a session's first play to the end (a source
     * leaves once): the range's frames, then a while for any beyond it. */
    ASSERT_TRUE (cl.read_until ([&] { return cl.frames (0) >= ph.frames - 1; },
        within (ph.wall + 10))) << cl.frames (0) << " frames";
    cl.read_until ([] { return false; }, within (0.5));
    auto video = cl.packets (0);
    ASSERT_FALSE (video.empty ());
    const bool key_frames_only = g_ascii_strtod (ph.scale, nullptr) < 0 ||
        g_ascii_strtod (ph.scale, nullptr) > 2;
    EXPECT_NEAR (ph.frames, cl.frames (0), key_frames_only ? 1 : 2);
    /* the first frame right after the answer, the last at the range's end */
    EXPECT_LT ((video.front ().arrival_us - answered_us) / 1e6, at_most (0.25));
    const double took = (video.back ().arrival_us - asked_us) / 1e6;
    EXPECT_GT (took, ph.wall - ph.wall / ph.frames - 0.2);
    EXPECT_LT (took, at_most (ph.wall + 1.0));
    /* RTP time goes on within the PLAY at the pace the packets are sent
     * (each PLAY's seek starts it anew, as its RTP-Info says) */
    for (int channel : { 0, 2 }) {
      auto got = cl.packets (channel);
      for (size_t i = 1; i < got.size (); i++)
        EXPECT_GE (rtp_after (got[i].ts, got[i - 1].ts), 0) << "RTP time of channel "
            << channel << " went back at seq " << got[i].seq;
    }
    const double rtp_span = rtp_after (video.back ().ts, video.front ().ts) / 90000.0;
    const double sent_span = (video.back ().arrival_us - video.front ().arrival_us) / 1e6;
    EXPECT_NEAR (sent_span, rtp_span, at_most (0.3));
  }
}

/* rtspsrc changes the rate with seeks in one session: forwards at 2, then
 * backwards at -1 (which used to deliver one buffer in 4 s), then forwards
 * at 1.  Backwards it gets the key frames in real time, the first at once,
 * with timestamps that go on; forwards again every frame. */
TEST_F (ServeTest, RtspsrcReversesAfterARateChange)
{
  Server server (root);
  RtspPlayer p (server.url ("/d0/gop"));
  ASSERT_TRUE (p.set_state (GST_STATE_PAUSED));
  ASSERT_TRUE (p.seek (2.0, secs (0)));
  ASSERT_TRUE (p.set_state (GST_STATE_PLAYING));
  ASSERT_TRUE (eventually ([&] { return p.frames ("VP8") >= 30; }, within (10)));
  p.clear ();
  const gint64 asked_us = g_get_monotonic_time ();
  ASSERT_TRUE (p.seek (-1.0, secs (0), secs (8)));
  /* 4 s of the 8 backwards (its end would end the stream: the server's
   * RTCP BYE), a key frame every 10 frames */
  g_usleep ((gulong) (4.2 * G_USEC_PER_SEC));
  StreamLog v = p.log ("VP8");
  ASSERT_GE (v.stream_time.size (), (size_t) 4 * kFps / 10 - 1) << p.summary ();
  EXPECT_LE (v.stream_time.size (), (size_t) 4 * kFps / 10 + 2) << p.summary ();
  EXPECT_LT ((v.arrival_us.front () - asked_us) / 1e6, at_most (1.0));
  for (size_t i = 1; i < v.stream_time.size (); i++)
    EXPECT_GT (v.stream_time[i], v.stream_time[i - 1]) << "timestamps went back at " << i;
  p.clear ();
  ASSERT_TRUE (p.seek (1.0, secs (4), secs (6)));
  ASSERT_TRUE (p.wait_eos (within (15))) << p.error () << " " << p.summary ();
  v = p.log ("VP8");
  EXPECT_NEAR (2 * kFps, (double) v.stream_time.size (), 2);
  ASSERT_FALSE (v.stream_time.empty ());
  EXPECT_NEAR (4.0, v.stream_time.front () / 1e9, 0.05);
}

}  // namespace
