// A device's history in its panel: temperature, signal and frame rate over a chosen range,
// drawn by uPlot from the manager's telemetry buckets, with reboots marked, offline spans
// shaded and, where a bucket covers an hour or a day, the band between its lowest and
// highest reading.
//
// The section is made once per open panel and carried over when the panel is drawn again,
// so the stream's news about the device never redraws the charts; they are drawn only when
// a range is read. Nothing is read until the section is open and scrolled into view.

import uPlot from '../../vendor/uplot.js';
import { el } from '../../dom.js';
import { api, state } from '../../state.js';

export const RANGES = [
  ['1h', '1 h', 3600],
  ['24h', '24 h', 86400],
  ['7d', '7 d', 7 * 86400],
  ['30d', '30 d', 30 * 86400],
  ['1y', '1 y', 365 * 86400],
];
const RESOLUTIONS = { minute: 'per minute', hour: 'hourly', day: 'daily' };
const MAX_POINTS = 2000;
const PLOT_HEIGHT = 150;

// blankAtZero: a reading of 0 means the device reported none (a wired device's signal).
const CHARTS = [
  { key: 'temp', title: 'Temperature', unit: '°C', color: '--chart-temp', blankAtZero: true, fixed: 1, limit: (t) => t.temp_c },
  { key: 'rssi', title: 'Signal', unit: 'dBm', color: '--chart-rssi', blankAtZero: true, fixed: 0, limit: (t) => t.rssi_dbm },
  { key: 'fps', title: 'Frame rate', unit: 'fps', color: '--chart-fps', blankAtZero: false, fixed: null },
];

const hist = {
  mac: null,
  root: null,
  range: '24h', // kept from one panel to the next
  open: true,
  shown: null, // the range whose reading is drawn
  token: 0, // the latest reading asked for; older answers are dropped
  charts: [],
  watch: null, // IntersectionObserver: read when the section comes into view
  resize: null, // ResizeObserver: the charts follow the panel's width
  width: 0,
};

// Seconds since the epoch of an RFC 3339 time, or null for a missing or never-set one.
export function secondsOf(ts) {
  const t = Date.parse(ts);
  if (Number.isNaN(t) || new Date(t).getUTCFullYear() <= 1) return null;
  return t / 1000;
}

// The telemetry answer as uPlot's columns: the bucket starts, then each reading's column,
// with a null where buckets are missing (a gap in the line rather than a bridge across it).
export function columnsOf(res) {
  const step = Number(res.step) || 60;
  const keys = CHARTS.flatMap((c) => [c.key, `${c.key}_min`, `${c.key}_max`]);
  const cols = { x: [] };
  for (const k of keys) cols[k] = [];
  const blank = Object.fromEntries(CHARTS.map((c) => [c.key, c.blankAtZero]));
  let prev = null;
  for (const p of res.points || []) {
    const x = secondsOf(p.ts);
    if (x === null) continue;
    if (prev !== null && x - prev > step * 1.5) {
      cols.x.push(prev + step);
      for (const k of keys) cols[k].push(null);
    }
    cols.x.push(x);
    for (const k of keys) {
      const v = p[k];
      const base = k.replace(/_(min|max)$/, '');
      cols[k].push(typeof v !== 'number' || (v === 0 && blank[base]) ? null : v);
    }
    prev = x;
  }
  return cols;
}

export function stepText(s) {
  if (s < 120) return `${s} s`;
  if (s < 7200) return `${Math.round(s / 60)} min`;
  if (s < 172800) return `${Math.round(s / 3600)} h`;
  return `${Math.round(s / 86400)} d`;
}

// A colour role of tokens.css as the canvas takes it, with an optional opacity.
function color(role, alpha = 1) {
  const probe = el('span', { hidden: true });
  probe.style.color = `var(${role})`;
  document.body.append(probe);
  const rgb = getComputedStyle(probe).color;
  probe.remove();
  const [r, g, b] = (rgb.match(/[\d.]+/g) || [0, 0, 0]).map(Number);
  return `rgba(${r}, ${g}, ${b}, ${alpha})`;
}

function valueText(def, v) {
  if (v === null || v === undefined) return '–';
  const n = def.fixed === null ? (Number.isInteger(v) ? String(v) : v.toFixed(1)) : v.toFixed(def.fixed);
  return `${n.replace('-', '−')} ${def.unit}`;
}

function timeLabel(x) {
  return x === null || x === undefined ? '–' : new Date(x * 1000).toLocaleString();
}

// ---------- the section ----------

