// A group's plan under its card: how many blocks move and how, what changed on the devices
// (to adopt), the conflicts, and the DMX, network and traffic sheets of the plan.

import { $, el } from '../../dom.js';
import { state } from '../../state.js';
import { adopt, fetchPlan } from './actions.js';
import { addrText, interference, moved, netChanged, redrawGroups } from './model.js';

function closePlan(g) {
  state.plans.delete(g.id);
  redrawGroups();
  // The Close button is gone with the plan: the focus goes to the button that brings it back.
  if (document.activeElement === document.body) $(`.gcard[data-group="${CSS.escape(g.id)}"] [data-act="plan"]`)?.focus();
}

export function planPanel(g, p) {
  const plan = p.plan;
  const changes = plan.changes || [];
  const moving = changes.filter(moved);
  const parts = [el('div', { class: 'phead' }, el('h4', { text: 'Plan' }), el('button', { type: 'button', class: 'icon', onclick: () => fetchPlan(g.id), 'data-act': 'replan' }, 'Refresh'),
    el('button', { type: 'button', class: 'icon', 'data-act': 'closePlan', onclick: () => closePlan(g) }, 'Close'))];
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
