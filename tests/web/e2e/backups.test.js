// The Backups section in the browser against the real panel of a kestrova daemon and the local
// stand-in cloud, whose storage keeps the uploaded archives in memory. The account also holds
// one backup of no server ("old-pc.zip"), which only the owner may reach.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

let panel;
before(async () => {
  panel = await startPanel({ oldBackup: true });
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 240000 };

async function pageOf(who) {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 }, acceptDownloads: true });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, who);
  return { context, page, errors };
}

function api(page, method, p, body) {
  return page.evaluate(async ([m, url, b]) => {
    const r = await fetch(url, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, [method, p, body]);
}

const level = () => path.join(panel.serverFolder, 'world', 'level.dat');

test('the owner backs the server up, restores it only while stopped, downloads and deletes it', T, async () => {
  const { context, page, errors } = await pageOf(OWNER);
  mkdirSync(path.dirname(level()), { recursive: true });
  writeFileSync(level(), 'the first world');
  await page.goto(`${panel.url}/server/${panel.serverId}/console`);
  await page.locator('.nav-link', { hasText: 'Backups' }).click();
  await page.locator('.bk-row', { hasText: 'old-pc.zip' }).waitFor();
  await page.locator('.bk-quota-text', { hasText: /^Cloud storage: .+ of 5\.0 GB used/ }).waitFor();

  await page.locator('.bk-create').click();
  await page.locator('.toast', { hasText: /^Backup created \([\d.]+ [KM]?B\)\.$/ }).waitFor({ timeout: 60000 });
  const rows = page.locator('.bk-row');
  await rows.nth(1).waitFor();
  const made = page.locator('.bk-row', { hasNotText: 'old-pc.zip' });
  const name = await made.locator('.bk-name').textContent();
  assert.match(name, /_\d{8}_\d{6}\.zip$/);
  assert.match(await made.locator('.bk-facts').textContent(), /^[\d.]+ [KM]?B · /);
  await page.screenshot({ path: path.join(ARTIFACTS, 'backups.png') });

  // While the server runs the restore is refused with the reason, and the folder stays.
  writeFileSync(level(), 'a later world');
  const power = async (action) => (await api(page, 'POST', `/api/server/${panel.serverId}/power`, { action })).status;
  assert.equal(await power('start'), 200);
  const restore = made.locator('.bk-restore');
  await restore.click();
  await made.locator('.bk-restore', { hasText: 'Confirm restore' }).waitFor();
  await restore.click();
  await made.locator('.bk-message', { hasText: 'Stop the server before restoring a backup.' }).waitFor();
  assert.equal(readFileSync(level(), 'utf8'), 'a later world');

  // Stopped, it goes through.
  assert.equal(await power('kill'), 200);
  await restore.click();
  await restore.click();
  await page.locator('.toast', { hasText: `${name} restored.` }).waitFor({ timeout: 60000 });
  assert.equal(readFileSync(level(), 'utf8'), 'the first world');

  // The browser fetches the archive from the storage address itself.
  const download = page.waitForEvent('download');
  await made.locator('.bk-download').click();
  const file = await download;
  const saved = path.join(ARTIFACTS, 'backup-download.zip');
  await file.saveAs(saved);
  assert.equal(readFileSync(saved).subarray(0, 2).toString('latin1'), 'PK');

  // Deleting asks once more.
  const del = made.locator('.bk-delete');
  await del.click();
  await made.locator('.bk-delete', { hasText: 'Confirm delete' }).waitFor();
  await del.click();
  await page.locator('.toast', { hasText: `${name} deleted.` }).waitFor();
  await page.locator('.bk-row', { hasText: name }).waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a user the server is shared with for backups never reaches a backup of no server', T, async () => {
  const owner = await pageOf(OWNER);
  const list = await api(owner.page, 'GET', `/api/server/${panel.serverId}/backups`);
  const old = list.body.backups.find((b) => b.name === 'old-pc.zip');
  assert.ok(old, JSON.stringify(list.body));
  const users = await api(owner.page, 'GET', `/api/server/${panel.serverId}/users`);
  const share = users.body.users.find((u) => u.email === FRIEND.email);
  const granted = await api(owner.page, 'POST', `/api/server/${panel.serverId}/users/update`, { shareId: share.shareId, power: true, command: true, backups: true });
  assert.equal(granted.status, 200, JSON.stringify(granted.body));
  await owner.context.close();

  const { context, page, errors } = await pageOf(FRIEND);
  await page.goto(`${panel.url}/server/${panel.serverId}/backups`);
  await page.locator('.bk-create').waitFor();
  await page.locator('.bk-list .bk-empty, .bk-list .bk-row').first().waitFor();
  assert.equal(await page.locator('.bk-row', { hasText: 'old-pc.zip' }).count(), 0);
  assert.ok(await page.locator('.bk-quota').isHidden());
  for (const [method, action] of [['GET', 'download'], ['POST', 'restore'], ['POST', 'delete']]) {
    const r = await api(page, method, `/api/server/${panel.serverId}/backups/${old.id}/${action}`);
    assert.equal(r.status, 404, action);
    assert.equal(r.body.error, 'Backup not found for this server.');
  }
  assert.deepEqual((await api(page, 'GET', `/api/server/${panel.serverId}/backups/quota`)).body, { owner: false });

  // What the share allows works from the page.
  await page.locator('.bk-create').click();
  await page.locator('.toast', { hasText: /^Backup created/ }).waitFor({ timeout: 60000 });
  await page.locator('.bk-row').first().waitFor();
  assert.equal(await page.locator('.bk-row', { hasText: 'old-pc.zip' }).count(), 0);
  assert.deepEqual(errors, []);
  await context.close();
});

// The backups on this PC sit in the configuration folder, beside the cloud's.
const localFolder = () => path.join(panel.appdata, 'kestrova', 'backups', String(panel.serverId));

test('a backup on this PC is made, restored into the stopped server, downloaded and deleted', T, async () => {
  const { context, page, errors } = await pageOf(OWNER);
  mkdirSync(path.dirname(level()), { recursive: true });
  writeFileSync(level(), 'the kept world');
  await page.goto(`${panel.url}/server/${panel.serverId}/backups`);
  await page.locator('.bk-local .bk-empty, .bk-local-row').first().waitFor();
  // The request is held until the progress is seen: a small folder zips faster than a look.
  let release;
  const held = new Promise((resolve) => { release = resolve; });
  await page.route('**/backups/local/create', async (route) => { await held; await route.continue(); });
  await page.locator('.bk-local-create').click();
  await page.locator('.bk-local-progress progress').waitFor();
  release();
  await page.locator('.toast', { hasText: /^Backup saved on this PC \([\d.]+ [KM]?B\)\.$/ }).waitFor({ timeout: 60000 });
  const row = page.locator('.bk-local-row').first();
  await row.waitFor();
  const name = await row.locator('.bk-name').textContent();
  assert.ok(existsSync(path.join(localFolder(), name)), name);
  assert.match(await row.locator('.bk-facts').textContent(), /^[\d.]+ [KM]?B · .+ · made by hand$/);
  // Both sides are on screen at once.
  const [localBox, cloudBox] = [await page.locator('.bk-local').boundingBox(), await page.locator('.bk-cloud').boundingBox()];
  assert.ok(localBox.x + localBox.width <= cloudBox.x + 1, JSON.stringify([localBox, cloudBox]));

  // A schedule's archive is listed as such.
  mkdirSync(path.join(localFolder(), 'scheduled'), { recursive: true });
  copyFileSync(path.join(localFolder(), name), path.join(localFolder(), 'scheduled', 'nightly.zip'));
  await page.reload();
  await page.locator('.bk-local-row', { hasText: 'nightly.zip' }).locator('.bk-facts', { hasText: /scheduled$/ }).waitFor();

  // A running server is not restored into; the dialog says why.
  writeFileSync(level(), 'a changed world');
  writeFileSync(path.join(panel.serverFolder, 'extra.txt'), 'not in the backup');
  const power = async (action) => (await api(page, 'POST', `/api/server/${panel.serverId}/power`, { action })).status;
  assert.equal(await power('start'), 200);
  const mine = page.locator('.bk-local-row', { hasText: name });
  await mine.locator('.bk-local-restore').click();
  const dialog = page.locator('dialog.modal');
  assert.equal(await dialog.evaluate((d) => document.activeElement?.textContent), 'Cancel');
  await dialog.locator('button[type=submit]').click();
  await dialog.locator('.form-error', { hasText: 'Stop the server before restoring a backup.' }).waitFor();
  assert.equal(readFileSync(level(), 'utf8'), 'a changed world');
  await dialog.locator('button', { hasText: 'Cancel' }).click();

  // Stopped, the files come back as they were; files the backup does not hold stay.
  assert.equal(await power('kill'), 200);
  await page.waitForFunction(async ([id]) => {
    const r = await fetch(`/api/server/${id}`);
    return r.ok && (await r.json()).running === false;
  }, [panel.serverId]);
  await mine.locator('.bk-local-restore').click();
  await dialog.locator('button[type=submit]').click();
  await page.locator('.toast', { hasText: `${name} restored.` }).waitFor({ timeout: 60000 });
  assert.equal(readFileSync(level(), 'utf8'), 'the kept world');
  assert.equal(readFileSync(path.join(panel.serverFolder, 'extra.txt'), 'utf8'), 'not in the backup');

  const download = page.waitForEvent('download');
  await mine.locator('.bk-local-download').click();
  const file = await download;
  assert.equal(file.suggestedFilename(), name);
  const saved = path.join(ARTIFACTS, 'local-backup-download.zip');
  await file.saveAs(saved);
  assert.deepEqual(readFileSync(saved), readFileSync(path.join(localFolder(), name)));
  await page.screenshot({ path: path.join(ARTIFACTS, 'backups-local.png') });

  // Deleting asks first, with Cancel in focus; then the file is gone from the disk.
  await mine.locator('.bk-local-delete').click();
  assert.equal(await dialog.evaluate(() => document.activeElement?.textContent), 'Cancel');
  await dialog.locator('button[type=submit]').click();
  await page.locator('.toast', { hasText: `${name} deleted.` }).waitFor();
  await mine.waitFor({ state: 'detached' });
  assert.equal(existsSync(path.join(localFolder(), name)), false);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a local backup is reached only by a file name inside the server\'s own backup folders', T, async () => {
  const { context, page } = await pageOf(OWNER);
  writeFileSync(path.join(panel.serverFolder, 'secret.zip'), 'PK not a backup');
  mkdirSync(path.join(panel.appdata, 'kestrova', 'backups', '999999'), { recursive: true });
  writeFileSync(path.join(panel.appdata, 'kestrova', 'backups', '999999', 'other.zip'), 'PK');
  const base = `/api/server/${panel.serverId}/backups/local`;
  for (const ref of [
    { folder: 'manual', name: '../999999/other.zip' },
    { folder: '..', name: 'other.zip' },
    { folder: 'manual', name: '..\\999999\\other.zip' },
    { folder: 'manual', name: `${panel.serverFolder}/secret.zip` },
    { folder: 'manual', name: 'missing.zip' },
    { folder: 'scheduled', name: '.zip' },
  ]) {
    for (const [method, p, body] of [['POST', '/restore', ref], ['POST', '/delete', ref], ['GET', `/download?${new URLSearchParams(ref)}`]]) {
      const r = await api(page, method, base + p, body);
      assert.equal(r.status, 404, `${method} ${p} ${JSON.stringify(ref)}`);
      assert.deepEqual(r.body, { error: 'Backup not found on this PC.' });
    }
  }
  assert.ok(existsSync(path.join(panel.appdata, 'kestrova', 'backups', '999999', 'other.zip')));
  await context.close();

  // A user the server is shared with needs the backups permission.
  const friend = await pageOf(FRIEND);
  const owner = await pageOf(OWNER);
  const users = await api(owner.page, 'GET', `/api/server/${panel.serverId}/users`);
  const share = users.body.users.find((u) => u.email === FRIEND.email);
  await api(owner.page, 'POST', `/api/server/${panel.serverId}/users/update`, { shareId: share.shareId, power: true, backups: false });
  const refused = await api(friend.page, 'GET', base);
  assert.deepEqual([refused.status, refused.body], [403, { error: 'No backup permission.' }]);
  await api(owner.page, 'POST', `/api/server/${panel.serverId}/users/update`, { shareId: share.shareId, power: true, backups: true });
  const allowed = await api(friend.page, 'GET', base);
  assert.equal(allowed.status, 200);
  assert.ok(allowed.body.backups.some((b) => b.name === 'nightly.zip' && b.folder === 'scheduled'), JSON.stringify(allowed.body));
  await friend.context.close();
  await owner.context.close();
});
