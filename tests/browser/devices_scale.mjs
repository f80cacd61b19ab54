// The page over a large emulated fleet: how long the Devices tab's first full draw takes and
// what a stream update costs, read from the page's own Performance API measures
// ("devices.draw", "stream.device.upsert"), then each other tab's first draw from the click
// to the frame after its content is on screen ("firmware.draw" for the Firmware list), and
// what the waves cost while the Firmware tab is open.
// Prints the figures; asserts nothing about time.
// Run by bench/page_scale.sh inside the private network namespace, with CORVANE_BIN,
// LUMISIM_BIN and N set.
import { spawn } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

const N = Number(process.env.N || 4000);
const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-scale-'));
const sim = spawn(process.env.LUMISIM_BIN, ['-n', String(N)], { stdio: 'ignore' });
const manager = spawn(process.env.CORVANE_BIN, ['serve', '-loopback', '-data', dataDir, '-addr', `127.0.0.1:${PORT}`], {
  stdio: 'ignore',
});
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
let browser;

function stats(xs) {
  if (!xs.length) return 'none';
  const s = [...xs].sort((a, b) => a - b);
  const q = (p) => s[Math.min(s.length - 1, Math.floor(p * s.length))].toFixed(1);
  return `median ${q(0.5)} ms, p95 ${q(0.95)} ms, max ${s[s.length - 1].toFixed(1)} ms (${s.length} samples)`;
}

try {
  // Wait for the fleet to be known (discovery waves come every 15 s).
  const end = Date.now() + 120000;
  let known = 0;
  while (Date.now() < end) {
    try {
      known = (await (await fetch(`${BASE}/api/devices`)).json()).length;
    } catch {
      known = 0;
    }
    if (known >= N) break;
    await sleep(1000);
  }
  console.log(`fleet: ${known} of ${N} devices known to the manager`);
  browser = await chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking'],
  });
  const page = await browser.newPage();
  const started = Date.now();
  await page.goto(`${BASE}/`);
  await page.waitForFunction((n) => document.querySelectorAll('#dvList .drow').length >= n, known, { timeout: 60000 });
  console.log(`page load to ${known} rows on screen: ${Date.now() - started} ms`);
  const first = await page.evaluate(() => performance.getEntriesByName('devices.draw')
    .filter((e) => e.detail > 0).map((e) => ({ d: e.duration, n: e.detail })));
  const full = first.find((e) => e.n >= 0.99 * first[first.length - 1].n) || first[0];
  console.log(`first full draw of the Devices tab (${full.n} devices): ${full.d.toFixed(1)} ms (goal under 1000 ms)`);
  // Let a discovery wave or two arrive, then read what each update cost.
  await page.evaluate(() => performance.clearMeasures());
  await sleep(35000);
  const upd = await page.evaluate(() => performance.getEntriesByName('stream.device.upsert').map((e) => e.duration));
  const draws = await page.evaluate(() => performance.getEntriesByName('devices.draw').map((e) => e.duration));
  console.log(`stream update (device.upsert handled): ${stats(upd)} (goal under 50 ms)`);
  console.log(`full redraws during the waves: ${stats(draws)}`);

  // Each other tab, first time shown: from the click to the frame after its content is there.
  const tabs = [
    ['firmware', (n) => document.querySelectorAll('#fwList .fwrow').length >= n],
    ['patching', () => document.querySelector('#groups').childElementCount > 0],
    ['nodes', () => document.querySelector('#nodes table, #nodes .empty') !== null],
    ['network', () => document.querySelector('#netSave') !== null],
    ['activity', () => document.querySelector('#events').childElementCount > 0],
  ];
  for (const [tab, ready] of tabs) {
    await page.evaluate((t) => {
      window.tabClicked = performance.now();
      document.querySelector(`#tabs button[data-tab="${t}"]`).click();
    }, tab);
    await page.waitForFunction(ready, known, { timeout: 60000 });
    const ms = await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => r(performance.now() - window.tabClicked))));
    console.log(`${tab} tab, click to drawn: ${ms.toFixed(1)} ms${tab === 'firmware' ? ' (goal under 1000 ms)' : ''}`);
    // Read at once: the page drops its measures once it holds 5000.
    if (tab === 'firmware') {
      const fwDraws = await page.evaluate(() => performance.getEntriesByName('firmware.draw').map((e) => e.duration));
      console.log(`firmware list draws (${known} devices): ${stats(fwDraws)}`);
    }
  }

  // The Firmware tab left open through a wave or two: telemetry redraws rows, not the list.
  await page.click('#tabs button[data-tab="firmware"]');
  await page.evaluate(() => performance.clearMeasures());
  await sleep(35000);
  const fwUpd = await page.evaluate(() => performance.getEntriesByName('stream.device.upsert').map((e) => e.duration));
  const fwWave = await page.evaluate(() => performance.getEntriesByName('firmware.draw').map((e) => e.duration));
  console.log(`with the Firmware tab open: stream update ${stats(fwUpd)}; full list redraws ${stats(fwWave)}`);
} finally {
  await browser?.close();
  manager.kill('SIGINT');
  sim.kill('SIGTERM');
  await sleep(500);
  rmSync(dataDir, { recursive: true, force: true });
}
