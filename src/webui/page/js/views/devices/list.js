// The Devices tab's list: the fleet filtered, sorted and grouped, following the stream row by
// row, its toolbar and bulk actions, and the fleet's counts (the toolbar's and the header's).
//
// A row is focusable: Enter or Space does what a click does (opens the panel, or in select
// mode selects). Redraws keep the focus on the element it was on, found again by its keys.

import { $, bucketed, bucketHead, el, keepFocus, redrawRow, redrawWhenFree } from '../../dom.js';
import { displayName, inputText, ipToInt, liveBlocks, patchText, personalityText, reachable, statusChip } from '../../format.js';
import { icon } from '../../icons.js';
import { groupsOf, rowOf, state } from '../../state.js';
import { bulkIdentify, forgetDevices, identifyOne } from './actions.js';
import { addToGroup } from './add-group.js';
import { openEdit } from './edit.js';
import { openPanel } from './panel.js';
import { openPlanned } from './placeholders.js';
import { dv, linkMark } from './view.js';

const STATE_ORDER = { online: 0, stale: 1, offline: 2, never_seen: 3, planned: 4 };
const SORT_KEYS = [
  ['name', 'name'], ['fixture', 'fixture'], ['ip', 'address'], ['mode', 'link'], ['patch', 'patch'],
  ['input', 'input'], ['personality', 'personality'], ['state', 'state'],
];
const GROUP_BYS = [['', 'nothing'], ['fixture', 'fixture'], ['state', 'state'], ['group', 'group']];

function patchKey(layout) {
  const blocks = liveBlocks(layout);
  if (!blocks.length) return Infinity;
  return Math.min(...blocks.map((b) => b.universe * 512 + b.channel));
}

function deviceState(d) {
  return d.planned ? 'planned' : d.state;
}

// The shown list: filtered, then sorted; ties by name.
export function visibleDevices(devices, filter, sort, rowFor = () => null) {
  const f = filter.trim().toLowerCase();
  const list = devices.filter((d) => {
    if (!f) return true;
    const hay = [d.name, d.id, d.fixture, d.last_ip, d.mac, d.fw, d.last_mode].filter(Boolean).join(' ').toLowerCase();
    return hay.includes(f);
  });
  const name = (d) => displayName(d).toLowerCase();
  const key = (d) => {
    const row = rowFor(d.mac);
    switch (sort.key) {
      case 'fixture': return (d.fixture || '').toLowerCase();
      case 'ip': { const n = ipToInt(d.last_ip); return n === null ? Infinity : n; }
      case 'mode': return (d.last_mode || '').toLowerCase();
      case 'patch': return patchKey(row && row.layout);
      case 'input': return inputText(row && row.layout && row.layout.input);
      case 'personality': return personalityText(row && row.layout);
      case 'state': return STATE_ORDER[deviceState(d)] ?? 9;
      default: return name(d);
    }
  };
  const cmp = (a, b) => (a < b ? -1 : a > b ? 1 : 0);
  return list
    .map((d) => ({ d, k: key(d), n: name(d) }))
    .sort((a, b) => {
      if (sort.key === 'patch' && a.k !== b.k) {
        if (a.k === Infinity) return 1; // without a layout: last, whatever the direction
        if (b.k === Infinity) return -1;
      }
      return sort.dir * cmp(a.k, b.k) || cmp(a.n, b.n);
    })
    .map((x) => x.d);
}

function bucketOf(d) {
  switch (dv.groupBy) {
    case 'fixture': return d.fixture || 'unknown';
    case 'state': return deviceState(d);
    case 'group': {
      const names = groupsOf(d.mac).map((g) => g.name);
      return names.length ? names.join(', ') : 'no group';
    }
    default: return '';
  }
}

function bucketOrder(a, b) {
  if (dv.groupBy === 'state') return (STATE_ORDER[a] ?? 9) - (STATE_ORDER[b] ?? 9);
  if (a === 'no group') return 1;
  if (b === 'no group') return -1;
  return a < b ? -1 : a > b ? 1 : 0;
}

// Redraws are batched to one per frame: a wave of replies costs one draw.
export function scheduleDevices() {
  if (dv.drawQueued) return;
  dv.drawQueued = true;
  requestAnimationFrame(() => {
    dv.drawQueued = false;
    redrawWhenFree('dvList', drawDevices);
  });
}

