// "Add to group…" from the Devices tab's bulk bar: the selected devices' blocks into a group
// that exists, or into a new one.

import { $, closeSheet, el, showSheet } from '../../dom.js';
import { loadTable } from '../../fleet.js';
import { groupById, loadGroups, newGroupBody, putGroup, refsToAdd } from '../../group-data.js';
import { api, groupsOf, rowOf, state } from '../../state.js';
import { say } from './view.js';

const ag = { macs: [], target: '', name: '', note: '' };

export function addToGroup(macs) {
  ag.macs = macs;
  ag.target = state.groups[0] ? state.groups[0].id : '';
  ag.name = '';
  ag.note = '';
  drawAddToGroup();
}

export function closeAddToGroup() {
  closeSheet('addGroupSheet');
}

function drawAddToGroup() {
  const body = [
    el('h3', { text: `Add ${ag.macs.length} device(s) to a group` }),
    el('div', { class: 'fields', role: 'radiogroup', 'aria-label': 'Group' },
      state.groups.map((g) => {
        const us = (g.members || []).length ? `U${g.first_universe}–${g.last_universe}` : '';
        return el('label', { 'data-group': g.id }, el('input', { type: 'radio', name: 'agTarget', checked: ag.target === g.id, onchange: () => { ag.target = g.id; } }),
          ` ${g.name} `, el('span', { class: 'muted', text: `${(g.members || []).length} block(s)${us ? `, ${us}` : ''}` }));
      }),
      el('label', {}, el('input', { type: 'radio', name: 'agTarget', id: 'agNew', checked: ag.target === '', onchange: () => { ag.target = ''; } }),
        ' or a new group, named ', el('input', { type: 'text', id: 'agName', 'aria-label': 'Name of the new group', value: ag.name, oninput: (e) => { ag.name = e.target.value.trim(); if (ag.name) { ag.target = ''; $('#agNew').checked = true; } } }))),
    el('div', { class: 'pactions' }, el('button', { type: 'submit', class: 'primary', id: 'agAdd', 'data-rig': true }, 'Add'), el('button', { type: 'button', onclick: closeAddToGroup }, 'Cancel')),
    el('p', { class: 'note', id: 'agNote', role: 'status', text: ag.note }),
  ];
  showSheet('addGroupSheet', { close: closeAddToGroup, submit: doAddToGroup }, ...body);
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
