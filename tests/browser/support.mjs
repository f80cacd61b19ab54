// What every browser test shares: starting the manager, waiting for a condition, ending a
// child process, launching headless Chromium the same way, and the rig of all three with
// the emulated fleet.
import { spawn } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { chromium } from 'playwright-core';

// `corvane serve` on loopback over dataDir, its standard error passed through.
export function startManager(dataDir, port) {
  return spawn(process.env.CORVANE_BIN, ['serve', '-loopback', '-data', dataDir, '-addr', `127.0.0.1:${port}`], {
    stdio: ['ignore', 'ignore', 'inherit'],
  });
}

export async function waitFor(fn, what, ms = 15000) {
  const end = Date.now() + ms;
  for (;;) {
    try {
      if (await fn()) return;
    } catch {
      // not yet
    }
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// Renames a device through the manager's API, then gives the stream time to bring the news
// to open pages: news a page gets while the user is pressing or typing in it.
export async function renameDevice(base, mac, name) {
  const r = await fetch(`${base}/api/devices/${mac}`, { method: 'PATCH', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ name }) });
  if (r.status !== 200) throw new Error(`renaming ${mac}: HTTP ${r.status}`);
  await new Promise((res) => setTimeout(res, 400));
}

// SIGINT, and waits until the process has gone.
export async function stop(p) {
  if (!p || p.exitCode !== null) return;
  const done = new Promise((r) => p.once('exit', r));
  p.kill('SIGINT');
  await done;
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: process.env.CHROMIUM || '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
}

// lumisim (with simArgs), a manager over dataDir on port and a browser. `settings` is written
// as the folder's settings.json first; `fleet` waits until that many devices answer. end()
// ends them all (rig.manager as it is then: a test may restart it) and removes the folder.
export async function startRig(dataDir, port, { simArgs = [], settings, fleet = 0 } = {}) {
  const base = `http://127.0.0.1:${port}`;
  if (settings) writeFileSync(join(dataDir, 'settings.json'), JSON.stringify(settings));
  const rig = { sim: spawn(process.env.LUMISIM_BIN, simArgs, { stdio: 'ignore' }), manager: startManager(dataDir, port) };
  rig.end = async () => {
    await rig.browser?.close();
    await stop(rig.manager);
    rig.sim.kill('SIGTERM');
    rmSync(dataDir, { recursive: true, force: true });
  };
  await waitFor(async () => (await fetch(`${base}/api/system`)).ok, 'the manager');
  if (fleet) {
    await waitFor(async () => (await (await fetch(`${base}/api/devices?state=online`)).json()).length === fleet,
      'the fleet', 20000);
  }
  rig.browser = await launchBrowser();
  return rig;
}
