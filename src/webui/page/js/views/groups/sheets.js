// The sheets a group card opens: its DMX (delivery, input, start, what happens at the end of
// a universe), its network (addresses and names), the personality of each fixture type, and
// moving a row to another group. Enter in a field does what the sheet's main button does.

import { $, closeSheet, el, showSheet } from '../../dom.js';
import { loadTable } from '../../fleet.js';
import { ipToInt } from '../../format.js';
import { groupBody, groupById, loadGroups, moveRefs, saveOf, splitRef } from '../../group-data.js';
import { api, state } from '../../state.js';
import { fetchPlan, saveGroup, setPersonality, takePlan } from './actions.js';
import { deviceLabel, fixtureTypes, groupNote, gv, planErrors, unitsFor } from './model.js';

const gs = { kind: null, gid: null, f: null, note: '', busy: false };

export function closeGroupSheet() {
  gs.kind = null;
  closeSheet('groupSheet');
}

export function openGroupSheet(kind, gid, extra = {}) {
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
  const radio = (name, key, value, label) => el('label', {}, el('input', { type: 'radio', name, value, 'data-field': `${key}:${value}`, checked: f[key] === value, onchange: () => { f[key] = value; drawGroupSheet(); } }), ` ${label}`);
  let body;
  let submit = null;
  if (gs.kind === 'dmx') {
    submit = workOutDMX;
    body = [
      el('h3', { text: 'Address the DMX' }),
      el('h4', { id: 'gsDeliveryHead', text: 'Delivery' }),
      el('div', { class: 'fields', role: 'radiogroup', 'aria-labelledby': 'gsDeliveryHead' }, radio('gsDelivery', 'delivery', 'shared', 'broadcast'), radio('gsDelivery', 'delivery', 'unicast', 'unicast'), radio('gsDelivery', 'delivery', 'multicast', 'sACN multicast')),
      el('h4', { id: 'gsInputHead', text: 'Input' }),
      el('select', { id: 'gsInput', 'aria-labelledby': 'gsInputHead', onchange: (e) => { f.input = Number(e.target.value); } },
        [[0, 'leave each as it is'], [2, 'Art-Net'], [3, 'sACN'], [1, 'physical DMX']].map(([v, t]) => el('option', { value: v, selected: v === f.input, text: t }))),
      el('h4', { text: 'Start' }),
      el('div', { class: 'fields' }, el('label', {}, 'Universe ', num('gsUniverse', 'universe', { min: 0 })), el('label', {}, 'Channel ', num('gsChannel', 'channel', { min: 1, max: 512 }))),
      f.delivery === 'unicast' ? null : [el('h4', { id: 'gsBoundaryHead', text: 'At the end of a universe' }),
        el('div', { class: 'fields', role: 'radiogroup', 'aria-labelledby': 'gsBoundaryHead' }, radio('gsBoundary', 'boundary', 'bleed', 'auto span: outputs may run on into the next universe'), radio('gsBoundary', 'boundary', 'block', 'align outputs: each output kept whole in one universe'))],
      el('div', { class: 'pactions' }, el('button', { type: 'submit', class: 'primary', id: 'gsWork', 'data-rig': true, disabled: gs.busy }, 'Work out the addresses'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
    ];
  } else if (gs.kind === 'net') {
    submit = setNetwork;
    body = [
      el('h3', { text: 'Address the network' }),
      el('div', { class: 'fields' },
        el('label', {}, 'First address ', text('gsIPBase', 'ip_base')),
        el('label', {}, 'Step ', num('gsIPStep', 'ip_step', { min: 1 })),
        el('label', {}, 'Subnet ', text('gsSubnet', 'ip_subnet')),
        el('label', {}, 'Gateway ', text('gsGateway', 'ip_gateway')),
        el('label', {}, 'Name pattern ', text('gsPattern', 'id_pattern', { placeholder: 'TRUSS{n:02}' }))),
      el('p', { class: 'muted', text: '{n} becomes the position in the list. Nothing is written to the fixtures here: the plan shows what would change.' }),
      el('div', { class: 'pactions' }, el('button', { type: 'submit', class: 'primary', id: 'gsSetNet', 'data-rig': true }, 'Set them'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
    ];
  } else if (gs.kind === 'pers') {
    body = [el('h3', { text: 'Set the personality' })];
    for (const [fixture, info] of fixtureTypes(g)) {
      body.push(el('h4', { text: fixture }));
      if (!info.personalities.length) {
        body.push(el('p', { class: 'muted', text: fixture === 'Brisel' ? 'Brisel has no personalities: it is sized by its outputs.' : fixture === 'Pyrix' ? 'Pyrix has no personalities: it takes a whole universe.' : 'This type reports no personalities.' }));
        continue;
      }
      body.push(el('div', { class: 'fields', 'data-fixture': fixture }, info.personalities.map((p) => el('button', {
        type: 'button', disabled: gs.busy, 'data-act': `P${p.idx}`, onclick: async () => { gs.busy = true; drawGroupSheet(); await setPersonality(g.id, fixture, p.idx); gs.busy = false; gs.note = gv.notes.get(g.id) || ''; drawGroupSheet(); },
      }, `P${p.idx} ${p.name} — ${p.footprint} ch`))));
    }
    body.push(el('div', { class: 'pactions' }, el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')));
  } else if (gs.kind === 'move') {
    submit = moveUnit;
    const others = state.groups.filter((x) => x.id !== g.id);
    body = [
      el('h3', { text: 'Move to another group' }),
      el('div', { class: 'fields', role: 'radiogroup', 'aria-label': 'Move to' },
        others.map((x) => el('label', {}, el('input', { type: 'radio', name: 'gsTarget', checked: f.target === x.id, onchange: () => { f.target = x.id; } }), ` ${x.name}`)),
        el('label', {}, el('input', { type: 'radio', name: 'gsTarget', checked: f.target === '', onchange: () => { f.target = ''; } }), ' a new group, named ', text('gsNewName', 'name', { 'aria-label': 'Name of the new group' }))),
      el('div', { class: 'pactions' }, el('button', { type: 'submit', class: 'primary', id: 'gsMove', 'data-rig': true }, 'Move'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
    ];
  }
  body.push(el('p', { id: 'gsNote', class: 'note', role: 'status', text: gs.note }));
  showSheet('groupSheet', { close: closeGroupSheet, submit }, ...body);
}

function sheetNote(t) {
  gs.note = t;
  const n = $('#gsNote');
  if (n) n.textContent = t;
}

// Widens the group's last universe until the allocator finds room for everything: up to 64
// more universes, or 33 with outputs kept whole (a block longer than a universe never fits).
async function workOutDMX() {
  if (gs.busy) return;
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
