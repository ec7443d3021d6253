// The report page's style sheet and script. The script reads the page's data element and builds
// everything else; the transcript is rendered block by block as it scrolls into view, so a long
// recording opens as fast as a short one.
#include "tools/report/ReportPage.h"

namespace vantrel {

// Some sizes here are repeated as numbers in the script and must change together with it. The 28px
// lane label height equals LANE, so names line up with the drawn rows. The transcript's 12px side
// padding is the 24 subtracted when estimating characters per line, and its 1.7 line height at
// 15px, 25.5px, is the 26px used per estimated line. The frame is positioned relative so that face
// and text boxes, placed in percent, scale with the picture. The rule for the current word follows
// the hover rule of equal specificity, so it wins when both apply.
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
)CSS";

// Words are rendered in blocks of 300, so word 650 belongs to block 2. A rendered block is marked
// done, which makes repeated calls harmless, and follow() renders the block before it touches the
// word's span, since playback may reach text not yet scrolled to. wordAt() is a binary search for
// the last word started by time t; it needs ascending start times and gives -1 before the first
// word. A negative speaker gets grey text and no name, and a negative mouth value breaks the
// plotted line. The body is marked ready only after all pictures have decoded or failed.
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
  document.getElementById('player-section').appendChild(player);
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
  const lanes = document.getElementById('lanes');
  function drawLanes() {
    const count = Math.max(1, data.speakers.length), w = lanes.clientWidth, h = count * LANE;
    const dpr = window.devicePixelRatio || 1;
    lanes.style.height = h + 'px';
    lanes.width = Math.max(1, Math.round(w * dpr));
    lanes.height = Math.round(h * dpr);
    const g = lanes.getContext('2d');
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    for (let k = 0; k < count; ++k) {
      g.fillStyle = k % 2 ? '#e9ecf1' : '#f3f5f8';
      g.fillRect(0, k * LANE, w, LANE);
    }
    const x = (t) => (data.duration > 0 ? (t / data.duration) * w : 0);
    for (let i = 0; i < turns.s.length; ++i) {
      const k = turns.spk[i], x0 = x(turns.s[i]);
      g.fillStyle = colourOf(k);
      g.fillRect(x0, k * LANE + 4, Math.max(1, x(turns.e[i]) - x0), LANE - 8);
    }
    g.fillStyle = '#111';
    g.fillRect(Math.min(w - 1, x(player.currentTime || 0)), 0, 1, h);
  }
  lanes.addEventListener('click', (ev) => {
    if (lanes.clientWidth > 0) seek((ev.offsetX / lanes.clientWidth) * data.duration);
  });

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
    if (!data.text.thumbs.length)
      box0.appendChild(el('p', 'empty', 'No text was found in the ' + data.text.frames + ' sampled frames.'));
    for (const th of data.text.thumbs) {
      const t = thumb(box0, th.t, th.img, clock(th.t));
      const list = el('ol', 'lines');
      for (const line of th.lines) {
        box(t.frame, 'tline', line.box);
        list.appendChild(el('li', '', line.text + ' (' + Math.round(line.confidence * 100) + '%)'));
      }
      t.fig.appendChild(list);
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
      if (k >= 0 && (i === 0 || k !== words.spk[i - 1])) {
        if (i !== first) frag.appendChild(el('br'));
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
    const s = ev.target.closest('.w');
    if (s) seek(words.s[Number(s.dataset.i)]);
  });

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
  function follow() {
    const i = wordAt(player.currentTime);
    if (i !== current) {
      if (current >= 0 && spans[current]) spans[current].classList.remove('now');
      current = i;
      if (i >= 0) {
        renderBlock(Math.floor(i / BLOCK));
        spans[i].classList.add('now');
      }
    }
    drawLanes();
  }
  player.addEventListener('timeupdate', follow);
  player.addEventListener('seeked', follow);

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
  drawLanes();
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
