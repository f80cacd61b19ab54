// Fleet health over time in headless Chromium against a running manager and an emulated
// fleet that runs hot, on a weak signal, rebooting and going quiet: a device's History
// charts, the header's attention count and its list, and the Activity tab's filters, paging
// and download. Run inside the private network namespace (ctest does), with CORVANE_BIN and
// LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renameDevice, startRig, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-history-'));
let rig, browser;
const mac = {}; // device id -> MAC

const getJSON = async (path) => (await fetch(`${BASE}${path}`)).json();

before(async () => {
  // SXK01 on a good Wi-Fi signal (its chart of the signal has readings), SXK02 hot and
  // rebooting (two lists, one device), SXH01 on a weak signal, SXH02 silent after its first answer.
  // Any reboot at all counts as rebooting here, so the test need not wait for four.
  rig = await startRig(dataDir, PORT, {
    simArgs: ['-wifi', 'SXK01', '-hot', 'SXK02', '-rebooting', 'SXK02', '-reboot-every', '20s',
      '-weak', 'SXH01', '-dead', 'SXH02', '-dead-after', '8s'],
    settings: { health_reboots_per_day: 0 },
  });
  browser = rig.browser;
  await waitFor(async () => (await getJSON('/api/devices')).length === 6, 'the fleet', 20000);
  for (const d of await getJSON('/api/devices')) mac[d.id] = d.mac;
});

after(() => rig?.end());

async function openPage() {
  const page = await browser.newPage({ viewport: { width: 1280, height: 720 }, acceptDownloads: true });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  const telemetry = []; // each telemetry read the page made: {mac, from, to, points}
  page.on('request', (r) => {
    const u = new URL(r.url());
    const m = u.pathname.match(/^\/api\/devices\/([^/]+)\/telemetry$/);
    if (m) telemetry.push({ mac: decodeURIComponent(m[1]), from: Date.parse(u.searchParams.get('from')), to: Date.parse(u.searchParams.get('to')), points: Number(u.searchParams.get('points')) });
  });
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 6, null, { timeout: 20000 });
  return { page, errors, telemetry };
}

const points = (page, series) => page.$eval(`.hchart[data-series="${series}"]`, (c) => Number(c.dataset.points));
const legend = (page, series) => page.$$eval(`.hchart[data-series="${series}"] .u-legend .u-series`, (rows) => rows.map((r) => r.textContent.trim()));

