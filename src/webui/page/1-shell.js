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

