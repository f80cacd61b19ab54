// The Groups tab in headless Chromium against a running manager and the emulated fleet: build
// a group from the Devices tab, order it by mouse and keyboard, work out its DMX addresses,
// send the reviewed plan (refused once because the fleet moved underneath it), follow it to
// the devices, then adopt a change made on a device behind the manager's back. Run inside the
// private network namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renameDevice, startRig, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const K1 = 'E8:31:CD:F0:00:00', K2 = 'E8:31:CD:F0:00:03', B1 = 'E8:31:CD:F0:00:01';
const IP = { [K1]: '127.0.0.2', [B1]: '127.0.0.3', [K2]: '127.0.0.5' };
const H1_IP = '127.0.0.4';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-groups-'));
let rig, browser;

const deviceConfig = async (ip) => (await fetch(`http://${ip}/api/config`)).json();
// The device replaces each top-level section it is sent, so sections go whole.
const postConfig = (ip, doc) => fetch(`http://${ip}/api/config`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(doc) });

// Where a device holds a block, read from its own configuration.
function blockAt(cfg, key) {
  if (key.startsWith('out.')) {
    const o = cfg.fixture.outputs[Number(key.slice(4))];
    return `U${o.univ}/${o.ch}`;
  }
  const field = { 'kardel.strip': 'rgbw', 'kardel.accent': 'white', 'kardel.function': 'function' }[key];
  return `U${cfg.dmx.universe}/${cfg.fixture[field]}`;
}

before(async () => {
  rig = await startRig(dataDir, PORT);
  browser = rig.browser;
});

after(() => rig?.end());

