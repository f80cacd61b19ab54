// The Firmware tab: choose answering devices (always of one fixture), choose an image from
// the catalogue or a file, and follow the rollout as the manager runs it.
//
// The rollout is the manager's: the page reads it at start (GET /api/ota), takes every change
// from the stream and draws what it is told, so a reload or a restart of the manager shows the
// running or last recorded job as it stands.

import { $, bucketed, bucketHead, el, redrawRow, redrawWhenFree, sheet } from './dom.js';
import { compareVersions, displayName, signalLevel } from './format.js';
import { api, state } from './state.js';

const SORT_KEYS = [['name', 'name'], ['fixture', 'fixture'], ['build', 'build'], ['version', 'version'], ['link', 'link']];
const GROUP_BYS = [['build', 'build'], ['fixture', 'fixture'], ['version', 'version'], ['', 'nothing']];
const NO_BUILD = 'build not reported';
const NO_VERSION = 'version not reported';

// What the operator has chosen here; redraws read it, never the document.
export const fw = {
  selection: new Set(), // MACs, in the order chosen: the first one's fixture narrows the list
  filter: '',
  sort: { key: 'name', dir: 1 },
  groupBy: 'build',
  folded: new Set(),
  sortOpen: false,
  body: null, // GET /api/firmware: {images, builds}
  job: null, // the rollout's view, from POST or GET /api/ota or the stream
  refetching: false, // the whole job is being read again
  cancelling: false,
  checking: false,
  drawQueued: false,
  reload: 0, // timer of the list's re-read after a rollout ended
  drawn: new Map(), // MAC → its row as the list was last drawn
  held: new Map(), // the images held per build, as the list was last drawn
};

// The upload sheet; null while closed.
let up = null;

export async function loadFirmware() {
  const [body, job] = await Promise.allSettled([api('GET', '/api/firmware'), api('GET', '/api/ota')]);
  if (body.status === 'fulfilled') fw.body = body.value;
  if (job.status === 'fulfilled' && job.value) fw.job = job.value;
  drawFirmware();
}

async function reloadImages() {
  try {
    fw.body = await api('GET', '/api/firmware');
  } catch {
    // the list keeps what it had
  }
}

// A change of the rollout from the stream. The list is read again 1500 ms after the job ends:
// the flashed devices report their new versions over that moment.
export function onRollout(view) {
  const wasRunning = fw.job && fw.job.state === 'running' && fw.job.id === view.id;
  fw.job = view;
  if (view.state !== 'running') fw.cancelling = false;
  if (wasRunning && view.state !== 'running') {
    clearTimeout(fw.reload);
    fw.reload = setTimeout(async () => {
      await reloadImages();
      scheduleFirmware();
    }, 1500);
  }
  if (state.loaded.has('firmware')) drawFirmware();
}

// One target's change from the stream, with the job's tallies: applied to the job the page
// holds. A job it does not hold (the page missed the job's start) is read whole, once.
export function onRolloutTarget(u) {
  const job = fw.job;
  if (!job || job.id !== u.id || !job.targets || !job.targets[u.index]) {
    if (fw.refetching) return;
    fw.refetching = true;
    api('GET', '/api/ota')
      .then((v) => { if (v) onRollout(v); })
      .catch(() => {})
      .finally(() => { fw.refetching = false; });
    return;
  }
  job.targets[u.index] = u.target;
  job.done = u.done;
  job.failed = u.failed;
  job.pending = u.pending;
  if (u.state !== job.state) {
    onRollout({ ...job, state: u.state });
    return;
  }
  if (state.loaded.has('firmware')) drawFirmware();
}

export function scheduleFirmware() {
  if (fw.drawQueued || state.currentTab !== 'firmware') return;
  fw.drawQueued = true;
  requestAnimationFrame(() => {
    fw.drawQueued = false;
    redrawWhenFree('fwList', drawFirmware);
  });
}

// Where a device sits in the list, and whether it is in it: whether it answers, what the
// filter reads, and the sort and bucket keys.
function placement(d) {
  return JSON.stringify([!d.planned && d.state === 'online', d.name, d.id, d.mac, d.fixture, d.last_ip, d.fw,
    d.fw_base, d.last_mode]);
}

