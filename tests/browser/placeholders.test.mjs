// Placeholders and binding in headless Chromium against a running manager and the emulated
// fleet: "Add offline devices…" from each of its three sources with its refusals, and the
// Groups tab's bind picker handing a placeholder's place to a fixture that is online. Run
// inside the private network namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startRig, waitFor } from './support.mjs';

const PORT = 8427;
const BASE = `http://127.0.0.1:${PORT}`;
const K1 = 'E8:31:CD:F0:00:00', K2 = 'E8:31:CD:F0:00:03';
const K1_IP = '127.0.0.2';
const NOT_A_BACKUP = 'That file has no fixture or dmx section in it — is it a device backup?';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-placeholders-'));
let rig, browser;

const getJSON = async (path) => (await fetch(`${BASE}${path}`)).json();
const post = (path, body) => fetch(`${BASE}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
const planned = async () => (await getJSON('/api/devices')).filter((d) => d.planned);

before(async () => {
  // The profile list lives on the maker's server; here it points at a closed local port, so
  // "Check for updates" fails without anything leaving this machine.
  rig = await startRig(dataDir, PORT, { settings: { firmware_feed: 'https://127.0.0.1:9' }, fleet: 6 });
  browser = rig.browser;
});

after(() => rig?.end());

// A page showing the fleet, its console errors collected (except the answers a case expects),
// and every POST to /api/devices/planned counted.
async function openPage(expected = /$^/) {
  const page = await browser.newPage();
  const errors = [];
  const adds = [];
  page.on('console', (m) => { if (m.type() === 'error' && !expected.test(m.location().url)) errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('request', (r) => { if (r.method() === 'POST' && r.url().endsWith('/api/devices/planned')) adds.push(JSON.parse(r.postData())); });
  page.on('dialog', (d) => d.accept());
  return { page, errors, adds };
}

async function openSheet(page, source) {
  await page.getByRole('button', { name: 'Add offline devices…' }).click();
  await page.getByRole('heading', { name: 'Add offline devices' }).waitFor();
  await page.getByLabel(source).check();
}

test('from the catalogue: a count out of range sends nothing, Add adds three and sends once', async () => {
  const { page, errors, adds } = await openPage();
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow[data-state="online"]').length === 6, null, { timeout: 20000 });
  await openSheet(page, 'From the catalogue');
  const kardel = page.locator('[data-profile="kardel-pxb2"]');
  await kardel.getByRole('radio').check();
  assert.match(await kardel.textContent(), /read from the firmware source.*firmware 2\.23\.15/);
  await page.selectOption('#phPersonality', '8');

  for (const count of ['0', '513', '2.5']) {
    await page.fill('#phCount', count);
    await page.click('#phAdd');
    await page.waitForFunction(() => document.querySelector('#phNote').textContent === 'How many? Between 1 and 512.');
  }

  await page.fill('#phCount', '3');
  await page.fill('#phPrefix', 'TRUSS');
  // The answer is held back so a second press lands while the first request is out.
  let release;
  const held = new Promise((r) => { release = r; });
  await page.route('**/api/devices/planned', async (route) => { await held; await route.continue(); });
  await page.click('#phAdd');
  await page.locator('#phAdd', { hasText: 'Adding…' }).waitFor();
  await page.click('#phAdd', { force: true });
  release();
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow[data-state="planned"]').length >= 3);
  await page.unroute('**/api/devices/planned');
  assert.equal(adds.length, 1, 'nothing was sent for a count out of range, and a second press sent nothing');
  assert.deepEqual(adds[0], { source: 'catalog', count: 3, prefix: 'TRUSS', dhcp: true, profile: 'kardel-pxb2', personality: 8 });
  assert.equal(await page.locator('#plannedSheet').count(), 0, 'the sheet closes once they are added');
  const ids = await page.locator('#dvList .drow[data-state="planned"] .dname').allTextContents();
  assert.deepEqual(ids.sort(), ['TRUSS01', 'TRUSS02', 'TRUSS03']);
  // The patch table was read again: the planned personality is there.
  await waitFor(async () => page.locator('#dvList .drow[data-state="planned"] .pers').first().textContent().then((t) => /^P8 /.test(t)), 'the planned personality');
  assert.deepEqual(errors, []);
  await page.close();
});

test('a file without fixture or dmx is refused; a backup and a copied device add; the update check reports', async () => {
  const { page, errors, adds } = await openPage(/\/api\/catalog\/update$/);
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow[data-state="online"]').length === 6, null, { timeout: 20000 });
  const before = (await planned()).length;

  await openSheet(page, 'Import a file');
  await page.setInputFiles('#phFile', { name: 'notes.json', mimeType: 'application/json', buffer: Buffer.from(JSON.stringify({ network: { dhcp: true } })) });
  await page.getByText(NOT_A_BACKUP).waitFor();
  await page.click('#phAdd');
  await page.waitForFunction(() => document.querySelector('#phNote').textContent === 'Choose a device backup file.');
  assert.equal(adds.length, 0);

  const backup = await (await fetch(`http://${K1_IP}/api/config`)).text();
  await page.setInputFiles('#phFile', { name: 'kardel.json', mimeType: 'application/json', buffer: Buffer.from(backup) });
  await page.getByText('Kardel · fixture + dmx read').waitFor();
  assert.equal(await page.getByText(NOT_A_BACKUP).count(), 0);
  await page.fill('#phCount', '1');
  await page.fill('#phPrefix', 'SPARE');
  await page.click('#phAdd');
  await page.locator('#dvList .drow[data-state="planned"]', { hasText: 'SPARE01' }).waitFor();

  // A copy of an online Hovane, with a static address.
  await openSheet(page, 'Copy a device');
  const options = await page.locator('#phTemplate option').allTextContents();
  assert.deepEqual(options.slice(1), ['Brisel · SXB01', 'Brisel · SXB02', 'Hovane · SXH01', 'Hovane · SXH02', 'Kardel · SXK01', 'Kardel · SXK02']);
  await page.selectOption('#phTemplate', { label: 'Hovane · SXH01' });
  await page.uncheck('#phDHCP');
  await page.fill('#phIP', '10.0.5.21');
  await page.fill('#phPrefix', 'HOIST');
  await page.click('#phAdd');
  await page.locator('#dvList .drow[data-state="planned"]', { hasText: 'HOIST01' }).waitFor();
  assert.equal(adds.at(-1).source, 'device');
  assert.equal(adds.at(-1).ip, '10.0.5.21');
  const hoist = (await planned()).find((d) => d.id === 'HOIST01');
  assert.equal(hoist.fixture, 'Hovane');
  const row = (await getJSON('/api/patchtable?refresh=1')).find((r) => r.mac === hoist.mac);
  assert.equal(row.dhcp, false);
  assert.equal(row.static_ip || row.ip, '10.0.5.21');
  assert.equal((await planned()).length, before + 2);

  // The maker's list cannot be reached from here: the check says so and the button comes back.
  await openSheet(page, 'From the catalogue');
  await page.click('#phUpdate');
  await page.locator('#phCatalogNote', { hasText: /^Could not check: could not reach the profile list/ }).waitFor({ timeout: 40000 });
  assert.equal(await page.isEnabled('#phUpdate'), true);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#plannedSheet').count(), 0, 'Escape closes the sheet');
  assert.deepEqual(errors, []);
  await page.close();
});

