// The Firmware tab in headless Chromium against a running manager and the emulated fleet:
// choosing devices, importing an image from a file, starting a rollout and following it to
// its end, cancelling one, and the feed check's notes. Run inside the private network
// namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renameDevice, startRig } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const K1 = 'E8:31:CD:F0:00:00', K2 = 'E8:31:CD:F0:00:03';
const B1 = 'E8:31:CD:F0:00:01', B2 = 'E8:31:CD:F0:00:04';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-firmware-'));
let rig, browser;

before(async () => {
  // The feed is a closed port on this machine: a check finds no route and nothing leaves it.
  rig = await startRig(dataDir, PORT, { settings: { firmware_feed: 'https://127.0.0.1:9' }, fleet: 6 });
  browser = rig.browser;
});

after(() => rig?.end());

async function openFirmware() {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await page.goto(`${BASE}/#firmware`);
  await page.waitForFunction(() => document.querySelectorAll('#fwList .fwrow').length === 6, null, { timeout: 20000 });
  return { page, errors };
}

const rows = (page) => page.locator('#fwList .fwrow').evaluateAll((rs) => rs.map((r) => r.dataset.mac));
const phases = (page) => page.locator('#fwRollout .fwtarget').evaluateAll((rs) =>
  Object.fromEntries(rs.map((r) => [r.dataset.mac, { phase: r.dataset.phase, value: r.querySelector('progress').value }])));

test('Firmware: telemetry redraws a device\'s row, not the list; a rename that moves it redraws the list', async () => {
  // The fleet is settled here (no rollout yet), so nothing else moves a row.
  const { page, errors } = await openFirmware();
  // The page's own loads (the list is read at start and again when the stream says hello)
  // have drawn the list whole; what comes after is the stream's.
  await page.waitForLoadState('networkidle');
  await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r())));
  // Every reply carries a new uptime, so each discovery wave sends every device.
  await page.evaluate(() => {
    performance.clearMeasures();
    for (const r of document.querySelectorAll('#fwList .fwrow')) r.dataset.before = '1';
  });
  await page.waitForFunction(() => performance.getEntriesByName('stream.device.upsert').length
    + performance.getEntriesByName('stream.device.telemetry').length >= 6, null, { timeout: 40000 });
  assert.equal(await page.evaluate(() => performance.getEntriesByName('firmware.draw').length), 0);
  assert.equal((await rows(page)).length, 6);
  assert.ok(await page.locator('#fwList .fwrow:not([data-before])').count() > 0, 'no row was drawn again');

  // A new name the filter finds brings the device into the list.
  await page.fill('#fwFilter', 'zz');
  assert.deepEqual(await rows(page), []);
  await renameDevice(BASE, K2, 'zz top');
  await page.waitForFunction((k) => document.querySelector(`#fwList .fwrow[data-mac="${k}"] .dname`)?.textContent === 'zz top', K2);
  assert.deepEqual(await rows(page), [K2]);
  await renameDevice(BASE, K2, '');
  await page.waitForFunction(() => document.querySelectorAll('#fwList .fwrow').length === 0);
  assert.deepEqual(errors, []);
  await page.close();
});

