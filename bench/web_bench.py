#!/usr/bin/python3
"""The measurements of bench/web-bench.sh: vantrel-web against its floors.
Each command prints key=value lines (times in ms, sizes in bytes).

  web_bench.py precut URL DIR
      Fetches the playlist URL (a media playlist), its init segment and
      every segment once into DIR, the playlist rewritten to the local
      names (index.m3u8, init.mp4, seg-N.m4s): the pre-cut floor.

  web_bench.py segments BASE LOG BLOCKS COUNT SEED
      Segment making: COUNT distinct segments at random (BASE is the
      recording's URL, ending in /) requested one after the other on one
      connection; the server-side time of each from the server's own log
      line (LOG), the client's beside it.  Then the floors on the same
      blocks (segment N is block N: the recording's blocks are one segment
      long), from the same seed: the same remux, filesrc ! matroskademux !
      h264parse ! mp4mux fragment-duration=6000 ! filesink, once as
      pipelines built anew in this process (Python GStreamer through gi) and
      once as gst-launch-1.0 processes less the median of an empty one.

  web_bench.py clip URL BLOCKS FIRST COUNT RUNS
      Clip throughput: URL (a clip.mp4?from&to of blocks FIRST..+COUNT)
      downloaded by curl, against ffmpeg -f concat -c copy of the same
      block files into an MP4; RUNS of each in turn.

  web_bench.py viewers URL N SEGMENTS SEED PID
      N HLS viewers of the media playlist URL at real time: each fetches
      the playlist and the init segment, then SEGMENTS segments from a
      random place, each asked for when the one before it starts playing
      and due one segment duration later (the player's buffer runs dry
      then); 503 is retried after its Retry-After while the deadline
      allows.  A segment that arrives late or not at all is a miss.  PID:
      the server, whose CPU time is read.

  web_bench.py seek PAGE WEB STATIC SEEKS SEED ROUNDS
      Seeks in Debian's chromium, headless (chromium-driver, selenium):
      PAGE is bench/web-seek.html (the review page's hls.js and settings)
      served by the static server, WEB and STATIC the two playlists; the
      same random targets, at least 40 s apart (so that no target is in
      what an earlier seek buffered), on both, in ROUNDS alternating runs
      of a fresh page each; the time from setting currentTime, paused, to
      the presentation callback of the frame at the target.

Every network operation and every wait has a bound.
"""
import asyncio
import http.client
import json
import os
import random
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
import urllib.parse

IO_TIMEOUT = 30.0


def median(v):
    return statistics.median(v) if v else float('nan')


def out(**kw):
    print(' '.join('%s=%s' % (k, ('%.3f' % v) if isinstance(v, float) else v)
                   for k, v in kw.items()), flush=True)


class Http:
    """One keep-alive connection to a URL's server."""

    def __init__(self, url):
        u = urllib.parse.urlsplit(url)
        self.conn = http.client.HTTPConnection(u.hostname, u.port, timeout=IO_TIMEOUT)

    def get(self, path):
        self.conn.request('GET', path)
        r = self.conn.getresponse()
        data = r.read()
        if r.status != 200:
            raise RuntimeError('GET %s: %d %s' % (path, r.status, data[:200]))
        return data


def media_playlist(text):
    """[(uri, duration)] and the init segment's URI of a media playlist."""
    segs, init = [], None
    lines = text.splitlines()
    for i, line in enumerate(lines):
        m = re.match(r'#EXT-X-MAP:URI="([^"]+)"', line)
        if m:
            init = m.group(1)
        if line.startswith('#EXTINF:'):
            segs.append((lines[i + 1], float(line[8:].split(',')[0])))
    return segs, init


# ---- precut ------------------------------------------------------------

