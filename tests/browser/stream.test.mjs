// The page's stream across a drop: it reconnects with the number it last took, and then
// shows every device's state and telemetry as the manager has them, and a rename made while
// it was away. Run inside the private network namespace (ctest does), with CORVANE_BIN and
// LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renameDevice, startRig, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const K2 = 'E8:31:CD:F0:00:03';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-stream-'));
let rig;

before(async () => {
  // SXH02 goes quiet 20 s in: while the page is away, so only the resumed stream tells it.
  rig = await startRig(dataDir, PORT, { simArgs: ['-dead', 'SXH02', '-dead-after', '20s'], fleet: 6 });
});

after(async () => {
  await rig?.end();
});

const api = async (path) => (await fetch(`${BASE}${path}`)).json();

test('after a drop the page resumes and shows the fleet as the manager has it', async () => {
  const page = await rig.browser.newPage();
  const errors = [];
  // The panel of the device that went quiet asks it for its settings, which the manager
  // answers 502: that is the device, not the page.
  page.on('console', (m) => { if (m.type() === 'error' && !/status of 502/.test(m.text())) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  // The stream goes through the test, which can drop it and keep the page away a while.
  const urls = [];
  let current = null;
  let holdNext = 0;
  await page.routeWebSocket(/\/api\/stream/, async (ws) => {
    urls.push(ws.url());
    const hold = holdNext;
    holdNext = 0;
    if (hold) await new Promise((r) => setTimeout(r, hold));
    current = { ws, server: ws.connectToServer() };
  });
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow[data-state="online"]').length === 6, null, { timeout: 20000 });
  assert.match(urls[0], /[?&]changes=1/);
  // Telemetry as what changed has come in at least once before the drop.
  await waitFor(() => page.evaluate(() => performance.getEntriesByName('stream.device.telemetry').length > 0),
    'telemetry as changes', 20000);

  // Away across a discovery wave and SXH02 going quiet; renamed meanwhile.
  holdNext = 17000;
  current.ws.close();
  current.server.close();
  await renameDevice(BASE, K2, 'Renamed while away');
  await waitFor(() => urls.length === 2, 'a reconnect', 10000);
  assert.match(urls[1], /[?&]since=\d+/, 'the page resumes from the number it last took');
  await page.waitForFunction((k) => document.querySelector(`#dvList .drow[data-mac="${k}"] .dname`)?.textContent === 'Renamed while away',
    K2, { timeout: 30000 });
  // A resumed stream sends no hello: the page held its records and merged what it missed.
  assert.equal(await page.evaluate(() => performance.getEntriesByName('stream.hello').length), 1);

  // Every device's state as the manager has it, and its uptime and temperature as its
  // panel shows them (the stream may be mid-wave at any one look, so it is looked at again).
  const devices = await api('/api/devices');
  assert.equal(devices.length, 6);
  for (const d of devices) {
    await waitFor(async () => {
      const want = (await api(`/api/devices/${d.mac}`));
      const shown = await page.evaluate((k) => document.querySelector(`#dvList .drow[data-mac="${k}"]`)?.dataset.state, d.mac);
      return shown === want.state;
    }, `the state of ${d.mac}`, 20000);
    await page.click(`#dvList .drow[data-mac="${d.mac}"]`);
    await waitFor(async () => {
      const want = await api(`/api/devices/${d.mac}`);
      const shown = await page.evaluate(() => Object.fromEntries([...document.querySelectorAll('#panel .kv')]
        .map((kv) => [kv.querySelector('.k').textContent, kv.querySelector('.v').textContent])));
      const uptime = await page.evaluate((s) => import('/js/format.js').then((m) => (s ? m.uptimeText(s) : undefined)), want.uptime_sec);
      return shown.Uptime === uptime && shown.Temperature === (want.temp ? `${want.temp} °C` : undefined);
    }, `the telemetry of ${d.mac} in its panel`, 20000);
    await page.click('#panelClose');
  }
  assert.deepEqual(errors, []);
  await page.close();
});
