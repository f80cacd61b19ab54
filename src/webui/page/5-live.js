// ---------- activity ----------

async function loadEvents() {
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

// ---------- stream ----------

// Each message's handling is measured (Performance API), so the cost of a wave on a large
// fleet can be read from the page.
function onMessage(m) {
  const t0 = performance.now();
  handleMessage(m);
  performance.measure(`stream.${m.t}`, { start: t0 });
  if (performance.getEntriesByType('measure').length > 5000) performance.clearMeasures();
}

function handleMessage(m) {
  if (typeof m.seq === 'number') state.lastSeq = m.seq;
  switch (m.t) {
    case 'hello': {
      state.devices.clear();
      for (const d of m.snapshot.devices || []) state.devices.set(d.mac, d);
      setServer(m.snapshot.server);
      drawDevices();
      loadGroups();
      if (dv.panel) drawPanel();
      const want = location.hash.replace('#', '') || 'devices';
      state.loaded.delete(want);
      showTab(want);
      break;
    }
    case 'device.upsert': {
      noteWave();
      const prev = state.devices.get(m.d.mac);
      state.devices.set(m.d.mac, m.d);
      updateDevice(prev, m.d);
      if (dv.panel === m.d.mac) drawPanel();
      if ((!prev || prev.state !== m.d.state) && state.loaded.has('activity')) loadEvents();
      break;
    }
    case 'group.progress':
      onGroupProgress(m.d);
      break;
    case 'device.gone':
      state.devices.delete(m.d.mac);
      state.table = state.table.filter((r) => r.mac !== m.d.mac);
      dv.selection.delete(m.d.mac);
      if (dv.panel === m.d.mac) closePanel();
      drawDevices();
      if (state.loaded.has('patching')) loadGroups();
      break;
    default:
      break;
  }
}

function connect() {
  const proto = location.protocol === 'https:' ? 'wss:' : 'ws:';
  const since = state.lastSeq ? `?since=${state.lastSeq}` : '';
  const ws = new WebSocket(`${proto}//${location.host}/api/stream${since}`);
  const conn = $('#conn');
  ws.onopen = () => {
    conn.textContent = 'live';
    conn.className = 'chip live';
  };
  ws.onmessage = (ev) => {
    try {
      onMessage(JSON.parse(ev.data));
    } catch (e) {
      console.error('stream message', e);
    }
  };
  ws.onclose = () => {
    conn.textContent = 'reconnecting';
    conn.className = 'chip down';
    setTimeout(connect, 2000);
  };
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
    if ($('#editSheet')) closeEdit();
    else if ($('#reviewSheet')) { if (!rv.busy) closeReview(); }
    else if ($('#groupSheet')) closeGroupSheet();
    else if ($('#addGroupSheet')) closeAddToGroup();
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
  $('#projBtn').addEventListener('click', () => {
    $('#projPop').hidden = !$('#projPop').hidden;
  });
  setInterval(drawWave, 250);
  drawCount();
  connect();
}

start();
