// What the Devices tab's list, panel and sheets share: the operator's choices (redraws read
// them, never the document), the tab's note, and the mark of a device's link.

import { $, $$, el } from '../../dom.js';
import { signalLevel } from '../../format.js';
import { icon, signalBars } from '../../icons.js';

export const dv = {
  filter: '',
  sort: { key: 'name', dir: 1 },
  groupBy: 'group',
  selection: new Set(),
  collapsed: new Set(),
  selectMode: false,
  sortOpen: false,
  panel: null, // MAC of the open panel
  panelSub: null, // 'upload' or 'group' while that form of the panel is open
  upload: { file: null, network: false, note: '' },
  groupPick: null, // the panel's group form: {target, name, note}
  panelInfo: new Map(), // MAC -> {features, personalities, dmxmap} read when the panel opened
  note: '',
  drawn: new Map(), // MAC -> row element of the last full draw
  drawQueued: false,
};

export function say(text) {
  dv.note = text;
  const n = $('#dvNote');
  if (n) n.textContent = text;
}

// The row of the device whose panel is open is marked. The list draws it so; opening or
// closing the panel marks it without drawing the list again.
export function markOpen() {
  for (const r of $$('#dvList .drow')) r.classList.toggle('open', r.dataset.mac === dv.panel);
}

// How a device is linked: wired, its own access point, or Wi-Fi with its signal in bars.
export function linkMark(d) {
  if (d.last_mode === 'ETH') return el('span', { class: 'link', title: 'wired' }, icon('wired'), ' ETH');
  if (d.last_mode === 'AP') return el('span', { class: 'link', title: 'access point' }, icon('ap'), ' AP');
  const s = signalLevel(d.rssi);
  return el('span', { class: `link ${s.cls}`, title: `Wi-Fi, ${s.text}` }, signalBars(s.bars, `Wi-Fi signal: ${s.text}`), ` ${d.last_mode || ''}`);
}
