// The time line: one row per camera over a range of wall-clock time, its
// recordings' spans and gaps drawn where the index has them.  Times are
// milliseconds since the epoch; shown in local time or UTC.

export function formatTime(ms, utc) {
  const d = new Date(ms);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  const parts = utc
    ? [d.getUTCFullYear(), d.getUTCMonth() + 1, d.getUTCDate(), d.getUTCHours(),
       d.getUTCMinutes(), d.getUTCSeconds(), d.getUTCMilliseconds()]
    : [d.getFullYear(), d.getMonth() + 1, d.getDate(), d.getHours(),
       d.getMinutes(), d.getSeconds(), d.getMilliseconds()];
  return `${parts[0]}-${p(parts[1])}-${p(parts[2])} ${p(parts[3])}:${p(parts[4])}:` +
    `${p(parts[5])}.${p(parts[6], 3)} ${utc ? 'UTC' : zoneName(d)}`;
}

function zoneName(d) {
  const m = -d.getTimezoneOffset();
  const sign = m >= 0 ? '+' : '-';
  const a = Math.abs(m);
  return `${sign}${String(Math.floor(a / 60)).padStart(2, '0')}:${String(a % 60).padStart(2, '0')}`;
}

// "2027-01-02 08:00:05.5" in local time (or UTC when utc), or any ISO 8601
// time with Z or an offset; NaN when it is neither.
export function parseTime(text, utc) {
  const t = text.trim();
  if (/(Z|[+-]\d\d:?\d\d)$/i.test(t))
    return Date.parse(t.replace(' ', 'T'));
  const m = /^(\d{4})-(\d\d)-(\d\d)[ T](\d\d):(\d\d)(?::(\d\d)(?:\.(\d{1,3}))?)?$/.exec(t);
  if (!m)
    return NaN;
  const f = [1, 2, 3, 4, 5, 6].map((i) => Number(m[i] || 0));
  const ms = m[7] ? Number(m[7].padEnd(3, '0')) : 0;
  return utc ? Date.UTC(f[0], f[1] - 1, f[2], f[3], f[4], f[5], ms)
    : new Date(f[0], f[1] - 1, f[2], f[3], f[4], f[5], ms).getTime();
}

export class Timeline {
  // onPick(cameraId, ms) is called for a click on a row.
  // onSelect(cameraId, from, to) for a shift-drag over a row.
  constructor(element, onPick, onHover, onSelect) {
    this.element = element;
    this.onPick = onPick;
    this.onHover = onHover;
    this.onSelect = onSelect || (() => {});
    this.rows = [];
    this.from = 0;
    this.to = 1;
    this.full = [0, 1];
    this.utc = false;
    this.marker = null;
    this.selection = null;   // {camera, from, to}
    element.addEventListener('wheel', (e) => this.wheel(e), { passive: false });
    // on the whole time line: its rows are drawn anew under the pointer
    element.addEventListener('mouseleave', () => this.onHover(null, null));
  }

  // The whole range (what "fit" goes back to) and the shown one.
  setFull(from, to) {
    this.full = [from, to > from ? to : from + 1];
    this.setRange(...this.full);
  }

  // Zooms around the time under the pointer: from days down to a second.
  zoom(factor, at) {
    const span = Math.min(Math.max((this.to - this.from) * factor, 1000),
      this.full[1] - this.full[0]);
    const f = (at - this.from) / (this.to - this.from);
    let from = at - f * span;
    from = Math.min(Math.max(from, this.full[0]), this.full[1] - span);
    this.setRange(from, from + span);
    this.render();
  }

  fit() {
    this.setRange(...this.full);
    this.render();
  }

  wheel(e) {
    const track = e.target.closest('.track');
    if (!track)
      return;
    e.preventDefault();
    this.zoom(e.deltaY < 0 ? 0.8 : 1.25, this.timeAt(track, e.clientX));
  }

  setRange(from, to) {
    this.from = from;
    this.to = to > from ? to : from + 1;
  }

  // rows: [{camera, recordings: [{start, stop, spans:[{start,stop}], gaps:[…]}]}]
  setRows(rows) {
    this.rows = rows;
    this.render();
  }

