// A server's Discord webhooks in the browser against the real panel of a kestrova daemon and
// the local stand-in cloud, which keeps them as the account service does. The daemon also
// takes webhook addresses of 127.0.0.1, where a stand-in for Discord receives the test message.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

let panel;
before(async () => {
  panel = await startPanel({ env: { KV_TEST_WEBHOOK_LOOPBACK: '1' } });
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 120000 };

test('the owner adds a webhook, switches it off and deletes it', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
  await page.locator('.tab.active', { hasText: 'Integrations' }).waitFor();
  await page.locator('.wh-empty', { hasText: 'No webhooks yet.' }).waitFor();

  // An address that is not Discord's webhook endpoint is refused with the panel's sentence.
  const form = page.locator('form.wh-form');
  await form.locator('input[name="name"]').fill('Alerts');
  await form.locator('input[name="url"]').fill('https://example.com/hook');
  await form.locator('button[type="submit"]').click();
  await form.locator('.form-error', { hasText: 'Discord webhook address' }).waitFor();

  await form.locator('input[name="url"]').fill('https://discord.com/api/webhooks/123456/tok-EN_1');
  await form.locator('button[type="submit"]').click();
  const row = page.locator('.wh-row', { hasText: 'Alerts' });
  await row.waitFor();
  assert.match(await row.locator('.wh-events').textContent(), /Server online, Server offline, Server crashed/);
  assert.ok(await row.locator('.wh-enabled input').isChecked());
  await page.screenshot({ path: path.join(ARTIFACTS, 'webhooks.png') });

  // Switched off, it stays off when the page is read again.
  const saved = page.waitForResponse((r) => r.request().method() === 'POST' && /\/webhooks$/.test(new URL(r.url()).pathname));
  await row.locator('.wh-enabled input').uncheck();
  assert.equal((await saved).status(), 200);
  await page.reload();
  await page.locator('.wh-row', { hasText: 'Alerts' }).waitFor();
  assert.ok(!(await page.locator('.wh-row', { hasText: 'Alerts' }).locator('.wh-enabled input').isChecked()));

  const del = page.locator('.wh-row', { hasText: 'Alerts' }).locator('.wh-delete');
  await del.click();
  await del.filter({ hasText: 'Confirm delete' }).click();
  await page.locator('.wh-empty', { hasText: 'No webhooks yet.' }).waitFor();
  const list = await page.evaluate(async (id) => (await (await fetch(`/api/server/${id}/webhooks`)).json()).webhooks, panel.serverId);
  assert.deepEqual(list, []);
  assert.deepEqual(errors, []);
  await context.close();
});

// Discord's webhook endpoint on 127.0.0.1: records what is posted and answers each path's status.
async function startDiscordStandIn(statusOf) {
  const received = [];
  const server = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      received.push({ method: req.method, url: req.url, type: req.headers['content-type'], body });
      res.writeHead(statusOf(req.url.split('?')[0]));
      res.end();
    });
  });
  const port = await new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server.address().port)));
  return { port, received, close: () => new Promise((resolve) => server.close(resolve)) };
}

test('the owner sends a test message to a saved webhook', T, async () => {
  const discord = await startDiscordStandIn((p) => (p.endsWith('/gone') ? 404 : 204));
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
  const form = page.locator('form.wh-form');
  const add = async (name, url) => {
    await form.locator('input[name="name"]').fill(name);
    await form.locator('input[name="url"]').fill(url);
    await form.locator('button[type="submit"]').click();
    await page.locator('.wh-row', { hasText: name }).waitFor();
  };
  const base = `http://127.0.0.1:${discord.port}/api/webhooks/77`;
  await add('Alive', `${base}/tok-EN_1?wait=true&foo=bar`);
  await add('Gone', `${base}/gone`);

  await page.locator('.wh-row', { hasText: 'Alive' }).locator('button', { hasText: 'Send test' }).click();
  await page.locator('.toast', { hasText: 'Test message sent.' }).waitFor();
  assert.equal(discord.received.length, 1);
  const sent = discord.received[0];
  assert.equal(sent.method, 'POST');
  assert.equal(sent.url, '/api/webhooks/77/tok-EN_1?wait=true&with_components=true');
  assert.equal(sent.type, 'application/json');
  const msg = JSON.parse(sent.body);
  assert.equal(msg.flags, 32768);
  assert.deepEqual(msg.components[0].components.map((c) => c.content).slice(0, 2), ['### Test Webhook', 'This is a test message from Kestrova.']);

  await page.locator('.wh-row', { hasText: 'Gone' }).locator('button', { hasText: 'Send test' }).click();
  await page.locator('.toast', { hasText: 'Discord rejected the webhook test: the webhook no longer exists in Discord.' }).waitFor();
  assert.equal(discord.received.length, 2);
  assert.deepEqual(errors, []);
  await context.close();
  await discord.close();
});
