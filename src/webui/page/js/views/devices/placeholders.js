// "Add offline devices…": placeholders for fixtures that are not on the network yet, made
// from an online device, a catalogue profile or a device backup, so a rig can be grouped,
// addressed and patched before its hardware arrives. Binding them to hardware is the Groups
// tab's bind picker.

import { $, closeSheet, el, showSheet } from '../../dom.js';
import { loadDevices, loadTable } from '../../fleet.js';
import { displayName, ipToInt } from '../../format.js';
import { api, rowOf, state } from '../../state.js';
import { say } from './view.js';

const SOURCES = [['device', 'Copy a device'], ['catalog', 'From the catalogue'], ['import', 'Import a file']];
const NOT_A_BACKUP = 'That file has no fixture or dmx section in it — is it a device backup?';
const NOTHING_ONLINE = 'Nothing is online to copy. Use the catalogue, or import a configuration file.';
// One label (and class) for each `from` a profile may carry; anything else is shown as given.
const PROVENANCE = {
  hardware: ['captured from hardware', 'hardware'],
  'firmware source': ['read from the firmware source', 'source'],
};

// The sheet's fields and what it has read, kept while it is closed so a second batch starts
// where the first left off, and never read back from the document.
export const ph = {
  open: false,
  source: 'device',
  template: '', // MAC
  profile: '', // catalogue id
  personality: 0,
  universe: '',
  channel: '',
  dhcp: true,
  ip: '',
  mask: '255.255.255.0',
  gateway: '',
  count: '1',
  prefix: '',
  catalog: null, // GET /api/catalog, read once
  catalogNote: '',
  file: null, // {name, config, summary}
  fileNote: '',
  busy: false, // the add request is out
  checking: false, // the catalogue update is out
  note: '',
};

// Online real devices that can serve as a template, by fixture, then id.
export function templates(devices) {
  const key = (d) => `${d.fixture || ''}\u0000${d.id || displayName(d)}`;
  return devices.filter((d) => !d.planned && d.state === 'online').sort((a, b) => (key(a) < key(b) ? -1 : key(a) > key(b) ? 1 : 0));
}

// What an imported file offers: refused unless it has a fixture or a dmx section, as the
// manager would refuse it, so nothing is sent that cannot be planned.
export function importSummary(config) {
  if (!config || typeof config !== 'object' || Array.isArray(config)) return { error: NOT_A_BACKUP };
  const read = ['fixture', 'dmx'].filter((k) => Object.hasOwn(config, k));
  if (!read.length) return { error: NOT_A_BACKUP };
  const text = (v) => (typeof v === 'string' ? v : '');
  const fixture = text(config.fixture_type) || text(config.fixture_name);
  return { fixture, summary: `${fixture || 'an unnamed fixture'} · ${read.join(' + ')} read` };
}

const blank = (v) => String(v ?? '').trim() === '';
const whole = (v) => {
  const n = Number(String(v).trim());
  return Number.isInteger(n) ? n : NaN;
};

// The request the sheet's fields make, or the reason it cannot be sent.
export function plannedRequest(f) {
  const count = whole(f.count);
  if (!(count >= 1 && count <= 512)) return { error: 'How many? Between 1 and 512.' };
  const body = { source: f.source, count, prefix: String(f.prefix || '').trim(), dhcp: !!f.dhcp };
  if (f.source === 'device') {
    if (!f.template) return { error: 'Choose the device to copy.' };
    body.template = f.template;
  } else if (f.source === 'catalog') {
    if (!f.profile) return { error: 'Choose a profile from the catalogue.' };
    body.profile = f.profile;
  } else {
    if (!f.file) return { error: 'Choose a device backup file.' };
    body.config = f.file.config;
  }
  if (f.personality > 0) body.personality = f.personality;
  if (!blank(f.universe)) {
    const u = whole(f.universe);
    if (!(u >= 0 && u <= 32767)) return { error: 'A universe between 0 and 32767, or blank to keep the source\'s.' };
    body.universe = u;
  }
  if (!blank(f.channel)) {
    const c = whole(f.channel);
    if (!(c >= 1 && c <= 512)) return { error: 'A start channel between 1 and 512, or blank to keep the source\'s.' };
    body.channel = c;
  }
  if (!f.dhcp) {
    for (const [key, what, needed] of [['ip', 'address', true], ['mask', 'mask', true], ['gateway', 'gateway', false]]) {
      const v = String(f[key] || '').trim();
      if (!v && needed) return { error: `A static ${what}, or tick DHCP.` };
      if (v && ipToInt(v) === null) return { error: `"${v}" is not an IPv4 ${what}.` };
      if (v) body[key] = v;
    }
  }
  return { body };
}

