// The review page: cameras and recordings from the JSON API, a time line
// per camera, playback through hls.js from the recording's HLS playlist,
// and the wall-clock time of the frame on screen from the playlist's
// program date times.
import * as api from './api.js';
import { Timeline, formatTime, parseTime } from './timeline.js';
import { fragmentsOf, mediaOf as mediaOfPlayer, wallOf as wallOfPlayer } from './clock.js';
import { Follower } from './together.js';

const $ = (id) => document.getElementById(id);
const video = $('video');
const state = {
  utc: false,
  cameras: [],        // [{camera, recordings: [...]}], times in ms
  hls: null,
  playing: null,      // the recording loaded: {disk, id, camera, ...}
  wantPlay: false,
};

let Hls = null;
try {
  Hls = (await import('./hls.mjs')).default;
} catch (e) {
  Hls = null;
}

const ms = (iso) => Date.parse(iso);

function showMessage(text) {
  const m = $('message');
  m.textContent = text || '';
  m.hidden = !text;
}

function busy(on) {
  $('spinner').hidden = !on;
}

// ---- The frame on screen and its wall-clock time ---------------------

const fragments = () => fragmentsOf(state.hls);
const wallOf = (t) => wallOfPlayer(state.hls, t);
const mediaOf = (wall) => mediaOfPlayer(state.hls, wall);

let shownWall = null;

function showClock(wall) {
  shownWall = wall;
  $('clock').textContent = wall == null ? '--' : formatTime(wall, state.utc);
  if (wall != null && state.playing)
    timeline.showMarker({ camera: state.playing.camera, time: wall });
}

// Each frame presented: its own media time, not the element's position.
let shownMedia = null;

function onFrame(now, meta) {
  shownMedia = meta.mediaTime;
  showClock(wallOf(meta.mediaTime));
  video.requestVideoFrameCallback(onFrame);
}
if ('requestVideoFrameCallback' in HTMLVideoElement.prototype)
  video.requestVideoFrameCallback(onFrame);
else
  video.addEventListener('timeupdate', () => showClock(wallOf(video.currentTime)));

// ---- Playing a recording from a time --------------------------------

function recordingAt(camera, wall) {
  const row = state.cameras.find((c) => c.camera === camera);
  if (!row)
    return null;
  // The recording holding the time, else the first one after it.
  let next = null;
  for (const r of row.recordings) {
    if (wall >= r.start && wall < r.stop)
      return r;
    if (r.start > wall && (!next || r.start < next.start))
      next = r;
  }
  return next;
}

function seekTo(wall) {
  const t = mediaOf(wall);
  if (t == null) {
    showMessage('Nothing recorded at or after that time in this recording.');
    return;
  }
  busy(true);
  video.currentTime = t;
}

function load(rec, wall) {
  showMessage('');
  if (!Hls || !Hls.isSupported()) {
    showMessage('This page cannot play video: its player (hls.js) is missing or the browser lacks Media Source Extensions.');
    return;
  }
  if (state.playing && state.playing.disk === rec.disk && state.playing.id === rec.id && state.hls) {
    seekTo(wall);
    return;
  }
  if (state.hls)
    state.hls.destroy();
  busy(true);
  state.playing = rec;
  $('what').textContent = `${rec.camera} · ${rec.id}`;
  const hls = new Hls({ enableWorker: false, lowLatencyMode: false, maxBufferLength: 20 });
  state.hls = hls;
  hls.on(Hls.Events.LEVEL_LOADED, (event, data) => {
    $('live').hidden = !data.details.live;
    if (wall != null) {
      seekTo(wall);
      wall = null;
    }
    $('play').disabled = false;
    if (state.wantPlay)
      video.play().catch(() => {});
  });
  hls.on(Hls.Events.ERROR, (event, data) => {
    if (!data.fatal)
      return;
    busy(false);
    const status = data.response && data.response.code;
    showMessage(status === 404
      ? 'This recording is gone.'
      : `The recording cannot be played: ${data.details}${status ? ` (HTTP ${status})` : ''}.`);
    hls.destroy();
    if (state.hls === hls)
      state.hls = null;
  });
  hls.loadSource(api.playlistUrl(rec.disk, rec.id));
  hls.attachMedia(video);
}

function pick(camera, wall) {
  $('cursor').textContent = `Picked ${formatTime(wall, state.utc)}`;
  $('cursor').dataset.ms = String(wall);
  const rec = recordingAt(camera, wall);
  if (!rec) {
    showMessage('Nothing recorded at or after that time on this camera.');
    return;
  }
  // A pick plays; while paused it only moves there (to look at one frame).
  if (!state.hls)
    state.wantPlay = true;
  load(rec, Math.max(wall, rec.start));
}

