// What the page knows, shared by every view: the fleet and the manager as the stream last
// told them, the patch table and the groups as last read, and the calls that keep them so
// (the JSON API and the stream).
//
// Everything the operator is typing or choosing lives in `state` or a view's own record,
// never only in the document, so a redraw caused by a discovery wave loses nothing.
//
// A view that shows a part of `state` asks to be told when it changes (`watch`); whatever
// changes it says so (`tell`). That is how a save on one tab redraws another without either
// importing the other.

import { $ } from './dom.js';

export const state = {
  devices: new Map(), // MAC -> device record
  lastSeq: 0,
  server: null,
  table: [],
  groups: [],
  plans: new Map(),
  loaded: new Set(),
  lastWave: 0, // when the last burst of replies was noted (ms)
  health: null, // the last /api/health: what needs attention, and the thresholds it used
  currentTab: 'devices',
};

// The parts of `state` a view can follow: 'devices' (the fleet), 'table' (the patch table)
// and 'groups'.
const watchers = new Map(); // part -> [fn]

export function watch(part, fn) {
  if (!watchers.has(part)) watchers.set(part, []);
  watchers.get(part).push(fn);
}

export function tell(part) {
  for (const fn of watchers.get(part) || []) fn();
}

// Called when the manager refuses a call for want of rights (401): the page's idea of who it
// is was wrong. The header's access chip sets it when the page starts.
let refused = () => {};
export function onRefused(fn) {
  refused = fn;
}

export async function api(method, path, body) {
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
    if (res.status === 401) refused();
    const msg = (data && data.error && data.error.message) || `${res.status} ${res.statusText}`;
    throw new Error(msg);
  }
  return data;
}

// A device's row of the patch table (its layout and network as last read), or null.
export function rowOf(mac) {
  return state.table.find((r) => r.mac === mac) || null;
}

// The groups holding any block of a device.
export function groupsOf(mac) {
  return state.groups.filter((g) => (g.members || []).some((m) => String(m.ref).startsWith(`${mac}/`)));
}

// ---------- stream ----------

// Each message's handling is measured (Performance API), so the cost of a wave on a large
// fleet can be read from the page.
function onMessage(handle, m) {
  const t0 = performance.now();
  // A person's change comes "ahead" of older telemetry not yet sent, so its number is no
  // point to resume from; any other message's is.
  if (typeof m.seq === 'number' && !m.ahead) state.lastSeq = m.seq;
  handle(m);
  performance.measure(`stream.${m.t}`, { start: t0 });
  if (performance.getEntriesByType('measure').length > 5000) performance.clearMeasures();
}

// A wave brings thousands of messages within a second. They wait here and are handled in
// order, in slices of a few milliseconds, each slice a task of its own: what else the page has
// to do (a tab's reads coming back, a click, drawing a frame) runs between two slices
// instead of behind the whole wave.
const SLICE_MS = 5;
let pending = [];
let next = 0; // the first message of `pending` not yet handled
let draining = false;

function drain(handle) {
  const end = performance.now() + SLICE_MS;
  while (next < pending.length && performance.now() < end) {
    const m = pending[next];
    pending[next++] = undefined;
    try {
      onMessage(handle, m);
    } catch (e) {
      console.error('stream message', e);
    }
  }
  if (next < pending.length) {
    setTimeout(() => drain(handle), 0);
    return;
  }
  pending = [];
  next = 0;
  draining = false;
}

// The manager's stream of changes, each message handed to `handle`. After a drop it connects
// again and asks for what it missed (&since= the last message number), so no change is lost.
// The page takes telemetry as what changed ("device.telemetry", merged into the record) and
// a person's change ahead of it (?changes=1).
export function connect(handle) {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const since = state.lastSeq ? `&since=${state.lastSeq}` : '';
  const ws = new WebSocket(`${proto}//${location.host}/api/stream?changes=1${since}`);
  const conn = $('#conn');
  ws.onopen = () => {
    conn.textContent = 'live';
    conn.className = 'chip live';
  };
  ws.onmessage = (ev) => {
    try {
      pending.push(JSON.parse(ev.data));
    } catch (e) {
      console.error('stream message', e);
      return;
    }
    if (!draining) {
      draining = true;
      setTimeout(() => drain(handle), 0);
    }
  };
  ws.onclose = () => {
    conn.textContent = 'reconnecting';
    conn.className = 'chip down';
    setTimeout(() => connect(handle), 2000);
  };
}