// The panel's History section for a device: the same element while the panel stays on it.
export function historySection(mac) {
  if (hist.mac === mac && hist.root) return hist.root;
  closeHistory();
  hist.mac = mac;
  hist.shown = null;
  const plots = el('div', { class: 'hcharts', id: 'historyCharts' });
  const root = el('details', { class: 'history', id: 'panelHistory', open: hist.open },
    el('summary', {}, el('h4', { text: 'History' })),
    el('div', { class: 'hbar' },
      el('div', { class: 'seg', id: 'historyRanges', role: 'group', 'aria-label': 'Range' }, RANGES.map(([key, label]) =>
        el('button', { type: 'button', class: key === hist.range ? 'on' : '', 'aria-pressed': String(key === hist.range), 'data-range': key, onclick: () => pickRange(key) }, label))),
      el('span', { class: 'hres muted', id: 'historyRes' })),
    el('p', { class: 'note', id: 'historyNote' }),
    plots,
    el('div', { class: 'hkey muted', id: 'historyKey' }));
  root.addEventListener('toggle', () => { hist.open = root.open; });
  hist.root = root;
  hist.watch = new IntersectionObserver((entries) => {
    if (entries.some((e) => e.isIntersecting) && hist.shown !== hist.range) load();
  });
  hist.watch.observe(plots);
  hist.resize = new ResizeObserver(() => {
    const w = plots.clientWidth;
    if (!w || w === hist.width) return;
    hist.width = w;
    for (const c of hist.charts) c.setSize({ width: w, height: PLOT_HEIGHT });
  });
  hist.resize.observe(plots);
  return root;
}

export function closeHistory() {
  hist.token++;
  for (const c of hist.charts) c.destroy();
  hist.charts = [];
  hist.watch?.disconnect();
  hist.resize?.disconnect();
  hist.watch = hist.resize = null;
  hist.root = null;
  hist.mac = null;
}

function pickRange(key) {
  hist.range = key;
  for (const b of hist.root.querySelectorAll('#historyRanges button')) {
    b.classList.toggle('on', b.dataset.range === key);
    b.setAttribute('aria-pressed', String(b.dataset.range === key));
  }
  load();
}

function note(text) {
  const n = hist.root && hist.root.querySelector('#historyNote');
  if (n) n.textContent = text;
}

async function load() {
  const token = ++hist.token;
  const mac = hist.mac;
  const range = hist.range;
  const plots = hist.root.querySelector('#historyCharts');
  const seconds = RANGES.find(([k]) => k === range)[2];
  // From the next whole minute: the manager answers from its finest resolution only while
  // `from` lies within that resolution's reach as its own clock reads when it answers, so
  // "24 h" asked for to the millisecond would be read hourly.
  const to = new Date();
  const from = new Date(Math.ceil((to.getTime() - seconds * 1000) / 60000) * 60000);
  const points = Math.max(1, Math.min(MAX_POINTS, Math.round(plots.clientWidth || 480)));
  const q = new URLSearchParams({ from: from.toISOString(), to: to.toISOString(), points: String(points) });
  hist.shown = range; // asked for: the view's coming into sight again does not ask twice
  note('reading…');
  let res;
  try {
    res = await api('GET', `/api/devices/${encodeURIComponent(mac)}/telemetry?${q}`);
  } catch (e) {
    if (token !== hist.token) return;
    hist.shown = null;
    drawCharts(null);
    note(`No history: ${e.message}`);
    return;
  }
  if (token !== hist.token) return;
  drawCharts(res);
}

function drawCharts(res) {
  for (const c of hist.charts) c.destroy();
  hist.charts = [];
  const root = hist.root;
  const plots = root.querySelector('#historyCharts');
  const caption = root.querySelector('#historyRes');
  const key = root.querySelector('#historyKey');
  plots.replaceChildren();
  key.replaceChildren();
  if (!res) {
    caption.textContent = '';
    delete caption.dataset.resolution;
    return;
  }
  caption.textContent = RESOLUTIONS[res.resolution] || res.resolution || '';
  caption.dataset.resolution = res.resolution || '';
  caption.title = res.step ? `each point covers ${stepText(res.step)}` : '';
  const cols = columnsOf(res);
  note(cols.x.length ? '' : 'No readings in this range.');
  const from = secondsOf(res.from);
  const to = secondsOf(res.to);
  const reboots = (res.reboots || []).map(secondsOf).filter((x) => x !== null);
  const offline = (res.offline || []).map((s) => [secondsOf(s.from) ?? from, secondsOf(s.to) ?? to]);
  const banded = res.resolution === 'hour' || res.resolution === 'day';
  const width = plots.clientWidth || 480;
  hist.width = width;
  const marks = { reboots, offline, reboot: color('--chart-reboot', 0.8), shade: color('--chart-offline', 0.22) };
  for (const def of CHARTS) {
    const box = el('div', { class: 'hchart', 'data-series': def.key, 'data-points': cols[def.key].filter((v) => v !== null).length },
      el('h5', { text: def.title }));
    plots.append(box);
    hist.charts.push(chart(def, cols, { from, to, banded, width, marks }, box));
  }
  if (reboots.length || offline.length) {
    key.append(
      reboots.length ? el('span', { class: 'hmark reboot', 'data-reboots': reboots.length, text: `${reboots.length} reboot${reboots.length === 1 ? '' : 's'}` }) : null,
      offline.length ? el('span', { class: 'hmark offline', 'data-offline': offline.length, text: `offline ${offline.length} time${offline.length === 1 ? '' : 's'}` }) : null);
  }
}