function profileOf(id) {
  return (ph.catalog || []).find((p) => p.id === id) || null;
}

// The personalities the chosen source offers, and the fixture they belong to.
function sourceModes() {
  if (ph.source === 'device') {
    const d = state.devices.get(ph.template);
    const row = rowOf(ph.template);
    return { fixture: d ? d.fixture : '', modes: (row && row.layout && row.layout.personalities) || [], chosen: !!d };
  }
  if (ph.source === 'catalog') {
    const p = profileOf(ph.profile);
    return { fixture: p ? p.fixture : '', modes: (p && p.modes) || [], chosen: !!p };
  }
  return { fixture: '', modes: [], chosen: !!ph.file };
}

export function openPlanned() {
  ph.open = true;
  ph.note = '';
  drawPlanned();
  if (ph.source === 'catalog' && !ph.catalog) loadCatalog();
}

export function closePlanned() {
  ph.open = false;
  closeSheet('plannedSheet');
}

async function loadCatalog() {
  try {
    ph.catalog = (await api('GET', '/api/catalog')) || [];
  } catch (e) {
    ph.catalogNote = `Could not read the catalogue: ${e.message}`;
  }
  if (ph.open) drawPlanned();
}

function setSource(source) {
  ph.source = source;
  ph.personality = 0;
  ph.note = '';
  drawPlanned();
  if (source === 'catalog' && !ph.catalog) loadCatalog();
}

function provenance(p) {
  const [label, cls] = PROVENANCE[p.from] || [p.from ? `from ${p.from}` : 'origin not recorded', 'other'];
  return [
    el('span', { class: `chip prov ${cls}`, text: label }),
    p.fw ? el('span', { class: 'chip', text: `firmware ${p.fw}` }) : null,
    p.source === 'local' ? el('span', { class: 'chip prov local', title: 'downloaded from the maker, kept in this machine\'s data folder', text: 'updated copy' }) : null,
    p.note ? el('span', { class: 'muted', text: p.note }) : null,
  ];
}

function devicePane() {
  const list = templates([...state.devices.values()]);
  if (!list.length) return [el('p', { class: 'note', id: 'phNothingOnline', text: NOTHING_ONLINE })];
  if (ph.template && !list.some((d) => d.mac === ph.template)) ph.template = '';
  return [
    el('label', {}, 'Device ', el('select', { id: 'phTemplate', onchange: (e) => { ph.template = e.target.value; ph.personality = 0; drawPlanned(); } },
      el('option', { value: '', text: 'choose a device…' }),
      list.map((d) => el('option', { value: d.mac, selected: d.mac === ph.template, text: `${d.fixture || 'unknown'} · ${d.id || displayName(d)}` })))),
    el('p', { class: 'muted', text: 'Its DMX settings and personalities are read from it when you press Add.' }),
  ];
}

