// Corvane's page: live state from the stream, the header's controls, and the views.
// Everything the operator is typing or choosing lives in `state`, never only in the
// document, so a redraw caused by a discovery wave loses nothing.

const $ = (sel, root = document) => root.querySelector(sel);
const $$ = (sel, root = document) => [...root.querySelectorAll(sel)];

const state = {
  devices: new Map(), // MAC -> device record
  lastSeq: 0,
  server: null,
  table: [],
  groups: [],
  plans: new Map(),
  loaded: new Set(),
  lastWave: 0, // when the last burst of replies was noted (ms)
  currentTab: 'devices',
};

// ---------- shared formatting rules ----------

export function displayName(d) {
  return d.name || d.id || d.mac;
}

export function statusChip(d) {
  if (d.planned) return { text: 'OFFLINE', cls: 'planned', tip: 'a placeholder — no hardware bound to it yet' };
  if (d.state === 'offline' || d.state === 'never_seen') return { text: 'OFFLINE', cls: 'offline', tip: '' };
  if (d.state === 'stale') return { text: 'STALE', cls: 'stale', tip: '' };
  if (d.fps) return { text: 'DMX', cls: 'dmx', tip: 'DMX traffic on this universe' };
  return { text: 'NO DMX', cls: 'nodmx', tip: 'online — no DMX traffic' };
}

export function reachable(d) {
  return !d.planned && d.state !== 'offline' && d.state !== 'never_seen';
}

export function signalLevel(dbm) {
  if (!dbm) return { bars: 0, cls: '', text: 'no reading' };
  if (dbm >= -60) return { bars: 4, cls: 'ok', text: 'strong' };
  if (dbm >= -70) return { bars: 3, cls: 'ok', text: 'good' };
  if (dbm >= -78) return { bars: 2, cls: 'ok', text: 'fair' };
  if (dbm >= -85) return { bars: 1, cls: 'warn', text: 'weak' };
  return { bars: 1, cls: 'bad', text: 'too weak to update over the air' };
}

export function rssiText(d) {
  return d.last_mode === 'ETH' || !d.rssi ? '-' : String(d.rssi);
}

export function uptimeText(s) {
  if (!s) return '-';
  if (s < 3600) return `${Math.floor(s / 60)}m`;
  if (s < 172800) return `${Math.floor(s / 3600)}h`;
  return `${Math.floor(s / 86400)}d`;
}

export function compareVersions(a, b) {
  const pa = String(a || '').split('.').map((x) => parseInt(x, 10) || 0);
  const pb = String(b || '').split('.').map((x) => parseInt(x, 10) || 0);
  for (let i = 0; i < Math.max(pa.length, pb.length); i++) {
    const d = (pa[i] || 0) - (pb[i] || 0);
    if (d) return d;
  }
  return 0;
}

export function ipToInt(ip) {
  const p = String(ip || '').split('.');
  if (p.length !== 4) return null;
  let n = 0;
  for (const x of p) {
    const v = Number(x);
    if (!/^\d+$/.test(x) || v > 255) return null;
    n = n * 256 + v;
  }
  return n;
}

function el(tag, attrs = {}, ...children) {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (k === 'class') e.className = v;
    else if (k === 'text') e.textContent = v;
    else if (k.startsWith('on')) e.addEventListener(k.slice(2), v);
    else if (v !== undefined && v !== null && v !== false) e.setAttribute(k, v === true ? '' : v);
  }
  for (const c of children.flat()) if (c !== null && c !== undefined) e.append(c);
  return e;
}

function timeText(ts) {
  const t = new Date(ts);
  if (isNaN(t) || t.getUTCFullYear() <= 1) return '-';
  return t.toLocaleString();
}

async function api(method, path, body) {
  const opts = { method, headers: {} };
  if (body !== undefined) {
    opts.headers['Content-Type'] = 'application/json';
    opts.body = JSON.stringify(body);
  }
  const res = await fetch(path, opts);
  let data = null;
  try {
    data = await res.json();
  } catch {
    data = null;
  }
  if (!res.ok) {
    const msg = (data && data.error && data.error.message) || `${res.status} ${res.statusText}`;
    throw new Error(msg);
  }
  return data;
}

// ---------- tabs ----------

function showTab(name) {
  const btn = $(`#tabs button[data-tab="${name}"]`);
  if (!btn) name = 'devices';
  state.currentTab = name;
  for (const b of $$('#tabs button')) b.classList.toggle('on', b.dataset.tab === name);
  for (const s of $$('main > section')) s.hidden = s.dataset.tab !== name;
  history.replaceState(null, '', `#${name}`);
  if (!state.loaded.has(name)) {
    state.loaded.add(name);
    loadTab(name);
  }
}

function loadTab(name) {
  switch (name) {
    case 'devices':
      if (!state.table.length) loadTable();
      drawDevices();
      break;
    case 'patching':
      loadTable().then(loadGroups).then(drawGroups);
      break;
    case 'activity':
      loadEvents();
      break;
    default:
      break; // the other views arrive with their own features
  }
}

// ---------- header ----------

function setServer(info) {
  state.server = info;
  $('#pause').textContent = info.paused ? 'Resume' : 'Pause';
  $('#projName').textContent = info.project || 'no project';
  const banner = $('#banner');
  banner.replaceChildren();
  if (info.discovery_error) {
    banner.append(
      el('div', { class: 'banner bad' },
        el('strong', { text: 'Discovery is not running.' }),
        `${info.discovery_error}. Nothing will be found until this is resolved — usually another ` +
          'scanner is holding UDP port 4211: an older copy of Corvane, or a Solvanta device acting as a discovery master.'),
    );
  } else if (info.paused) {
    banner.append(
      el('div', { class: 'banner' },
        el('strong', { text: 'Paused.' }),
        'Corvane is not probing the network. Known devices stay listed but stop updating.'),
    );
  }
}

function drawCount() {
  let online = 0;
  for (const d of state.devices.values()) if (d.state === 'online') online++;
  $('#count').textContent = `${online} / ${state.devices.size} online`;
}

async function refreshSystem() {
  try {
    setServer(await api('GET', '/api/system'));
  } catch {
    // the stream resends a snapshot when it reconnects
  }
}

function noteWave() {
  const now = Date.now();
  if (now - state.lastWave > 2000) state.lastWave = now;
}

function drawWave() {
  const btn = $('#scan');
  const period = ((state.server && state.server.wave_sec) || 15) * 1000;
  if (!state.lastWave) {
    btn.style.setProperty('--wave', '0');
    btn.title = `The fleet is probed every ${period / 1000} s.`;
    return;
  }
  const since = Date.now() - state.lastWave;
  btn.style.setProperty('--wave', String(Math.min(1, Math.max(0, since / period))));
  btn.title = `The fleet answers every ${period / 1000} s; last heard ${Math.round(since / 1000)} s ago.`;
}

async function onPause() {
  const paused = !(state.server && state.server.paused);
  try {
    setServer(await api('POST', '/api/system/pause', { paused }));
  } catch (e) {
    alert(`Could not ${paused ? 'pause' : 'resume'}: ${e.message}`);
  }
}

async function onScan() {
  const btn = $('#scan');
  btn.disabled = true;
  btn.textContent = 'Scanning';
  try {
    await api('POST', '/api/discovery/scan');
    await new Promise((r) => setTimeout(r, 5000));
  } catch {
    await refreshSystem();
  }
  btn.disabled = false;
  btn.textContent = 'Scan';
}

// ---------- devices ----------

const INPUT_NAMES = { 1: 'DMX in', 2: 'Art-Net', 3: 'sACN', 4: 'Scene', 5: 'Effects' };
const INPUT_ORDER = [2, 3, 1, 4, 5];
const STATE_ORDER = { online: 0, stale: 1, offline: 2, never_seen: 3, planned: 4 };
const SORT_KEYS = [
  ['name', 'name'], ['fixture', 'fixture'], ['ip', 'address'], ['mode', 'link'], ['patch', 'patch'],
  ['input', 'input'], ['personality', 'personality'], ['state', 'state'],
];
const GROUP_BYS = [['', 'nothing'], ['fixture', 'fixture'], ['state', 'state'], ['group', 'group']];

