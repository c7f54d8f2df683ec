// Restart of a server that takes long to stop, against the real panel: a FiveM stand-in that
// needs 35 seconds after "quit", which Kestrova allows for (it ends the process only after
// 60 seconds).
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

const STOP_DELAY_MS = 35000;
let panel;

before(async () => {
  panel = await startPanel({ game: 'fivem', stopDelayMs: STOP_DELAY_MS });
});

after(async () => {
  await panel?.close();
});

test('a restart waits for a slow stop as long as Kestrova does, then starts again', { timeout: 180000 }, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const actions = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && /\/api\/server\/\d+\/power$/.test(new URL(req.url()).pathname)) {
      actions.push(JSON.parse(req.postData() || '{}').action);
    }
  });
  await signIn(page, panel.url, OWNER);
  await page.locator('a.server-card', { hasText: 'Demo World' }).click();
  await page.locator('.conn-live').waitFor();
  await page.locator('button[data-action="start"]').click();
  await page.locator('.ws-head .badge-on', { hasText: 'Online' }).waitFor({ timeout: 30000 });
  await page.locator('button[data-action="start"]:not(.busy)').waitFor({ timeout: 15000 });

  actions.length = 0;
  const started = Date.now();
  await page.locator('button[data-action="restart"]').click();
  const badge = page.locator('.ws-head .badge');
  await page.locator('.ws-head .badge-busy', { hasText: 'Stopping…' }).waitFor();
  await page.locator('.console-out .line', { hasText: /^stopping$/ }).waitFor({ timeout: 15000 });
  await page.screenshot({ path: path.join(ARTIFACTS, 'restart-stopping.png') });
  // Past the 30 seconds after which the page used to give up, it is still waiting.
  await page.waitForTimeout(32000 - (Date.now() - started));
  assert.deepEqual(actions, ['stop']);
  assert.ok(await page.locator('button[data-action="restart"].busy').count(), 'restart still under way');
  assert.equal((await badge.textContent()).trim(), 'Stopping…');

  await page.locator('button[data-action="restart"]:not(.busy)').waitFor({ timeout: 60000 });
  assert.ok(Date.now() - started >= STOP_DELAY_MS);
  assert.deepEqual(actions, ['stop', 'start']);
  await page.locator('.ws-head .badge-on', { hasText: 'Online' }).waitFor();
  await page.locator('.console-out .line', { hasText: 'Server started. Type a command or stop.' }).waitFor();
  assert.equal(await page.locator('.toast-error').count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});
