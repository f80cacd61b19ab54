// The Nodes tab against a node in a second namespace: started by tests/peers/traffic.sh
// (case nodes), which runs the manager on BASE and the peer behind a veth pair. The node
// answers every ArtPoll; the page shows it only after Poll, through its own controls.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { launchBrowser, waitFor } from './support.mjs';

const BASE = process.env.BASE;

test('Nodes: a node on the network appears after Poll with maker, ports and universes', async () => {
  const browser = await launchBrowser();
  try {
    const page = await browser.newPage();
    const errors = [];
    page.on('console', (m) => { if (m.type() === 'error') errors.push(m.text()); });
    page.on('pageerror', (e) => errors.push(String(e)));
    let reads = 0;
    page.on('request', (r) => { if (r.url().endsWith('/api/nodes')) reads++; });
    await page.goto(`${BASE}/#nodes`);
    await waitFor(() => reads > 0, 'the first read of the node list');
    const before = reads;
    await page.click('#nodePoll');
    assert.ok(await page.isDisabled('#nodePoll'), 'Poll waits for the replies');
    await waitFor(() => reads > before, 'the list read again after Poll', 5000);
    await page.waitForSelector('#nodes tr[data-ip="10.9.0.2"]', { timeout: 10000 });
    const cells = await page.locator('#nodes tr[data-ip="10.9.0.2"] td').allTextContents();
    assert.deepEqual(cells.slice(0, 8), ['Peer Node Long Solvanta, not adopted', '10.9.0.2', 'Solvanta', '2', '3, 7',
      'capable', '24:0A:C4:AA:BB:CC', '#0001 [0042] ok']);
    assert.equal(await page.locator('#nodes tr[data-ip="10.9.0.2"] .open-ui').count(), 0, 'not a managed device: no page to open');
    assert.deepEqual(errors, []);
  } finally {
    await browser.close();
  }
});