def precut(url, where):
    u = urllib.parse.urlsplit(url)
    base = u.path.rsplit('/', 1)[0] + '/'
    c = Http(url)
    text = c.get(u.path + ('?' + u.query if u.query else '')).decode()
    os.makedirs(where, exist_ok=True)
    names = {}
    t0 = time.monotonic()
    total = 0
    for line in text.splitlines():
        m = re.match(r'#EXT-X-MAP:URI="([^"]+)"', line)
        uri = m.group(1) if m else (line if line and not line.startswith('#') else None)
        if uri is None:
            continue
        m = re.match(r'seg/(\d+)\.m4s$', uri)
        local = 'seg-%s.m4s' % m.group(1) if m else os.path.basename(uri)
        data = c.get(base + uri)
        total += len(data)
        with open(os.path.join(where, local), 'wb') as f:
            f.write(data)
        names[uri] = local
    local_text = re.sub(r'URI="([^"]+)"', lambda m: 'URI="%s"' % names[m.group(1)], text)
    local_text = '\n'.join(names.get(l, l) for l in local_text.splitlines()) + '\n'
    with open(os.path.join(where, 'index.m3u8'), 'w') as f:
        f.write(local_text)
    out(files=len(names), bytes=total, ms=(time.monotonic() - t0) * 1000)


# ---- segments ------------------------------------------------------------

def server_times(log, paths, since):
    """The server's own time of each path, from its log lines after byte
    offset since: '... GET PATH 200 done X ms'."""
    found = {}
    deadline = time.monotonic() + 10
    while time.monotonic() < deadline:
        with open(log, errors='replace') as f:
            f.seek(since)
            for line in f:
                m = re.search(r' GET (\S+) 200 done ([0-9.]+) ms', line)
                if m and m.group(1) in paths:
                    found[m.group(1)] = float(m.group(2))
        if len(found) == len(set(paths)):
            break
        time.sleep(0.1)
    return [found[p] for p in paths if p in found]


def remux_pipelines(files, where):
    import gi
    gi.require_version('Gst', '1.0')
    from gi.repository import Gst
    Gst.init(None)
    times = []
    for i, path in enumerate(files):
        t0 = time.monotonic()
        p = Gst.parse_launch(
            'filesrc location="%s" ! matroskademux ! h264parse ! '
            'mp4mux fragment-duration=6000 ! filesink location="%s"' %
            (path, os.path.join(where, 'gi-%d.mp4' % i)))
        p.set_state(Gst.State.PLAYING)
        msg = p.get_bus().timed_pop_filtered(30 * Gst.SECOND,
                                             Gst.MessageType.EOS | Gst.MessageType.ERROR)
        p.set_state(Gst.State.NULL)
        if not msg or msg.type != Gst.MessageType.EOS:
            raise RuntimeError('remux of %s: %s' % (path, msg.parse_error() if msg else 'timeout'))
        times.append((time.monotonic() - t0) * 1000)
    return times


def launch(args):
    t0 = time.monotonic()
    subprocess.run(['gst-launch-1.0', '-q'] + args, check=True, timeout=60,
                   stdout=subprocess.DEVNULL)
    return (time.monotonic() - t0) * 1000


def segments(base, log, blocks, count, seed):
    u = urllib.parse.urlsplit(base)
    c = Http(base)
    segs, init = media_playlist(c.get(u.path + 'index.m3u8').decode())
    files = sorted(os.listdir(blocks))
    if len(segs) != len(files) or any(abs(d - segs[0][1]) > 0.001 for _, d in segs[:-1]):
        raise RuntimeError('the recording\'s segments are not its blocks (%d segments, %d '
                           'blocks)' % (len(segs), len(files)))
    rng = random.Random(seed)
    picked = rng.sample(range(len(segs)), min(count, len(segs)))
    c.get(u.path + init)
    since = os.path.getsize(log)
    paths, client, sizes = [], [], []
    for n in picked:
        path = u.path + segs[n][0]
        t0 = time.monotonic()
        sizes.append(len(c.get(path)))
        client.append((time.monotonic() - t0) * 1000)
        paths.append(path)
    server = server_times(log, paths, since)
    chosen = [os.path.join(blocks, files[n]) for n in picked]
    with tempfile.TemporaryDirectory() as where:
        floor = remux_pipelines(chosen, where)
        empty = [launch(['fakesrc', 'num-buffers=0', '!', 'fakesink'])
                 for _ in range(min(count, 20))]
        launched = [launch(['filesrc', 'location=' + f, '!', 'matroskademux', '!', 'h264parse',
                            '!', 'mp4mux', 'fragment-duration=6000', '!', 'filesink',
                            'location=' + os.path.join(where, 'l.mp4')])
                    for f in chosen[:min(count, 20)]]
    out(segments=len(picked), segment_s=segs[0][1], server_ms=median(server),
        server_n=len(server), client_ms=median(client), bytes=int(median(sizes)),
        gi_ms=median(floor), launch_ms=median(launched), empty_ms=median(empty),
        launch_net_ms=median(launched) - median(empty))


