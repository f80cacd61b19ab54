// The Devices tab: the fleet as a filtered, sorted and grouped list that follows the stream
// row by row, the bulk actions, the detail panel and the edit sheet.

import { $, bucketed, bucketHead, el, redrawRow, redrawWhenFree, sheet } from './dom.js';
import { displayName, ipToInt, reachable, signalLevel, statusChip, timeText, uptimeText } from './format.js';
import { api, groupsOf, rowOf, state } from './state.js';
import { drawCount } from './header.js';
import { loadGroups, scheduleGroups } from './groups.js';
import { addToGroup, openPanelGroup, panelGroupForm } from './group-sheets.js';
import { openDeviceUI } from './proxy.js';
import { openPlanned } from './placeholders.js';
import { closeHistory, historySection } from './history.js';

const INPUT_NAMES = { 1: 'DMX in', 2: 'Art-Net', 3: 'sACN', 4: 'Scene', 5: 'Effects' };
const INPUT_ORDER = [2, 3, 1, 4, 5];
const STATE_ORDER = { online: 0, stale: 1, offline: 2, never_seen: 3, planned: 4 };
const SORT_KEYS = [
  ['name', 'name'], ['fixture', 'fixture'], ['ip', 'address'], ['mode', 'link'], ['patch', 'patch'],
  ['input', 'input'], ['personality', 'personality'], ['state', 'state'],
];
const GROUP_BYS = [['', 'nothing'], ['fixture', 'fixture'], ['state', 'state'], ['group', 'group']];

// What the operator has chosen on the Devices tab; redraws read it, never the document.
export const dv = {
  filter: '',
  sort: { key: 'name', dir: 1 },
  groupBy: 'group',
  selection: new Set(),
  collapsed: new Set(),
  selectMode: false,
  sortOpen: false,
  panel: null, // MAC of the open panel
  panelSub: null, // 'upload' while the upload form is open
  upload: { file: null, network: false, note: '' },
  panelInfo: new Map(), // MAC -> {features, personalities, dmxmap} read when the panel opened
  note: '',
  drawn: new Map(), // MAC -> row element of the last full draw
  drawQueued: false,
};

export function inputText(n) {
  if (n === undefined || n === null || n === 0) return '';
  return INPUT_NAMES[n] || `input ${n}`;
}

export function liveBlocks(layout) {
  return ((layout && layout.blocks) || []).filter((b) => !b.disabled);
}

export function patchText(layout) {
  const blocks = liveBlocks(layout);
  if (!blocks.length) return '';
  if (layout.universe_editable) {
    const lowest = Math.min(...blocks.filter((b) => b.universe === layout.universe).map((b) => b.channel).concat([Infinity]));
    const ch = Number.isFinite(lowest) ? lowest : Math.min(...blocks.map((b) => b.channel));
    return `U${layout.universe}/${ch}`;
  }
  const us = blocks.map((b) => b.universe);
  const lo = Math.min(...us), hi = Math.max(...us);
  return lo === hi ? `U${lo}` : `U${lo}–${hi}`;
}

export function personalityText(layout) {
  if (!layout || !layout.personality) return '';
  const p = (layout.personalities || []).find((x) => x.idx === layout.personality);
  return p ? `P${p.idx} ${p.name}` : `P${layout.personality}`;
}

function patchKey(layout) {
  const blocks = liveBlocks(layout);
  if (!blocks.length) return Infinity;
  return Math.min(...blocks.map((b) => b.universe * 512 + b.channel));
}

function deviceState(d) {
  return d.planned ? 'planned' : d.state;
}

// The shown list: filtered, then sorted; ties by name.
export function visibleDevices(devices, filter, sort, rowFor = () => null) {
  const f = filter.trim().toLowerCase();
  const list = devices.filter((d) => {
    if (!f) return true;
    const hay = [d.name, d.id, d.fixture, d.last_ip, d.mac, d.fw, d.last_mode].filter(Boolean).join(' ').toLowerCase();
    return hay.includes(f);
  });
  const name = (d) => displayName(d).toLowerCase();
  const key = (d) => {
    const row = rowFor(d.mac);
    switch (sort.key) {
      case 'fixture': return (d.fixture || '').toLowerCase();
      case 'ip': { const n = ipToInt(d.last_ip); return n === null ? Infinity : n; }
      case 'mode': return (d.last_mode || '').toLowerCase();
      case 'patch': return patchKey(row && row.layout);
      case 'input': return inputText(row && row.layout && row.layout.input);
      case 'personality': return personalityText(row && row.layout);
      case 'state': return STATE_ORDER[deviceState(d)] ?? 9;
      default: return name(d);
    }
  };
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  return list
    .map((d) => ({ d, k: key(d), n: name(d) }))
    .sort((a, b) => {
      if (sort.key === 'patch' && a.k !== b.k) {
        if (a.k === Infinity) return 1; // without a layout: last, whatever the direction
        if (b.k === Infinity) return -1;
      }
      return sort.dir * cmp(a.k, b.k) || cmp(a.n, b.n);
    })
    .map((x) => x.d);
}

