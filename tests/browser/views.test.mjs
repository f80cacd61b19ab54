// The Nodes and Network tabs and the project menu in headless Chromium against a running
// manager and the emulated fleet, through the page's own texts and controls. Run inside the
// private network namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRig, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const K1 = 'E8:31:CD:F0:00:00';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-views-'));
let rig, browser;

const post = (path, body) => fetch(`${BASE}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

before(async () => {
  rig = await startRig(dataDir, PORT, { fleet: 6 });
  browser = rig.browser;
});

after(() => rig?.end());

async function openPage() {
  const page = await browser.newPage({ acceptDownloads: true });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 6, null, { timeout: 20000 });
  return { page, errors };
}

test('Nodes: the table or its empty note, and Poll reads the list again', async () => {
  const { page, errors } = await openPage();
  await page.click('#tabs button[data-tab="nodes"]');
  await page.waitForFunction(() => /No node has announced itself yet|Not listening for Art-Net/.test(document.querySelector('#nodes').textContent));
  let reads = 0;
  page.on('request', (r) => { if (r.url().endsWith('/api/nodes')) reads++; });
  await page.click('#nodePoll');
  await waitFor(() => reads > 0, 'the node list read again after Poll', 5000);
  assert.deepEqual(errors.filter((e) => !/502|Bad Gateway/.test(e)), []);
  await page.close();
});

test('Network: saving with every interface unticked names them all; Sweep now wants a subnet', async () => {
  const { page, errors } = await openPage();
  await page.click('#tabs button[data-tab="network"]');
  await page.waitForSelector('#netSave');
  const names = await page.$$eval('input[data-iface]', (xs) => xs.map((x) => x.dataset.iface));
  assert.ok(names.length > 0, 'at least loopback is listed');
  for (const n of names) await page.uncheck(`input[data-iface="${n}"]`);
  const put = page.waitForRequest((r) => r.url().endsWith('/api/discovery/settings') && r.method() === 'PUT');
  await page.click('#netSave');
  const body = JSON.parse((await put).postData());
  assert.deepEqual([...body.disabled_interfaces].sort(), [...names].sort());
  await page.waitForFunction(() => document.querySelector('#netNote').textContent.length > 0);
  // Put them back, so the rest of the run still probes.
  await post('/api/discovery/settings', {});
  await fetch(`${BASE}/api/discovery/settings`, { method: 'PUT', headers: { 'Content-Type': 'application/json' },
    body: JSON.stringify({ disabled_interfaces: [], extra_cidrs: [], include_loopback: true }) });

  await page.click('#sweepNow');
  await page.waitForFunction(() => document.querySelector('#sweepNote').textContent === 'A subnet, like 192.168.2.0/24.');
  assert.deepEqual(errors.filter((e) => !/40\d/.test(e)), []);
  await page.close();
});

test('Project: save downloads a file, New clears the groups, Open brings them back, twice', async () => {
  assert.equal((await post('/api/groups', { name: 'Truss', first_universe: 0, last_universe: 3, members: [{ ref: `${K1}/kardel.strip` }] })).status, 200);
  const { page, errors } = await openPage();
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    // Keep the inventory when a new project is started; accept everything else.
    if (/^Clear the inventory too/.test(d.message())) d.dismiss();
    else d.accept(d.type() === 'prompt' ? (/new project/.test(d.message()) ? 'Blank' : 'Main Stage') : undefined);
  });

  await page.click('#projBtn');
  await page.waitForSelector('#projSave');
  // Opened as soon as the fleet is listed, perhaps before the groups were read: it counts
  // them once they are.
  await page.waitForFunction(() => /1 group\(s\), 6 fixture\(s\)/.test(document.querySelector('#projPop').textContent));
  const download = page.waitForEvent('download');
  await page.click('#projSave');
  const file = await (await download).path();
  const saved = JSON.parse(readFileSync(file, 'utf8'));
  assert.equal(saved.name, 'Main Stage');
  assert.equal(saved.groups.length, 1);
  assert.match((await download).suggestedFilename(), /^Main-Stage-\d{8}-\d{4}\.scp\.json$/);
  await page.waitForFunction(() => document.querySelector('#projName').textContent === 'Main Stage');

  await page.click('#projBtn');
  await page.click('#projNew');
  await waitFor(async () => (await (await fetch(`${BASE}/api/groups`)).json()).length === 0, 'the groups cleared');
  assert.ok(dialogs.some((m) => /removes all groups and placeholders/.test(m)), dialogs.join(' | '));
  await page.waitForFunction(() => document.querySelector('#projName').textContent === 'Blank');

  for (let i = 0; i < 2; i++) {
    const before = dialogs.length;
    await page.setInputFiles('#projFile', file);
    await waitFor(() => dialogs.slice(before).some((m) => m.startsWith('Opened "Main Stage": 1 group(s), 6 already here')),
      `the report of opening ${i + 1}`);
    assert.ok(dialogs.slice(before).some((m) => /1 group\(s\) replace the current ones/.test(m)));
  }
  const groups = await (await fetch(`${BASE}/api/groups`)).json();
  assert.equal(groups.length, 1);
  assert.equal(groups[0].members[0].ref, `${K1}/kardel.strip`);
  assert.deepEqual(errors, []);
  await page.close();
});
