#!/usr/bin/python3
"""vantrel-web against clients nobody here wrote.

  test_web.py http BUILD      curl for every status code, FFmpeg reading the
                              whole recording from its playlist, the fMP4
                              segments' decode times, clips, pictures, a
                              growing recording, authentication, HTTPS
  test_web.py browser BUILD   Debian's chromium, headless, through
                              chromium-driver: the page, its time line and
                              playback from a clicked time (exit 77 when
                              chromium is not installed)

The fixture is a recording of three 4 s H.264 blocks (x264enc with B frames,
a key frame every second) with a 2 s gap before the third, made by
gst-launch and indexed by cairn-index, a one-block recording on a second
disk and a VP8 recording by cairn-record on a third.  Every wait has a bound.
"""
import hashlib
import json
import os
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import urllib.request
import zlib

START = '2027-01-02T08:00:00Z'
START_S = 1798876800          # 2027-01-02T08:00:00Z
FPS = 30
BLOCK_FRAMES = 120            # 4 s
# (block id, start offset s, stop offset s) of the recording with a gap
BLOCKS = [('00000', 0, 4), ('00001', 4, 8), ('00002', 10, 14)]
FRAMES = BLOCK_FRAMES * len(BLOCKS)


def run(cmd, timeout=60, **kw):
    p = subprocess.run(cmd, timeout=timeout, capture_output=True, **kw)
    if cmd[0] == 'curl' and p.returncode == 28:      # curl's own time limit
        print_stacks('curl timed out')
    if p.returncode != 0:
        raise AssertionError('%s: exit %d\n%s' % (' '.join(cmd[:3]), p.returncode,
                                                  p.stderr.decode(errors='replace')[-2000:]))
    return p


def iso(seconds):
    return time.strftime('%Y-%m-%dT%H:%M:%S', time.gmtime(int(seconds))) + \
        '.%06dZ' % round((seconds - int(seconds)) * 1e6)


def system_gst_env():
    """gst-launch with the system's plugins only: under the sanitizers the
    build's plugin is instrumented and cannot load into it."""
    env = {k: v for k, v in os.environ.items() if k != 'GST_PLUGIN_PATH'}
    env['GST_REGISTRY_1_0'] = os.path.join(tempfile.gettempdir(),
                                           'vantrel-web-test-%d.registry' % os.getuid())
    return env


def make_block(path, frames, size=(320, 240), vp8=False):
    encoder = ['vp8enc', 'keyframe-max-dist=%d' % FPS] if vp8 else \
        ['x264enc', 'key-int-max=%d' % FPS, 'bframes=2', '!', 'h264parse']
    run(['gst-launch-1.0', '-q', 'videotestsrc', 'num-buffers=%d' % frames, 'pattern=ball',
         '!', 'video/x-raw,format=I420,width=%d,height=%d,framerate=%d/1' % (size + (FPS,)),
         '!'] + encoder + ['!', 'matroskamux', '!', 'filesink', 'location=' + path],
        env=system_gst_env())


def make_fixture(build, root):
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)

    def recording(disk, rec, blocks, source=None, start=0):
        os.makedirs(os.path.join(root, disk, rec, 'blocks'))
        run([index, 'create', '--disk', disk, '--recording', rec, '--start',
             iso(START_S + start)] +
            (['--source', source] if source else []), env=env)
        for block, a, b in blocks:
            make_block(os.path.join(root, disk, rec, 'blocks', block + '.mkv'),
                       (b - a) * FPS)
            run([index, 'add-block', '--disk', disk, '--recording', rec, '--block', block,
                 '--start', iso(START_S + a), '--stop', iso(START_S + b),
                 '--file', 'blocks/' + block], env=env)
        run([index, 'stop', '--disk', disk, '--recording', rec], env=env)

    recording('d0', 'rec', BLOCKS)
    recording('d1', 'other', [('00000', 0, 2)])
    # one camera, "yard", recorded on two disks with a gap between
    recording('e1', 'yard-a', [('00000', 0, 2)], source='yard')
    recording('e2', 'yard-b', [('00000', 5, 7)], source='yard', start=5)
    # VP8, as the recorder writes by default: two 3 s blocks
    run([os.path.join(build, 'tools', 'cairn-record'), '--root', root, '--disk', 'd2',
         '--recording', 'vp8', '--blocks', '2', '--seconds', '3', '--start', START])
    # and JPEG (every frame a key frame) beside it
    run([os.path.join(build, 'tools', 'cairn-record'), '--root', root, '--disk', 'd2',
         '--recording', 'mjpeg', '--codec', 'jpeg', '--blocks', '2', '--seconds', '3',
         '--start', START])
    # H.264 with Opus sound, two 4 s blocks
    run([os.path.join(build, 'tools', 'cairn-record'), '--root', root, '--disk', 'a1',
         '--recording', 'talk', '--codec', 'h264', '--audio', '--blocks', '2', '--seconds', '4',
         '--start', START])


