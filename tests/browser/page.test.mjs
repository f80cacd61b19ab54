// The page in headless Chromium against a running manager and an emulated fleet. Run inside
// the private network namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startManager, startRig, stop } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
let rig, browser;


before(async () => {
  rig = await startRig(dataDir, PORT);
  browser = rig.browser;
});

after(() => rig?.end());

test('the page goes live, lists the fleet and its activity, and reconnects across a restart', async () => {
  const page = await browser.newPage();
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelector('#conn').textContent === 'live');
  assert.equal(await page.getAttribute('#conn', 'class'), 'chip live');

  // The emulated fleet: six devices, all online within a wave.
  await page.waitForFunction(() => document.querySelector('#count').textContent === '6 / 6 online', null, { timeout: 20000 });
  assert.equal(await page.locator('#devices .drow').count(), 6);
  assert.equal(await page.locator('#tabs button.on').textContent(), 'Devices');

  await page.click('#tabs button[data-tab="activity"]');
  await page.waitForSelector('#events tbody tr');
  const kinds = await page.locator('#events tbody tr td:nth-child(2)').allTextContents();
  assert.ok(kinds.includes('device.discovered'), kinds.join(','));
  assert.match(page.url(), /#activity$/);
  await page.screenshot({ path: join(process.env.SCREENSHOT_DIR || tmpdir(), 'corvane-activity.png') });

  // Restart the manager: the chip says so, and the page comes back by itself.
  await stop(rig.manager);
  await page.waitForFunction(() => document.querySelector('#conn').textContent === 'reconnecting');
  rig.manager = startManager(dataDir, PORT);
  await page.waitForFunction(() => document.querySelector('#conn').textContent === 'live', null, { timeout: 15000 });
  await page.waitForFunction(() => document.querySelectorAll('#devices .drow').length === 6);
});

test('a reload of a tab address opens that tab', async () => {
  const page = await browser.newPage();
  await page.goto(`${BASE}/#firmware`);
  await page.waitForFunction(() => document.querySelector('#conn').textContent === 'live');
  await page.waitForFunction(() => !document.querySelector('section[data-tab="firmware"]').hidden);
  assert.equal(await page.locator('#tabs button.on').textContent(), 'Firmware');
});
