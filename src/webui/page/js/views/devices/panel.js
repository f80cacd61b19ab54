// A device's panel at the right of the Devices tab: what the manager knows of it, what it
// reports of itself (features, personalities, DMX map, read when the panel opens), its
// actions (identify, its own page, its configuration down and up, edit, group, undo, forget)
// and its history.
//
// The panel is drawn again for news from the stream, never under the user's hand, keeping its
// scroll position and the focus; Escape closes it and gives the focus back to what opened it.

import { $, closeSheet, el, redrawWhenFree, showSheet } from '../../dom.js';
import { loadTable } from '../../fleet.js';
import { displayName, inputText, patchText, personalityText, reachable, signalLevel, statusChip, timeText, uptimeText } from '../../format.js';
import { groupById, moveRefs } from '../../group-data.js';
import { icon } from '../../icons.js';
import { openDeviceUI } from '../../proxy.js';
import { api, groupsOf, rowOf, state } from '../../state.js';
import { forgetDevices } from './actions.js';
import { openEdit } from './edit.js';
import { closeHistory, historySection } from './history.js';
import { dv, linkMark, markOpen } from './view.js';

export function closePanel() {
  dv.panel = null;
  dv.panelSub = null;
  closeHistory();
  closeSheet('panel');
  markOpen();
}

export async function openPanel(mac) {
  dv.panel = mac;
  dv.panelSub = null;
  dv.upload = { file: null, network: false, note: '' };
  drawPanel();
  markOpen();
  const d = state.devices.get(mac);
  if (!d || !reachable(d)) return;
  const info = { features: null, personalities: null, dmxmap: null };
  dv.panelInfo.set(mac, info);
  const base = `/api/devices/${encodeURIComponent(mac)}`;
  await Promise.all([
    api('GET', `${base}/features`).then((x) => { info.features = x; }, (e) => { info.features = { error: e.message }; }),
    api('GET', `${base}/personalities`).then((x) => { info.personalities = x; }, (e) => { info.personalities = { error: e.message }; }),
    api('GET', `${base}/dmxmap`).then((x) => { info.dmxmap = x; }, (e) => { info.dmxmap = { error: e.message }; }),
  ]);
  if (dv.panel === mac) refreshPanel();
}

function kv(label, value) {
  if (value === undefined || value === null || value === '' || (Array.isArray(value) && !value.length)) return null;
  return el('div', { class: 'kv' }, el('span', { class: 'k', text: label }), el('span', { class: 'v' }, value));
}

function blockText(b) {
  if (b.disabled) return `${b.label}: off`;
  const end = b.channel + b.channels - 1;
  return `${b.label}: U${b.universe}/${b.channel}–${end} (${b.channels} ch)`;
}

// The open panel drawn again for news from the stream: not under the user's hand.
export function refreshPanel() {
  redrawWhenFree('panel', drawPanel);
}

