// The sheets that act on groups: the DMX, network, personality and move sheets of the Groups
// tab, the review before a plan is sent with its live progress, and the group actions of the
// Devices tab (add the selection to a group, the panel's group form).

import { $, el, sheet } from './dom.js';
import { ipToInt } from './format.js';
import { api, groupsOf, rowOf, state } from './state.js';
import { drawPanel, dv, loadTable, say } from './devices.js';
import {
  addrText, deviceLabel, fetchPlan, fixtureTypes, groupBody, groupById, groupNote, gv, loadGroups, moved, netChanged,
  newGroupBody, planErrors, planOf, progressLine, saveGroup, saveOf, scheduleGroups, setPersonality, splitRef, takePlan,
  unitsFor,
} from './groups.js';

const gs = { kind: null, gid: null, f: null, note: '', busy: false };

export function closeGroupSheet() {
  gs.kind = null;
  $('#groupSheet')?.remove();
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
      el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'gsWork', 'data-rig': true, disabled: gs.busy, onclick: workOutDMX }, 'Work out the addresses'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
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
      el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'gsSetNet', 'data-rig': true, onclick: setNetwork }, 'Set them'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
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
      el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'gsMove', 'data-rig': true, onclick: moveUnit }, 'Move'), el('button', { type: 'button', onclick: closeGroupSheet }, 'Close')),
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

export const rv = { gid: null, network: true, busy: false, note: '', report: null, drawnReport: null };

export function openReview(gid) {
  rv.gid = gid;
  rv.network = true;
  rv.busy = false;
  rv.note = '';
  rv.report = null;
  drawReview();
}

export function closeReview() {
  rv.gid = null;
  $('#reviewSheet')?.remove();
}

export function drawReview() {
  // A finished apply's report does not change; drawing it again (the groups redraw as the
  // fleet catches up) would only swallow a click on Done that straddles the redraw.
  if (rv.report && rv.drawnReport === rv.report && $('#reviewSheet')) return;
  rv.drawnReport = rv.report;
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
    rv.report ? null : el('button', { type: 'button', class: 'primary', id: 'reviewSend', 'data-rig': true, disabled: rv.busy || !moving.length || errors.length > 0, onclick: sendIt }, rv.busy ? 'Sending…' : 'Send it'),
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

export function onGroupProgress(d) {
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

export function addToGroup(macs) {
  ag.macs = macs;
  ag.target = state.groups[0] ? state.groups[0].id : '';
  ag.name = '';
  ag.note = '';
  drawAddToGroup();
}

export function closeAddToGroup() {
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
    el('div', { class: 'pactions' }, el('button', { type: 'button', class: 'primary', id: 'agAdd', 'data-rig': true, onclick: doAddToGroup }, 'Add'), el('button', { type: 'button', onclick: closeAddToGroup }, 'Cancel')),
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
export function openPanelGroup(mac) {
  dv.panelSub = dv.panelSub === 'group' ? null : 'group';
  dv.groupPick = { target: '', name: '', note: '' };
  drawPanel();
}

export function panelGroupForm(mac) {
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
