// The database view in the real panel against a private MariaDB server: the owner sets the
// MySQL connection in the general settings, the databases are listed, a table's rows are paged
// with SQL NULL shown apart from the text "NULL", and a cell is edited through the row's
// primary key, with the mouse or the keyboard; the account grants name the database picked; on
// a phone the table scrolls inside its box.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import { accessSync, constants, existsSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, WINDOWS, freePort, overflowing, signIn, startPanel } from './harness.js';

const T = { timeout: 120000 };

function findProgram(names) {
  const dirs = [...(process.env.PATH || '').split(':'), '/usr/sbin', '/usr/local/sbin', '/usr/bin'];
  for (const name of names) {
    for (const dir of dirs) {
      if (!dir) continue;
      const p = path.join(dir, name);
      try {
        accessSync(p, constants.X_OK);
        return p;
      } catch {}
    }
  }
  return '';
}

const SERVER = findProgram(['mariadbd', 'mysqld']);
const INSTALL = findProgram(['mariadb-install-db', 'mysql_install_db']);
const CLIENT = findProgram(['mariadb', 'mysql']);
const MISSING = !SERVER || !INSTALL || !CLIENT;
// The daemon asks MySQL through its client program; a Windows daemon under Wine finds no
// mysql.exe there.
const NO_WINDOWS_CLIENT = WINDOWS && 'the Windows daemon runs mysql.exe, which the Wine prefix has none of';

