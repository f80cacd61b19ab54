// What the Groups tab holds and works out: the operator's record of the tab (redraws read it,
// never the document), a group's rows and summary, its plan's verdicts, and the redraw that
// every change of it asks for. Plain functions, but for the draw the tab registers at start.

import { displayName } from '../../format.js';
import { splitRef } from '../../group-data.js';
import { rowOf, state } from '../../state.js';

export const gv = {
  expanded: new Set(), // unit keys whose blocks are shown
  joined: new Set(readJoined()), // Hovane MACs the operator keeps as one row
  drag: null, // {gid, key} of the unit being dragged
  add: null, // {gid, filter, checked: Set of MACs} while "Add fixtures…" is open
  help: new Set(), // group ids whose help panel is open
  notes: new Map(), // group id -> inline note
  progress: new Map(), // group id -> {stage, done, total, lines}
  drawQueued: false,
};

function readJoined() {
  try {
    return JSON.parse(localStorage.getItem('corvane.joined') || '[]');
  } catch {
    return [];
  }
}

export function storeJoined() {
  localStorage.setItem('corvane.joined', JSON.stringify([...gv.joined]));
}

// The tab's draw, registered when the page starts; changes ask for it once per frame, and
// only once the tab has been shown.
let draw = () => {};
export function drawWith(fn) {
  draw = fn;
}

export function redrawGroups() {
  draw();
}

export function scheduleGroups() {
  if (gv.drawQueued || !state.loaded.has('patching')) return;
  gv.drawQueued = true;
  requestAnimationFrame(() => {
    gv.drawQueued = false;
    draw();
  });
}

export function groupNote(id, text) {
  gv.notes.set(id, text);
  scheduleGroups();
}

export const addrText = (a) => (a ? `U${a.universe}/${a.channel}` : '');
const sameAddr = (a, b) => !!a && !!b && a.universe === b.universe && a.channel === b.channel;
export const moved = (c) => !sameAddr(c.from, c.to);

// Every block of every row with a layout (a cached one counts), keyed by reference.
export function blockChoices() {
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

export function membersFromUnits(units) {
  return units.flatMap((u) => u.members);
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

export function netChanged(n) {
  return (n.to_id && n.to_id !== n.from_id) || (n.to_ip && n.to_ip !== n.from_ip);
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
