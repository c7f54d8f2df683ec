// Failures as the browser shows them: they say what went wrong in the user's words and never
// name a folder of this PC, a temporary file or an outside address.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import os from 'node:os';
import { FRIEND, OWNER, signIn, startPanel } from './harness.js';

let panel;
before(async () => {
  panel = await startPanel();
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 180000 };

function hidden(text) {
  return [panel.serverFolder, os.tmpdir(), panel.env.APPDATA, 'http://', 'https://'].filter((p) => p && text.includes(p));
}

test('an archive that is none is refused in plain words, without paths', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  await signIn(page, panel.url, OWNER);
  writeFileSync(`${panel.serverFolder}/fake.zip`, 'this is not an archive');
  const replies = await page.evaluate(async (id) => {
    const out = [];
    const up = await fetch(`/api/server/${id}/files/upload-zip?path=${encodeURIComponent('/')}`, { method: 'POST', headers: { 'Content-Type': 'application/zip' }, body: 'this is not a zip' });
    out.push([up.status, await up.json()]);
    const ex = await fetch(`/api/server/${id}/files/extract`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ path: '/fake.zip', destination: '/' }) });
    out.push([ex.status, await ex.json()]);
    return out;
  }, panel.serverId);
  for (const [status, body] of replies) {
    assert.ok(status >= 400, JSON.stringify(body));
    assert.equal(typeof body.error, 'string');
    assert.deepEqual(hidden(body.error), [], body.error);
  }
  await context.close();
});

test('a route the panel does not have answers 404 with the JSON error, a page address the application', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  await signIn(page, panel.url, OWNER);
  const got = await page.evaluate(async () => {
    const out = [];
    for (const p of ['/api/nope', '/api/server/1/no-such-thing', '/api']) {
      const r = await fetch(p);
      out.push([p, r.status, r.headers.get('Content-Type'), await r.text()]);
    }
    const app = await fetch('/server/1/files');
    out.push(['/server/1/files', app.status, app.headers.get('Content-Type'), '']);
    return out;
  });
  for (const [p, status, type, body] of got.slice(0, 3)) {
    assert.equal(status, 404, p);
    assert.equal(type, 'application/json', p);
    assert.deepEqual(JSON.parse(body), { error: 'No such route.' }, p);
  }
  assert.equal(got[3][1], 200);
  assert.match(got[3][2], /^text\/html/);
  await context.close();
});

test('a command to a stopped server says the server is not running and keeps the text', T, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/console`);
  await page.locator('.badge', { hasText: 'Offline' }).waitFor();
  await page.locator('.conn', { hasText: 'Live' }).waitFor();
  const input = page.locator('.cmd-input');
  await input.fill('say anyone there?');
  await input.press('Enter');
  await page.locator('.toast', { hasText: 'The server is not running. Start it to send commands.' }).waitFor();
  assert.equal(await input.inputValue(), 'say anyone there?');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a console open for a user whose share is removed ends and says access was removed', T, async () => {
  const owner = await panel.browser.newContext();
  const ownerPage = await owner.newPage();
  await signIn(ownerPage, panel.url, OWNER);
  const call = (p, body) => ownerPage.evaluate(async ([url, b]) => {
    const r = await fetch(url, { method: b ? 'POST' : 'GET', headers: { 'Content-Type': 'application/json' }, body: b ? JSON.stringify(b) : undefined });
    return { status: r.status, body: await r.json() };
  }, [p, body]);
  const users = await call(`/api/server/${panel.serverId}/users`);
  const share = users.body.users.find((u) => u.email === FRIEND.email);
  assert.ok(share, JSON.stringify(users.body));

  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const sockets = [];
  page.on('websocket', (ws) => sockets.push(ws));
  await signIn(page, panel.url, FRIEND);
  await page.goto(`${panel.url}/server/${panel.serverId}/console`);
  await page.locator('.conn', { hasText: 'Live' }).waitFor();

  const removed = await call(`/api/server/${panel.serverId}/users/remove`, { shareId: share.shareId });
  assert.equal(removed.status, 200, JSON.stringify(removed.body));
  const started = Date.now();
  await page.locator('.console-banner', { hasText: 'Your access to this server was removed.' }).waitFor({ timeout: 15000 });
  assert.ok(Date.now() - started < 8000, `took ${Date.now() - started} ms`);
  await page.locator('.conn', { hasText: 'Access removed' }).waitFor();
  // No new connection is tried.
  const opened = sockets.length;
  await page.waitForTimeout(3000);
  assert.equal(sockets.length, opened);
  assert.ok(await page.locator('.send').isDisabled());
  assert.deepEqual(errors, []);
  await context.close();
  await owner.close();
});
