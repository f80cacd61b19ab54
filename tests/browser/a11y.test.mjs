// The page without a mouse and through a screen reader, in headless Chromium against a
// running manager and the emulated fleet: axe-core over every tab and every sheet (nothing
// serious or critical), the device panel opened and closed from the keyboard, the focus kept
// across the redraws a discovery wave causes, Escape and Enter in the sheets. Run inside the
// private network namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set; with
// SCREENSHOT_DIR set, each tab and sheet is photographed there as a11y-<place>.png; with
// A11Y_REPORT set, axe's findings per place are written there as JSON.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { renameDevice, startRig, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const AXE = createRequire(import.meta.url).resolve('axe-core/axe.min.js');
const K1 = 'E8:31:CD:F0:00:00', K2 = 'E8:31:CD:F0:00:03';
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-a11y-'));
let rig, browser, gid, kplan;

const getJSON = async (path) => (await fetch(`${BASE}${path}`)).json();
const post = (path, body) => fetch(`${BASE}${path}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

before(async () => {
  rig = await startRig(dataDir, PORT, { settings: { firmware_feed: 'https://127.0.0.1:9' }, fleet: 6 });
  browser = rig.browser;
  // A group of both Kardels and a Kardel placeholder, to start at U10: its plan moves
  // blocks (so it can be reviewed) and its placeholder can be bound.
  kplan = (await (await post('/api/devices/planned', { source: 'catalog', profile: 'kardel-pxb2', count: 1, prefix: 'KPLAN', dhcp: true })).json()).added[0];
  let table;
  await waitFor(async () => {
    table = await getJSON('/api/patchtable?refresh=1');
    return [K1, K2, kplan].every((mac) => table.find((r) => r.mac === mac)?.layout?.blocks?.length);
  }, 'the layouts of the group\'s members', 30000);
  const refs = (mac) => table.find((r) => r.mac === mac).layout.blocks.map((b) => ({ ref: `${mac}/${b.key}` }));
  const res = await post('/api/groups', {
    name: 'Truss', start: { universe: 10, channel: 1 }, first_universe: 10, last_universe: 13, boundary: 'block', align: 0, budget: 512,
    members: [...refs(K1), ...refs(K2), ...refs(kplan)],
  });
  const body = await res.text();
  assert.equal(res.status, 200, body);
  gid = JSON.parse(body).id;
});

after(() => rig?.end());

async function openPage(context = browser) {
  const page = await context.newPage({ viewport: { width: 1280, height: 800 } });
  const errors = [];
  page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.dismiss());
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 7, null, { timeout: 20000 });
  return { page, errors };
}

// axe-core's serious and critical findings within `scope` (a selector; the whole document
// without one), each as its rule and the elements it names.
async function audit(page, scope) {
  if (!(await page.evaluate(() => !!window.axe))) await page.addScriptTag({ path: AXE });
  return page.evaluate(async (s) => {
    const r = await window.axe.run(s || document, { resultTypes: ['violations'] });
    return r.violations.filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .map((v) => ({ rule: v.id, impact: v.impact, nodes: v.nodes.map((n) => n.target.join(' ')) }));
  }, scope || null);
}

async function shot(page, name, fullPage = false) {
  if (process.env.SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.SCREENSHOT_DIR, `a11y-${name}.png`), fullPage });
}

const tab = (page, name) => page.click(`#tabs button[data-tab="${name}"]`);
const escape = async (page, sheet) => {
  await page.keyboard.press('Escape');
  await page.waitForSelector(sheet, { state: 'detached' });
};

test('axe finds nothing serious or critical on any tab or sheet', async () => {
  const { page, errors } = await openPage();
  const found = {}; // place -> findings
  const check = async (name, scope, fullPage = !scope) => {
    found[name] = await audit(page, scope);
    await shot(page, name, fullPage);
  };
  // What the manager's health answer would list: one hot device, so the attention list shows.
  await page.route('**/api/health', (r) => r.fulfill({ json: {
    hot: [{ mac: K1, name: 'SXK01', fixture: 'Kardel', temp: 71.5 }], weak_signal: [], rebooting: [], offline: [],
    thresholds: { temp_c: 70, rssi_dbm: -80, reboots_per_day: 4 },
  } }));
  // Nodes on the network, one of them a managed device, a rollout that ended with one
  // failure and an image held: what those tabs show that this rig has none of.
  await page.route('**/api/nodes', (r) => r.fulfill({ json: { listening: true, nodes: [
    { ip: '127.0.0.2', long_name: 'SXK01 node', short_name: 'SXK01', manufacturer: 'Solvanta', ports: [{ universe: 0 }], rdm_capable: true, mac: K1, report: '#0001 [0001] ok', device: 'SXK01', device_mac: K1 },
    { ip: '10.9.0.2', long_name: 'Desk', short_name: 'Desk', manufacturer: 'Other', ports: [], rdm_capable: false, mac: '', report: '' },
  ] } }));
  await page.route('**/api/ota', (r) => (r.request().method() === 'GET' ? r.fulfill({ json: {
    id: 'r1', state: 'finished', image: { fw_base: 'kardel_pxb2', version: '2.24.0' }, done: 1, failed: 1, pending: 0,
    targets: [{ mac: K1, label: 'SXK01', phase: 'done', percent: 100, attempts: 1 }, { mac: K2, label: 'SXK02', phase: 'failed', percent: 40, attempts: 2, error: 'timed out' }],
  } }) : r.continue()));
  await page.route('**/api/firmware', (r) => r.fulfill({ json: { images: [{ fw_base: 'kardel_pxb2', version: '2.24.0', source: 'import', size: 4096 }], builds: [] } }));
  await page.reload();
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 7, null, { timeout: 20000 });

  // The Devices tab, its sort and select modes, and the header's pop-ups.
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow .patch').length >= 6, null, { timeout: 30000 });
  await check('devices');
  await page.click('#dvSortBtn');
  await check('devices-sort');
  await page.click('#dvSortBtn');
  await page.click('#dvSelectBtn');
  for (const mac of [K1, K2]) await page.click(`#dvList .drow[data-mac="${mac}"]`, { position: { x: 3, y: 3 } });
  await check('devices-select');
  await page.click('#bulkGroup');
  await page.waitForSelector('#addGroupSheet');
  await check('add-to-group', '#addGroupSheet');
  await escape(page, '#addGroupSheet');
  await page.click('#bulkClear');
  await page.click('#dvSelectBtn');
  await page.click('#attention');
  await page.waitForSelector('#attnPop .attn-item');
  await check('attention', '#attnBox');
  await page.click('#attention');
  await page.click('#projBtn');
  await page.waitForSelector('#projSave');
  await check('project', '.project');
  await page.click('#projBtn');

  // The device panel, its forms, its history and the edit sheet.
  await page.click(`#dvList .drow[data-mac="${K1}"]`, { position: { x: 3, y: 3 } });
  await page.waitForSelector('#panelPersonalities li');
  await check('panel', '#panel');
  await page.click('#panelUpload');
  await page.waitForSelector('#uploadFile');
  await check('panel-upload', '#panel');
  await page.click('#panelGroup');
  await page.waitForSelector('#panelGroupForm');
  await check('panel-group', '#panel');
  await page.locator('#historyCharts').scrollIntoViewIfNeeded();
  await page.waitForFunction(() => document.querySelectorAll('#historyCharts .hchart canvas').length === 3, null, { timeout: 20000 });
  await check('history', '#panel');
  await page.click('#panelEdit');
  await page.waitForSelector('#editSheet');
  await check('edit', '#editSheet');
  await page.click('#editDHCP');
  await check('edit-static', '#editSheet');
  await escape(page, '#editSheet');
  await escape(page, '#panel');

  // Add offline devices, from each of its sources.
  await page.click('#dvAddOffline');
  await page.waitForSelector('#plannedSheet');
  await check('placeholders-device', '#plannedSheet');
  await page.getByLabel('From the catalogue').check();
  await page.waitForSelector('[data-profile="kardel-pxb2"]');
  await check('placeholders-catalog', '#plannedSheet');
  await page.getByLabel('Import a file').check();
  await page.click('#phDHCP');
  await check('placeholders-import', '#plannedSheet');
  await escape(page, '#plannedSheet');

  // The Groups tab with a card opened out, its sheets, the review and the bind picker.
  await tab(page, 'patching');
  const card = `.gcard[data-group="${gid}"]`;
  await page.waitForSelector(`${card} .unit`);
  await page.click(`${card} [data-act="plan"]`);
  await page.waitForSelector(`${card} .gplan`);
  await page.click(`${card} [data-act="help"]`);
  await page.click(`${card} .unit[data-mac="${K1}"] [data-act="expand"]`);
  await page.click(`${card} [data-act="add"]`);
  await page.waitForSelector(`${card} .gadd`);
  await check('groups');
  for (const kind of ['dmx', 'net', 'pers']) {
    await page.click(`${card} [data-act="${kind}"]`);
    await page.waitForSelector('#groupSheet');
    await check(`group-${kind}`, '#groupSheet');
    await escape(page, '#groupSheet');
  }
  await page.click(`${card} .unit[data-mac="${K2}"] [data-act="move"]`);
  await page.waitForSelector('#groupSheet');
  await check('group-move', '#groupSheet');
  await escape(page, '#groupSheet');
  await page.click(`${card} [data-act="send"]`);
  await page.waitForSelector('#reviewSheet .rlist div');
  await check('review', '#reviewSheet');
  await escape(page, '#reviewSheet');
  await page.click(`${card} .unit[data-mac="${kplan}"] [data-act="bind"]`);
  await page.waitForSelector(`#bindSheet .bcand[data-mac="${K2}"]`);
  await check('bind', '#bindSheet');
  await escape(page, '#bindSheet');

  // Firmware: the list with a choice made, and the upload sheet from both sources.
  await tab(page, 'firmware');
  await page.waitForSelector(`.fwrow[data-mac="${K1}"]`);
  await page.waitForSelector('#fwRollout .rollout[data-state="finished"]');
  await page.click(`.fwrow[data-mac="${K1}"]`);
  await check('firmware');
  await page.click('#fwUpload');
  await page.waitForSelector('#fwSheet');
  await check('firmware-upload', '#fwSheet');
  await page.click('#fwSheet [data-from="file"]');
  await check('firmware-upload-file', '#fwSheet');
  await escape(page, '#fwSheet');

  // Nodes, Network, Activity.
  await tab(page, 'nodes');
  await page.waitForSelector('#nodes tr[data-ip="10.9.0.2"]');
  await check('nodes');
  await tab(page, 'network');
  await page.waitForSelector('#netSave');
  await check('network');
  await tab(page, 'activity');
  await page.waitForSelector('#evList tbody tr');
  await check('activity');

  // This machine's operator sheet.
  await page.click('#who');
  await page.waitForSelector('#securitySheet #pwNew');
  await check('security', '#securitySheet');
  await escape(page, '#securitySheet');
  assert.deepEqual(errors, []);
  await page.close();

  // A reader's page, as the manager answers one that does not trust it, and its sign-in.
  const ctx = await browser.newContext();
  await ctx.route('**/api/session', (r) => (r.request().method() === 'GET'
    ? r.fulfill({ json: { operator: false, local: false, password_set: true } }) : r.continue()));
  const reader = await openPage(ctx);
  await reader.page.waitForFunction(() => document.querySelector('#who').textContent === 'read only — sign in');
  found['devices-reader'] = await audit(reader.page);
  await reader.page.click('#who');
  await reader.page.waitForSelector('#signInSheet #signInPassword');
  found['sign-in'] = await audit(reader.page, '#signInSheet');
  if (process.env.SCREENSHOT_DIR) await reader.page.screenshot({ path: join(process.env.SCREENSHOT_DIR, 'a11y-sign-in.png') });
  await ctx.close();

  const counts = Object.fromEntries(Object.entries(found).map(([k, v]) => [k, v.reduce((n, f) => n + f.nodes.length, 0)]));
  console.log(`axe serious+critical elements per place: ${JSON.stringify(counts)}`);
  if (process.env.A11Y_REPORT) writeFileSync(process.env.A11Y_REPORT, JSON.stringify(found, null, 1));
  assert.deepEqual(Object.fromEntries(Object.entries(found).filter(([, v]) => v.length)), {});
});