# ---- clip ------------------------------------------------------------

def clip(url, blocks, first, count, runs):
    files = sorted(os.listdir(blocks))[first:first + count]
    ours, theirs = [], []
    with tempfile.TemporaryDirectory() as where:
        lst = os.path.join(where, 'list.txt')
        with open(lst, 'w') as f:
            for name in files:
                f.write("file '%s'\n" % os.path.join(blocks, name))
        for _ in range(runs):
            r = subprocess.run(['curl', '-sf', '--max-time', '120', '-o',
                                os.path.join(where, 'clip.mp4'), '-w',
                                '%{size_download} %{time_total}', url],
                               capture_output=True, text=True, timeout=150, check=True)
            size, seconds = r.stdout.split()
            ours.append((int(size), float(seconds)))
            target = os.path.join(where, 'concat.mp4')
            t0 = time.monotonic()
            subprocess.run(['ffmpeg', '-v', 'error', '-y', '-f', 'concat', '-safe', '0', '-i',
                            lst, '-c', 'copy', target], check=True, timeout=150)
            theirs.append((os.path.getsize(target), time.monotonic() - t0))
    rate = lambda v: median([s / t for s, t in v])
    out(blocks=len(files), runs=runs, clip_bytes=ours[0][0], clip_ms=median([t for _, t in ours]) * 1000,
        clip_mb_s=rate(ours) / 1e6, ffmpeg_bytes=theirs[0][0],
        ffmpeg_ms=median([t for _, t in theirs]) * 1000, ffmpeg_mb_s=rate(theirs) / 1e6)


# ---- viewers ---------------------------------------------------------

async def fetch(reader, writer, host, path):
    """(status, headers, body) of one GET on a keep-alive connection."""
    writer.write(('GET %s HTTP/1.1\r\nHost: %s\r\n\r\n' % (path, host)).encode())
    await writer.drain()
    head = await reader.readuntil(b'\r\n\r\n')
    lines = head.decode('latin-1').split('\r\n')
    status = int(lines[0].split()[1])
    headers = {}
    for line in lines[1:]:
        if ':' in line:
            k, v = line.split(':', 1)
            headers[k.strip().lower()] = v.strip()
    if 'content-length' not in headers:
        raise RuntimeError('no Content-Length (%s)' % lines[0])
    body = await reader.readexactly(int(headers['content-length']))
    return status, headers, body


async def viewer(url, segs, init, first, count, start_at, result):
    u = urllib.parse.urlsplit(url)
    base = u.path.rsplit('/', 1)[0] + '/'
    host = '%s:%d' % (u.hostname, u.port)
    loop = asyncio.get_running_loop()
    await asyncio.sleep(max(0.0, start_at - loop.time()))
    done = 0
    try:
        reader, writer = await asyncio.wait_for(
            asyncio.open_connection(u.hostname, u.port), IO_TIMEOUT)
    except (OSError, asyncio.TimeoutError) as e:
        result['requests'] += count
        result['misses'] += count
        result['errors'].append('connect: %s' % (str(e) or type(e).__name__))
        return
    try:
        playing = segs[first][1]
        for j in range(count):
            uri, duration = segs[first + j]
            # Due when the segment before it has played (a player that
            # stalled starts again from when it asks).
            due = loop.time() + playing
            playing = duration
            paths = ([u.path, base + init] if j == 0 else []) + [base + uri]
            ok = True
            for path in paths:
                while True:
                    status, headers, body = await asyncio.wait_for(
                        fetch(reader, writer, host, path), IO_TIMEOUT)
                    if status == 503:
                        wait = float(headers.get('retry-after', '1'))
                        if loop.time() + wait < due:
                            result['retries'] += 1
                            await asyncio.sleep(wait)
                            continue
                    break
                if status != 200:
                    ok = False
                    result['errors'].append('%s: %d %s' % (path, status,
                                                           body[:120].decode(errors='replace').strip()))
                    break
            now = loop.time()
            done += 1
            result['requests'] += 1
            if not ok or now > due:
                result['misses'] += 1
            if ok and now > due:
                result['late_ms'].append((now - due) * 1000)
            # the next is asked for when this one starts playing
            await asyncio.sleep(max(0.0, due - now))
    except (OSError, asyncio.TimeoutError, asyncio.IncompleteReadError, RuntimeError) as e:
        result['requests'] += count - done
        result['misses'] += count - done
        result['errors'].append(str(e) or type(e).__name__)
    finally:
        writer.close()


