// Sending a group's plan to the rig: the review of what moves (and whether ids and addresses
// are written too), the apply with its live progress, its report, and a refused apply (the
// fleet moved since the review) turned into a fresh review. An apply started on another page
// shows its progress here too.

import { closeSheet, el, sheetOpen, showSheet } from '../../dom.js';
import { loadTable } from '../../fleet.js';
import { groupById } from '../../group-data.js';
import { state } from '../../state.js';
import { fetchPlan, takePlan } from './actions.js';
import { addrText, deviceLabel, gv, moved, netChanged, planErrors, planOf, scheduleGroups } from './model.js';

export const rv = { gid: null, network: true, busy: false, note: '', report: null, drawnReport: null };

export function progressLine(prog) {
  return el('div', { class: 'gprogress', 'data-act': 'progress' },
    el('span', { text: prog.total ? `${prog.stage === 'network' ? 'Writing ids and addresses' : 'Writing DMX addresses'}: ${prog.done} of ${prog.total}` : prog.text || '' }),
    prog.total ? el('progress', { max: prog.total, value: prog.done, 'aria-label': 'Progress' }) : null,
    prog.lines && prog.lines.length ? el('span', { class: 'muted', text: prog.lines[prog.lines.length - 1] }) : null);
}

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
  closeSheet('reviewSheet');
}

export function drawReview() {
  // A finished apply's report does not change; drawing it again (the groups redraw as the
  // fleet catches up) would only swallow a click on Done that straddles the redraw.
  if (rv.report && rv.drawnReport === rv.report && sheetOpen('reviewSheet')) return;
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
  if (rv.note) body.push(el('p', { class: 'note bad', id: 'reviewNote', role: 'alert', text: rv.note }));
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
  showSheet('reviewSheet', { close: () => { if (!rv.busy) closeReview(); } }, ...body);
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
  return el('div', { class: 'rreport', id: 'reviewReport', 'data-ok': String(!!r.ok), role: 'status' },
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