function bucketOf(d) {
  switch (dv.groupBy) {
    case 'fixture': return d.fixture || 'unknown';
    case 'state': return deviceState(d);
    case 'group': {
      const names = groupsOf(d.mac).map((g) => g.name);
      return names.length ? names.join(', ') : 'no group';
    }
    default: return '';
  }
}

function bucketOrder(a, b) {
  if (dv.groupBy === 'state') return (STATE_ORDER[a] ?? 9) - (STATE_ORDER[b] ?? 9);
  if (a === 'no group') return 1;
  if (b === 'no group') return -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

export async function loadTable(refresh = false) {
  try {
    state.table = (await api('GET', `/api/patchtable${refresh ? '?refresh=1' : ''}`)) || [];
  } catch {
    return; // the list still shows what discovery knows
  }
  scheduleDevices();
  scheduleGroups();
  if (dv.panel) refreshPanel();
}

// The whole fleet as the manager lists it. The stream keeps the list current as devices answer;
// placeholders answer nothing, so after adding some the page reads the list at once.
export async function loadDevices() {
  let list;
  try {
    list = (await api('GET', '/api/devices')) || [];
  } catch {
    return;
  }
  state.devices.clear();
  for (const d of list) state.devices.set(d.mac, d);
  scheduleDevices();
}

// Redraws are batched to one per frame: a wave of replies costs one draw.
export function scheduleDevices() {
  if (dv.drawQueued) return;
  dv.drawQueued = true;
  requestAnimationFrame(() => {
    dv.drawQueued = false;
    redrawWhenFree('dvList', drawDevices);
  });
}

function linkMark(d) {
  if (d.last_mode === 'ETH') return el('span', { class: 'link', title: 'wired' }, '⏚ ETH');
  if (d.last_mode === 'AP') return el('span', { class: 'link', title: 'access point' }, '◎ AP');
  const s = signalLevel(d.rssi);
  return el('span', { class: `link ${s.cls}`, title: `Wi-Fi, ${s.text}` }, `${'▮'.repeat(s.bars)}${'▯'.repeat(4 - s.bars)} ${d.last_mode || ''}`);
}

function editTip(d) {
  if (d.planned) return 'Edit DMX & network — kept for this placeholder until hardware takes its place';
  if (d.state === 'online') return 'Edit DMX & network — written to the fixture now';
  return 'Edit DMX & network — kept in Corvane until the fixture answers again';
}

function deviceRow(d) {
  const chip = statusChip(d);
  const row = rowOf(d.mac);
  const live = reachable(d);
  const selected = dv.selection.has(d.mac);
  const nameEl = live && d.mdns
    ? el('a', { href: `http://${d.mdns}/`, target: '_blank', rel: 'noopener', text: displayName(d), onclick: (e) => e.stopPropagation() })
    : el('span', { text: displayName(d) });
  const patch = row && row.layout ? patchText(row.layout) : '';
  const line1 = el('div', { class: 'l1' },
    dv.selectMode ? el('input', { type: 'checkbox', class: 'sel', checked: selected, onclick: (e) => { e.stopPropagation(); toggleSelect(d.mac); } }) : null,
    el('strong', { class: 'dname' }, nameEl),
    d.id && d.id !== displayName(d) ? el('span', { class: 'muted mono', text: d.id }) : null,
    el('span', { class: 'fixture', text: `◆ ${d.fixture || 'unknown'}` }),
    linkMark(d),
    el('span', { class: `status ${chip.cls}`, title: chip.tip || null, text: chip.text }),
  );
  const line2 = el('div', { class: 'l2' },
    live && d.last_ip
      ? el('a', { class: 'mono', href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', text: d.last_ip, onclick: (e) => e.stopPropagation() })
      : el('span', { class: 'mono', text: d.last_ip || '-' }),
    patch ? el('span', { class: `patch${row.stale ? ' stale' : ''}`, title: row.stale ? 'last known — this device is not answering' : null, text: patch }) : null,
    row && row.layout && row.layout.input ? el('span', { class: 'input', text: inputText(row.layout.input) }) : null,
    row && row.layout ? el('span', { class: 'pers', text: personalityText(row.layout) }) : null,
  );
  const stop = (fn) => (e) => { e.stopPropagation(); fn(); };
  const actions = el('div', { class: 'actions' },
    live ? el('button', { type: 'button', class: 'icon', title: 'Identify', 'data-act': 'identify', 'data-rig': true, onclick: stop(() => identifyOne(d.mac)) }, 'Identify') : null,
    el('button', { type: 'button', class: 'icon', title: editTip(d), 'data-act': 'edit', 'data-rig': true, onclick: stop(() => openEdit(d.mac)) }, 'Edit'),
    live && d.last_ip ? el('a', { class: 'button icon', href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', title: 'Open its own page', onclick: (e) => e.stopPropagation() }, 'Open') : null,
    el('button', { type: 'button', class: 'icon', title: 'Forget', 'data-act': 'forget', 'data-rig': true, onclick: stop(() => forgetDevices([d.mac])) }, 'Forget'),
  );
  return el('div', {
    class: `drow${selected ? ' selected' : ''}${dv.panel === d.mac ? ' open' : ''}`, 'data-mac': d.mac, 'data-state': deviceState(d),
    onclick: () => (dv.selectMode ? toggleSelect(d.mac) : openPanel(d.mac)),
  }, el('div', { class: 'dmain' }, line1, line2), actions);
}

function toggleSelect(mac) {
  if (dv.selection.has(mac)) dv.selection.delete(mac);
  else dv.selection.add(mac);
  drawDevices();
}

function sortIsDefault() {
  return dv.sort.key === 'name' && dv.sort.dir === 1 && dv.groupBy === 'group';
}

// The toolbar is built once, so the search box keeps its focus and caret across redraws.
function ensureToolbar(root) {
  if ($('#dvTools', root)) return;
  const search = el('input', { id: 'dvFilter', type: 'search', placeholder: 'name, fixture, address, MAC', value: dv.filter });
  search.addEventListener('input', () => {
    dv.filter = search.value;
    drawDevices();
  });
  root.replaceChildren(
    el('div', { id: 'dvTools', class: 'toolbar' },
      search,
      el('button', { id: 'dvSortBtn', type: 'button', onclick: () => { dv.sortOpen = !dv.sortOpen; drawDevices(); } }, 'Sort & group'),
      el('button', { id: 'dvSelectBtn', type: 'button', onclick: () => { dv.selectMode = !dv.selectMode; drawDevices(); } }, 'Select'),
      el('span', { id: 'dvAllBox' }),
      el('span', { id: 'dvCount', class: 'muted' }),
      el('button', { id: 'dvAddOffline', type: 'button', 'data-rig': true, onclick: openPlanned }, 'Add offline devices…'),
      el('span', { class: 'spacer' }),
      el('span', { id: 'dvBulk', class: 'bulk' })),
    el('div', { id: 'dvSortPop', class: 'sortpop', hidden: true }),
    el('p', { id: 'dvNote', class: 'note' }),
    el('div', { id: 'dvList' }),
  );
}

function drawSortPop() {
  const pop = $('#dvSortPop');
  pop.hidden = !dv.sortOpen;
  if (!dv.sortOpen) return;
  const opt = (label, on, fn, attrs = {}) => el('button', { type: 'button', class: on ? 'on' : '', onclick: fn, ...attrs }, label);
  pop.replaceChildren(...[
    el('div', {}, el('span', { class: 'muted', text: 'Sort by ' }),
      SORT_KEYS.map(([k, label]) => opt(label, dv.sort.key === k, () => { dv.sort.key = k; drawDevices(); }, { 'data-sort': k }))),
    el('div', {}, opt('ascending', dv.sort.dir === 1, () => { dv.sort.dir = 1; drawDevices(); }, { 'data-dir': 'asc' }),
      opt('descending', dv.sort.dir === -1, () => { dv.sort.dir = -1; drawDevices(); }, { 'data-dir': 'desc' })),
    el('div', {}, el('span', { class: 'muted', text: 'Group by ' }),
      GROUP_BYS.map(([k, label]) => opt(label, dv.groupBy === k, () => { dv.groupBy = k; drawDevices(); }, { 'data-group': k || 'none' }))),
    sortIsDefault() ? null : el('div', {}, opt('Reset', false, () => { dv.sort = { key: 'name', dir: 1 }; dv.groupBy = 'group'; drawDevices(); })),
  ].filter(Boolean));
}

export function drawDevices() {
  const t0 = performance.now();
  drawDevicesNow();
  performance.measure('devices.draw', { start: t0, detail: state.devices.size });
}

function drawDevicesNow() {
  drawCount();
  const root = $('#devices');
  ensureToolbar(root);
  const all = [...state.devices.values()];
  const shown = visibleDevices(all, dv.filter, dv.sort, rowOf);
  const shownMacs = new Set(shown.map((d) => d.mac));
  for (const mac of [...dv.selection]) if (!shownMacs.has(mac)) dv.selection.delete(mac);

  $('#dvSortBtn').classList.toggle('on', !sortIsDefault());
  $('#dvSelectBtn').classList.toggle('on', dv.selectMode);
  const allBox = $('#dvAllBox');
  allBox.replaceChildren(dv.selectMode
    ? el('label', {}, el('input', {
      type: 'checkbox', id: 'dvAll', checked: shown.length > 0 && dv.selection.size === shown.length,
      onchange: (e) => { if (e.target.checked) for (const d of shown) dv.selection.add(d.mac); else dv.selection.clear(); drawDevices(); },
    }), ' all')
    : '');
  $('#dvCount').textContent = shown.length === all.length ? `${all.length} devices` : `${shown.length} of ${all.length} shown`;
  const bulk = $('#dvBulk');
  bulk.replaceChildren(...(dv.selection.size
    ? [el('span', { class: 'chip', id: 'dvSelected', text: `${dv.selection.size} selected` }),
      el('button', { type: 'button', id: 'bulkIdentify', 'data-rig': true, onclick: bulkIdentify }, 'Identify'),
      state.groupsReady ? el('button', { type: 'button', id: 'bulkGroup', 'data-rig': true, onclick: () => addToGroup([...dv.selection]) }, 'Add to group…') : null,
      el('button', { type: 'button', id: 'bulkForget', 'data-rig': true, onclick: () => forgetDevices([...dv.selection], true) }, 'Forget'),
      el('button', { type: 'button', id: 'bulkClear', onclick: () => { dv.selection.clear(); drawDevices(); } }, 'Clear')].filter(Boolean)
    : []));
  drawSortPop();
  $('#dvNote').textContent = dv.note;

  const list = $('#dvList');
  if (!all.length) {
    list.replaceChildren(el('p', { class: 'empty', text: 'Nothing found yet. Press Scan, or check that this machine is on the same network as the fixtures.' }));
    return;
  }
  dv.drawn.clear();
  const rowEl = (d) => {
    const r = deviceRow(d);
    dv.drawn.set(d.mac, r);
    return r;
  };
  if (!dv.groupBy) {
    list.replaceChildren(...shown.map(rowEl));
    return;
  }
  const buckets = bucketed(shown, bucketOf);
  const parts = [];
  for (const name of [...buckets.keys()].sort(bucketOrder)) {
    const members = buckets.get(name);
    const online = members.filter((d) => d.state === 'online').length;
    parts.push(bucketHead(name, dv.collapsed, `${members.length} device(s)${online !== members.length ? `, ${online} online` : ''}`,
      () => { dv.selectMode = true; for (const d of members) dv.selection.add(d.mac); }, drawDevices));
    if (!dv.collapsed.has(name)) parts.push(...members.map(rowEl));
  }
  list.replaceChildren(...parts);
}

// Where a device sits in the list as it is drawn now: whether the filter shows it, its sort
// key, its bucket and its name (the tie-breaker).
function placement(d) {
  const shown = visibleDevices([d], dv.filter, { key: dv.sort.key, dir: 1 }, rowOf).length === 1;
  const key = sortKeyOf(d);
  // A bucket's head counts its online devices.
  const bucket = dv.groupBy ? [bucketOf(d), d.state === 'online'] : '';
  return JSON.stringify([shown, key === Infinity ? 'inf' : key, bucket, displayName(d)]);
}

function sortKeyOf(d) {
  const row = rowOf(d.mac);
  switch (dv.sort.key) {
    case 'fixture': return d.fixture || '';
    case 'ip': return d.last_ip || '';
    case 'mode': return d.last_mode || '';
    case 'patch': return patchKey(row && row.layout);
    case 'input': return inputText(row && row.layout && row.layout.input);
    case 'personality': return personalityText(row && row.layout);
    case 'state': return deviceState(d);
    default: return '';
  }
}

// One device changed: when it keeps its place in the list, only its row is replaced; a
// wave of telemetry on a large fleet then costs no full redraw.
export function updateDevice(prev, d) {
  if (!prev || placement(prev) !== placement(d)) {
    scheduleDevices();
    return;
  }
  drawCount();
  // A row not drawn is hidden by the filter or in a folded bucket, and stays so.
  redrawRow(dv.drawn, d.mac, () => {
    const now = state.devices.get(d.mac);
    return now ? deviceRow(now) : null;
  });
}

export function say(text) {
  dv.note = text;
  const n = $('#dvNote');
  if (n) n.textContent = text;
}

export async function identifyOne(mac) {
  try {
    await api('POST', `/api/devices/${encodeURIComponent(mac)}/actions/highlight`);
    say(`Identify sent to ${displayName(state.devices.get(mac) || { mac })}. The firmware does not acknowledge the pulse.`);
  } catch (e) {
    say(`Identify failed: ${e.message}`);
  }
}

async function bulkIdentify() {
  let sent = 0, skipped = 0;
  const macs = [...dv.selection];
  for (let i = 0; i < macs.length; i++) {
    const d = state.devices.get(macs[i]);
    if (!d || d.state === 'offline' || d.state === 'never_seen') {
      skipped++;
      continue;
    }
    if (sent) await new Promise((r) => setTimeout(r, 400));
    try {
      await api('POST', `/api/devices/${encodeURIComponent(d.mac)}/actions/highlight`);
      sent++;
    } catch {
      skipped++;
    }
  }
  say(`Identify sent to ${sent} device(s)${skipped ? `, ${skipped} skipped (not answering)` : ''}. The firmware does not acknowledge the pulse, so watch the rig.`);
}

async function forgetDevices(macs, bulk = false) {
  let list = macs.map((m) => state.devices.get(m)).filter(Boolean);
  if (bulk) {
    const notOnline = list.filter((d) => d.state !== 'online');
    if (!notOnline.length) {
      say('Every selected device is online: it would be found again within a wave, so nothing was forgotten.');
      return;
    }
    list = notOnline;
  }
  const placeholder = list.length === 1 && list[0].planned;
  const question = placeholder
    ? `Remove the placeholder ${displayName(list[0])}? Its group membership goes and this is final; the event log stays.`
    : `Forget ${list.length === 1 ? displayName(list[0]) : `${list.length} devices`}? Their telemetry and group membership go, the event log stays. Hardware still on the network is found again.`;
  if (!confirm(question)) return;
  const failed = [];
  const notes = [];
  for (const d of list) {
    const path = `/api/devices/${encodeURIComponent(d.mac)}`;
    let res;
    try {
      res = await api('DELETE', path);
    } catch (e) {
      if (/online/.test(e.message) && confirm(`${displayName(d)} is answering: ${e.message}. Clear its row anyway?`)) {
        try {
          res = await api('DELETE', `${path}?force=1`);
        } catch (e2) {
          failed.push(`${displayName(d)}: ${e2.message}`);
          continue;
        }
      } else {
        failed.push(`${displayName(d)}: ${e.message}`);
        continue;
      }
    }
    const r = (res && res.removed) || {};
    const bits = [];
    if (r.groups && r.groups.length) bits.push(`removed from group(s): ${r.groups.join(', ')}`);
    if (r.telemetry) bits.push(`${r.telemetry} telemetry row(s) deleted`);
    if (r.events) bits.push(`${r.events} event(s) kept in the log`);
    notes.push(`${displayName(d)} forgotten${bits.length ? ` (${bits.join('; ')})` : ''}.`);
    state.devices.delete(d.mac);
    dv.selection.delete(d.mac);
    if (dv.panel === d.mac) closePanel();
  }
  say([...notes, ...(failed.length ? [`Not forgotten: ${failed.join('; ')}`] : [])].join(' '));
  await loadGroups();
  drawDevices();
}

// ---------- device panel ----------

export function closePanel() {
  dv.panel = null;
  dv.panelSub = null;
  closeHistory();
  $('#panel')?.remove();
  scheduleDevices();
}

export async function openPanel(mac) {
  dv.panel = mac;
  dv.panelSub = null;
  dv.upload = { file: null, network: false, note: '' };
  drawPanel();
  scheduleDevices();
  const d = state.devices.get(mac);
  if (!d || !reachable(d)) return;
  const info = { features: null, personalities: null, dmxmap: null };
  dv.panelInfo.set(mac, info);
  const base = `/api/devices/${encodeURIComponent(mac)}`;
  await Promise.all([
    api('GET', `${base}/features`).then((x) => { info.features = x; }, (e) => { info.features = { error: e.message }; }),
    api('GET', `${base}/personalities`).then((x) => { info.personalities = x; }, (e) => { info.personalities = { error: e.message }; }),
    api('GET', `${base}/dmxmap`).then((x) => { info.dmxmap = x; }, (e) => { info.dmxmap = { error: e.message }; }),
  ]);
  if (dv.panel === mac) refreshPanel();
}

function kv(label, value) {
  if (value === undefined || value === null || value === '' || (Array.isArray(value) && !value.length)) return null;
  return el('div', { class: 'kv' }, el('span', { class: 'k', text: label }), el('span', { class: 'v' }, value));
}

function blockText(b) {
  if (b.disabled) return `${b.label}: off`;
  const end = b.channel + b.channels - 1;
  return `${b.label}: U${b.universe}/${b.channel}–${end} (${b.channels} ch)`;
}

// The open panel drawn again for news from the stream: not under the user's hand.
export function refreshPanel() {
  redrawWhenFree('panel', drawPanel);
}

export function drawPanel() {
  const mac = dv.panel;
  const d = mac && state.devices.get(mac);
  const existing = $('#panel');
  if (!d) {
    closeHistory();
    existing?.remove();
    return;
  }
  const row = rowOf(mac);
  const live = reachable(d);
  const chip = statusChip(d);
  const info = dv.panelInfo.get(mac) || {};
  const groups = groupsOf(mac);
  const layout = row && row.layout;
  const pers = info.personalities && info.personalities.personalities;
  const map = info.dmxmap && info.dmxmap.map;
  const features = info.features && !info.features.error
    ? Object.entries(info.features).filter(([, v]) => v === true).map(([k]) => k) : [];
  const base = `/api/devices/${encodeURIComponent(mac)}`;
  const button = (label, fn, attrs = {}) => el('button', { type: 'button', onclick: fn, ...attrs }, label);

  const body = [
    el('div', { class: 'phead' },
      el('span', { class: 'fixture', text: '◆' }),
      el('h3', { text: displayName(d) }),
      el('span', { class: `status ${chip.cls}`, text: chip.text }),
      el('span', { class: 'muted', text: [d.fixture, d.board].filter(Boolean).join(' · ') }),
      el('span', { class: 'spacer' }),
      button('Close', closePanel, { class: 'icon', id: 'panelClose' })),
    el('div', { class: 'kvs' },
      kv('Address', d.last_ip ? (live ? el('a', { href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', text: d.last_ip }) : d.last_ip) : ''),
      kv('Says it is at', d.reported_ip ? el('span', {}, el('span', { class: 'mono', text: d.reported_ip }), el('span', { class: 'muted', text: ' (its replies come from the address above, which is where it is reached)' })) : ''),
      kv('Name on the network', d.mdns ? el('span', {}, live ? el('a', { href: `http://${d.mdns}/`, target: '_blank', rel: 'noopener', text: d.mdns }) : d.mdns, el('span', { class: 'muted', text: ' (resolves on this network segment only)' })) : ''),
      kv('Link', d.last_mode ? linkMark(d) : ''),
      kv('Heard on', d.last_iface),
      kv('MAC', el('span', { class: 'mono', text: d.mac })),
      kv('Device id', d.id),
      kv('Firmware', d.fw ? `${d.fw}${d.fw_base ? ` (${d.fw_base})` : ''}` : ''),
      kv('Patch', layout ? `${patchText(layout)}${row.stale ? ` as last read ${timeText(row.read_at)}` : ''}` : ''),
      kv('DMX input', layout ? inputText(layout.input) : ''),
      kv('Personality', layout ? personalityText(layout) : ''),
      kv('Blocks', layout && layout.blocks ? el('div', { class: 'blocks' }, layout.blocks.map((b) => el('div', { text: blockText(b) }))) : ''),
      kv('Uptime', d.uptime_sec ? uptimeText(d.uptime_sec) : ''),
      kv('Total hours', d.total_hours ? String(d.total_hours) : ''),
      kv('Frame rate', d.fps ? `${d.fps} fps` : ''),
      kv('Signal', d.last_mode && d.last_mode !== 'ETH' && d.rssi ? `${d.rssi} dBm, ${signalLevel(d.rssi).text}` : ''),
      kv('Temperature', d.temp ? `${d.temp} °C` : ''),
      kv('Groups', groups.length ? el('span', {}, groups.map((g) => el('span', { class: 'chip', text: g.name }))) : 'not in any group'),
      kv('First seen', timeText(d.first_seen)),
      kv('Last seen', timeText(d.last_seen)),
    ),
  ];
  if (live) {
    body.push(el('div', { class: 'pinfo' },
      el('h4', { text: 'Features' }),
      info.features ? (info.features.error ? el('p', { class: 'note', text: info.features.error }) : el('p', { id: 'panelFeatures', text: features.join(', ') || 'none reported' })) : el('p', { class: 'note', text: 'reading…' }),
      el('h4', { text: 'Personalities' }),
      pers ? el('ol', { id: 'panelPersonalities', class: 'pers-list' }, pers.map((p) => el('li', { 'data-idx': p.idx, text: `P${p.idx} ${p.name} — ${p.footprint} ch` })))
        : el('p', { class: 'note', text: info.personalities ? info.personalities.error || 'none' : 'reading…' }),
      el('h4', { text: 'DMX map' }),
      map ? el('div', { id: 'panelDMXMap', class: 'mono' }, Object.keys(map).sort((a, b) => a - b).map((u) =>
        el('div', { text: `U${u}: ${map[u].map(([a, b]) => `${a}–${b}`).join(', ')}` })))
        : el('p', { class: 'note', text: info.dmxmap ? info.dmxmap.error || 'nothing' : 'reading…' }),
    ));
  }
  // Everything the panel's actions do changes the rig or hands out its secrets.
  const actions = el('div', { class: 'pactions', 'data-rig': true });
  if (d.planned) {
    actions.append(
      el('p', { class: 'note', text: 'A placeholder: hardware that does not exist yet. What you set here is kept in Corvane and goes to the fixture that takes its place.' }),
      button('Set DMX & network', () => openEdit(mac)),
      button(groups.length ? 'Move to another group' : 'Add to a group', () => openPanelGroup(mac), { id: 'panelGroup' }),
      button('Remove', () => forgetDevices([mac])));
  } else {
    actions.append(
      button('Identify', async (e) => {
        const b = e.currentTarget;
        b.disabled = true;
        try { await api('POST', `${base}/actions/highlight`); } catch (err) { alert(`Identify failed: ${err.message}`); }
        setTimeout(() => { b.disabled = false; }, 1500);
      }, { id: 'panelIdentify', disabled: !live }),
      button('Open its own UI', () => openDeviceUI(mac), { id: 'panelOpenUI', disabled: !(live && d.last_ip) }),
      el('a', { class: 'button', id: 'panelDownload', href: `${base}/backup`, download: '' }, 'Download configuration'),
      button('Upload configuration', () => { dv.panelSub = dv.panelSub === 'upload' ? null : 'upload'; drawPanel(); }, { id: 'panelUpload', disabled: !live }),
      button('Edit DMX & network', () => openEdit(mac), { id: 'panelEdit' }),
      button(groups.length ? 'Move to another group' : 'Add to a group', () => openPanelGroup(mac), { id: 'panelGroup' }),
      button('Undo', () => undoDevice(mac), { id: 'panelUndo', disabled: !live }),
      button('Forget', () => forgetDevices([mac]), { id: 'panelForget' }));
  }
  body.push(actions);
  if (dv.panelSub === 'group') body.push(panelGroupForm(mac));
  if (dv.panelSub === 'upload') {
    const file = el('input', { type: 'file', id: 'uploadFile', accept: '.json,application/json', onchange: (e) => { dv.upload.file = e.target.files[0] || null; } });
    body.push(el('div', { class: 'upload' },
      file,
      el('label', {}, el('input', { type: 'checkbox', id: 'uploadNetwork', checked: dv.upload.network, onchange: (e) => { dv.upload.network = e.target.checked; } }), ' include the address in the file'),
      button('Write it', () => uploadConfig(mac), { id: 'uploadWrite', class: 'primary' }),
      el('p', { id: 'uploadNote', class: 'note', text: dv.upload.note })));
  }
  // The history section is carried over as it is: news from the stream never redraws it.
  if (!d.planned) body.push(historySection(mac));
  const fresh = sheet('panel', closePanel, ...body);
  fresh.classList.add('side');
  if (existing) {
    // Drawn again in place, the panel stays scrolled where the user left it.
    const top = $('.sheet', existing).scrollTop;
    existing.replaceWith(fresh);
    $('.sheet', fresh).scrollTop = top;
  } else {
    document.body.append(fresh);
  }
}

async function undoDevice(mac) {
  const base = `/api/devices/${encodeURIComponent(mac)}`;
  let preview;
  try {
    preview = await api('GET', `${base}/undo`);
  } catch (e) {
    alert(`Undo: ${e.message}`);
    return;
  }
  const lines = preview.summary || [];
  if (!lines.length) {
    alert('This fixture already matches the last recorded configuration.');
    return;
  }
  const shown = lines.slice(0, 20).join('\n') + (lines.length > 20 ? `\n… and ${lines.length - 20} more` : '');
  if (!confirm(`Restore the configuration recorded at ${timeText(preview.recorded_at)}?\n\n${shown}`)) return;
  try {
    const r = await api('POST', `${base}/undo`);
    alert(r.restart_needed
      ? `Restored. The fixture needs a restart (${r.restart_reason}); Corvane does not reboot it by itself.`
      : 'Restored.');
  } catch (e) {
    alert(`Undo failed: ${e.message}`);
  }
  await loadTable(true);
}

async function uploadConfig(mac) {
  const note = (text) => { dv.upload.note = text; const n = $('#uploadNote'); if (n) n.textContent = text; };
  if (!dv.upload.file) {
    note('Choose a configuration file first.');
    return;
  }
  let config;
  try {
    config = JSON.parse(await dv.upload.file.text());
  } catch {
    note('That file is not readable JSON, so nothing was sent.');
    return;
  }
  const d = state.devices.get(mac);
  if (!confirm(`Write ${dv.upload.file.name} to ${displayName(d)}${dv.upload.network ? ', address included' : ''}?`)) return;
  try {
    const r = await api('POST', `/api/devices/${encodeURIComponent(mac)}/config/restore`, { config, network: dv.upload.network });
    note(r.restart_needed ? 'Written. The fixture is restarting.' : 'Written.');
  } catch (e) {
    note(e.message);
  }
  loadTable(true);
}

// ---------- edit sheet ----------

const edit = { mac: null, fields: null, note: '' };

function inLocalNetwork(ip) {
  const n = ipToInt(ip);
  if (n === null) return false;
  for (const i of (state.server && state.server.ifaces) || []) {
    const [addr, bits] = String(i.prefix).split('/');
    const a = ipToInt(addr), b = Number(bits);
    if (a === null || !(b >= 0 && b <= 32)) continue;
    const mask = b === 0 ? 0 : (0xffffffff << (32 - b)) >>> 0;
    if (((a & mask) >>> 0) === ((n & mask) >>> 0)) return true;
  }
  return false;
}

// The edits that lay the live blocks end to end from start, in block order, stopping once
// the running channel passes 512; and the first block that would not fit whole.
export function layOut(blocks, universe, start) {
  const edits = [];
  let ch = start;
  let overflow = null;
  for (const b of blocks) {
    if (ch > 512) break;
    const e = { key: b.key, channel: ch };
    if (b.universe_editable) e.universe = universe;
    if (!b.universe_editable && ch + b.channels - 1 > 512 && !overflow) overflow = { block: b, end: ch + b.channels - 1 };
    edits.push(e);
    ch += b.channels;
  }
  return { edits, overflow };
}

export function openEdit(mac) {
  const d = state.devices.get(mac);
  const row = rowOf(mac);
  const layout = row && row.layout;
  const first = liveBlocks(layout)[0];
  edit.mac = mac;
  edit.note = '';
  edit.fields = {
    personality: layout ? layout.personality || 0 : 0,
    input: layout ? layout.input || 0 : 0,
    universe: first ? first.universe : layout ? layout.universe : 0,
    channel: first ? first.channel : 1,
    dhcp: row ? row.dhcp : true,
    ip: row ? row.static_ip || row.ip || d.last_ip || '' : d.last_ip || '',
    subnet: row ? row.subnet || '255.255.255.0' : '255.255.255.0',
    gateway: row ? row.gateway || '' : '',
  };
  drawEdit();
}

export function closeEdit() {
  edit.mac = null;
  $('#editSheet')?.remove();
}

function drawEdit() {
  const d = edit.mac && state.devices.get(edit.mac);
  if (!d) return closeEdit();
  const row = rowOf(edit.mac);
  const layout = row && row.layout;
  const f = edit.fields;
  const where = d.planned ? 'kept in Corvane until hardware takes this place'
    : d.state === 'online' ? 'written to this fixture, now' : 'kept in Corvane until it answers again';
  const num = (id, key, attrs = {}) => el('input', { id, type: 'number', value: f[key], oninput: (e) => { f[key] = Number(e.target.value); }, ...attrs });
  const text = (id, key) => el('input', { id, type: 'text', value: f[key], oninput: (e) => { f[key] = e.target.value.trim(); } });
  const pers = (layout && layout.personalities) || [];
  const net = el('div', { class: 'fields' },
    el('label', {}, el('input', { type: 'checkbox', id: 'editDHCP', checked: f.dhcp, onchange: (e) => { f.dhcp = e.target.checked; drawEdit(); } }), ' DHCP'),
    f.dhcp ? null : [el('label', {}, 'Address ', text('editIP', 'ip')), el('label', {}, 'Subnet ', text('editSubnet', 'subnet')), el('label', {}, 'Gateway ', text('editGateway', 'gateway'))]);
  const body = [
    el('div', { class: 'phead' }, el('h3', { text: `Edit ${displayName(d)}` }), el('span', { class: 'muted', text: where })),
    el('h4', { text: 'DMX' }),
    el('div', { class: 'fields' },
      pers.length ? el('label', {}, 'Personality ', el('select', { id: 'editPersonality', onchange: (e) => { f.personality = Number(e.target.value); } },
        pers.map((p) => el('option', { value: p.idx, selected: p.idx === f.personality, text: `P${p.idx} ${p.name} — ${p.footprint} ch` })))) : null,
      el('label', {}, 'Takes DMX from ', el('select', { id: 'editInput', onchange: (e) => { f.input = Number(e.target.value); } },
        INPUT_ORDER.map((n) => el('option', { value: n, selected: n === f.input, text: INPUT_NAMES[n] })))),
      el('label', {}, 'Universe ', num('editUniverse', 'universe', { min: 0, max: 32767 })),
      el('label', {}, 'Start channel ', num('editChannel', 'channel', { min: 1, max: 512 }))),
    el('h4', { text: 'Network' }),
    net,
    el('div', { class: 'pactions' },
      el('button', { type: 'button', class: 'primary', id: 'editSave', 'data-rig': true, onclick: saveEdit }, 'Save'),
      el('button', { type: 'button', onclick: closeEdit }, 'Cancel')),
    el('p', { id: 'editNote', class: 'note', text: edit.note }),
  ];
  const fresh = sheet('editSheet', closeEdit, ...body);
  const old = $('#editSheet');
  if (old) old.replaceWith(fresh);
  else document.body.append(fresh);
}

async function saveEdit() {
  const mac = edit.mac;
  const d = state.devices.get(mac);
  const row = rowOf(mac);
  const layout = row && row.layout;
  const f = edit.fields;
  const note = (t) => { edit.note = t; const n = $('#editNote'); if (n) n.textContent = t; };
  if (!(f.universe >= 0 && f.universe <= 32767)) return note(`Universe ${f.universe} is out of range: use 0 to 32767.`);
  if (!(f.channel >= 1 && f.channel <= 512)) return note(`Channel ${f.channel} is out of range: use 1 to 512.`);
  const body = { universe: f.universe };
  const { edits, overflow } = layOut(liveBlocks(layout), f.universe, f.channel);
  if (overflow) return note(`${overflow.block.label} would end at channel ${overflow.end}, past 512: start earlier.`);
  body.edits = edits;
  if (layout && f.personality && f.personality !== layout.personality) body.personality = f.personality;
  if (f.input && (!layout || f.input !== layout.input)) body.input = f.input;
  const netChanged = row && (f.dhcp !== row.dhcp || (!f.dhcp && (f.ip !== (row.static_ip || row.ip) || f.subnet !== row.subnet || f.gateway !== row.gateway)));
  if (netChanged) {
    if (!f.dhcp) {
      if (ipToInt(f.ip) === null) return note(`"${f.ip}" is not an IPv4 address.`);
      if (!inLocalNetwork(f.ip) && !confirm(`${f.ip} is not on any network this machine is on: after the restart Corvane could not reach ${displayName(d)}. Write it anyway?`)) return note('Nothing was written.');
      body.network = { dhcp: false, ip: f.ip, subnet: f.subnet, gateway: f.gateway };
    } else {
      body.network = { dhcp: true };
    }
    if (d.state === 'online' && !d.planned &&
      !confirm(`${displayName(d)} reboots and comes back on its new address. If the subnet or gateway do not fit the address, the firmware falls back to DHCP. Go ahead?`)) return note('Nothing was written.');
  }
  try {
    const r = await api('POST', `/api/devices/${encodeURIComponent(mac)}/patch`, body);
    note(r.held ? r.note : r.restart_needed ? 'Written. The fixture is restarting.' : 'Written.');
  } catch (e) {
    return note(e.message);
  }
  await Promise.all([loadTable(true), loadGroups()]);
}