video.addEventListener('waiting', () => busy(true));
video.addEventListener('seeking', () => busy(true));
video.addEventListener('playing', () => busy(false));
video.addEventListener('seeked', () => busy(false));
video.addEventListener('canplay', () => busy(false));
video.addEventListener('play', () => { $('play').textContent = 'Pause'; });
video.addEventListener('pause', () => { $('play').textContent = 'Play'; });
video.addEventListener('ratechange', () => { $('rate').value = String(video.playbackRate); });

// ---- Controls ----------------------------------------------------------

function togglePlay() {
  if (!state.hls)
    return;
  if (video.paused) {
    state.wantPlay = true;
    video.play().catch(() => {});
  } else {
    state.wantPlay = false;
    video.pause();
  }
}

$('play').addEventListener('click', togglePlay);
$('rate').addEventListener('change', () => { video.playbackRate = Number($('rate').value); });
$('utc').addEventListener('change', () => {
  state.utc = $('utc').checked;
  timeline.utc = state.utc;
  timeline.render();
  showClock(shownWall);
  renderList();
});
$('jump').addEventListener('submit', (e) => {
  e.preventDefault();
  const wall = parseTime($('jump-time').value, state.utc);
  if (Number.isNaN(wall)) {
    showMessage('Type a time as 2027-01-02 08:00:05 (local or UTC as shown), or with Z or an offset.');
    return;
  }
  const camera = state.playing ? state.playing.camera
    : state.cameras.length ? state.cameras[0].camera : null;
  if (camera)
    pick(camera, wall);
});
// One frame on or back, paused: the recording's frame duration.
function step(frames) {
  if (!state.hls || !state.playing)
    return;
  state.wantPlay = false;
  video.pause();
  // From the frame on screen (the element's position may lie anywhere in
  // it) to the middle of the frame wanted.
  const base = shownMedia ?? video.currentTime;
  video.currentTime = Math.max(0, base + (frames + 0.5) * state.playing.frame);
}

const rates = [0.5, 1, 2, 4, 8, 16];

function rateBy(d) {
  const i = rates.indexOf(video.playbackRate);
  const next = rates[Math.min(Math.max((i < 0 ? 1 : i) + d, 0), rates.length - 1)];
  video.playbackRate = next;
}

function toLive() {
  if (state.hls && state.hls.liveSyncPosition != null) {
    video.currentTime = state.hls.liveSyncPosition;
    state.wantPlay = true;
    video.play().catch(() => {});
  }
}

$('step-back').addEventListener('click', () => step(-1));
$('step-on').addEventListener('click', () => step(1));
$('live').addEventListener('click', toLive);
$('fit').addEventListener('click', () => timeline.fit());

document.addEventListener('keydown', (e) => {
  if (e.target instanceof HTMLInputElement || e.ctrlKey || e.metaKey || e.altKey)
    return;
  const keys = {
    ' ': togglePlay,
    ArrowLeft: () => step(-1),
    ArrowRight: () => step(1),
    '[': () => mark('from'),
    ']': () => mark('to'),
    '+': () => rateBy(1),
    '=': () => rateBy(1),
    '-': () => rateBy(-1),
    l: toLive,
    f: () => timeline.fit(),
    u: () => $('utc').click(),
  };
  const f = keys[e.key] || keys[e.key.toLowerCase()];
  if (f) {
    e.preventDefault();
    f();
  }
});

// ---- Cameras and their recordings --------------------------------------

// Hover previews: the recording's thumbnail track, loaded once, about 200
// thumbnails over its length.
const thumbTracks = new Map();

function thumbsOf(rec) {
  const key = `${rec.disk}/${rec.id}`;
  if (!thumbTracks.has(key)) {
    const every = Math.max(1, Math.ceil((rec.stop - rec.start) / 1000 / 200));
    thumbTracks.set(key, api.thumbnails(rec.disk, rec.id, every, 160).catch(() => []));
  }
  return thumbTracks.get(key);
}

let hoverSerial = 0;

async function hover(camera, wall, clientX, track) {
  const box = $('preview');
  const serial = ++hoverSerial;
  if (wall == null) {
    box.hidden = true;
    return;
  }
  const rec = recordingAt(camera, wall);
  if (!rec || wall < rec.start) {
    box.hidden = true;
    return;
  }
  const cues = await thumbsOf(rec);
  if (serial !== hoverSerial)
    return;
  const t = (wall - rec.start) / 1000;
  const cue = cues.find((c) => t >= c.start && t < c.end);
  if (!cue) {
    box.hidden = true;
    return;
  }
  const pic = $('preview-picture');
  pic.style.width = `${cue.w}px`;
  pic.style.height = `${cue.h}px`;
  pic.style.backgroundImage = `url("${cue.url}")`;
  pic.style.backgroundPosition = `-${cue.x}px -${cue.y}px`;
  $('preview-time').textContent = formatTime(wall, state.utc);
  const r = track.getBoundingClientRect();
  box.style.left = `${clientX}px`;
  box.style.top = `${r.top - 4}px`;
  box.hidden = false;
}

// ---- A clip of a selected range -----------------------------------------

