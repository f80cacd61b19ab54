// The Groups tab: ordered groups of fixtures, saved as they are edited, with their plans.

import { $, el } from './dom.js';
import { displayName, reachable, statusChip } from './format.js';
import { api, rowOf, state } from './state.js';
import { identifyOne, liveBlocks, loadTable, openEdit, scheduleDevices } from './devices.js';
import { drawReview, openGroupSheet, openReview } from './group-sheets.js';
import { canBind, openBind } from './bind.js';

// What the operator is doing on the Groups tab; redraws read it, never the document.
export const gv = {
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

export const splitRef = (ref) => {
  const i = String(ref).lastIndexOf('/');
  return i < 0 ? [String(ref), ''] : [ref.slice(0, i), ref.slice(i + 1)];
};
export const addrText = (a) => (a ? `U${a.universe}/${a.channel}` : '');
const sameAddr = (a, b) => !!a && !!b && a.universe === b.universe && a.channel === b.channel;
export const moved = (c) => !sameAddr(c.from, c.to);
export const groupById = (id) => state.groups.find((g) => g.id === id) || null;
export const saveOf = (id) => {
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

export function deviceLabel(mac) {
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

export function unitsFor(group) {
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
export function groupBody(g) {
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

export async function saveGroup(id, explicit) {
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

export function groupNote(id, text) {
  gv.notes.set(id, text);
  scheduleGroups();
}

// The groups from the server; a group with edits not yet saved keeps the local copy.
export async function loadGroups() {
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

export function scheduleGroups() {
  if (gv.drawQueued || !state.loaded.has('patching')) return;
  gv.drawQueued = true;
  requestAnimationFrame(() => {
    gv.drawQueued = false;
    drawGroups();
  });
}

// The card is redrawn whole; the field being typed in keeps its focus and caret.
export function drawGroups() {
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

export function planOf(id) {
  const p = state.plans.get(id);
  return p && p.plan ? p : null;
}

export function planErrors(plan) {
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
    type: 'button', class: `gsave${s.status === 'failed' ? ' danger' : ''}`, 'data-act': 'save', 'data-rig': true, disabled: s.status === 'clean' || s.status === 'saving',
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
  const head = el('div', { class: 'ghead', 'data-rig': true },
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

export function progressLine(prog) {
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
export function fixtureTypes(g) {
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

export async function setPersonality(id, fixture, idx) {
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
  const btn = (label, fn, attrs = {}) => el('button', { type: 'button', class: 'icon', 'data-rig': true, onclick: fn, ...attrs }, label);
  const start = first ? (changes.get(first.ref)?.to || first) : null;
  const mapping = first
    ? el('span', { class: 'umap mono' }, `${addrText(start)} · ${total} ch `,
      universes.slice(0, 4).map((x) => el('span', { class: 'ubar', title: `U${x}`, text: `U${x}` })),
      universes.length > 4 ? el('span', { class: 'muted', text: `… to U${universes[universes.length - 1]}` }) : null)
    : el('span', { class: 'muted', text: u.gone ? 'gone — this block no longer exists on the device' : 'no blocks read yet' });
  const grip = el('button', {
    type: 'button', class: 'grip', 'data-rig': true, id: `grip-${g.id}-${u.key}`, 'data-grip': u.key, title: 'Drag to reorder, or use the arrow keys', 'aria-label': `Move ${deviceLabel(u.mac)}`,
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
    canBind(d) ? btn('Bind…', () => openBind(g.id, u.mac), { 'data-act': 'bind', title: 'Hand this place to a fixture that is online' }) : null,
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
      ? el('button', { type: 'button', class: 'chip pin', 'data-rig': true, title: `pinned at ${addrText(m.pin)}`, onclick: () => unpin(g, m) }, 'pinned')
      : b.disabled ? null : el('button', { type: 'button', class: 'icon', 'data-act': 'pin', 'data-rig': true, onclick: () => pinAt(g, m, f) }, 'Pin'));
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
      el('button', { type: 'button', class: 'primary', 'data-act': 'addSelected', 'data-rig': true, onclick: () => addSelected(g) }, 'Add selected'),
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
export function newGroupBody(name, refs = []) {
  return {
    name, start: { universe: 0, channel: 1 }, first_universe: 0, last_universe: 3, boundary: 'block', align: 0, budget: 512,
    members: refs.map((ref) => ({ ref })),
  };
}

export async function newGroup() {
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

export async function fetchPlan(id, refresh = true) {
  const s = saveOf(id);
  if (s.status === 'dirty' || s.status === 'failed') await saveGroup(id, true);
  try {
    const body = await api('GET', `/api/groups/${encodeURIComponent(id)}/plan${refresh ? '?refresh=1' : ''}`);
    takePlan(id, body);
  } catch (e) {
    groupNote(id, `Plan: ${e.message}`);
  }
}

export function takePlan(id, body) {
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
        el('button', { type: 'button', class: 'icon', 'data-act': 'adopt', 'data-rig': true, onclick: () => adopt(g.id, [c.ref]) }, 'Adopt'))),
      drift.length > 1 ? el('button', { type: 'button', 'data-act': 'adoptAll', 'data-rig': true, onclick: () => adopt(g.id, drift.map((c) => c.ref)) }, 'Adopt all') : null));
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

export function netChanged(n) {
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