export function drawPanel() {
  const mac = dv.panel;
  const d = mac && state.devices.get(mac);
  if (!d) {
    closeHistory();
    closeSheet('panel');
    return;
  }
  const row = rowOf(mac);
  const live = reachable(d);
  const chip = statusChip(d);
  const info = dv.panelInfo.get(mac) || {};
  const groups = groupsOf(mac);
  const layout = row && row.layout;
  const pers = info.personalities && info.personalities.personalities;
  const map = info.dmxmap && info.dmxmap.map;
  const features = info.features && !info.features.error
    ? Object.entries(info.features).filter(([, v]) => v === true).map(([k]) => k) : [];
  const base = `/api/devices/${encodeURIComponent(mac)}`;
  const button = (label, fn, attrs = {}) => el('button', { type: 'button', onclick: fn, ...attrs }, label);

  const body = [
    el('div', { class: 'phead' },
      el('span', { class: 'fixture' }, icon('fixture')),
      el('h3', { text: displayName(d) }),
      el('span', { class: `status ${chip.cls}`, text: chip.text }),
      el('span', { class: 'muted', text: [d.fixture, d.board].filter(Boolean).join(' · ') }),
      el('span', { class: 'spacer' }),
      button('Close', closePanel, { class: 'icon', id: 'panelClose' })),
    el('div', { class: 'kvs' },
      kv('Address', d.last_ip ? (live ? el('a', { href: `http://${d.last_ip}/`, target: '_blank', rel: 'noopener', text: d.last_ip }) : d.last_ip) : ''),
      kv('Says it is at', d.reported_ip ? el('span', {}, el('span', { class: 'mono', text: d.reported_ip }), el('span', { class: 'muted', text: ' (its replies come from the address above, which is where it is reached)' })) : ''),
      kv('Name on the network', d.mdns ? el('span', {}, live ? el('a', { href: `http://${d.mdns}/`, target: '_blank', rel: 'noopener', text: d.mdns }) : d.mdns, el('span', { class: 'muted', text: ' (resolves on this network segment only)' })) : ''),
      kv('Link', d.last_mode ? linkMark(d) : ''),
      kv('Heard on', d.last_iface),
      kv('MAC', el('span', { class: 'mono', text: d.mac })),
      kv('Device id', d.id),
      kv('Firmware', d.fw ? `${d.fw}${d.fw_base ? ` (${d.fw_base})` : ''}` : ''),
      kv('Patch', layout ? `${patchText(layout)}${row.stale ? ` as last read ${timeText(row.read_at)}` : ''}` : ''),
      kv('DMX input', layout ? inputText(layout.input) : ''),
      kv('Personality', layout ? personalityText(layout) : ''),
      kv('Blocks', layout && layout.blocks ? el('div', { class: 'blocks' }, layout.blocks.map((b) => el('div', { text: blockText(b) }))) : ''),
      kv('Uptime', d.uptime_sec ? uptimeText(d.uptime_sec) : ''),
      kv('Total hours', d.total_hours ? String(d.total_hours) : ''),
      kv('Frame rate', d.fps ? `${d.fps} fps` : ''),
      kv('Signal', d.last_mode && d.last_mode !== 'ETH' && d.rssi ? `${d.rssi} dBm, ${signalLevel(d.rssi).text}` : ''),
      kv('Temperature', d.temp ? `${d.temp} °C` : ''),
      kv('Groups', groups.length ? el('span', {}, groups.map((g) => el('span', { class: 'chip', text: g.name }))) : 'not in any group'),
      kv('First seen', timeText(d.first_seen)),
      kv('Last seen', timeText(d.last_seen)),
    ),
  ];
  if (live) {
    body.push(el('div', { class: 'pinfo' },
      el('h4', { text: 'Features' }),
      info.features ? (info.features.error ? el('p', { class: 'note', text: info.features.error }) : el('p', { id: 'panelFeatures', text: features.join(', ') || 'none reported' })) : el('p', { class: 'note', text: 'reading…' }),
      el('h4', { text: 'Personalities' }),
      pers ? el('ol', { id: 'panelPersonalities', class: 'pers-list' }, pers.map((p) => el('li', { 'data-idx': p.idx, text: `P${p.idx} ${p.name} — ${p.footprint} ch` })))
        : el('p', { class: 'note', text: info.personalities ? info.personalities.error || 'none' : 'reading…' }),
      el('h4', { text: 'DMX map' }),
      map ? el('div', { id: 'panelDMXMap', class: 'mono' }, Object.keys(map).sort((a, b) => a - b).map((u) =>
        el('div', { text: `U${u}: ${map[u].map(([a, b]) => `${a}–${b}`).join(', ')}` })))
        : el('p', { class: 'note', text: info.dmxmap ? info.dmxmap.error || 'nothing' : 'reading…' }),
    ));
  }
  // Everything the panel's actions do changes the rig or hands out its secrets.
  const actions = el('div', { class: 'pactions', 'data-rig': true });
  const groupButton = () => button(groups.length ? 'Move to another group' : 'Add to a group', () => openPanelGroup(mac),
    { id: 'panelGroup', 'aria-expanded': String(dv.panelSub === 'group'), 'aria-controls': 'panelGroupForm' });
  if (d.planned) {
    actions.append(
      el('p', { class: 'note', text: 'A placeholder: hardware that does not exist yet. What you set here is kept in Corvane and goes to the fixture that takes its place.' }),
      button('Set DMX & network', () => openEdit(mac)),
      groupButton(),
      button('Remove', () => forgetDevices([mac])));
  } else {
    actions.append(
      button('Identify', async (e) => {
        const b = e.currentTarget;
        b.disabled = true;
        try { await api('POST', `${base}/actions/highlight`); } catch (err) { alert(`Identify failed: ${err.message}`); }
        setTimeout(() => { b.disabled = false; }, 1500);
      }, { id: 'panelIdentify', disabled: !live }),
      button('Open its own UI', () => openDeviceUI(mac), { id: 'panelOpenUI', disabled: !(live && d.last_ip) }),
      el('a', { class: 'button', id: 'panelDownload', href: `${base}/backup`, download: '' }, 'Download configuration'),
      button('Upload configuration', () => { dv.panelSub = dv.panelSub === 'upload' ? null : 'upload'; drawPanel(); },
        { id: 'panelUpload', disabled: !live, 'aria-expanded': String(dv.panelSub === 'upload'), 'aria-controls': 'panelUploadForm' }),
      button('Edit DMX & network', () => openEdit(mac), { id: 'panelEdit' }),
      groupButton(),
      button('Undo', () => undoDevice(mac), { id: 'panelUndo', disabled: !live }),
      button('Forget', () => forgetDevices([mac]), { id: 'panelForget' }));
  }
  body.push(actions);
  if (dv.panelSub === 'group') body.push(panelGroupForm(mac));
  if (dv.panelSub === 'upload') {
    const file = el('input', { type: 'file', id: 'uploadFile', accept: '.json,application/json', 'aria-label': 'Configuration file', onchange: (e) => { dv.upload.file = e.target.files[0] || null; } });
    body.push(el('div', { class: 'upload', id: 'panelUploadForm' },
      file,
      el('label', {}, el('input', { type: 'checkbox', id: 'uploadNetwork', checked: dv.upload.network, onchange: (e) => { dv.upload.network = e.target.checked; } }), ' include the address in the file'),
      button('Write it', () => uploadConfig(mac), { id: 'uploadWrite', class: 'primary' }),
      el('p', { id: 'uploadNote', class: 'note', role: 'status', text: dv.upload.note })));
  }
  // The history section is carried over as it is: news from the stream never redraws it.
  if (!d.planned) body.push(historySection(mac));
  showSheet('panel', { close: closePanel, side: true }, ...body);
}

