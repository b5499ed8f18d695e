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