class Server:
    """vantrel-web on a free port; its log read as it comes by a thread of
    its own (a pipe nobody reads would fill and stop the server)."""

    def __init__(self, build, root, *args):
        self.proc = subprocess.Popen(
            [os.path.join(build, 'tools', 'vantrel-web'), '--root', root, '--port', '0'] +
            list(args), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self.lines, self.read_to = [], 0
        self.changed = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        line = self._next(20)
        m = re.match(r'vantrel-web: listening on (https?://\S+/)$', (line or '').strip())
        if not m:
            self.stop()
            raise AssertionError('no URL from the server: %r %s' % (line, self.proc.stderr.read()))
        self.url = m.group(1)
        SERVERS.append(self)

    def _read(self):
        for line in self.proc.stdout:
            with self.changed:
                self.lines.append(line)
                self.changed.notify_all()
        with self.changed:
            self.lines.append(None)       # the end
            self.changed.notify_all()

    def _next(self, timeout):
        """The next line not read yet, or None (the end, or the timeout)."""
        deadline = time.time() + timeout
        with self.changed:
            while self.read_to >= len(self.lines):
                left = deadline - time.time()
                if left <= 0:
                    return None
                self.changed.wait(left)
            line = self.lines[self.read_to]
            if line is not None:
                self.read_to += 1
            return line

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(15)
            except subprocess.TimeoutExpired:
                # a server that does not end: its threads' stacks, then kill
                print_stacks('a server did not stop')
                self.proc.kill()
                self.proc.wait(5)
        self.reader.join(10)
        if self in SERVERS:
            SERVERS.remove(self)
        return self.proc.returncode

    def read_until(self, pattern, timeout):
        """Reads the server's log lines until one matches (True), or the
        timeout passes (False)."""
        deadline = time.time() + timeout
        while True:
            line = self._next(max(deadline - time.time(), 0))
            if line is None:
                return False
            if re.search(pattern, line):
                return True

    @property
    def seen(self):
        with self.changed:
            return self.lines[:self.read_to]

    def log(self):
        """What the server printed (it has been stopped)."""
        with self.changed:
            return ''.join(line for line in self.lines if line is not None)


def curl(url, *args):
    """(status, headers, body) through curl."""
    with tempfile.TemporaryDirectory() as d:
        head, body = os.path.join(d, 'h'), os.path.join(d, 'b')
        out = run(['curl', '-s', '--max-time', '30', '-D', head, '-o', body,
                   '-w', '%{http_code}'] + list(args) + [url], timeout=40)
        with open(head, 'rb') as f:
            headers = f.read().decode('latin-1')
        with open(body, 'rb') as f:
            data = f.read()
    return int(out.stdout), headers, data


def get(url):
    try:
        with urllib.request.urlopen(url, timeout=30) as r:
            return r.read()
    except OSError as e:
        if 'timed out' in str(e):
            print_stacks('a request of %s timed out' % url)
        raise


SERVERS = []      # those running, for print_stacks


def print_stacks(why):
    """The threads' stacks of every server running (gdb), for a hang."""
    if not shutil.which('gdb'):
        return
    for server in SERVERS:
        if server.proc.poll() is None:
            stacks = subprocess.run(['gdb', '-p', str(server.proc.pid), '-batch', '-ex',
                                     'thread apply all bt'], capture_output=True, text=True,
                                    timeout=120)
            print('%s; the stacks of server %d:\n%s' % (why, server.proc.pid,
                                                       stacks.stdout[-30000:]))


# ---- fMP4 boxes ------------------------------------------------------------

def boxes(data, at=0, end=None):
    end = len(data) if end is None else end
    while at < end:
        size, kind = struct.unpack('>I4s', data[at:at + 8])
        assert size >= 8, 'box of size %d' % size
        yield kind.decode(), at + 8, at + size
        at += size


def fragment_times(data):
    """(tfdt, sum of sample durations, sample count, first sample is sync)."""
    for kind, a, b in boxes(data):
        if kind != 'moof':
            continue
        for k, ta, tb in boxes(data, a, b):
            if k != 'traf':
                continue
            tfdt = total = count = None
            first_sync = False
            for k2, xa, xb in boxes(data, ta, tb):
                version = data[xa]
                if k2 == 'tfdt':
                    tfdt = struct.unpack('>Q' if version == 1 else '>I',
                                         data[xa + 4:xa + (12 if version == 1 else 8)])[0]
                if k2 == 'trun':
                    flags = struct.unpack('>I', data[xa:xa + 4])[0] & 0xffffff
                    count = struct.unpack('>I', data[xa + 4:xa + 8])[0]
                    assert flags == 0xf01, 'trun flags %x' % flags
                    total = 0
                    for i in range(count):
                        dur, _size, sflags, _cto = struct.unpack(
                            '>IIIi', data[xa + 12 + 16 * i:xa + 28 + 16 * i])
                        total += dur
                        if i == 0:
                            first_sync = not (sflags & 0x00010000)
            return tfdt, total, count, first_sync
    raise AssertionError('no moof')


def playlist_segments(text):
    """[(uri, pdt seconds, duration, discontinuity)] of a media playlist."""
    out, pdt, disc = [], None, False
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line == '#EXT-X-DISCONTINUITY':
            disc = True
        elif line.startswith('#EXT-X-PROGRAM-DATE-TIME:'):
            v = line.split(':', 1)[1]
            base, frac = v[:-1].split('.')
            pdt = time.mktime(time.strptime(base, '%Y-%m-%dT%H:%M:%S')) - time.timezone + \
                float('0.' + frac)
        elif line.startswith('#EXTINF:'):
            out.append((lines[i + 1], pdt, float(line[8:].rstrip(',')), disc))
            disc = False
    return out


# ---- The tests over HTTP ---------------------------------------------------

def test_statuses(build, root, server):
    base = server.url + 'api/v1/'
    cases = [
        # (path, status): bad ids and times 400, unknown 404, outside 416
        ('recordings/d0/a%5Cb', 400),
        ('recordings/d%C3%BCsk/caf%C3%A9%5C', 400),      # the error body is JSON still
        ('recordings/d0/rec/index.m3u8?from=yesterday', 400),
        ('recordings/d0/rec/index.m3u8?to=2027-13-45T99:00:00Z', 400),
        ('recordings?from=5', 400),
        ('find', 400),
        ('recordings/d0/nothing', 404),
        ('recordings/d9/rec', 404),
        ('recordings/d0/nothing/index.m3u8', 404),
        ('recordings/d0/rec/seg/99.m4s', 404),
        ('recordings/d0/rec/index.m3u8?from=2027-01-02T09:00:00Z', 416),
        ('recordings/d0/rec/index.m3u8?from=2027-01-02T07:00:00Z', 416),
        ('recordings/d0/rec/index.m3u8?from=20', 416),
        ('recordings/d0/rec/index.m3u8?from=5&to=3', 416),
        ('recordings/d0/rec', 200),
        ('recordings/d0/rec/index.m3u8?from=2027-01-02T08:00:11Z', 200),
    ]
    # the page's files come from its bundle only
    status, headers, body = curl(server.url + 'hls.js-LICENSE.txt')
    assert status == 200 and b'Apache License' in body, status
    assert curl(server.url)[0] == 200 and curl(server.url + 'app.js')[0] == 200
    for path in ['page.gresource.xml.in', 'package.json', 'etc/passwd']:
        assert curl(server.url + path)[0] == 404, path
    assert curl(server.url + '../../../../etc/passwd', '--path-as-is')[0] in (400, 404)
    for path, want in cases:
        status, headers, body = curl(base + path)
        assert status == want, '%s: %d, want %d (%r)' % (path, status, want, body[:200])
        if status >= 400:
            err = json.loads(body)
            assert err['status'] == want and err['error'], (path, err)
            assert 'application/json' in headers, (path, headers)


def test_json(build, root, server):
    base = server.url + 'api/v1/'
    rec = json.loads(get(base + 'recordings/d0/rec'))
    assert rec['start'] == '2027-01-02T08:00:00.000000Z', rec
    assert rec['stop'] == '2027-01-02T08:00:14.000000Z' and rec['stopped'], rec
    assert rec['blocks'] == 3 and rec['bytes'] > 0, rec
    assert rec['tracks'][0]['codec'] == 'video/x-h264', rec
    assert rec['coverage'] == {
        'spans': [{'start': iso(START_S), 'stop': iso(START_S + 8)},
                  {'start': iso(START_S + 10), 'stop': iso(START_S + 14)}],
        'gaps': [{'start': iso(START_S + 8), 'stop': iso(START_S + 10)}],
        'damaged': []}, rec['coverage']
    # A camera is a recording's source (the disk id where the index names
    # none); one camera's recordings may lie on several disks.
    cams = {c['id']: c for c in json.loads(get(base + 'cameras'))['cameras']}
    assert sorted(cams) == ['a1', 'd0', 'd1', 'd2', 'yard'], cams
    assert cams['yard']['disks'] == ['e1', 'e2'], cams['yard']
    assert cams['yard']['recordings'] == [{'disk': 'e1', 'id': 'yard-a'},
                                          {'disk': 'e2', 'id': 'yard-b'}], cams['yard']
    assert (cams['yard']['start'], cams['yard']['stop']) == (iso(START_S), iso(START_S + 7))
    assert cams['d2']['disks'] == ['d2'] and len(cams['d2']['recordings']) == 2, cams['d2']
    got = json.loads(get(base + 'recordings?camera=yard'))['recordings']
    assert [(r['disk'], r['id'], r['camera']) for r in got] == \
        [('e1', 'yard-a', 'yard'), ('e2', 'yard-b', 'yard')], got
    assert json.loads(get(base + 'recordings?camera=yard&disk=e2'))['recordings'][0]['id'] == \
        'yard-b'
    assert json.loads(get(base + 'recordings?camera=e1'))['recordings'] == []
    assert rec['camera'] == 'd0', rec
    disks = json.loads(get(base + 'disks'))['disks']
    assert [(d['id'], d['recordings']) for d in disks] == \
        [('a1', 1), ('d0', 1), ('d1', 1), ('d2', 2), ('e1', 1), ('e2', 1)], disks
    # A range in UTC and one with an offset select the same recordings.
    for q in ['from=2027-01-02T08:00:09Z&to=2027-01-02T08:00:20Z',
              'from=2027-01-02T09:00:09%2B01:00&to=2027-01-02T09:00:20%2B01:00']:
        got = json.loads(get(base + 'recordings?' + q))['recordings']
        assert [r['id'] for r in got] == ['rec'], (q, got)
    got = json.loads(get(base + 'recordings?camera=d1'))['recordings']
    assert [r['id'] for r in got] == ['other'], got
    found = json.loads(get(base + 'find?time=2027-01-02T08:00:01.5Z'))['recordings']
    assert sorted((f['disk'], f['id'], f['camera'], f['offset']) for f in found) == \
        [('a1', 'talk', 'a1', 1.5), ('d0', 'rec', 'd0', 1.5), ('d1', 'other', 'd1', 1.5),
         ('d2', 'mjpeg', 'd2', 1.5),
         ('d2', 'vp8', 'd2', 1.5), ('e1', 'yard-a', 'yard', 1.5)], found
    found = json.loads(get(base + 'find?time=2027-01-02T08:00:06Z'))['recordings']
    assert [(f['disk'], f['camera'], f['offset']) for f in found] == \
        [('a1', 'a1', 6.0), ('d0', 'd0', 6.0), ('e2', 'yard', 1.0)], found
    found = json.loads(get(base + 'find?time=2027-01-02T08:00:09Z'))['recordings']
    assert found == [], found


def test_playlist_and_segments(build, root, server):
    base = server.url + 'api/v1/recordings/d0/rec/'
    text = get(base + 'index.m3u8').decode()
    for tag in ['#EXT-X-VERSION:7', '#EXT-X-PLAYLIST-TYPE:VOD', '#EXT-X-MAP:URI="init.mp4"',
                '#EXT-X-ENDLIST']:
        assert tag in text, (tag, text)
    segs = playlist_segments(text)
    assert len(segs) >= 3, text
    target = int(re.search(r'#EXT-X-TARGETDURATION:(\d+)', text).group(1))
    assert all(round(d) <= target for _, _, d, _ in segs), text
    assert all(d <= 6.1 for _, _, d, _ in segs), text
    # program date times: the recording's start, and the gap's end after
    # the one discontinuity
    assert abs(segs[0][1] - START_S) < 0.001, text
    disc = [s for s in segs if s[3]]
    assert len(disc) == 1 and abs(disc[0][1] - (START_S + 10)) < 0.001, text
    # Decode times run on from segment to segment, and jump the gap.
    init = get(base + 'init.mp4')
    assert get(base + 'init.mp4') == init
    kinds = [k for k, _, _ in boxes(init)]
    assert kinds == ['ftyp', 'moov'], kinds
    expected, frames = None, 0
    for uri, pdt, dur, discontinuity in segs:
        data = get(base + uri)
        assert get(base + uri) == data, 'segment %s differs between two requests' % uri
        tfdt, total, count, sync = fragment_times(data)
        assert sync, uri
        start = (pdt - START_S) * 90000
        assert abs(tfdt - start) <= 90, (uri, tfdt, start)     # within 1 ms
        if expected is not None and not discontinuity:
            assert tfdt == expected, (uri, tfdt, expected)
        assert abs(total - dur * 90000) <= 1, (uri, total, dur)
        expected = tfdt + total
        frames += count
    assert frames == FRAMES, frames


def test_iframes(build, root, server):
    """The I-frame playlist lists every key frame (one a second, 12 outside
    the gap) as a one-sample fragment of its own, timed exactly."""
    base = server.url + 'api/v1/recordings/d0/rec/'
    text = get(base + 'iframes.m3u8').decode()
    assert '#EXT-X-I-FRAMES-ONLY' in text and text.count('#EXT-X-DISCONTINUITY') == 1, text
    segs = playlist_segments(text)
    assert [round(s[1] - START_S, 3) for s in segs] == [0, 1, 2, 3, 4, 5, 6, 7, 10, 11, 12, 13], text
    for uri, pdt, dur, _ in segs:
        tfdt, total, count, sync = fragment_times(get(base + uri))
        assert count == 1 and sync, uri
        assert abs(tfdt - (pdt - START_S) * 90000) <= 90 and abs(total - dur * 90000) <= 1, uri
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'keys.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + 'iframes.m3u8', '-c', 'copy',
             '-y', out], timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
                     'stream=nb_read_packets', '-of', 'json', out])
        assert int(json.loads(probe.stdout)['streams'][0]['nb_read_packets']) == 12
    assert curl(base + 'key/12.m4s')[0] == 404
    # the multivariant playlist names both, and FFmpeg plays through it
    master = get(base + 'master.m3u8').decode()
    assert re.search(r'#EXT-X-STREAM-INF:BANDWIDTH=\d+,CODECS="avc1\.64[0-9a-f]{4}",'
                     r'RESOLUTION=320x240\nindex\.m3u8\n', master), master
    assert 'URI="iframes.m3u8"' in master, master
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'all.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + 'master.m3u8', '-c', 'copy',
             '-y', out], timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
                     'stream=nb_read_packets', '-of', 'json', out])
        assert int(json.loads(probe.stdout)['streams'][0]['nb_read_packets']) == FRAMES


def test_ffmpeg(build, root, server):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'whole.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i',
             server.url + 'api/v1/recordings/d0/rec/index.m3u8', '-c', 'copy', '-y', out],
            timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams', 'v:0',
                     '-show_entries', 'stream=nb_read_packets,codec_name', '-of', 'json', out])
        stream = json.loads(probe.stdout)['streams'][0]
        assert stream['codec_name'] == 'h264', stream
        assert int(stream['nb_read_packets']) == FRAMES, stream


def test_vp8_transcoded(build, root, server):
    """VP8 and JPEG recordings play as H.264 (transcoded per segment):
    FFmpeg reads every frame from the playlist; a segment is the same
    twice; a clip is refused, not made wrong."""
    for rec in ('vp8', 'mjpeg'):
        transcoded(server.url + 'api/v1/recordings/d2/%s/' % rec)