// One device changed: when it keeps its place in the list, only its row is drawn again; a
// wave of telemetry on a large fleet then costs no full redraw.
export function updateFirmware(prev, d) {
  if (!prev || placement(prev) !== placement(d) || (fw.job && fw.job.state === 'running')) {
    scheduleFirmware();
    return;
  }
  if (state.currentTab !== 'firmware') return; // drawn whole when shown again
  // A row not drawn is not listed or in a folded bucket, and stays so.
  redrawRow(fw.drawn, d.mac, () => {
    const now = state.devices.get(d.mac);
    return now ? fwRow(now, fw.held) : null;
  });
}

// ---------- the list ----------

// Images held per build, newest first.
function imagesByBuild() {
  const by = new Map();
  for (const img of (fw.body && fw.body.images) || []) {
    if (!by.has(img.fw_base)) by.set(img.fw_base, []);
    by.get(img.fw_base).push(img);
  }
  for (const list of by.values()) list.sort((a, b) => compareVersions(b.version, a.version));
  return by;
}

function answering() {
  return [...state.devices.values()].filter((d) => !d.planned && d.state === 'online');
}

// The shown list: narrowed to the first selected device's fixture, filtered, sorted (ties by
// name).
export function shownDevices(devices, view) {
  const first = view.selection.size ? devices.find((d) => d.mac === view.selection.values().next().value) : null;
  const only = first ? first.fixture || '' : null;
  const f = view.filter.trim().toLowerCase();
  const list = devices.filter((d) => {
    if (only !== null && (d.fixture || '') !== only) return false;
    if (!f) return true;
    const hay = [d.name, d.id, d.fixture, d.last_ip, d.mac, d.fw, d.fw_base, d.last_mode].filter(Boolean).join(' ').toLowerCase();
    return hay.includes(f);
  });
  const name = (d) => displayName(d).toLowerCase();
  const cmpText = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  const cmp = (a, b) => {
    switch (view.sort.key) {
      case 'fixture': return cmpText((a.fixture || '').toLowerCase(), (b.fixture || '').toLowerCase());
      case 'build': return cmpText(a.fw_base || '', b.fw_base || '');
      case 'version': return Math.sign(compareVersions(a.fw, b.fw));
      case 'link': return cmpText(a.last_mode || '', b.last_mode || '');
      default: return 0;
    }
  };
  return { only, list: list.sort((a, b) => view.sort.dir * cmp(a, b) || cmpText(name(a), name(b))) };
}

function bucketOf(d) {
  switch (fw.groupBy) {
    case 'build': return d.fw_base || NO_BUILD;
    case 'fixture': return d.fixture || 'unknown';
    case 'version': return d.fw || NO_VERSION;
    default: return '';
  }
}

function warnings(d) {
  const chips = [];
  if (d.fps) chips.push(el('span', { class: 'chip warn', text: 'receiving DMX — it will go dark' }));
  if (d.last_mode !== 'ETH') {
    const s = signalLevel(d.rssi);
    chips.push(el('span', { class: `chip ${s.bars <= 1 ? 'bad' : 'warn'}`, text: `over WiFi, ${d.rssi || 0} dBm` }));
  }
  return chips;
}

function heldText(images) {
  if (!images || !images.length) return 'no image held';
  return `${images.length} image(s) here, newest ${images[0].version}`;
}

function fwRow(d, held) {
  const selected = fw.selection.has(d.mac);
  return el('div', {
    class: `drow fwrow${selected ? ' selected' : ''}`, 'data-mac': d.mac, onclick: () => toggle(d.mac),
  }, el('div', { class: 'dmain' },
    el('div', { class: 'l1' },
      el('strong', { class: 'dname', text: displayName(d) }),
      el('span', { class: 'fixture', text: `◆ ${d.fixture || 'unknown'}` }),
      el('span', { class: 'link', text: d.last_mode || '-' }),
      el('span', { class: 'mono', 'data-fw': d.fw || '', text: d.fw || 'unknown' })),
    el('div', { class: 'l2' },
      el('span', { class: 'mono', text: d.last_ip || '-' }),
      el('span', { class: 'mono', text: d.fw_base || NO_BUILD }),
      el('span', { text: heldText(held.get(d.fw_base)) }),
      ...warnings(d))));
}

function toggle(mac) {
  if (fw.selection.has(mac)) fw.selection.delete(mac);
  else fw.selection.add(mac);
  drawFirmware();
}

