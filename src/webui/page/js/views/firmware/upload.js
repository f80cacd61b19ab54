// The upload sheet of the Firmware tab: the chosen devices, an image for them from the
// database (per build, with a feed check when none is held) or from a file, and the start of
// the rollout after a confirmation.

import { $, closeSheet, el, showSheet } from '../../dom.js';
import { compareVersions, displayName } from '../../format.js';
import { api, state } from '../../state.js';
import { fw, imagesByBuild, NO_BUILD, redrawFirmware, reloadImages, runCheck } from './model.js';
import { onRollout } from './rollout.js';

// The upload sheet; null while closed.
let up = null;

function selectedDevices() {
  return [...fw.selection].map((m) => state.devices.get(m)).filter(Boolean);
}

export function openUpload() {
  up = { from: 'db', image: null, note: '', busy: false, importing: false, checking: false, pick: '' };
  drawUpload();
}

export function closeUpload() {
  up = null;
  closeSheet('fwSheet');
}

// Starts a rollout after a confirmation; the sheet's buttons stay disabled until the answer.
async function start(img, devices) {
  if (up.busy) return;
  const macs = devices.map((d) => d.mac);
  if (!confirm(`Write ${img.fw_base} ${img.version} to ${macs.length} device(s)? Each one goes dark while it flashes and reboots.`)) return;
  up.busy = true;
  up.note = '';
  drawUpload();
  try {
    const started = await api('POST', '/api/ota', { fw_base: img.fw_base, version: img.version, macs, force: true });
    // The stream may have told this job's progress (even its end) before this answer came:
    // the answer is older news then, and taking it would hide the end, and the reading of
    // the list that follows it, from this page.
    if (!fw.job || fw.job.id !== started.id) onRollout(started);
  } catch (e) {
    up.busy = false;
    up.note = `Not started: ${e.message}`;
    drawUpload();
    return;
  }
  fw.selection.clear();
  closeUpload();
  redrawFirmware();
}

function uploadButton(img, devices) {
  return el('button', {
    type: 'button', class: 'primary', 'data-act': 'start', 'aria-label': `Upload to ${devices.length}: ${img.fw_base} ${img.version}`, disabled: up.busy || !devices.length,
    onclick: () => start(img, devices),
  }, `Upload to ${devices.length}`);
}

function imageLine(img, devices) {
  const on = devices.filter((d) => d.fw === img.version).length;
  return el('div', { class: 'fwimage', 'data-version': img.version },
    el('strong', { class: 'mono', text: img.version }),
    el('span', { class: 'muted', text: img.source === 'import' ? 'added by hand' : 'downloaded' }),
    on ? el('span', { class: 'muted', text: `${on} already on it` }) : null,
    uploadButton(img, devices));
}

async function checkInSheet() {
  if (up.checking) return;
  up.checking = true;
  drawUpload();
  const r = await runCheck();
  if (!up) return;
  up.checking = false;
  const rows = r.rows || [];
  if (r.failed || r.error || (rows.length && rows.every((x) => x.error))) up.note = 'No route to the feed from this machine. Use a file instead.';
  else up.note = `Fetched ${rows.filter((x) => x.fetched).length} image(s).`;
  await reloadImages();
  if (up) drawUpload();
}

function fromDatabase(devices) {
  const held = imagesByBuild();
  const byBuild = new Map();
  for (const d of devices) {
    const b = d.fw_base || '';
    if (!byBuild.has(b)) byBuild.set(b, []);
    byBuild.get(b).push(d);
  }
  const parts = [];
  for (const [build, members] of [...byBuild].filter(([b]) => b).sort()) {
    const images = held.get(build) || [];
    parts.push(el('div', { class: 'fwbuild', 'data-build': build },
      el('h4', { class: 'mono', text: `${build} · ${members.length} device(s)` }),
      images.length
        ? images.map((img) => imageLine(img, members))
        : el('p', { class: 'note' }, 'No image of this build is held. ',
          el('button', { type: 'button', id: 'fwSheetCheck', disabled: up.checking, onclick: checkInSheet }, up.checking ? 'Checking…' : 'Check the feed'),
          ' or use a file.')));
  }
  const unknown = byBuild.get('') || [];
  if (unknown.length) {
    const all = [...held.values()].flat();
    const fixture = (unknown[0].fixture || '').toLowerCase();
    const matches = (img) => fixture && img.fw_base.toLowerCase().startsWith(fixture);
    const options = all.slice().sort((a, b) => (matches(b) - matches(a)) || (a.fw_base < b.fw_base ? -1 : a.fw_base > b.fw_base ? 1 : 0) ||
      compareVersions(b.version, a.version));
    const pick = el('select', { id: 'fwPick', 'aria-label': 'Build and version these devices run', onchange: (e) => { up.pick = e.target.value; } },
      el('option', { value: '', text: 'choose the build and version' }),
      options.map((img) => {
        const key = `${img.fw_base} ${img.version}`;
        return el('option', { value: key, selected: up.pick === key, text: `${key}${matches(img) ? ' — matches the fixture' : ''}` });
      }));
    parts.push(el('div', { class: 'fwbuild', 'data-build': '' },
      el('h4', { text: `${NO_BUILD} · ${unknown.length} device(s)` }),
      el('p', { class: 'note', text: 'Firmware older than 2.23.15 does not report its build. Name the build and version these devices run.' }),
      pick,
      el('button', {
        type: 'button', class: 'primary', 'data-act': 'start', disabled: up.busy || !all.length, onclick: () => {
          const img = all.find((i) => `${i.fw_base} ${i.version}` === up.pick);
          if (!img) {
            up.note = 'Choose the build first.';
            drawUpload();
            return;
          }
          start(img, unknown);
        },
      }, `Upload to ${unknown.length}`)));
  }
  return parts;
}

