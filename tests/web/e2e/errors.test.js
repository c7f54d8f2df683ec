// Failures as the browser shows them: they say what went wrong in the user's words and never
// name a folder of this PC, a temporary file or an outside address.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import os from 'node:os';
import { OWNER, signIn, startPanel } from './harness.js';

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