test('the Groups tab: build, order, plan, send after review, follow drift and adopt it', async () => {
  const page = await browser.newPage();
  const errors = [];
  page.on('console', (m) => {
    if (m.type() !== 'error') return;
    // The browser logs the refused apply as a failed load; the page expects that answer.
    if (/status of 409/.test(m.text()) && /\/apply$/.test(m.location().url)) return;
    errors.push(m.text());
  });
  page.on('pageerror', (e) => errors.push(String(e)));
  const dialogs = [];
  page.on('dialog', (d) => {
    dialogs.push(d.message());
    d.accept(d.type() === 'prompt' ? 'Truss A' : undefined);
  });

  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow[data-state="online"]').length === 6, null, { timeout: 20000 });

  // A new group, named at the prompt.
  await page.click('#tabs button[data-tab="patching"]');
  await page.click('#groupNew');
  await page.waitForSelector('.gcard');
  assert.equal(await page.inputValue('.gcard .gname'), 'Truss A');
  const gid = await page.getAttribute('.gcard', 'data-group');

  // Both Kardels and a Brisel, chosen on the Devices tab in that order.
  await page.click('#tabs button[data-tab="devices"]');
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow .patch').length === 6, null, { timeout: 30000 });
  await page.click('#dvSelectBtn');
  for (const mac of [K1, K2, B1]) await page.click(`#dvList .drow[data-mac="${mac}"]`, { position: { x: 3, y: 3 } });
  await page.click('#bulkGroup');
  await page.click(`#addGroupSheet [data-group="${gid}"] input`);
  await page.click('#agAdd');
  await page.waitForSelector('#addGroupSheet', { state: 'detached' });
  const group = async () => (await (await fetch(`${BASE}/api/groups`)).json()).find((g) => g.id === gid);
  const deviceOrder = async () => [...new Set((await group()).members.map((m) => m.ref.slice(0, m.ref.lastIndexOf('/'))))];
  await waitFor(async () => (await group()).members.length === 3 + 3 + 8, 'the three devices in the group');
  assert.deepEqual(await deviceOrder(), [K1, K2, B1]);
  await page.click('#bulkClear');
  await page.click('#dvSelectBtn');

  // The Brisel dragged above the first Kardel, its eight blocks with it.
  await page.click('#tabs button[data-tab="patching"]');
  const units = () => page.locator('.gcard .unit').evaluateAll((rows) => rows.map((r) => r.dataset.unit));
  await page.waitForFunction(() => document.querySelectorAll('.gcard .unit').length === 3);
  assert.deepEqual(await units(), [K1, K2, B1]);
  await page.locator(`.unit[data-unit="${B1}"]`).dragTo(page.locator(`.unit[data-unit="${K1}"]`), { sourcePosition: { x: 3, y: 3 }, targetPosition: { x: 40, y: 3 } });
  assert.deepEqual(await units(), [B1, K1, K2]);
  // The second Kardel moved up a row from its grip, by keyboard; the grip keeps the focus.
  await page.focus(`.grip[data-grip="${K2}"]`);
  await page.keyboard.press('ArrowUp');
  assert.deepEqual(await units(), [B1, K2, K1]);
  assert.equal(await page.evaluate(() => document.activeElement.dataset.grip), K2);
  await waitFor(async () => JSON.stringify(await deviceOrder()) === JSON.stringify([B1, K2, K1]), 'the new order saved');
  const saved = await group();
  assert.deepEqual(saved.members.slice(0, 8).map((m) => m.ref), [0, 1, 2, 3, 4, 5, 6, 7].map((i) => `${B1}/out.${i}`));

  // The DMX sheet: start at U20, outputs kept whole; the range widens until everything fits.
  await page.click('.gcard [data-act="dmx"]');
  await page.fill('#gsUniverse', '20');
  await page.click('#gsWork');
  await page.waitForSelector('#groupSheet', { state: 'detached', timeout: 60000 });
  await page.waitForSelector('.gplan .pdmx');
  const planned = () => page.locator('.gplan .pdmx tbody tr').evaluateAll((rows) =>
    Object.fromEntries(rows.map((r) => [r.dataset.ref, r.querySelector('[data-to]').dataset.to])));
  let to = await planned();
  assert.equal(Object.keys(to).length, 14);
  assert.equal(to[`${B1}/out.0`], 'U20/1');
  const flat = (a) => { const [u, c] = a.slice(1).split('/').map(Number); return u * 512 + c; };
  assert.ok(flat(to[`${B1}/out.7`]) < flat(to[`${K2}/kardel.strip`]), 'the Brisel comes first');
  assert.ok(flat(to[`${K2}/kardel.function`]) < flat(to[`${K1}/kardel.strip`]), 'then the second Kardel, then the first');
  if (process.env.SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.SCREENSHOT_DIR, 'groups.png'), fullPage: true });
  const g1 = await group();
  assert.equal(g1.first_universe, 20);
  assert.ok(g1.last_universe > 20, 'the range was widened');
  assert.equal(await page.getAttribute('.gcard [data-recon]', 'data-recon'), 'unmanaged');

  // Review, then a fixture outside the group moves into U20 before the plan is sent: the
  // apply is refused and the page offers the fresh plan instead of writing.
  await page.click('.gcard [data-act="send"]');
  await page.waitForSelector('#reviewSheet .rlist div');
  assert.equal(await page.locator('#reviewSheet .rlist div').count(), 14);
  const h1 = await deviceConfig(H1_IP);
  h1.fixture.outputs[0].univ = 20;
  h1.fixture.outputs[0].ch = 1;
  assert.ok((await postConfig(H1_IP, { fixture: h1.fixture })).ok);
  await page.evaluate(() => {
    window.progressSeen = [];
    new MutationObserver(() => {
      for (const p of document.querySelectorAll('[data-act="progress"]')) window.progressSeen.push(p.textContent);
    }).observe(document.body, { subtree: true, childList: true, characterData: true });
  });
  await page.click('#reviewSend');
  await page.waitForSelector('#reviewNote');
  assert.match(await page.textContent('#reviewNote'), /^the fleet changed since this plan was reviewed: .*Review the new plan and apply again\.$/);
  // The card's plan table is redrawn on the next frame.
  await waitFor(async () => (await planned())[`${B1}/out.0`] !== 'U20/1', 'the fresh plan makes room for the newcomer');
  to = await planned();
  assert.match(await page.textContent('#reviewSheet .rlist'), new RegExp(`out\\.0|${to[`${B1}/out.0`]}`));

  // Sent again, reviewed: every block reaches its address, and the page followed it.
  await page.click('#reviewSend');
  await page.waitForSelector('#reviewReport', { timeout: 120000 });
  assert.equal(await page.getAttribute('#reviewReport', 'data-ok'), 'true');
  assert.ok((await page.evaluate(() => window.progressSeen)).some((t) => /Writing DMX addresses: \d+ of \d+/.test(t)), 'the progress of the apply was shown');
  for (const [ref, want] of Object.entries(to)) {
    const mac = ref.slice(0, ref.lastIndexOf('/'));
    assert.equal(blockAt(await deviceConfig(IP[mac]), ref.slice(mac.length + 1)), want, ref);
  }
  await page.click('#reviewClose');
  await page.waitForSelector('#reviewSheet', { state: 'detached', timeout: 5000 });
  await page.waitForSelector('.gcard [data-recon="insync"]', { timeout: 30000 });

  // The first Kardel is re-addressed on the device itself: the plan shows drift; adopt it.
  const k1 = await deviceConfig(IP[K1]);
  const by = k1.fixture.rgbw > 250 ? -200 : 200;
  const shifted = { rgbw: k1.fixture.rgbw + by, white: k1.fixture.white + by, function: k1.fixture.function + by };
  assert.ok((await postConfig(IP[K1], { fixture: { ...k1.fixture, ...shifted } })).ok);
  await page.click('.gcard [data-act="replan"]');
  await page.waitForSelector('.gcard [data-recon="drift"]', { timeout: 30000 });
  assert.equal(await page.locator('.pdrift .dline').count(), 3);
  assert.match(await page.textContent(`.pdrift .dline[data-ref="${K1}/kardel.strip"]`), new RegExp(`Corvane wrote U${k1.dmx.universe}/${k1.fixture.rgbw}, the device holds U${k1.dmx.universe}/${shifted.rgbw}`));
  dialogs.length = 0;
  await page.click('.pdrift [data-act="adoptAll"]');
  await page.waitForSelector('.gcard [data-recon="insync"]', { timeout: 30000 });
  assert.match(dialogs[0], /pin them there/);
  const pins = (await group()).members.filter((m) => m.pin).map((m) => m.ref);
  assert.deepEqual(pins.sort(), [`${K1}/kardel.accent`, `${K1}/kardel.function`, `${K1}/kardel.strip`]);

  // From a device's panel, the first Kardel moves into a new group: out of this one first.
  // News of the device reaches the open panel while a name is typed and while Move is held
  // down; neither the keys nor the click are lost, and the panel shows the news afterwards.
  await page.click('#tabs button[data-tab="devices"]');
  await page.click(`#dvList .drow[data-mac="${K1}"]`, { position: { x: 3, y: 3 } });
  assert.equal(await page.textContent('#panelGroup'), 'Move to another group');
  await page.click('#panelGroup');
  await page.click('#pgName');
  await page.keyboard.type('Sp');
  await renameDevice(BASE, K1, 'Left pipe');
  await page.keyboard.type('are');
  assert.equal(await page.inputValue('#pgName'), 'Spare');
  // The panel keeps its scroll position when drawn again: bring the button into view first.
  await page.locator('#pgGo').scrollIntoViewIfNeeded();
  const go = await page.locator('#pgGo').boundingBox();
  await page.mouse.move(go.x + go.width / 2, go.y + go.height / 2);
  await page.mouse.down();
  await renameDevice(BASE, K1, 'Right pipe');
  await page.mouse.up();
  await page.waitForFunction(() => document.querySelector('#panel h3')?.textContent === 'Right pipe');
  const byName = async (name) => (await (await fetch(`${BASE}/api/groups`)).json()).find((g) => g.name === name);
  await waitFor(async () => (await byName('Spare'))?.members.length === 3, 'the new group holding the Kardel');
  assert.deepEqual((await byName('Spare')).members.map((m) => m.ref), ['strip', 'accent', 'function'].map((k) => `${K1}/kardel.${k}`));
  assert.equal((await group()).members.filter((m) => m.ref.startsWith(`${K1}/`)).length, 0);
  await page.waitForFunction(() => document.querySelector('#panelGroup').textContent === 'Move to another group');

  assert.deepEqual(errors, []);
  await page.close();
});
