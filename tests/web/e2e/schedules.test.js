// The Schedules and Users sections in the browser against the real panel of a kestrova daemon
// and the local stand-in cloud, which keeps schedules and shares as the account service does.
// The demo server is a Minecraft server whose status query reports one player online.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

// The daemon's wall clock runs ahead of this PC's by the milliseconds this file holds, and its
// schedule runner looks every second: a schedule's minute is reached by moving the clock.
const wallOffset = path.join(ARTIFACTS, `schedules-wall-offset-${process.pid}`);

let panel;
before(async () => {
  mkdirSync(ARTIFACTS, { recursive: true });
  writeFileSync(wallOffset, '0');
  panel = await startPanel({
    game: 'minecraft',
    players: 1,
    env: { KV_TEST_WALL_OFFSET_FILE: wallOffset, KV_TEST_SCHEDULE_TICK_MS: '1000' },
  });
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 240000 };

async function ownerPage() {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  return { context, page, errors };
}

function api(page, method, p, body) {
  return page.evaluate(async ([m, url, b]) => {
    const r = await fetch(url, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
    return { status: r.status, body: await r.json().catch(() => null) };
  }, [method, p, body]);
}

// The first whole minute at least 20 s away, as a datetime-local value in the page's zone, and
// its time in milliseconds.
function nextMinute(page) {
  return page.evaluate(() => {
    const d = new Date(Math.ceil((Date.now() + 20000) / 60000) * 60000);
    const p = (n) => String(n).padStart(2, '0');
    return { value: `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`, ms: d.getTime() };
  });
}

async function newSchedule(page, fields) {
  await page.locator('.sc-new').click();
  const form = page.locator('form.sc-form');
  await form.locator('input[name="name"]').fill(fields.name);
  await form.locator('select[name="action"]').selectOption(fields.action);
  if (fields.command) await form.locator('input[name="command"]').fill(fields.command);
  if (fields.backupTarget) await form.locator('select[name="backupTarget"]').selectOption(fields.backupTarget);
  await form.locator('select[name="type"]').selectOption(fields.type);
  if (fields.runAt) await form.locator('input[name="runAt"]').fill(fields.runAt);
  if (fields.policy) await form.locator('select[name="playerPolicy"]').selectOption(fields.policy);
  await form.locator('button[type="submit"]').click();
  return form;
}

test('a command schedule made in the browser runs on time and is recorded', T, async () => {
  const { context, page, errors } = await ownerPage();
  await page.goto(`${panel.url}/server/${panel.serverId}/console`);
  assert.equal((await api(page, 'POST', `/api/server/${panel.serverId}/power`, { action: 'start' })).status, 200);
  await page.locator('.console-out .line', { hasText: 'Server started. Type a command or stop.' }).waitFor({ timeout: 30000 });

  await page.locator('.nav-link', { hasText: 'Schedules' }).click();
  await page.locator('.sc-empty', { hasText: 'No schedules yet.' }).waitFor();
  // A mistake is shown in the form.
  const form = await newSchedule(page, { name: ' ', action: 'command', command: 'say x', type: 'daily' });
  await form.locator('.form-error', { hasText: 'Name is required.' }).waitFor();
  await form.locator('button', { hasText: 'Cancel' }).click();

  const { value: runAt, ms: runAtMs } = await nextMinute(page);
  await newSchedule(page, { name: 'Greeting', action: 'command', command: 'say scheduled hello', type: 'once', runAt });
  const row = page.locator('.sc-row', { hasText: 'Greeting' });
  await row.waitFor();
  assert.equal(await row.locator('.sc-when').textContent(), `Once at ${runAt.replace('T', ' ')}`);
  assert.equal(await row.locator('.sc-last').textContent(), 'Last run: never');
  await page.screenshot({ path: path.join(ARTIFACTS, 'schedules.png') });

  // The daemon's clock moves to a second past the minute; the runner carries it out at its next
  // look.
  await page.locator('.nav-link', { hasText: 'Console' }).click();
  writeFileSync(wallOffset, String(runAtMs + 1000 - Date.now()));
  await page.locator('.console-out .line', { hasText: 'echo: say scheduled hello' }).waitFor({ timeout: 30000 });
  await page.locator('.console-out .line', { hasText: '[kestrova] Schedule "Greeting": Executed' }).waitFor();

  const list = (await api(page, 'GET', `/api/server/${panel.serverId}/schedules`)).body.schedules;
  const greeting = list.find((s) => s.name === 'Greeting');
  assert.match(greeting.lastRun, /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  assert.equal(greeting.enabled, false);
  await page.locator('.nav-link', { hasText: 'Schedules' }).click();
  const done = page.locator('.sc-row', { hasText: 'Greeting' });
  await done.locator('.sc-last', { hasText: greeting.lastRun }).waitFor();
  assert.ok(!(await done.locator('.sc-enabled input').isChecked()));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a restart that waits for an empty server waits while a player is online', T, async () => {
  const { context, page, errors } = await ownerPage();
  await page.goto(`${panel.url}/server/${panel.serverId}/schedules`);
  await newSchedule(page, { name: 'Quiet restart', action: 'restart', type: 'daily', policy: 'wait_for_empty' });
  const row = page.locator('.sc-row', { hasText: 'Quiet restart' });
  await row.waitFor();
  assert.match(await row.locator('.sc-when').textContent(), /Wait until no players are online/);
  await row.locator('.sc-run').click();
  await row.locator('.sc-message.form-error', { hasText: 'Postponed while 1 player(s) are online' }).waitFor({ timeout: 30000 });

  // Switched off, it stays off.
  await row.locator('.sc-enabled input').uncheck();
  await page.reload();
  await page.locator('.sc-row', { hasText: 'Quiet restart' }).waitFor();
  assert.ok(!(await page.locator('.sc-row', { hasText: 'Quiet restart' }).locator('.sc-enabled input').isChecked()));

  const del = page.locator('.sc-row', { hasText: 'Quiet restart' }).locator('.sc-delete');
  await del.click();
  await del.filter({ hasText: 'Confirm delete' }).click();
  await page.locator('.sc-row', { hasText: 'Quiet restart' }).waitFor({ state: 'detached' });
  assert.deepEqual(errors, []);
  await context.close();
});

test('a backup schedule run from the browser leaves an archive on this PC', T, async () => {
  const { context, page, errors } = await ownerPage();
  await page.goto(`${panel.url}/server/${panel.serverId}/schedules`);
  await newSchedule(page, { name: 'Save the world', action: 'backup', backupTarget: 'local', type: 'daily' });
  const row = page.locator('.sc-row', { hasText: 'Save the world' });
  await row.waitFor();
  assert.equal(await row.locator('.sc-what').textContent(), 'Back up files on this PC');
  await row.locator('.sc-run').click();
  await row.locator('.sc-message', { hasText: 'Executed: server files backed up' }).waitFor({ timeout: 60000 });
  const folder = path.join(panel.serverFolder, '..', '..', 'appdata', 'kestrova', 'backups', String(panel.serverId), 'scheduled');
  assert.ok(existsSync(folder), folder);
  assert.equal(readdirSync(folder).filter((n) => /^Demo-World-.*\.zip$/.test(n)).length, 1);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the owner shares the server and the share decides what the user sees', T, async () => {
  const { context, page, errors } = await ownerPage();
  await page.goto(`${panel.url}/server/${panel.serverId}/users`);
  const row = page.locator('.us-row', { hasText: FRIEND.email });
  await row.waitFor();
  assert.ok(await row.locator('input[data-perm="power"]').isChecked());
  assert.ok(!(await row.locator('input[data-perm="schedules"]').isChecked()));

  // An unknown account is refused where the owner typed it.
  const form = page.locator('form.us-form');
  await form.locator('.us-note', { hasText: 'Files lets this user change what the server runs' }).waitFor();
  await form.locator('input[name="email"]').fill('nobody@devcloud.test');
  await form.locator('button[type="submit"]').click();
  await form.locator('.form-error', { hasText: 'User not found.' }).waitFor();

  const friend = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const fp = await friend.newPage();
  await signIn(fp, panel.url, FRIEND);
  await fp.goto(`${panel.url}/server/${panel.serverId}/console`);
  await fp.locator('.side-nav .nav-link', { hasText: 'Console' }).waitFor();
  assert.deepEqual(await fp.locator('.side-nav .nav-link').allTextContents(), ['Console']);

  await row.locator('input[data-perm="schedules"]').check();
  await row.locator('input[data-perm="power"]').uncheck();
  const saved = page.waitForResponse((r) => /\/users\/update$/.test(new URL(r.url()).pathname));
  await row.locator('.us-save').click();
  assert.equal((await saved).status(), 200);

  await fp.reload();
  await fp.locator('.side-nav .nav-link', { hasText: 'Schedules' }).waitFor();
  assert.deepEqual(await fp.locator('.side-nav .nav-link').allTextContents(), ['Console', 'Schedules']);
  await fp.locator('.side-nav .nav-link', { hasText: 'Schedules' }).click();
  await fp.locator('.sc-row', { hasText: 'Greeting' }).waitFor();
  // Without power the friend may not make a restart schedule; the form says so.
  await newSchedule(fp, { name: 'Friendly restart', action: 'restart', type: 'daily' });
  await fp.locator('form.sc-form .form-error', { hasText: 'No power permission.' }).waitFor();
  // The users of the server are the owner's business.
  assert.equal((await api(fp, 'GET', `/api/server/${panel.serverId}/users`)).status, 403);
  await page.screenshot({ path: path.join(ARTIFACTS, 'users.png') });

  const remove = row.locator('.us-remove');
  await remove.click();
  await remove.filter({ hasText: 'Confirm remove' }).click();
  await page.locator('.us-empty').waitFor();
  assert.equal((await api(fp, 'GET', `/api/server/${panel.serverId}/schedules`)).status, 403);
  assert.deepEqual(errors, []);
  await friend.close();
  await context.close();
});
