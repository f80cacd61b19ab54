// The edit sheet: a device's DMX (personality, input, universe, start channel) and network
// (DHCP or a static address), written to it now when it answers, kept in Corvane for it
// otherwise. Enter in any field saves.

import { $, closeSheet, el, showSheet } from '../../dom.js';
import { loadTable } from '../../fleet.js';
import { displayName, INPUT_NAMES, INPUT_ORDER, ipToInt, liveBlocks } from '../../format.js';
import { loadGroups } from '../../group-data.js';
import { api, rowOf, state } from '../../state.js';

const edit = { mac: null, fields: null, note: '' };

function inLocalNetwork(ip) {
  const n = ipToInt(ip);
  if (n === null) return false;
  for (const i of (state.server && state.server.ifaces) || []) {
    const [addr, bits] = String(i.prefix).split('/');
    const a = ipToInt(addr), b = Number(bits);
    if (a === null || !(b >= 0 && b <= 32)) continue;
    const mask = b === 0 ? 0 : (0xffffffff << (32 - b)) >>> 0;
    if (((a & mask) >>> 0) === ((n & mask) >>> 0)) return true;
  }
  return false;
}

// The edits that lay the live blocks end to end from start, in block order, stopping once
// the running channel passes 512; and the first block that would not fit whole.
export function layOut(blocks, universe, start) {
  const edits = [];
  let ch = start;
  let overflow = null;
  for (const b of blocks) {
    if (ch > 512) break;
    const e = { key: b.key, channel: ch };
    if (b.universe_editable) e.universe = universe;
    if (!b.universe_editable && ch + b.channels - 1 > 512 && !overflow) overflow = { block: b, end: ch + b.channels - 1 };
    edits.push(e);
    ch += b.channels;
  }
  return { edits, overflow };
}

export function openEdit(mac) {
  const d = state.devices.get(mac);
  const row = rowOf(mac);
  const layout = row && row.layout;
  const first = liveBlocks(layout)[0];
  edit.mac = mac;
  edit.note = '';
  edit.fields = {
    personality: layout ? layout.personality || 0 : 0,
    input: layout ? layout.input || 0 : 0,
    universe: first ? first.universe : layout ? layout.universe : 0,
    channel: first ? first.channel : 1,
    dhcp: row ? row.dhcp : true,
    ip: row ? row.static_ip || row.ip || d.last_ip || '' : d.last_ip || '',
    subnet: row ? row.subnet || '255.255.255.0' : '255.255.255.0',
    gateway: row ? row.gateway || '' : '',
  };
  drawEdit();
}

export function closeEdit() {
  edit.mac = null;
  closeSheet('editSheet');
}

