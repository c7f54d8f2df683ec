// A schedule made with the terminal UI's guided form shows in the browser's Schedules section.
// The terminal UI runs in tmux with the daemon's environment, so it works through the daemon
// whose panel the browser uses; both read the schedules of the same account in the stand-in
// cloud.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, BUILD_DIR, OWNER, WINDOWS, WINE, WINE_BUILD, signIn, startPanel } from './harness.js';

const hasTmux = spawnSync('tmux', ['-V']).status === 0;

// A private tmux server with one window running `script`.
function startTerminal(name, script, cols = 124, rows = 40) {
  const socket = `kvweb-${process.pid}-${name}`;
  const run = (...args) => execFileSync('tmux', ['-L', socket, '-f', '/dev/null', ...args], { encoding: 'utf8' });
  run('new-session', '-d', '-x', String(cols), '-y', String(rows), `sh '${script}'`);
  const screen = () => run('capture-pane', '-p');
  return {
    screen,
    keys: (...keys) => run('send-keys', ...keys),
    type: (text) => run('send-keys', '-l', text),
    async waitFor(text, ms = 20000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const s = screen();
        if (s.includes(text)) return s;
        if (Date.now() > deadline) throw new Error(`no "${text}" on the terminal:\n${s}`);
        await new Promise((r) => setTimeout(r, 50));
      }
    },
    close() {
      try {
        run('kill-server');
      } catch {
        // already gone
      }
    },
  };
}

// A shell script that starts the terminal UI with `env` and keeps the window after it ends:
// the program of the daemon's system (kestrova.exe under Wine beside a Windows daemon).
function terminalScript(env, file) {
  const quote = (v) => `'${String(v).replaceAll("'", "'\\''")}'`;
  const names = ['KESTROVA_API_URL', 'APPDATA', 'HOME', 'XDG_CONFIG_HOME', 'XDG_CACHE_HOME', 'KV_NO_SERVICE', 'KV_TEST_SCHEDULER', 'KESTROVA_MODRINTH_API_URL', 'PATH',
    ...(WINDOWS ? ['USERPROFILE', 'LOCALAPPDATA', 'WINEPREFIX', 'WINEDEBUG', 'WINEDLLOVERRIDES'] : [])];
  const exports = names.filter((n) => env[n] !== undefined).map((n) => `export ${n}=${quote(env[n])}`);
  const program = WINDOWS
    ? `${quote(WINE)} ${quote(path.join(WINE_BUILD, 'tests/support/program/kestrova.exe'))}`
    : quote(path.join(BUILD_DIR, 'tests/support/program/kestrova'));
  // Wine's console leaves Ctrl+C to the terminal, which signals the whole window: the shell
  // waits it out for the program.
  writeFileSync(file, `${exports.join('\n')}\nexport KESTROVA_IP_ECHO_URLS=http://127.0.0.1:9\ntrap : INT\n${program}\necho "exit=$?"\nsleep 60\n`);
  return file;
}

let panel;
let term;
before(async () => {
  if (!hasTmux) return;
  panel = await startPanel({ game: 'minecraft' });
});
after(async () => {
  term?.close();
  await panel?.close();
});

test('a weekly cloud backup made with the terminal form is listed in the browser', { timeout: 240000, skip: !hasTmux && 'tmux is not installed' }, async () => {
  term = startTerminal('schedules', terminalScript(panel.env, path.join(panel.env.HOME, 'tui.sh')));
  await term.waitFor('Welcome to Kestrova');
  term.keys('Down', 'Down', 'Right', 'Down', 'Enter');  // the terminal UI opens servers
  await term.waitFor('Demo World');
  term.keys('Enter');
  await term.waitFor('Console  ○ stopped');

  // Schedules, add: a cloud backup of the server files on Monday and Friday at 05:30.
  term.keys('4');
  await term.waitFor('│  │ Schedules');
  term.keys('a');
  await term.waitFor('Add schedule  step 1 of 4');
  term.type('Weekly cloud');
  term.keys('Enter');
  await term.waitFor('> Start server');
  for (let i = 0; i < 5; i++) term.keys('Down');
  await term.waitFor('> Backup · cloud');
  term.keys('Enter');
  await term.waitFor('What to back up');
  term.keys('Enter');  // Server files
  await term.waitFor('> Once');
  term.keys('Down', 'Down');
  await term.waitFor('> Specific weekdays');
  term.keys('Enter');
  await term.waitFor('Weekdays (Space to toggle)');
  term.keys('Space', 'Down', 'Down', 'Down', 'Down', 'Space');
  await term.waitFor('> [x] Fri');
  term.keys('Enter');
  await term.waitFor('Time of day (HH:MM)');
  term.type('05:30');
  term.keys('Enter');
  // The section reloads after the save: the row is the account's record.
  await term.waitFor('weekly 1,5 05:30');

  // The browser, signed in to the daemon's panel, lists it as the terminal wrote it.
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/console`);
  await page.locator('.nav-link', { hasText: 'Schedules' }).click();
  const row = page.locator('.sc-row', { hasText: 'Weekly cloud' });
  await row.waitFor();
  assert.equal(await row.locator('.sc-what').textContent(), 'Back up files to the cloud');
  assert.equal(await row.locator('.sc-when').textContent(), 'Mon, Fri at 05:30');
  await page.screenshot({ path: path.join(ARTIFACTS, 'terminal-schedules.png') });
  // The browser's edit form reads it back as a cloud backup of the files.
  await row.locator('button', { hasText: 'Edit' }).click();
  const form = page.locator('form.sc-form');
  assert.equal(await form.locator('select[name="action"]').inputValue(), 'backup');
  assert.equal(await form.locator('select[name="backupTarget"]').inputValue(), 'cloud');
  assert.equal(await form.locator('select[name="backupScope"]').inputValue(), 'files');
  assert.deepEqual(errors, []);
  await context.close();
  term.keys('q');
  await term.waitFor('Demo World');
  term.keys('C-c');
});
