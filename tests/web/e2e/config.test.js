// The configuration editor of a Minecraft server in the real panel: its server.properties is
// read into fields, an edit is saved back into the file, and values the panel refuses leave the
// file as it was.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 90000 };
const PROPERTIES = '#Minecraft server properties\nmotd=Old name\nserver-port=25565\nrcon.password=s3cret\ncustom-key=kept\n';

let panel;
before(async () => {
  panel = await startPanel({ game: 'minecraft' });
});
after(async () => {
  await panel?.close();
});

test('the configuration view loads, edits and saves server.properties', T, async () => {
  const file = path.join(panel.serverFolder, 'server.properties');
  writeFileSync(file, PROPERTIES);
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.goto(`${panel.url}/server/${panel.serverId}/config`);
    const motd = page.locator('input[data-key="motd"]');
    await motd.waitFor();
    assert.equal(await motd.inputValue(), 'Old name');
    assert.equal(await page.locator('.nav-link.active').textContent(), 'Config');

    // The RCON password is masked until revealed.
    const secret = page.locator('input[data-key="rcon.password"]');
    assert.equal(await secret.getAttribute('type'), 'password');
    assert.equal(await secret.inputValue(), 's3cret');
    await page.locator('.cfg-field[data-key="rcon.password"] .cfg-reveal').click();
    assert.equal(await secret.getAttribute('type'), 'text');

    await motd.fill('New name');
    const status = page.locator('.cfg-source[data-source="server"] .cfg-status');
    await status.filter({ hasText: '✓ Saved' }).waitFor();
    // The view sends every field: the file's own lines stay in place, fields it lacked follow.
    const saved = readFileSync(file, 'utf8');
    assert.ok(saved.startsWith(PROPERTIES.replace('motd=Old name', 'motd=New name')), saved);

    // A port out of range is refused by the panel and the file keeps its content.
    await page.locator('input[data-key="server-port"]').fill('70000');
    await status.filter({ hasText: 'Save failed' }).waitFor();
    assert.match(await status.textContent(), /Server port must be a whole number from 1 to 65535/);
    assert.equal(readFileSync(file, 'utf8'), saved);

    // A line break cannot be typed into a field, but a request may carry one: refused.
    const reply = await page.evaluate(async (id) => {
      const r = await fetch(`/api/server/${id}/config/save`, {
        method: 'POST',
        headers: { 'Content-Type': 'application/json' },
        body: JSON.stringify({ sourceId: 'server', values: { motd: 'x\r\nop=me' } }),
      });
      return { status: r.status, body: await r.json() };
    }, panel.serverId);
    assert.equal(reply.status, 400);
    assert.equal(reply.body.error, 'Server name (MOTD) cannot contain line breaks.');
    assert.equal(readFileSync(file, 'utf8'), saved);

    // After a reload the view shows what the file holds.
    await page.reload();
    await motd.waitFor();
    assert.equal(await motd.inputValue(), 'New name');
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'config-view.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
