// The Network tab: how Corvane is reached, traffic listening, where discovery looks (and
// saving that), fixtures on segments this machine is not on, and a one-off sweep.

import { $, el, keepFocus } from '../../dom.js';
import { displayName, ipToInt } from '../../format.js';
import { api, state } from '../../state.js';

// The discovery settings as read once, with the operator's edits kept here between redraws.
const nw = { settings: null, disabled: new Set(), extra: '', loopback: false, note: '', sweepNote: '',
  sweep: '', sweeping: false };

export async function loadNetwork() {
  try {
    nw.settings = await api('GET', '/api/discovery/settings');
    nw.disabled = new Set(nw.settings.disabled_interfaces || []);
    nw.extra = (nw.settings.extra_cidrs || []).join(', ');
    nw.loopback = !!nw.settings.include_loopback;
  } catch (e) {
    nw.note = `Could not read the discovery settings: ${e.message}`;
  }
  drawNetwork();
}

function inPrefix(ip, prefix) {
  const [net, bits] = String(prefix).split('/');
  const a = ipToInt(ip), b = ipToInt(net), n = Number(bits);
  if (a === null || b === null || !(n >= 0 && n <= 32)) return false;
  const mask = n === 0 ? 0 : (0xffffffff << (32 - n)) >>> 0;
  return ((a & mask) >>> 0) === ((b & mask) >>> 0);
}

function reaching(info) {
  const urls = info.urls || [];
  const out = [el('h3', { text: 'Reaching Corvane' })];
  out.push(urls.length
    ? el('ul', { class: 'urls' }, urls.map((u) => el('li', {}, el('a', { href: u, class: 'mono', text: u }))))
    : el('p', { class: 'note', text: 'This machine has no address on a network yet.' }));
  out.push(el('p', { class: 'note', text: 'An address works from anywhere the network routes to this machine.' }));
  if (info.mdns) {
    const bare = info.mdns.replace(/\.local\.?$/, '');
    out.push(el('p', { class: 'note' }, 'On this segment: ', el('span', { class: 'mono', text: `http://${info.mdns}:${info.port || 8420}` }),
      ` (a .local name only works on the local segment); elsewhere try `, el('span', { class: 'mono', text: `http://${bare}:${info.port || 8420}` }), '.'));
  }
  return out;
}

function listening(info) {
  let note = 'Not listening: managing, patching and updating are unaffected.';
  if (info.listening) note = 'Holding udp/6454. Turn this off if another program on this machine needs it.';
  else if (info.listen_wanted) note = 'Wanted, but udp/6454 is held by something else on this machine.';
  const box = el('input', { type: 'checkbox', id: 'listen', 'data-rig': true, checked: !!info.listening || !!info.listen_wanted,
    onchange: async (e) => {
      try {
        await api('POST', '/api/system/listen', { listening: e.target.checked });
      } catch (err) {
        alert(`Could not change listening: ${err.message}`);
      }
      try { state.server = await api('GET', '/api/system'); } catch { /* the stream brings it */ }
      drawNetwork();
    } });
  return [el('h3', { text: 'Traffic' }), el('label', {}, box, ' Listen for Art-Net and sACN'), el('p', { class: 'note', text: note })];
}

