// The Activity tab: the latest entries of the event log.

import { $, el } from './dom.js';
import { displayName, timeText } from './format.js';
import { api, state } from './state.js';

export async function loadEvents() {
  const root = $('#events');
  let events;
  try {
    events = await api('GET', '/api/events?n=25');
  } catch (e) {
    root.replaceChildren(el('p', { class: 'note', text: e.message }));
    return;
  }
  if (!events || !events.length) {
    root.replaceChildren(el('p', { class: 'empty', text: 'Nothing yet.' }));
    return;
  }
  const rows = events.map((ev) => {
    const d = ev.mac && state.devices.get(ev.mac);
    return el('tr', {},
      el('td', { class: 'mono', text: timeText(ev.ts) }),
      el('td', { class: `lvl-${ev.level}`, text: ev.kind }),
      el('td', { text: d ? displayName(d) : ev.mac || '' }),
      el('td', { text: ev.msg }),
    );
  });
  root.replaceChildren(el('table', { class: 'list' }, el('tbody', {}, rows)));
}