const focused = (page) => page.evaluate(() => {
  const f = document.activeElement;
  return { mac: f.closest('[data-mac]')?.dataset.mac || null, row: f.matches('#dvList .drow'), id: f.id, act: f.dataset.act || null, inPanel: !!f.closest('#panel') };
});

test('by keyboard: Tab reaches a row, Enter opens its panel, Tab stays in it, Escape gives the row the focus again', async () => {
  const { page, errors } = await openPage();
  // From the top of the page, Tab until the first Kardel's row has the focus.
  let at = null;
  for (let i = 0; i < 60; i++) {
    await page.keyboard.press('Tab');
    at = await focused(page);
    if (at.row && at.mac === K1) break;
  }
  assert.deepEqual([at.row, at.mac], [true, K1], 'Tab reaches the row');
  assert.equal(await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle), 'solid', 'the focus is drawn');

  await page.keyboard.press('Enter');
  const panel = page.getByRole('dialog', { name: 'SXK01' });
  await panel.waitFor();
  assert.equal(await panel.getAttribute('aria-modal'), 'true');
  assert.equal((await focused(page)).inPanel, true, 'the focus goes into the panel');
  for (let i = 0; i < 30; i++) await page.keyboard.press('Tab');
  assert.equal((await focused(page)).inPanel, true, 'Tab goes round the panel, not the page under it');

  // The list is drawn whole while the panel is open (the device's new name moves its row):
  // Escape gives the focus to the row drawn in its place.
  await page.evaluate((mac) => { window.oldRow = document.querySelector(`#dvList .drow[data-mac="${mac}"]`); }, K1);
  await renameDevice(BASE, K1, 'A Kardel first');
  await page.getByRole('dialog', { name: 'A Kardel first' }).waitFor();
  await page.waitForFunction((mac) => document.querySelector(`#dvList .drow[data-mac="${mac}"]`) !== window.oldRow, K1);
  await page.keyboard.press('Escape');
  await page.waitForSelector('#panel', { state: 'detached' });
  at = await focused(page);
  assert.deepEqual([at.row, at.mac], [true, K1], 'the focus is back on the row');

  // Space opens it too.
  await page.keyboard.press(' ');
  await page.getByRole('dialog', { name: 'A Kardel first' }).waitFor();
  await page.keyboard.press('Escape');
  await page.waitForSelector('#panel', { state: 'detached' });
  await renameDevice(BASE, K1, '');
  assert.deepEqual(errors, []);
  await page.close();
});