function select(camera, from, to) {
  const rec = recordingAt(camera, from);
  const box = $('clip');
  if (!rec || from >= rec.stop) {
    box.hidden = true;
    return;
  }
  const a = Math.max(from, rec.start);
  const z = Math.min(to, rec.stop);
  const iso = (t) => new Date(t).toISOString();
  const q = `?from=${encodeURIComponent(iso(a))}&to=${encodeURIComponent(iso(z))}`;
  $('clip-range').textContent = `${formatTime(a, state.utc)} – ${formatTime(z, state.utc)} (${rec.id})`;
  // MP4 clips are H.264 as stored; Matroska takes every codec as it is
  $('clip-mp4').hidden = rec.video !== 'video/x-h264';
  $('clip-mp4').href = api.recordingUrl(rec.disk, rec.id, `clip.mp4${q}`);
  $('clip-mkv').href = api.recordingUrl(rec.disk, rec.id, `clip.mkv${q}`);
  $('clip-json').href = api.recordingUrl(rec.disk, rec.id, `clip.json${q}`);
  box.hidden = false;
}

const marks = { from: null, to: null };

function mark(which) {
  if (shownWall == null || !state.playing)
    return;
  marks[which] = shownWall;
  const a = marks.from ?? shownWall;
  const z = marks.to ?? shownWall;
  if (a < z)
    timeline.select(state.playing.camera, a, z);
}

const timeline = new Timeline($('timeline'), pick, hover, select);

function renderList() {
  const aside = $('cameras');
  aside.textContent = '';
  if (!state.cameras.length) {
    aside.innerHTML = '<p>No recordings.</p>';
    return;
  }
  for (const row of state.cameras) {
    const h = document.createElement('h2');
    h.textContent = row.camera;
    const with_ = document.createElement('label');
    with_.className = 'together';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.dataset.camera = row.camera;
    box.checked = followers.has(row.camera);
    box.addEventListener('change', () => together(row.camera, box.checked));
    with_.append(box, ' together');
    h.append(' ', with_);
    const ul = document.createElement('ul');
    for (const r of row.recordings) {
      const li = document.createElement('li');
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'recording';
      b.textContent = r.id;
      b.title = `${r.id} on disk ${r.disk}`;
      b.addEventListener('click', () => pick(row.camera, r.start));
      const when = document.createElement('small');
      when.textContent = `${r.disk} · ${formatTime(r.start, state.utc)} – ${r.stopped ? formatTime(r.stop, state.utc) : 'recording'}` +
        (r.gaps.length ? ` · ${r.gaps.length} gap${r.gaps.length > 1 ? 's' : ''}` : '');
      li.append(b, when);
      ul.append(li);
    }
    aside.append(h, ul);
  }
}

// ---- Cameras played together -------------------------------------------

const followers = new Map();

function together(camera, on) {
  if (on && !followers.has(camera) && Hls) {
    if (followers.size >= 3) {
      showMessage('At most four cameras play together.');
      renderList();
      return;
    }
    const f = new Follower(Hls, $('together'), camera, recordingAt);
    f.utc = state.utc;
    followers.set(camera, f);
  } else if (!on && followers.has(camera)) {
    followers.get(camera).destroy();
    followers.delete(camera);
  }
}

setInterval(() => {
  if (!followers.size)
    return;
  const wall = state.hls ? wallOf(video.currentTime) : null;
  for (const [camera, f] of followers) {
    f.utc = state.utc;
    if (state.playing && camera === state.playing.camera)
      f.follow(null, false, 1);
    else
      f.follow(wall, !video.paused && !video.seeking, video.playbackRate);
  }
}, 100);

async function start() {
  try {
    const cams = await api.cameras();
    const rows = [];
    for (const cam of cams) {
      const list = await api.recordings(cam.id);
      const recs = [];
      for (const r of list) {
        const full = await api.recording(r.disk, r.id);
        const span = (s) => ({ start: ms(s.start), stop: ms(s.stop) });
        recs.push({
          disk: full.disk, id: full.id, camera: cam.id, stopped: full.stopped,
          frame: full.frame_duration || 0.04,
          video: (full.tracks.find((t) => /^(video\/|image\/jpeg)/.test(t.codec)) || {}).codec,
          start: ms(full.start), stop: ms(full.end),
          spans: full.coverage.spans.map(span), gaps: full.coverage.gaps.map(span),
        });
      }
      rows.push({ camera: cam.id, recordings: recs });
    }
    state.cameras = rows;
    const all = rows.flatMap((r) => r.recordings);
    if (all.length)
      timeline.setFull(Math.min(...all.map((r) => r.start)), Math.max(...all.map((r) => r.stop)));
    timeline.setRows(rows);
    renderList();
    if (!Hls)
      showMessage('The player (hls.js) was not bundled into this server: run scripts/deps.sh and rebuild.');
  } catch (e) {
    $('cameras').innerHTML = '';
    showMessage(`The recordings cannot be listed: ${e.message}`);
  }
}

start();