def transcoded(base):
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'vp8.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + 'index.m3u8', '-c', 'copy',
             '-y', out], timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams', 'v:0',
                     '-show_entries', 'stream=nb_read_packets,codec_name', '-of', 'json', out])
        stream = json.loads(probe.stdout)['streams'][0]
        assert stream['codec_name'] == 'h264' and int(stream['nb_read_packets']) == 6 * FPS, stream
    segs = playlist_segments(get(base + 'index.m3u8').decode())
    assert get(base + segs[0][0]) == get(base + segs[0][0])
    # each segment's decode time is its place on the recording's time line
    # (the encoder counts from its own run's start, with an offset)
    for uri, pdt, dur, _ in segs:
        tfdt, total, count, sync = fragment_times(get(base + uri))
        assert sync and abs(tfdt - (pdt - START_S) * 90000) <= 90, (uri, tfdt, pdt - START_S)
    # clip.mp4 is H.264 as stored only (clip.mkv keeps VP8 and JPEG as they are)
    status, _, body = curl(base + 'clip.mp4?from=0&to=2')
    assert status == 415 and b'clip.mkv' in body, (status, body)


def test_vp8_iframes(build, root, server):
    """The I-frame playlist of a VP8 recording: each key frame transcoded
    on its own to an H.264 IDR frame; FFmpeg reads them all."""
    base = server.url + 'api/v1/recordings/d2/vp8/'
    keys = playlist_segments(get(base + 'iframes.m3u8').decode())
    assert len(keys) >= 3, keys
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'keys.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + 'iframes.m3u8', '-c', 'copy',
             '-y', out], timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
                     'stream=nb_read_packets,codec_name', '-of', 'json', out])
        st = json.loads(probe.stdout)['streams'][0]
        assert st['codec_name'] == 'h264' and int(st['nb_read_packets']) == len(keys), st


def test_clip(build, root, server):
    """A clip from the key frame at or before from (2.5 s: 2 s) to the one
    at or after to (11.2 s: 12 s), across the gap: every frame of
    2-8 s and 10-12 s, the same bytes every time, resumable with Range,
    its custody record naming its blocks, the gap and its SHA-256."""
    base = server.url + 'api/v1/recordings/d0/rec/'
    q = '?from=2027-01-02T08:00:02.5Z&to=11.2'
    status, headers, data = curl(base + 'clip.mp4' + q)
    assert status == 200, (status, data[:200])
    assert re.search(r'(?mi)^Content-Disposition: attachment; '
                     r'filename="d0_rec_20270102T080002\.000Z\.mp4"', headers), headers
    assert curl(base + 'clip.mp4' + q)[2] == data, 'a clip differs between two requests'
    status, headers, part = curl(base + 'clip.mp4' + q, '-r', '1000-4999')
    assert status == 206 and part == data[1000:5000], (status, len(part))
    custody = json.loads(get(base + 'clip.json' + q))
    assert custody['sha256'] == hashlib.sha256(data).hexdigest(), custody
    assert custody['bytes'] == len(data) and custody['frames'] == 8 * FPS, custody
    assert (custody['start'], custody['stop']) == (iso(START_S + 2), iso(START_S + 12)), custody
    assert [b['id'] for b in custody['blocks']] == ['00000', '00001', '00002'], custody
    assert custody['missing'] == [{'start': iso(START_S + 8), 'stop': iso(START_S + 10)}]
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'clip.mp4')
        with open(path, 'wb') as f:
            f.write(data)
        probe = json.loads(run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
                                'stream=nb_read_packets,codec_name:format=duration',
                                '-of', 'json', path]).stdout)
        assert int(probe['streams'][0]['nb_read_packets']) == 8 * FPS, probe
        assert abs(float(probe['format']['duration']) - 10) < 0.05, probe
    for query, want in [('?from=3', 400), ('?from=x&to=3', 400), ('?from=20&to=30', 416),
                        ('?from=5&to=4', 416)]:
        assert curl(base + 'clip.mp4' + query)[0] == want, query


def probe_file(data, suffix):
    """ffprobe's frame count, codec and duration of a file's video, and
    FFmpeg's decode of all of it (errors fail)."""
    with tempfile.TemporaryDirectory() as d:
        path = os.path.join(d, 'clip' + suffix)
        with open(path, 'wb') as f:
            f.write(data)
        probe = json.loads(run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams',
                                'v:0', '-show_entries',
                                'stream=nb_read_packets,codec_name:format=duration',
                                '-of', 'json', path]).stdout)
        decode = run(['ffmpeg', '-v', 'error', '-nostdin', '-i', path, '-f', 'null', '-'],
                     timeout=120)
        assert not decode.stderr.strip(), decode.stderr[-2000:]
        st = probe['streams'][0]
        return int(st['nb_read_packets']), st['codec_name'], float(probe['format']['duration'])


def test_clip_mkv(build, root, server):
    """clip.mkv: the same range as Matroska, written by the server (no
    muxer's dates or random UIDs): every frame, the duration, the same
    bytes twice, Range, a file name with disk, recording and UTC start,
    and its custody record; VP8 and JPEG recordings as stored."""
    base = server.url + 'api/v1/recordings/d0/rec/'
    q = '?from=2027-01-02T08:00:02.5Z&to=11.2'
    status, headers, data = curl(base + 'clip.mkv' + q)
    assert status == 200, (status, data[:200])
    assert re.search(r'(?mi)^Content-Disposition: attachment; '
                     r'filename="d0_rec_20270102T080002\.000Z\.mkv"', headers), headers
    assert re.search(r'(?mi)^Content-Type: video/x-matroska', headers), headers
    assert curl(base + 'clip.mkv' + q)[2] == data, 'a clip differs between two requests'
    for r, a, b in [('1000-4999', 1000, 5000), ('%d-' % (len(data) - 777), len(data) - 777,
                                                 len(data)), ('-100', len(data) - 100, len(data))]:
        status, headers, part = curl(base + 'clip.mkv' + q, '-r', r)
        assert status == 206 and part == data[a:b], (r, status, len(part))
        assert re.search(r'(?mi)^Content-Range: bytes %d-%d/%d' % (a, b - 1, len(data)),
                         headers), headers
    assert curl(base + 'clip.mkv' + q, '-r', '%d-' % len(data))[0] == 416
    frames, codec, duration = probe_file(data, '.mkv')
    assert (frames, codec) == (8 * FPS, 'h264') and abs(duration - 10) < 0.05, \
        (frames, codec, duration)
    custody = json.loads(get(base + 'clip.json' + q + '&format=mkv'))
    assert custody['sha256'] == hashlib.sha256(data).hexdigest(), custody
    assert custody['file'].endswith('.mkv') and custody['bytes'] == len(data), custody
    assert custody['missing'] == [{'start': iso(START_S + 8), 'stop': iso(START_S + 10)}]
    # A VP8 and a JPEG recording: the frames as stored, no re-encoding.
    for rec, want in [('vp8', 'vp8'), ('mjpeg', 'mjpeg')]:
        status, _, data = curl(server.url + 'api/v1/recordings/d2/%s/clip.mkv?from=0&to=6' % rec)
        assert status == 200, (rec, status, data[:200])
        frames, codec, duration = probe_file(data, '.mkv')
        assert (frames, codec) == (6 * FPS, want) and abs(duration - 6) < 0.05, \
            (rec, frames, codec, duration)


def test_long_clip(build, root, server):
    """A clip of a 200 s recording (20 blocks) streams: its length known
    up front, every frame there, the same bytes twice, a Range part from
    the middle equal to the same bytes of the whole; a client that hangs up
    mid-clip stops the job, no pipeline left."""
    run([os.path.join(build, 'tools', 'cairn-record'), '--root', root, '--disk', 'd5',
         '--recording', 'long', '--codec', 'h264', '--blocks', '20', '--seconds', '10',
         '--start', START], timeout=120)
    base = server.url + 'api/v1/recordings/d5/long/'
    q = '?from=0&to=200'
    status, headers, data = curl(base + 'clip.mp4' + q)
    assert status == 200, (status, data[:200])
    assert int(re.search(r'(?mi)^Content-Length: (\d+)', headers).group(1)) == len(data)
    print('     a clip of 200 s: %d bytes' % len(data))
    frames, codec, duration = probe_file(data, '.mp4')
    assert frames == 200 * FPS and abs(duration - 200) < 0.05, (frames, duration)
    assert hashlib.sha256(curl(base + 'clip.mp4' + q)[2]).digest() == \
        hashlib.sha256(data).digest(), 'a long clip differs between two requests'
    a = len(data) // 2 + 12345
    status, _, part = curl(base + 'clip.mp4' + q, '-r', '%d-%d' % (a, a + 300000))
    assert status == 206 and part == data[a:a + 300001], (status, len(part))
    # resumed as a download tool does it: the rest from where it stopped
    status, _, rest = curl(base + 'clip.mp4' + q, '-C', str(a))
    assert status == 206 and data[:a] + rest == data, (status, len(rest))
    # A client that takes a little of a large clip (57 MB of JPEG noise,
    # more than the sockets' buffers hold) and hangs up: its stream ends,
    # its pipeline goes.
    run([os.path.join(build, 'tools', 'cairn-record'), '--root', root, '--disk', 'd5',
         '--recording', 'noise', '--codec', 'jpeg', '--source', 'videotestsrc pattern=snow',
         '--width', '640', '--height', '480', '--blocks', '2', '--seconds', '5',
         '--start', START], timeout=120)
    subprocess.run(['curl', '-s', '--limit-rate', '1M', '--max-time', '1', '-o', '/dev/null',
                    server.url + 'api/v1/recordings/d5/noise/clip.mkv?from=0&to=10'],
                   timeout=20)
    assert server.read_until(r'stream ended short .*cancelled: the client has gone', 15), \
        'no stream ended by its client hanging up'
    deadline = time.time() + 10
    while time.time() < deadline:
        st = json.loads(get(server.url + 'api/v1/status'))
        if st['pipelines'] == 0:
            break
        time.sleep(0.1)
    assert st['pipelines'] == 0, st
    # A server stopped while a client takes a clip slowly ends at once, 0.
    other = Server(build, root)
    slow = subprocess.Popen(['curl', '-s', '--limit-rate', '100k', '--max-time', '30', '-o',
                             '/dev/null', other.url + 'api/v1/recordings/d5/noise/clip.mkv?from=0'
                             '&to=10'])
    try:
        assert other.read_until(r'audit clip .*recording=noise', 10)
        time.sleep(0.5)
        t0 = time.time()
        code = other.stop()
        assert code == 0 and time.time() - t0 < 5, (code, time.time() - t0)
    finally:
        slow.kill()
        slow.wait(5)


