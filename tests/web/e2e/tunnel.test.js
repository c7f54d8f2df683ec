// The Port Forward switch and the extra ports of a server in the real panel, end to end: the
// daemon's tunnel client dials the stand-in node (devnode), and a player connecting to the
// public address the page shows reaches the demo server through it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import net from 'node:net';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 120000 };
const GREETING = 'welcome to the demo world\n';

let panel;
before(async () => {
  panel = await startPanel({ tunnel: true });
});
after(async () => {
  await panel?.close();
});

// What a player connecting to `address` gets within `ms`: the bytes that arrived before the
// connection ended or the time ran out, after sending `say` once the greeting came.
function play(address, say = '', ms = 5000) {
  const m = /^(.*):(\d+)$/.exec(address);
  assert.ok(m, `address ${address}`);
  return new Promise((resolve) => {
    const sock = net.connect(Number(m[2]), m[1]);
    let got = '';
    let said = false;
    const done = () => {
      clearTimeout(timer);
      sock.destroy();
      resolve(got);
    };
    const timer = setTimeout(done, ms);
    sock.on('data', (d) => {
      got += d.toString('utf8');
      if (!said && say && got.includes(GREETING)) {
        said = true;
        sock.write(say);
      }
      if (got === GREETING + say) done();
    });
    sock.on('error', done);
    sock.on('close', done);
  });
}

test('the switch brings the tunnel up and down, and extra ports relay too', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    const started = await page.evaluate(async (id) => {
      await fetch(`/api/server/${id}/open`, { method: 'POST' });
      const r = await fetch(`/api/server/${id}/power`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ action: 'start' }) });
      return r.status;
    }, panel.serverId);
    assert.equal(started, 200);

    await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
    const state = page.locator('.tunnel-state');
    const toggle = page.locator('#tunnel-switch');
    await page.locator('.tunnel-state[data-state="off"]').waitFor();
    assert.equal(await toggle.isChecked(), false);
    assert.equal(await toggle.isEnabled(), true);
    assert.equal(await page.locator('.tab.active').textContent(), 'Integrations');

    // On: the tunnel is pending on the account for a few seconds, then the address shows.
    await toggle.click();
    await page.locator('.tunnel-state[data-state="coming"]').waitFor();
    assert.match(await state.textContent(), /Setting up the tunnel…/);
    assert.equal(await toggle.isChecked(), true);
    await page.locator('.tunnel-state[data-state="on"]').waitFor({ timeout: 30000 });
    const address = (await page.locator('.tunnel-address code').textContent()).trim();
    assert.match(address, /^127\.0\.0\.1:\d+$/);

    // A player reaches the demo server through the node once the connector is up.
    let reply = '';
    for (let i = 0; i < 20 && reply !== `${GREETING}ping\n`; i++) {
      reply = await play(address, 'ping\n', 3000);
      if (reply !== `${GREETING}ping\n`) await new Promise((r) => setTimeout(r, 500));
    }
    assert.equal(reply, `${GREETING}ping\n`);

    // An extra port: listed with its own public port, and relayed to the local port.
    const ports = page.locator('.tunnel-ports');
    await ports.locator('.tunnel-empty').waitFor();
    await page.locator('#tunnel-port-local').fill(String(panel.gamePort));
    await page.locator('#tunnel-port-protocol').selectOption('tcp');
    await page.locator('#tunnel-port-label').fill('Query');
    await page.locator('#tunnel-port-add').click();
    const row = ports.locator('.tunnel-port');
    await row.waitFor();
    assert.equal(await row.count(), 1);
    assert.equal(await row.locator('.tunnel-port-label').textContent(), 'Query');
    assert.equal(await row.locator('.tunnel-port-protocol').textContent(), 'TCP');
    assert.equal(await row.locator('.tunnel-port-local').textContent(), `local ${panel.gamePort}`);
    const extra = (await row.locator('.tunnel-port-address').textContent()).trim();
    assert.match(extra, /^127\.0\.0\.1:\d+$/);
    assert.notEqual(extra, address);
    assert.equal(await ports.locator('.tunnel-count').textContent(), '1 of 5');
    assert.equal(await play(extra, 'query\n'), `${GREETING}query\n`);

    // A port the panel refuses is not sent.
    await page.locator('#tunnel-port-local').fill('70000');
    await page.locator('#tunnel-port-add').click();
    await ports.locator('.form-error').filter({ hasText: 'Local port must be a whole number from 1 to 65535.' }).waitFor();
    assert.equal(await row.count(), 1);

    // Removed: gone from the list, and its public port no longer reaches the server.
    await row.locator('.tunnel-remove').click();
    await ports.locator('.tunnel-empty').waitFor();
    assert.equal(await play(extra, 'query\n', 2000), '');

    // Off: back to off, and the public address reaches nothing.
    await toggle.click();
    await page.locator('.tunnel-state[data-state="off"]').waitFor();
    assert.equal(await toggle.isChecked(), false);
    assert.equal(await ports.isHidden(), true);
    assert.equal(await play(address, 'ping\n', 2000), '');

    // The console tells the story of the bring-up.
    await page.goto(`${panel.url}/server/${panel.serverId}/console`);
    await page.locator('.console-out .line', { hasText: '[farwire] Local connector running.' }).first().waitFor();
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'tunnel-view.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