test('History: read only when in view, charts with readings, a range per button with its resolution, and never redrawn by the stream', async () => {
  const K1 = mac.SXK01;
  await waitFor(async () => (await getJSON(`/api/devices/${K1}/telemetry?points=10`)).points.length > 0, 'a sample of SXK01');
  const { page, errors, telemetry } = await openPage();
  await page.click(`#dvList .drow[data-mac="${K1}"]`);
  await page.waitForSelector('#panelFeatures'); // what the panel reads from the device has come
  const inView = await page.$eval('#historyCharts', (e) => {
    const r = e.getBoundingClientRect();
    return r.top < innerHeight && r.bottom > 0;
  });
  assert.equal(inView, false, 'the section starts below the panel\'s fold');
  assert.deepEqual(telemetry, [], 'nothing read while the section is out of view');

  await page.locator('#historyCharts').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelectorAll('#historyCharts .hchart canvas').length === 3);
  assert.equal(telemetry.length, 1);
  const first = telemetry[0];
  assert.equal(first.mac, K1);
  const width = await page.$eval('#historyCharts', (e) => e.clientWidth);
  assert.ok(Math.abs(first.points - width) <= 1, `${first.points} points for ${width} px`);
  assert.ok(Math.abs(first.to - first.from - 86400e3) <= 60e3, 'the default range is 24 h');
  assert.equal(await page.textContent('#historyRes'), 'per minute');
  for (const s of ['temp', 'rssi', 'fps']) assert.ok(await points(page, s) >= 1, `${s} has readings`);

  // The temperature line is on the canvas, in the temperature colour of tokens.css.
  const drawn = await page.$eval('.hchart[data-series="temp"] canvas', (c) => {
    const probe = document.createElement('span');
    probe.style.color = 'var(--chart-temp)';
    document.body.append(probe);
    const [r, g, b] = getComputedStyle(probe).color.match(/\d+/g).map(Number);
    probe.remove();
    const px = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
    let n = 0;
    for (let i = 0; i < px.length; i += 4) {
      if (px[i + 3] > 200 && Math.abs(px[i] - r) < 24 && Math.abs(px[i + 1] - g) < 24 && Math.abs(px[i + 2] - b) < 24) n++;
    }
    return n;
  });
  assert.ok(drawn > 0, 'pixels of the temperature colour on the chart');

  // Hovering reads out the time and the value under the cursor.
  await page.locator('.hchart[data-series="temp"]').scrollIntoViewIfNeeded();
  const over = await page.locator('.hchart[data-series="temp"] .u-over').boundingBox();
  await page.mouse.move(over.x + over.width - 2, over.y + over.height / 2);
  await page.waitForFunction(() => /\d+\.\d °C/.test(document.querySelector('.hchart[data-series="temp"] .u-legend').textContent));
  const [time] = await legend(page, 'temp');
  assert.match(time, /\d{4}/, `the read-out names the time: ${time}`);

  // Each range asks for its span, and the answer's resolution is the caption. Buckets of an
  // hour or a day carry the band between their lowest and highest readings.
  const ranges = [
    ['1h', 3600, 'minute', 'per minute'],
    ['7d', 7 * 86400, 'hour', 'hourly'],
    ['30d', 30 * 86400, 'hour', 'hourly'],
    ['1y', 365 * 86400, 'day', 'daily'],
    ['24h', 86400, 'minute', 'per minute'],
  ];
  for (const [key, seconds, resolution, caption] of ranges) {
    const before = telemetry.length;
    await page.click(`#historyRanges button[data-range="${key}"]`);
    await page.waitForFunction((r) => document.querySelector('#historyRes').dataset.resolution === r, resolution);
    assert.equal(telemetry.length, before + 1, key);
    const asked = telemetry[before];
    assert.ok(Math.abs(asked.to - asked.from - seconds * 1000) <= 60e3, `${key} asks for ${seconds} s`);
    assert.ok(asked.points >= 1 && asked.points <= 2000, `${key}: ${asked.points} points`);
    assert.equal(await page.textContent('#historyRes'), caption, key);
    assert.equal(await page.$eval(`#historyRanges button[data-range="${key}"]`, (b) => b.classList.contains('on')), true);
    assert.ok(await points(page, 'temp') >= 1, `${key} has readings`);
    const labels = (await legend(page, 'temp')).join(' | ');
    assert.equal(/lowest/.test(labels) && /highest/.test(labels), resolution !== 'minute', `${key}: ${labels}`);
  }

  // News of the device redraws the panel (its new name shows) but carries the charts over
  // as they are, without reading them again.
  const canvas = await page.$('.hchart[data-series="temp"] canvas');
  const reads = telemetry.length;
  await renameDevice(BASE, K1, 'Upstage left');
  await page.waitForFunction(() => document.querySelector('#panel h3').textContent === 'Upstage left');
  assert.equal(await canvas.evaluate((c) => c.isConnected), true, 'the same chart, still shown');
  assert.equal(telemetry.length, reads);
  assert.equal(await page.textContent('#historyRes'), 'per minute');

  // The rebooting device's chart marks its reboots.
  await waitFor(async () => (await getJSON(`/api/events?kind=device.rebooted&mac=${mac.SXK02}`)).length > 0, 'a reboot of SXK02', 60000);
  await page.click('#panelClose');
  await page.click(`#dvList .drow[data-mac="${mac.SXK02}"]`);
  await page.locator('#historyCharts').scrollIntoViewIfNeeded();
  await page.waitForSelector('#historyKey [data-reboots]');
  assert.ok(await page.$eval('#historyKey [data-reboots]', (e) => Number(e.dataset.reboots)) >= 1);
  assert.equal(telemetry.at(-1).mac, mac.SXK02);
  assert.deepEqual(errors, []);
  await page.close();
});

const distinct = (h) => new Set(['hot', 'weak_signal', 'rebooting', 'offline'].flatMap((k) => h[k].map((x) => x.mac))).size;
const entries = (h) => ['hot', 'weak_signal', 'rebooting', 'offline'].reduce((n, k) => n + h[k].length, 0);

