#!/usr/bin/python3
"""A raw RTSP client for bench/serve-bench.sh: RTP over TCP interleaved.

  serve_client.py first N URL...
      N sessions per URL one after the other (the URLs in turn): DESCRIBE,
      SETUP of every stream, PLAY from 0; the time from sending PLAY to the
      first interleaved frame ('$'), then TEARDOWN.  Prints the median and
      the spread in ms, a line per URL.  FIRST_SCALE and FIRST_RANGE set
      the PLAY's Scale and Range (default: npt=0-, no Scale).  QUICKACK=1 acknowledges every
      read at once (TCP_QUICKACK), which leaves the client's delayed ACK
      out of the time.

  serve_client.py load URL K SECONDS PID
      K sessions at once: all DESCRIBE and SETUP first, then all PLAY
      npt=0-SECONDS together.  Each client checks that it is held at real
      time: every RTP packet arrives at most LATE_S after the time its RTP
      timestamp says (counted from the session's first packet), and every
      stream reaches the end of the range, and the first stream (video)
      has every frame of the range but one at VIDEO_FPS (default 30; 0
      does not count frames).  The clients run in threads of worker
      processes (PER_PROCESS each) and set up a few at a time (the load is
      playing, not a burst of DESCRIBEs).  The server's CPU time
      (utime + stime of /proc/PID/stat) is read after the SETUPs and when
      the last client has its range, before the TEARDOWNs.  Prints one
      line of key=value pairs: held (in real time to the end), admitted
      and refused (503: a limit or admission), unended (admitted, but the
      stream stopped before the end of its range).

Every socket operation has a timeout; a client that cannot finish counts
as not held.  Only the standard library is used.
"""

import os
import socket
import statistics
import sys
import threading
import time

LATE_S = 1.0          # a packet later than this behind real time: not held
IDLE_S = 3.0          # no packet for this long: the stream stopped
IO_TIMEOUT = 15.0     # any single RTSP exchange
SETUP_TIMEOUT = 60.0  # DESCRIBE and SETUP under load
CLK_TCK = os.sysconf("SC_CLK_TCK")
QUICKACK = os.environ.get("QUICKACK") == "1"
# The frame rate of the first stream (video): a held client has every frame
# of its range but one (0: not checked).
VIDEO_FPS = float(os.environ.get("VIDEO_FPS", "30"))
# What "first" plays: from 0 forwards, or FIRST_SCALE=-1 FIRST_RANGE=npt=8-0
# backwards.
FIRST_SCALE = os.environ.get("FIRST_SCALE") or None
FIRST_RANGE = os.environ.get("FIRST_RANGE", "npt=0-")


class RtspError(Exception):
    pass