function catalogPane() {
  const parts = [];
  if (!ph.catalog) parts.push(el('p', { class: 'note', text: ph.catalogNote || 'Reading the catalogue…' }));
  else {
    parts.push(el('div', { class: 'phprofiles' }, ph.catalog.map((p) => el('label', { class: 'phprofile', 'data-profile': p.id },
      el('input', { type: 'radio', name: 'phProfile', value: p.id, checked: p.id === ph.profile, onchange: () => { ph.profile = p.id; ph.personality = 0; drawPlanned(); } }),
      el('strong', { text: p.name || p.id }), provenance(p)))));
    if (!ph.catalog.length) parts.push(el('p', { class: 'empty', text: 'The catalogue is empty.' }));
  }
  parts.push(el('div', { class: 'toolbar' },
    el('button', { type: 'button', id: 'phUpdate', 'data-rig': true, disabled: ph.checking, onclick: checkUpdates }, ph.checking ? 'Checking…' : 'Check for updates'),
    ph.catalog && ph.catalogNote ? el('span', { class: 'note', id: 'phCatalogNote', text: ph.catalogNote }) : null));
  return parts;
}

function importPane() {
  return [
    el('input', { type: 'file', id: 'phFile', accept: '.json,application/json', 'aria-label': 'Device backup file', onchange: readFile }),
    ph.fileNote ? el('p', { class: 'note bad', id: 'phFileNote', text: ph.fileNote }) : null,
    ph.file ? el('p', { id: 'phSummary' }, el('span', { text: ph.file.summary }), el('span', { class: 'muted', text: ` (${ph.file.name})` })) : null,
  ];
}

function personalityField() {
  const { fixture, modes, chosen } = sourceModes();
  if (modes.length) {
    return el('label', {}, 'Personality ', el('select', { id: 'phPersonality', onchange: (e) => { ph.personality = Number(e.target.value); } },
      el('option', { value: 0, text: 'as the source has it' }),
      modes.map((p) => el('option', { value: p.idx, selected: p.idx === ph.personality, text: `P${p.idx} ${p.name} — ${p.footprint} ch` }))));
  }
  if (!chosen) return null;
  if (ph.source === 'import') return el('p', { class: 'muted', text: 'A backup lists no personalities: the one in the file is kept.' });
  return el('p', { class: 'muted', id: 'phNoPersonality', text: `${fixture || 'This fixture'} has no personality to choose.` });
}

function shapePane() {
  const field = (id, key, attrs = {}) => el('input', { id, value: ph[key], oninput: (e) => { ph[key] = e.target.value; }, ...attrs });
  return [
    el('h4', { text: 'Shape' }),
    el('div', { class: 'fields' },
      personalityField(),
      el('label', {}, 'Universe ', field('phUniverse', 'universe', { type: 'number', min: 0, max: 32767, placeholder: 'as the source' })),
      el('label', {}, 'Start channel ', field('phChannel', 'channel', { type: 'number', min: 1, max: 512, placeholder: 'as the source' })),
      el('label', {}, el('input', { type: 'checkbox', id: 'phDHCP', checked: ph.dhcp, onchange: (e) => { ph.dhcp = e.target.checked; drawPlanned(); } }), ' DHCP'),
      ph.dhcp ? null : [
        el('label', { title: 'the first of a run: each placeholder takes the next address' }, 'Address ', field('phIP', 'ip', { type: 'text', placeholder: '10.0.5.21' })),
        el('label', {}, 'Mask ', field('phMask', 'mask', { type: 'text' })),
        el('label', {}, 'Gateway ', field('phGateway', 'gateway', { type: 'text' })),
        el('p', { class: 'muted', id: 'phRun', text: 'With several placeholders this is the first address of a run, one per device.' }),
      ]),
  ];
}