def test_caps_change(build, root, server):
    """A camera that changed its resolution between two blocks, H.264 (as
    stored) and VP8 (transcoded): the playlist has a discontinuity there
    with the new init segment's EXT-X-MAP, and FFmpeg decodes every frame
    at its own size across it; a clip across the change is refused, one on
    either side made."""
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)
    for rec, vp8 in [('resize', False), ('resize-vp8', True)]:
        os.makedirs(os.path.join(root, 'd8', rec, 'blocks'))
        run([index, 'create', '--disk', 'd8', '--recording', rec, '--start', START], env=env)
        for n, size in enumerate([(320, 240), (640, 480)]):
            block = '%05d' % n
            make_block(os.path.join(root, 'd8', rec, 'blocks', block + '.mkv'), BLOCK_FRAMES,
                       size, vp8)
            run([index, 'add-block', '--disk', 'd8', '--recording', rec, '--block', block,
                 '--start', iso(START_S + 4 * n), '--stop', iso(START_S + 4 * n + 4),
                 '--file', 'blocks/' + block], env=env)
        run([index, 'stop', '--disk', 'd8', '--recording', rec], env=env)
        base = server.url + 'api/v1/recordings/d8/%s/' % rec
        text = get(base + 'index.m3u8').decode()
        segs = playlist_segments(text)
        assert [round(s[1] - START_S, 3) for s in segs] == [0, 4], text
        assert [s[3] for s in segs] == [False, True], text
        assert re.search(r'#EXT-X-MAP:URI="init\.mp4"\n(.|\n)*#EXT-X-DISCONTINUITY\n'
                         r'#EXT-X-MAP:URI="init/1\.mp4"\n', text), text
        assert curl(base + 'init/2.mp4')[0] == 404
        probe = json.loads(run(['ffprobe', '-v', 'error', '-select_streams', 'v:0',
                                '-show_entries', 'frame=width,height', '-of', 'json',
                                base + 'index.m3u8'], timeout=120).stdout)
        sizes = [(f['width'], f['height']) for f in probe['frames']]
        assert sizes == [(320, 240)] * BLOCK_FRAMES + [(640, 480)] * BLOCK_FRAMES, \
            (rec, len(sizes), sorted(set(sizes)))
        text = get(base + 'iframes.m3u8').decode()
        assert '#EXT-X-MAP:URI="init/1.mp4"' in text, text
        status, _, body = curl(base + 'clip.mkv?from=2&to=6')
        assert status == 415 and b'change' in body, (status, body)
        for q, size in [('from=0&to=4', (320, 240)), ('from=4&to=8', (640, 480))]:
            status, _, data = curl(base + 'clip.mkv?' + q)
            assert status == 200, (q, status)
            assert probe_file(data, '.mkv')[0] == BLOCK_FRAMES, q
    # Another codec after the first block (a new pad of the element): the
    # first codec's part is served, and the log says what is left out.
    os.makedirs(os.path.join(root, 'd8', 'recodec', 'blocks'))
    run([index, 'create', '--disk', 'd8', '--recording', 'recodec', '--start', START], env=env)
    for n, vp8 in enumerate([False, True]):
        block = '%05d' % n
        make_block(os.path.join(root, 'd8', 'recodec', 'blocks', block + '.mkv'), BLOCK_FRAMES,
                   vp8=vp8)
        run([index, 'add-block', '--disk', 'd8', '--recording', 'recodec', '--block', block,
             '--start', iso(START_S + 4 * n), '--stop', iso(START_S + 4 * n + 4),
             '--file', 'blocks/' + block], env=env)
    run([index, 'stop', '--disk', 'd8', '--recording', 'recodec'], env=env)
    segs = playlist_segments(get(server.url + 'api/v1/recordings/d8/recodec/index.m3u8').decode())
    assert [round(s[1] - START_S, 3) for s in segs] == [0], segs
    assert server.read_until(r'd8/recodec: its video changes codec to video/x-vp8 after '
                             r'2027-01-02T08:00:03\.9', 10)


def test_audio(build, root, server):
    """Sound a browser takes (Opus, AAC) is served with the video: in the
    segments (FFmpeg reads every frame and every audio packet from the
    playlist, and decodes it all), named in the multivariant playlist, and
    in both clips (the same bytes twice, Range parts equal to the same
    bytes of the whole); Vorbis is left out with a log line."""
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)
    recs = {'talk': ('opus', 'opus', 400)}
    if subprocess.run(['gst-inspect-1.0', 'voaacenc'], capture_output=True,
                      env=system_gst_env()).returncode == 0:
        # a camera's AAC beside its H.264 (x264enc, aacparse, matroskamux)
        os.makedirs(os.path.join(root, 'a1', 'aac', 'blocks'))
        run([index, 'create', '--disk', 'a1', '--recording', 'aac', '--start', START], env=env)
        for n in range(2):
            block = '%05d' % n
            run(['gst-launch-1.0', '-q', 'matroskamux', 'name=m', '!', 'filesink',
                 'location=' + os.path.join(root, 'a1', 'aac', 'blocks', block + '.mkv'),
                 'videotestsrc', 'num-buffers=%d' % BLOCK_FRAMES, '!',
                 'video/x-raw,width=320,height=240,framerate=%d/1' % FPS, '!', 'x264enc',
                 'key-int-max=%d' % FPS, 'bframes=2', '!', 'h264parse', '!', 'm.',
                 'audiotestsrc', 'num-buffers=188', 'samplesperbuffer=1024', '!',
                 'audio/x-raw,rate=48000,channels=1', '!', 'voaacenc', '!', 'aacparse', '!',
                 'm.'], env=system_gst_env())
            run([index, 'add-block', '--disk', 'a1', '--recording', 'aac', '--block', block,
                 '--start', iso(START_S + 4 * n), '--stop', iso(START_S + 4 * n + 4),
                 '--file', 'blocks/' + block], env=env)
        run([index, 'stop', '--disk', 'a1', '--recording', 'aac'], env=env)
        recs['aac'] = ('aac', 'mp4a.40.2', None)
    else:
        print('     (no voaacenc: AAC not tested)')
    for rec, (codec, name, packets) in recs.items():
        base = server.url + 'api/v1/recordings/a1/%s/' % rec
        probe = json.loads(run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
                                'stream=codec_name,nb_read_packets', '-of', 'json',
                                base + 'index.m3u8'], timeout=120).stdout)
        got = {st['codec_name']: int(st['nb_read_packets']) for st in probe['streams']}
        assert got.get('h264') == 2 * BLOCK_FRAMES and codec in got, (rec, got)
        if packets:
            assert got[codec] == packets, (rec, got)
        else:
            assert got[codec] >= 370, (rec, got)      # 8 s of 1024-sample frames
        decode = run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + 'index.m3u8', '-f',
                      'null', '-'], timeout=120)
        assert not decode.stderr.strip(), (rec, decode.stderr[-2000:])
        master = get(base + 'master.m3u8').decode()
        assert re.search(r'CODECS="avc1\.[0-9a-f]{6},%s"' % re.escape(name), master), master
        for leaf in ('clip.mp4', 'clip.mkv'):
            q = '?from=0.5&to=7'
            data = get(base + leaf + q)
            assert get(base + leaf + q) == data, (rec, leaf, 'differs between two requests')
            size = len(data)
            for a, b in [(0, 999), (size // 3, size // 3 + 54321), (size - 5000, size - 1),
                         (size // 2, size - 1)]:
                status, _, part = curl(base + leaf + q, '-r', '%d-%d' % (a, b))
                assert status == 206 and part == data[a:b + 1], (rec, leaf, a, b, len(part))
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, 'clip' + leaf[4:])
                with open(path, 'wb') as f:
                    f.write(data)
                probe = json.loads(run(['ffprobe', '-v', 'error', '-count_packets',
                                        '-show_entries', 'stream=codec_name,nb_read_packets',
                                        '-of', 'json', path]).stdout)
                got = {st['codec_name']: int(st['nb_read_packets']) for st in probe['streams']}
                frames = json.loads(get(base + 'clip.json' + q))['frames']
                assert got.get('h264') == frames and got.get(codec, 0) > 8 * frames // 30, \
                    (rec, leaf, got, frames)
                decode = run(['ffmpeg', '-v', 'error', '-nostdin', '-i', path, '-f', 'null',
                              '-'], timeout=120)
                assert not decode.stderr.strip(), (rec, leaf, decode.stderr[-2000:])
    # Vorbis: the video alone, and a log line that says why
    run([os.path.join(build, 'tools', 'cairn-record'), '--root', root, '--disk', 'a1',
         '--recording', 'vorbis', '--codec', 'h264', '--audio-codec', 'vorbis', '--blocks', '1',
         '--seconds', '2', '--start', START])
    probe = json.loads(run(['ffprobe', '-v', 'error', '-show_entries', 'stream=codec_name',
                            '-of', 'json', server.url + 'api/v1/recordings/a1/vorbis/index.m3u8'],
                           timeout=60).stdout)
    assert [st['codec_name'] for st in probe['streams']] == ['h264'], probe
    assert server.read_until(r'a1/vorbis: its audio \(audio/x-vorbis\) is left out', 10), \
        ''.join(server.seen[-5:])


def test_pictures(build, root, server):
    """frame.jpg: the key frame at or before t as JPEG at the asked width;
    thumbnails.vtt: one cue every S seconds into a sprite of that size."""
    base = server.url + 'api/v1/recordings/d0/rec/'
    with tempfile.TemporaryDirectory() as d:
        def size(data):
            path = os.path.join(d, 'p.jpg')
            with open(path, 'wb') as f:
                f.write(data)
            st = json.loads(run(['ffprobe', '-v', 'error', '-show_entries',
                                 'stream=codec_name,width,height', '-of', 'json', path]).stdout)
            st = st['streams'][0]
            assert st['codec_name'] == 'mjpeg', st
            return st['width'], st['height']
        for q, want in [('t=5.5&width=200', (200, 150)), ('t=2027-01-02T08:00:12Z', (320, 240))]:
            status, headers, data = curl(base + 'frame.jpg?' + q)
            assert status == 200 and re.search(r'(?mi)^Content-Type: image/jpeg', headers), status
            assert size(data) == want, (q, size(data))
        # exact=1: the frame at t itself, the key frame's picture at a key frame
        key = get(base + 'frame.jpg?t=5.5')
        assert get(base + 'frame.jpg?t=5&exact=1') == key
        assert get(base + 'frame.jpg?t=5.5&exact=1') != key
        assert size(get(base + 'frame.jpg?t=5.5&exact=1&width=200')) == (200, 150)
        vtt = get(base + 'thumbnails.vtt?every=2&width=80').decode()
        cues = re.findall(r'(\S+) --> (\S+)\n(\S+)#xywh=(\d+),(\d+),80,60', vtt)
        assert vtt.startswith('WEBVTT') and len(cues) == 7, vtt
        assert cues[0][:2] == ('00:00:00.000', '00:00:02.000'), cues
        assert cues[-1][:2] == ('00:00:12.000', '00:00:14.000'), cues
        assert cues[-1][3:] == ('480', '0'), cues
        sprite = get(base + cues[0][2])
        assert size(sprite) == (7 * 80, 60), size(sprite)
    for q, want in [('', 400), ('t=x', 400), ('t=1&width=big', 400), ('t=1&exact=2', 400),
                    ('t=20', 416)]:
        assert curl(base + 'frame.jpg?' + q)[0] == want, q
    assert curl(base + 'thumbnails.vtt?every=0')[0] == 400


def test_growing(build, root, server):
    """A recording still being made is an EVENT playlist of its final
    segments, growing as blocks are indexed (told to the server by the
    library, in another process here) and ending with EXT-X-ENDLIST at its
    stop; segments once published keep their bytes."""
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)
    os.makedirs(os.path.join(root, 'd3', 'live', 'blocks'))
    run([index, 'create', '--disk', 'd3', '--recording', 'live', '--start', START], env=env)

    def add(n):
        block = '%05d' % n
        make_block(os.path.join(root, 'd3', 'live', 'blocks', block + '.mkv'), BLOCK_FRAMES)
        run([index, 'add-block', '--disk', 'd3', '--recording', 'live', '--block', block,
             '--start', iso(START_S + 4 * n), '--stop', iso(START_S + 4 * n + 4),
             '--file', 'blocks/' + block], env=env)

    base = server.url + 'api/v1/recordings/d3/live/'

    def playlist(until, what):
        deadline = time.time() + 15
        while True:
            text = get(base + 'index.m3u8').decode()
            if until(text) or time.time() > deadline:
                assert until(text), (what, text)
                return text
            time.sleep(0.1)

    add(0)
    add(1)
    text = playlist(lambda t: len(playlist_segments(t)) == 1, 'one final segment')
    assert '#EXT-X-PLAYLIST-TYPE:EVENT' in text and '#EXT-X-ENDLIST' not in text, text
    assert curl(base + 'seg/1.m4s')[0] == 404      # still open
    first = get(base + 'seg/0.m4s')
    # a clip of it holds its final segments only (the open one may change)
    custody = json.loads(get(base + 'clip.json?from=0&to=8'))
    assert custody['stop'] == iso(START_S + 6) and custody['frames'] == 6 * FPS, custody
    clip = get(base + 'clip.mp4?from=0&to=8')
    assert hashlib.sha256(clip).hexdigest() == custody['sha256']
    add(2)
    add(3)
    text = playlist(lambda t: len(playlist_segments(t)) == 2, 'two final segments')
    assert '#EXT-X-ENDLIST' not in text, text
    assert get(base + 'seg/0.m4s') == first
    assert get(base + 'clip.mp4?from=0&to=6') == clip
    run([index, 'stop', '--disk', 'd3', '--recording', 'live'], env=env)
    text = playlist(lambda t: '#EXT-X-ENDLIST' in t, 'the end')
    segs = playlist_segments(text)
    assert [round(s[1] - START_S, 3) for s in segs] == [0, 6, 12], text
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'live.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + 'index.m3u8', '-c', 'copy',
             '-y', out], timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams', 'v:0',
                     '-show_entries', 'stream=nb_read_packets', '-of', 'json', out])
        assert int(json.loads(probe.stdout)['streams'][0]['nb_read_packets']) == 4 * BLOCK_FRAMES


