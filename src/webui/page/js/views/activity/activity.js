// The Activity tab: the event log, newest first, narrowed by level, kind, device and text,
// paged back with "Older", and everything the filters show as a CSV download.

import { $, el, redrawWhenFree } from '../../dom.js';
import { displayName, timeText } from '../../format.js';
import { icon } from '../../icons.js';
import { api, state } from '../../state.js';

const PAGE = 25;
const TYPING_MS = 300;
const LEVELS = [['', 'every level'], ['info', 'info'], ['warn', 'warn'], ['error', 'error']];

// The filters and the rows shown; redraws read these, never the document.
export const ev = {
  level: '',
  kind: '',
  mac: '',
  q: '',
  rows: [],
  more: false, // the last page read was full, so older events may be there
  token: 0, // the latest first page asked for; answers to older ones are dropped
  note: '',
};

// The log's query for a set of filters, with `extra` (n, before) added.
export function eventQuery(f, extra = {}) {
  const p = new URLSearchParams();
  for (const k of ['level', 'kind', 'mac', 'q']) if (f[k]) p.set(k, f[k]);
  for (const [k, v] of Object.entries(extra)) p.set(k, String(v));
  return p.toString();
}

const filtered = () => !!(ev.level || ev.kind || ev.mac || ev.q);

function typed(input, key) {
  let wait = null;
  input.addEventListener('input', () => {
    clearTimeout(wait);
    wait = setTimeout(() => {
      const v = input.value.trim();
      if (v === ev[key]) return;
      ev[key] = v;
      loadEvents();
    }, TYPING_MS);
  });
  return input;
}

// The filter bar is built once, so a field being typed in keeps its focus across redraws.
function ensureTools(root) {
  if ($('#evTools', root)) return;
  root.replaceChildren(
    el('div', { id: 'evTools', class: 'toolbar' },
      el('select', { id: 'evLevel', 'aria-label': 'Level', onchange: (e) => { ev.level = e.target.value; loadEvents(); } },
        LEVELS.map(([v, label]) => el('option', { value: v, selected: v === ev.level, text: label }))),
      typed(el('input', { id: 'evKind', type: 'search', placeholder: 'kind, e.g. device.', 'aria-label': 'Kind starts with', value: ev.kind }), 'kind'),
      el('select', { id: 'evDevice', 'aria-label': 'Device', onchange: (e) => { ev.mac = e.target.value; loadEvents(); } }),
      typed(el('input', { id: 'evText', type: 'search', placeholder: 'text in the message', 'aria-label': 'Text in the message', value: ev.q }), 'q'),
      el('span', { class: 'spacer' }),
      el('a', { id: 'evCsv', class: 'button', download: '', title: 'every event these filters show, as CSV' }, 'Download CSV')),
    el('p', { id: 'evNote', class: 'note', role: 'status' }),
    el('div', { id: 'evList' }),
    el('div', { class: 'pactions' }, el('button', { type: 'button', id: 'evOlder', hidden: true, onclick: loadOlder }, 'Older')),
  );
}

// The device choice lists the fleet by name; a device no longer in it stays choosable while
// it is the one chosen.
function drawDeviceChoice() {
  const select = $('#evDevice');
  redrawWhenFree(select, () => {
    const devices = [...state.devices.values()].sort((a, b) => displayName(a).localeCompare(displayName(b)));
    const options = [el('option', { value: '', text: 'every device' }),
      ...devices.map((d) => el('option', { value: d.mac, text: displayName(d) === d.mac ? d.mac : `${displayName(d)} (${d.mac})` }))];
    if (ev.mac && !state.devices.has(ev.mac)) options.push(el('option', { value: ev.mac, text: ev.mac }));
    select.replaceChildren(...options);
    select.value = ev.mac;
  });
}

// A level is shown by its colour and a shape of its own, named for screen readers.
function levelMark(level) {
  const shape = { warn: 'warn', error: 'error' }[level] || 'info';
  return icon(shape, level || 'info');
}

function draw() {
  // Without n: a download reaches as far back as the log does, not one page.
  $('#evCsv').href = `/api/events.csv?${eventQuery(ev)}`;
  $('#evNote').textContent = ev.note;
  $('#evOlder').hidden = !ev.more;
  const list = $('#evList');
  if (!ev.rows.length) {
    list.replaceChildren(el('p', { class: 'empty', text: filtered() ? 'No events match these filters.' : 'Nothing yet.' }));
    return;
  }
  const actors = ev.rows.some((e) => e.actor);
  const rows = ev.rows.map((e) => {
    const d = e.mac && state.devices.get(e.mac);
    return el('tr', { 'data-seq': e.seq },
      el('td', { class: 'mono', text: timeText(e.ts) }),
      el('td', { class: `lvl-${e.level}` }, levelMark(e.level), e.kind),
      el('td', { text: d ? displayName(d) : e.mac || '' }),
      el('td', { text: e.msg }),
      actors ? el('td', { class: 'muted', text: e.actor || '' }) : null);
  });
  list.replaceChildren(el('table', { class: 'list' },
    el('thead', {}, el('tr', {}, ['time', 'kind', 'device', 'what happened', actors ? 'by' : null].filter(Boolean).map((h) => el('th', { text: h })))),
    el('tbody', {}, rows)));
}

async function page(extra) {
  return (await api('GET', `/api/events?${eventQuery(ev, { n: PAGE, ...extra })}`)) || [];
}

// The newest page for the filters as they are now.
export async function loadEvents() {
  const root = $('#events');
  ensureTools(root);
  drawDeviceChoice();
  const token = ++ev.token;
  let list;
  try {
    list = await page({});
  } catch (e) {
    if (token !== ev.token) return;
    ev.rows = [];
    ev.more = false;
    ev.note = e.message;
    draw();
    return;
  }
  if (token !== ev.token) return;
  ev.rows = list;
  ev.more = list.length === PAGE;
  ev.note = '';
  draw();
}

// The page before the last row shown.
async function loadOlder() {
  const last = ev.rows[ev.rows.length - 1];
  if (!last) return;
  const token = ev.token;
  const btn = $('#evOlder');
  btn.disabled = true;
  let list;
  try {
    list = await page({ before: last.seq });
  } catch (e) {
    ev.note = e.message;
    list = null;
  }
  btn.disabled = false;
  if (token !== ev.token) return; // the filters changed meanwhile
  if (list) {
    ev.rows.push(...list.filter((e) => e.seq < last.seq));
    ev.more = list.length === PAGE;
  }
  draw();
}

// News from the stream: the events since the newest shown go on top, and the older pages
// the operator read stay. When more came than a page holds, the list starts again from the top.
export async function refreshEvents() {
  if (!ev.rows.length) return loadEvents();
  drawDeviceChoice();
  const token = ev.token;
  let list;
  try {
    list = await page({});
  } catch {
    return;
  }
  if (token !== ev.token) return;
  const top = ev.rows[0].seq;
  const fresh = list.filter((e) => e.seq > top);
  if (fresh.length === PAGE) {
    ev.token++;
    ev.rows = list;
    ev.more = true;
  } else {
    ev.rows = [...fresh, ...ev.rows];
  }
  redrawWhenFree('evList', draw);
}
