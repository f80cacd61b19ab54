// The groups as the manager holds them: read into `state` and written back whole. Shared by
// the Groups tab, which edits them, and the Devices tab, which adds devices to a group and
// moves a device from one to another.

import { api, state, tell } from './state.js';

// Each group's save: {status: 'clean'|'dirty'|'saving'|'failed', error, timer}. Kept here, not
// by the Groups tab, because a read of the groups keeps the local copy of one whose edits are
// not saved yet.
const saves = new Map();

export function saveOf(id) {
  if (!saves.has(id)) saves.set(id, { status: 'clean', error: '', timer: null });
  return saves.get(id);
}

export function forgetSave(id) {
  saves.delete(id);
}

export const splitRef = (ref) => {
  const i = String(ref).lastIndexOf('/');
  return i < 0 ? [String(ref), ''] : [ref.slice(0, i), ref.slice(i + 1)];
};

export const groupById = (id) => state.groups.find((g) => g.id === id) || null;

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

// A new group starts with the defaults of "New group": the store refuses a group without a
// start address, so a group made from the Devices tab or by a move gets them too.
export function newGroupBody(name, refs = []) {
  return {
    name, start: { universe: 0, channel: 1 }, first_universe: 0, last_universe: 3, boundary: 'block', align: 0, budget: 512,
    members: refs.map((ref) => ({ ref })),
  };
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
    const s = saves.get(g.id);
    const local = s && s.status !== 'clean' && groupById(g.id);
    return local || g;
  });
  state.groupsReady = true;
  tell('groups');
}

export async function putGroup(g) {
  const saved = await api('PUT', `/api/groups/${encodeURIComponent(g.id)}`, groupBody(g));
  const i = state.groups.findIndex((x) => x.id === g.id);
  if (i >= 0) state.groups[i] = saved;
  saveOf(g.id).status = 'clean';
  return saved;
}

// Takes refs out of whatever group holds them, then adds them to the target (a group id, or a
// new group's name). A block belongs to one group, so removal comes first; when adding fails
// the blocks go back where they were.
export async function moveRefs(refs, fromGroup, target, newName) {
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