function drawSortPop() {
  const opt = (label, on, fn, attrs = {}) => el('button', { type: 'button', class: on ? 'on' : '', onclick: fn, ...attrs }, label);
  const set = (fn) => () => { fn(); drawFirmware(); };
  return el('div', { id: 'fwSortPop', class: 'sortpop' },
    el('div', {}, el('span', { class: 'muted', text: 'Sort by ' }),
      SORT_KEYS.map(([k, label]) => opt(label, fw.sort.key === k, set(() => { fw.sort.key = k; }), { 'data-sort': k }))),
    el('div', {}, opt('ascending', fw.sort.dir === 1, set(() => { fw.sort.dir = 1; }), { 'data-dir': 'asc' }),
      opt('descending', fw.sort.dir === -1, set(() => { fw.sort.dir = -1; }), { 'data-dir': 'desc' })),
    el('div', {}, el('span', { class: 'muted', text: 'Group by ' }),
      GROUP_BYS.map(([k, label]) => opt(label, fw.groupBy === k, set(() => { fw.groupBy = k; }), { 'data-group': k || 'none' }))));
}

// The toolbar is built once, so the search box keeps its focus and caret across redraws.
function ensureToolbar(root) {
  if ($('#fwTools', root)) return;
  const search = el('input', { id: 'fwFilter', type: 'search', placeholder: 'name, fixture, build, version', value: fw.filter });
  search.addEventListener('input', () => {
    fw.filter = search.value;
    drawFirmware();
  });
  root.replaceChildren(
    el('div', { id: 'fwRollout' }),
    el('div', { id: 'fwListView' },
      el('div', { id: 'fwTools', class: 'toolbar' },
        search,
        el('button', { id: 'fwSortBtn', type: 'button', onclick: () => { fw.sortOpen = !fw.sortOpen; drawFirmware(); } }, 'Sort & group'),
        el('span', { id: 'fwAllBox' }),
        el('span', { id: 'fwCount', class: 'muted' }),
        el('span', { id: 'fwOnly' }),
        el('span', { class: 'spacer' }),
        el('span', { id: 'fwBulk', class: 'bulk' })),
      el('div', { id: 'fwSortSlot' }),
      el('div', { id: 'fwList' })));
}

export function drawFirmware() {
  const t0 = performance.now();
  drawFirmwareNow();
  performance.measure('firmware.draw', { start: t0, detail: state.devices.size });
}

function drawFirmwareNow() {
  const root = $('#firmware');
  ensureToolbar(root);
  drawRollout();
  const running = fw.job && fw.job.state === 'running';
  $('#fwListView').hidden = running;
  if (running) return;

  const all = answering();
  const { only, list: shown } = shownDevices(all, fw);
  const shownMacs = new Set(shown.map((d) => d.mac));
  for (const mac of [...fw.selection]) if (!shownMacs.has(mac)) fw.selection.delete(mac);
  const held = imagesByBuild();
  fw.held = held;
  fw.drawn.clear();
  const rowEl = (d) => {
    const r = fwRow(d, held);
    fw.drawn.set(d.mac, r);
    return r;
  };

  $('#fwSortBtn').classList.toggle('on', fw.sortOpen);
  $('#fwSortSlot').replaceChildren(fw.sortOpen ? drawSortPop() : '');
  $('#fwAllBox').replaceChildren(el('label', {}, el('input', {
    type: 'checkbox', id: 'fwAll', checked: shown.length > 0 && shown.every((d) => fw.selection.has(d.mac)),
    onchange: (e) => {
      if (e.target.checked) for (const d of shown) fw.selection.add(d.mac);
      else fw.selection.clear();
      drawFirmware();
    },
  }), ' all'));
  $('#fwCount').textContent = shown.length === all.length ? `${all.length} answering` : `${shown.length} of ${all.length} shown`;
  $('#fwOnly').replaceChildren(only !== null ? el('span', { class: 'chip', id: 'fwOnlyChip', text: `${only || 'unknown'} only` }) : '');
  const n = fw.selection.size;
  $('#fwBulk').replaceChildren(...(n
    ? [el('button', { type: 'button', class: 'primary', id: 'fwUpload', 'data-rig': true, onclick: openUpload }, n === 1 ? 'Upload…' : `Batch upload ${n}…`),
      el('button', { type: 'button', id: 'fwClear', onclick: () => { fw.selection.clear(); drawFirmware(); } }, 'Clear')]
    : []));

  const listEl = $('#fwList');
  if (!all.length) {
    listEl.replaceChildren(el('p', { class: 'empty', text: 'Nothing is answering, so there is nothing to update.' }));
    return;
  }
  if (!fw.groupBy) {
    listEl.replaceChildren(...shown.map(rowEl));
    return;
  }
  const buckets = bucketed(shown, bucketOf);
  const parts = [];
  for (const name of [...buckets.keys()].sort()) {
    const members = buckets.get(name);
    const chosen = members.filter((d) => fw.selection.has(d.mac)).length;
    parts.push(bucketHead(name, fw.folded, `${members.length} device(s)${chosen ? `, ${chosen} selected` : ''}`,
      () => { for (const d of members) fw.selection.add(d.mac); }, drawFirmware));
    if (!fw.folded.has(name)) parts.push(...members.map(rowEl));
  }
  listEl.replaceChildren(...parts);
}