test('the focus stays on a row\'s control when a discovery wave or a rename draws the row again', async () => {
  const { page, errors } = await openPage();
  const cases = [
    // The Devices list: a wave draws the row again in place, a rename that moves it redraws the list.
    { tab: 'devices', sel: `#dvList .drow[data-mac="${K2}"] [data-act="edit"]`, rename: 'A Kardel moved up' },
    // The Firmware list's rows are checkboxes of their own, drawn again by each wave.
    { tab: 'firmware', sel: `#fwList .fwrow[data-mac="${K2}"]` },
  ];
  for (const c of cases) {
    await tab(page, c.tab);
    await page.waitForSelector(c.sel);
    await page.focus(c.sel);
    const redrawn = async (what, ms) => {
      await page.evaluate((sel) => { window.before = document.querySelector(sel); }, c.sel);
      await page.waitForFunction((sel) => document.querySelector(sel) !== window.before, c.sel, { timeout: ms });
      assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), c.sel), true, `${c.tab}: ${what}`);
    };
    // lumisim answers every wave with a new uptime, so each wave brings every device anew.
    await redrawn('after a wave', 40000);
    if (c.rename) {
      const wait = redrawn('after a rename', 10000);
      await renameDevice(BASE, K2, c.rename);
      await wait;
      await renameDevice(BASE, K2, '');
    }
  }
  assert.deepEqual(errors, []);
  await page.close();
});