// A MariaDB server of its own: data folder, socket and port; root signs in over the socket
// without a password, as the panel's default account does.
async function startMariaDb() {
  const root = mkdtempSync(path.join(os.tmpdir(), 'kv-web-mariadb-'));
  const socket = path.join(root, 'mysqld.sock');
  const asRoot = process.getuid?.() === 0 ? ['--user=root'] : [];
  const small = ['--innodb-log-file-size=4M', '--innodb-buffer-pool-size=16M'];
  execFileSync(INSTALL, ['--no-defaults', `--datadir=${root}/data`, '--auth-root-authentication-method=normal', '--skip-test-db', ...asRoot, ...small], { stdio: 'ignore', timeout: 120000 });
  const port = await freePort();
  const log = path.join(root, 'server.log');
  const child = spawn(SERVER, ['--no-defaults', `--datadir=${root}/data`, `--socket=${socket}`, `--port=${port}`, '--bind-address=127.0.0.1', '--skip-name-resolve', `--pid-file=${root}/mysqld.pid`, `--log-error=${log}`, '--skip-log-bin', '--character-set-server=utf8mb4', ...asRoot, ...small], { stdio: 'ignore' });
  const deadline = Date.now() + 90000;
  while (!(existsSync(log) && readFileSync(log, 'utf8').includes('ready for connections'))) {
    if (Date.now() > deadline || child.exitCode !== null) {
      child.kill('SIGKILL');
      throw new Error(`mariadbd did not start:\n${existsSync(log) ? readFileSync(log, 'utf8') : ''}`);
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  return {
    port,
    socket,
    sql: (text) => execFileSync(CLIENT, ['--no-defaults', '-uroot', `--socket=${socket}`, '--batch'], { input: text, encoding: 'utf8' }),
    async stop() {
      if (child.exitCode === null) {
        const gone = new Promise((r) => child.on('exit', r));
        child.kill('SIGKILL');
        await gone;
      }
      rmSync(root, { recursive: true, force: true });
    },
  };
}

let db;
let panel;
before(async () => {
  if (MISSING) return;
  db = await startMariaDb();
  panel = await startPanel();
});
after(async () => {
  await panel?.close();
  await db?.stop();
});

// The connection as the settings dialog stores it, set through the panel's own route.
async function useSocket(page, socket) {
  const r = await page.evaluate(async (body) => {
    const res = await fetch('/api/general-settings/mysql', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    return { status: res.status, body: await res.json() };
  }, { user: 'root', socket, host: '', port: 3306, clearPassword: true });
  assert.equal(r.status, 200, JSON.stringify(r.body));
  assert.equal(r.body.connected, true, JSON.stringify(r.body));
}

test('the owner sets the MySQL connection in the general settings', { ...T, skip: (MISSING && 'MariaDB is not installed here; ./dev test installs it') || NO_WINDOWS_CLIENT }, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.locator('.settings-btn').click();
    const dialog = page.locator('dialog.gs-dialog');
    await dialog.locator('.gs-tab', { hasText: 'Database' }).click();
    const form = dialog.locator('form.gs-mysql');
    await form.waitFor();
    assert.equal(await form.locator('input[name="mysql-user"]').inputValue(), 'root');
    assert.equal(await form.locator('input[name="mysql-port"]').inputValue(), '3306');

    // A password root does not have: saved, protected, never shown, and MySQL says no.
    await form.locator('input[name="mysql-socket"]').fill(db.socket);
    assert.ok(await form.locator('input[name="mysql-host"]').isDisabled());
    assert.ok(await form.locator('input[name="mysql-port"]').isDisabled());
    await form.locator('input[name="mysql-password"]').fill('not-roots-password');
    await form.locator('button[type="submit"]').click();
    await dialog.locator('form.gs-mysql .gs-status', { hasText: 'Saved, but MySQL did not answer' }).waitFor();
    assert.match(await dialog.locator('form.gs-mysql .gs-status').textContent(), /Access denied/);
    const stored = await page.evaluate(async () => (await fetch('/api/general-settings/mysql')).text());
    assert.doesNotMatch(stored, /not-roots-password/);
    assert.match(stored, /"passwordSet":true/);

    // Without it root signs in through the socket alone, as a socket-authenticated root must.
    const again = dialog.locator('form.gs-mysql');
    assert.equal(await again.locator('input[name="mysql-socket"]').inputValue(), db.socket);
    await again.locator('input[name="mysql-forget"]').check();
    await again.locator('button[type="submit"]').click();
    await dialog.locator('form.gs-mysql .gs-status', { hasText: 'Saved. MySQL answers with these settings.' }).waitFor();
    assert.equal(await dialog.locator('form.gs-mysql input[name="mysql-forget"]').count(), 0);
    await page.screenshot({ path: path.join(ARTIFACTS, 'settings-database.png') });

    // Over the network instead: the host and port come back into use.
    await dialog.locator('form.gs-mysql input[name="mysql-socket"]').fill('');
    await dialog.locator('form.gs-mysql input[name="mysql-host"]').fill('127.0.0.1');
    await dialog.locator('form.gs-mysql input[name="mysql-port"]').fill(String(db.port));
    await dialog.locator('form.gs-mysql button[type="submit"]').click();
    await dialog.locator('form.gs-mysql .gs-status', { hasText: 'Saved' }).waitFor();
    assert.equal(await dialog.locator('form.gs-mysql input[name="mysql-host"]').inputValue(), '127.0.0.1');
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'settings-database.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});

// While an account's state is not known yet the dialog asks again every few seconds; the answer
// must not redraw the database form over what the owner is typing. The reply is made to say
// "not known" so that the dialog asks again.
test('the integrations\' second look leaves the database form as typed', { ...T, skip: MISSING && 'MariaDB is not installed here; ./dev test installs it' }, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  let asked = 0;
  await page.route('**/api/general-settings', async (route) => {
    const response = await route.fetch();
    const body = await response.json();
    for (const section of body.sections || []) {
      for (const row of section.settings || []) if ('connected' in row) row.connected = null;
    }
    asked++;
    await route.fulfill({ response, json: body });
  });
  try {
    await signIn(page, panel.url, OWNER);
    await page.locator('.settings-btn').click();
    const dialog = page.locator('dialog.gs-dialog');
    await dialog.locator('.gs-tab', { hasText: 'Database' }).click();
    const user = dialog.locator('form.gs-mysql input[name="mysql-user"]');
    await user.fill('typed-not-saved');
    const before = asked;
    await page.waitForResponse((r) => new URL(r.url()).pathname === '/api/general-settings', { timeout: 20000 });
    assert.ok(asked > before);
    assert.equal(await user.inputValue(), 'typed-not-saved');
    // The integrations themselves are drawn from the newer answer.
    await dialog.locator('.gs-tab', { hasText: 'Integrations' }).click();
    await dialog.locator('.gs-row[data-setting="farwire_account"]').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a shared user neither sees nor changes the MySQL connection', { ...T, skip: MISSING && 'MariaDB is not installed here; ./dev test installs it' }, async () => {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  try {
    await signIn(page, panel.url, FRIEND);
    const r = await page.evaluate(async () => {
      const get = await fetch('/api/general-settings/mysql');
      const post = await fetch('/api/general-settings/mysql', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{"user":"x","socket":"/tmp/x"}' });
      return [get.status, post.status];
    });
    assert.deepEqual(r, [403, 403]);
  } finally {
    await context.close();
  }
});

test('the database view lists databases and pages and edits rows', { ...T, skip: (MISSING && 'MariaDB is not installed here; ./dev test installs it') || NO_WINDOWS_CLIENT }, async () => {
  const rows = Array.from({ length: 55 }, (_, i) => `(${i + 1}, 'item ${i + 1}')`).join(', ');
  db.sql(`CREATE DATABASE kv_web; CREATE TABLE kv_web.items (id INT PRIMARY KEY, name VARCHAR(40) NULL);
    INSERT INTO kv_web.items VALUES ${rows}; UPDATE kv_web.items SET name = NULL WHERE id = 1;
    UPDATE kv_web.items SET name = 'NULL' WHERE id = 2;
    CREATE USER IF NOT EXISTS 'kv_player'@'localhost' IDENTIFIED BY 'pw-player-1';`);
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await useSocket(page, db.socket);
    await page.goto(`${panel.url}/server/${panel.serverId}/database`);
    const item = page.locator('.db-list .db-item[data-db="kv_web"]');
    await item.waitFor();
    assert.match(await item.textContent(), /kv_web1 table$/);
    assert.equal(await page.locator('.db-list .db-item[data-db="mysql"]').count(), 0);

    // The grant buttons wait for a database, then name it.
    const grant = page.locator('.db-users .db-grant').first();
    await grant.waitFor();
    // The server's own accounts are not offered for dropping.
    const accounts = await page.locator('.db-users .db-names .db-item span').allTextContents();
    assert.ok(accounts.includes('kv_player@localhost'), JSON.stringify(accounts));
    assert.deepEqual(accounts.filter((a) => /^(mariadb\.sys|PUBLIC|root)@/i.test(a)), []);
    assert.equal(await grant.textContent(), 'Grant');
    assert.ok(await grant.isDisabled());
    await item.locator('.db-pick').click();
    await page.locator('.db-users .db-grant', { hasText: 'Grant all on kv_web' }).first().waitFor();
    assert.ok(await grant.isEnabled());
    await page.locator('.db-tables .db-item[data-table="items"] .db-pick').click();
    const table = page.locator('.db-rows table');
    await table.waitFor();
    assert.equal(await table.locator('tbody tr').count(), 50);
    const first = table.locator('tbody tr').nth(0);
    const second = table.locator('tbody tr').nth(1);
    assert.equal(await first.locator('td').nth(1).locator('.db-null').count(), 1);
    assert.equal(await second.locator('td').nth(1).textContent(), 'NULL');
    assert.equal(await second.locator('td').nth(1).locator('.db-null').count(), 0);
    assert.match(await page.locator('.db-pager').textContent(), /1–50 of 55/);

    await page.locator('.db-pager button', { hasText: 'Next' }).click();
    await page.locator('.db-pager', { hasText: '51–55 of 55' }).waitFor();
    assert.equal(await table.locator('tbody tr').count(), 5);

    // Sorting by id downwards brings the last row first; a double-click edits its name.
    await page.locator('.db-sort', { hasText: 'id' }).click();
    await page.locator('.db-sort', { hasText: 'id ▲' }).click();
    await page.locator('.db-sort', { hasText: 'id ▼' }).waitFor();
    const top = table.locator('tbody tr').nth(0);
    assert.equal(await top.locator('td').nth(0).textContent(), '55');
    await top.locator('td').nth(1).dblclick();
    await top.locator('td form input.cfg-input').fill("it's new");
    await top.locator('td form button[type="submit"]').click();
    await table.locator('tbody tr').nth(0).locator('td', { hasText: "it's new" }).waitFor();
    assert.equal(db.sql('SELECT name FROM kv_web.items WHERE id = 55'), "name\nit's new\n");

    // From the keyboard: the arrows move between cells, Enter edits, Escape puts the cell back.
    const updates = [];
    page.on('request', (r) => /\/db\/update$/.test(new URL(r.url()).pathname) && updates.push(r.postData()));
    await table.locator('tbody tr').nth(1).locator('td').nth(0).focus();
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.column), 'name');
    await page.keyboard.press('Enter');
    const field = table.locator('tbody tr').nth(1).locator('td form input.cfg-input');
    await field.waitFor();
    await page.keyboard.type('never sent');
    await page.keyboard.press('Escape');
    await field.waitFor({ state: 'detached' });
    assert.equal(await table.locator('tbody tr').nth(1).locator('td').nth(1).textContent(), 'item 54');
    assert.equal(await page.evaluate(() => document.activeElement.dataset.column), 'name');
    assert.deepEqual(updates, []);
    await page.keyboard.press('F2');
    await field.fill('typed');
    await page.keyboard.press('Enter');
    await table.locator('tbody tr').nth(1).locator('td', { hasText: 'typed' }).waitFor();
    assert.equal(db.sql('SELECT name FROM kv_web.items WHERE id = 54'), 'name\ntyped\n');

    // On a phone the table scrolls in its box; the page keeps the screen's width.
    await page.setViewportSize({ width: 390, height: 844 });
    await page.waitForTimeout(300);
    assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= 390), (await overflowing(page)).join('\n'));
    await page.screenshot({ path: path.join(ARTIFACTS, 'database-phone.png') });
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'database-view.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