def viewers_worker(url, n, count, seed, spread):
    """n viewers in this process; prints its totals as JSON."""
    c = Http(url)
    u = urllib.parse.urlsplit(url)
    segs, init = media_playlist(c.get(u.path + ('?' + u.query if u.query else '')).decode())
    c.conn.close()
    rng = random.Random(seed)

    async def run():
        loop = asyncio.get_running_loop()
        t0 = loop.time() + 0.2
        results = []
        tasks = []
        for _ in range(n):
            r = {'requests': 0, 'misses': 0, 'retries': 0, 'errors': [], 'late_ms': []}
            results.append(r)
            first = rng.randrange(0, max(1, len(segs) - count))
            tasks.append(viewer(url, segs, init, first, min(count, len(segs) - first),
                                t0 + rng.uniform(0, spread), r))
        await asyncio.gather(*tasks)
        return results

    cpu0, wall0 = time.process_time(), time.monotonic()
    results = asyncio.run(run())
    print(json.dumps({
        'requests': sum(r['requests'] for r in results),
        'expected': sum(min(count, len(segs)) for _ in results),
        'misses': sum(r['misses'] for r in results),
        'retries': sum(r['retries'] for r in results),
        'errors': [e for r in results for e in r['errors']][:5],
        'late_ms': sorted(x for r in results for x in r['late_ms'])[-3:],
        'cpu': (time.process_time() - cpu0) / (time.monotonic() - wall0),
    }), flush=True)


