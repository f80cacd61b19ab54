// Reader and operator in headless Chromium: a page the manager does not trust reads only,
// with the rig's controls disabled and saying why, until it signs in; from this machine the
// page sets the operator password and makes a token. Run inside the private network
// namespace (ctest does), with CORVANE_BIN and LUMISIM_BIN set.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { startManager, startRig, stop, waitFor } from './support.mjs';

const PORT = 8420;
const BASE = `http://127.0.0.1:${PORT}`;
const dataDir = mkdtempSync(join(tmpdir(), 'corvane-access-'));
let rig;

before(async () => {
  // This machine is not trusted: the browser here is a reader like any other.
  rig = await startRig(dataDir, PORT, { settings: { trust_local: false, include_loopback: true }, fleet: 6 });
});

after(() => rig?.end());

async function openPage() {
  const page = await rig.browser.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 6, null, { timeout: 20000 });
  return { page, errors };
}

test('a reader sees the rig, cannot change it, and signs in with the operator password', async () => {
  const ctx = await rig.browser.newContext();
  const page = await ctx.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  await page.goto(`${BASE}/`);
  await page.waitForFunction(() => document.querySelectorAll('#dvList .drow').length === 6, null, { timeout: 20000 });

  const chip = page.locator('#who');
  await waitFor(async () => (await chip.textContent()) === 'read only — sign in', 'the read-only chip');
  // The rig's controls are disabled and say why; looking around is not.
  for (const sel of ['#scan', '#pause', '#dvList .drow [data-act="edit"] >> nth=0', '#dvAddOffline']) {
    const b = page.locator(sel);
    assert.equal(await b.isDisabled(), true, sel);
    assert.match(await b.getAttribute('title'), /sign in as the operator/, sel);
  }
  assert.equal(await page.locator('#tabs button[data-tab="patching"]').isDisabled(), false);
  if (process.env.SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.SCREENSHOT_DIR, 'access-reader.png') });

  // No password yet: the sheet says how to set one.
  await chip.click();
  await page.getByText('No operator password is set on this manager').waitFor();
  await page.keyboard.press('Escape');

  const set = spawnSync(process.env.CORVANE_BIN, ['passwd', '-data', dataDir], { input: 'gaffer tape\n' });
  assert.equal(set.status, 0, String(set.stderr));

  await chip.click();
  const pw = page.locator('#signInPassword');
  await pw.fill('duct tape');
  await pw.press('Enter');
  await page.locator('#signInNote', { hasText: 'wrong password' }).waitFor();
  await pw.fill('gaffer tape');
  await page.click('#signInGo');
  await waitFor(async () => (await chip.textContent()) === 'operator · sign out', 'the operator chip');
  assert.equal(await page.locator('#scan').isDisabled(), false);
  assert.equal(await page.locator('#dvList .drow [data-act="edit"]').first().isDisabled(), false);

  // The session acts for the page, and the log says who.
  const mac = await page.locator('#dvList .drow').first().getAttribute('data-mac');
  const status = await page.evaluate(async (m) => (await fetch(`/api/devices/${m}`, {
    method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name: 'Truss left' }),
  })).status, mac);
  assert.equal(status, 200);
  const events = await (await fetch(`${BASE}/api/events?n=50`)).json();
  assert.equal(events.find((e) => e.kind === 'device.renamed').actor, 'operator from 127.0.0.1');
  // The cookie is out of the page's scripts' reach.
  assert.equal(await page.evaluate(() => document.cookie.includes('corvane_session')), false);
  assert.deepEqual(errors, []);
  await ctx.close();
});

test('from this machine the page sets the password and makes a token', async () => {
  await stop(rig.manager);
  writeFileSync(join(dataDir, 'settings.json'), JSON.stringify({ include_loopback: true }));
  rig.manager = startManager(dataDir, PORT);
  await waitFor(async () => (await fetch(`${BASE}/api/system`)).ok, 'the manager again');

  const { page, errors } = await openPage();
  const chip = page.locator('#who');
  await waitFor(async () => (await chip.textContent()) === 'this machine', 'the local chip');
  await chip.click();
  await page.fill('#pwNew', 'new tape');
  await page.fill('#pwAgain', 'new tape');
  await page.click('#pwSet');
  await page.locator('#pwNote', { hasText: 'Set.' }).waitFor();
  const signIn = await fetch(`${BASE}/api/session`, { method: 'POST', body: JSON.stringify({ password: 'new tape' }) });
  assert.equal(signIn.status, 200);

  await page.fill('#tokenName', 'show-control');
  await page.click('#tokenCreate');
  const token = await page.locator('#tokenValue').inputValue();
  assert.match(token, /^cvt_[0-9a-f]{64}$/);
  await page.locator('#tokenList', { hasText: 'show-control' }).waitFor();
  if (process.env.SCREENSHOT_DIR) await page.screenshot({ path: join(process.env.SCREENSHOT_DIR, 'access-local.png') });
  const tokens = await (await fetch(`${BASE}/api/tokens`, { headers: { Authorization: `Bearer ${token}` } })).json();
  assert.deepEqual(tokens.map((t) => t.name), ['show-control']);
  assert.deepEqual(errors, []);
  await page.close();
});