export function drawPlanned() {
  if (!ph.open) return;
  const pane = ph.source === 'device' ? devicePane() : ph.source === 'catalog' ? catalogPane() : importPane();
  const body = [
    el('div', { class: 'phead' }, el('h3', { text: 'Add offline devices' })),
    el('p', { class: 'muted', text: 'Placeholders stand in for fixtures that are not on the network yet: group, address and patch them now, and bind the hardware to them when it arrives.' }),
    el('div', { class: 'phsources', role: 'radiogroup', 'aria-label': 'Made from' }, SOURCES.map(([v, label]) => el('label', { class: ph.source === v ? 'on' : '' },
      el('input', { type: 'radio', name: 'phSource', value: v, checked: ph.source === v, onchange: () => setSource(v) }), ` ${label}`))),
    el('div', { class: 'phpane' }, pane),
    shapePane(),
    el('h4', { text: 'How many' }),
    el('div', { class: 'fields' },
      el('label', {}, 'how many ', el('input', { id: 'phCount', type: 'number', min: 1, max: 512, value: ph.count, oninput: (e) => { ph.count = e.target.value; } })),
      el('label', {}, 'name them ', el('input', { id: 'phPrefix', type: 'text', placeholder: 'PLAN', value: ph.prefix, oninput: (e) => { ph.prefix = e.target.value; } })),
      el('p', { class: 'muted', text: 'They are numbered after the name: PLAN01, PLAN02 …' })),
    el('div', { class: 'pactions' },
      el('button', { type: 'submit', class: 'primary', id: 'phAdd', 'data-rig': true, disabled: ph.busy }, ph.busy ? 'Adding…' : 'Add'),
      el('button', { type: 'button', onclick: closePlanned }, 'Cancel')),
    el('p', { class: 'note', id: 'phNote', role: 'status', text: ph.note }),
  ];
  showSheet('plannedSheet', { close: closePlanned, submit: addPlanned }, ...body);
}

function note(text) {
  ph.note = text;
  const n = $('#phNote');
  if (n) n.textContent = text;
}

async function readFile(e) {
  const input = e.target;
  const file = input.files && input.files[0];
  // Cleared at once, so choosing the same file again reads it again.
  input.value = '';
  if (!file) return;
  ph.file = null;
  let config;
  try {
    config = JSON.parse(await file.text());
  } catch {
    ph.fileNote = 'That file is not readable JSON.';
    drawPlanned();
    return;
  }
  const r = importSummary(config);
  ph.fileNote = r.error || '';
  if (!r.error) ph.file = { name: file.name, config, summary: r.summary };
  drawPlanned();
}

async function checkUpdates() {
  if (ph.checking) return;
  ph.checking = true;
  ph.catalogNote = '';
  drawPlanned();
  try {
    const r = await api('POST', '/api/catalog/update');
    // Skipped entries are news too: "up to date" only when the maker's whole list was taken.
    const skipped = r.skipped
      ? ` ${r.skipped} skipped: ${(r.skipped_why || []).join('; ') || 'no reason given'}.`
      : '';
    if (r.updated) ph.catalogNote = `${r.updated} profile(s) updated from the maker.${skipped}`;
    else if (r.skipped) ph.catalogNote = `Nothing updated.${skipped}`;
    else ph.catalogNote = 'Nothing new: the catalogue is up to date.';
    ph.catalog = null;
    await loadCatalog();
  } catch (e) {
    ph.catalogNote = `Could not check: ${e.message}`;
  } finally {
    ph.checking = false;
    drawPlanned();
  }
}

async function addPlanned() {
  if (ph.busy) return;
  const r = plannedRequest(ph);
  if (r.error) return note(r.error);
  ph.busy = true;
  ph.note = '';
  drawPlanned();
  let added;
  try {
    added = ((await api('POST', '/api/devices/planned', r.body)) || {}).added || [];
  } catch (e) {
    ph.busy = false;
    drawPlanned();
    return note(e.message);
  }
  ph.busy = false;
  closePlanned();
  // Placeholders are never discovered: the fleet and the patch table are read again.
  await Promise.all([loadDevices(), loadTable(true)]);
  const names = added.map((mac) => displayName(state.devices.get(mac) || { mac }));
  say(`Added ${added.length} placeholder(s)${names.length ? `: ${names.slice(0, 8).join(', ')}${names.length > 8 ? ' …' : ''}` : ''}.`);
}
