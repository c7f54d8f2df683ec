// The activity log of the demo server against the stand-in cloud's records: 50 entries a page,
// the newest three on the settings page, the owner's alone, and the account's refusals shown.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 90000 };

let panel;
before(async () => {
  panel = await startPanel({ activity: 57 });
});
after(async () => {
  await panel?.close();
});

async function open(who, where) {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, who);
  await page.goto(`${panel.url}/server/${panel.serverId}/${where}`);
  return { context, page, errors };
}

test('the owner reads the activity log 50 entries a page', T, async () => {
  const { context, page, errors } = await open(OWNER, 'settings/logs');
  try {
    const entries = page.locator('.act-list .act-entry');
    await entries.first().waitFor();
    assert.equal(await entries.count(), 50);
    assert.equal(await page.locator('.act-page-no').textContent(), 'Page 1 of 2 · 57 entries');
    // The newest first: what, who, from where, and the details.
    const first = entries.first();
    assert.equal(await first.locator('.act-action').textContent(), 'Server start');
    assert.equal(await first.locator('.act-actor').textContent(), OWNER.email);
    assert.equal(await first.locator('.act-ip').textContent(), '127.0.0.1');
    assert.deepEqual(await first.locator('.act-meta li').allTextContents(), ['source: panel']);
    assert.equal(await entries.nth(1).locator('.act-actor').textContent(), FRIEND.email);
    assert.deepEqual(await entries.nth(2).locator('.act-meta li').allTextContents(), ['path: /plugins/demo.jar', 'source: panel']);
    assert.ok(await page.locator('.act-pager button', { hasText: 'Newer' }).isDisabled());
    await page.screenshot({ path: path.join(ARTIFACTS, 'activity.png') });

    await page.locator('.act-pager button', { hasText: 'Older' }).click();
    await page.locator('.act-page-no', { hasText: 'Page 2 of 2' }).waitFor();
    assert.equal(await entries.count(), 7);
    assert.ok(await page.locator('.act-pager button', { hasText: 'Older' }).isDisabled());
    // The other server's record is not among them.
    assert.equal(await page.locator('.act-entry', { hasText: '2024' }).count(), 0);
    await page.locator('.act-pager button', { hasText: 'Newer' }).click();
    await page.locator('.act-page-no', { hasText: 'Page 1 of 2' }).waitFor();
    assert.equal(await page.locator('.nav-link.active').textContent(), 'Activity');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('the settings page previews the newest three entries and leads to the log', T, async () => {
  const { context, page, errors } = await open(OWNER, 'settings/server');
  try {
    const preview = page.locator('.act-preview .act-entry');
    await preview.first().waitFor();
    assert.equal(await preview.count(), 3);
    assert.deepEqual(await page.locator('.act-preview .act-action').allTextContents(), ['Server start', 'Server stop', 'Files upload']);
    await page.locator('.act-preview a', { hasText: 'See all activity' }).click();
    await page.waitForURL(`${panel.url}/server/${panel.serverId}/settings/logs`);
    await page.locator('.act-list .act-entry').first().waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a shared user has no Activity entry, and a deep link opens the console', T, async () => {
  const { context, page, errors } = await open(FRIEND, 'settings/logs');
  try {
    await page.locator('.console-card').waitFor();
    assert.equal(new URL(page.url()).pathname, `/server/${panel.serverId}/console`);
    assert.equal(await page.locator('.nav-link', { hasText: 'Activity' }).count(), 0);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a log the account cannot give says why', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  await signIn(page, panel.url, OWNER);
  await page.route('**/api/server/*/logs?*', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ ok: false, error: 'The activity service is resting.', page: 1, total: 0, logs: [] }) }));
  await page.goto(`${panel.url}/server/${panel.serverId}/settings/logs`);
  await page.locator('.act-body .form-error', { hasText: 'The activity service is resting.' }).waitFor();
  assert.ok(await page.locator('.act-pager').isHidden());
  await context.close();
});