// ---------- the rollout ----------

function targetNote(t) {
  if (t.error) return el('span', { class: 'bad', text: t.error });
  if (t.config_lost) return el('span', { class: 'warn', text: 'config lost — push it again' });
  if (t.warnings && t.warnings.length) return el('span', { class: 'warn', text: t.warnings.join('; ') });
  return null;
}

function drawRollout() {
  const root = $('#fwRollout');
  const job = fw.job;
  if (!job) {
    root.replaceChildren();
    return;
  }
  const running = job.state === 'running';
  const img = job.image || {};
  const rows = (job.targets || []).map((t) => el('div', { class: 'fwtarget', 'data-mac': t.mac, 'data-phase': t.phase },
    el('strong', { text: t.label || t.mac }),
    el('span', { class: 'phase', text: `${t.phase}${t.attempts > 1 ? ` (try ${t.attempts})` : ''}` }),
    el('progress', { max: '100', value: String(t.phase === 'done' ? 100 : t.percent || 0) }),
    targetNote(t)));
  root.replaceChildren(el('div', { class: `card rollout${running ? ' running' : ''}`, 'data-state': job.state },
    el('div', { class: 'section-head' },
      el('h3', { text: `${running ? '' : 'Last rollout: '}${img.fw_base || ''} ${img.version || ''}` }),
      el('span', { class: 'muted', id: 'fwTally', text: `${job.done || 0} done, ${job.failed || 0} failed, ${job.pending || 0} to go` }),
      el('span', { class: 'spacer' }),
      running
        ? el('button', { type: 'button', id: 'fwCancel', 'data-rig': true, disabled: fw.cancelling, onclick: cancelRollout }, fw.cancelling ? 'Cancelling…' : 'Cancel')
        : el('button', { type: 'button', id: 'fwDismiss', onclick: () => { fw.job = null; drawFirmware(); } }, 'Dismiss')),
    rows));
}

async function cancelRollout() {
  if (fw.cancelling) return;
  fw.cancelling = true;
  drawRollout();
  try {
    await api('POST', '/api/ota/cancel');
  } catch (e) {
    fw.cancelling = false;
    $('#fwNote').textContent = `Could not cancel: ${e.message}`;
    drawRollout();
  }
}

// ---------- the feed check ----------

// What a feed check did, as the header's note says it. `rows` is the answer (a list, or null
// when no device reports its build); `failed` is the request's own failure.
export function checkNote(rows, failed) {
  if (failed) return 'No route to the update feed from this machine. Everything below still works — add a .bin by hand.';
  if (!rows || !rows.length) return 'No device reports its build, so there was nothing to check.';
  const bad = rows.filter((r) => r.error);
  if (bad.length === rows.length) return 'No route to the update feed from this machine. Everything below still works — add a .bin by hand.';
  const got = rows.filter((r) => r.fetched).length;
  const parts = [];
  if (got) parts.push(`Downloaded ${got} image(s).`);
  if (bad.length) parts.push(`${bad.length} build(s) could not be checked: ${bad.map((r) => `${r.fw_base} (${r.error})`).join(', ')}.`);
  return parts.length ? parts.join(' ') : 'Everything published is already here.';
}

// The feed check; a refused check (an error reply) says why, a request that never got an
// answer counts as no route.
async function runCheck() {
  let res;
  try {
    res = await fetch('/api/firmware/check', { method: 'POST' });
  } catch {
    return { failed: true };
  }
  const data = await res.json().catch(() => null);
  if (!res.ok) return { error: (data && data.error && data.error.message) || `${res.status} ${res.statusText}` };
  return { rows: data };
}