def test_damaged(build, root, server):
    """A block whose file is gone is listed as damaged, a gap with a
    reason; the recording still plays around it, with a discontinuity."""
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)
    os.makedirs(os.path.join(root, 'd4', 'hole', 'blocks'))
    run([index, 'create', '--disk', 'd4', '--recording', 'hole', '--start', START], env=env)
    for n in range(3):
        block = '%05d' % n
        make_block(os.path.join(root, 'd4', 'hole', 'blocks', block + '.mkv'), BLOCK_FRAMES)
        run([index, 'add-block', '--disk', 'd4', '--recording', 'hole', '--block', block,
             '--start', iso(START_S + 4 * n), '--stop', iso(START_S + 4 * n + 4),
             '--file', 'blocks/' + block], env=env)
    run([index, 'stop', '--disk', 'd4', '--recording', 'hole'], env=env)
    os.unlink(os.path.join(root, 'd4', 'hole', 'blocks', '00001.mkv'))
    base = server.url + 'api/v1/recordings/d4/hole'
    cov = json.loads(get(base))['coverage']
    assert cov['spans'] == [{'start': iso(START_S), 'stop': iso(START_S + 4)},
                            {'start': iso(START_S + 8), 'stop': iso(START_S + 12)}], cov
    assert cov['gaps'] == [{'start': iso(START_S + 4), 'stop': iso(START_S + 8),
                            'reason': 'damaged block 00001 (missing file)'}], cov
    assert cov['damaged'] == [{'block': '00001', 'start': iso(START_S + 4),
                               'stop': iso(START_S + 8), 'reason': 'missing file'}], cov
    text = get(base + '/index.m3u8').decode()
    segs = playlist_segments(text)
    assert [round(s[1] - START_S, 3) for s in segs] == [0, 8], text
    assert [s[3] for s in segs] == [False, True], text
    with tempfile.TemporaryDirectory() as d:
        out = os.path.join(d, 'hole.mkv')
        run(['ffmpeg', '-v', 'error', '-nostdin', '-i', base + '/index.m3u8', '-c', 'copy',
             '-y', out], timeout=120)
        probe = run(['ffprobe', '-v', 'error', '-count_packets', '-select_streams', 'v:0',
                     '-show_entries', 'stream=nb_read_packets', '-of', 'json', out])
        n = int(json.loads(probe.stdout)['streams'][0]['nb_read_packets'])
        assert n == 2 * BLOCK_FRAMES, (n, text)


def test_no_video(build, root, server):
    """A recording of sound only is refused at once (415), not after the
    start's bound."""
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)
    os.makedirs(os.path.join(root, 'd7', 'sound', 'blocks'))
    run(['gst-launch-1.0', '-q', 'audiotestsrc', 'num-buffers=100', '!', 'audioconvert', '!',
         'opusenc', '!', 'matroskamux', '!', 'filesink',
         'location=' + os.path.join(root, 'd7', 'sound', 'blocks', '00000.mkv')],
        env=system_gst_env())
    run([index, 'create', '--disk', 'd7', '--recording', 'sound', '--start', START], env=env)
    run([index, 'add-block', '--disk', 'd7', '--recording', 'sound', '--block', '00000',
         '--start', iso(START_S), '--stop', iso(START_S + 2), '--file', 'blocks/00000'], env=env)
    t0 = time.time()
    status, _, body = curl(server.url + 'api/v1/recordings/d7/sound/index.m3u8')
    assert status == 415 and b'no video' in body, (status, body)
    assert time.time() - t0 < 8, time.time() - t0


def test_pipeline_limit(build, root):
    """--max-pipelines 1: requests beyond it are 503 with Retry-After, the
    others served; a client that vanishes mid-segment leaves no pipeline
    behind."""
    server = Server(build, root, '--max-pipelines', '1')
    try:
        base = server.url + 'api/v1/recordings/d0/rec/'
        get(base + 'index.m3u8')
        seen = set()
        for _round in range(10):
            args = ['curl', '-s', '--parallel', '--parallel-immediate', '--parallel-max', '24',
                    '--max-time', '30', '-w', '%{http_code}:%header{retry-after}\n']
            for i in range(24):
                args += ['-o', '/dev/null', base + 'seg/%d.m4s' % (i % 3)]
            out = run(args, timeout=60).stdout.decode().split()
            seen.update(out)
            if any(o.startswith('503') for o in out):
                break
        assert seen <= {'200:', '503:1'}, seen
        assert '503:1' in seen, 'no request was refused with --max-pipelines 1'
        # Playlists and the init segment of a plan already made run no
        # pipeline: never refused, however many segments are being made.
        for _round in range(5):
            args = ['curl', '-s', '--parallel', '--parallel-immediate', '--parallel-max', '32',
                    '--max-time', '30', '-w', '%{url_effective} %{http_code}\n']
            for i in range(32):
                leaf = ['seg/%d.m4s' % (i % 3), 'index.m3u8', 'iframes.m3u8', 'init.mp4'][i % 4]
                args += ['-o', '/dev/null', base + leaf]
            lines = run(args, timeout=60).stdout.decode().splitlines()
            planned = [l for l in lines if not '/seg/' in l]
            assert planned and all(l.endswith(' 200') for l in planned), lines
        # Clients that hang up while their segment is made (a transcoded
        # one, which takes tens of milliseconds): the job is cancelled.
        vp8 = server.url + 'api/v1/recordings/d2/vp8/'
        get(vp8 + 'init.mp4')
        cancelled = False
        for wait_s in (0.02, 0.03, 0.05, 0.02, 0.03, 0.05, 0.08, 0.1):
            subprocess.run(['curl', '-s', '--max-time', str(wait_s), '-o', '/dev/null',
                            vp8 + 'seg/0.m4s'], timeout=10)
            if server.read_until(r'seg/0\.m4s 500 aborted .*cancelled: the client has gone', 3):
                cancelled = True
                break
        assert cancelled, 'no job was cancelled by its client hanging up'
        deadline = time.time() + 10
        while time.time() < deadline:
            st = json.loads(get(server.url + 'api/v1/status'))
            if st['pipelines'] == 0:
                break
            time.sleep(0.1)
        assert st['pipelines'] == 0, st
        assert curl(base + 'seg/0.m4s')[0] == 200
    finally:
        server.stop()


def test_users(build, root):
    with tempfile.TemporaryDirectory() as d:
        users = os.path.join(d, 'users')
        with open(users, 'w') as f:
            f.write('ana:vantrel:%s\n' % hashlib.md5(b'ana:vantrel:s3cret').hexdigest())
        server = Server(build, root, '--users', users)
        try:
            url = server.url + 'api/v1/recordings/d0/rec'
            assert curl(url)[0] == 401
            assert curl(url, '--digest', '-u', 'ana:wrong')[0] == 401
            assert curl(url, '--digest', '-u', 'bob:s3cret')[0] == 401
            status, _, body = curl(url, '--digest', '-u', 'ana:s3cret')
            assert status == 200 and json.loads(body)['id'] == 'rec', (status, body)
            assert curl(server.url, '--digest', '-u', 'ana:s3cret')[0] == 200
        finally:
            server.stop()
        log = server.log()
        assert 's3cret' not in log
        assert re.search(r'audit|GET /api/v1/recordings/d0/rec 200', log), log
        # a file that is not htdigest is refused at start, naming its line
        with open(users, 'w') as f:
            f.write('ana:vantrel:%s\nana:s3cret\n' % hashlib.md5(b'ana:vantrel:s3cret').hexdigest())
        p = subprocess.run([os.path.join(build, 'tools', 'vantrel-web'), '--root', root,
                            '--port', '0', '--users', users], capture_output=True, timeout=20,
                           text=True)
        assert p.returncode == 4 and 'line 2: ' in p.stderr, p
        p = subprocess.run([os.path.join(build, 'tools', 'vantrel-web'), '--root', root,
                            '--port', '0', '--users', users + '.none'], capture_output=True,
                           timeout=20)
        assert p.returncode == 3, p