test('Enter in a sheet\'s field does what its main button does', async () => {
  const { page, errors } = await openPage();
  const cases = [
    { name: 'edit', open: async () => { await page.click(`#dvList .drow[data-mac="${K1}"] [data-act="edit"]`); },
      field: '#editUniverse', value: '2', note: '#editNote', says: 'Written.' },
    { name: 'add offline devices', open: () => page.click('#dvAddOffline'),
      field: '#phCount', value: '0', note: '#phNote', says: 'How many? Between 1 and 512.' },
    { name: 'add to a group', open: async () => {
      await page.click('#dvSelectBtn');
      await page.click(`#dvList .drow[data-mac="${K1}"]`, { position: { x: 3, y: 3 } });
      await page.click('#bulkGroup');
      await page.check('#agNew');
    }, field: '#agName', value: '', note: '#agNote', says: 'Name the new group first.' },
    { name: 'a group\'s network', open: async () => {
      await tab(page, 'patching');
      await page.click(`.gcard[data-group="${gid}"] [data-act="net"]`);
    }, field: '#gsIPBase', value: 'ten.0.0.1', note: '#gsNote', says: '"ten.0.0.1" is not an IPv4 address.' },
    { name: 'moving a row', open: () => page.click(`.gcard[data-group="${gid}"] .unit[data-mac="${K2}"] [data-act="move"]`),
      field: '#gsNewName', value: '', note: '#gsNote', says: 'Name the new group first.' },
  ];
  for (const c of cases) {
    await c.open();
    await page.fill(c.field, c.value);
    await page.focus(c.field);
    await page.keyboard.press('Enter');
    await page.waitForFunction(([sel, text]) => document.querySelector(sel)?.textContent === text, [c.note, c.says], { timeout: 10000 });
    await page.keyboard.press('Escape');
  }
  assert.equal((await (await fetch('http://127.0.0.2/api/config')).json()).dmx.universe, 2, 'the edit reached the device');
  assert.deepEqual(errors, []);
  await page.close();
});