function drawEdit() {
  const d = edit.mac && state.devices.get(edit.mac);
  if (!d) return closeEdit();
  const row = rowOf(edit.mac);
  const layout = row && row.layout;
  const f = edit.fields;
  const where = d.planned ? 'kept in Corvane until hardware takes this place'
    : d.state === 'online' ? 'written to this fixture, now' : 'kept in Corvane until it answers again';
  const num = (id, key, attrs = {}) => el('input', { id, type: 'number', value: f[key], oninput: (e) => { f[key] = Number(e.target.value); }, ...attrs });
  const text = (id, key) => el('input', { id, type: 'text', value: f[key], oninput: (e) => { f[key] = e.target.value.trim(); } });
  const pers = (layout && layout.personalities) || [];
  const net = el('div', { class: 'fields' },
    el('label', {}, el('input', { type: 'checkbox', id: 'editDHCP', checked: f.dhcp, onchange: (e) => { f.dhcp = e.target.checked; drawEdit(); } }), ' DHCP'),
    f.dhcp ? null : [el('label', {}, 'Address ', text('editIP', 'ip')), el('label', {}, 'Subnet ', text('editSubnet', 'subnet')), el('label', {}, 'Gateway ', text('editGateway', 'gateway'))]);
  const body = [
    el('div', { class: 'phead' }, el('h3', { text: `Edit ${displayName(d)}` }), el('span', { class: 'muted', text: where })),
    el('h4', { text: 'DMX' }),
    el('div', { class: 'fields' },
      pers.length ? el('label', {}, 'Personality ', el('select', { id: 'editPersonality', onchange: (e) => { f.personality = Number(e.target.value); } },
        pers.map((p) => el('option', { value: p.idx, selected: p.idx === f.personality, text: `P${p.idx} ${p.name} — ${p.footprint} ch` })))) : null,
      el('label', {}, 'Takes DMX from ', el('select', { id: 'editInput', onchange: (e) => { f.input = Number(e.target.value); } },
        INPUT_ORDER.map((n) => el('option', { value: n, selected: n === f.input, text: INPUT_NAMES[n] })))),
      el('label', {}, 'Universe ', num('editUniverse', 'universe', { min: 0, max: 32767 })),
      el('label', {}, 'Start channel ', num('editChannel', 'channel', { min: 1, max: 512 }))),
    el('h4', { text: 'Network' }),
    net,
    el('div', { class: 'pactions' },
      el('button', { type: 'submit', class: 'primary', id: 'editSave', 'data-rig': true }, 'Save'),
      el('button', { type: 'button', onclick: closeEdit }, 'Cancel')),
    el('p', { id: 'editNote', class: 'note', role: 'status', text: edit.note }),
  ];
  showSheet('editSheet', { close: closeEdit, submit: saveEdit }, ...body);
}

async function saveEdit() {
  const mac = edit.mac;
  const d = state.devices.get(mac);
  const row = rowOf(mac);
  const layout = row && row.layout;
  const f = edit.fields;
  const note = (t) => { edit.note = t; const n = $('#editNote'); if (n) n.textContent = t; };
  if (!(f.universe >= 0 && f.universe <= 32767)) return note(`Universe ${f.universe} is out of range: use 0 to 32767.`);
  if (!(f.channel >= 1 && f.channel <= 512)) return note(`Channel ${f.channel} is out of range: use 1 to 512.`);
  const body = { universe: f.universe };
  const { edits, overflow } = layOut(liveBlocks(layout), f.universe, f.channel);
  if (overflow) return note(`${overflow.block.label} would end at channel ${overflow.end}, past 512: start earlier.`);
  body.edits = edits;
  if (layout && f.personality && f.personality !== layout.personality) body.personality = f.personality;
  if (f.input && (!layout || f.input !== layout.input)) body.input = f.input;
  const netChanged = row && (f.dhcp !== row.dhcp || (!f.dhcp && (f.ip !== (row.static_ip || row.ip) || f.subnet !== row.subnet || f.gateway !== row.gateway)));
  if (netChanged) {
    if (!f.dhcp) {
      if (ipToInt(f.ip) === null) return note(`"${f.ip}" is not an IPv4 address.`);
      if (!inLocalNetwork(f.ip) && !confirm(`${f.ip} is not on any network this machine is on: after the restart Corvane could not reach ${displayName(d)}. Write it anyway?`)) return note('Nothing was written.');
      body.network = { dhcp: false, ip: f.ip, subnet: f.subnet, gateway: f.gateway };
    } else {
      body.network = { dhcp: true };
    }
    if (d.state === 'online' && !d.planned &&
      !confirm(`${displayName(d)} reboots and comes back on its new address. If the subnet or gateway do not fit the address, the firmware falls back to DHCP. Go ahead?`)) return note('Nothing was written.');
  }
  try {
    const r = await api('POST', `/api/devices/${encodeURIComponent(mac)}/patch`, body);
    note(r.held ? r.note : r.restart_needed ? 'Written. The fixture is restarting.' : 'Written.');
  } catch (e) {
    return note(e.message);
  }
  await Promise.all([loadTable(true), loadGroups()]);
}
