// The Devices tab in headless Chromium against a running manager and the emulated fleet:
// filter, sort, group, bulk identify, the detail panel, the edit sheet, undo, download and
// upload of a configuration, and a row that changes live. Run inside the private network
// namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renameDevice, startRig, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const K1 = 'E8:31:CD:F0:00:00', K2 = 'E8:31:CD:F0:00:03', H2 = 'E8:31:CD:F0:00:05';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-devices-'));
let rig, browser, udp;
const highlights = [];

async function deviceConfig(ip) {
  return (await fetch(`http://${ip}/api/config`)).json();
}

before(async () => {
  // The identify command goes to UDP 4212 of each device; this socket stands in for them.
  udp = createSocket('udp4');
  udp.on('message', (msg) => highlights.push({ text: msg.toString() }));
  await new Promise((r) => udp.bind(4212, '0.0.0.0', r));
  // SXH02 goes quiet 25 s in, so its row has to change while the page is open.
  rig = await startRig(dataDir, PORT, { simArgs: ['-dead', 'SXH02', '-dead-after', '25s'] });
  browser = rig.browser;
});

after(async () => {
  await rig?.end();
  udp?.close();
});

const macsShown = (page) => page.locator('#dvList .drow').evaluateAll((rows) => rows.map((r) => r.dataset.mac));

test('the Devices tab: find, select, inspect, edit, undo, restore, and follow the fleet live', async () => {
  const page = await browser.newPage({ acceptDownloads: true });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  page.on('dialog', (d) => { dialogs.push(d.message()); d.accept(); });

  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow[data-state="online"]').length === 6, null, { timeout: 20000 });

  // Filter narrows; the count says how many of how many.
  await page.fill('#dvFilter', 'sxk');
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 2);
  assert.equal(await page.textContent('#dvCount'), '2 of 6 shown');
  await page.fill('#dvFilter', '');
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 6);

  // Sort by address, descending: numbers, not text.
  await page.click('#dvSortBtn');
  await page.click('#dvSortPop [data-group="none"]');
  await page.click('#dvSortPop [data-sort="ip"]');
  await page.click('#dvSortPop [data-dir="desc"]');
  const ips = await page.locator('#dvList .drow .l2 .mono').allTextContents();
  assert.deepEqual(ips, ['127.0.0.7', '127.0.0.6', '127.0.0.5', '127.0.0.4', '127.0.0.3', '127.0.0.2']);

  // Group by fixture.
  await page.click('#dvSortPop [data-group="fixture"]');
  const buckets = await page.locator('#dvList .bucket').evaluateAll((bs) => bs.map((b) => b.dataset.bucket));
  assert.deepEqual(buckets, ['Brisel', 'Hovane', 'Kardel']);
  await page.click('#dvSortPop [data-group="none"]');
  await page.click('#dvSortBtn');

  // Select both Kardels and identify them: two HIGHLIGHT commands go out.
  await page.click('#dvSelectBtn');
  await page.click(`#dvList .drow[data-mac="${K1}"]`, { position: { x: 3, y: 3 } });
  await page.click(`#dvList .drow[data-mac="${K2}"]`, { position: { x: 3, y: 3 } });
  assert.equal(await page.textContent('#dvSelected'), '2 selected');
  await page.click('#bulkIdentify');
  await page.waitForFunction(() => document.querySelector('#dvNote').textContent.startsWith('Identify sent to 2 device(s)'));
  await waitFor(() => highlights.length >= 2, 'two HIGHLIGHT datagrams', 3000);
  assert.deepEqual(highlights.map((h) => h.text), ['{"cmd":"HIGHLIGHT"}', '{"cmd":"HIGHLIGHT"}']);
  // A reply that changes a row while it is held down does not swallow the click: the row is
  // drawn again after the release.
  const held = await page.locator(`#dvList .drow[data-mac="${K2}"]`).boundingBox();
  await page.mouse.move(held.x + 3, held.y + 3);
  await page.mouse.down();
  await renameDevice(BASE, K2, 'Held row');
  await page.mouse.up();
  assert.equal(await page.textContent('#dvSelected'), '1 selected');
  await page.waitForFunction((mac) => document.querySelector(`#dvList .drow[data-mac="${mac}"] .dname`)?.textContent === 'Held row', K2);
  await renameDevice(BASE, K2, '');
  await page.click(`#dvList .drow[data-mac="${K2}"]`, { position: { x: 3, y: 3 } });
  assert.equal(await page.textContent('#dvSelected'), '2 selected');

  // A filter that hides a selected device drops it from the selection.
  await page.fill('#dvFilter', 'SXK01');
  await page.waitForFunction(() => document.querySelector('#dvSelected').textContent === '1 selected');
  await page.fill('#dvFilter', '');
  await page.click('#bulkClear');
  await page.click('#dvSelectBtn');

  // The panel of a Kardel: nine personalities and its DMX map.
  await page.click(`#dvList .drow[data-mac="${K1}"]`, { position: { x: 3, y: 3 } });
  await page.waitForSelector('#panelPersonalities li');
  assert.equal(await page.locator('#panelPersonalities li').count(), 9);
  assert.match(await page.textContent('#panelDMXMap'), /U0: 1–120, 121–126, 127–133/);

  // Edit the universe in the sheet: it reaches the emulated device.
  await page.click('#panelEdit');
  await page.fill('#editUniverse', '3');
  await page.click('#editSave');
  await page.waitForFunction(() => document.querySelector('#editNote').textContent === 'Written.');
  assert.equal((await deviceConfig('127.0.0.2')).dmx.universe, 3);
  await page.keyboard.press('Escape');

  // Undo lists the change and restores the device.
  dialogs.length = 0;
  await page.click('#panelUndo');
  await waitFor(() => dialogs.length >= 2, 'the undo confirmation and its result');
  assert.match(dialogs[0], /^Restore the configuration recorded at /);
  assert.match(dialogs[0], /dmx\.universe: 3 → 0/);
  assert.equal(dialogs[1], 'Restored.');
  assert.equal((await deviceConfig('127.0.0.2')).dmx.universe, 0);

  // Download the configuration and upload it again.
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('#panelDownload')]);
  const saved = join(dataDir, 'backup.json');
  await download.saveAs(saved);
  assert.match(download.suggestedFilename(), /^Kardel-SXK01-\d{8}-\d{4}\.json$/);
  assert.equal(JSON.parse(readFileSync(saved, 'utf8')).ID_fixture, 'SXK01');
  await page.click('#panelUpload');
  await page.setInputFiles('#uploadFile', saved);
  await page.click('#uploadWrite');
  await page.waitForFunction(() => document.querySelector('#uploadNote').textContent === 'Written.');
  await page.keyboard.press('Escape');

  // SXH02 goes quiet: its row turns stale without a reload, and the list keeps its state.
  await page.fill('#dvFilter', 'SX');
  await page.waitForFunction((mac) => document.querySelector(`#dvList .drow[data-mac="${mac}"]`)?.dataset.state === 'stale',
    H2, { timeout: 70000 });
  assert.equal(await page.inputValue('#dvFilter'), 'SX');
  assert.equal((await macsShown(page)).length, 6);

  // A changed #tab switches the tab on the open page.
  await page.evaluate(() => { location.hash = '#activity'; });
  await page.waitForFunction(() => !document.querySelector('section[data-tab="activity"]').hidden);

  assert.deepEqual(errors, []);
});
