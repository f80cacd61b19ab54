// What the Firmware tab holds: the operator's choices (redraws read them, never the
// document), the images the manager holds and the rollout it runs, the shown list, the feed
// check, and the redraw every change asks for, registered by the tab at start.
//
// The rollout is the manager's: the page reads it at start (GET /api/ota), takes every change
// from the stream and draws what it is told, so a reload or a restart of the manager shows the
// running or last recorded job as it stands.

import { redrawWhenFree } from '../../dom.js';
import { compareVersions, displayName } from '../../format.js';
import { api, state } from '../../state.js';

export const NO_BUILD = 'build not reported';
export const NO_VERSION = 'version not reported';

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


// The tab's draw, registered when the page starts.
let draw = () => {};
export function drawWith(fn) {
  draw = fn;
}

export function redrawFirmware() {
  draw();
}

export async function loadFirmware() {
  const [body, job] = await Promise.allSettled([api('GET', '/api/firmware'), api('GET', '/api/ota')]);
  if (body.status === 'fulfilled') fw.body = body.value;
  if (job.status === 'fulfilled' && job.value) fw.job = job.value;
  draw();
}

export async function reloadImages() {
  try {
    fw.body = await api('GET', '/api/firmware');
  } catch {
    // the list keeps what it had
  }
}

export function scheduleFirmware() {
  if (fw.drawQueued || state.currentTab !== 'firmware') return;
  fw.drawQueued = true;
  requestAnimationFrame(() => {
    fw.drawQueued = false;
    redrawWhenFree('fwList', draw);
  });
}

// Images held per build, newest first.
export function imagesByBuild() {
  const by = new Map();
  for (const img of (fw.body && fw.body.images) || []) {
    if (!by.has(img.fw_base)) by.set(img.fw_base, []);
    by.get(img.fw_base).push(img);
  }
  for (const list of by.values()) list.sort((a, b) => compareVersions(b.version, a.version));
  return by;
}

export function answering() {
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
export async function runCheck() {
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
