// The fleet and its patch table as the manager lists them, read into `state`; the views that
// show them are told.

import { api, state, tell } from './state.js';

export async function loadTable(refresh = false) {
  try {
    state.table = (await api('GET', `/api/patchtable${refresh ? '?refresh=1' : ''}`)) || [];
  } catch {
    return; // the list still shows what discovery knows
  }
  tell('table');
}

// The whole fleet as the manager lists it. The stream keeps the list current as devices answer;
// placeholders answer nothing, so after adding some the page reads the list at once.
export async function loadDevices() {
  let list;
  try {
    list = (await api('GET', '/api/devices')) || [];
  } catch {
    return;
  }
  state.devices.clear();
  for (const d of list) state.devices.set(d.mac, d);
  tell('devices');
}
