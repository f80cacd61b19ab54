// What the Groups tab writes: a group's members and fields (saved a moment after each edit,
// or at once when asked), its plan, personalities, a block's address and pin, adopting what a
// device holds, and making and deleting groups.

import { loadTable } from '../../fleet.js';
import { forgetSave, groupBody, groupById, loadGroups, newGroupBody, saveOf, splitRef } from '../../group-data.js';
import { api, state, tell } from '../../state.js';
import { blockChoices, deviceLabel, fixtureTypes, groupNote, gv, moved, scheduleGroups, unitsFor } from './model.js';

export function setMembers(g, members) {
  g.members = members;
  markDirty(g.id);
}

export function markDirty(id, delay = 600) {
  const s = saveOf(id);
  s.status = 'dirty';
  s.error = '';
  clearTimeout(s.timer);
  s.timer = setTimeout(() => saveGroup(id, false), delay);
  scheduleGroups();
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
    tell('groups');
    return true;
  } catch (e) {
    s.status = 'failed';
    s.error = e.message;
    groupNote(id, e.message);
    return false;
  }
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

// Leaving an address field writes that block now: on the first line the fixture is laid out
// end to end from there; on any other line only that block moves.
export async function writeBlock(g, u, index, ref, f) {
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

export async function pinAt(g, m, f) {
  if (!(f.channel >= 1 && f.channel <= 512)) return groupNote(g.id, 'A channel between 1 and 512.');
  if (f.universe > g.last_universe) {
    if (!confirm(`U${f.universe} is beyond this group's last universe (U${g.last_universe}). Extend the range to it?`)) return;
    g.last_universe = f.universe;
  }
  m.pin = { universe: f.universe, channel: f.channel };
  if (await saveGroup(g.id, true)) await fetchPlan(g.id);
}

export async function unpin(g, m) {
  if (!confirm('Unpin it, and let the allocator place it from the order again?')) return;
  delete m.pin;
  if (await saveGroup(g.id, true)) await fetchPlan(g.id);
}

export async function adopt(id, refs) {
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

export async function deleteGroup(id) {
  const g = groupById(id);
  if (!confirm(`Delete the group ${g.name}? Its devices keep the addresses they have now: a group describes how to lay them out, not what they are.`)) return;
  try {
    await api('DELETE', `/api/groups/${encodeURIComponent(id)}`);
  } catch (e) {
    alert(`Delete failed: ${e.message}`);
    return;
  }
  state.plans.delete(id);
  forgetSave(id);
  state.groups = state.groups.filter((x) => x.id !== id);
  await loadGroups();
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