async function importFile(file) {
  if (!file || up.importing) return;
  up.importing = true;
  up.image = null;
  up.note = '';
  drawUpload();
  const form = new FormData();
  form.append('file', file, file.name);
  try {
    const res = await fetch('/api/firmware/import', { method: 'POST', body: form });
    const data = await res.json().catch(() => null);
    if (!res.ok) throw new Error((data && data.error && data.error.message) || `${res.status} ${res.statusText}`);
    if (up) up.image = data;
  } catch (e) {
    if (up) up.note = `Not imported: ${e.message}`;
  }
  if (!up) return;
  up.importing = false;
  await reloadImages();
  if (up) drawUpload();
}

function fromFile(devices) {
  const input = el('input', { type: 'file', id: 'fwFile', accept: '.bin', disabled: up.importing });
  input.addEventListener('change', () => {
    const f = input.files[0];
    input.value = ''; // the same file chosen again is read again
    importFile(f);
  });
  const parts = [el('label', {}, 'A .bin file: ', input)];
  if (up.importing) parts.push(el('p', { class: 'note', text: 'Reading the file…' }));
  const img = up.image;
  if (!img) return parts;
  const fits = devices.filter((d) => !d.fw_base || d.fw_base === img.fw_base);
  const other = devices.filter((d) => d.fw_base && d.fw_base !== img.fw_base);
  const none = devices.filter((d) => !d.fw_base).length;
  parts.push(el('div', { class: 'fwimage', id: 'fwImported', 'data-version': img.version },
    el('strong', { class: 'mono', text: `${img.fw_base} ${img.version}` }),
    el('span', { class: 'muted', text: `${Math.round((img.size || 0) / 1024)} kB` }),
    uploadButton(img, fits)));
  if (other.length) parts.push(el('p', { class: 'note', text: `Left out, another build: ${other.map(displayName).join(', ')}.` }));
  if (none) parts.push(el('p', { class: 'note warn', text: `${none} of them report no build: make sure this image is theirs.` }));
  return parts;
}

function drawUpload() {
  if (!up) return;
  const devices = selectedDevices();
  const src = (key, label) => el('button', {
    type: 'button', class: up.from === key ? 'on' : '', 'aria-pressed': String(up.from === key), 'data-from': key,
    onclick: () => { up.from = key; up.note = ''; drawUpload(); },
  }, label);
  const body = [
    el('h3', { text: devices.length === 1 ? 'Upload firmware' : `Upload to ${devices.length} devices` }),
    el('div', { class: 'seg', role: 'group', 'aria-labelledby': 'fwFromLabel' }, el('span', { class: 'muted', id: 'fwFromLabel', text: 'Where does it come from? ' }),
      src('db', 'The database'), src('file', 'A file')),
    ...(up.from === 'db' ? fromDatabase(devices) : fromFile(devices)),
    up.note ? el('p', { class: 'note bad', id: 'fwSheetNote', role: 'status', text: up.note }) : null,
    el('p', { class: 'note', text: 'Each fixture goes dark for the whole flash. They are done a couple at a time, the first one on its own.' }),
    el('div', { class: 'row' }, el('button', { type: 'button', id: 'fwSheetClose', onclick: closeUpload }, 'Close')),
  ];
  showSheet('fwSheet', { close: () => { if (!up.busy) closeUpload(); } }, ...body);
}