def cpu_of(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf('SC_CLK_TCK')


def viewers(url, n, count, seed, pid):
    c = Http(url)
    u = urllib.parse.urlsplit(url)
    segs, _ = media_playlist(c.get(u.path + ('?' + u.query if u.query else '')).decode())
    c.conn.close()
    spread = segs[0][1]
    procs = max(1, min(8, n // 64))
    per = [n // procs + (1 if i < n % procs else 0) for i in range(procs)]
    cpu0, t0 = cpu_of(pid), time.monotonic()
    bound = count * spread * 2 + 120
    workers = [subprocess.Popen([sys.executable, __file__, 'viewers-worker', url, str(k),
                                 str(count), str(seed * 1000 + i), str(spread)],
                                stdout=subprocess.PIPE, text=True)
               for i, k in enumerate(per)]
    totals = {'requests': 0, 'expected': 0, 'misses': 0, 'retries': 0, 'errors': [],
              'late_ms': [], 'cpu': 0.0}
    for w, k in zip(workers, per):
        try:
            text, _ = w.communicate(timeout=bound)
            r = json.loads(text)
        except (subprocess.TimeoutExpired, ValueError):
            w.kill()
            w.communicate()
            r = {'requests': 0, 'expected': k * count, 'misses': k * count, 'retries': 0,
                 'errors': ['a client process failed'], 'late_ms': [], 'cpu': 0.0}
        for key in ('requests', 'expected', 'misses', 'retries'):
            totals[key] += r[key]
        totals['errors'] += r['errors']
        totals['late_ms'] += r['late_ms']
        totals['cpu'] = max(totals['cpu'], r['cpu'])
    wall = time.monotonic() - t0
    cpu = cpu_of(pid) - cpu0
    missed = min(totals['expected'],
                 totals['misses'] + max(0, totals['expected'] - totals['requests']))
    out(viewers=n, segments=totals['expected'], missed=missed,
        miss_pct=100.0 * missed / max(1, totals['expected']), retries=totals['retries'],
        server_cpu_pct=100.0 * cpu / wall, client_cpu_max_pct=100.0 * totals['cpu'],
        worst_late_ms=max(totals['late_ms'] or [0.0]),
        first_error=repr(totals['errors'][0]) if totals['errors'] else '-')


# ---- seek --------------------------------------------------------------

def targets(duration, n, seed):
    # 40 s apart (a short recording: closer, still past what a seek buffers)
    apart = min(40.0, (duration - 8) / (n + 1))
    rng = random.Random(seed)
    picked = []
    for _ in range(100000):
        if len(picked) == n:
            break
        t = round(rng.uniform(apart, duration - 8), 3)
        if all(abs(t - p) >= apart for p in picked):
            picked.append(t)
    return picked


def seek(page, web, static, count, seed, rounds):
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    opts = webdriver.ChromeOptions()
    opts.binary_location = shutil.which('chromium')
    for a in ['--headless=new', '--no-sandbox', '--disable-gpu', '--mute-audio',
              '--autoplay-policy=no-user-gesture-required', '--disable-background-networking',
              '--no-first-run', '--disk-cache-size=1', '--window-size=800,600']:
        opts.add_argument(a)
    driver = webdriver.Chrome(service=Service(shutil.which('chromedriver')), options=opts)
    driver.set_page_load_timeout(30)
    driver.set_script_timeout(60)
    times = {'web': [], 'static': []}
    parts = {'web': [], 'static': []}
    try:
        def open_page(src):
            driver.get(page + '?src=' + urllib.parse.quote(src))
            for _ in range(100):
                if driver.execute_script('return !!window.bench'):
                    break
                time.sleep(0.1)
            return driver.execute_async_script(
                'window.bench.load(arguments[0], 30000).then(arguments[1],'
                ' (e) => arguments[1]({error: String(e)}));', src)

        info = open_page(static)
        if 'error' in info:
            raise RuntimeError(info['error'])
        picked = targets(info['duration'], count, seed)
        per = [picked[i::rounds] for i in range(rounds)]
        for r in range(rounds):
            for side, src in (('web', web), ('static', static)) if r % 2 == 0 else \
                    (('static', static), ('web', web)):
                info = open_page(src)
                if 'error' in info:
                    raise RuntimeError('%s: %s' % (side, info['error']))
                time.sleep(2)     # the first segments fetched, the player idle
                for t in per[r]:
                    got = driver.execute_async_script(
                        'window.bench.seek(arguments[0], 20000).then(arguments[1],'
                        ' (e) => arguments[1]({error: String(e)}));', t)
                    if 'error' in got:
                        raise RuntimeError('%s seek to %.3f: %s' % (side, t, got['error']))
                    times[side].append(got['ms'])
                    if got.get('done') is not None:
                        parts[side].append(got)
                    time.sleep(1.5)   # what the player fetches after the seek
    finally:
        driver.quit()
    # where the time went: the fragment asked for, its first byte, its last
    part = lambda side, k: median([g[k] for g in parts[side]])
    out(seeks=len(times['web']), web_ms=median(times['web']), static_ms=median(times['static']),
        web_max_ms=max(times['web']), static_max_ms=max(times['static']),
        web_asked_ms=part('web', 'asked'), web_first_byte_ms=part('web', 'first'),
        web_loaded_ms=part('web', 'done'), static_asked_ms=part('static', 'asked'),
        static_first_byte_ms=part('static', 'first'), static_loaded_ms=part('static', 'done'))


def main():
    cmd, a = sys.argv[1], sys.argv[2:]
    if cmd == 'precut':
        precut(a[0], a[1])
    elif cmd == 'segments':
        segments(a[0], a[1], a[2], int(a[3]), int(a[4]))
    elif cmd == 'clip':
        clip(a[0], a[1], int(a[2]), int(a[3]), int(a[4]))
    elif cmd == 'viewers':
        viewers(a[0], int(a[1]), int(a[2]), int(a[3]), int(a[4]))
    elif cmd == 'viewers-worker':
        viewers_worker(a[0], int(a[1]), int(a[2]), int(a[3]), float(a[4]))
    elif cmd == 'seek':
        seek(a[0], a[1], a[2], int(a[3]), int(a[4]), int(a[5]))
    else:
        sys.exit('unknown command ' + cmd)


if __name__ == '__main__':
    main()
