// Corvane's page: the tabs, the stream's messages handed to the views, and the keys and
// controls that belong to no one view.
//
// The modules form a one-way graph. This entry imports the views (js/views/<view>/, one
// folder per tab, and the header's); a view imports modules of its own folder and the shared
// ones in js/ (state and stream, API reads, DOM helpers, wording, icons, navigation); shared
// modules import only each other. A view asks another for something (a device's panel)
// through js/nav.js, and learns of changes to what it shows through `watch` in js/state.js.
// Modules do nothing when they load but declare: the page starts here, last.

import { $, $$, closeTopSheet, showPop } from './js/dom.js';
import { loadGroups } from './js/group-data.js';
import { loadTable } from './js/fleet.js';
import { connect, state } from './js/state.js';
import { loadAccess, startAccess } from './js/views/header/access.js';
import { scheduleHealth, startHealth } from './js/views/header/attention.js';
import { drawWave, noteWave, onPause, onScan, setServer } from './js/views/header/bar.js';
import { onProjectChanged, openProjectFile, toggleProjectPop } from './js/views/header/project.js';
import { loadEvents, refreshEvents } from './js/views/activity/activity.js';
import { closeSortPop, drawCount, drawDevices, updateDevice } from './js/views/devices/list.js';
import { closePanel, refreshPanel } from './js/views/devices/panel.js';
import { startDevices } from './js/views/devices/start.js';
import { dv } from './js/views/devices/view.js';
import { drawGroups } from './js/views/groups/cards.js';
import { newGroup } from './js/views/groups/actions.js';
import { onGroupProgress } from './js/views/groups/review.js';
import { startGroups } from './js/views/groups/start.js';
import { checkFeed, drawFirmware, updateFirmware } from './js/views/firmware/list.js';
import { loadFirmware, scheduleFirmware } from './js/views/firmware/model.js';
import { onRollout, onRolloutTarget } from './js/views/firmware/rollout.js';
import { startFirmware } from './js/views/firmware/start.js';
import { loadNodes, pollNodes } from './js/views/nodes/nodes.js';
import { drawNetwork, loadNetwork } from './js/views/network/network.js';

// ---------- tabs ----------

function showTab(name) {
  const btn = $(`#tabs button[data-tab="${name}"]`);
  if (!btn) name = 'devices';
  state.currentTab = name;
  for (const b of $$('#tabs button')) {
    b.classList.toggle('on', b.dataset.tab === name);
    if (b.dataset.tab === name) b.setAttribute('aria-current', 'page');
    else b.removeAttribute('aria-current');
  }
  for (const s of $$('main > section')) s.hidden = s.dataset.tab !== name;
  history.replaceState(null, '', `#${name}`);
  if (!state.loaded.has(name)) {
    state.loaded.add(name);
    loadTab(name);
  } else if (name === 'firmware') {
    drawFirmware(); // its list follows the fleet only while it is shown
  }
}

function loadTab(name) {
  switch (name) {
    case 'devices':
      if (!state.table.length) loadTable();
      drawDevices();
      break;
    case 'patching':
      loadTable().then(loadGroups).then(drawGroups);
      break;
    case 'activity':
      loadEvents();
      break;
    case 'firmware':
      loadFirmware();
      break;
    case 'nodes':
      loadNodes();
      break;
    case 'network':
      loadNetwork();
      break;
    default:
      break;
  }
}

// ---------- stream ----------

// A device's new record, whole: stored, and every view showing it told.
function deviceChanged(d) {
  noteWave();
  const prev = state.devices.get(d.mac);
  state.devices.set(d.mac, d);
  updateDevice(prev, d);
  if (dv.panel === d.mac) refreshPanel();
  if (state.loaded.has('firmware')) updateFirmware(prev, d);
  if (!prev || prev.state !== d.state) {
    scheduleHealth();
    if (state.loaded.has('activity')) refreshEvents();
  }
}

function handleMessage(m) {
  switch (m.t) {
    case 'hello': {
      state.devices.clear();
      for (const d of m.snapshot.devices || []) state.devices.set(d.mac, d);
      setServer(m.snapshot.server);
      loadAccess(); // a restarted manager has signed everyone out
      if (state.loaded.has('network')) drawNetwork();
      // After a reconnect (the manager may have restarted) the rollout is read afresh.
      if (state.loaded.has('firmware')) loadFirmware();
      drawDevices();
      loadGroups();
      if (dv.panel) refreshPanel();
      const want = location.hash.replace('#', '') || 'devices';
      state.loaded.delete(want);
      showTab(want);
      break;
    }
    case 'device.upsert':
      deviceChanged(m.d);
      break;
    case 'device.telemetry': {
      // What changed of a device the page holds; one it does not hold (which a resumed
      // stream would have sent whole) is left for the next whole record.
      const prev = state.devices.get(m.d.mac);
      if (prev) deviceChanged({ ...prev, ...m.d });
      break;
    }
    case 'ota':
      onRollout(m.ota);
      break;
    case 'ota.target':
      onRolloutTarget(m.ota);
      break;
    case 'group.progress':
      onGroupProgress(m.d);
      break;
    case 'device.gone':
      state.devices.delete(m.d.mac);
      state.table = state.table.filter((r) => r.mac !== m.d.mac);
      dv.selection.delete(m.d.mac);
      if (dv.panel === m.d.mac) closePanel();
      drawDevices();
      if (state.loaded.has('firmware')) scheduleFirmware();
      if (state.loaded.has('patching')) loadGroups();
      scheduleHealth();
      break;
    default:
      break;
  }
}

// ---------- start ----------

function trackTopbar() {
  const set = () => document.documentElement.style.setProperty('--topbar-h', `${$('#topbar').offsetHeight}px`);
  new ResizeObserver(set).observe($('#topbar'));
  set();
}

function start() {
  trackTopbar();
  for (const b of $$('#tabs button')) b.addEventListener('click', () => showTab(b.dataset.tab));
  $('#pause').addEventListener('click', onPause);
  $('#scan').addEventListener('click', onScan);
  $('#groupNew').addEventListener('click', newGroup);
  // Escape closes the header's pop-ups (the focus, when it was in one, back on its button),
  // the sheet on top (as its own Close would, the focus back on what opened it), and the
  // Devices tab's sort choices.
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    for (const p of $$('.pop')) {
      if (p.hidden) continue;
      const inside = p.contains(document.activeElement);
      showPop(p, false);
      if (inside) $(`[aria-controls="${p.id}"]`)?.focus();
    }
    closeTopSheet();
    closeSortPop();
  });
  // A changed #tab (back, forward, a link) switches the tab on an open page too.
  window.addEventListener('hashchange', () => {
    const want = location.hash.replace('#', '') || 'devices';
    if (want !== state.currentTab) showTab(want);
  });
  $('#projBtn').addEventListener('click', toggleProjectPop);
  $('#projFile').addEventListener('change', openProjectFile);
  // A click anywhere outside the project menu or the attention list closes it.
  document.addEventListener('click', (e) => {
    if (!e.target.closest('.project')) showPop($('#projPop'), false);
    if (!e.target.closest('.attention')) showPop($('#attnPop'), false);
  });
  $('#nodePoll').addEventListener('click', pollNodes);
  $('#fwCheck').addEventListener('click', checkFeed);
  onProjectChanged(async () => {
    await loadTable();
    await loadGroups();
    drawGroups();
    drawDevices();
  });
  startDevices();
  startGroups();
  startFirmware();
  startAccess();
  startHealth();
  setInterval(drawWave, 250);
  drawCount();
  connect(handleMessage);
}

start();