test('Attention: the header counts each device once, its list names each with its figure, and an entry opens the panel', async () => {
  // SXK02 is both hot and rebooting.
  await waitFor(async () => {
    const h = await getJSON('/api/health');
    return h.hot.some((x) => x.mac === mac.SXK02) && h.rebooting.some((x) => x.mac === mac.SXK02) &&
      h.weak_signal.some((x) => x.mac === mac.SXH01);
  }, 'the manager to list the hot, rebooting and weak devices', 60000);
  const { page, errors } = await openPage();
  let health;
  await waitFor(async () => {
    health = await getJSON('/api/health');
    const n = distinct(health);
    return await page.textContent('#attention') === `${n} need attention`;
  }, 'the count of distinct devices');
  assert.ok(distinct(health) < entries(health), 'a device in two lists is counted once');

  await page.click('#attention');
  await page.waitForSelector('#attnPop:not([hidden]) .attn-item');
  const groups = await page.$$eval('#attnPop .attn-group', (gs) => gs.map((g) => ({
    heading: g.querySelector('h4').textContent,
    items: [...g.querySelectorAll('.attn-item')].map((i) => ({ mac: i.dataset.mac, name: i.querySelector('.attn-name').textContent, figure: i.querySelector('.attn-figure').textContent })),
  })));
  const headings = groups.map((g) => g.heading);
  assert.deepEqual(headings, ['Hot', 'Weak signal', 'Rebooting', 'Offline'].filter((h) => headings.includes(h)), 'in their order');
  const item = (heading, m) => groups.find((g) => g.heading === heading)?.items.find((i) => i.mac === m);
  const hot = health.hot.find((x) => x.mac === mac.SXK02);
  assert.deepEqual(item('Hot', mac.SXK02), { mac: mac.SXK02, name: 'SXK02', figure: `${hot.temp.toFixed(1)} °C` });
  assert.match(item('Weak signal', mac.SXH01).figure, /^−8\d(\.\d)? dBm$/);
  assert.match(item('Rebooting', mac.SXK02).figure, /^\d+ reboots? in 24 h$/);

  await page.click(`#attnPop [data-concern="weak_signal"] .attn-item[data-mac="${mac.SXH01}"]`);
  await page.waitForFunction(() => document.querySelector('#panel h3')?.textContent === 'SXH01');
  assert.equal(await page.isHidden('#attnPop'), true, 'the list closes');
  assert.deepEqual(errors, []);

  // Nothing listed: no chip at all (never "0 need attention").
  await page.route('**/api/health', (r) => r.fulfill({ json: { ...health, hot: [], weak_signal: [], rebooting: [], offline: [] } }));
  const read = page.waitForResponse((r) => r.url().endsWith('/api/health'));
  await page.reload();
  await read;
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 6);
  assert.equal(await page.isHidden('#attention'), true);
  await page.close();
});

