// Cameras played together with the main one: each follows the wall-clock
// time of the main player's position, with its own recordings and its own
// gaps (where it has nothing, it says so and waits).  Small differences
// are made up by a slightly faster or slower rate, large ones by a seek.
import * as api from './api.js';
import { mediaOf, wallOf } from './clock.js';
import { formatTime } from './timeline.js';

export class Follower {
  constructor(Hls, container, camera, recordingAt) {
    this.Hls = Hls;
    this.camera = camera;
    this.recordingAt = recordingAt;
    this.rec = null;
    this.hls = null;
    this.ready = false;
    this.utc = false;
    this.el = document.createElement('figure');
    this.el.className = 'follower';
    this.el.dataset.camera = camera;
    this.video = document.createElement('video');
    this.video.muted = true;
    this.video.playsInline = true;
    this.note = document.createElement('div');
    this.note.className = 'note';
    this.clock = document.createElement('output');
    this.clock.className = 'clock';
    const caption = document.createElement('figcaption');
    caption.append(`${camera} `, this.clock);
    this.el.append(this.video, this.note, caption);
    container.append(this.el);
    const onFrame = (now, meta) => {
      const wall = wallOf(this.hls, meta.mediaTime);
      this.clock.textContent = wall == null ? '--' : formatTime(wall, this.utc);
      this.clock.dataset.ms = wall == null ? '' : String(wall);
      this.video.requestVideoFrameCallback(onFrame);
    };
    this.video.requestVideoFrameCallback(onFrame);
  }

  destroy() {
    if (this.hls)
      this.hls.destroy();
    this.el.remove();
  }

  say(text) {
    this.note.textContent = text || '';
    this.note.hidden = !text;
  }

  load(rec) {
    if (this.hls)
      this.hls.destroy();
    this.rec = rec;
    this.ready = false;
    const hls = new this.Hls({ enableWorker: false, maxBufferLength: 20 });
    this.hls = hls;
    hls.on(this.Hls.Events.LEVEL_LOADED, () => { this.ready = true; });
    hls.on(this.Hls.Events.ERROR, (e, data) => {
      if (data.fatal)
        this.say(`Cannot be played: ${data.details}`);
    });
    hls.loadSource(api.playlistUrl(rec.disk, rec.id));
    hls.attachMedia(this.video);
  }

  // Keeps this camera at wall (ms; null when the main player shows nothing).
  follow(wall, playing, rate) {
    const rec = wall == null ? null : this.recordingAt(this.camera, wall);
    const covered = rec && rec.spans.some((s) => wall >= s.start && wall < s.stop);
    if (!covered) {
      this.say('Nothing recorded at this time');
      if (!this.video.paused)
        this.video.pause();
      return;
    }
    this.say('');
    if (this.rec !== rec)
      this.load(rec);
    if (!this.ready)
      return;
    const t = mediaOf(this.hls, wall);
    if (t == null)
      return;
    const d = t - this.video.currentTime;
    if (!playing || Math.abs(d) > 0.5) {
      if (Math.abs(d) > 0.02 && !this.video.seeking)
        this.video.currentTime = t;
      this.video.playbackRate = rate;
    } else {
      // ahead or behind by d seconds: made up over about half a second
      this.video.playbackRate = rate * Math.min(1.5, Math.max(0.5, 1 + 2 * d));
    }
    if (playing && this.video.paused)
      this.video.play().catch(() => {});
    if (!playing && !this.video.paused)
      this.video.pause();
  }
}
