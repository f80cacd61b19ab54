// The Nodes tab: everything on the network that answers ArtPoll, Solvanta or not, with
// Poll and each managed device's own page.

import { $, el } from '../../dom.js';
import { openDeviceUI } from '../../proxy.js';
import { api } from '../../state.js';

const nv = { body: null, failed: false };

export async function loadNodes() {
  try {
    nv.body = await api('GET', '/api/nodes');
    nv.failed = false;
  } catch {
    nv.failed = true;
  }
  drawNodes();
}

function nodeChip(n) {
  if (n.device) return el('span', { class: 'chip ok', text: n.device });
  if (n.ours) return el('span', { class: 'chip warn', text: 'Solvanta, not adopted' });
  return null;
}

export function drawNodes() {
  const root = $('#nodes');
  root.replaceChildren();
  if (nv.failed) {
    root.append(el('p', { class: 'empty', text: 'Could not read the node list.' }));
    return;
  }
  const body = nv.body || { listening: true, nodes: [] };
  if (body.listening === false)
    root.append(el('div', { class: 'banner' }, el('strong', { text: 'Not listening for Art-Net.' }), ` ${body.note || ''}`));
  const nodes = body.nodes || [];
  if (!nodes.length) {
    root.append(el('p', { class: 'empty',
      text: 'No node has announced itself yet. Press Poll, or check that this machine is on the lighting network.' }));
    return;
  }
  const head = el('tr', {}, ...['Node', 'Address', 'Maker', 'Ports', 'Universes', 'RDM', 'MAC', 'Report']
    .map((h) => el('th', { text: h })), el('th', {}, el('span', { class: 'sr-only', text: 'Its page' })));
  const rows = nodes.map((n) => {
    const ports = n.ports || [];
    return el('tr', { 'data-ip': n.ip },
      el('td', {}, el('span', { class: 'node-name', text: n.long_name || n.short_name || '-' }), ' ', nodeChip(n)),
      el('td', { class: 'mono', text: n.ip }),
      el('td', { text: n.manufacturer || '-' }),
      el('td', { class: ports.length ? '' : 'bad', text: String(ports.length) }),
      el('td', { text: ports.map((p) => p.universe).join(', ') || '-' }),
      el('td', { text: n.rdm_capable ? 'capable' : 'no' }),
      el('td', { class: 'mono', text: n.mac || 'not reported' }),
      el('td', { class: 'note', text: n.report || '' }),
      el('td', {}, n.device_mac
        ? el('button', { type: 'button', class: 'open-ui', 'data-rig': true, 'aria-label': `Open UI of ${n.long_name || n.short_name || n.ip}`, onclick: () => openDeviceUI(n.device_mac) }, 'Open UI')
        : null));
  });
  root.append(el('table', { class: 'list nodes' }, el('thead', {}, head), el('tbody', {}, rows)));
}

export async function pollNodes() {
  const btn = $('#nodePoll');
  btn.disabled = true;
  try {
    await api('POST', '/api/traffic/poll');
    // Replies arrive over the next moment.
    await new Promise((r) => setTimeout(r, 1200));
    await loadNodes();
  } catch (e) {
    alert(`Could not poll: ${e.message}`);
  } finally {
    btn.disabled = false;
  }
}