function editTip(d) {
  if (d.planned) return 'Edit DMX & network — kept for this placeholder until hardware takes its place';
  if (d.state === 'online') return 'Edit DMX & network — written to the fixture now';
  return 'Edit DMX & network — kept in Corvane until the fixture answers again';
}

function deviceRow(d) {
  const chip = statusChip(d);
  const row = rowOf(d.mac);
  const live = reachable(d);
  const selected = dv.selection.has(d.mac);
  const nameEl = live && d.mdns
    ? el('a', { href: `http://${d.mdns}/`, target: '_blank', rel: 'noopener', 'data-act': 'name', text: displayName(d), onclick: (e) => e.stopPropagation() })
    : el('span', { text: displayName(d) });
  const patch = row && row.layout ? patchText(row.layout) : '';
  const line1 = el('div', { class: 'l1' },
    dv.selectMode
      ? el('input', { type: 'checkbox', class: 'sel', 'data-act': 'select', 'aria-label': `Select ${displayName(d)}`, checked: selected, onclick: (e) => { e.stopPropagation(); toggleSelect(d.mac); } })
      : selected ? icon('checked', 'selected') : null,
    el('strong', { class: 'dname' }, nameEl),
    d.id && d.id !== displayName(d) ? el('span', { class: 'muted mono', text: d.id }) : null,
    el('span', { class: 'fixture' }, icon('fixture'), ` ${d.fixture || 'unknown'}`),
    linkMark(d),
    el('span', { class: `status ${chip.cls}`, title: chip.tip || null, text: chip.text }),
  );
  const line2 = el('div', { class: 'l2' },
    live && d.last_ip
      ? el('a', { class: 'mono', href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', 'data-act': 'address', text: d.last_ip, onclick: (e) => e.stopPropagation() })
      : el('span', { class: 'mono', text: d.last_ip || '-' }),
    patch
      ? el('span', { class: `patch${row.stale ? ' stale' : ''}`, title: row.stale ? 'last known — this device is not answering' : null },
        patch, row.stale ? icon('clock', 'last known') : null)
      : null,
    row && row.layout && row.layout.input ? el('span', { class: 'input', text: inputText(row.layout.input) }) : null,
    row && row.layout ? el('span', { class: 'pers', text: personalityText(row.layout) }) : null,
  );
  const stop = (fn) => (e) => { e.stopPropagation(); fn(); };
  const actions = el('div', { class: 'actions' },
    live ? el('button', { type: 'button', class: 'icon', title: 'Identify', 'data-act': 'identify', 'data-rig': true, onclick: stop(() => identifyOne(d.mac)) }, 'Identify') : null,
    el('button', { type: 'button', class: 'icon', title: editTip(d), 'data-act': 'edit', 'data-rig': true, onclick: stop(() => openEdit(d.mac)) }, 'Edit'),
    live && d.last_ip ? el('a', { class: 'button icon', href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', title: 'Open its own page', 'data-act': 'open', onclick: (e) => e.stopPropagation() }, 'Open') : null,
    el('button', { type: 'button', class: 'icon', title: 'Forget', 'data-act': 'forget', 'data-rig': true, onclick: stop(() => forgetDevices([d.mac])) }, 'Forget'),
  );
  const act = () => (dv.selectMode ? toggleSelect(d.mac) : openPanel(d.mac));
  return el('div', {
    class: `drow${selected ? ' selected' : ''}${dv.panel === d.mac ? ' open' : ''}`, 'data-mac': d.mac, 'data-state': deviceState(d),
    tabindex: '0', role: 'group', 'aria-describedby': 'dvHint',
    'aria-label': `${displayName(d)}, ${d.fixture || 'unknown'}, ${chip.text}${selected ? ', selected' : ''}`,
    onclick: act,
    onkeydown: (e) => {
      if (e.target !== e.currentTarget || (e.key !== 'Enter' && e.key !== ' ')) return;
      e.preventDefault();
      act();
    },
  }, el('div', { class: 'dmain' }, line1, line2), actions);
}

function toggleSelect(mac) {
  if (dv.selection.has(mac)) dv.selection.delete(mac);
  else dv.selection.add(mac);
  drawDevices();
}

function sortIsDefault() {
  return dv.sort.key === 'name' && dv.sort.dir === 1 && dv.groupBy === 'group';
}

// The toolbar is built once, so the search box keeps its focus and caret across redraws.
function ensureToolbar(root) {
  if ($('#dvTools', root)) return;
  const search = el('input', { id: 'dvFilter', type: 'search', placeholder: 'name, fixture, address, MAC', 'aria-label': 'Find devices', value: dv.filter });
  search.addEventListener('input', () => {
    dv.filter = search.value;
    drawDevices();
  });
  root.replaceChildren(
    el('div', { id: 'dvTools', class: 'toolbar' },
      search,
      el('button', { id: 'dvSortBtn', type: 'button', 'aria-controls': 'dvSortPop', 'aria-expanded': 'false', onclick: () => { dv.sortOpen = !dv.sortOpen; drawDevices(); } }, 'Sort & group'),
      el('button', { id: 'dvSelectBtn', type: 'button', 'aria-pressed': 'false', onclick: () => { dv.selectMode = !dv.selectMode; drawDevices(); } }, 'Select'),
      el('span', { id: 'dvAllBox' }),
      el('span', { id: 'dvCount', class: 'muted' }),
      el('button', { id: 'dvAddOffline', type: 'button', 'data-rig': true, onclick: openPlanned }, 'Add offline devices…'),
      el('span', { class: 'spacer' }),
      el('span', { id: 'dvBulk', class: 'bulk' })),
    el('div', { id: 'dvSortPop', class: 'sortpop', hidden: true }),
    el('p', { id: 'dvNote', class: 'note', role: 'status' }),
    el('p', { id: 'dvHint', class: 'sr-only', text: 'Enter on a device opens its panel; Escape closes it.' }),
    el('div', { id: 'dvList' }),
  );
}

function drawSortPop() {
  const pop = $('#dvSortPop');
  pop.hidden = !dv.sortOpen;
  if (!dv.sortOpen) return;
  const opt = (label, on, fn, attrs = {}) => el('button', { type: 'button', class: on ? 'on' : '', 'aria-pressed': String(on), onclick: fn, ...attrs }, label);
  pop.replaceChildren(...[
    el('div', { role: 'group', 'aria-label': 'Sort by' }, el('span', { class: 'muted', text: 'Sort by ' }),
      SORT_KEYS.map(([k, label]) => opt(label, dv.sort.key === k, () => { dv.sort.key = k; drawDevices(); }, { 'data-sort': k }))),
    el('div', { role: 'group', 'aria-label': 'Order' }, opt('ascending', dv.sort.dir === 1, () => { dv.sort.dir = 1; drawDevices(); }, { 'data-dir': 'asc' }),
      opt('descending', dv.sort.dir === -1, () => { dv.sort.dir = -1; drawDevices(); }, { 'data-dir': 'desc' })),
    el('div', { role: 'group', 'aria-label': 'Group by' }, el('span', { class: 'muted', text: 'Group by ' }),
      GROUP_BYS.map(([k, label]) => opt(label, dv.groupBy === k, () => { dv.groupBy = k; drawDevices(); }, { 'data-group': k || 'none' }))),
    sortIsDefault() ? null : el('div', {}, opt('Reset', false, () => { dv.sort = { key: 'name', dir: 1 }; dv.groupBy = 'group'; drawDevices(); }, { 'data-act': 'reset' })),
  ].filter(Boolean));
}

// Escape: the sort pop closes, and the focus, when it was in there, goes back to its button.
export function closeSortPop() {
  if (!dv.sortOpen) return;
  const inside = $('#dvSortPop').contains(document.activeElement);
  dv.sortOpen = false;
  drawDevices();
  if (inside) $('#dvSortBtn').focus();
}

// "6 / 7 online" in the header, written only when it changes: it is a polite live region,
// and a wave that changes nothing says nothing.
export function drawCount() {
  let online = 0;
  for (const d of state.devices.values()) if (d.state === 'online') online++;
  const text = `${online} / ${state.devices.size} online`;
  const count = $('#count');
  if (count.textContent !== text) count.textContent = text;
}

export function drawDevices() {
  const t0 = performance.now();
  keepFocus(drawDevicesNow);
  performance.measure('devices.draw', { start: t0, detail: state.devices.size });
}

function drawDevicesNow() {
  drawCount();
  const root = $('#devices');
  ensureToolbar(root);
  const all = [...state.devices.values()];
  const shown = visibleDevices(all, dv.filter, dv.sort, rowOf);
  const shownMacs = new Set(shown.map((d) => d.mac));
  for (const mac of [...dv.selection]) if (!shownMacs.has(mac)) dv.selection.delete(mac);

  const sortBtn = $('#dvSortBtn');
  sortBtn.classList.toggle('on', !sortIsDefault());
  sortBtn.setAttribute('aria-expanded', String(dv.sortOpen));
  const selectBtn = $('#dvSelectBtn');
  selectBtn.classList.toggle('on', dv.selectMode);
  selectBtn.setAttribute('aria-pressed', String(dv.selectMode));
  const allBox = $('#dvAllBox');
  allBox.replaceChildren(dv.selectMode
    ? el('label', {}, el('input', {
      type: 'checkbox', id: 'dvAll', checked: shown.length > 0 && dv.selection.size === shown.length,
      onchange: (e) => { if (e.target.checked) for (const d of shown) dv.selection.add(d.mac); else dv.selection.clear(); drawDevices(); },
    }), ' all')
    : '');
  $('#dvCount').textContent = shown.length === all.length ? `${all.length} devices` : `${shown.length} of ${all.length} shown`;
  const bulk = $('#dvBulk');
  bulk.replaceChildren(...(dv.selection.size
    ? [el('span', { class: 'chip', id: 'dvSelected', text: `${dv.selection.size} selected` }),
      el('button', { type: 'button', id: 'bulkIdentify', 'data-rig': true, onclick: bulkIdentify }, 'Identify'),
      state.groupsReady ? el('button', { type: 'button', id: 'bulkGroup', 'data-rig': true, onclick: () => addToGroup([...dv.selection]) }, 'Add to group…') : null,
      el('button', { type: 'button', id: 'bulkForget', 'data-rig': true, onclick: () => forgetDevices([...dv.selection], true) }, 'Forget'),
      el('button', { type: 'button', id: 'bulkClear', onclick: () => { dv.selection.clear(); drawDevices(); } }, 'Clear')].filter(Boolean)
    : []));
  drawSortPop();
  $('#dvNote').textContent = dv.note;

  const list = $('#dvList');
  if (!all.length) {
    list.replaceChildren(el('p', { class: 'empty', text: 'Nothing found yet. Press Scan, or check that this machine is on the same network as the fixtures.' }));
    return;
  }
  dv.drawn.clear();
  const rowEl = (d) => {
    const r = deviceRow(d);
    dv.drawn.set(d.mac, r);
    return r;
  };
  if (!dv.groupBy) {
    list.replaceChildren(...shown.map(rowEl));
    return;
  }
  const buckets = bucketed(shown, bucketOf);
  const parts = [];
  for (const name of [...buckets.keys()].sort(bucketOrder)) {
    const members = buckets.get(name);
    const online = members.filter((d) => d.state === 'online').length;
    parts.push(bucketHead(name, dv.collapsed, `${members.length} device(s)${online !== members.length ? `, ${online} online` : ''}`,
      () => { dv.selectMode = true; for (const d of members) dv.selection.add(d.mac); }, drawDevices));
    if (!dv.collapsed.has(name)) parts.push(...members.map(rowEl));
  }
  list.replaceChildren(...parts);
}

// Where a device sits in the list as it is drawn now: whether the filter shows it, its sort
// key, its bucket and its name (the tie-breaker).
function placement(d) {
  const shown = visibleDevices([d], dv.filter, { key: dv.sort.key, dir: 1 }, rowOf).length === 1;
  const key = sortKeyOf(d);
  // A bucket's head counts its online devices.
  const bucket = dv.groupBy ? [bucketOf(d), d.state === 'online'] : '';
  return JSON.stringify([shown, key === Infinity ? 'inf' : key, bucket, displayName(d)]);
}

function sortKeyOf(d) {
  const row = rowOf(d.mac);
  switch (dv.sort.key) {
    case 'fixture': return d.fixture || '';
    case 'ip': return d.last_ip || '';
    case 'mode': return d.last_mode || '';
    case 'patch': return patchKey(row && row.layout);
    case 'input': return inputText(row && row.layout && row.layout.input);
    case 'personality': return personalityText(row && row.layout);
    case 'state': return deviceState(d);
    default: return '';
  }
}

// One device changed: when it keeps its place in the list, only its row is replaced; a
// wave of telemetry on a large fleet then costs no full redraw.
export function updateDevice(prev, d) {
  if (!prev || placement(prev) !== placement(d)) {
    scheduleDevices();
    return;
  }
  drawCount();
  // A row not drawn is hidden by the filter or in a folded bucket, and stays so.
  redrawRow(dv.drawn, d.mac, () => {
    const now = state.devices.get(d.mac);
    return now ? deviceRow(now) : null;
  });
}