function looking(info) {
  const byName = new Map();
  for (const i of info.ifaces || []) {
    if (!byName.has(i.name)) byName.set(i.name, []);
    byName.get(i.name).push(i);
  }
  const rows = [...byName.entries()].map(([name, addrs]) => el('div', { class: 'iface' },
    el('label', {},
      el('input', { type: 'checkbox', 'data-iface': name, checked: !nw.disabled.has(name),
        onchange: (e) => { if (e.target.checked) nw.disabled.delete(name); else nw.disabled.add(name); } }),
      ` ${name}`,
      addrs.length > 1 ? el('span', { class: 'note', text: ` ${addrs.length} addresses — the tick covers all of them` }) : null),
    el('div', { class: 'mono note', text: addrs.map((a) => `${a.prefix} (broadcast ${a.broadcast})`).join('; ') })));
  const extra = el('input', { id: 'extraCidrs', 'aria-label': 'Also sweep these subnets', value: nw.extra, placeholder: '10.0.5.0/24, 192.168.2.0/24',
    oninput: (e) => { nw.extra = e.target.value; } });
  const loop = el('input', { type: 'checkbox', id: 'loopback', checked: nw.loopback,
    onchange: (e) => { nw.loopback = e.target.checked; } });
  const save = el('button', { type: 'button', id: 'netSave', class: 'primary', 'data-rig': true, onclick: async (e) => {
    e.target.disabled = true;
    try {
      const r = await api('PUT', '/api/discovery/settings', {
        disabled_interfaces: [...nw.disabled],
        extra_cidrs: nw.extra.split(',').map((s) => s.trim()).filter(Boolean),
        include_loopback: nw.loopback,
      });
      nw.note = (r && r.note) || 'Saved.';
    } catch (err) {
      nw.note = `Could not save: ${err.message}`;
    }
    drawNetwork();
  } }, 'Save');
  return [el('h3', { text: 'Where Corvane looks' }), ...rows,
    el('label', {}, 'Also sweep ', extra),
    el('label', {}, loop, ' Probe 127.0.0.0/8'),
    el('div', {}, save, ' ', el('span', { id: 'netNote', class: 'note', role: 'status', text: nw.note }))];
}

function elsewhere(info) {
  const prefixes = (info.ifaces || []).map((i) => i.prefix);
  const away = [...state.devices.values()].filter((d) => !d.planned && d.last_ip &&
    !prefixes.some((p) => inPrefix(d.last_ip, p)));
  const out = [el('h3', { text: 'Fixtures on other segments' })];
  if (!away.length) {
    out.push(el('p', { class: 'note', text: 'Every fixture is on a network this machine is on.' }));
    return out;
  }
  out.push(el('ul', {}, away.map((d) => el('li', {}, `${displayName(d)} at `, el('span', { class: 'mono', text: d.last_ip }), ' — ',
    d.state === 'online' || d.state === 'stale'
      ? 'it answers the unicast wave, so it is reachable through a router.'
      : 'it does not answer: add its subnet to "Also sweep", or give this machine an address there.'))));
  out.push(el('p', { class: 'note', text: 'Writing an address on a segment this machine is not on is refused.' }));
  return out;
}

function sweep() {
  const field = el('input', { id: 'sweepCidr', 'aria-label': 'Subnet to sweep', value: nw.sweep, placeholder: '192.168.2.0/24',
    oninput: (e) => { nw.sweep = e.target.value; } });
  const btn = el('button', { type: 'button', id: 'sweepNow', 'data-rig': true, disabled: nw.sweeping, onclick: async () => {
    if (nw.sweeping) return; // one sweep per press, however fast the presses come
    const cidr = nw.sweep.trim();
    if (!cidr) {
      nw.sweepNote = 'A subnet, like 192.168.2.0/24.';
      drawNetwork();
      return;
    }
    nw.sweeping = true;
    drawNetwork(); // disabled until the answer, and 4 s after it
    try {
      await api('POST', '/api/discovery/scan', { cidr });
      nw.sweepNote = `Sweeping ${cidr} — anything that answers appears in Devices.`;
    } catch (err) {
      nw.sweepNote = err.message;
    }
    drawNetwork();
    setTimeout(() => { nw.sweeping = false; drawNetwork(); }, 4000);
  } }, 'Sweep now');
  return [el('h3', { text: 'Sweep now' }),
    el('p', { class: 'note', text: 'A /24 is 254 probes; anything larger than a /20 is refused.' }),
    el('div', {}, field, ' ', btn, ' ', el('span', { id: 'sweepNote', class: 'note', role: 'status', text: nw.sweepNote }))];
}

export function drawNetwork() {
  const root = $('#network');
  const info = state.server || {};
  keepFocus(() => root.replaceChildren(
    el('div', { class: 'net-block' }, reaching(info)),
    el('div', { class: 'net-block' }, listening(info)),
    el('div', { class: 'net-block' }, looking(info)),
    el('div', { class: 'net-block' }, elsewhere(info)),
    el('div', { class: 'net-block' }, sweep())));
}