def test_access(build, root):
    """--access: each user sees the cameras the rights file names (ana
    "yard" and "d2", bob every camera, carl, not named, none); every other
    camera is answered as one that is not there, in every list, in the
    recording's JSON and every one of its media, with no audit line."""
    with tempfile.TemporaryDirectory() as d:
        users, access = os.path.join(d, 'users'), os.path.join(d, 'access')
        with open(users, 'w') as f:
            for user in ['ana', 'bob', 'carl']:
                f.write('%s:vantrel:%s\n' % (user, hashlib.md5(
                    ('%s:vantrel:pw-%s' % (user, user)).encode()).hexdigest()))
        with open(access, 'w') as f:
            f.write('# who sees which camera\nana:yard\nana:d2\n\nbob:*\n')
        server = Server(build, root, '--users', users, '--access', access)
        try:
            base = server.url + 'api/v1/'

            def as_user(user, path):
                return curl(base + path, '--digest', '-u', '%s:pw-%s' % (user, user))

            def listed(user, path, key='recordings'):
                status, _, body = as_user(user, path)
                assert status == 200, (user, path, status, body)
                return json.loads(body)[key]

            assert sorted(c['id'] for c in listed('ana', 'cameras', 'cameras')) == ['d2', 'yard']
            assert [(x['id'], x['recordings']) for x in listed('ana', 'disks', 'disks')] == \
                [('d2', 2), ('e1', 1), ('e2', 1)]
            assert sorted(r['id'] for r in listed('ana', 'recordings')) == \
                ['mjpeg', 'vp8', 'yard-a', 'yard-b']
            assert listed('ana', 'recordings?camera=d0') == []
            assert sorted((f['disk'], f['id']) for f in listed(
                'ana', 'find?time=2027-01-02T08:00:01.5Z')) == \
                [('d2', 'mjpeg'), ('d2', 'vp8'), ('e1', 'yard-a')]
            assert listed('carl', 'cameras', 'cameras') == [] and \
                listed('carl', 'disks', 'disks') == [] and listed('carl', 'recordings') == []
            # (earlier tests add recordings of cameras of their own)
            assert {'a1', 'd0', 'd1', 'd2', 'yard'} <= \
                {c['id'] for c in listed('bob', 'cameras', 'cameras')}

            # A camera not allowed is a recording that is not there: the
            # same status and body as for a recording id nobody has.
            media = ['', '/index.m3u8', '/master.m3u8', '/iframes.m3u8', '/init.mp4',
                     '/init/1.mp4', '/seg/0.m4s', '/key/0.m4s', '/clip.mp4?from=0&to=2',
                     '/clip.mkv?from=0&to=2', '/clip.json?from=0&to=2', '/frame.jpg?t=1',
                     '/thumbnails.vtt', '/thumbnails.jpg']
            for user, disk, rec in [('ana', 'd0', 'rec'), ('ana', 'd1', 'other'),
                                    ('carl', 'e1', 'yard-a')]:
                for leaf in media:
                    status, _, body = as_user(user, 'recordings/%s/%s%s' % (disk, rec, leaf))
                    _, _, missing = as_user(user, 'recordings/%s/nosuch%s' % (disk, leaf))
                    assert status == 404 and \
                        body == missing.replace(b"'nosuch'", ("'%s'" % rec).encode()), \
                        (user, disk, rec, leaf, status, body, missing)
            status, _, body = as_user('ana', 'recordings?disk=d0')
            _, _, missing = as_user('ana', 'recordings?disk=d9')
            assert status == 404 and body == missing.replace(b"'d9'", b"'d0'"), (body, missing)
            # and what they may see they get
            for user, path in [('ana', 'recordings/e1/yard-a'), ('ana', 'recordings/e1/yard-a/index.m3u8'),
                               ('ana', 'recordings/e1/yard-a/seg/0.m4s'),
                               ('ana', 'recordings/d2/vp8/frame.jpg?t=1'),
                               ('ana', 'recordings/e2/yard-b/clip.mkv?from=0&to=1'),
                               ('bob', 'recordings/d0/rec/index.m3u8')]:
                status, _, body = as_user(user, path)
                assert status == 200 and body, (user, path, status, body[:200])
            # FFmpeg with ana's digest login: every frame of her camera's
            # recording, and the 404 of another's
            host = server.url[len('http://'):]
            probe = ['ffprobe', '-v', 'error', '-count_frames', '-show_entries',
                     'stream=nb_read_frames', '-of', 'csv=p=0']
            out = run(probe + ['http://ana:pw-ana@%sapi/v1/recordings/e1/yard-a/index.m3u8' % host],
                      timeout=60).stdout.decode().split()
            assert out and set(out) == {'%d' % (2 * FPS)}, out     # (program and stream)
            p = subprocess.run(probe + ['http://ana:pw-ana@%sapi/v1/recordings/d0/rec/index.m3u8' %
                                        host], capture_output=True, timeout=60, text=True)
            assert p.returncode != 0 and '404' in p.stderr, p
        finally:
            server.stop()
        log = server.log()
        assert re.search(r'audit user=ana camera=yard disk=e1 recording=yard-a ', log), log
        assert re.search(r'audit clip user=ana camera=yard disk=e2 recording=yard-b ', log), log
        assert re.search(r'audit user=bob camera=d0 disk=d0 recording=rec ', log), log
        assert not re.search(r'audit (clip )?user=(ana camera=d[01]|carl) ', log), log
        assert re.search(r'127\.0\.0\.1 ana GET /api/v1/recordings/d0/rec/index\.m3u8 404', log), log

        # --access needs --users; a line that is wrong is refused with its number
        web = [os.path.join(build, 'tools', 'vantrel-web'), '--root', root, '--port', '0']
        p = subprocess.run(web + ['--access', access], capture_output=True, timeout=20)
        assert p.returncode == 2, p
        for text, why in [('ana:yard\nana yard\n', 'line 2: each line must be user:camera'),
                          ('ana:yard\ndave:yard\n', "line 2: user 'dave' is not in the users file"),
                          ('ana:a/b\n', 'line 1: ')]:
            with open(access, 'w') as f:
                f.write(text)
            p = subprocess.run(web + ['--users', users, '--access', access], capture_output=True,
                               timeout=20, text=True)
            assert p.returncode == 4 and why in p.stderr, (text, p)


def test_tls_and_cors(build, root):
    """--tls-cert/--tls-key serve HTTPS only; --cors lets the one origin
    named read the API, and no other."""
    with tempfile.TemporaryDirectory() as d:
        cert, key = os.path.join(d, 'cert.pem'), os.path.join(d, 'key.pem')
        run(['openssl', 'req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', key,
             '-out', cert, '-days', '2', '-subj', '/CN=localhost'])
        server = Server(build, root, '--tls-cert', cert, '--tls-key', key,
                        '--cors', 'https://review.example:8443')
        try:
            assert server.url.startswith('https://127.0.0.1:'), server.url
            url = server.url + 'api/v1/disks'
            assert curl(url, '-k')[0] == 200
            plain = subprocess.run(['curl', '-s', '--max-time', '10', '-o', '/dev/null', '-w',
                                    '%{http_code}', 'http://' + url[len('https://'):]],
                                   capture_output=True, timeout=20)
            assert plain.stdout != b'200', plain
            _, headers, _ = curl(url, '-k', '-H', 'Origin: https://review.example:8443')
            assert re.search(r'(?mi)^Access-Control-Allow-Origin: https://review\.example:8443',
                             headers), headers
            _, headers, _ = curl(url, '-k', '-H', 'Origin: https://elsewhere.example')
            assert 'access-control' not in headers.lower(), headers
        finally:
            server.stop()
    p = subprocess.run([os.path.join(build, 'tools', 'vantrel-web'), '--root', root,
                        '--port', '0', '--tls-cert', cert], capture_output=True, timeout=20)
    assert p.returncode == 2, p


def test_cannot_listen(build, root):
    """A port that is taken: exit 6, saying so."""
    first = Server(build, root)
    try:
        port = first.url.rstrip('/').rsplit(':', 1)[1]
        p = subprocess.run([os.path.join(build, 'tools', 'vantrel-web'), '--root', root,
                            '--port', port], capture_output=True, timeout=20, text=True)
        assert p.returncode == 6 and 'cannot listen' in p.stderr, p
    finally:
        first.stop()


def test_nothing_kept_per_request(build, root, server):
    """Every media request's pipeline goes with its answer: the server's
    open descriptors stay flat over many segments, frames and refusals."""
    base = server.url + 'api/v1/recordings/d0/rec/'
    segs = playlist_segments(get(base + 'index.m3u8').decode())

    def fds():
        return len(os.listdir('/proc/%d/fd' % server.proc.pid))

    get(base + segs[0][0])
    get(base + 'frame.jpg?t=1')
    before = fds()
    for i in range(40):
        get(base + segs[i % len(segs)][0])
    get(base + 'frame.jpg?t=1')
    after = fds()
    # a pipeline left behind held 3 descriptors (its bus and the element's)
    assert after - before < 10, (before, after)


def http_tests(build, root):
    server = Server(build, root)
    failures = 0
    try:
        for t in [test_statuses, test_json, test_playlist_and_segments, test_ffmpeg, test_iframes,
                  test_vp8_transcoded, test_vp8_iframes, test_clip, test_clip_mkv, test_long_clip,
                  test_caps_change, test_audio, test_pictures,
                  test_growing,
                  test_damaged, test_no_video, test_nothing_kept_per_request]:
            failures += report(t, build, root, server)
    finally:
        code = server.stop()
    log = server.log()
    ok = code == 0 and re.search(
        r'audit user=- camera=d0 disk=d0 recording=rec range=2027-01-02T08:00:00', log) and \
        re.search(r'127\.0\.0\.1 - GET /api/v1/recordings/d0/a\\b 400', log)
    print('%s server log: exit %s, one line per request, audit lines' % ('ok  ' if ok else 'FAIL', code))
    if not ok:
        print(log)
        failures += 1
    for t in [test_pipeline_limit, test_users, test_access, test_tls_and_cors,
              test_cannot_listen]:
        failures += report(t, build, root)
    return failures