export async function checkFeed() {
  if (fw.checking) return;
  const btn = $('#fwCheck');
  fw.checking = true;
  btn.disabled = true;
  btn.textContent = 'Updating…';
  const r = await runCheck();
  $('#fwNote').textContent = r.error ? `Could not check: ${r.error}` : checkNote(r.rows, r.failed);
  fw.checking = false;
  btn.disabled = false;
  btn.textContent = 'Update firmware database';
  await reloadImages();
  drawFirmware();
}

// ---------- the upload sheet ----------

function selectedDevices() {
  return [...fw.selection].map((m) => state.devices.get(m)).filter(Boolean);
}

function openUpload() {
  up = { from: 'db', image: null, note: '', busy: false, importing: false, checking: false, pick: '' };
  drawUpload();
}

export function closeUpload() {
  up = null;
  $('#fwSheet')?.remove();
}

export function uploadOpen() {
  return up !== null;
}

// Starts a rollout after a confirmation; the sheet's buttons stay disabled until the answer.
async function start(img, devices) {
  if (up.busy) return;
  const macs = devices.map((d) => d.mac);
  if (!confirm(`Write ${img.fw_base} ${img.version} to ${macs.length} device(s)? Each one goes dark while it flashes and reboots.`)) return;
  up.busy = true;
  up.note = '';
  drawUpload();
  try {
    const started = await api('POST', '/api/ota', { fw_base: img.fw_base, version: img.version, macs, force: true });
    // The stream may have told this job's progress (even its end) before this answer came:
    // the answer is older news then, and taking it would hide the end, and the reading of
    // the list that follows it, from this page.
    if (!fw.job || fw.job.id !== started.id) onRollout(started);
  } catch (e) {
    up.busy = false;
    up.note = `Not started: ${e.message}`;
    drawUpload();
    return;
  }
  fw.selection.clear();
  closeUpload();
  drawFirmware();
}

function uploadButton(img, devices) {
  return el('button', {
    type: 'button', class: 'primary', 'data-act': 'start', disabled: up.busy || !devices.length,
    onclick: () => start(img, devices),
  }, `Upload to ${devices.length}`);
}

function imageLine(img, devices) {
  const on = devices.filter((d) => d.fw === img.version).length;
  return el('div', { class: 'fwimage', 'data-version': img.version },
    el('strong', { class: 'mono', text: img.version }),
    el('span', { class: 'muted', text: img.source === 'import' ? 'added by hand' : 'downloaded' }),
    on ? el('span', { class: 'muted', text: `${on} already on it` }) : null,
    uploadButton(img, devices));
}

async function checkInSheet() {
  if (up.checking) return;
  up.checking = true;
  drawUpload();
  const r = await runCheck();
  if (!up) return;
  up.checking = false;
  const rows = r.rows || [];
  if (r.failed || r.error || (rows.length && rows.every((x) => x.error))) up.note = 'No route to the feed from this machine. Use a file instead.';
  else up.note = `Fetched ${rows.filter((x) => x.fetched).length} image(s).`;
  await reloadImages();
  if (up) drawUpload();
}

function fromDatabase(devices) {
  const held = imagesByBuild();
  const byBuild = new Map();
  for (const d of devices) {
    const b = d.fw_base || '';
    if (!byBuild.has(b)) byBuild.set(b, []);
    byBuild.get(b).push(d);
  }
  const parts = [];
  for (const [build, members] of [...byBuild].filter(([b]) => b).sort()) {
    const images = held.get(build) || [];
    parts.push(el('div', { class: 'fwbuild', 'data-build': build },
      el('h4', { class: 'mono', text: `${build} · ${members.length} device(s)` }),
      images.length
        ? images.map((img) => imageLine(img, members))
        : el('p', { class: 'note' }, 'No image of this build is held. ',
          el('button', { type: 'button', id: 'fwSheetCheck', disabled: up.checking, onclick: checkInSheet }, up.checking ? 'Checking…' : 'Check the feed'),
          ' or use a file.')));
  }
  const unknown = byBuild.get('') || [];
  if (unknown.length) {
    const all = [...held.values()].flat();
    const fixture = (unknown[0].fixture || '').toLowerCase();
    const matches = (img) => fixture && img.fw_base.toLowerCase().startsWith(fixture);
    const options = all.slice().sort((a, b) => (matches(b) - matches(a)) || (a.fw_base < b.fw_base ? -1 : a.fw_base > b.fw_base ? 1 : 0) ||
      compareVersions(b.version, a.version));
    const pick = el('select', { id: 'fwPick', onchange: (e) => { up.pick = e.target.value; } },
      el('option', { value: '', text: 'choose the build and version' }),
      options.map((img) => {
        const key = `${img.fw_base} ${img.version}`;
        return el('option', { value: key, selected: up.pick === key, text: `${key}${matches(img) ? ' — matches the fixture' : ''}` });
      }));
    parts.push(el('div', { class: 'fwbuild', 'data-build': '' },
      el('h4', { text: `${NO_BUILD} · ${unknown.length} device(s)` }),
      el('p', { class: 'note', text: 'Firmware older than 2.23.15 does not report its build. Name the build and version these devices run.' }),
      pick,
      el('button', {
        type: 'button', class: 'primary', 'data-act': 'start', disabled: up.busy || !all.length, onclick: () => {
          const img = all.find((i) => `${i.fw_base} ${i.version}` === up.pick);
          if (!img) {
            up.note = 'Choose the build first.';
            drawUpload();
            return;
          }
          start(img, unknown);
        },
      }, `Upload to ${unknown.length}`)));
  }
  return parts;
}

