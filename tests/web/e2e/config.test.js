// The configuration editor of a Minecraft server in the real panel: its server.properties is
// read into fields, an edit is saved back into the file and only the edit, values the panel
// refuses are marked in place while the others save, and an edit made just before leaving the
// view or the page is not lost.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 90000 };
const PROPERTIES = '#Minecraft server properties\nmotd=Old name\nserver-port=25565\nrcon.password=s3cret\ncustom-key=kept\n';
// Values the schema's controls cannot show exactly: a difficulty by number, a capitalised switch.
const ODD = '#Minecraft server properties\nmotd=Old name\nserver-port=25565\ndifficulty=2\npvp=True\n';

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
    // Only the changed field is written: the file is otherwise as it was.
    const saved = readFileSync(file, 'utf8');
    assert.equal(saved, PROPERTIES.replace('motd=Old name', 'motd=New name'));

    // A port out of range is refused by the panel: the field says so where it is, the file
    // keeps its port, and later changes of other fields are saved all the same.
    const port = page.locator('.cfg-field[data-key="server-port"]');
    await port.locator('input').fill('70000');
    await port.locator('.cfg-field-error', { hasText: 'Server port must be a whole number from 1 to 65535' }).waitFor();
    assert.ok(await port.evaluate((el) => el.classList.contains('cfg-invalid')));
    assert.equal(await port.locator('input').getAttribute('aria-invalid'), 'true');
    assert.match(await status.textContent(), /Not saved/);
    assert.equal(readFileSync(file, 'utf8'), saved);
    await motd.fill('Newer name');
    await status.filter({ hasText: '✓ Saved' }).waitFor();
    assert.equal(readFileSync(file, 'utf8'), saved.replace('motd=New name', 'motd=Newer name'));
    assert.ok(await port.evaluate((el) => el.classList.contains('cfg-invalid')));
    await port.locator('input').fill('25566');
    await port.locator('.cfg-field-error').waitFor({ state: 'hidden' });
    await waitForFile(file, /server-port=25566/);
    const latest = readFileSync(file, 'utf8');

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
    assert.equal(readFileSync(file, 'utf8'), latest);

    // After a reload the view shows what the file holds.
    await page.reload();
    await motd.waitFor();
    assert.equal(await motd.inputValue(), 'Newer name');
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'config-view.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});

test('values outside the controls\' options are shown as they are and never rewritten', T, async () => {
  const file = path.join(panel.serverFolder, 'server.properties');
  writeFileSync(file, ODD);
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.goto(`${panel.url}/server/${panel.serverId}/config`);
    const difficulty = page.locator('select[data-key="difficulty"]');
    await difficulty.waitFor();
    assert.equal(await difficulty.inputValue(), '2');
    assert.equal(await difficulty.locator('option:checked').textContent(), '2 (as in the file)');
    const pvp = page.locator('.cfg-field[data-key="pvp"]');
    assert.ok(await pvp.locator('input').isChecked());
    assert.equal(await pvp.locator('.cfg-asis').textContent(), 'In the file: True');

    const posts = [];
    page.on('request', (r) => r.method() === 'POST' && /config\/save$/.test(r.url()) && posts.push(JSON.parse(r.postData())));
    await page.locator('input[data-key="motd"]').fill('Edited');
    await page.locator('.cfg-source[data-source="server"] .cfg-status', { hasText: '✓ Saved' }).waitFor();
    assert.deepEqual(posts.map((p) => p.values), [{ motd: 'Edited' }]);
    assert.equal(readFileSync(file, 'utf8'), ODD.replace('motd=Old name', 'motd=Edited'));

    // Switched by the user, the switch writes its own text.
    await pvp.locator('input').uncheck();
    await waitForFile(file, /^pvp=false$/m);
    await pvp.locator('.cfg-asis').waitFor({ state: 'hidden' });
    assert.match(readFileSync(file, 'utf8'), /^difficulty=2$/m);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an edit made just before leaving the view or reloading the page is saved', T, async () => {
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

    // Straight to the console, well inside the 400 ms wait.
    await motd.fill('Left at once');
    await page.locator('.nav-link', { hasText: 'Console' }).click();
    await page.locator('.console-card').waitFor();
    await waitForFile(file, /motd=Left at once/);

    // A reload: the browser asks first, and the edit is sent either way.
    await page.locator('.nav-link', { hasText: 'Config' }).click();
    await motd.waitFor();
    assert.equal(await motd.inputValue(), 'Left at once');
    let asked = null;
    page.once('dialog', (d) => {
      asked = d.type();
      d.accept();
    });
    const typed = Date.now();
    await motd.fill('Reloaded at once');
    const gap = Date.now() - typed;
    await page.reload();
    await motd.waitFor();
    // Asked while the save waited or ran (a loaded machine may have finished it first).
    if (gap < 150 || asked !== null) assert.equal(asked, 'beforeunload');
    await waitForFile(file, /motd=Reloaded at once/);
    await page.reload();
    await motd.waitFor();
    assert.equal(await motd.inputValue(), 'Reloaded at once');
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

async function waitForFile(file, re) {
  const deadline = Date.now() + 10000;
  while (!re.test(readFileSync(file, 'utf8'))) {
    if (Date.now() > deadline) assert.fail(`${file} never matched ${re}:\n${readFileSync(file, 'utf8')}`);
    await new Promise((r) => setTimeout(r, 100));
  }
}
