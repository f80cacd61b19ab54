// The page over a large emulated fleet: how long the Devices tab's first full draw takes and
// what a stream update costs, read from the page's own Performance API measures
// ("devices.draw", "stream.device.upsert" and "stream.device.telemetry"), then each other tab's first draw from the click
// to the frame after its content is on screen ("firmware.draw" for the Firmware list), while
// the fleet is quiet and just after a discovery wave has begun, and what the waves cost while
// the Firmware tab is open.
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
  // When each API answer reached the page's script (its fetch resolved), beside when it
  // came off the wire (Resource Timing): the difference is time spent queued behind other
  // work on the page's main thread.
  await page.addInitScript(() => {
    // A device's change comes whole ("device.upsert") or as its telemetry's changes.
    window.deviceUpdates = () => [...performance.getEntriesByName('stream.device.upsert'),
      ...performance.getEntriesByName('stream.device.telemetry')];
    const fetchOf = window.fetch.bind(window);
    window.readsInHand = [];
    window.fetch = async (...args) => {
      const res = await fetchOf(...args);
      window.readsInHand.push({ url: res.url, at: performance.now() });
      return res;
    };
  });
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
  const upd = await page.evaluate(() => deviceUpdates().map((e) => e.duration));
  const draws = await page.evaluate(() => performance.getEntriesByName('devices.draw').map((e) => e.duration));
  console.log(`stream update (a device change handled): ${stats(upd)} (goal under 50 ms)`);
  console.log(`full redraws during the waves: ${stats(draws)}`);

  // Each other tab, first time shown: from the click to the frame after its content is there,
  // once while the fleet is quiet and once just after a discovery wave has begun (the
  // stream's message rate jumps), REPS times each. The page is loaded afresh before each
  // click, so every click is a first showing that reads the tab's data from the manager.
  const tabs = [
    ['firmware', (n) => document.querySelectorAll('#fwList .fwrow').length >= n],
    ['patching', () => document.querySelector('#groups').childElementCount > 0],
    ['nodes', () => document.querySelector('#nodes table, #nodes .empty') !== null],
    ['network', () => document.querySelector('#netSave') !== null],
    ['activity', () => document.querySelector('#events').childElementCount > 0],
  ];
  const REPS = Number(process.env.REPS || 3);
  const fresh = async () => {
    await page.evaluate(() => { location.hash = '#devices'; });
    await page.reload();
    await page.waitForFunction((n) => document.querySelectorAll('#dvList .drow').length >= n, known, { timeout: 60000 });
  };
  // Resolves once the stream brings at least `burst` device updates within 250 ms (a wave
  // has begun), or with false after `limit` ms.
  const waveStart = (burst, limit) => page.evaluate(([b, lim]) => new Promise((resolve) => {
    const until = performance.now() + lim;
    const look = () => {
      const now = performance.now();
      const recent = deviceUpdates().filter((e) => e.startTime > now - 250).length;
      if (recent >= b) resolve(true);
      else if (now > until) resolve(false);
      else setTimeout(look, 10);
    };
    look();
  }), [burst, limit]);
  // Resolves once no device update has come for `gap` ms (or after `limit` ms).
  const quiet = (gap, limit) => page.evaluate(([g, lim]) => new Promise((resolve) => {
    const until = performance.now() + lim;
    const look = () => {
      const now = performance.now();
      const last = deviceUpdates().reduce((m, e) => Math.max(m, e.startTime), 0);
      if (now - last >= g || now > until) resolve(); else setTimeout(look, 50);
    };
    look();
  }), [gap, limit]);
  // Clicks the tab, waits for it to be drawn and returns the time, the tab's slowest read
  // of the API (the Resource Timing entry), and the updates the stream brought meanwhile and
  // the time the page spent handling them.
  const clickTab = async (tab, ready) => {
    await page.evaluate((t) => {
      performance.clearResourceTimings();
      window.tabUpdates = deviceUpdates().length;
      window.readsInHand = [];
      window.tabClicked = performance.now();
      document.querySelector(`#tabs button[data-tab="${t}"]`).click();
    }, tab);
    await page.waitForFunction(ready, known, { timeout: 60000 });
    return page.evaluate(() => new Promise((r) => requestAnimationFrame(() => {
      const ms = performance.now() - window.tabClicked;
      const reads = performance.getEntriesByType('resource')
        .filter((e) => e.name.includes('/api/') && e.startTime >= window.tabClicked - 1)
        .map((e) => {
          const got = window.readsInHand.find((x) => x.url === e.name);
          return { path: new URL(e.name).pathname, ms: e.responseEnd - e.startTime, wait: e.responseStart - e.requestStart, inHand: got ? got.at - e.startTime : NaN };
        });
      const slowest = reads.reduce((m, e) => (!m || e.ms > m.ms ? e : m), null);
      // What the page's own stream handling took meanwhile (JSON parsing not included).
      const streamMs = performance.getEntriesByType('measure')
        .filter((e) => e.name.startsWith('stream.') && e.startTime >= window.tabClicked)
        .reduce((sum, e) => sum + e.duration, 0);
      r({ ms, slowest, streamMs, updates: deviceUpdates().length - window.tabUpdates });
    })));
  };
  const median = (xs) => {
    const s = [...xs].sort((a, b) => a - b);
    const h = Math.floor(s.length / 2);
    return s.length % 2 ? s[h] : (s[h - 1] + s[h]) / 2;
  };
  const show = (r) => `${r.ms.toFixed(0)} ms` + (r.slowest ? ` (slowest read ${r.slowest.path}: ${r.slowest.ms.toFixed(0)} ms on the wire, first byte after ${r.slowest.wait.toFixed(0)} ms, in the script's hands after ${r.slowest.inHand.toFixed(0)} ms)` : '');
  const summary = [];
  for (const [tab, ready] of tabs) {
    const calm = [];
    const wave = [];
    const wire = [];
    for (let i = 0; i < REPS; i++) {
      // Quiet: a wave has come and gone, the next one is seconds away.
      await fresh();
      await waveStart(40, 30000);
      await quiet(2000, 20000);
      const q = await clickTab(tab, ready);
      calm.push(q.ms);
      if (q.slowest) wire.push(q.slowest.ms);
      console.log(`${tab} tab, quiet, click to drawn: ${show(q)}`);
      // Read at once: the page drops its measures once it holds 5000.
      if (tab === 'firmware' && i === 0) {
        const fwDraws = await page.evaluate(() => performance.getEntriesByName('firmware.draw').map((e) => e.duration));
        console.log(`firmware list draws (${known} devices): ${stats(fwDraws)}`);
      }
      await fresh();
      await quiet(2000, 20000); // whatever came with the reload is over; the next burst is a wave
      if (!(await waveStart(40, 30000))) {
        console.log(`${tab} tab: no wave came within 30 s`);
        continue;
      }
      const w = await clickTab(tab, ready);
      wave.push(w.ms);
      if (w.slowest) wire.push(w.slowest.ms);
      console.log(`${tab} tab, during a wave, click to drawn: ${show(w)}; ${w.updates} stream updates meanwhile, handled in ${w.streamMs.toFixed(0)} ms`);
    }
    const most = (xs) => (xs.length ? Math.max(...xs).toFixed(0) : '-');
    summary.push(`${tab}: quiet median ${median(calm).toFixed(0)} ms; during waves median ${wave.length ? median(wave).toFixed(0) : '-'} ms, max ${most(wave)} ms; its reads at most ${most(wire)} ms on the wire`);
  }
  console.log(`each tab, click to drawn over ${REPS} tries (goal: every tab under 1000 ms during waves):`);
  for (const line of summary) console.log(`  ${line}`);

  // The Firmware tab left open through a wave or two: telemetry redraws rows, not the list.
  await page.click('#tabs button[data-tab="firmware"]');
  await page.evaluate(() => performance.clearMeasures());
  await sleep(35000);
  const fwUpd = await page.evaluate(() => deviceUpdates().map((e) => e.duration));
  const fwWave = await page.evaluate(() => performance.getEntriesByName('firmware.draw').map((e) => e.duration));
  console.log(`with the Firmware tab open: stream update ${stats(fwUpd)}; full list redraws ${stats(fwWave)}`);
} finally {
  await browser?.close();
  manager.kill('SIGINT');
  sim.kill('SIGTERM');
  await sleep(500);
  rmSync(dataDir, { recursive: true, force: true });
}