async function importFile(file) {
  if (!file || up.importing) return;
  up.importing = true;
  up.image = null;
  up.note = '';
  drawUpload();
  const form = new FormData();
  form.append('file', file, file.name);
  try {
    const res = await fetch('/api/firmware/import', { method: 'POST', body: form });
    const data = await res.json().catch(() => null);
    if (!res.ok) throw new Error((data && data.error && data.error.message) || `${res.status} ${res.statusText}`);
    if (up) up.image = data;
  } catch (e) {
    if (up) up.note = `Not imported: ${e.message}`;
  }
  if (!up) return;
  up.importing = false;
  await reloadImages();
  if (up) drawUpload();
}

function fromFile(devices) {
  const input = el('input', { type: 'file', id: 'fwFile', accept: '.bin', disabled: up.importing });
  input.addEventListener('change', () => {
    const f = input.files[0];
    input.value = ''; // the same file chosen again is read again
    importFile(f);
  });
  const parts = [el('label', {}, 'A .bin file: ', input)];
  if (up.importing) parts.push(el('p', { class: 'note', text: 'Reading the file…' }));
  const img = up.image;
  if (!img) return parts;
  const fits = devices.filter((d) => !d.fw_base || d.fw_base === img.fw_base);
  const other = devices.filter((d) => d.fw_base && d.fw_base !== img.fw_base);
  const none = devices.filter((d) => !d.fw_base).length;
  parts.push(el('div', { class: 'fwimage', id: 'fwImported', 'data-version': img.version },
    el('strong', { class: 'mono', text: `${img.fw_base} ${img.version}` }),
    el('span', { class: 'muted', text: `${Math.round((img.size || 0) / 1024)} kB` }),
    uploadButton(img, fits)));
  if (other.length) parts.push(el('p', { class: 'note', text: `Left out, another build: ${other.map(displayName).join(', ')}.` }));
  if (none) parts.push(el('p', { class: 'note warn', text: `${none} of them report no build: make sure this image is theirs.` }));
  return parts;
}

function drawUpload() {
  if (!up) return;
  const devices = selectedDevices();
  const src = (key, label) => el('button', {
    type: 'button', class: up.from === key ? 'on' : '', 'data-from': key,
    onclick: () => { up.from = key; up.note = ''; drawUpload(); },
  }, label);
  const body = [
    el('h3', { text: devices.length === 1 ? 'Upload firmware' : `Upload to ${devices.length} devices` }),
    el('div', { class: 'seg' }, el('span', { class: 'muted', text: 'Where does it come from? ' }),
      src('db', 'The database'), src('file', 'A file')),
    ...(up.from === 'db' ? fromDatabase(devices) : fromFile(devices)),
    up.note ? el('p', { class: 'note bad', id: 'fwSheetNote', text: up.note }) : null,
    el('p', { class: 'note', text: 'Each fixture goes dark for the whole flash. They are done a couple at a time, the first one on its own.' }),
    el('div', { class: 'row' }, el('button', { type: 'button', id: 'fwSheetClose', onclick: closeUpload }, 'Close')),
  ];
  const fresh = sheet('fwSheet', () => { if (!up.busy) closeUpload(); }, ...body);
  const old = $('#fwSheet');
  if (old) old.replaceWith(fresh);
  else document.body.append(fresh);
}
