// The Groups tab: one card per group, saved as it is edited. A card's rows are its devices in
// address order (dragged, or moved by keyboard from their grip), each with its blocks, their
// addresses and pins; under them "Add fixtures…" and the plan.
//
// A card is drawn whole; the focus stays on the element it was on (found again by its id or
// keys), with the caret where it was in a text field.

import { $, el, keepFocus, sheetOpen } from '../../dom.js';
import { liveBlocks, reachable, statusChip } from '../../format.js';
import { saveOf, splitRef } from '../../group-data.js';
import { icon } from '../../icons.js';
import { identify, openEdit } from '../../nav.js';
import { rowOf, state } from '../../state.js';
import { deleteGroup, fetchPlan, markDirty, pinAt, saveGroup, setMembers, setPersonality, unpin, writeBlock } from './actions.js';
import { canBind, openBind } from './bind.js';
import { addrText, blockChoices, deviceLabel, fixtureTypes, gv, membersFromUnits, moved, planErrors, planOf, reconOf, reorderUnits, storeJoined, summaryOf, unitsFor } from './model.js';
import { planPanel } from './plan.js';
import { drawReview, openReview, progressLine } from './review.js';
import { openGroupSheet } from './sheets.js';

export function drawGroups() {
  const root = $('#groups');
  if (!root) return;
  keepFocus(() => {
    if (!state.groups.length) {
      root.replaceChildren(el('p', { class: 'empty', text: 'No groups yet. A group is an ordered list of fixtures that Corvane addresses in that order: press New group, or pick devices on the Devices tab and add them.' }));
    } else {
      root.replaceChildren(...state.groups.map(groupCard));
    }
  });
  if (sheetOpen('reviewSheet')) drawReview();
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
  const helpOpen = gv.help.has(g.id);
  const head = el('div', { class: 'ghead', 'data-rig': true },
    name,
    btn('DMX…', () => openGroupSheet('dmx', g.id), { 'data-act': 'dmx' }),
    btn('Network…', () => openGroupSheet('net', g.id), { 'data-act': 'net' }),
    btn('Personality…', () => openGroupSheet('pers', g.id), { 'data-act': 'pers' }),
    btn('?', () => { if (gv.help.has(g.id)) gv.help.delete(g.id); else gv.help.add(g.id); drawGroups(); },
      { title: 'What these words mean', 'aria-label': 'What these words mean', 'aria-expanded': String(helpOpen), 'data-act': 'help' }),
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
  if (helpOpen) parts.push(helpPanel());
  if (gv.notes.get(g.id)) parts.push(el('p', { class: 'note gnote', role: 'status', text: gv.notes.get(g.id) }));
  const prog = gv.progress.get(g.id);
  if (prog) parts.push(progressLine(prog));
  parts.push(personalityControls(g));
  const list = el('div', { class: 'units' }, units.map((u, i) => unitRow(g, u, i, units, plan)));
  if (!units.length) list.append(el('p', { class: 'empty', text: 'No fixtures in this group yet.' }));
  parts.push(list);
  parts.push(gv.add && gv.add.gid === g.id ? addPanel(g) : btn('Add fixtures…', () => { gv.add = { gid: g.id, filter: '', checked: new Set() }; drawGroups(); }, { 'data-act': 'add' }));
  if (p) parts.push(planPanel(g, p));
  return el('div', { class: 'gcard', 'data-group': g.id, role: 'region', 'aria-label': `Group ${g.name || ''}`.trim() }, ...parts);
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

function personalityControls(g) {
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
  const label = deviceLabel(u.mac);
  const btn = (text, fn, attrs = {}) => el('button', { type: 'button', class: 'icon', 'data-rig': true, onclick: fn, ...attrs }, text);
  const start = first ? (changes.get(first.ref)?.to || first) : null;
  const mapping = first
    ? el('span', { class: 'umap mono' }, `${addrText(start)} · ${total} ch `,
      universes.slice(0, 4).map((x) => el('span', { class: 'ubar', title: `U${x}`, text: `U${x}` })),
      universes.length > 4 ? el('span', { class: 'muted', text: `… to U${universes[universes.length - 1]}` }) : null)
    : el('span', { class: 'muted', text: u.gone ? 'gone — this block no longer exists on the device' : 'no blocks read yet' });
  const grip = el('button', {
    type: 'button', class: 'grip', 'data-rig': true, id: `grip-${g.id}-${u.key}`, 'data-grip': u.key, title: 'Drag to reorder, or use the arrow keys', 'aria-label': `Move ${label}`,
    onkeydown: (e) => {
      if (e.key !== 'ArrowUp' && e.key !== 'ArrowDown') return;
      e.preventDefault();
      const j = index + (e.key === 'ArrowUp' ? -1 : 1);
      if (j < 0 || j >= units.length) return;
      setMembers(g, membersFromUnits(reorderUnits(units, u.key, units[j].key, e.key === 'ArrowDown')));
      drawGroups();
    },
  }, icon('grip'));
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
    el('span', { class: 'fixture' }, icon('fixture')),
    el('strong', { class: 'ulabel', text: label }),
    el('span', { class: `status ${chip.cls}`, title: chip.tip || null, text: chip.text }),
    el('span', { class: 'muted', text: [rowOf(u.mac)?.fixture || d?.fixture || '', u.part].filter(Boolean).join(' · ') }),
    mapping,
    pins ? el('span', { class: 'chip pin', text: pins === u.members.length && pins === 1 ? 'pinned' : `${pins} pinned` }) : null,
    el('select', {
      class: 'udelivery', 'aria-label': `Delivery to ${label}`, 'data-act': 'delivery',
      onchange: (e) => {
        const v = e.target.value;
        if (v === 'mixed') return;
        for (const m of u.members) m.delivery = v === 'shared' ? undefined : v;
        markDirty(g.id);
      },
    }, [delivery === 'mixed' ? ['mixed', 'mixed'] : null, ['shared', 'broadcast'], ['unicast', 'unicast'], ['multicast', 'sACN']]
      .filter(Boolean).map(([v, t]) => el('option', { value: v, selected: v === delivery, text: t }))),
    el('span', { class: 'spacer' }),
    btn(expanded ? 'Fold' : 'Blocks', () => { if (expanded) gv.expanded.delete(u.key); else gv.expanded.add(u.key); drawGroups(); }, { 'data-act': 'expand', 'aria-expanded': String(expanded) }),
    u.splittable ? btn(gv.joined.has(u.mac) ? 'Split' : 'Join', () => { if (gv.joined.has(u.mac)) gv.joined.delete(u.mac); else gv.joined.add(u.mac); storeJoined(); drawGroups(); }, { 'data-act': 'join' }) : null,
    btn('Move', () => openGroupSheet('move', g.id, { unit: u.key }), { 'data-act': 'move' }),
    d ? btn('Edit', () => openEdit(u.mac), { 'data-act': 'edit' }) : null,
    canBind(d) ? btn('Bind…', () => openBind(g.id, u.mac), { 'data-act': 'bind', title: 'Hand this place to a fixture that is online' }) : null,
    d && !placeholder && reachable(d) ? btn('Identify', () => identify(u.mac), { 'data-act': 'identify' }) : null,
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
  const what = `${deviceLabel(u.mac)} ${b.blockLabel}`;
  const num = (key, attrs) => el('input', {
    type: 'number', id: `addr-${g.id}-${m.ref}-${key}`, class: `addr${proposed ? ' proposal' : ''}`, value: f[key], title: tip, 'data-field': key,
    'aria-label': `${what}: ${key}${proposed ? ', as the plan proposes' : ''}`, ...attrs,
    onchange: (e) => { f[key] = Number(e.target.value); writeBlock(g, u, i, m.ref, f); },
  });
  return el('div', { class: 'bline', 'data-ref': m.ref, 'data-state': c ? c.state : '' },
    el('span', { class: 'blabel', text: b.blockLabel }),
    b.disabled ? el('span', { class: 'muted', text: 'off' }) : el('span', { class: 'mono' }, 'U', num('universe', { min: 0 }), '/', num('channel', { min: 1, max: 512 })),
    el('span', { class: 'muted', text: b.disabled ? '' : `${b.size} ch, to ${shown.channel + b.size - 1}` }),
    i === 0 ? el('span', { class: 'muted', text: 'start · the rest follow' }) : null,
    c ? el('span', { class: `chip recon ${c.state}`, text: c.state }) : null,
    m.pin
      ? el('button', { type: 'button', class: 'chip pin', 'data-rig': true, 'data-act': 'unpin', title: `pinned at ${addrText(m.pin)}`, onclick: () => unpin(g, m) }, 'pinned')
      : b.disabled ? null : el('button', { type: 'button', class: 'icon', 'data-act': 'pin', 'data-rig': true, 'aria-label': `Pin ${what}`, onclick: () => pinAt(g, m, f) }, 'Pin'));
}

function addPanel(g) {
  const a = gv.add;
  const inGroup = new Set((g.members || []).map((m) => splitRef(m.ref)[0]));
  const f = a.filter.trim().toLowerCase();
  const rows = state.table.filter((r) => r.layout && r.layout.blocks && r.layout.blocks.length && !inGroup.has(r.mac));
  const shown = rows.filter((r) => !f || `${r.label} ${r.fixture}`.toLowerCase().includes(f));
  const search = el('input', { id: `gaddFilter-${g.id}`, type: 'search', placeholder: 'name or fixture', 'aria-label': 'Find fixtures to add', value: a.filter, oninput: (e) => { a.filter = e.target.value; drawGroups(); } });
  return el('div', { class: 'gadd' },
    el('div', { class: 'toolbar' }, search,
      el('button', { type: 'button', 'data-act': 'allShown', onclick: () => { const all = shown.every((r) => a.checked.has(r.mac)); for (const r of shown) if (all) a.checked.delete(r.mac); else a.checked.add(r.mac); drawGroups(); } }, 'All shown'),
      el('button', { type: 'button', class: 'primary', 'data-act': 'addSelected', 'data-rig': true, onclick: () => addSelected(g) }, 'Add selected'),
      el('button', { type: 'button', 'data-act': 'cancelAdd', onclick: () => { gv.add = null; drawGroups(); } }, 'Cancel')),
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
