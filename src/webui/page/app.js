// Corvane's page: the tabs, the stream's messages handed to the views, and the keys and
// controls that belong to no one view. Each view is a module of its own under /js/.
//
// The views call one another (a button on one opens another's sheet, a save on one redraws
// another), so their imports run both ways. Modules bind imports when they are called, which
// is why no module does anything when it loads but declare: the page starts here, last.

import { $, $$ } from './js/dom.js';
import { connect, state } from './js/state.js';
import { loadAccess, startAccess } from './js/access.js';
import { drawCount, drawWave, noteWave, onPause, onScan, setServer } from './js/header.js';
import { loadEvents, refreshEvents } from './js/activity.js';
import { scheduleHealth, startHealth } from './js/health.js';
import { closeEdit, closePanel, drawDevices, dv, loadTable, refreshPanel, updateDevice } from './js/devices.js';
import { drawGroups, loadGroups, newGroup } from './js/groups.js';
import { closeAddToGroup, closeGroupSheet, closeReview, onGroupProgress, rv } from './js/group-sheets.js';
import { closePlanned } from './js/placeholders.js';
import { closeBind } from './js/bind.js';
import { loadNodes, pollNodes } from './js/nodes.js';
import { drawNetwork, loadNetwork } from './js/network.js';
import { onProjectChanged, openProjectFile, toggleProjectPop } from './js/project.js';
import { checkFeed, closeUpload, drawFirmware, loadFirmware, onRollout, onRolloutTarget, scheduleFirmware, updateFirmware, uploadOpen } from './js/firmware.js';

// ---------- tabs ----------

function showTab(name) {
  const btn = $(`#tabs button[data-tab="${name}"]`);
  if (!btn) name = 'devices';
  state.currentTab = name;
  for (const b of $$('#tabs button')) b.classList.toggle('on', b.dataset.tab === name);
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
  document.addEventListener('keydown', (e) => {
    if (e.key !== 'Escape') return;
    for (const p of $$('.pop')) p.hidden = true;
    if ($('#signInSheet')) $('#signInSheet').remove();
    else if ($('#securitySheet')) $('#securitySheet').remove();
    else if ($('#editSheet')) closeEdit();
    else if (uploadOpen()) closeUpload();
    else if ($('#reviewSheet')) { if (!rv.busy) closeReview(); }
    else if ($('#groupSheet')) closeGroupSheet();
    else if ($('#addGroupSheet')) closeAddToGroup();
    else if ($('#plannedSheet')) closePlanned();
    else if ($('#bindSheet')) closeBind();
    else if ($('#panel')) closePanel();
    if (dv.sortOpen) {
      dv.sortOpen = false;
      drawDevices();
    }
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
    if (!e.target.closest('.project')) $('#projPop').hidden = true;
    if (!e.target.closest('.attention')) $('#attnPop').hidden = true;
  });
  $('#nodePoll').addEventListener('click', pollNodes);
  $('#fwCheck').addEventListener('click', checkFeed);
  onProjectChanged(async () => {
    await loadTable();
    await loadGroups();
    drawGroups();
    drawDevices();
  });
  startAccess();
  startHealth();
  setInterval(drawWave, 250);
  drawCount();
  connect(handleMessage);
}

start();