class Session:
    def __init__(self, url):
        rest = url[len("rtsp://"):]
        hostport, _, path = rest.partition("/")
        host, _, port = hostport.partition(":")
        self.url = url
        self.sock = socket.create_connection((host, int(port or 554)), timeout=IO_TIMEOUT)
        self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        self.buf = bytearray()
        self.cseq = 0
        self.session = None
        self.streams = []      # (control url, clock rate)
        self.rtpinfo = {}      # channel -> rtptime
        self.packets = []      # callback target, see read_frames

    # -- RTSP messages ------------------------------------------------
    def send(self, method, url, headers=()):
        self.cseq += 1
        lines = ["%s %s RTSP/1.0" % (method, url), "CSeq: %d" % self.cseq,
                 "User-Agent: vantrel-serve-bench"]
        if self.session:
            lines.append("Session: " + self.session)
        lines += list(headers)
        self.sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode())
        return self.cseq

    def fill(self):
        if QUICKACK:
            self.sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_QUICKACK, 1)
        data = self.sock.recv(65536)
        if not data:
            raise RtspError("connection closed")
        self.buf += data

    def next_message(self, on_frame=None):
        """The next RTSP response; interleaved frames before it go to on_frame."""
        while True:
            if self.buf[:1] == b"$":
                if len(self.buf) < 4:
                    self.fill()
                    continue
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < 4 + n:
                    self.fill()
                    continue
                if on_frame:
                    on_frame(self.buf[1], bytes(self.buf[4:4 + n]))
                del self.buf[:4 + n]
                continue
            end = self.buf.find(b"\r\n\r\n")
            if end < 0:
                self.fill()
                continue
            head = self.buf[:end].decode("latin-1").split("\r\n")
            headers = {}
            for line in head[1:]:
                k, _, v = line.partition(":")
                headers[k.strip().lower()] = v.strip()
            clen = int(headers.get("content-length", "0"))
            while len(self.buf) < end + 4 + clen:
                self.fill()
            body = bytes(self.buf[end + 4:end + 4 + clen]).decode("latin-1")
            del self.buf[:end + 4 + clen]
            parts = head[0].split(" ", 2)
            if len(parts) < 2 or not parts[0].startswith("RTSP/"):
                raise RtspError("bad response line %r" % head[0])
            return int(parts[1]), headers, body

    def pump(self, on_frame):
        """One read, then every complete frame in the buffer to on_frame;
        an RTSP message in between (a server request) is skipped."""
        self.fill()
        while self.buf:
            if self.buf[:1] == b"$":
                if len(self.buf) < 4:
                    return
                n = int.from_bytes(self.buf[2:4], "big")
                if len(self.buf) < 4 + n:
                    return
                on_frame(self.buf[1], bytes(self.buf[4:4 + n]))
                del self.buf[:4 + n]
            elif self.buf.find(b"\r\n\r\n") >= 0:
                self.next_message(on_frame)
            else:
                return

    def request(self, method, url, headers=(), on_frame=None):
        self.send(method, url, headers)
        code, h, body = self.next_message(on_frame)
        if code != 200:
            raise RtspError("%s %s: %d" % (method, url, code))
        return h, body

    # -- the session ----------------------------------------------------
    def describe_setup(self):
        h, sdp = self.request("DESCRIBE", self.url, ["Accept: application/sdp"])
        base = h.get("content-base", self.url)
        if not base.endswith("/"):
            base += "/"
        media = []
        for line in sdp.splitlines():
            if line.startswith("m="):
                media.append({"control": None, "rate": 90000})
            elif media and line.startswith("a=control:"):
                media[-1]["control"] = line[len("a=control:"):]
            elif media and line.startswith("a=rtpmap:"):
                enc = line.split(" ", 1)[1].split("/")
                if len(enc) > 1:
                    media[-1]["rate"] = int(enc[1])
        if not media:
            raise RtspError("no media in SDP")
        for i, m in enumerate(media):
            c = m["control"] or ""
            url = c if c.startswith("rtsp://") else base + c
            h, _ = self.request("SETUP", url, [
                "Transport: RTP/AVP/TCP;unicast;interleaved=%d-%d" % (2 * i, 2 * i + 1)])
            if self.session is None:
                self.session = h.get("session", "").split(";")[0]
            self.streams.append((url, m["rate"]))

    def play(self, rng, on_frame, scale=None):
        """Sends PLAY and returns the send time; the response and any
        frames before it are read here (frames go to on_frame)."""
        t0 = time.monotonic()
        headers = ["Range: " + rng] + (["Scale: " + scale] if scale else [])
        h, _ = self.request("PLAY", self.url, headers, on_frame)
        for item in h.get("rtp-info", "").split(","):
            fields = dict(f.split("=", 1) for f in item.strip().split(";") if "=" in f)
            if "rtptime" in fields and "url" in fields:
                for i, (u, _) in enumerate(self.streams):
                    if fields["url"] == u or u.endswith(fields["url"]) or fields["url"].endswith(u.rsplit("/", 1)[-1]):
                        self.rtpinfo[2 * i] = int(fields["rtptime"])
        return t0

    def teardown(self):
        try:
            self.sock.settimeout(2.0)
            self.send("TEARDOWN", self.url)
        except OSError:
            pass
        self.close()

    def close(self):
        try:
            self.sock.close()
        except OSError:
            pass