  x(ms) {
    return ((ms - this.from) / (this.to - this.from)) * 100;
  }

  timeAt(row, clientX) {
    const r = row.getBoundingClientRect();
    return this.from + ((clientX - r.left) / r.width) * (this.to - this.from);
  }

  render() {
    const el = this.element;
    el.textContent = '';
    const axis = document.createElement('div');
    axis.className = 'axis';
    for (let i = 0; i <= 4; i++) {
      const tick = document.createElement('span');
      tick.className = 'tick';
      tick.style.left = `${i * 25}%`;
      const full = formatTime(this.from + (i / 4) * (this.to - this.from), this.utc);
      tick.textContent = full.split(' ')[1];
      axis.append(tick);
    }
    // the date and zone of the left end, once, under its time
    const date = document.createElement('span');
    date.className = 'date';
    const [day, , zone] = formatTime(this.from, this.utc).split(' ');
    date.textContent = `${day} ${zone}`;
    axis.append(date);
    for (const row of this.rows) {
      const line = document.createElement('div');
      line.className = 'row';
      const name = document.createElement('div');
      name.className = 'name';
      name.textContent = row.camera;
      const track = document.createElement('div');
      track.className = 'track';
      track.dataset.camera = row.camera;
      // A camera's recordings (on any disk) joined on one row: the gaps
      // inside each and the time between one and the next.
      const byStart = [...row.recordings].sort((a, b) => a.start - b.start);
      const between = [];
      for (let i = 1; i < byStart.length; i++) {
        const stop = Math.max(...byStart.slice(0, i).map((r) => r.stop));
        if (byStart[i].start > stop)
          between.push({ start: stop, stop: byStart[i].start });
      }
      for (const rec of [...row.recordings, { spans: [], gaps: between }]) {
        for (const [kind, list] of [['span', rec.spans], ['gap', rec.gaps]]) {
          for (const s of list) {
            const b = document.createElement('div');
            b.className = kind;
            b.style.left = `${this.x(s.start)}%`;
            b.style.width = `${Math.max(this.x(s.stop) - this.x(s.start), 0.1)}%`;
            b.title = `${kind === 'span' ? 'recorded' : 'gap'} ${formatTime(s.start, this.utc)} – ${formatTime(s.stop, this.utc)}`;
            track.append(b);
          }
        }
      }
      const mark = document.createElement('div');
      mark.className = 'marker';
      mark.hidden = true;
      track.append(mark);
      if (this.selection && this.selection.camera === row.camera) {
        const sel = document.createElement('div');
        sel.className = 'selection';
        sel.style.left = `${this.x(this.selection.from)}%`;
        sel.style.width = `${Math.max(this.x(this.selection.to) - this.x(this.selection.from), 0.2)}%`;
        track.append(sel);
      }
      // A click picks a time; a shift-drag selects a range.
      let down = null;
      track.addEventListener('mousedown', (e) => {
        down = { x: e.clientX, t: this.timeAt(track, e.clientX), shift: e.shiftKey };
      });
      track.addEventListener('mouseup', (e) => {
        if (!down)
          return;
        const t = this.timeAt(track, e.clientX);
        if (down.shift && Math.abs(e.clientX - down.x) > 3) {
          this.select(row.camera, Math.min(down.t, t), Math.max(down.t, t));
        } else if (!down.shift) {
          this.onPick(row.camera, t);
        }
        down = null;
      });
      track.addEventListener('mousemove', (e) =>
        this.onHover(row.camera, this.timeAt(track, e.clientX), e.clientX, track));
      line.append(name, track);
      el.append(line);
    }
    el.append(axis);
    this.showMarker(this.marker);
  }

  select(camera, from, to) {
    this.selection = { camera, from, to };
    this.render();
    this.onSelect(camera, from, to);
  }

  // The frame on screen, as a line on its camera's row.
  showMarker(mark) {
    this.marker = mark;
    for (const track of this.element.querySelectorAll('.track')) {
      const m = track.querySelector('.marker');
      const on = mark && mark.camera === track.dataset.camera;
      m.hidden = !on;
      if (on)
        m.style.left = `${this.x(mark.time)}%`;
    }
  }
}
