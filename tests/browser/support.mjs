// What every browser test shares: starting the manager, waiting for a condition, ending a
// child process, and launching headless Chromium the same way.
import { spawn } from 'node:child_process';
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