# ---------------------------------------------------------------------
def first_packet(n, urls):
    times = {u: [] for u in urls}
    for i in range(n * len(urls)):
        url = urls[i % len(urls)]
        s = Session(url)
        try:
            s.describe_setup()
            got = []
            t0 = s.play(FIRST_RANGE, lambda ch, data: got.append(time.monotonic()) if not got else None,
                        FIRST_SCALE)
            if not got:
                # The first frame after the response: only its '$' counts.
                deadline = time.monotonic() + IO_TIMEOUT
                while True:
                    if s.buf[:1] == b"$":
                        got.append(time.monotonic())
                        break
                    if s.buf:
                        s.next_message()    # an unexpected message; skip it
                        continue
                    if time.monotonic() > deadline:
                        raise RtspError("no RTP packet within %.0f s" % IO_TIMEOUT)
                    s.fill()
            times[url].append((got[0] - t0) * 1000.0)
        finally:
            s.teardown()
        time.sleep(0.05)
    for url in urls:
        t = sorted(times[url])
        print("url=%s median_ms=%.1f min_ms=%.1f max_ms=%.1f n=%d" % (
            url, statistics.median(t), t[0], t[-1], len(t)))


def cpu_ticks(pid):
    with open("/proc/%d/stat" % pid) as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])    # utime, stime


class Client(threading.Thread):
    def __init__(self, url, seconds, ready, go, setups):
        super().__init__(daemon=True)
        self.url, self.seconds, self.ready, self.go = url, seconds, ready, go
        self.setups = setups
        self.error = None
        self.max_late = 0.0
        self.reached = {}
        self.stamps = set()      # distinct RTP times of the first stream: frames
        self.done = threading.Event()

    def run(self):
        s = None
        # At most a few set-ups at once over all processes: what is measured
        # is playing at real time, not a burst of DESCRIBEs.
        if not self.setups.acquire(timeout=150):
            self.error = "setup: no turn"
        else:
            try:
                s = Session(self.url)
                s.sock.settimeout(SETUP_TIMEOUT)
                s.describe_setup()
            except Exception as e:     # noqa: BLE001 - any failure: not held
                self.error = "setup: %s" % e
            finally:
                self.setups.release()
        try:
            self.ready.wait(timeout=120)
        except threading.BrokenBarrierError:
            pass
        if self.error:
            self.done.set()
            if s:
                s.close()
            return
        self.go.wait(timeout=120)
        try:
            self.stream(s)
        except Exception as e:     # noqa: BLE001
            self.error = "play: %s" % e
        self.done.set()
        self.session = s

    def stream(self, s):
        first = [None]
        base = {}
        rates = {2 * i: r for i, (_, r) in enumerate(s.streams)}
        end = self.seconds - 0.04    # the last video frame starts 1/30 s before

        def on_frame(ch, data):
            now = time.monotonic()
            if ch % 2 or ch not in rates or len(data) < 12:
                return           # RTCP
            ts = int.from_bytes(data[4:8], "big")
            if first[0] is None:
                first[0] = now
            b = base.setdefault(ch, s.rtpinfo.get(ch, ts))
            d = (ts - b) & 0xFFFFFFFF
            if d >= 0x80000000:
                d -= 0x100000000
            pos = d / rates[ch]
            late = (now - first[0]) - pos
            if late > self.max_late:
                self.max_late = late
            if pos > self.reached.get(ch, -1.0):
                self.reached[ch] = pos
            if ch == 0 and pos < self.seconds - 1e-6:
                self.stamps.add(ts)

        s.play("npt=0-%g" % self.seconds, on_frame)
        s.sock.settimeout(IDLE_S)
        hard = time.monotonic() + self.seconds + 10.0
        near = False
        while time.monotonic() < hard:
            low = min(self.reached.values()) if len(self.reached) == len(rates) else -1.0
            if low >= end:
                return
            if low >= self.seconds - 0.25 and not near:
                near = True          # the last frames: a short wait is enough
                s.sock.settimeout(0.5)
            try:
                s.pump(on_frame)
            except socket.timeout:
                if near:
                    return
                raise RtspError("stream stopped at %.2f s" % max(low, 0.0))

    def held(self):
        want = int(VIDEO_FPS * self.seconds + 0.5) - 1 if VIDEO_FPS > 0 else 0
        return (self.error is None and self.max_late <= LATE_S and
                len(self.stamps) >= want and
                len(self.reached) > 0 and min(self.reached.values()) >= self.seconds - 0.25)


