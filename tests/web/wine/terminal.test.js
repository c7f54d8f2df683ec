// The terminal UI of kestrova.exe in Wine's console, in tmux, beside the Windows daemon whose
// client it is: its frames, keys and exit, and the preferences' lock held by another Windows
// program while it starts. Run by tools/windows/e2e-wine.sh, with KV_WINE_BUILD_DIR naming the
// Windows build.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { OWNER, WINDOWS, WINE_BUILD, daemonPath, signIn, startPanel, startUnderWine } from '../e2e/harness.js';

const HAS_TMUX = spawnSync('tmux', ['-V']).status === 0;
const T = {
  timeout: 240000,
  skip: (!WINDOWS && 'needs KV_WINE_BUILD_DIR: the Windows program') || (!HAS_TMUX && 'tmux is not installed'),
};
const WINE = process.env.KV_WINE || '/usr/lib/wine/wine64';
const SOCKET = `kv-wine-tui-${process.pid}`;
let panel;
let page;

before(async () => {
  if (T.skip) return;
  panel = await startPanel();
  page = await panel.browser.newPage();
  await signIn(page, panel.url, OWNER);
});

after(async () => {
  spawnSync('tmux', ['-L', SOCKET, 'kill-server']);
  await panel?.close();
});

const tmux = (...args) => execFileSync('tmux', ['-L', SOCKET, ...args], { encoding: 'utf8', env: panel.env });
const screen = () => tmux('capture-pane', '-p', '-t', 'tui');
const keys = (...k) => tmux('send-keys', '-t', 'tui', ...k);

async function waitFor(text, ms = 30000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const s = screen();
    if (s.includes(text)) return s;
    assert.ok(Date.now() < deadline, `waiting for ${JSON.stringify(text)} on:\n${s}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// kestrova.exe in a new tmux window of 124 x 40, with the daemon's environment; its exit code
// is left on the screen and in `<root>/tui-exit`.
function startTerminalUI() {
  spawnSync('tmux', ['-L', SOCKET, 'kill-server']);
  const exe = path.join(WINE_BUILD, 'tests/support/program/kestrova.exe');
  const exitFile = path.join(panel.root, 'tui-exit');
  const script = path.join(panel.root, 'tui.sh');
  // Wine's console leaves Ctrl+C to the terminal, which signals the whole window: the shell
  // waits it out for the program, which takes it as its Ctrl+C event.
  writeFileSync(script, `trap : INT\n'${WINE}' '${exe}'\ncode=$?\necho $code > '${exitFile}'\necho "exit=$code"\nsleep 120\n`);
  tmux('new-session', '-d', '-s', 'tui', '-x', '124', '-y', '40', `sh '${script}'`);
  return exitFile;
}

async function untilExited(exitFile, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!existsSync(exitFile)) {
    if (Date.now() >= deadline) {
      const ps = spawnSync('ps', ['-eo', 'pid,ppid,pgid,tpgid,stat,wchan:20,args'], { encoding: 'utf8' }).stdout
        .split('\n').filter((l, i) => i === 0 || /\.exe|tui\.sh|wine/i.test(l)).join('\n');
      assert.fail(`the terminal UI did not end; screen:\n${screen()}\nprocesses:\n${ps}`);
    }
    await new Promise((r) => setTimeout(r, 200));
  }
  return readFileSync(exitFile, 'utf8').trim();
}

test('the terminal UI draws whole frames in the Windows console, starts the daemon\'s server as its client and quits', T, async () => {
  const exitFile = startTerminalUI();
  let s = await waitFor('Welcome to Kestrova', 60000);
  // Escape sequences are carried out, not shown: no stray "[" codes; a flag, which the console
  // has no picture for, shows as its letters.
  assert.doesNotMatch(s, /\[\d+(;\d+)*[mHJK]|\uFFFD/, s);
  assert.ok(s.includes('< GB English (United Kingdom) >'), s);
  keys('Down', 'Down', 'Right', 'Down', 'Enter');
  s = await waitFor('1     Demo World');
  assert.match(s, /╭─+╮/, s);
  keys('Enter');
  s = await waitFor('Console  ○ stopped');
  assert.ok(s.includes('Kestrova  /  Servers / Demo World'), s);
  // Side by side in their rows: the menu column and the console pane.
  assert.ok(s.split('\n').some((l) => l.includes('│ Demo World') && l.includes('│ Console  ○ stopped')), s);
  // Started from here, run by the daemon: the panel shows it running.
  keys('1', 's');
  await waitFor('Console  ● running', 60000);
  const { servers } = await page.evaluate(async () => (await fetch('/api/servers')).json());
  assert.equal(servers.find((x) => x.id === panel.serverId).running, true);
  keys('x');
  await waitFor('Console  ○ stopped', 60000);
  keys('q');
  await waitFor('1     Demo World');
  keys('C-c');
  assert.equal(await untilExited(exitFile), '0');
  // The user's screen is back: the shell's output below where the program ran, no frame left.
  s = await waitFor('exit=0');
  assert.ok(!s.includes('1     Demo World'), s);
});

test('preferences held by another Windows program: the terminal UI says it waits, and goes on once they are freed', T, async () => {
  // Held as the program's own locks hold it, by a program of its own.
  const holder = startUnderWine(path.join(WINE_BUILD, 'tests/fake_lock_holder.exe'), [daemonPath(path.join(panel.configDir, 'prefs.json.lock'))], panel.env);
  try {
    await holder.waitFor(/^held$/m, 30000);
    const exitFile = startTerminalUI();
    const started = Date.now();
    await waitFor('your preferences', 60000);
    // Not the first-run screen: a busy file is no preference unset.
    const s = await waitFor('Waiting for your preferences, which another program holds', 90000);
    assert.ok(!s.includes('Welcome to Kestrova'), s);
    assert.ok(Date.now() - started >= 1000, 'the lock was waited for');
    holder.child.stdin.end();
    const deadline = Date.now() + 20000;
    while (!holder.state.exited) {
      assert.ok(Date.now() < deadline, 'the holder ends once its input does');
      await new Promise((r) => setTimeout(r, 100));
    }
    await waitFor('1     Demo World', 30000);
    keys('C-c');
    assert.equal(await untilExited(exitFile), '0');
  } finally {
    holder.child.stdin.end();
    await holder.stop();
  }
});