test('Firmware: one fixture at a time, an image from a file, a rollout followed to its end', async () => {
  const { page, errors } = await openFirmware();
  const watcher = await openFirmware();

  // One Kardel chosen: only Kardels are listed until the selection is cleared.
  await page.click(`.fwrow[data-mac="${K1}"]`);
  assert.deepEqual((await rows(page)).sort(), [K1, K2]);
  assert.equal(await page.textContent('#fwOnlyChip'), 'Kardel only');
  assert.equal(await page.textContent('#fwUpload'), 'Upload…');
  await page.click('#fwClear');
  assert.equal((await rows(page)).length, 6);

  // Both Kardels, then the image from a file: imported at once and offered to them.
  await page.click(`.fwrow[data-mac="${K1}"]`);
  await page.click(`.fwrow[data-mac="${K2}"]`);
  await page.click('#fwUpload');
  assert.equal(await page.textContent('#fwSheet h3'), 'Upload to 2 devices');
  await page.click('#fwSheet [data-from="file"]');
  await page.setInputFiles('#fwFile', { name: 'kardel_pxb2_fw_v2.24.0.bin', mimeType: 'application/octet-stream', buffer: Buffer.alloc(4096, 0xe9) });
  await page.waitForSelector('#fwImported');
  assert.match(await page.textContent('#fwImported'), /kardel_pxb2 2\.24\.0.*4 kB.*Upload to 2/);
  if (process.env.SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.SCREENSHOT_DIR, 'firmware-upload.png'), fullPage: true });

  // A double click starts one rollout.
  const starts = [];
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/ota')) starts.push(r); });
  await page.dblclick('#fwImported [data-act="start"]');
  await page.waitForSelector('#fwRollout .rollout[data-state="running"]');
  assert.equal(starts.length, 1);
  assert.ok(await page.isHidden('#fwListView'));
  assert.match(await page.textContent('#fwRollout h3'), /kardel_pxb2 2\.24\.0/);

  // The other page showed the list: the stream's message switches it to the rollout.
  await watcher.page.waitForSelector('#fwRollout .rollout[data-state="running"]');
  assert.ok(await watcher.page.isHidden('#fwListView'));

  // Followed to the end: every row done with a full bar. The list is read again 1500 ms on,
  // timed in the watching page from when it drew the end.
  await watcher.page.evaluate(() => {
    new MutationObserver(() => {
      if (!window.endDrawn && document.querySelector('#fwRollout .rollout[data-state="finished"]')) window.endDrawn = performance.now();
    }).observe(document.body, { subtree: true, childList: true, attributes: true });
  });
  await page.waitForSelector('#fwRollout .rollout[data-state="finished"]', { timeout: 150000 });
  assert.deepEqual(await phases(page), { [K1]: { phase: 'done', value: 100 }, [K2]: { phase: 'done', value: 100 } });
  assert.equal(await page.textContent('#fwTally'), '2 done, 0 failed, 0 to go');
  if (process.env.SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.SCREENSHOT_DIR, 'firmware-rollout.png'), fullPage: true });
  await watcher.page.waitForSelector('#fwRollout .rollout[data-state="finished"]');
  const after = await watcher.page.waitForFunction(() => {
    const read = performance.getEntriesByType('resource').filter((e) => e.name.endsWith('/api/firmware') && e.startTime > window.endDrawn);
    return read.length ? read[0].startTime - window.endDrawn : null;
  }, null, { timeout: 5000 });
  const ms = await after.jsonValue();
  assert.ok(ms >= 1400 && ms < 2500, `the list read ${ms} ms after the end`);
  await page.waitForFunction((k) => document.querySelector(`.fwrow[data-mac="${k}"] [data-fw]`)?.dataset.fw === '2.24.0', K1, { timeout: 10000 });

  // A reload (and so a restarted manager) shows the recorded rollout, read from the manager.
  await page.reload();
  await page.waitForSelector('#fwRollout .rollout[data-state="finished"]');
  assert.match(await page.textContent('#fwRollout h3'), /^Last rollout: kardel_pxb2 2\.24\.0/);
  assert.deepEqual(errors, []);
  assert.deepEqual(watcher.errors, []);
  await page.close();
  await watcher.page.close();
});

test('Firmware: an image from the catalogue; Cancel mid-rollout ends the rest as skipped', async () => {
  const form = new FormData();
  form.append('file', new Blob([Buffer.alloc(2048, 0xe9)]), 'brisel_pixwell_octa_fw_v2.24.0.bin');
  assert.ok((await fetch(`${BASE}/api/firmware/import`, { method: 'POST', body: form })).ok);
  const { page, errors } = await openFirmware();
  await page.click(`.fwrow[data-mac="${B1}"]`);
  await page.click(`.fwrow[data-mac="${B2}"]`);
  await page.click('#fwUpload');
  const held = '#fwSheet .fwbuild[data-build="brisel_pixwell_octa"] .fwimage[data-version="2.24.0"]';
  assert.match(await page.textContent(held), /2\.24\.0\s*added by hand\s*Upload to 2/);
  await page.click(`${held} [data-act="start"]`);
  await page.waitForSelector('#fwRollout .rollout[data-state="running"]');
  // The first device is flashed alone; the second waits its turn and is cut off.
  await page.click('#fwCancel');
  await page.waitForSelector('#fwRollout .rollout[data-state="finished"]', { timeout: 60000 });
  const p = await phases(page);
  assert.equal(p[B2].phase, 'skipped');
  assert.match(await page.textContent(`#fwRollout .fwtarget[data-mac="${B2}"]`), /cancelled/);
  assert.deepEqual(errors, []);
  await page.close();
});

test('Firmware: the feed check says what the manager did', async () => {
  const { page } = await openFirmware();
  const check = async () => {
    await page.click('#fwCheck');
    await page.waitForFunction(() => document.querySelector('#fwCheck').textContent === 'Update firmware database');
    return page.textContent('#fwNote');
  };
  // The feed is a closed port: every build failed.
  assert.match(await check(), /^No route to the update feed from this machine\. Everything below still works — add a \.bin by hand\.$/);
  const cases = [
    [{ status: 200, body: 'null' }, 'No device reports its build, so there was nothing to check.'],
    [{ status: 200, body: '[]' }, 'No device reports its build, so there was nothing to check.'],
    [{ status: 200, body: '[{"fw_base":"kardel_pxb2","version":"2.25.0","fetched":true},{"fw_base":"hovane_led_hoist_v5","error":"timed out"}]' },
      'Downloaded 1 image(s). 1 build(s) could not be checked: hovane_led_hoist_v5 (timed out).'],
    [{ status: 200, body: '[{"fw_base":"kardel_pxb2","version":"2.24.0"}]' }, 'Everything published is already here.'],
    [{ status: 501, body: '{"error":{"message":"firmware catalogue not configured"}}' }, 'Could not check: firmware catalogue not configured'],
  ];
  for (const [reply, want] of cases) {
    await page.route('**/api/firmware/check', (r) => r.fulfill({ ...reply, contentType: 'application/json' }));
    assert.equal(await check(), want, reply.body);
    await page.unroute('**/api/firmware/check');
  }
  await page.close();
});