test('every sheet is a named modal dialog that Escape closes, giving the focus back to what opened it', async () => {
  const { page, errors } = await openPage();
  const card = `.gcard[data-group="${gid}"]`;
  // Each opened by keyboard from its button: [set-up, opener, sheet, its name].
  const cases = [
    [null, '#dvAddOffline', '#plannedSheet', 'Add offline devices'],
    [null, `#dvList .drow[data-mac="${K2}"]`, '#panel', 'SXK02'],
    [() => page.click(`#dvList .drow[data-mac="${K2}"]`, { position: { x: 3, y: 3 } }), '#panelEdit', '#editSheet', 'Edit SXK02'],
    [async () => {
      await escape(page, '#panel');
      await page.click('#dvSelectBtn');
      await page.focus(`#dvList .drow[data-mac="${K2}"] [data-act="select"]`);
      await page.keyboard.press(' ');
    }, '#bulkGroup', '#addGroupSheet', 'Add 1 device(s) to a group'],
    [async () => {
      await page.click('#bulkClear');
      await page.click('#dvSelectBtn');
      await tab(page, 'patching');
      await page.click(`${card} [data-act="plan"]`);
      await page.waitForSelector(`${card} [data-act="send"]`);
    }, `${card} [data-act="dmx"]`, '#groupSheet', 'Address the DMX'],
    [null, `${card} [data-act="send"]`, '#reviewSheet', 'Send Truss to the rig'],
    [null, `${card} .unit[data-mac="${kplan}"] [data-act="bind"]`, '#bindSheet', 'Hand this place to a fixture'],
    [async () => {
      await tab(page, 'firmware');
      await page.focus(`#fwList .fwrow[data-mac="${K1}"]`);
      await page.keyboard.press(' ');
    }, '#fwUpload', '#fwSheet', 'Upload firmware'],
    [null, '#who', '#securitySheet', 'Who may change the rig'],
  ];
  for (const [setUp, opener, sheet, name] of cases) {
    if (setUp) await setUp();
    await page.focus(opener);
    await page.keyboard.press('Enter');
    const dialog = page.getByRole('dialog', { name });
    await dialog.waitFor();
    assert.equal(await dialog.getAttribute('aria-modal'), 'true', name);
    await escape(page, sheet);
    assert.equal(await page.evaluate((sel) => document.activeElement === document.querySelector(sel), opener), true, `the focus back on ${opener}`);
  }
  assert.deepEqual(errors, []);
  await page.close();
});