async function undoDevice(mac) {
  const base = `/api/devices/${encodeURIComponent(mac)}`;
  let preview;
  try {
    preview = await api('GET', `${base}/undo`);
  } catch (e) {
    alert(`Undo: ${e.message}`);
    return;
  }
  const lines = preview.summary || [];
  if (!lines.length) {
    alert('This fixture already matches the last recorded configuration.');
    return;
  }
  const shown = lines.slice(0, 20).join('\n') + (lines.length > 20 ? `\n… and ${lines.length - 20} more` : '');
  if (!confirm(`Restore the configuration recorded at ${timeText(preview.recorded_at)}?\n\n${shown}`)) return;
  try {
    const r = await api('POST', `${base}/undo`);
    alert(r.restart_needed
      ? `Restored. The fixture needs a restart (${r.restart_reason}); Corvane does not reboot it by itself.`
      : 'Restored.');
  } catch (e) {
    alert(`Undo failed: ${e.message}`);
  }
  await loadTable(true);
}

async function uploadConfig(mac) {
  const note = (text) => { dv.upload.note = text; const n = $('#uploadNote'); if (n) n.textContent = text; };
  if (!dv.upload.file) {
    note('Choose a configuration file first.');
    return;
  }
  let config;
  try {
    config = JSON.parse(await dv.upload.file.text());
  } catch {
    note('That file is not readable JSON, so nothing was sent.');
    return;
  }
  const d = state.devices.get(mac);
  if (!confirm(`Write ${dv.upload.file.name} to ${displayName(d)}${dv.upload.network ? ', address included' : ''}?`)) return;
  try {
    const r = await api('POST', `/api/devices/${encodeURIComponent(mac)}/config/restore`, { config, network: dv.upload.network });
    note(r.restart_needed ? 'Written. The fixture is restarting.' : 'Written.');
  } catch (e) {
    note(e.message);
  }
  loadTable(true);
}

// ---------- the panel's group form ----------

// "Add to a group" / "Move to another group": out of the old group first.
function openPanelGroup() {
  dv.panelSub = dv.panelSub === 'group' ? null : 'group';
  dv.groupPick = { target: '', name: '', note: '' };
  drawPanel();
}

function panelGroupForm(mac) {
  const pick = dv.groupPick || { target: '', name: '', note: '' };
  const current = groupsOf(mac)[0];
  const go = async () => {
    const note = (t) => { pick.note = t; const n = $('#pgNote'); if (n) n.textContent = t; };
    if (!pick.target && !pick.name) return note('Name the new group first.');
    const blocks = rowOf(mac)?.layout?.blocks || [];
    if (!blocks.length) return note('Nothing to move: this device has no readable blocks.');
    const refs = blocks.map((b) => `${mac}/${b.key}`);
    try {
      await moveRefs(refs, current ? groupById(current.id) : null, pick.target, pick.name);
      dv.panelSub = null;
      drawPanel();
    } catch (e) {
      note(`Not moved: ${e.message}`);
    }
  };
  return el('form', { class: 'upload', id: 'panelGroupForm', 'aria-label': current ? 'Move to another group' : 'Add to a group', onsubmit: (e) => { e.preventDefault(); go(); } },
    state.groups.filter((g) => !current || g.id !== current.id).map((g) => el('label', {}, el('input', { type: 'radio', name: 'pgTarget', checked: pick.target === g.id, onchange: () => { pick.target = g.id; } }), ` ${g.name}`)),
    el('label', {}, el('input', { type: 'radio', name: 'pgTarget', checked: pick.target === '', onchange: () => { pick.target = ''; } }), ' a new group, named ',
      el('input', { type: 'text', id: 'pgName', 'aria-label': 'Name of the new group', value: pick.name, oninput: (e) => { pick.name = e.target.value.trim(); } })),
    el('button', { type: 'submit', class: 'primary', id: 'pgGo' }, current ? 'Move' : 'Add'),
    el('p', { class: 'note', id: 'pgNote', role: 'status', text: pick.note }));
}
