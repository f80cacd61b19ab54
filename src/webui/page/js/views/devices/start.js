// The Devices tab at the page's start: what it offers the other views (a device's panel, its
// edit sheet, identifying it) and what it follows.

import { offer } from '../../nav.js';
import { state, watch } from '../../state.js';
import { identifyOne } from './actions.js';
import { openEdit } from './edit.js';
import { scheduleDevices } from './list.js';
import { closePanel, openPanel, refreshPanel } from './panel.js';
import { dv } from './view.js';

export function startDevices() {
  offer('panel', openPanel);
  offer('edit', openEdit);
  offer('identify', identifyOne);
  // A device may have gone (forgotten, or handed its place to another): its panel goes too.
  watch('devices', () => {
    if (dv.panel && !state.devices.has(dv.panel)) closePanel();
    else if (dv.panel) refreshPanel();
    scheduleDevices();
  });
  watch('table', () => {
    scheduleDevices();
    if (dv.panel) refreshPanel();
  });
  // The list's buckets are the groups.
  watch('groups', scheduleDevices);
}