test('"Copy a device" with nothing online offers no template', async () => {
  const { page, errors } = await openPage();
  // The stream tells this page of no devices at all, as on a network where nothing answers.
  await page.routeWebSocket(/\/api\/stream/, (ws) => {
    const server = ws.connectToServer();
    server.onMessage((text) => {
      const m = JSON.parse(text);
      if (m.t === 'device.upsert') return;
      if (m.t === 'hello') m.snapshot.devices = [];
      ws.send(JSON.stringify(m));
    });
  });
  await page.goto(`${BASE}/`);
  await page.locator('#conn', { hasText: 'live' }).waitFor();
  await openSheet(page, 'Copy a device');
  await page.getByText('Nothing is online to copy. Use the catalogue, or import a configuration file.').waitFor();
  assert.equal(await page.locator('#phTemplate').count(), 0);
  await page.click('#phAdd');
  await page.waitForFunction(() => document.querySelector('#phNote').textContent === 'Choose the device to copy.');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the bind picker hands a placeholder\'s place to an online fixture of its type', async () => {
  const add = async (profile, prefix) => (await (await post('/api/devices/planned', { source: 'catalog', profile, count: 1, prefix, dhcp: true })).json()).added[0];
  const kplan = await add('kardel-pxb2', 'KPLAN');
  const pyrix = await add('pyrix-node', 'PYX');
  let table;
  await waitFor(async () => {
    table = await getJSON('/api/patchtable?refresh=1');
    return [K1, kplan, pyrix].every((mac) => table.find((r) => r.mac === mac)?.layout?.blocks?.length);
  }, 'the layouts of the group\'s members', 30000);
  const refs = (mac) => table.find((r) => r.mac === mac).layout.blocks.map((b) => ({ ref: `${mac}/${b.key}` }));
  const res = await post('/api/groups', {
    name: 'Rig', start: { universe: 0, channel: 1 }, first_universe: 0, last_universe: 3, boundary: 'block', align: 0, budget: 512,
    members: [...refs(K1), ...refs(kplan), ...refs(pyrix)],
  });
  assert.equal(res.status, 200, await res.text());

  const { page, errors } = await openPage();
  await page.goto(`${BASE}/#patching`);
  const unit = (mac) => page.locator(`.unit[data-mac="${mac}"]`);
  await unit(kplan).waitFor({ timeout: 20000 });

  // Nothing else online is a Pyrix: the picker says so and offers nothing.
  await unit(pyrix).locator('[data-act="bind"]').click();
  await page.locator('#bindNone', { hasText: 'No other Pyrix is online' }).waitFor();
  assert.equal(await page.locator('#bindSheet [data-act="bind"]').count(), 0);
  await page.keyboard.press('Escape');
  assert.equal(await page.locator('#bindSheet').count(), 0);

  // No bind for a fixture that answers.
  assert.equal(await unit(K1).locator('[data-act="bind"]').count(), 0);

  // The Kardel placeholder: SXK01 sits in this group already, SXK02 is free.
  await unit(kplan).locator('[data-act="bind"]').click();
  const cand = (mac) => page.locator(`#bindSheet .bcand[data-mac="${mac}"]`);
  await cand(K2).waitFor();
  assert.match(await cand(K1).textContent(), /taken — in Rig/);
  assert.equal(await cand(K1).locator('button').count(), 0);
  const flashed = page.waitForResponse((r) => r.url().endsWith(`/api/devices/${encodeURIComponent(K2)}/actions/highlight`));
  await cand(K2).getByRole('button', { name: 'Flash' }).click();
  assert.ok((await flashed).ok());

  const bound = page.waitForRequest((r) => r.url().endsWith(`/api/devices/${encodeURIComponent(kplan)}/bind`));
  await cand(K2).getByRole('button', { name: 'Bind' }).click();
  assert.deepEqual(JSON.parse((await bound).postData()), { to: K2, push: true, push_network: false });
  await page.locator('#bindReport', { hasText: 'SXK02 now holds the place KPLAN01 was standing in' }).waitFor();
  assert.match(await page.textContent('#bindReport'), /It now has the DMX settings held for that place/);
  assert.equal(await page.locator('#bindWriteError').count(), 0);

  // The group shows the device where the placeholder was, and the placeholder is gone.
  await unit(K2).waitFor();
  assert.equal(await unit(kplan).count(), 0);
  const groups = await getJSON('/api/groups');
  const macs = groups[0].members.map((m) => m.ref.slice(0, m.ref.lastIndexOf('/')));
  assert.ok(macs.includes(K2) && !macs.includes(kplan), macs.join(' '));
  await page.click('#bindClose');
  await page.click('#tabs button[data-tab="devices"]');
  await page.waitForFunction((mac) => !document.querySelector(`#dvList .drow[data-mac="${mac}"]`), kplan);
  assert.deepEqual(errors, []);
  await page.close();
});
