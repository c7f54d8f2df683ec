// A server's Discord webhooks in the browser against the real panel of a kestrova daemon and
// the local stand-in cloud, which keeps them as the account service does.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

let panel;
before(async () => {
  panel = await startPanel();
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
