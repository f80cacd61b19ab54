// The bind picker of the Groups tab: hands a place in a group to real hardware — a
// placeholder's, when its fixture arrives, or a dead fixture's, when a spare replaces it. The
// manager moves the memberships, forgets the old row and, when asked, writes the settings held
// for the place to the new fixture.

import { $, closeSheet, el, showSheet } from '../../dom.js';
import { loadTable } from '../../fleet.js';
import { displayName, statusChip } from '../../format.js';
import { groupById, loadGroups } from '../../group-data.js';
import { api, groupsOf, state, tell } from '../../state.js';
import { fetchPlan } from './actions.js';

// The picker's state; redraws read it, never the document.
export const bd = { from: null, gid: null, push: true, network: false, busy: false, note: '', report: null };

// A place can be handed over while nothing answers for it: a placeholder, or a fixture that
// has stopped (one that still answers is not replaced).
export function canBind(d) {
  return !!d && (d.planned || d.state === 'offline' || d.state === 'never_seen');
}

// Online real devices of the place's fixture, by name: those in no group are offered, those
// in a group are listed as taken with it, since a block belongs to one group.
export function bindCandidates(place, devices, groupsFor) {
  const offered = [], taken = [];
  const list = devices
    .filter((d) => !d.planned && d.state === 'online' && d.mac !== place.mac && d.fixture === place.fixture)
    .sort((a, b) => displayName(a).toLowerCase().localeCompare(displayName(b).toLowerCase()));
  for (const d of list) {
    const groups = groupsFor(d.mac);
    if (groups.length) taken.push({ d, groups });
    else offered.push(d);
  }
  return { offered, taken };
}

export function openBind(gid, mac) {
  Object.assign(bd, { from: mac, gid, push: true, network: false, busy: false, note: '', report: null });
  drawBind();
}

export function closeBind() {
  if (bd.busy) return; // the answer says what was written; it is not lost behind a closed sheet
  bd.from = null;
  closeSheet('bindSheet');
}

function candidateRow(d, taken) {
  const chip = statusChip(d);
  return el('div', { class: `bcand${taken ? ' taken' : ''}`, 'data-mac': d.mac },
    el('strong', { text: displayName(d) }),
    d.id && d.id !== displayName(d) ? el('span', { class: 'muted mono', text: d.id }) : null,
    el('span', { class: 'mono muted', text: d.last_ip || '' }),
    el('span', { class: `status ${chip.cls}`, text: chip.text }),
    el('span', { class: 'spacer' }),
    taken
      ? el('span', { class: 'chip', text: `taken — in ${taken.map((g) => g.name).join(', ')}` })
      : [
        el('button', { type: 'button', class: 'icon', 'data-act': 'flash', 'data-rig': true, 'aria-label': `Flash ${displayName(d)}`, disabled: bd.busy, onclick: (e) => flash(e.currentTarget, d) }, 'Flash'),
        el('button', { type: 'button', class: 'primary icon', 'data-act': 'bind', 'data-rig': true, 'aria-label': `Bind ${displayName(d)}`, disabled: bd.busy, onclick: () => bindTo(d) }, 'Bind'),
      ]);
}

function reportView(r) {
  return el('div', { class: 'rreport', id: 'bindReport' },
    el('strong', { class: 'ok', text: r.note }),
    r.wrote ? el('div', { text: `It now has the ${r.wrote} held for that place.` }) : null,
    r.write_error ? el('div', { class: 'bad', id: 'bindWriteError', text: `Nothing was written to it: ${r.write_error}` }) : null);
}

export function drawBind() {
  const place = bd.from && state.devices.get(bd.from);
  const g = groupById(bd.gid);
  if (!bd.report && !place) {
    if (!bd.busy) closeBind();
    return;
  }
  const body = [el('div', { class: 'phead' }, el('h3', { text: 'Hand this place to a fixture' }))];
  if (bd.report) {
    body.push(reportView(bd.report));
  } else {
    const label = displayName(place);
    const fixture = place.fixture || 'unknown fixture';
    body.push(el('p', { class: 'muted', text: `${label}, ${place.planned ? 'a placeholder' : 'a fixture that is not answering'} for a ${fixture}${g ? `, in ${g.name}` : ''}. The fixture you bind takes its place in the group.` }));
    const { offered, taken } = bindCandidates(place, [...state.devices.values()], groupsOf);
    if (!offered.length && !taken.length) {
      body.push(el('p', { class: 'empty', id: 'bindNone', text: `No other ${fixture} is online, so there is nothing to hand this place to.` }));
    } else {
      body.push(el('div', { class: 'fields' },
        el('label', {}, el('input', { type: 'checkbox', id: 'bindPush', checked: bd.push, disabled: bd.busy, onchange: (e) => { bd.push = e.target.checked; drawBind(); } }),
          ' write the settings held for this place to it'),
        el('label', { class: 'indent' }, el('input', { type: 'checkbox', id: 'bindNetwork', checked: bd.push && bd.network, disabled: bd.busy || !bd.push, onchange: (e) => { bd.network = e.target.checked; } }),
          ' including its address')));
      body.push(el('div', { class: 'bcands' }, offered.map((d) => candidateRow(d, null)), taken.map((t) => candidateRow(t.d, t.groups))));
      if (!offered.length) body.push(el('p', { class: 'note', text: `Every ${fixture} that is online sits in a group already; take one out of its group first.` }));
    }
  }
  body.push(el('p', { class: 'note bad', id: 'bindNote', role: 'status', text: bd.note }));
  body.push(el('div', { class: 'pactions' }, el('button', { type: 'button', id: 'bindClose', disabled: bd.busy, onclick: closeBind }, bd.report ? 'Done' : 'Cancel')));
  showSheet('bindSheet', { close: closeBind }, ...body);
}

async function flash(button, d) {
  button.disabled = true;
  try {
    await api('POST', `/api/devices/${encodeURIComponent(d.mac)}/actions/highlight`);
    bd.note = '';
  } catch (e) {
    bd.note = `Flash failed: ${e.message}`;
  }
  const n = $('#bindNote');
  if (n) n.textContent = bd.note;
  setTimeout(() => { button.disabled = bd.busy; }, 1500);
}

async function bindTo(target) {
  if (bd.busy) return;
  const place = state.devices.get(bd.from);
  if (!place) return;
  const from = place.mac, gid = bd.gid;
  const what = !bd.push ? 'Nothing is written to it.'
    : `The ${bd.network ? 'DMX and network settings' : 'DMX settings'} held for the place are written to it now${bd.network ? ', and it restarts on the new address' : ''}.`;
  const gone = place.planned ? `The placeholder ${displayName(place)} is removed.` : `${displayName(place)} is forgotten; its log stays.`;
  if (!confirm(`Hand the place of ${displayName(place)} to ${displayName(target)}? ${what} ${gone}`)) return;
  bd.busy = true;
  bd.note = '';
  drawBind();
  let r;
  try {
    r = await api('POST', `/api/devices/${encodeURIComponent(from)}/bind`, { to: target.mac, push: bd.push, push_network: bd.push && bd.network });
  } catch (e) {
    bd.busy = false;
    bd.note = e.message;
    drawBind();
    return;
  }
  bd.busy = false;
  bd.report = r || {};
  drawBind();
  // The old row is gone on the server; it goes here at once rather than at the next message.
  state.devices.delete(from);
  state.table = state.table.filter((row) => row.mac !== from);
  tell('devices');
  await loadTable(true);
  await loadGroups();
  if (gid && state.plans.has(gid)) await fetchPlan(gid);
}