function chart(def, cols, { from, to, banded, width, marks }, box) {
  const line = color(def.color);
  const axis = color('--chart-axis');
  const grid = color('--chart-grid');
  const font = `11px ${getComputedStyle(document.body).fontFamily}`;
  const value = (u, v) => valueText(def, v);
  const series = [
    { label: 'time', value: (u, x) => timeLabel(x) },
    { label: banded ? 'average' : def.title.toLowerCase(), stroke: line, width: 1.5, value },
  ];
  const data = [cols.x, cols[def.key]];
  const bands = [];
  if (banded) {
    const edge = color(def.color, 0.45);
    series.push({ label: 'lowest', stroke: edge, width: 1, value, points: { show: false } },
      { label: 'highest', stroke: edge, width: 1, value, points: { show: false } });
    data.push(cols[`${def.key}_min`], cols[`${def.key}_max`]);
    bands.push({ series: [3, 2], fill: color(def.color, 0.16) });
  }
  const limit = def.limit && state.health && state.health.thresholds ? Number(def.limit(state.health.thresholds)) : null;
  const axisStyle = { stroke: axis, font, grid: { stroke: grid, width: 1 }, ticks: { stroke: grid, width: 1 } };
  const opts = {
    width,
    height: PLOT_HEIGHT,
    series,
    bands,
    scales: { x: { time: true, range: (u, lo, hi) => [from ?? lo, to ?? hi] } },
    axes: [axisStyle, { ...axisStyle, size: 48, values: (u, splits) => splits.map((v) => String(v).replace('-', '−')) }],
    legend: { live: true },
    cursor: { sync: { key: 'corvane-history' }, drag: { x: false, y: false } },
    hooks: {
      // Offline spans under the lines, reboots and the attention threshold over them.
      drawClear: [(u) => shade(u, marks.offline, marks.shade)],
      draw: [(u) => {
        rules(u, marks.reboots, marks.reboot);
        if (limit) level(u, limit, line);
      }],
    },
  };
  return new uPlot(opts, data, box);
}

function shade(u, spans, fill) {
  const { ctx, bbox } = u;
  ctx.save();
  ctx.fillStyle = fill;
  for (const [a, b] of spans) {
    const x0 = Math.max(bbox.left, u.valToPos(a, 'x', true));
    const x1 = Math.min(bbox.left + bbox.width, u.valToPos(b, 'x', true));
    if (x1 > x0) ctx.fillRect(x0, bbox.top, x1 - x0, bbox.height);
  }
  ctx.restore();
}

function rules(u, xs, stroke) {
  const { ctx, bbox } = u;
  ctx.save();
  ctx.strokeStyle = stroke;
  ctx.lineWidth = Math.max(1, devicePixelRatio);
  ctx.beginPath();
  for (const x of xs) {
    const px = Math.round(u.valToPos(x, 'x', true)) + 0.5;
    if (px < bbox.left || px > bbox.left + bbox.width) continue;
    ctx.moveTo(px, bbox.top);
    ctx.lineTo(px, bbox.top + bbox.height);
  }
  ctx.stroke();
  ctx.restore();
}

function level(u, y, stroke) {
  const { ctx, bbox } = u;
  const py = Math.round(u.valToPos(y, 'y', true)) + 0.5;
  if (py < bbox.top || py > bbox.top + bbox.height) return;
  ctx.save();
  ctx.strokeStyle = stroke;
  ctx.globalAlpha = 0.5;
  ctx.lineWidth = Math.max(1, devicePixelRatio);
  ctx.setLineDash([4 * devicePixelRatio, 4 * devicePixelRatio]);
  ctx.beginPath();
  ctx.moveTo(bbox.left, py);
  ctx.lineTo(bbox.left + bbox.width, py);
  ctx.stroke();
  ctx.restore();
}