def report(test, *args):
    # VANTREL_WEB_TESTS=test_a,test_b runs those only (while working on them)
    only = os.environ.get('VANTREL_WEB_TESTS')
    if only and test.__name__ not in only.split(','):
        return 0
    t0 = time.time()
    try:
        test(*args)
        print('ok   %s (%.1f s)' % (test.__name__, time.time() - t0))
        return 0
    except Exception:
        print('FAIL %s' % test.__name__)
        traceback.print_exc()
        return 1


# ---- The page in a real browser -------------------------------------------

def png_pixels(png):
    """(width, height, rows of RGBA bytes) of an 8-bit RGB(A) PNG."""
    assert png[:8] == b'\x89PNG\r\n\x1a\n'
    at, idat, width = 8, b'', 0
    while at < len(png):
        n, kind = struct.unpack('>I4s', png[at:at + 8])
        chunk = png[at + 8:at + 8 + n]
        if kind == b'IHDR':
            width, height, depth, ctype = struct.unpack('>IIBB', chunk[:10])
            assert depth == 8 and ctype in (2, 6), (depth, ctype)
            bpp = 4 if ctype == 6 else 3
        elif kind == b'IDAT':
            idat += chunk
        at += 12 + n
    raw = zlib.decompress(idat)
    stride = width * bpp
    rows, prev = [], bytearray(stride)
    for y in range(height):
        f = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if f == 1:
                line[i] = (line[i] + a) & 255
            elif f == 2:
                line[i] = (line[i] + b) & 255
            elif f == 3:
                line[i] = (line[i] + (a + b) // 2) & 255
            elif f == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[i] = (line[i] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        rows.append(line)
        prev = line
    return width, height, rows, bpp


def browser_test(build, root, screenshot):
    chromium = shutil.which('chromium')
    driver_path = shutil.which('chromedriver')
    if not chromium or not driver_path:
        print('SKIP: chromium or chromium-driver is not installed')
        return 77
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.by import By

    # a recording still being made: two blocks now, two more while it plays
    index = os.path.join(build, 'tools', 'cairn-index')
    env = dict(os.environ, CAIRN_ROOT=root)
    os.makedirs(os.path.join(root, 'd5', 'live', 'blocks'))
    run([index, 'create', '--disk', 'd5', '--recording', 'live', '--start', START], env=env)

    def add_live(n):
        block = '%05d' % n
        make_block(os.path.join(root, 'd5', 'live', 'blocks', block + '.mkv'), BLOCK_FRAMES)
        run([index, 'add-block', '--disk', 'd5', '--recording', 'live', '--block', block,
             '--start', iso(START_S + 4 * n), '--stop', iso(START_S + 4 * n + 4),
             '--file', 'blocks/' + block], env=env)
    add_live(0)
    add_live(1)

    server = Server(build, root)
    opts = webdriver.ChromeOptions()
    opts.binary_location = chromium
    for a in ['--headless=new', '--no-sandbox', '--disable-gpu', '--mute-audio',
              '--window-size=1280,1000', '--autoplay-policy=no-user-gesture-required',
              '--disable-background-networking', '--no-first-run']:
        opts.add_argument(a)
    driver = None
    failures = 0
    try:
        driver = webdriver.Chrome(service=Service(driver_path), options=opts)
        driver.set_page_load_timeout(30)
        driver.set_script_timeout(30)
        driver.get(server.url)
        js = driver.execute_script

        def wait(what, cond, timeout=60):   # generous: CI runs it loaded, sanitized
            deadline = time.time() + timeout
            while time.time() < deadline:
                v = cond()
                if v:
                    return v
                time.sleep(0.05)
            raise AssertionError('timed out waiting for ' + what)

        def step(name, f):
            nonlocal failures
            t0 = time.time()
            try:
                f()
                print('ok   %s (%.1f s)' % (name, time.time() - t0))
            except Exception:
                failures += 1
                print('FAIL %s' % name)
                traceback.print_exc()

        wait('the time line', lambda: driver.find_elements(By.CSS_SELECTOR, '.track .gap'))
        driver.find_element(By.ID, 'utc').click()
        # the rows are drawn anew (zoom, selection): found again each time
        track_el = lambda: driver.find_element(By.CSS_SELECTOR, '.track[data-camera="d0"]')

        def listed():
            text = driver.find_element(By.ID, 'cameras').text
            assert 'rec' in text and 'other' in text, text
            # the camera named by the index, its recordings on two disks
            names = [e.text for e in driver.find_elements(By.CSS_SELECTOR, '#cameras h2')]
            assert any(n.startswith('yard') for n in names), names
            assert 'yard-a' in text and 'yard-b' in text and 'e2 ·' in text, text
            assert '2027-01-02 08:00:00.000 UTC' in text and '1 gap' in text, text

        def gap_drawn():
            # Where the index has the gap (08:00:08 to 08:00:10 of a time
            # line from 08:00:00 to 08:00:14), the row is the gap's colour;
            # on either side the recorded colour.  The camera "yard" has
            # one row: its recording on e1 (0-2 s), the gap, the one on e2
            # (5-7 s).
            png = png_pixels(driver.get_screenshot_as_png())

            def colour_of(track):
                rect = js('const r = arguments[0].getBoundingClientRect();'
                          'return [r.left, r.top, r.width, r.height, window.devicePixelRatio];',
                          track)
                left, top, width, height, ratio = rect
                w, h, rows, bpp = png

                def colour(frac):
                    x = int((left + frac * width) * ratio)
                    y = int((top + height / 2) * ratio)
                    return tuple(rows[y][x * bpp:x * bpp + 3])
                return colour
            colour = colour_of(track_el())
            gap, before, after = colour(9 / 14), colour(7.5 / 14), colour(10.5 / 14)
            assert gap[0] > 150 and gap[1] < 80, ('gap colour', gap)
            assert before[1] > 100 and before[0] < 100, ('span colour', before)
            assert after == before, (before, after)
            assert colour(7.8 / 14) == before and colour(8.2 / 14) == gap, 'gap edge'
            yard = colour_of(driver.find_element(By.CSS_SELECTOR, '.track[data-camera="yard"]'))
            assert yard(1 / 14) == before and yard(6 / 14) == before, (yard(1 / 14), yard(6 / 14))
            assert yard(3.5 / 14) == gap, ('between the recordings', yard(3.5 / 14))

        def click_at(offset):
            track = track_el()
            rect = js('const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];', track)
            dx = round(offset / 14 * rect[0] - rect[0] / 2)
            ActionChains(driver).move_to_element_with_offset(track, dx, 0).click().perform()
            text = driver.find_element(By.ID, 'cursor').text
            m = re.search(r'(\d\d):(\d\d):(\d\d\.\d{3}) UTC', text)
            assert m, text
            picked = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)) - 8 * 3600
            assert abs(picked - offset) < 14 / rect[0] * 2, (picked, offset)
            return picked

        def shown():
            m = re.search(r'(\d\d):(\d\d):(\d\d\.\d{3}) UTC', driver.find_element(By.ID, 'clock').text)
            return int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)) - 8 * 3600 \
                if m else None

        def plays_from_click():
            picked = click_at(11.3)
            t0 = wait('playback', lambda: js(
                'const v = document.getElementById("video");'
                'return !v.paused && v.readyState >= 3 && v.currentTime;'))
            q0 = js('return document.getElementById("video").getVideoPlaybackQuality().totalVideoFrames')
            wait('the time to advance', lambda: js(
                'return document.getElementById("video").currentTime') > t0 + 0.5)
            q1 = js('return document.getElementById("video").getVideoPlaybackQuality().totalVideoFrames')
            assert q1 > q0, (q0, q1)
            now = shown()
            assert now is not None and picked - 0.04 < now < 14.1, (picked, now)
            # paused, a click shows the frame at that time: the frame at or
            # before it, so within one frame
            driver.find_element(By.ID, 'play').click()
            wait('pause', lambda: js('return document.getElementById("video").paused'))
            for offset in (2.5, 12.2, 5.05):
                picked = click_at(offset)
                got = wait('the frame at %.3f' % picked, lambda: (
                    js('const v = document.getElementById("video"); return !v.seeking;') and
                    shown() is not None and abs(shown() - picked) < 0.1 and shown()))
                time.sleep(0.3)
                got = shown()
                assert picked - 1 / FPS - 0.0015 <= got <= picked + 0.0015, (picked, got)
                print('     picked %.3f, frame shown %.3f' % (picked, got))

        def rates():
            # the shown wall-clock time runs at the rate asked for, 16x too
            # (a seek to 0.5 s first, so that no run reaches the gap)
            if js('return document.getElementById("video").paused'):
                driver.find_element(By.ID, 'play').click()
            for rate, span in (('0.5', 1.0), ('2', 0.8), ('16', 0.35)):
                js('const s = document.getElementById("rate"); s.value = arguments[0];'
                   's.dispatchEvent(new Event("change"));', rate)
                assert js('return document.getElementById("video").playbackRate') == float(rate)
                click_at(0.5)
                wait('playing from 0.5 s', lambda: (shown() or 99) < 1.5 and js(
                    'const v = document.getElementById("video");'
                    'return !v.paused && !v.seeking && v.readyState >= 3;'))
                w0, t0 = shown(), time.time()
                time.sleep(span)
                w1, t1 = shown(), time.time()
                speed = (w1 - w0) / (t1 - t0)
                print('     rate %s: %.2fx' % (rate, speed))
                assert 0.6 * float(rate) < speed < 1.4 * float(rate), (rate, speed)
            js('const s = document.getElementById("rate"); s.value = "1";'
               's.dispatchEvent(new Event("change"));')

        def jump():
            box = driver.find_element(By.ID, 'jump-time')
            box.clear()
            box.send_keys('2027-01-02 09:00:03.5+01:00\n')
            wait('the jump', lambda: shown() is not None and 3.3 < shown() < 4.5)

        step('browser: recordings listed per camera', listed)
        step('browser: the gap drawn where the index has it', gap_drawn)
        step('browser: a click plays from the clicked time, the frame within one frame', plays_from_click)
        def hover():
            track = track_el()
            rect = js('const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];', track)
            ActionChains(driver).move_to_element_with_offset(
                track, round(5 / 14 * rect[0] - rect[0] / 2), 0).perform()
            wait('the preview', lambda: js(
                'const p = document.getElementById("preview");'
                'return !p.hidden && p.getBoundingClientRect().width > 100 &&'
                ' getComputedStyle(document.getElementById("preview-picture"))'
                '.backgroundImage.includes("thumbnails.jpg");'))
            wait('the sprite', lambda: js(
                'return performance.getEntriesByType("resource").some('
                '(e) => e.name.includes("thumbnails.jpg") && e.responseEnd > 0 &&'
                ' e.responseStatus === 200);'))

        step('browser: a hover shows the thumbnail of that time', hover)
        def frame_step():
            from selenium.webdriver.common.keys import Keys
            if not js('return document.getElementById("video").paused'):
                driver.find_element(By.ID, 'play').click()
            wait('pause', lambda: js('return document.getElementById("video").paused'))
            js('document.activeElement.blur()')   # keys in the time box are its own
            time.sleep(0.3)
            before = shown()
            body = driver.find_element(By.TAG_NAME, 'body')
            for key, sign in ((Keys.ARROW_RIGHT, 1), (Keys.ARROW_RIGHT, 1), (Keys.ARROW_LEFT, -1)):
                body.send_keys(key)
                after = wait('a step', lambda: shown() is not None and
                             abs(shown() - before) > 0.005 and shown())
                assert abs((after - before) - sign / FPS) < 0.0025, (before, after, sign)
                before = after

        def clip_download():
            # shift-drag over 2.5 s to 5.5 s: the clip runs from the key frame
            # at or before (2 s) to the one at or after (6 s)
            track = track_el()
            rect = js('const r = arguments[0].getBoundingClientRect(); return [r.width, r.height];', track)
            x = lambda t: round(t / 14 * rect[0] - rect[0] / 2)
            from selenium.webdriver.common.keys import Keys
            (ActionChains(driver).key_down(Keys.SHIFT).move_to_element_with_offset(track, x(2.5), 0)
             .click_and_hold().move_to_element_with_offset(track, x(5.5), 0).release()
             .key_up(Keys.SHIFT).perform())
            link = wait('the clip link', lambda: driver.find_element(By.ID, 'clip-mp4').get_attribute('href'))
            assert driver.find_element(By.ID, 'clip-mp4').is_displayed()
            data = get(link)
            custody = json.loads(get(driver.find_element(By.ID, 'clip-json').get_attribute('href')))
            assert custody['sha256'] == hashlib.sha256(data).hexdigest(), custody
            with tempfile.TemporaryDirectory() as d:
                path = os.path.join(d, 'clip.mp4')
                with open(path, 'wb') as f:
                    f.write(data)
                probe = json.loads(run(['ffprobe', '-v', 'error', '-count_packets', '-show_entries',
                                        'stream=nb_read_packets:format=duration', '-of', 'json',
                                        path]).stdout)
            assert int(probe['streams'][0]['nb_read_packets']) == 4 * FPS, probe
            assert abs(float(probe['format']['duration']) - 4) < 0.05, probe

        def zoom():
            from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
            span = lambda: [t.text for t in driver.find_elements(By.CSS_SELECTOR, '.axis .tick')]
            full = span()
            row = driver.find_element(By.CSS_SELECTOR, '.track[data-camera="d0"]')  # drawn anew
            ActionChains(driver).scroll_from_origin(ScrollOrigin.from_element(row), 0, -300).perform()
            wait('the zoom', lambda: span() != full)
            ends = span()
            secs = lambda t: float(t.split(':')[-1])
            assert 0 < secs(ends[-1]) - secs(ends[0]) < 14, ends
            js('document.activeElement.blur()')
            driver.find_element(By.TAG_NAME, 'body').send_keys('f')
            wait('fit', lambda: span() == full)

        def together():
            if js('return document.getElementById("video").paused'):
                driver.find_element(By.ID, 'play').click()
                wait('playing', lambda: not js('return document.getElementById("video").paused'))
            click_at(0.5)
            driver.find_element(By.CSS_SELECTOR, 'input[type=checkbox][data-camera="d2"]').click()
            follower = lambda: js(
                'const c = document.querySelector(\'.follower[data-camera="d2"] .clock\');'
                'return c && c.dataset.ms ? Number(c.dataset.ms) / 1000 - %d : null;' % START_S)
            wait('the second camera', lambda: follower() is not None and
                 not js('return document.querySelector(".follower video").paused'))
            time.sleep(1.0)
            diffs = []
            for _ in range(10):
                pair = js('const c = document.querySelector(\'.follower[data-camera="d2"] .clock\');'
                          'return [document.getElementById("clock").textContent, Number(c.dataset.ms)];')
                m = re.search(r'(\d\d):(\d\d):(\d\d\.\d{3})', pair[0])
                main = int(m.group(1)) * 3600 + int(m.group(2)) * 60 + float(m.group(3)) - 8 * 3600
                other = pair[1] / 1000 - START_S
                if main < 5.0:      # clear of both recordings' segment ends
                    diffs.append(abs(main - other))
                time.sleep(0.1)
            print('     shown times apart: %s ms' % ' '.join('%.0f' % (d * 1000) for d in diffs))
            # each clock is read when its own frame is presented: on a loaded
            # machine one reading in five may lag by a frame
            within = [d for d in diffs if d < 0.05]
            assert len(diffs) >= 4 and len(within) >= 0.8 * len(diffs), diffs
            # past the second camera's end it says so, and the first plays on
            wait('past 6 s', lambda: (shown() or 0) > 6.3, 20)
            wait('the note', lambda: 'Nothing recorded' in js(
                'return document.querySelector(\'.follower[data-camera="d2"] .note\').textContent'))
            driver.find_element(By.CSS_SELECTOR, 'input[type=checkbox][data-camera="d2"]').click()

        def sound_plays():
            # a recording with Opus sound: the browser decodes its audio
            button = [b for b in driver.find_elements(By.CSS_SELECTOR, 'button.recording')
                      if b.text == 'talk'][0]
            button.click()
            wait('the recording with sound', lambda: 'talk' in
                 driver.find_element(By.ID, 'what').text)
            wait('it to load', lambda: js(
                'return document.getElementById("video").readyState >= 2'))
            if js('return document.getElementById("video").paused'):
                driver.find_element(By.ID, 'play').click()
            try:
                wait('audio decoded', lambda: js(
                    'const v = document.getElementById("video");'
                    'return !v.paused && v.currentTime > 1 && v.webkitAudioDecodedByteCount > 0;'),
                    30)
            except AssertionError:
                print(js('const v = document.getElementById("video");'
                         'return [v.paused, v.readyState, v.currentTime, v.ended,'
                         ' v.webkitAudioDecodedByteCount, v.error && v.error.message,'
                         ' document.getElementById("message").textContent]'))
                raise
            print('     audio decoded: %d bytes' % js(
                'return document.getElementById("video").webkitAudioDecodedByteCount'))

        def vp8_plays():
            # playing, a pick of another recording plays that one
            if js('return document.getElementById("video").paused'):
                driver.find_element(By.ID, 'play').click()
                wait('playing', lambda: not js('return document.getElementById("video").paused'))
            button = [b for b in driver.find_elements(By.CSS_SELECTOR, 'button.recording')
                      if b.text == 'vp8'][0]
            button.click()
            wait('the VP8 recording', lambda: 'd2' in driver.find_element(By.ID, 'what').text)
            try:
                t0 = wait('playback', lambda: js(
                    'const v = document.getElementById("video");'
                    'return !v.paused && v.readyState >= 3 && v.currentTime + 0.001;'))
            except AssertionError:
                print(js('const v = document.getElementById("video");'
                         'return [v.paused, v.readyState, v.currentTime, v.error && v.error.message,'
                         ' document.getElementById("message").textContent]'))
                raise
            wait('the time to advance', lambda: js(
                'return document.getElementById("video").currentTime') > t0 + 0.5)
            now = shown()
            assert now is not None and 0 <= now < 6.1, now

        step('browser: rates', rates)
        step('browser: jump to a typed time', jump)
        def live():
            if js('return document.getElementById("video").paused'):
                driver.find_element(By.ID, 'play').click()
                wait('playing', lambda: not js('return document.getElementById("video").paused'))
            button = [b for b in driver.find_elements(By.CSS_SELECTOR, 'button.recording')
                      if b.text == 'live'][0]
            button.click()
            wait('the live recording', lambda: 'd5' in driver.find_element(By.ID, 'what').text)
            wait('the live button', lambda: driver.find_element(By.ID, 'live').is_displayed())
            driver.find_element(By.ID, 'live').click()
            wait('playback', lambda: shown() is not None and shown() < 6.1 and not js(
                'return document.getElementById("video").paused'))
            add_live(2)
            add_live(3)
            wait('past the first live edge', lambda: (shown() or 0) > 6.5, 90)
            run([index, 'stop', '--disk', 'd5', '--recording', 'live'], env=env)
            wait('the end', lambda: js('return document.getElementById("video").ended'), 90)
            assert 16 - 1 / FPS - 0.002 <= shown() < 16, shown()

        step('browser: frame step', frame_step)
        step('browser: a range selected downloads as a clip', clip_download)
        if screenshot:
            ActionChains(driver).move_to_element(driver.find_element(By.ID, 'video')).perform()
            time.sleep(0.3)
            # the README's picture: a recording with its gap, a frame shown
            # with its time, a clip selected
            os.makedirs(os.path.dirname(screenshot), exist_ok=True)
            driver.save_screenshot(screenshot)
        step('browser: the wheel zooms the time line, F fits it', zoom)
        step('browser: two cameras play together, their shown times within 50 ms', together)
        step('browser: a recording with sound plays its audio', sound_plays)
        step('browser: a VP8 recording plays (transcoded)', vp8_plays)
        step('browser: a recording being made plays at its live edge and ends at its stop', live)

        def gone():
            # a recording deleted after the page listed it: a plain message
            shutil.rmtree(os.path.join(root, 'd1', 'other'))
            button = [b for b in driver.find_elements(By.CSS_SELECTOR, 'button.recording')
                      if b.text == 'other'][0]
            button.click()
            wait('the message', lambda: driver.find_element(By.ID, 'message').is_displayed() and
                 'gone' in driver.find_element(By.ID, 'message').text)
            assert not driver.find_element(By.ID, 'spinner').is_displayed()

        step('browser: a recording that is gone says so', gone)
    finally:
        if driver:
            driver.quit()
        server.stop()
    return 1 if failures else 0


def main():
    mode, build = sys.argv[1], os.path.abspath(sys.argv[2])
    root = tempfile.mkdtemp(prefix='vantrel-web-')
    try:
        make_fixture(build, root)
        if mode == 'http':
            return 1 if http_tests(build, root) else 0
        return browser_test(build, root, os.environ.get('VANTREL_WEB_SCREENSHOT'))
    finally:
        shutil.rmtree(root, ignore_errors=True)


if __name__ == '__main__':
    sys.exit(main())
