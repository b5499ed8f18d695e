// The documented JSON API, and nothing else.
const base = '/api/v1';

async function getJson(path) {
  const response = await fetch(base + path, { headers: { Accept: 'application/json' } });
  let body = null;
  try {
    body = await response.json();
  } catch (e) {
    body = null;
  }
  if (!response.ok) {
    const why = body && body.error ? body.error : response.statusText;
    throw new Error(`${response.status}: ${why}`);
  }
  return body;
}

const enc = encodeURIComponent;

export const cameras = () => getJson('/cameras').then((b) => b.cameras);
export const recordings = (camera) =>
  getJson(`/recordings?camera=${enc(camera)}`).then((b) => b.recordings);
export const recording = (disk, id) => getJson(`/recordings/${enc(disk)}/${enc(id)}`);
export const playlistUrl = (disk, id) => `${base}/recordings/${enc(disk)}/${enc(id)}/index.m3u8`;
export const recordingUrl = (disk, id, leaf) =>
  `${base}/recordings/${enc(disk)}/${enc(id)}/${leaf}`;

// The cues of a thumbnail track: [{start, end (s), url, x, y, w, h}].
export async function thumbnails(disk, id, every, width) {
  const vtt = recordingUrl(disk, id, `thumbnails.vtt?every=${every}&width=${width}`);
  const response = await fetch(vtt);
  if (!response.ok)
    throw new Error(`${response.status}`);
  const text = await response.text();
  const cues = [];
  const time = (t) => t.split(':').reduce((a, v) => a * 60 + Number(v), 0);
  for (const block of text.split(/\n\n+/)) {
    const m = /^([\d:.]+) --> ([\d:.]+)\n(\S+)#xywh=(\d+),(\d+),(\d+),(\d+)/m.exec(block);
    if (m) {
      cues.push({
        start: time(m[1]), end: time(m[2]), url: new URL(m[3], new URL(vtt, location.href)).href,
        x: Number(m[4]), y: Number(m[5]), w: Number(m[6]), h: Number(m[7]),
      });
    }
  }
  return cues;
}