// What the operator has chosen on the Devices tab; redraws read it, never the document.
const dv = {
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

function rowOf(mac) {
  return state.table.find((r) => r.mac === mac) || null;
}

function liveBlocks(layout) {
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

function groupsOf(mac) {
  return state.groups.filter((g) => (g.members || []).some((m) => String(m.ref).startsWith(`${mac}/`)));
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

async function loadTable(refresh = false) {
  try {
    state.table = (await api('GET', `/api/patchtable${refresh ? '?refresh=1' : ''}`)) || [];
  } catch {
    return; // the list still shows what discovery knows
  }
  scheduleDevices();
  scheduleGroups();
  if (dv.panel) drawPanel();
}

// Redraws are batched to one per frame: a wave of replies costs one draw.
function scheduleDevices() {
  if (dv.drawQueued) return;
  dv.drawQueued = true;
  requestAnimationFrame(() => {
    dv.drawQueued = false;
    drawDevices();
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
    live ? el('button', { type: 'button', class: 'icon', title: 'Identify', 'data-act': 'identify', onclick: stop(() => identifyOne(d.mac)) }, 'Identify') : null,
    el('button', { type: 'button', class: 'icon', title: editTip(d), 'data-act': 'edit', onclick: stop(() => openEdit(d.mac)) }, 'Edit'),
    live && d.last_ip ? el('a', { class: 'button icon', href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', title: 'Open its own page', onclick: (e) => e.stopPropagation() }, 'Open') : null,
    el('button', { type: 'button', class: 'icon', title: 'Forget', 'data-act': 'forget', onclick: stop(() => forgetDevices([d.mac])) }, 'Forget'),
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

function drawDevices() {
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
      el('button', { type: 'button', id: 'bulkIdentify', onclick: bulkIdentify }, 'Identify'),
      state.groupsReady ? el('button', { type: 'button', id: 'bulkGroup', onclick: () => addToGroup([...dv.selection]) }, 'Add to group…') : null,
      el('button', { type: 'button', id: 'bulkForget', onclick: () => forgetDevices([...dv.selection], true) }, 'Forget'),
      el('button', { type: 'button', id: 'bulkClear', onclick: () => { dv.selection.clear(); drawDevices(); } }, 'Clear')].filter(Boolean)
    : []));
  drawSortPop();
  $('#dvNote').textContent = dv.note;

  const list = $('#dvList');
  if (!all.length) {
    list.replaceChildren(el('p', { class: 'empty', text: 'Nothing found yet. Press Scan, or check that this machine is on the same network as the fixtures.' }));
    return;
  }
  dv.drawn = new Map();
  const rowEl = (d) => {
    const r = deviceRow(d);
    dv.drawn.set(d.mac, r);
    return r;
  };
  if (!dv.groupBy) {
    list.replaceChildren(...shown.map(rowEl));
    return;
  }
  const buckets = new Map();
  for (const d of shown) {
    const b = bucketOf(d);
    if (!buckets.has(b)) buckets.set(b, []);
    buckets.get(b).push(d);
  }
  const parts = [];
  for (const name of [...buckets.keys()].sort(bucketOrder)) {
    const members = buckets.get(name);
    const online = members.filter((d) => d.state === 'online').length;
    const folded = dv.collapsed.has(name);
    parts.push(el('div', { class: 'bucket', 'data-bucket': name },
      el('button', { type: 'button', class: 'fold', title: folded ? 'Unfold' : 'Fold', onclick: () => { if (folded) dv.collapsed.delete(name); else dv.collapsed.add(name); drawDevices(); } }, folded ? '▸' : '▾'),
      el('strong', { text: name }),
      el('span', { class: 'muted', text: `${members.length} device(s)${online !== members.length ? `, ${online} online` : ''}` }),
      el('button', { type: 'button', class: 'link-btn', onclick: () => { dv.selectMode = true; for (const d of members) dv.selection.add(d.mac); drawDevices(); } }, 'Select these')));
    if (!folded) parts.push(...members.map(rowEl));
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
function updateDevice(prev, d) {
  if (!prev || placement(prev) !== placement(d)) {
    scheduleDevices();
    return;
  }
  drawCount();
  const old = dv.drawn.get(d.mac);
  if (!old) return; // hidden by the filter or in a folded bucket, and staying so
  const fresh = deviceRow(d);
  dv.drawn.set(d.mac, fresh);
  old.replaceWith(fresh);
}

function say(text) {
  dv.note = text;
  const n = $('#dvNote');
  if (n) n.textContent = text;
}

async function identifyOne(mac) {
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

function closePanel() {
  dv.panel = null;
  dv.panelSub = null;
  $('#panel')?.remove();
  scheduleDevices();
}

async function openPanel(mac) {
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
  if (dv.panel === mac) drawPanel();
}

function sheet(id, onClose, ...children) {
  const back = el('div', { id, class: 'backdrop', onclick: (e) => { if (e.target === back) onClose(); } },
    el('div', { class: 'sheet', role: 'dialog' }, ...children));
  return back;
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

function drawPanel() {
  const mac = dv.panel;
  const d = mac && state.devices.get(mac);
  const existing = $('#panel');
  if (!d) {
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
  const actions = el('div', { class: 'pactions' });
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
      live && d.last_ip ? el('a', { class: 'button', href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener' }, 'Open its own UI') : button('Open its own UI', null, { disabled: true }),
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
  const fresh = sheet('panel', closePanel, ...body);
  fresh.classList.add('side');
  if (existing) existing.replaceWith(fresh);
  else document.body.append(fresh);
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

function openEdit(mac) {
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

function closeEdit() {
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
      el('button', { type: 'button', class: 'primary', id: 'editSave', onclick: saveEdit }, 'Save'),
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

// ---------- groups ----------

// What the operator is doing on the Groups tab; redraws read it, never the document.
const gv = {
  save: new Map(), // group id -> {status: 'clean'|'dirty'|'saving'|'failed', error, timer}
  expanded: new Set(), // unit keys whose blocks are shown
  joined: new Set(readJoined()), // Hovane MACs the operator keeps as one row
  drag: null, // {gid, key} of the unit being dragged
  add: null, // {gid, filter, checked: Set of MACs} while "Add fixtures…" is open
  help: new Set(), // group ids whose help panel is open
  notes: new Map(), // group id -> inline note
  progress: new Map(), // group id -> {stage, done, total, lines}
  focusKey: null, // grip to focus after a keyboard move
  drawQueued: false,
};

function readJoined() {
  try {
    return JSON.parse(localStorage.getItem('corvane.joined') || '[]');
  } catch {
    return [];
  }
}

function storeJoined() {
  localStorage.setItem('corvane.joined', JSON.stringify([...gv.joined]));
}

const splitRef = (ref) => {
  const i = String(ref).lastIndexOf('/');
  return i < 0 ? [String(ref), ''] : [ref.slice(0, i), ref.slice(i + 1)];
};
const addrText = (a) => (a ? `U${a.universe}/${a.channel}` : '');
const sameAddr = (a, b) => !!a && !!b && a.universe === b.universe && a.channel === b.channel;
const moved = (c) => !sameAddr(c.from, c.to);
const groupById = (id) => state.groups.find((g) => g.id === id) || null;
const saveOf = (id) => {
  if (!gv.save.has(id)) gv.save.set(id, { status: 'clean', error: '', timer: null });
  return gv.save.get(id);
};

// Every block of every row with a layout (a cached one counts), keyed by reference.
function blockChoices() {
  const out = new Map();
  for (const row of state.table) {
    for (const b of (row.layout && row.layout.blocks) || []) {
      const ref = `${row.mac}/${b.key}`;
      out.set(ref, {
        ref, mac: row.mac, key: b.key, label: `${row.label || row.mac} · ${b.label}`, blockLabel: b.label,
        fixture: row.fixture, size: b.channels, universe: b.universe, channel: b.channel, disabled: !!b.disabled,
        universe_editable: !!b.universe_editable,
      });
    }
  }
  return out;
}

function deviceLabel(mac) {
  const d = state.devices.get(mac);
  if (d) return displayName(d);
  const row = rowOf(mac);
  return (row && row.label) || mac;
}

// The rows a group card shows: members gathered by device in order of first appearance; a
// Hovane holding its winch and LED outputs splits into two rows unless joined; members whose
// block is gone come last.
export function unitsOf(group, choices, fixtureOf, joined) {
  const byMac = new Map();
  const gone = [];
  for (const m of group.members || []) {
    const [mac, key] = splitRef(m.ref);
    const row = fixtureOf(mac);
    if (row && row.hasLayout && !choices.has(m.ref)) {
      gone.push({ key: `${m.ref}#gone`, mac, part: '', members: [m], gone: true });
      continue;
    }
    if (!byMac.has(mac)) byMac.set(mac, []);
    byMac.get(mac).push({ m, key });
  }
  const units = [];
  for (const [mac, list] of byMac) {
    const fixture = fixtureOf(mac)?.fixture || '';
    const leds = list.filter((x) => x.key.startsWith('out.'));
    const winch = list.filter((x) => !x.key.startsWith('out.'));
    const splittable = fixture === 'Hovane' && leds.length > 0 && winch.length > 0;
    if (splittable && !joined.has(mac)) {
      units.push({ key: `${mac}#winch`, mac, part: 'winch', splittable, members: winch.map((x) => x.m) });
      units.push({ key: `${mac}#leds`, mac, part: 'LED', splittable, members: leds.map((x) => x.m) });
    } else {
      units.push({ key: mac, mac, part: '', splittable, members: list.map((x) => x.m) });
    }
  }
  return units.concat(gone);
}

function unitsFor(group) {
  const choices = blockChoices();
  const fixtureOf = (mac) => {
    const row = rowOf(mac);
    if (row) return { fixture: row.fixture, hasLayout: !!(row.layout && row.layout.blocks && row.layout.blocks.length) };
    const d = state.devices.get(mac);
    return d ? { fixture: d.fixture, hasLayout: false } : null;
  };
  return unitsOf(group, choices, fixtureOf, gv.joined);
}

// Moves unit `from` before or after unit `to`; the members are written back unit by unit.
export function reorderUnits(units, fromKey, toKey, after) {
  const list = units.slice();
  const i = list.findIndex((u) => u.key === fromKey);
  if (i < 0 || fromKey === toKey) return list;
  const [u] = list.splice(i, 1);
  let j = list.findIndex((x) => x.key === toKey);
  if (j < 0) return units.slice();
  if (after) j++;
  list.splice(j, 0, u);
  return list;
}

function membersFromUnits(units) {
  return units.flatMap((u) => u.members);
}

function setMembers(g, members) {
  g.members = members;
  markDirty(g.id);
}

function markDirty(id, delay = 600) {
  const s = saveOf(id);
  s.status = 'dirty';
  s.error = '';
  clearTimeout(s.timer);
  s.timer = setTimeout(() => saveGroup(id, false), delay);
  scheduleGroups();
}

// The whole group as a PUT carries it: every field of the held group, members in card order.
function groupBody(g) {
  const body = {};
  for (const k of ['name', 'notes', 'start', 'first_universe', 'last_universe', 'boundary', 'align', 'budget', 'reserved',
    'ip_base', 'ip_step', 'id_pattern', 'ip_gateway', 'ip_subnet']) if (g[k] !== undefined) body[k] = g[k];
  body.members = (g.members || []).map((m) => {
    const x = { ref: m.ref };
    if (m.pin) x.pin = m.pin;
    if (m.delivery) x.delivery = m.delivery;
    return x;
  });
  return body;
}

async function saveGroup(id, explicit) {
  const g = groupById(id);
  const s = saveOf(id);
  clearTimeout(s.timer);
  if (!g) return false;
  if (!String(g.name || '').trim()) {
    if (explicit) groupNote(id, 'A group needs a name.');
    return false;
  }
  s.status = 'saving';
  scheduleGroups();
  try {
    const saved = await api('PUT', `/api/groups/${encodeURIComponent(id)}`, groupBody(g));
    if (s.status === 'saving') {
      s.status = 'clean';
      const i = state.groups.findIndex((x) => x.id === id);
      if (i >= 0 && saved) state.groups[i] = saved;
    }
    scheduleGroups();
    scheduleDevices();
    return true;
  } catch (e) {
    s.status = 'failed';
    s.error = e.message;
    groupNote(id, e.message);
    return false;
  }
}

function groupNote(id, text) {
  gv.notes.set(id, text);
  scheduleGroups();
}

// The groups from the server; a group with edits not yet saved keeps the local copy.
async function loadGroups() {
  let fresh;
  try {
    fresh = (await api('GET', '/api/groups')) || [];
  } catch {
    fresh = state.groups;
  }
  state.groups = fresh.map((g) => {
    const s = gv.save.get(g.id);
    const local = s && s.status !== 'clean' && groupById(g.id);
    return local || g;
  });
  state.groupsReady = true;
  scheduleDevices();
  scheduleGroups();
}

function scheduleGroups() {
  if (gv.drawQueued || !state.loaded.has('patching')) return;
  gv.drawQueued = true;
  requestAnimationFrame(() => {
    gv.drawQueued = false;
    drawGroups();
  });
}

// The card is redrawn whole; the field being typed in keeps its focus and caret.
function drawGroups() {
  const root = $('#groups');
  if (!root) return;
  const active = document.activeElement;
  const focusId = active && root.contains(active) ? active.id : null;
  const caret = focusId && active.selectionStart !== undefined ? [active.selectionStart, active.selectionEnd] : null;
  if (!state.groups.length) {
    root.replaceChildren(el('p', { class: 'empty', text: 'No groups yet. A group is an ordered list of fixtures that Corvane addresses in that order: press New group, or pick devices on the Devices tab and add them.' }));
  } else {
    root.replaceChildren(...state.groups.map(groupCard));
  }
  const want = gv.focusKey ? $(`[data-grip="${CSS.escape(gv.focusKey)}"]`, root) : focusId ? document.getElementById(focusId) : null;
  gv.focusKey = null;
  if (want) {
    want.focus();
    if (caret && want.setSelectionRange) try { want.setSelectionRange(...caret); } catch { /* not a text field */ }
  }
  if ($('#reviewSheet')) drawReview();
}

function deliveryWord(d) {
  return d === 'unicast' ? 'unicast' : d === 'multicast' ? 'sACN' : 'broadcast';
}

export function summaryOf(g, choices) {
  const members = g.members || [];
  const kinds = new Set(members.map((m) => m.delivery === 'unicast' || m.delivery === 'multicast' ? m.delivery : 'shared'));
  const parts = [];
  const start = g.start || { universe: 0, channel: 1 };
  if (kinds.size > 1) parts.push('mixed delivery');
  else parts.push(deliveryWord([...kinds][0]));
  if (kinds.size === 1 && kinds.has('unicast')) parts.push(`all at U${start.universe}/${start.channel}`);
  else {
    parts.push(`from U${start.universe}/${start.channel}`);
    if (g.last_universe > g.first_universe) parts.push(`across U${g.first_universe}–${g.last_universe}`);
  }
  if (members.some((m) => choices.get(m.ref)?.universe_editable)) parts.push(g.boundary === 'bleed' ? 'outputs may span' : 'outputs kept whole');
  if (g.align) parts.push(`aligned to ${g.align}`);
  if (g.ip_base) parts.push(`addresses from ${g.ip_base}${g.ip_step > 1 ? ` step ${g.ip_step}` : ''}`);
  if (g.id_pattern) parts.push(`named ${g.id_pattern}`);
  return parts.join(', ');
}

function planOf(id) {
  const p = state.plans.get(id);
  return p && p.plan ? p : null;
}

function planErrors(plan) {
  return (plan.conflicts || []).filter((c) => !c.warning);
}

// One word for the group: drift wins, then pending, then in sync.
export function reconOf(plan) {
  const states = (plan.changes || []).map((c) => c.state);
  if (!states.length) return '';
  if (states.some((s) => s === 'drift' || s === 'contested')) return 'drift';
  if (states.every((s) => s === 'insync')) return 'insync';
  if (states.some((s) => s === 'pending')) return 'pending';
  if (states.every((s) => s === 'unmanaged')) return 'unmanaged';
  return 'pending';
}

function saveButton(g) {
  const s = saveOf(g.id);
  const text = { clean: 'Saved', dirty: 'Save', saving: 'Saving…', failed: 'Save failed — retry' }[s.status];
  return el('button', {
    type: 'button', class: `gsave${s.status === 'failed' ? ' danger' : ''}`, 'data-act': 'save', disabled: s.status === 'clean' || s.status === 'saving',
    title: s.status === 'failed' ? s.error : null, onclick: () => saveGroup(g.id, true),
  }, text);
}

function groupCard(g) {
  const choices = blockChoices();
  const units = unitsFor(g);
  const p = planOf(g.id);
  const plan = p && p.plan;
  const errors = plan ? planErrors(plan) : [];
  const moving = plan ? (plan.changes || []).filter(moved) : [];
  const pinned = (g.members || []).filter((m) => m.pin).length;
  const recon = plan ? reconOf(plan) : '';
  const btn = (label, fn, attrs = {}) => el('button', { type: 'button', onclick: fn, ...attrs }, label);
  const name = el('input', {
    id: `gname-${g.id}`, class: 'gname', type: 'text', value: g.name || '', placeholder: 'name this group', 'aria-label': 'Group name',
    oninput: (e) => { g.name = e.target.value; if (g.name.trim()) markDirty(g.id, 1200); else { clearTimeout(saveOf(g.id).timer); saveOf(g.id).status = 'dirty'; } },
  });
  const head = el('div', { class: 'ghead' },
    name,
    btn('DMX…', () => openGroupSheet('dmx', g.id), { 'data-act': 'dmx' }),
    btn('Network…', () => openGroupSheet('net', g.id), { 'data-act': 'net' }),
    btn('Personality…', () => openGroupSheet('pers', g.id), { 'data-act': 'pers' }),
    btn('?', () => { if (gv.help.has(g.id)) gv.help.delete(g.id); else gv.help.add(g.id); drawGroups(); }, { title: 'What these words mean', 'data-act': 'help' }),
    saveButton(g),
    btn('Plan…', () => fetchPlan(g.id), { 'data-act': 'plan' }),
    recon ? el('span', { class: `chip recon ${recon}`, 'data-recon': recon, text: recon }) : null,
    plan && moving.length && !errors.length ? btn('Send it', () => openReview(g.id), { class: 'primary', 'data-act': 'send' }) : null,
    errors.length ? el('span', { class: 'chip bad', 'data-act': 'conflicts', title: errors.map((c) => `${c.ref} — ${c.message}`).join('\n'), text: `${errors.length} conflict(s)` }) : null,
    el('span', { class: 'spacer' }),
    btn('Delete', () => deleteGroup(g.id), { class: 'danger', 'data-act': 'delete' }));
  const summary = el('p', { class: 'gsummary muted' }, summaryOf(g, choices),
    (g.members || []).length ? el('span', { class: 'chip', text: `${pinned}/${(g.members || []).length} pinned` }) : null);
  const parts = [head, summary];
  if (gv.help.has(g.id)) parts.push(helpPanel());
  if (gv.notes.get(g.id)) parts.push(el('p', { class: 'note gnote', text: gv.notes.get(g.id) }));
  const prog = gv.progress.get(g.id);
  if (prog) parts.push(progressLine(prog));
  parts.push(personalityControls(g, units));
  const list = el('div', { class: 'units' }, units.map((u, i) => unitRow(g, u, i, units, plan)));
  if (!units.length) list.append(el('p', { class: 'empty', text: 'No fixtures in this group yet.' }));
  parts.push(list);
  parts.push(gv.add && gv.add.gid === g.id ? addPanel(g) : btn('Add fixtures…', () => { gv.add = { gid: g.id, filter: '', checked: new Set() }; drawGroups(); }, { 'data-act': 'add' }));
  if (p) parts.push(planPanel(g, p));
  return el('div', { class: 'gcard', 'data-group': g.id }, ...parts);
}

function helpPanel() {
  const line = (t, d) => el('div', {}, el('strong', { text: t }), ` ${d}`);
  return el('div', { class: 'ghelp' },
    line('Order', 'Corvane gives out addresses in the order of the rows: drag a row (or focus its grip and use the arrow keys) to change it.'),
    line('Pin', 'a block that keeps its address whatever the order; the others flow around it.'),
    line('Delivery', 'how the console sends to the fixture: broadcast, unicast to its address, or sACN multicast. Unicast fixtures each have the universe to themselves.'),
    line('Plan', 'what the allocator proposes, checked against what the fixtures hold now. Nothing is written until you press Send it and confirm.'),
    line('insync / pending / drift', 'the fixture holds what Corvane wrote / Corvane has something new to write / somebody changed the fixture since.'));
}

function progressLine(prog) {
  return el('div', { class: 'gprogress', 'data-act': 'progress' },
    el('span', { text: prog.total ? `${prog.stage === 'network' ? 'Writing ids and addresses' : 'Writing DMX addresses'}: ${prog.done} of ${prog.total}` : prog.text || '' }),
    prog.total ? el('progress', { max: prog.total, value: prog.done }) : null,
    prog.lines && prog.lines.length ? el('span', { class: 'muted', text: prog.lines[prog.lines.length - 1] }) : null);
}

function personalityControls(g, units) {
  const types = fixtureTypes(g);
  const items = [];
  for (const [fixture, info] of types) {
    if (!info.personalities.length) continue;
    items.push(el('label', { class: 'ptype' }, `${fixture} `, el('select', {
      'data-fixture': fixture,
      onchange: (e) => {
        const idx = Number(e.target.value);
        if (!idx) return;
        if (confirm(`Set personality P${idx} on every ${fixture} of ${g.name}? Their footprint changes and the plan is worked out again.`)) setPersonality(g.id, fixture, idx);
        else drawGroups();
      },
    }, el('option', { value: 0, text: 'personality…' }), info.personalities.map((p) => el('option', { value: p.idx, text: `P${p.idx} ${p.name} — ${p.footprint} ch` })))));
  }
  return items.length ? el('div', { class: 'ptypes' }, items) : null;
}

// Fixture types of a group: their devices and the personalities they report.
function fixtureTypes(g) {
  const types = new Map();
  const macs = [...new Set((g.members || []).map((m) => splitRef(m.ref)[0]))];
  for (const mac of macs) {
    const row = rowOf(mac);
    const fixture = (row && row.fixture) || state.devices.get(mac)?.fixture || 'unknown';
    if (!types.has(fixture)) types.set(fixture, { macs: [], personalities: [] });
    const t = types.get(fixture);
    t.macs.push(mac);
    const pers = (row && row.layout && row.layout.personalities) || [];
    if (pers.length > t.personalities.length) t.personalities = pers;
  }
  return types;
}

async function setPersonality(id, fixture, idx) {
  const g = groupById(id);
  const t = fixtureTypes(g).get(fixture);
  let ok = 0;
  const failed = [];
  for (const mac of t ? t.macs : []) {
    try {
      await api('PUT', `/api/patchtable/${encodeURIComponent(mac)}`, { personality: idx });
      ok++;
    } catch (e) {
      failed.push(`${deviceLabel(mac)}: ${e.message}`);
    }
  }
  groupNote(id, `Personality P${idx} set on ${ok} ${fixture}(s)${failed.length ? `; not on ${failed.join('; ')}` : ''}.`);
  await loadTable(true);
  if (state.plans.has(id)) await fetchPlan(id);
  else scheduleGroups();
}

function unitChanges(u, plan) {
  if (!plan) return new Map();
  const refs = new Set(u.members.map((m) => m.ref));
  return new Map((plan.changes || []).filter((c) => refs.has(c.ref)).map((c) => [c.ref, c]));
}

function unitRow(g, u, index, units, plan) {
  const choices = blockChoices();
  const d = state.devices.get(u.mac);
  const placeholder = u.mac.startsWith('PLAN-');
  const chip = d ? statusChip(d) : { text: placeholder ? 'OFFLINE' : 'UNKNOWN', cls: placeholder ? 'planned' : 'offline', tip: '' };
  const blocks = u.members.map((m) => choices.get(m.ref)).filter(Boolean);
  const live = blocks.filter((b) => !b.disabled);
  const changes = unitChanges(u, plan);
  const first = live[0];
  const total = live.reduce((n, b) => n + b.size, 0);
  const universes = [...new Set(live.map((b) => (changes.get(b.ref)?.to || b).universe))].sort((a, b) => a - b);
  const pins = u.members.filter((m) => m.pin).length;
  const deliveries = new Set(u.members.map((m) => m.delivery || 'shared'));
  const delivery = deliveries.size > 1 ? 'mixed' : [...deliveries][0];
  const expanded = gv.expanded.has(u.key);
  const btn = (label, fn, attrs = {}) => el('button', { type: 'button', class: 'icon', onclick: fn, ...attrs }, label);
  const start = first ? (changes.get(first.ref)?.to || first) : null;
  const mapping = first
    ? el('span', { class: 'umap mono' }, `${addrText(start)} · ${total} ch `,
      universes.slice(0, 4).map((x) => el('span', { class: 'ubar', title: `U${x}`, text: `U${x}` })),
      universes.length > 4 ? el('span', { class: 'muted', text: `… to U${universes[universes.length - 1]}` }) : null)
    : el('span', { class: 'muted', text: u.gone ? 'gone — this block no longer exists on the device' : 'no blocks read yet' });
  const grip = el('button', {
    type: 'button', class: 'grip', id: `grip-${g.id}-${u.key}`, 'data-grip': u.key, title: 'Drag to reorder, or use the arrow keys', 'aria-label': `Move ${deviceLabel(u.mac)}`,
    onkeydown: (e) => {
      if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
      e.preventDefault();
      const j = index + (e.key === 'ArrowUp' ? -1 : 1);
      if (j < 0 || j >= units.length) return;
      gv.focusKey = u.key;
      setMembers(g, membersFromUnits(reorderUnits(units, u.key, units[j].key, e.key === 'ArrowDown')));
      drawGroups();
    },
  }, '⋮⋮');
  const row = el('div', {
    class: `unit${u.gone ? ' gone' : ''}`, draggable: 'true', 'data-unit': u.key, 'data-mac': u.mac,
    ondragstart: (e) => { gv.drag = { gid: g.id, key: u.key }; e.dataTransfer.effectAllowed = 'move'; e.dataTransfer.setData('text/plain', u.key); },
    ondragend: () => { gv.drag = null; },
    ondragover: (e) => { if (gv.drag && gv.drag.gid === g.id) { e.preventDefault(); e.dataTransfer.dropEffect = 'move'; } },
    ondrop: (e) => {
      if (!gv.drag || gv.drag.gid !== g.id) return;
      e.preventDefault();
      const r = e.currentTarget.getBoundingClientRect();
      const after = e.clientY > r.top + r.height / 2;
      const from = gv.drag.key;
      gv.drag = null;
      setMembers(g, membersFromUnits(reorderUnits(unitsFor(g), from, u.key, after)));
      drawGroups();
    },
  },
  el('div', { class: 'uline' },
    grip,
    el('span', { class: 'fixture', text: '◆' }),
    el('strong', { class: 'ulabel', text: deviceLabel(u.mac) }),
    el('span', { class: `status ${chip.cls}`, title: chip.tip || null, text: chip.text }),
    el('span', { class: 'muted', text: [rowOf(u.mac)?.fixture || d?.fixture || '', u.part].filter(Boolean).join(' · ') }),
    mapping,
    pins ? el('span', { class: 'chip pin', text: pins === u.members.length && pins === 1 ? 'pinned' : `${pins} pinned` }) : null,
    el('select', {
      class: 'udelivery', 'aria-label': 'Delivery',
      onchange: (e) => {
        const v = e.target.value;
        if (v === 'mixed') return;
        for (const m of u.members) m.delivery = v === 'shared' ? undefined : v;
        markDirty(g.id);
      },
    }, [delivery === 'mixed' ? ['mixed', 'mixed'] : null, ['shared', 'broadcast'], ['unicast', 'unicast'], ['multicast', 'sACN']]
      .filter(Boolean).map(([v, t]) => el('option', { value: v, selected: v === delivery, text: t }))),
    el('span', { class: 'spacer' }),
    btn(expanded ? 'Fold' : 'Blocks', () => { if (expanded) gv.expanded.delete(u.key); else gv.expanded.add(u.key); drawGroups(); }, { 'data-act': 'expand' }),
    u.splittable ? btn(gv.joined.has(u.mac) ? 'Split' : 'Join', () => { if (gv.joined.has(u.mac)) gv.joined.delete(u.mac); else gv.joined.add(u.mac); storeJoined(); drawGroups(); }, { 'data-act': 'join' }) : null,
    btn('Move', () => openGroupSheet('move', g.id, { unit: u.key }), { 'data-act': 'move' }),
    d ? btn('Edit', () => openEdit(u.mac), { 'data-act': 'edit' }) : null,
    d && !placeholder && reachable(d) ? btn('Identify', () => identifyOne(u.mac), { 'data-act': 'identify' }) : null,
    btn('Remove', () => { const refs = new Set(u.members.map((m) => m.ref)); setMembers(g, g.members.filter((m) => !refs.has(m.ref))); drawGroups(); }, { 'data-act': 'remove' })));
  if (expanded) row.append(el('div', { class: 'ublocks' }, u.members.map((m, i) => blockLine(g, u, m, i, choices, changes))));
  return row;
}

function blockLine(g, u, m, i, choices, changes) {
  const b = choices.get(m.ref);
  if (!b) return el('div', { class: 'bline gone', 'data-ref': m.ref }, el('span', { class: 'muted', text: `${splitRef(m.ref)[1]}: gone` }));
  const c = changes.get(m.ref);
  const proposed = c && moved(c);
  const shown = proposed ? c.to : b;
  const tip = proposed ? `Now at U${b.universe}/${b.channel}; the plan puts it at ${addrText(c.to)}` : null;
  const f = { universe: shown.universe, channel: shown.channel };
  const num = (key, attrs) => el('input', {
    type: 'number', id: `addr-${g.id}-${m.ref}-${key}`, class: `addr${proposed ? ' proposal' : ''}`, value: f[key], title: tip, 'data-field': key, ...attrs,
    onchange: (e) => { f[key] = Number(e.target.value); writeBlock(g, u, i, m.ref, f); },
  });
  return el('div', { class: 'bline', 'data-ref': m.ref, 'data-state': c ? c.state : '' },
    el('span', { class: 'blabel', text: b.blockLabel }),
    b.disabled ? el('span', { class: 'muted', text: 'off' }) : el('span', { class: 'mono' }, 'U', num('universe', { min: 0 }), '/', num('channel', { min: 1, max: 512 })),
    el('span', { class: 'muted', text: b.disabled ? '' : `${b.size} ch, to ${shown.channel + b.size - 1}` }),
    i === 0 ? el('span', { class: 'muted', text: 'start · the rest follow' }) : null,
    c ? el('span', { class: `chip recon ${c.state}`, text: c.state }) : null,
    m.pin
      ? el('button', { type: 'button', class: 'chip pin', title: `pinned at ${addrText(m.pin)}`, onclick: () => unpin(g, m) }, 'pinned')
      : b.disabled ? null : el('button', { type: 'button', class: 'icon', 'data-act': 'pin', onclick: () => pinAt(g, m, f) }, 'Pin'));
}

// Leaving an address field writes that block now: on the first line the fixture is laid out
// end to end from there; on any other line only that block moves.
async function writeBlock(g, u, index, ref, f) {
  if (!(f.channel >= 1 && f.channel <= 512)) return groupNote(g.id, '1 to 512.');
  if (!(f.universe >= 0)) return groupNote(g.id, 'A universe of 0 or more.');
  const choices = blockChoices();
  const [mac] = splitRef(ref);
  const b = choices.get(ref);
  let edits;
  if (index === 0) {
    // Only the blocks in the first one's address space are laid out: own-universe blocks run
    // on into the next universe when one would pass 512; device-universe blocks stop at 512.
    const blocks = u.members.map((m) => choices.get(m.ref)).filter((x) => x && !x.disabled && x.universe_editable === b.universe_editable);
    edits = [];
    let uni = f.universe, ch = f.channel;
    for (const x of blocks) {
      if (x.universe_editable) {
        if (ch > 1 && ch + x.size - 1 > 512) {
          uni++;
          ch = 1;
        }
        edits.push({ key: x.key, channel: ch, universe: uni });
      } else {
        if (ch > 512) break;
        edits.push({ key: x.key, channel: ch });
      }
      ch += x.size;
    }
  } else {
    edits = [b.universe_editable ? { key: b.key, channel: f.channel, universe: f.universe } : { key: b.key, channel: f.channel }];
  }
  const body = { edits };
  if (!b.universe_editable) body.universe = f.universe;
  try {
    const r = await api('POST', `/api/devices/${encodeURIComponent(mac)}/patch`, body);
    groupNote(g.id, r && r.held ? r.note : `${deviceLabel(mac)} re-addressed.`);
  } catch (e) {
    groupNote(g.id, e.message);
  }
  await loadTable(true);
  if (state.plans.has(g.id)) await fetchPlan(g.id);
}

async function pinAt(g, m, f) {
  if (!(f.channel >= 1 && f.channel <= 512)) return groupNote(g.id, 'A channel between 1 and 512.');
  if (f.universe > g.last_universe) {
    if (!confirm(`U${f.universe} is beyond this group's last universe (U${g.last_universe}). Extend the range to it?`)) return;
    g.last_universe = f.universe;
  }
  m.pin = { universe: f.universe, channel: f.channel };
  if (await saveGroup(g.id, true)) await fetchPlan(g.id);
}

async function unpin(g, m) {
  if (!confirm('Unpin it, and let the allocator place it from the order again?')) return;
  delete m.pin;
  if (await saveGroup(g.id, true)) await fetchPlan(g.id);
}

function addPanel(g) {
  const a = gv.add;
  const inGroup = new Set((g.members || []).map((m) => splitRef(m.ref)[0]));
  const f = a.filter.trim().toLowerCase();
  const rows = state.table.filter((r) => r.layout && r.layout.blocks && r.layout.blocks.length && !inGroup.has(r.mac));
  const shown = rows.filter((r) => !f || `${r.label} ${r.fixture}`.toLowerCase().includes(f));
  const search = el('input', { id: `gaddFilter-${g.id}`, type: 'search', placeholder: 'name or fixture', value: a.filter, oninput: (e) => { a.filter = e.target.value; drawGroups(); } });
  return el('div', { class: 'gadd' },
    el('div', { class: 'toolbar' }, search,
      el('button', { type: 'button', onclick: () => { const all = shown.every((r) => a.checked.has(r.mac)); for (const r of shown) if (all) a.checked.delete(r.mac); else a.checked.add(r.mac); drawGroups(); } }, 'All shown'),
      el('button', { type: 'button', class: 'primary', 'data-act': 'addSelected', onclick: () => addSelected(g) }, 'Add selected'),
      el('button', { type: 'button', onclick: () => { gv.add = null; drawGroups(); } }, 'Cancel')),
    shown.length ? shown.map((r) => el('label', { class: 'gaddrow', 'data-mac': r.mac },
      el('input', { type: 'checkbox', checked: a.checked.has(r.mac), onchange: (e) => { if (e.target.checked) a.checked.add(r.mac); else a.checked.delete(r.mac); } }),
      ` ${r.label || r.mac} `, el('span', { class: 'muted', text: `${r.fixture} · ${liveBlocks(r.layout).reduce((n, b) => n + b.channels, 0)} ch` })))
      : el('p', { class: 'empty', text: 'No other readable devices.' }));
}

function addSelected(g) {
  const refs = [];
  for (const mac of gv.add.checked) for (const b of rowOf(mac)?.layout?.blocks || []) refs.push(`${mac}/${b.key}`);
  gv.add = null;
  const have = new Set(g.members.map((m) => m.ref));
  setMembers(g, g.members.concat(refs.filter((r) => !have.has(r)).map((ref) => ({ ref }))));
  drawGroups();
}

async function deleteGroup(id) {
  const g = groupById(id);
  if (!confirm(`Delete the group ${g.name}? Its devices keep the addresses they have now: a group describes how to lay them out, not what they are.`)) return;
  try {
    await api('DELETE', `/api/groups/${encodeURIComponent(id)}`);
  } catch (e) {
    alert(`Delete failed: ${e.message}`);
    return;
  }
  state.plans.delete(id);
  gv.save.delete(id);
  state.groups = state.groups.filter((x) => x.id !== id);
  await loadGroups();
}

// A new group starts with the defaults of "New group": the store refuses a group without a
// start address, so a group made from the Devices tab or by a move gets them too.
function newGroupBody(name, refs = []) {
  return {
    name, start: { universe: 0, channel: 1 }, first_universe: 0, last_universe: 3, boundary: 'block', align: 0, budget: 512,
    members: refs.map((ref) => ({ ref })),
  };
}

async function newGroup() {
  const name = prompt('Name this group — a truss, a wall, a floor package:');
  if (name === null) return;
  if (!name.trim()) return alert('A group needs a name.');
  try {
    await api('POST', '/api/groups', newGroupBody(name.trim()));
  } catch (e) {
    alert(`Could not create the group: ${e.message}`);
  }
  await loadGroups();
}

async function fetchPlan(id, refresh = true) {
  const s = saveOf(id);
  if (s.status === 'dirty' || s.status === 'failed') await saveGroup(id, true);
  try {
    const body = await api('GET', `/api/groups/${encodeURIComponent(id)}/plan${refresh ? '?refresh=1' : ''}`);
    takePlan(id, body);
  } catch (e) {
    groupNote(id, `Plan: ${e.message}`);
  }
}

function takePlan(id, body) {
  state.plans.set(id, body);
  const g = groupById(id);
  if (g && body && body.plan) {
    const movedRefs = new Set((body.plan.changes || []).filter(moved).map((c) => c.ref));
    for (const u of unitsFor(g)) if (u.members.some((m) => movedRefs.has(m.ref))) gv.expanded.add(u.key);
  }
  scheduleGroups();
}

// The verdict on a universe from the traffic seen there.
export function interference(universe, foreign, traffic) {
  const others = foreign.filter((r) => r.universe === universe);
  const t = (traffic || []).find((x) => x.universe === universe);
  const n = others.length;
  let verdict;
  if (!n) verdict = 'clear';
  else if (!t || t.transport === 'not seen') verdict = `shared ×${n}, untested`;
  else if (t.shared && t.assumed) verdict = `possible collision ×${n}`;
  else if (t.shared) verdict = `collision ×${n}`;
  else verdict = 'shared, no conflict';
  return { verdict, fps: t && t.fps ? t.fps : 0, others };
}

function planPanel(g, p) {
  const plan = p.plan;
  const changes = plan.changes || [];
  const moving = changes.filter(moved);
  const parts = [el('div', { class: 'phead' }, el('h4', { text: 'Plan' }), el('button', { type: 'button', class: 'icon', onclick: () => fetchPlan(g.id), 'data-act': 'replan' }, 'Refresh'),
    el('button', { type: 'button', class: 'icon', onclick: () => { state.plans.delete(g.id); drawGroups(); } }, 'Close'))];
  const nonLive = moving.filter((c) => c.kind !== 'live').length;
  parts.push(el('p', { class: 'muted', text: moving.length
    ? `${moving.length} block(s) move${nonLive ? `; ${nonLive} interrupt output for a moment, the rest apply live` : ', all live: output is not interrupted'}.`
    : 'Nothing moves: every block is where the plan wants it.' }));
  const drift = changes.filter((c) => c.state === 'drift' || c.state === 'contested');
  if (drift.length) {
    parts.push(el('div', { class: 'pdrift' },
      el('strong', { text: 'Changed on the device' }),
      drift.map((c) => el('div', { class: 'dline', 'data-ref': c.ref },
        `${c.device} ${c.label}: Corvane wrote ${addrText(c.applied)}, the device holds ${addrText(c.from)} `,
        el('button', { type: 'button', class: 'icon', 'data-act': 'adopt', onclick: () => adopt(g.id, [c.ref]) }, 'Adopt'))),
      drift.length > 1 ? el('button', { type: 'button', 'data-act': 'adoptAll', onclick: () => adopt(g.id, drift.map((c) => c.ref)) }, 'Adopt all') : null));
  }
  const conflicts = plan.conflicts || [];
  if (conflicts.length) {
    parts.push(el('div', { class: 'pconflicts' }, conflicts.map((c) => el('div', {
      class: c.warning ? 'warn' : 'bad', 'data-kind': c.kind, text: `${c.ref} — ${c.message}`,
    }))));
  }
  const blocked = changes.filter((c) => c.blocked && moved(c));
  if (blocked.length) parts.push(el('p', { class: 'note', text: `Nothing to write to for ${blocked.map((c) => `${c.device} ${c.label} (${c.blocked})`).join(', ')}: their addresses are held in Corvane until the hardware answers.` }));
  if (plan.transient && plan.transient.length) parts.push(el('p', { class: 'note', text: `These exchange addresses, so for a moment two blocks answer the same channels while they are written: ${plan.transient.join(', ')}.` }));
  for (const line of p.unreadable || []) parts.push(el('p', { class: 'note', text: line }));
  // The DMX sheet: where every block goes.
  parts.push(el('table', { class: 'list pdmx' },
    el('thead', {}, el('tr', {}, ['Block', 'Now', 'Planned', 'Channels', 'State'].map((h) => el('th', { text: h })))),
    el('tbody', {}, changes.map((c) => el('tr', { 'data-ref': c.ref, class: moved(c) ? 'moves' : '' },
      el('td', { text: `${c.device} · ${c.label}` }),
      el('td', { class: 'mono', text: addrText(c.from) }),
      el('td', { class: `mono${moved(c) ? ' proposal' : ''}`, 'data-to': addrText(c.to), text: addrText(c.to) }),
      el('td', { class: 'mono', text: String(c.channels) }),
      el('td', {}, el('span', { class: `chip recon ${c.state}`, text: c.state }), c.blocked ? el('span', { class: 'chip', title: c.blocked, text: 'blocked' }) : null))))));
  const net = (plan.network || []).filter(netChanged);
  if (net.length) {
    parts.push(el('h4', { text: 'Network' }), el('table', { class: 'list pnet' }, el('tbody', {}, net.map((n) => el('tr', {},
      el('td', { text: String(n.index) }),
      el('td', { text: n.device }),
      el('td', { class: 'mono', text: n.to_id && n.to_id !== n.from_id ? `${n.from_id || '-'} → ${n.to_id}` : '' }),
      el('td', { class: 'mono', text: n.to_ip && n.to_ip !== n.from_ip ? `${n.from_ip || '-'} → ${n.to_ip}` : '' }),
      el('td', {}, n.blocked ? el('span', { class: 'chip bad', title: n.blocked, text: 'blocked' }) : n.warning ? el('span', { class: 'warn', text: n.warning }) : null))))));
  }
  const foreign = plan.foreign || [];
  const universes = [...new Set(Object.keys(plan.used || {}).map(Number).concat(foreign.map((r) => r.universe)))].sort((a, b) => a - b);
  if (universes.length) {
    parts.push(el('h4', { text: 'Traffic' }), el('table', { class: 'list ptraffic' }, el('tbody', {}, universes.map((u) => {
      const x = interference(u, foreign, p.traffic);
      return el('tr', { 'data-universe': u },
        el('td', { class: 'mono', text: `U${u}` }),
        el('td', { text: x.verdict }),
        el('td', { class: 'mono', text: x.fps ? `${x.fps} fps` : '' }),
        el('td', { class: 'muted', text: x.others.map((r) => `${r.label || ''} ${r.from}-${r.to}`).join(', ') }));
    }))));
  }
  return el('div', { class: 'gplan' }, ...parts);
}

function netChanged(n) {
  return (n.to_id && n.to_id !== n.from_id) || (n.to_ip && n.to_ip !== n.from_ip);
}

async function adopt(id, refs) {
  if (!confirm(`Keep the address${refs.length > 1 ? 'es' : ''} the device${refs.length > 1 ? 's hold' : ' holds'} now and pin ${refs.length > 1 ? 'them' : 'it'} there?`)) return;
  try {
    const r = await api('POST', `/api/groups/${encodeURIComponent(id)}/adopt`, { refs });
    groupNote(id, `Adopted ${Object.keys((r && r.adopted) || {}).length} block(s) where the devices hold them, and pinned them.`);
  } catch (e) {
    groupNote(id, `Adopt failed: ${e.message}`);
  }
  saveOf(id).status = 'clean';
  await loadGroups();
  await fetchPlan(id);
}

// ---------- group sheets ----------

const gs = { kind: null, gid: null, f: null, note: '', busy: false };

function closeGroupSheet() {
  gs.kind = null;
  $('#groupSheet')?.remove();
}

function openGroupSheet(kind, gid, extra = {}) {
  const g = groupById(gid);
  gs.kind = kind;
  gs.gid = gid;
  gs.note = '';
  gs.busy = false;
  const deliveries = new Set((g.members || []).map((m) => m.delivery || 'shared'));
  if (kind === 'dmx') {
    gs.f = {
      delivery: deliveries.size === 1 ? [...deliveries][0] : 'shared', input: 0,
      universe: g.start ? g.start.universe : 0, channel: g.start ? g.start.channel : 1, boundary: g.boundary || 'block',
    };
  } else if (kind === 'net') {
    gs.f = { ip_base: g.ip_base || '', ip_step: g.ip_step || 1, ip_subnet: g.ip_subnet || '', ip_gateway: g.ip_gateway || '', id_pattern: g.id_pattern || '' };
  } else if (kind === 'move') {
    gs.f = { unit: extra.unit, target: '', name: '' };
  } else {
    gs.f = {};
  }
  drawGroupSheet();
}

function drawGroupSheet() {
  const g = groupById(gs.gid);
  if (!g || !gs.kind) return closeGroupSheet();
  const f = gs.f;
  const num = (id, key, attrs = {}) => el('input', { id, type: 'number', value: f[key], oninput: (e) => { f[key] = e.target.value === '' ? '' : Number(e.target.value); }, ...attrs });
  const text = (id, key, attrs = {}) => el('input', { id, type: 'text', value: f[key], oninput: (e) => { f[key] = e.target.value.trim(); }, ...attrs });
  const radio = (name, key, value, label) => el('label', {}, el('input', { type: 'radio', name, value, checked: f[key] === value, onchange: () => { f[key] = value; drawGroupSheet(); } }), ` ${label}`);
  let body;
  if (gs.kind === 'dmx') {
    body = [
      el('h3', { text: 'Address the DMX' }),
      el('h4', { text: 'Delivery' }),
      el('div', { class: 'fields' }, radio('gsDelivery', 'delivery', 'shared', 'broadcast'), radio('gsDelivery', 'delivery', 'unicast', 'unicast'), radio('gsDelivery', 'delivery', 'multicast', 'sACN multicast')),
      el('h4', { text: 'Input' }),
      el('select', { id: 'gsInput', onchange: (e) => { f.input = Number(e.target.value); } },
        [[0, 'leave each as it is'], [2, 'Art-Net'], [3, 'sACN'], [1, 'physical DMX']].map(([v, t]) => el('option', { value: v, selected: v === f.input, text: t }))),
      el('h4', { text: 'Start' }),
      el('div', { class: 'fields' }, el('label', {}, 'Universe ', num('gsUniverse', 'universe', { min: 0 })), el('label', {}, 'Channel ', num('gsChannel', 'channel', { min: 1, max: 512 }))),
      f.delivery === 'unicast' ? null : [el('h4', { text: 'At the end of a universe' }),
        el('div', { class: 'fields' }, radio('gsBoundary', 'boundary', 'bleed', 'auto span: outputs may run on into the next universe'), radio('gsBoundary', 'boundary', 'block', 'align outputs: each output kept whole in one universe'))],
      el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'gsWork', disabled: gs.busy, onclick: workOutDMX }, 'Work out the addresses'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
    ];
  } else if (gs.kind === 'net') {
    body = [
      el('h3', { text: 'Address the network' }),
      el('div', { class: 'fields' },
        el('label', {}, 'First address ', text('gsIPBase', 'ip_base')),
        el('label', {}, 'Step ', num('gsIPStep', 'ip_step', { min: 1 })),
        el('label', {}, 'Subnet ', text('gsSubnet', 'ip_subnet')),
        el('label', {}, 'Gateway ', text('gsGateway', 'ip_gateway')),
        el('label', {}, 'Name pattern ', text('gsPattern', 'id_pattern', { placeholder: 'TRUSS{n:02}' }))),
      el('p', { class: 'muted', text: '{n} becomes the position in the list. Nothing is written to the fixtures here: the plan shows what would change.' }),
      el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'gsSetNet', onclick: setNetwork }, 'Set them'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
    ];
  } else if (gs.kind === 'pers') {
    body = [el('h3', { text: 'Set the personality' })];
    for (const [fixture, info] of fixtureTypes(g)) {
      body.push(el('h4', { text: fixture }));
      if (!info.personalities.length) {
        body.push(el('p', { class: 'muted', text: fixture === 'Brisel' ? 'Brisel has no personalities: it is sized by its outputs.' : fixture === 'Pyrix' ? 'Pyrix has no personalities: it takes a whole universe.' : 'This type reports no personalities.' }));
        continue;
      }
      body.push(el('div', { class: 'fields' }, info.personalities.map((p) => el('button', {
        type: 'button', disabled: gs.busy, onclick: async () => { gs.busy = true; drawGroupSheet(); await setPersonality(g.id, fixture, p.idx); gs.busy = false; gs.note = gv.notes.get(g.id) || ''; drawGroupSheet(); },
      }, `P${p.idx} ${p.name} — ${p.footprint} ch`))));
    }
    body.push(el('div', { class: 'pactions' }, el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')));
  } else if (gs.kind === 'move') {
    const others = state.groups.filter((x) => x.id !== g.id);
    body = [
      el('h3', { text: 'Move to another group' }),
      el('div', { class: 'fields' },
        others.map((x) => el('label', {}, el('input', { type: 'radio', name: 'gsTarget', checked: f.target === x.id, onchange: () => { f.target = x.id; } }), ` ${x.name}`)),
        el('label', {}, el('input', { type: 'radio', name: 'gsTarget', checked: f.target === '', onchange: () => { f.target = ''; } }), ' a new group, named ', text('gsNewName', 'name'))),
      el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'gsMove', onclick: moveUnit }, 'Move'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
    ];
  }
  body.push(el('p', { id: 'gsNote', class: 'note', text: gs.note }));
  const fresh = sheet('groupSheet', closeGroupSheet, ...body);
  const old = $('#groupSheet');
  if (old) old.replaceWith(fresh);
  else document.body.append(fresh);
}

function sheetNote(t) {
  gs.note = t;
  const n = $('#gsNote');
  if (n) n.textContent = t;
}

// Widens the group's last universe until the allocator finds room for everything: up to 64
// more universes, or 33 with outputs kept whole (a block longer than a universe never fits).
async function workOutDMX() {
  const g = groupById(gs.gid);
  const f = gs.f;
  // An empty field keeps the value the group holds.
  if (f.universe === '') f.universe = g.start ? g.start.universe : 0;
  if (f.channel === '') f.channel = g.start ? g.start.channel : 1;
  if (!(f.channel >= 1 && f.channel <= 512)) return sheetNote('1 to 512.');
  if (!(f.universe >= 0 && f.universe <= 32767)) return sheetNote('A universe of 0 or more.');
  if (!String(g.name || '').trim()) return sheetNote('A group needs a name.');
  gs.busy = true;
  drawGroupSheet();
  g.start = { universe: f.universe, channel: f.channel };
  g.first_universe = f.universe;
  if (f.delivery !== 'unicast') g.boundary = f.boundary;
  for (const m of g.members) m.delivery = f.delivery === 'shared' ? undefined : f.delivery;
  const limit = f.delivery !== 'unicast' && f.boundary === 'block' ? 33 : 64;
  let body = null;
  try {
    for (let extra = 0; extra <= limit; extra++) {
      g.last_universe = f.universe + extra;
      sheetNote(`Trying U${f.universe}–${g.last_universe}…`);
      const saved = await api('PUT', `/api/groups/${encodeURIComponent(g.id)}`, groupBody(g));
      Object.assign(g, saved);
      saveOf(g.id).status = 'clean';
      body = await api('GET', `/api/groups/${encodeURIComponent(g.id)}/plan${extra === 0 ? '?refresh=1' : ''}`);
      // "overflow" is read as the allocator's own kind for a block that does not fit.
      if (!(body.plan.conflicts || []).some((c) => c.kind === 'overflow' || c.kind === 'capacity')) break;
    }
  } catch (e) {
    gs.busy = false;
    drawGroupSheet();
    return sheetNote(e.message);
  }
  const failed = [];
  if (f.input) {
    for (const mac of new Set(g.members.map((m) => splitRef(m.ref)[0]))) {
      try {
        await api('POST', `/api/devices/${encodeURIComponent(mac)}/patch`, { input: f.input });
      } catch (e) {
        failed.push(`${deviceLabel(mac)}: ${e.message}`);
      }
    }
  }
  await Promise.all([loadTable(true), loadGroups()]);
  if (body) takePlan(g.id, body);
  const errs = body ? planErrors(body.plan) : [];
  gs.busy = false;
  if (!failed.length && !errs.length) {
    closeGroupSheet();
    groupNote(g.id, `Worked out across U${g.first_universe}–${g.last_universe}. Review the plan, then Send it.`);
    return;
  }
  drawGroupSheet();
  sheetNote([errs.length ? `Still ${errs.length} conflict(s): ${errs.map((c) => c.message).join('; ')}` : '', failed.length ? `Input not set on ${failed.join('; ')}` : ''].filter(Boolean).join(' '));
}

async function setNetwork() {
  const g = groupById(gs.gid);
  const f = gs.f;
  if (f.ip_step === '') f.ip_step = g.ip_step || 1;
  if (f.ip_base && ipToInt(f.ip_base) === null) return sheetNote(`"${f.ip_base}" is not an IPv4 address.`);
  if (!(f.ip_step >= 1)) return sheetNote('The step is 1 or more.');
  for (const k of ['ip_base', 'ip_subnet', 'ip_gateway', 'id_pattern']) g[k] = f[k] || undefined;
  g.ip_step = f.ip_step;
  if (await saveGroup(g.id, true)) {
    closeGroupSheet();
    await fetchPlan(g.id);
  } else {
    sheetNote(gv.notes.get(g.id) || 'Not saved.');
  }
}

async function putGroup(g) {
  const saved = await api('PUT', `/api/groups/${encodeURIComponent(g.id)}`, groupBody(g));
  const i = state.groups.findIndex((x) => x.id === g.id);
  if (i >= 0) state.groups[i] = saved;
  saveOf(g.id).status = 'clean';
  return saved;
}

// Takes refs out of whatever group holds them, then adds them to the target (a group id, or a
// new group's name). A block belongs to one group, so removal comes first; when adding fails
// the blocks go back where they were.
async function moveRefs(refs, fromGroup, target, newName) {
  const taken = new Set(refs);
  const before = fromGroup ? fromGroup.members.slice() : null;
  if (fromGroup) {
    fromGroup.members = fromGroup.members.filter((m) => !taken.has(m.ref));
    await putGroup(fromGroup);
  }
  try {
    if (target) {
      const t = groupById(target);
      const have = new Set(t.members.map((m) => m.ref));
      t.members = t.members.concat(refs.filter((r) => !have.has(r)).map((ref) => ({ ref })));
      await putGroup(t);
    } else {
      await api('POST', '/api/groups', newGroupBody(newName, refs));
    }
  } catch (e) {
    if (fromGroup) {
      fromGroup.members = before;
      try { await putGroup(fromGroup); } catch { /* reported below */ }
    }
    throw e;
  } finally {
    await loadGroups();
  }
}

async function moveUnit() {
  const g = groupById(gs.gid);
  const f = gs.f;
  const u = unitsFor(g).find((x) => x.key === f.unit);
  if (!f.target && !f.name) return sheetNote('Name the new group first.');
  if (!u || !u.members.length) return sheetNote('Nothing to move: this row has no blocks.');
  try {
    await moveRefs(u.members.map((m) => m.ref), g, f.target, f.name);
    closeGroupSheet();
  } catch (e) {
    sheetNote(`Not moved: ${e.message}`);
  }
}

// ---------- send it ----------

const rv = { gid: null, network: true, busy: false, note: '', report: null };

function openReview(gid) {
  rv.gid = gid;
  rv.network = true;
  rv.busy = false;
  rv.note = '';
  rv.report = null;
  drawReview();
}

function closeReview() {
  rv.gid = null;
  $('#reviewSheet')?.remove();
}

function drawReview() {
  const g = rv.gid && groupById(rv.gid);
  const p = g && planOf(g.id);
  if (!g || !p) return closeReview();
  const plan = p.plan;
  const changes = plan.changes || [];
  const moving = changes.filter(moved);
  const held = moving.filter((c) => c.blocked);
  const net = (plan.network || []).filter((n) => netChanged(n) && !n.blocked);
  const errors = planErrors(plan);
  const body = [el('h3', { text: `Send ${g.name} to the rig` })];
  if (rv.note) body.push(el('p', { class: 'note bad', id: 'reviewNote', text: rv.note }));
  if (!rv.report) {
    body.push(el('div', { class: 'rlist' }, moving.map((c) => el('div', { 'data-ref': c.ref, text: `${c.device} · ${c.label} ${addrText(c.from)} → ${addrText(c.to)}` }))));
    if (held.length) body.push(el('p', { class: 'note', text: `${held.length} of these are held in Corvane: the fixtures have nothing to write to yet.` }));
    if (net.length) {
      body.push(el('label', { class: 'rnet' }, el('input', { type: 'checkbox', id: 'reviewNet', checked: rv.network, onchange: (e) => { rv.network = e.target.checked; } }), ' also write ids and addresses'),
        el('div', { class: 'muted' }, net.map((n) => el('div', { text: `${n.device}: ${[n.to_id && n.to_id !== n.from_id ? `id ${n.to_id}` : '', n.to_ip && n.to_ip !== n.from_ip ? `address ${n.to_ip}` : ''].filter(Boolean).join(', ')}` }))),
        el('p', { class: 'note', text: 'Writing an id or an address reboots the fixture; the channel changes do not.' }));
    }
    if (errors.length) body.push(el('p', { class: 'note bad', text: `${errors.length} conflict(s) stand in the way.` }));
  } else {
    body.push(reportView(rv.report));
  }
  const prog = gv.progress.get(g.id);
  if (rv.busy && prog) body.push(progressLine(prog));
  body.push(el('div', { class: 'pactions' },
    rv.report ? null : el('button', { type: 'button', class: 'primary', id: 'reviewSend', disabled: rv.busy || !moving.length || errors.length > 0, onclick: sendIt }, rv.busy ? 'Sending…' : 'Send it'),
    el('button', { type: 'button', id: 'reviewClose', disabled: rv.busy, onclick: closeReview }, rv.report ? 'Done' : 'Cancel')));
  const fresh = sheet('reviewSheet', () => { if (!rv.busy) closeReview(); }, ...body);
  const old = $('#reviewSheet');
  if (old) old.replaceWith(fresh);
  else document.body.append(fresh);
}

function reportView(r) {
  const lines = [];
  for (const w of r.results || []) {
    const who = deviceLabel(w.mac);
    if (w.error) lines.push(el('div', { class: 'bad', text: `${who}: failed — ${w.error}` }));
    else if (w.held) lines.push(el('div', { class: 'warn', text: `${who}: held — ${w.note || 'kept in Corvane'}` }));
    else lines.push(el('div', { class: 'ok', text: `${who}: written (${(w.refs || []).length} block(s))${w.restart_needed ? `; it asked for a restart (${w.restart_reason}), which re-addressing should not need` : ''}` }));
  }
  for (const n of r.network || []) {
    const who = n.device || deviceLabel(n.mac);
    if (n.error) lines.push(el('div', { class: 'bad', text: `${who}: ${n.error}` }));
    else if (n.skipped) lines.push(el('div', { class: 'warn', text: `${who}: skipped — ${n.skipped}` }));
    else lines.push(el('div', { class: 'ok', text: `${who}: now ${n.id || '-'} at ${n.ip || '-'}${n.returned ? `, back in ${n.returned}` : ''}` }));
  }
  return el('div', { class: 'rreport', id: 'reviewReport', 'data-ok': String(!!r.ok) },
    el('strong', { text: r.ok ? 'Done: every write succeeded.' : 'Done, with failures.' }), lines);
}

async function sendIt() {
  const g = groupById(rv.gid);
  const p = planOf(g.id);
  const expect = {};
  for (const c of p.plan.changes || []) expect[c.ref] = c.to;
  const net = (p.plan.network || []).filter((n) => netChanged(n) && !n.blocked);
  rv.busy = true;
  rv.note = '';
  gv.progress.set(g.id, { stage: 'dmx', done: 0, total: 0, lines: [], text: 'Sending…' });
  drawReview();
  scheduleGroups();
  let res, data = null;
  try {
    res = await fetch(`/api/groups/${encodeURIComponent(g.id)}/apply`, {
      method: 'POST', headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ expect, skip_network: !(net.length && rv.network) }),
    });
    data = await res.json().catch(() => null);
  } catch (e) {
    rv.busy = false;
    rv.note = `Not sent: ${e.message}`;
    gv.progress.delete(g.id);
    drawReview();
    return;
  }
  rv.busy = false;
  gv.progress.delete(g.id);
  if (res.status === 409 && data && data.plan) {
    // The fleet moved since the review: show the fresh plan and review again.
    const old = state.plans.get(g.id) || {};
    takePlan(g.id, { ...old, plan: data.plan });
    rv.note = typeof data.error === 'string' ? data.error : 'The plan changed. Review the new plan and send it again.';
    drawReview();
    return;
  }
  if (!res.ok) {
    rv.note = (data && data.error && (data.error.message || data.error)) || `${res.status} ${res.statusText}`;
    drawReview();
    return;
  }
  rv.report = data;
  drawReview();
  await loadTable(true);
  await fetchPlan(g.id);
}

function onGroupProgress(d) {
  if (!d || !d.group) return;
  const prog = gv.progress.get(d.group) || { lines: [] };
  prog.stage = d.stage;
  prog.done = d.done;
  prog.total = d.total;
  const r = d.result || {};
  const who = r.device || deviceLabel(r.mac || '');
  prog.lines = (prog.lines || []).concat(r.error ? `${who}: ${r.error}` : r.held ? `${who}: held` : r.skipped ? `${who}: skipped` : `${who}: written`);
  gv.progress.set(d.group, prog);
  // An apply from another page shows here too; the line goes a while after its last device.
  clearTimeout(prog.timer);
  prog.timer = setTimeout(() => { if (gv.progress.get(d.group) === prog && !(rv.busy && rv.gid === d.group)) { gv.progress.delete(d.group); scheduleGroups(); } }, 5000);
  if (rv.gid === d.group) drawReview();
  scheduleGroups();
}

// ---------- group actions from the Devices tab ----------

const ag = { macs: [], target: '', name: '', note: '' };

// Every block of every chosen device, in the order chosen; devices already in another group
// or without a readable layout are left out and named.
export function refsToAdd(macs, rowFor, groupsFor, targetId) {
  const refs = [];
  const left = [];
  for (const mac of macs) {
    const row = rowFor(mac);
    const other = groupsFor(mac).filter((g) => g.id !== targetId);
    if (other.length) {
      left.push(`${(row && row.label) || mac} (in ${other.map((g) => g.name).join(', ')})`);
      continue;
    }
    const blocks = (row && row.layout && row.layout.blocks) || [];
    if (!blocks.length) {
      left.push(`${(row && row.label) || mac} (${(row && row.error) || 'no readable layout'})`);
      continue;
    }
    for (const b of blocks) refs.push(`${mac}/${b.key}`);
  }
  return { refs, left };
}

function addToGroup(macs) {
  ag.macs = macs;
  ag.target = state.groups[0] ? state.groups[0].id : '';
  ag.name = '';
  ag.note = '';
  drawAddToGroup();
}

function closeAddToGroup() {
  $('#addGroupSheet')?.remove();
}

function drawAddToGroup() {
  const body = [
    el('h3', { text: `Add ${ag.macs.length} device(s) to a group` }),
    el('div', { class: 'fields' },
      state.groups.map((g) => {
        const us = (g.members || []).length ? `U${g.first_universe}–${g.last_universe}` : '';
        return el('label', { 'data-group': g.id }, el('input', { type: 'radio', name: 'agTarget', checked: ag.target === g.id, onchange: () => { ag.target = g.id; } }),
          ` ${g.name} `, el('span', { class: 'muted', text: `${(g.members || []).length} block(s)${us ? `, ${us}` : ''}` }));
      }),
      el('label', {}, el('input', { type: 'radio', name: 'agTarget', id: 'agNew', checked: ag.target === '', onchange: () => { ag.target = ''; } }),
        ' or a new group, named ', el('input', { type: 'text', id: 'agName', value: ag.name, oninput: (e) => { ag.name = e.target.value.trim(); if (ag.name) { ag.target = ''; $('#agNew').checked = true; } } }))),
    el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'agAdd', onclick: doAddToGroup }, 'Add'), el('button', { type: 'button', onclick: closeAddToGroup }, 'Cancel')),
    el('p', { class: 'note', id: 'agNote', text: ag.note }),
  ];
  const fresh = sheet('addGroupSheet', closeAddToGroup, ...body);
  const old = $('#addGroupSheet');
  if (old) old.replaceWith(fresh);
  else document.body.append(fresh);
}

async function doAddToGroup() {
  const note = (t) => { ag.note = t; const n = $('#agNote'); if (n) n.textContent = t; };
  if (!ag.target && !ag.name) return note('Name the new group first.');
  if (!state.table.length) await loadTable();
  const { refs, left } = refsToAdd(ag.macs, rowOf, groupsOf, ag.target);
  if (!refs.length) return note(`Nothing to add: ${left.join('; ')}.`);
  if (left.length && !confirm(`Left out: ${left.join('; ')}. Add the rest?`)) return;
  try {
    if (ag.target) {
      const g = groupById(ag.target);
      const have = new Set(g.members.map((m) => m.ref));
      g.members = g.members.concat(refs.filter((r) => !have.has(r)).map((ref) => ({ ref })));
      await putGroup(g);
    } else {
      await api('POST', '/api/groups', newGroupBody(ag.name, refs));
    }
  } catch (e) {
    await loadGroups();
    return note(e.message);
  }
  closeAddToGroup();
  say(`Added ${refs.length} block(s)${left.length ? `; left out ${left.join('; ')}` : ''}.`);
  await loadGroups();
}

// The panel's "Add to a group" / "Move to another group": out of the old group first.
function openPanelGroup(mac) {
  dv.panelSub = dv.panelSub === 'group' ? null : 'group';
  dv.groupPick = { target: '', name: '', note: '' };
  drawPanel();
}

function panelGroupForm(mac) {
  const pick = dv.groupPick || { target: '', name: '', note: '' };
  const current = groupsOf(mac)[0];
  return el('div', { class: 'upload', id: 'panelGroupForm' },
    state.groups.filter((g) => !current || g.id !== current.id).map((g) => el('label', {}, el('input', { type: 'radio', name: 'pgTarget', checked: pick.target === g.id, onchange: () => { pick.target = g.id; } }), ` ${g.name}`)),
    el('label', {}, el('input', { type: 'radio', name: 'pgTarget', checked: pick.target === '', onchange: () => { pick.target = ''; } }), ' a new group, named ',
      el('input', { type: 'text', id: 'pgName', value: pick.name, oninput: (e) => { pick.name = e.target.value.trim(); } })),
    el('button', {
      type: 'button', class: 'primary', id: 'pgGo', onclick: async () => {
        const note = (t) => { pick.note = t; const n = $('#pgNote'); if (n) n.textContent = t; };
        if (!pick.target && !pick.name) return note('Name the new group first.');
        const blocks = rowOf(mac)?.layout?.blocks || [];
        if (!blocks.length) return note('Nothing to move: this device has no readable blocks.');
        const refs = blocks.map((b) => `${mac}/${b.key}`);
        try {
          await moveRefs(refs, current ? groupById(current.id) : null, pick.target, pick.name);
          dv.panelSub = null;
          drawPanel();
        } catch (e) {
          note(`Not moved: ${e.message}`);
        }
      },
    }, current ? 'Move' : 'Add'),
    el('p', { class: 'note', id: 'pgNote', text: pick.note }));
}

// ---------- activity ----------

async function loadEvents() {
  const root = $('#events');
  let events;
  try {
    events = await api('GET', '/api/events?n=25');
  } catch (e) {
    root.replaceChildren(el('p', { class: 'note', text: e.message }));
    return;
  }
  if (!events || !events.length) {
    root.replaceChildren(el('p', { class: 'empty', text: 'Nothing yet.' }));
    return;
  }
  const rows = events.map((ev) => {
    const d = ev.mac && state.devices.get(ev.mac);
    return el('tr', {},
      el('td', { class: 'mono', text: timeText(ev.ts) }),
      el('td', { class: `lvl-${ev.level}`, text: ev.kind }),
      el('td', { text: d ? displayName(d) : ev.mac || '' }),
      el('td', { text: ev.msg }),
    );
  });
  root.replaceChildren(el('table', { class: 'list' }, el('tbody', {}, rows)));
}

// ---------- stream ----------

// Each message's handling is measured (Performance API), so the cost of a wave on a large
// fleet can be read from the page.
function onMessage(m) {
  const t0 = performance.now();
  handleMessage(m);
  performance.measure(`stream.${m.t}`, { start: t0 });
  if (performance.getEntriesByType('measure').length > 5000) performance.clearMeasures();
}

function handleMessage(m) {
  if (typeof m.seq === 'number') state.lastSeq = m.seq;
  switch (m.t) {
    case 'hello': {
      state.devices.clear();
      for (const d of m.snapshot.devices || []) state.devices.set(d.mac, d);
      setServer(m.snapshot.server);
      drawDevices();
      loadGroups();
      if (dv.panel) drawPanel();
      const want = location.hash.replace('#', '') || 'devices';
      state.loaded.delete(want);
      showTab(want);
      break;
    }
    case 'device.upsert': {
      noteWave();
      const prev = state.devices.get(m.d.mac);
      state.devices.set(m.d.mac, m.d);
      updateDevice(prev, m.d);
      if (dv.panel === m.d.mac) drawPanel();
      if ((!prev || prev.state !== m.d.state) && state.loaded.has('activity')) loadEvents();
      break;
    }
    case 'group.progress':
      onGroupProgress(m.d);
      break;
    case 'device.gone':
      state.devices.delete(m.d.mac);
      state.table = state.table.filter((r) => r.mac !== m.d.mac);
      dv.selection.delete(m.d.mac);
      if (dv.panel === m.d.mac) closePanel();
      drawDevices();
      if (state.loaded.has('patching')) loadGroups();
      break;
    default:
      break;
  }
}

function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const since = state.lastSeq ? `?since=${state.lastSeq}` : '';
  const ws = new WebSocket(`${proto}//${location.host}/api/stream${since}`);
  const conn = $('#conn');
  ws.onopen = () => {
    conn.textContent = 'live';
    conn.className = 'chip live';
  };
  ws.onmessage = (ev) => {
    try {
      onMessage(JSON.parse(ev.data));
    } catch (e) {
      console.error('stream message', e);
    }
  };
  ws.onclose = () => {
    conn.textContent = 'reconnecting';
    conn.className = 'chip down';
    setTimeout(connect, 2000);
  };
}

// ---------- start ----------

function trackTopbar() {
  const set = () => document.documentElement.style.setProperty('--topbar-h', `${$('#topbar').offsetHeight}px`);
  new ResizeObserver(set).observe($('#topbar'));
  set();
}

function start() {
  trackTopbar();
  for (const b of $$('#tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('#pause').addEventListener('click', onPause);
  $('#scan').addEventListener('click', onScan);
  $('#groupNew').addEventListener('click', newGroup);
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    for (const p of $$('.pop')) p.hidden = true;
    if ($('#editSheet')) closeEdit();
    else if ($('#reviewSheet')) { if (!rv.busy) closeReview(); }
    else if ($('#groupSheet')) closeGroupSheet();
    else if ($('#addGroupSheet')) closeAddToGroup();
    else if ($('#panel')) closePanel();
    if (dv.sortOpen) {
      dv.sortOpen = false;
      drawDevices();
    }
  });
  // A changed #tab (back, forward, a link) switches the tab on an open page too.
  window.addEventListener('hashchange', () => {
    const want = location.hash.replace('#', '') || 'devices';
    if (want !== state.currentTab) showTab(want);
  });
  $('#projBtn').addEventListener('click', () => {
    $('#projPop').hidden = !$('#projPop').hidden;
  });
  setInterval(drawWave, 250);
  drawCount();
  connect();
}

start();
