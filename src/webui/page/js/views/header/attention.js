// The header's attention count: the devices the manager lists as running hot, on a weak
// signal, rebooting often or offline (/api/health, read when the page starts, every 30 s and
// soon after a device's presence changes), and the list it opens, where a device's entry
// opens its panel.

import { $, el, keepFocus, redrawWhenFree, showPop } from '../../dom.js';
import { clockText, displayName } from '../../format.js';
import { openPanel } from '../../nav.js';
import { api, state } from '../../state.js';

const POLL_MS = 30000;

const minus = (n) => (n < 0 ? `−${Math.abs(n)}` : String(n));

// Each list of the answer: its heading and how an entry's figure reads.
export const CONCERNS = [
  ['hot', 'Hot', (x) => `${Number(x.temp).toFixed(1)} °C`],
  ['weak_signal', 'Weak signal', (x) => `${minus(x.rssi)} dBm`],
  ['rebooting', 'Rebooting', (x) => `${x.reboots} reboot${x.reboots === 1 ? '' : 's'} in 24 h`],
  ['offline', 'Offline', (x) => `offline since ${clockText(x.since)}`],
];

// The devices the answer names, each counted once however many lists hold it.
export function attentionMacs(h) {
  const macs = new Set();
  for (const [key] of CONCERNS) for (const x of (h && h[key]) || []) macs.add(x.mac);
  return macs;
}

let timer = null;
let soon = null;

export async function loadHealth() {
  try {
    state.health = await api('GET', '/api/health');
  } catch {
    return; // what was shown stays until an answer comes
  }
  drawAttention();
}

export function startHealth() {
  $('#attention').addEventListener('click', toggleAttention);
  loadHealth();
  clearInterval(timer);
  timer = setInterval(loadHealth, POLL_MS);
}

// A device came or went: read again shortly, once for a whole wave of changes.
export function scheduleHealth() {
  if (soon) return;
  soon = setTimeout(() => { soon = null; loadHealth(); }, 2000);
}

function thresholdsText(t) {
  if (!t) return '';
  return `Listed: above ${t.temp_c} °C, a signal below ${minus(t.rssi_dbm)} dBm, more than ${t.reboots_per_day} reboots a day, or offline.`;
}

export function drawAttention() {
  const chip = $('#attention');
  const n = attentionMacs(state.health).size;
  $('#attnBox').hidden = n === 0;
  chip.textContent = `${n} ${n === 1 ? 'needs' : 'need'} attention`;
  // Said once when the count changes (a polite live region beside the chip, which comes and
  // goes with it), not at every poll.
  const said = n ? chip.textContent : '';
  if ($('#attnLive').textContent !== said) $('#attnLive').textContent = said;
  chip.title = thresholdsText(state.health && state.health.thresholds);
  const pop = $('#attnPop');
  if (!n) showPop(pop, false);
  if (!pop.hidden) redrawWhenFree(pop, () => keepFocus(drawPop));
}

function toggleAttention() {
  const pop = $('#attnPop');
  showPop(pop, pop.hidden);
  if (!pop.hidden) drawPop();
}

function drawPop() {
  const h = state.health || {};
  const pop = $('#attnPop');
  const parts = [];
  for (const [key, heading, figure] of CONCERNS) {
    const list = h[key] || [];
    if (!list.length) continue;
    parts.push(el('div', { class: 'attn-group', 'data-concern': key },
      el('h4', { text: heading }),
      list.map((x) => {
        const d = state.devices.get(x.mac);
        const name = x.name || (d ? displayName(d) : x.mac);
        return el('button', {
          type: 'button', class: 'attn-item', 'data-mac': x.mac,
          // The panel's Escape gives the focus back to the chip, the list being closed.
          onclick: () => { showPop(pop, false); $('#attention').focus(); openPanel(x.mac); },
        },
        el('span', { class: 'attn-name', text: name }),
        x.fixture ? el('span', { class: 'muted', text: x.fixture }) : null,
        el('span', { class: 'attn-figure', text: figure(x) }));
      })));
  }
  pop.replaceChildren(...parts);
}