test('Activity: filters narrow the rows, typing asks once, Older pages back, and the CSV link carries the filters', async () => {
  // A page and more of renames, each an event of SXB02 with the actor that made it.
  const B2 = mac.SXB02;
  for (let i = 1; i <= 30; i++) {
    const r = await fetch(`${BASE}/api/devices/${B2}`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: `Bay ${i}` }) });
    assert.equal(r.status, 200);
  }
  const all = await getJSON('/api/events?n=1000');
  const mine = await getJSON(`/api/events?mac=${B2}&kind=device.renamed&n=1000`);
  assert.equal(mine.length, 30);

  const { page, errors } = await openPage();
  const asked = [];
  page.on('request', (r) => { if (new URL(r.url()).pathname === '/api/events') asked.push(new URL(r.url()).searchParams); });
  await page.click('#tabs button[data-tab="activity"]');
  await page.waitForSelector('#evList tbody tr');
  const seqs = () => page.$$eval('#evList tbody tr', (rows) => rows.map((r) => Number(r.dataset.seq)));
  assert.equal((await seqs()).length, Math.min(25, all.length));
  assert.ok(await page.isVisible('#evOlder'), 'more than a page');
  if (all.some((e) => e.actor)) assert.ok((await page.$$eval('#evList th', (ths) => ths.map((t) => t.textContent))).includes('by'));

  // The level narrows at once: the newest warnings, as the log has them (SXK02's reboots
  // keep adding more, so the list is compared with the log up to its newest row).
  await page.selectOption('#evLevel', 'warn');
  await page.waitForFunction(() => [...document.querySelectorAll('#evList tbody tr')].every((r) => r.querySelector('.lvl-warn')));
  const warned = await seqs();
  const warns = (await getJSON('/api/events?level=warn&n=1000')).filter((e) => e.seq <= warned[0]);
  assert.ok(warned.length >= 1);
  assert.deepEqual(warned, warns.slice(0, warned.length).map((e) => e.seq));
  assert.ok(warned.length >= Math.min(25, warns.length));
  assert.ok(warns.length < all.length);
  await page.selectOption('#evLevel', '');

  // The device and the kind prefix; text typed is asked for once, when the typing stops.
  await page.selectOption('#evDevice', B2);
  await page.fill('#evKind', 'device.ren');
  await waitFor(() => asked.some((q) => q.get('kind') === 'device.ren'), 'the kind asked for');
  await page.waitForFunction(() => document.querySelectorAll('#evList tbody tr').length === 25 &&
    [...document.querySelectorAll('#evList tbody tr')].every((r) => r.cells[1].textContent === 'device.renamed'));
  const typedFrom = asked.length;
  await page.type('#evText', 'Bay 2', { delay: 40 });
  const bay2 = mine.filter((e) => e.msg.includes('Bay 2')).map((e) => e.seq);
  await page.waitForFunction((n) => document.querySelectorAll('#evList tbody tr').length === n, bay2.length);
  assert.deepEqual(await seqs(), bay2);
  const texts = asked.slice(typedFrom).map((q) => q.get('q'));
  assert.ok(texts.length >= 1 && texts.every((t) => t === 'Bay 2'), `no request for part of the word: ${texts}`);

  // Without the text: 25 of the 30 renames, then Older brings the other 5, before the last shown.
  await page.fill('#evText', '');
  await page.waitForFunction(() => document.querySelectorAll('#evList tbody tr').length === 25);
  const firstPage = await seqs();
  const olderFrom = asked.length;
  await page.click('#evOlder');
  await page.waitForFunction(() => document.querySelectorAll('#evList tbody tr').length === 30);
  const q = asked[olderFrom];
  assert.equal(q.get('before'), String(firstPage.at(-1)));
  assert.equal(q.get('mac'), B2);
  assert.equal(q.get('kind'), 'device.ren');
  assert.deepEqual(await seqs(), mine.map((e) => e.seq), 'newest first, none twice, none missed');
  assert.equal(await page.isHidden('#evOlder'), true, 'nothing older');

  // The download: the same filters, every row they match.
  await page.fill('#evText', 'Bay 1');
  await page.waitForFunction(() => new URL(document.querySelector('#evCsv').href).searchParams.get('q') === 'Bay 1');
  const href = new URL(await page.getAttribute('#evCsv', 'href'), BASE);
  assert.equal(href.pathname, '/api/events.csv');
  assert.deepEqual(Object.fromEntries(href.searchParams), { kind: 'device.ren', mac: B2, q: 'Bay 1' });
  const csv = (await (await fetch(href)).text()).trim().split('\n');
  assert.equal(csv[0], 'seq,ts,level,mac,kind,msg,actor');
  assert.deepEqual(csv.slice(1).map((l) => Number(l.split(',')[0])), mine.filter((e) => e.msg.includes('Bay 1')).map((e) => e.seq));
  assert.deepEqual(errors, []);
  await page.close();
});

test('Offline: the silent device is listed offline since it was last heard, and its chart shades the span', async () => {
  await waitFor(async () => (await getJSON('/api/health')).offline.some((x) => x.mac === mac.SXH02), 'SXH02 offline', 150000);
  const { page, errors } = await openPage();
  await page.waitForSelector('#attention:visible');
  await page.click('#attention');
  const since = (await getJSON('/api/health')).offline.find((x) => x.mac === mac.SXH02).since;
  const t = new Date(since);
  const clock = `${String(t.getHours()).padStart(2, '0')}:${String(t.getMinutes()).padStart(2, '0')}`;
  const offline = page.locator(`#attnPop .attn-group[data-concern="offline"] .attn-item[data-mac="${mac.SXH02}"] .attn-figure`);
  assert.equal(await offline.textContent(), `offline since ${clock}`);
  await offline.click();
  await page.locator('#historyCharts').scrollIntoViewIfNeeded();
  await page.waitForSelector('#historyKey [data-offline]');
  assert.equal(await page.$eval('#historyKey [data-offline]', (e) => Number(e.dataset.offline)), 1);
  assert.deepEqual(errors, []);
  await page.close();
});
