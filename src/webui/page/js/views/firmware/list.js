// The Firmware tab's list: the devices that answer, always of one fixture once one is chosen,
// filtered, sorted and grouped by build, following the stream row by row; its toolbar, and
// the section head's feed check.
//
// A row is a checkbox: click, Space or Enter chooses it. Redraws keep the focus where it was.

import { $, bucketed, bucketHead, el, keepFocus, redrawRow } from '../../dom.js';
import { displayName, signalLevel } from '../../format.js';
import { icon } from '../../icons.js';
import { state } from '../../state.js';
import { answering, checkNote, fw, imagesByBuild, NO_BUILD, NO_VERSION, reloadImages, runCheck, scheduleFirmware, shownDevices } from './model.js';
import { drawRollout } from './rollout.js';
import { openUpload } from './upload.js';

const SORT_KEYS = [['name', 'name'], ['fixture', 'fixture'], ['build', 'build'], ['version', 'version'], ['link', 'link']];
const GROUP_BYS = [['build', 'build'], ['fixture', 'fixture'], ['version', 'version'], ['', 'nothing']];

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
    role: 'checkbox', 'aria-checked': String(selected), tabindex: '0',
    onkeydown: (e) => {
      if (e.key !== 'Enter' && e.key !== ' ') return;
      e.preventDefault();
      toggle(d.mac);
    },
  }, el('span', { class: 'fwcheck' }, icon(selected ? 'checked' : 'unchecked')), el('div', { class: 'dmain' },
    el('div', { class: 'l1' },
      el('strong', { class: 'dname', text: displayName(d) }),
      el('span', { class: 'fixture' }, icon('fixture'), ` ${d.fixture || 'unknown'}`),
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
  const opt = (label, on, fn, attrs = {}) => el('button', { type: 'button', class: on ? 'on' : '', 'aria-pressed': String(on), onclick: fn, ...attrs }, label);
  const set = (fn) => () => { fn(); drawFirmware(); };
  return el('div', { id: 'fwSortPop', class: 'sortpop' },
    el('div', { role: 'group', 'aria-label': 'Sort by' }, el('span', { class: 'muted', text: 'Sort by ' }),
      SORT_KEYS.map(([k, label]) => opt(label, fw.sort.key === k, set(() => { fw.sort.key = k; }), { 'data-sort': k }))),
    el('div', { role: 'group', 'aria-label': 'Order' }, opt('ascending', fw.sort.dir === 1, set(() => { fw.sort.dir = 1; }), { 'data-dir': 'asc' }),
      opt('descending', fw.sort.dir === -1, set(() => { fw.sort.dir = -1; }), { 'data-dir': 'desc' })),
    el('div', { role: 'group', 'aria-label': 'Group by' }, el('span', { class: 'muted', text: 'Group by ' }),
      GROUP_BYS.map(([k, label]) => opt(label, fw.groupBy === k, set(() => { fw.groupBy = k; }), { 'data-group': k || 'none' }))));
}

// The toolbar is built once, so the search box keeps its focus and caret across redraws.
function ensureToolbar(root) {
  if ($('#fwTools', root)) return;
  const search = el('input', { id: 'fwFilter', type: 'search', placeholder: 'name, fixture, build, version', 'aria-label': 'Find devices to update', value: fw.filter });
  search.addEventListener('input', () => {
    fw.filter = search.value;
    drawFirmware();
  });
  root.replaceChildren(
    el('div', { id: 'fwRollout' }),
    el('div', { id: 'fwListView' },
      el('div', { id: 'fwTools', class: 'toolbar' },
        search,
        el('button', { id: 'fwSortBtn', type: 'button', 'aria-controls': 'fwSortSlot', 'aria-expanded': 'false', onclick: () => { fw.sortOpen = !fw.sortOpen; drawFirmware(); } }, 'Sort & group'),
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
  keepFocus(drawFirmwareNow);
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
  $('#fwSortBtn').setAttribute('aria-expanded', String(fw.sortOpen));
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
