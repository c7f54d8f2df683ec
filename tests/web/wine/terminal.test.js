// The terminal UI of kestrova.exe in Wine's console, in tmux, beside the Windows daemon whose
// client it is: its frames, keys and exit, and the preferences' lock held by another Windows
// program while it starts. Run by tools/windows/e2e-wine.sh, with KV_WINE_BUILD_DIR naming the
// Windows build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { T, holdLock, panelWithTerminal } from './tui.js';

const run = panelWithTerminal('tui');

const waitFor = (text, ms) => run.ui.waitFor(text, ms);
const keys = (...k) => run.ui.keys(...k);

test('the terminal UI draws whole frames in the Windows console, starts the daemon\'s server as its client and quits', T, async () => {
  run.ui.start();
  // Its hint bar, the frame's last line: under Wine a capture can catch the frame half drawn over
  // the one before, and its first lines already say "Welcome to Kestrova".
  let s = await waitFor('←/→ choose', 60000);
  assert.ok(s.includes('Welcome to Kestrova'), s);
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
  const { servers } = await run.page.evaluate(async () => (await fetch('/api/servers')).json());
  assert.equal(servers.find((x) => x.id === run.panel.serverId).running, true);
  keys('x');
  await waitFor('Console  ○ stopped', 60000);
  keys('q');
  await waitFor('1     Demo World');
  keys('C-c');
  assert.equal(await run.ui.untilExited(), '0');
  // The user's screen is back: the shell's output below where the program ran, no frame left.
  s = await waitFor('exit=0');
  assert.ok(!s.includes('1     Demo World'), s);
});

test('preferences held by another Windows program: the terminal UI says it waits, and goes on once they are freed', T, async () => {
  // Held as the program's own locks hold it, by a program of its own.
  const lock = await holdLock(run.panel, path.join(run.panel.configDir, 'prefs.json.lock'));
  try {
    run.ui.start();
    const started = Date.now();
    await waitFor('your preferences', 60000);
    // Not the first-run screen: a busy file is no preference unset.
    const s = await waitFor('Waiting for your preferences, which another program holds', 90000);
    assert.ok(!s.includes('Welcome to Kestrova'), s);
    assert.ok(Date.now() - started >= 1000, 'the lock was waited for');
    await lock.release();
    await waitFor('1     Demo World', 30000);
    keys('C-c');
    assert.equal(await run.ui.untilExited(), '0');
  } finally {
    await lock.stop();
  }
});
