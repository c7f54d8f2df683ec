// The owner's Integrations tab in the real panel, end to end: the web panel's service tunnel
// switched off and on again through the stand-in node (devnode), the panel reached through the
// public address the page shows, and the server tunnel's activity read and cleared.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 180000 };

let panel;
before(async () => {
  panel = await startPanel({ tunnel: true });
});
after(async () => {
  await panel?.close();
});

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

// The status and body of GET `url`, trying for a while: the node takes the link a moment.
async function reach(url, want = 200) {
  let last = { status: 0, body: '' };
  for (let i = 0; i < 30; i++) {
    try {
      const r = await fetch(url, { signal: AbortSignal.timeout(3000) });
      last = { status: r.status, body: await r.text() };
      if (last.status === want) return last;
    } catch {
      last = { status: 0, body: '' };
    }
    await sleep(500);
  }
  return last;
}

test('the web panel service tunnel goes off and on, and the panel answers through the node', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
    const web = page.locator('.host-service[data-service="webpanel"]');
    const mysql = page.locator('.host-service[data-service="mysql_server"]');
    const sw = page.locator('#service-switch-webpanel');
    await web.waitFor();
    assert.match(await page.locator('#farwire-account').textContent(), /Port Forward account/);
    // Publishing MySQL says what it risks.
    assert.match(await mysql.locator('.form-warning').textContent(), /strong passwords/);
    assert.equal(await page.locator('#service-port-mysql_server').inputValue(), '3306');

    // The demo account's web panel tunnel belongs to this PC: on, with no switch stored.
    assert.equal(await sw.isChecked(), true);
    await sw.click();
    await web.locator('.tunnel-text[data-state="inactive"]').waitFor();
    assert.equal(await sw.isChecked(), false);

    await sw.click();
    await web.locator('.tunnel-text[data-state="active"]').waitFor({ timeout: 60000 });
    assert.equal(await sw.isChecked(), true);
    const address = (await web.locator('.service-address').textContent()).trim();
    assert.match(address, /^127\.0\.0\.1:\d+$/);

    // A visitor through the node reaches this panel's front end.
    const front = await reach(`http://${address}/`);
    assert.equal(front.status, 200);
    assert.match(front.body, /<html/i);
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'integrations-services.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});

test('the server tunnel activity is shown and cleared', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
    const card = page.locator('#tunnel-activity');
    await card.locator('.tunnel-empty').waitFor();
    assert.match(await card.textContent(), /no active tunnel/);

    // The server's own tunnel on: its client's lines appear under the tunnel's activity.
    await page.locator('.tunnel-state[data-state="off"]').waitFor();
    await page.locator('#tunnel-switch').click();
    await page.locator('.tunnel-state[data-state="on"]').waitFor({ timeout: 60000 });
    // The lines come once the client has spoken to the node; each reload is counted only after
    // the card has shown its answer.
    const lines = card.locator('.tunnel-log-line');
    const shown = async () => {
      await page.reload();
      await card.locator('.tunnel-log-line, .tunnel-empty').first().waitFor();
      return lines.count();
    };
    for (let i = 0; i < 20 && (await shown()) === 0; i++) await sleep(1000);
    assert.ok((await lines.count()) > 0, 'no activity lines');

    await page.locator('#tunnel-activity-clear').click();
    await card.locator('.tunnel-empty', { hasText: 'No tunnel activity yet.' }).waitFor();

    // Off again for the other tests of this panel.
    await page.locator('#tunnel-switch').click();
    await page.locator('.tunnel-state[data-state="off"]').waitFor();
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'integrations-activity.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