PER_PROCESS = 32       # clients per worker process (the GIL of one is a limit)


def worker(url, k, seconds, ready, go, setups, finish, results):
    """k clients in threads of one process; their results go to results."""
    tready = threading.Barrier(k + 1)
    tgo = threading.Event()
    clients = [Client(url, seconds, tready, tgo, setups) for _ in range(k)]
    for c in clients:
        c.start()
    try:
        tready.wait(timeout=170)
    except threading.BrokenBarrierError:
        pass
    try:
        ready.wait(timeout=175)
    except threading.BrokenBarrierError:
        pass
    go.wait(timeout=200)
    tgo.set()
    for c in clients:
        c.done.wait(timeout=seconds + 40)
    results.put([(c.held(), c.error, c.max_late, len(c.stamps)) for c in clients])
    finish.wait(timeout=60)     # the TEARDOWNs come after the CPU reading
    for c in clients:
        s = getattr(c, "session", None)
        if s:
            s.teardown()


def load(url, k, seconds, pid):
    import multiprocessing as mp
    ctx = mp.get_context("fork")
    nproc = (k + PER_PROCESS - 1) // PER_PROCESS
    ready = ctx.Barrier(nproc + 1)
    go = ctx.Event()
    finish = ctx.Event()
    setups = ctx.Semaphore(8)
    results = ctx.Queue()
    procs = []
    for i in range(nproc):
        n = k // nproc + (1 if i < k % nproc else 0)
        p = ctx.Process(target=worker, args=(url, n, seconds, ready, go, setups, finish, results), daemon=True)
        p.start()
        procs.append(p)
    try:
        ready.wait(timeout=180)
    except threading.BrokenBarrierError:
        pass
    c0 = cpu_ticks(pid)
    t0 = time.monotonic()
    go.set()
    rows = []
    for _ in procs:
        try:
            rows += results.get(timeout=seconds + 60)
        except Exception:          # noqa: BLE001 - a worker that never reports
            break
    t1 = time.monotonic()
    c1 = cpu_ticks(pid)
    finish.set()
    for p in procs:
        p.join(timeout=20)
        if p.is_alive():
            p.kill()
    held = sum(1 for h, _, _, _ in rows if h)
    errors = [e for _, e, _, _ in rows if e]
    # refused for a limit (503 at DESCRIBE, SETUP or PLAY): not admitted
    refused = sum(1 for e in errors if ": 503" in e)
    # admitted but the stream stopped before the end of its range
    unended = sum(1 for e in errors if "stream stopped" in e)
    lates = sorted(l for _, e, l, _ in rows if e is None)
    frames = [f for _, e, _, f in rows if e is None]
    cpu_s = (c1 - c0) / CLK_TCK
    other = [e for e in errors if ": 503" not in e]
    print("clients=%d held=%d admitted=%d refused=%d unended=%d cpu_s=%.2f wall_s=%.2f "
          "cpu_pct_per_client=%.2f max_late_s=%.3f median_late_s=%.3f min_frames=%d "
          "errors=%d%s" % (
              k, held, k - refused, refused, unended, cpu_s, t1 - t0,
              100.0 * cpu_s / (k * seconds),
              lates[-1] if lates else -1, statistics.median(lates) if lates else -1,
              min(frames) if frames else 0, len(errors),
              (" first_error=%r" % other[0]) if other else
              ((" first_error=%r" % errors[0]) if errors else "")))
    sys.stdout.flush()


def main():
    if len(sys.argv) >= 4 and sys.argv[1] == "first":
        first_packet(int(sys.argv[2]), sys.argv[3:])
    elif len(sys.argv) == 6 and sys.argv[1] == "load":
        load(sys.argv[2], int(sys.argv[3]), float(sys.argv[4]), int(sys.argv[5]))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main()
