// The page in headless Chromium against a running manager and an emulated fleet. Run inside
// the private network namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { launchBrowser, startManager, stop, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-browser-'));
let sim, manager, browser;


before(async () => {
  sim = spawn(process.env.LUMISIM_BIN, [], { stdio: 'ignore' });
  manager = startManager(dataDir, PORT);
  await waitFor(async () => (await fetch(`${BASE}/api/system`)).ok, 'the manager');
  browser = await launchBrowser();
});

after(async () => {
  await browser?.close();
  await stop(manager);
  sim?.kill('SIGTERM');
  rmSync(dataDir, { recursive: true, force: true });
});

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
  await stop(manager);
  await page.waitForFunction(() => document.querySelector('#conn').textContent === 'reconnecting');
  manager = startManager(dataDir, PORT);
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
