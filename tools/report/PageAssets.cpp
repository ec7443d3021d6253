// The report page's style sheet and script. The script reads the page's data element and builds
// everything else; the transcript is rendered block by block as it scrolls into view, so a long
// recording opens as fast as a short one.
#include "tools/report/ReportPage.h"

namespace vantrel {

// The sheet sits in a raw string that runs to the first )CSS" in it, so that sequence can't occur
// in a rule or a comment. Some sizes here are also numbers in the script and must change together:
// the 28px height of .lane-label is LANE, which keeps each name beside its row of bars, and the
// 12px side padding of #transcript is the 24 taken off the pane's width. A line of transcript is
// 15px times 1.7, or 25.5px, which the script rounds to 26 when it estimates the height of a
// block.
const char* const kReportStyle = R"CSS(
:root { color-scheme: light; }
* { box-sizing: border-box; }
body { margin: 0; padding: 16px 24px 48px; font: 15px/1.45 system-ui, sans-serif; color: #1d2330; background: #fff; }
header h1 { font-size: 20px; margin: 0 0 2px; overflow-wrap: anywhere; }
#summary { margin: 0 0 12px; color: #5b6475; }
h2 { font-size: 13px; text-transform: uppercase; letter-spacing: .05em; color: #5b6475; margin: 20px 0 8px; }
#player { width: 100%; max-width: 720px; display: block; }
video#player { background: #000; }
#timeline { display: flex; align-items: flex-start; }
#lane-labels { flex: 0 0 64px; }
.lane-label { height: 28px; line-height: 28px; font-size: 13px; white-space: nowrap; overflow: hidden; }
.swatch { display: inline-block; width: 10px; height: 10px; border-radius: 2px; margin-right: 6px; }
#lanes { flex: 1 1 auto; min-width: 0; width: 100%; height: 28px; display: block; cursor: pointer; }
.plot-label { font-size: 12px; color: #5b6475; }
#mouth-plot { width: 100%; height: 80px; display: block; background: #f3f5f8; cursor: pointer; }
.thumbs { display: flex; flex-wrap: wrap; gap: 12px; margin-top: 10px; }
.thumb { margin: 0; width: 320px; cursor: pointer; }
.frame { position: relative; line-height: 0; }
.frame img { display: block; width: 100%; height: auto; }
.face, .tline { position: absolute; border: 2px solid #00e676; pointer-events: none; }
.tline { border-color: #ffd600; }
figcaption { font-size: 12px; color: #5b6475; margin-top: 4px; line-height: 1.3; }
.lines { margin: 4px 0 0; padding-left: 18px; font-size: 13px; line-height: 1.35; }
#transcript { max-height: 70vh; overflow-y: auto; padding: 8px 12px; border: 1px solid #dde1e8; border-radius: 6px;
  line-height: 1.7; }
.block { padding: 2px 0; }
.w { cursor: pointer; border-radius: 3px; }
.w:hover { background: #eef1f6; }
.w.now { background: #ffe98a; }
.who { font-weight: 600; font-size: 12px; margin-right: 6px; }
.empty { color: #5b6475; }
#downloads { margin: 0 0 12px; font-size: 13px; }
#downloads a { margin-right: 10px; }
#lane-tools { display: flex; gap: 6px; align-items: center; margin-bottom: 6px; font-size: 12px; color: #5b6475; }
#lane-tools button { font: inherit; padding: 1px 8px; }
#lanes { cursor: crosshair; }
.at { font-size: 11px; color: #5b6475; margin-right: 4px; font-variant-numeric: tabular-nums; cursor: pointer; }
#search { display: flex; gap: 8px; align-items: center; margin-bottom: 8px; }
#search-box { flex: 0 1 320px; font: inherit; padding: 3px 6px; }
#search-count { font-size: 12px; color: #5b6475; }
#search-hits { margin: 0 0 8px; padding-left: 0; list-style: none; max-height: 30vh; overflow-y: auto; font-size: 13px; }
#search-hits li { cursor: pointer; padding: 1px 0; }
#search-hits li:hover { background: #eef1f6; }
mark { background: #ffe98a; }
.w.hit { outline: 2px solid #f5b400; }
#text-lines { margin: 0 0 8px; padding-left: 20px; font-size: 13px; line-height: 1.45; }
#text-lines li { cursor: pointer; }
#text-lines .seen { color: #5b6475; font-size: 12px; margin-left: 6px; }
)CSS";

const char* const kReportScript = R"JS(
'use strict';
(function () {
  const data = JSON.parse(document.getElementById('report-data').textContent);
  const palette = ['#1f77b4', '#d62728', '#2ca02c', '#9467bd', '#ff7f0e', '#17becf', '#8c564b', '#e377c2'];
  const colourOf = (k) => (k >= 0 ? palette[k % palette.length] : '#555b66');
  const LANE = 28, BLOCK = 300;

  function el(tag, cls, text) {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }
  function clock(t) {
    const s = Math.max(0, t), h = Math.floor(s / 3600), m = Math.floor(s / 60) % 60;
    const sec = (s % 60).toFixed(1).padStart(4, '0');
    return (h ? h + ':' + String(m).padStart(2, '0') : String(m)) + ':' + sec;
  }

  const words = data.words, turns = data.turns, n = words.w.length;
  document.getElementById('title').textContent = data.title;
  document.getElementById('summary').textContent = clock(data.duration) + ' \u00b7 ' + n + ' words \u00b7 ' +
      data.speakers.length + (data.speakers.length === 1 ? ' speaker' : ' speakers');

  const player = el(data.media.video ? 'video' : 'audio');
  player.id = 'player';
  player.controls = true;
  player.preload = 'metadata';
  player.src = data.media.src;
  if (data.media.poster) player.poster = data.media.poster;
  document.getElementById('player-section').appendChild(player);

  // The transcript as the export formats, to download from the page itself.
  const downloads = document.getElementById('downloads');
  const formats = [['srt', 'SRT subtitles'], ['vtt', 'WebVTT subtitles'], ['rttm', 'RTTM speaker turns'],
      ['ctm', 'CTM word times']];
  for (const [key, what] of formats) {
    if (typeof data.exports[key] !== 'string') continue;
    const a = el('a', 'download', what);
    a.download = data.exports.name + '.' + key;
    a.href = 'data:text/plain;charset=utf-8,' + encodeURIComponent(data.exports[key]);
    downloads.appendChild(a);
  }
  function seek(t) {
    player.currentTime = t;
    document.body.dataset.seeked = String(t);
  }

  // Speaker lanes: one row per speaker, turns as bars on a common time axis.
  const labels = document.getElementById('lane-labels');
  data.speakers.forEach((name, k) => {
    const row = el('div', 'lane-label');
    const swatch = el('span', 'swatch s' + k);
    swatch.style.background = colourOf(k);
    row.appendChild(swatch);
    row.appendChild(document.createTextNode(name));
    labels.appendChild(row);
  });
  const lanes = document.getElementById('lanes'), AXIS = 20;
  // The lanes show [view.from, view.to]: the whole recording, or a stretch of it zoomed into.
  const whole = Math.max(data.duration, 1e-3), view = { from: 0, to: whole };
  const span = () => view.to - view.from;
  function setView(from, length) {
    length = Math.min(whole, Math.max(Math.min(1, whole), length));
    from = Math.min(Math.max(0, from), whole - length);
    view.from = from;
    view.to = from + length;
    document.getElementById('lane-span').textContent =
        length >= whole ? 'whole recording' : clock(view.from) + ' \u2013 ' + clock(view.to);
    drawLanes();
  }
  function tickStep(seconds, pixels) {
    const steps = [0.1, 0.2, 0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600, 900, 1800, 3600, 7200, 14400];
    for (const st of steps) if ((st / seconds) * pixels >= 70) return st;
    return steps[steps.length - 1];
  }
  function drawLanes() {
    const count = Math.max(1, data.speakers.length), w = lanes.clientWidth, h = count * LANE;
    const dpr = window.devicePixelRatio || 1;
    lanes.style.height = h + AXIS + 'px';
    lanes.width = Math.max(1, Math.round(w * dpr));
    lanes.height = Math.round((h + AXIS) * dpr);
    const g = lanes.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (let k = 0; k < count; ++k) {
      g.fillStyle = k % 2 ? '#e9ecf1' : '#f3f5f8';
      g.fillRect(0, k * LANE, w, LANE);
    }
    const x = (t) => ((t - view.from) / span()) * w;
    for (let i = 0; i < turns.s.length; ++i) {
      if (turns.e[i] < view.from || turns.s[i] > view.to) continue;
      const k = turns.spk[i], x0 = Math.max(0, x(turns.s[i])), x1 = Math.min(w, x(turns.e[i]));
      g.fillStyle = colourOf(k);
      g.fillRect(x0, k * LANE + 4, Math.max(1, x1 - x0), LANE - 8);
    }
    // The time axis under the lanes, its ticks at round steps for the stretch shown.
    const step = tickStep(span(), w);
    g.fillStyle = '#5b6475';
    g.font = '11px system-ui, sans-serif';
    g.textBaseline = 'top';
    for (let t = Math.ceil(view.from / step) * step; t <= view.to + 1e-9; t += step) {
      const px = Math.round(x(t));
      g.fillRect(px, h, 1, 5);
      const label = step < 1 ? clock(t) : clock(t).replace(/\.\d$/, '');
      const lw = g.measureText(label).width;
      g.fillText(label, Math.min(Math.max(0, px - lw / 2), w - lw), h + 6);
    }
    const now = player.currentTime || 0;
    if (now >= view.from && now <= view.to) {
      g.fillStyle = '#111';
      g.fillRect(Math.min(w - 1, x(now)), 0, 1, h);
    }
  }
  const timeAt = (px) => view.from + (px / Math.max(1, lanes.clientWidth)) * span();
  function zoom(factor, around) {
    const t = around === undefined ? (view.from + view.to) / 2 : around, length = span() * factor;
    setView(t - ((t - view.from) / span()) * length, length);
  }
  // A click seeks; a drag pans; the wheel zooms around the pointer.
  let drag = null;
  lanes.addEventListener('mousedown', (ev) => {
    drag = { x: ev.clientX, from: view.from, moved: false };
  });
  window.addEventListener('mousemove', (ev) => {
    if (!drag) return;
    const dx = ev.clientX - drag.x;
    if (Math.abs(dx) > 3) drag.moved = true;
    if (drag.moved) setView(drag.from - (dx / Math.max(1, lanes.clientWidth)) * span(), span());
  });
  window.addEventListener('mouseup', (ev) => {
    if (drag && !drag.moved && ev.target === lanes && lanes.clientWidth > 0) seek(timeAt(ev.offsetX));
    drag = null;
  });
  lanes.addEventListener('wheel', (ev) => {
    ev.preventDefault();
    zoom(ev.deltaY > 0 ? 1.25 : 0.8, timeAt(ev.offsetX));
  }, { passive: false });
  document.getElementById('zoom-in').addEventListener('click', () => zoom(0.5, player.currentTime || undefined));
  document.getElementById('zoom-out').addEventListener('click', () => zoom(2, player.currentTime || undefined));
  document.getElementById('zoom-fit').addEventListener('click', () => setView(0, whole));

  function thumb(container, t, img, caption) {
    const fig = el('figure', 'thumb'), frame = el('div', 'frame'), picture = el('img');
    picture.src = img;
    picture.alt = 'frame at ' + clock(t);
    frame.appendChild(picture);
    fig.appendChild(frame);
    fig.appendChild(el('figcaption', '', caption));
    fig.addEventListener('click', () => seek(t));
    container.appendChild(fig);
    return { fig, frame };
  }
  function box(frame, cls, b) {
    const d = el('div', cls);
    d.style.left = b[0] * 100 + '%';
    d.style.top = b[1] * 100 + '%';
    d.style.width = b[2] * 100 + '%';
    d.style.height = b[3] * 100 + '%';
    frame.appendChild(d);
  }

  const plot = document.getElementById('mouth-plot');
  function drawMouth() {
    if (!data.faces) return;
    const f = data.faces, w = plot.clientWidth, h = plot.clientHeight, dpr = window.devicePixelRatio || 1;
    plot.width = Math.max(1, Math.round(w * dpr));
    plot.height = Math.max(1, Math.round(h * dpr));
    const g = plot.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    const end = Math.max(data.duration, f.t.length ? f.t[f.t.length - 1] : 0) || 1;
    let top = 0;
    for (const m of f.mouth) top = Math.max(top, m);
    if (!(top > 0)) top = 1;
    g.fillStyle = '#c5cbd6';
    for (const th of f.thumbs) g.fillRect((th.t / end) * w, 0, 1, h);
    g.strokeStyle = '#00a35a';
    g.lineWidth = 1.5;
    g.beginPath();
    let pen = false;
    for (let i = 0; i < f.t.length; ++i) {
      const m = f.mouth[i];
      if (m < 0) {
        pen = false;
        continue;
      }
      const px = (f.t[i] / end) * w, py = h - 4 - (m / top) * (h - 8);
      if (pen) g.lineTo(px, py);
      else g.moveTo(px, py);
      pen = true;
    }
    g.stroke();
    plot.onclick = (ev) => seek((ev.offsetX / w) * end);
  }

  if (data.faces) {
    document.getElementById('faces-section').hidden = false;
    plot.insertAdjacentElement('beforebegin', el('div', 'plot-label', 'mouth openness over time (largest per frame)'));
    const box0 = document.getElementById('face-thumbs');
    if (!data.faces.thumbs.length)
      box0.appendChild(el('p', 'empty', 'No faces were found in the ' + data.faces.t.length + ' sampled frames.'));
    for (const th of data.faces.thumbs) {
      const mouths = th.faces.map((f) => f[4].toFixed(2)).join(', ');
      const t = thumb(box0, th.t, th.img, clock(th.t) + ' \u00b7 ' + th.faces.length + ' face' +
          (th.faces.length === 1 ? '' : 's') + ' \u00b7 mouth ' + mouths);
      for (const f of th.faces) box(t.frame, 'face', f);
    }
  }
  if (data.text) {
    document.getElementById('text-section').hidden = false;
    const box0 = document.getElementById('text-thumbs');
    // Each line once, with where it is seen: text that stays on screen is on many frames.
    const list0 = document.getElementById('text-lines');
    for (const d of data.text.distinct) {
      const li = el('li', '', d.text);
      const where = d.frames > 1 ? clock(d.first) + ' \u2013 ' + clock(d.last) + ', ' + d.frames + ' frames'
                                 : clock(d.first);
      li.appendChild(el('span', 'seen', where + ' \u00b7 ' + Math.round(d.confidence * 100) + '%'));
      li.addEventListener('click', () => seek(d.first));
      list0.appendChild(li);
    }
    if (!data.text.thumbs.length)
      box0.appendChild(el('p', 'empty', 'No text was found in the ' + data.text.frames + ' sampled frames.'));
    const shown = new Set();
    const key = (text) => text.replace(/\s+/g, ' ').trim();
    for (const th of data.text.thumbs) {
      const t = thumb(box0, th.t, th.img, clock(th.t));
      const list = el('ol', 'lines');
      let again = 0;
      for (const line of th.lines) {
        box(t.frame, 'tline', line.box);
        if (shown.has(key(line.text))) {
          ++again;
          continue;
        }
        shown.add(key(line.text));
        list.appendChild(el('li', '', line.text + ' (' + Math.round(line.confidence * 100) + '%)'));
      }
      t.fig.appendChild(list);
      if (again) t.fig.appendChild(el('figcaption', '', again + (again === 1 ? ' line' : ' lines') + ' as before'));
    }
  }
  if (data.masks) {
    document.getElementById('masks-section').hidden = false;
    const box0 = document.getElementById('mask-thumbs');
    if (!data.masks.thumbs.length) box0.appendChild(el('p', 'empty', 'The masks folder holds no mask files.'));
    for (const th of data.masks.thumbs)
      thumb(box0, th.t, th.img, 'mask ' + th.n + ' of ' + data.masks.count + ' \u00b7 ' + clock(th.t));
  }

  // Transcript: placeholders sized by an estimate, filled when they come near the view.
  const pane = document.getElementById('transcript');
  const spans = new Array(n), blocks = [];
  if (n === 0) pane.appendChild(el('p', 'empty', 'No words were recognised.'));
  const lineChars = Math.max(20, (pane.clientWidth - 24) / 8);
  for (let first = 0; first < n; first += BLOCK) {
    const div = el('div', 'block');
    div.dataset.block = String(blocks.length);
    let chars = 0;
    for (let i = first; i < Math.min(n, first + BLOCK); ++i) chars += words.w[i].length + 1;
    div.style.minHeight = Math.ceil(chars / lineChars) * 26 + 'px';
    pane.appendChild(div);
    blocks.push(div);
  }
  function renderBlock(b) {
    const div = blocks[b];
    if (!div || div.dataset.done) return;
    div.dataset.done = '1';
    const frag = document.createDocumentFragment(), first = b * BLOCK, last = Math.min(n, first + BLOCK);
    for (let i = first; i < last; ++i) {
      const k = words.spk[i];
      const turn = k >= 0 && (i === 0 || k !== words.spk[i - 1]);
      if (turn || (k < 0 && i % 40 === 0)) {
        if (i !== first) frag.appendChild(el('br'));
        const at = el('span', 'at', clock(words.s[i]));
        at.dataset.i = String(i);
        frag.appendChild(at);
      }
      if (turn) {
        const who = el('span', 'who', data.speakers[k]);
        who.style.color = colourOf(k);
        frag.appendChild(who);
      }
      const s = el('span', 'w' + (k >= 0 ? ' s' + k : ''), words.w[i]);
      s.dataset.i = String(i);
      s.style.color = colourOf(k);
      s.title = clock(words.s[i]);
      frag.appendChild(s);
      frag.appendChild(document.createTextNode(' '));
      spans[i] = s;
    }
    div.textContent = '';
    div.appendChild(frag);
    div.style.minHeight = '';
  }
  const watcher = new IntersectionObserver((entries) => {
    for (const e of entries) {
      if (!e.isIntersecting) continue;
      renderBlock(Number(e.target.dataset.block));
      watcher.unobserve(e.target);
    }
  }, { root: pane, rootMargin: '800px 0px' });
  blocks.forEach((d) => watcher.observe(d));
  renderBlock(0);
  pane.addEventListener('click', (ev) => {
    const s = ev.target.closest('.w, .at');
    if (s) seek(words.s[Number(s.dataset.i)]);
  });

  // Search: every place the words typed occur in a row (case ignored), listed with their context.
  const searchBox = document.getElementById('search-box'), hitList = document.getElementById('search-hits');
  const searchCount = document.getElementById('search-count'), lower = words.w.map((w) => w.toLowerCase());
  let marked = [];
  function search() {
    for (const i of marked) if (spans[i]) spans[i].classList.remove('hit');
    marked = [];
    hitList.textContent = '';
    const q = searchBox.value.toLowerCase().split(/\s+/).filter((x) => x);
    if (!q.length) {
      searchCount.textContent = '';
      return;
    }
    let hits = 0;
    for (let i = 0; i + q.length <= n; ++i) {
      let match = true;
      for (let j = 0; j < q.length && match; ++j) match = lower[i + j].includes(q[j]);
      if (!match) continue;
      if (++hits > 200) continue;
      const li = el('li');
      li.appendChild(el('span', 'at', clock(words.s[i])));
      const from = Math.max(0, i - 4), to = Math.min(n, i + q.length + 4);
      for (let j = from; j < to; ++j) {
        li.appendChild(j >= i && j < i + q.length ? el('mark', '', words.w[j]) : document.createTextNode(words.w[j]));
        li.appendChild(document.createTextNode(' '));
        if (j >= i && j < i + q.length) marked.push(j);
      }
      li.addEventListener('click', () => seek(words.s[i]));
      hitList.appendChild(li);
    }
    for (const i of marked) if (spans[i]) spans[i].classList.add('hit');
    searchCount.textContent = hits === 0 ? 'no match' : hits === 1 ? '1 match'
        : hits > 200 ? hits + ' matches (first 200 listed)' : hits + ' matches';
  }
  searchBox.addEventListener('input', search);

  let current = -1;
  function wordAt(t) {
    let lo = 0, hi = n - 1, found = -1;
    while (lo <= hi) {
      const mid = (lo + hi) >> 1;
      if (words.s[mid] <= t) {
        found = mid;
        lo = mid + 1;
      } else {
        hi = mid - 1;
      }
    }
    return found;
  }
  // The current word is kept in the transcript's view: after a seek always, while playing once it
  // would leave the view. The lanes follow the playhead the same way when zoomed in.
  function follow(seeked) {
    const i = wordAt(player.currentTime);
    if (i !== current || seeked) {
      if (current >= 0 && spans[current]) spans[current].classList.remove('now');
      current = i;
      if (i >= 0) {
        renderBlock(Math.floor(i / BLOCK));
        for (const j of marked) if (spans[j]) spans[j].classList.add('hit');
        spans[i].classList.add('now');
        const r = spans[i].getBoundingClientRect(), v = pane.getBoundingClientRect();
        if (seeked || r.top < v.top || r.bottom > v.bottom) pane.scrollTop += r.top - v.top - v.height / 3;
      }
    }
    const now = player.currentTime || 0;
    if (span() < whole && (now < view.from || now > view.to)) setView(now - span() * 0.1, span());
    else drawLanes();
  }
  player.addEventListener('timeupdate', () => follow(false));
  player.addEventListener('seeked', () => follow(true));

  let pending = false;
  window.addEventListener('resize', () => {
    if (pending) return;
    pending = true;
    requestAnimationFrame(() => {
      pending = false;
      drawLanes();
      drawMouth();
    });
  });
  setView(0, whole);
  drawMouth();
  const pictures = Array.from(document.images);
  Promise.all(pictures.map((p) => p.decode().catch(() => undefined))).then(() => {
    requestAnimationFrame(() => {
      document.body.dataset.ready = '1';
    });
  });
})();
)JS";

}  // namespace vantrel
