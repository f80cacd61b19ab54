// The header: the manager's state and the discovery banner, the wave marker on the Scan
// button, Pause and Scan. (The online count is the Devices list's: it follows the fleet.)

import { $, el } from '../../dom.js';
import { api, state } from '../../state.js';

export function setServer(info) {
  state.server = info;
  $('#pause').textContent = info.paused ? 'Resume' : 'Pause';
  $('#projName').textContent = info.project || 'no project';
  const banner = $('#banner');
  banner.replaceChildren();
  if (info.discovery_error) {
    banner.append(
      el('div', { class: 'banner bad' },
        el('strong', { text: 'Discovery is not running.' }),
        `${info.discovery_error}. Nothing will be found until this is resolved — usually another ` +
          'scanner is holding UDP port 4211: an older copy of Corvane, or a Solvanta device acting as a discovery master.'),
    );
  } else if (info.paused) {
    banner.append(
      el('div', { class: 'banner' },
        el('strong', { text: 'Paused.' }),
        'Corvane is not probing the network. Known devices stay listed but stop updating.'),
    );
  }
}

async function refreshSystem() {
  try {
    setServer(await api('GET', '/api/system'));
  } catch {
    // the stream resends a snapshot when it reconnects
  }
}

export function noteWave() {
  const now = Date.now();
  if (now - state.lastWave > 2000) state.lastWave = now;
}

export function drawWave() {
  const btn = $('#scan');
  const title = (t) => { if (!btn.dataset.ro) btn.title = t; }; // a reader's page says why it is disabled
  const period = ((state.server && state.server.wave_sec) || 15) * 1000;
  if (!state.lastWave) {
    btn.style.setProperty('--wave', '0');
    title(`The fleet is probed every ${period / 1000} s.`);
    return;
  }
  const since = Date.now() - state.lastWave;
  btn.style.setProperty('--wave', String(Math.min(1, Math.max(0, since / period))));
  title(`The fleet answers every ${period / 1000} s; last heard ${Math.round(since / 1000)} s ago.`);
}

export async function onPause() {
  const paused = !(state.server && state.server.paused);
  try {
    setServer(await api('POST', '/api/system/pause', { paused }));
  } catch (e) {
    alert(`Could not ${paused ? 'pause' : 'resume'}: ${e.message}`);
  }
}

export async function onScan() {
  const btn = $('#scan');
  btn.disabled = true;
  btn.textContent = 'Scanning';
  try {
    await api('POST', '/api/discovery/scan');
    await new Promise((r) => setTimeout(r, 5000));
  } catch {
    await refreshSystem();
  }
  btn.disabled = false;
  btn.textContent = 'Scan';
}
