// kestrova.exe's terminal UI in Wine's console, in a tmux server of its own, with the
// environment of a panel's Windows daemon (whose client it then is); and the stand-in that holds
// one of the program's lock files as another Windows program would.
import { after, before } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync, spawnSync } from 'node:child_process';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { OWNER, WINDOWS, WINE, WINE_BUILD, daemonPath, signIn, startPanel, startUnderWine } from '../e2e/harness.js';

const HAS_TMUX = spawnSync('tmux', ['-V']).status === 0;
export const T = {
  timeout: 240000,
  skip: (!WINDOWS && 'needs KV_WINE_BUILD_DIR: the Windows program') || (!HAS_TMUX && 'tmux is not installed'),
};

// For the tests of a file: a panel of the Windows daemon, a browser page signed in to it as the
// owner, and the terminal UI beside it (started by the tests).
export function panelWithTerminal(name) {
  const run = { panel: null, page: null, ui: null };
  before(async () => {
    if (T.skip) return;
    run.panel = await startPanel();
    run.page = await run.panel.browser.newPage();
    await signIn(run.page, run.panel.url, OWNER);
    run.ui = terminalUI(run.panel, name);
  });
  after(async () => {
    run.ui?.kill();
    await run.panel?.close();
  });
  return run;
}

export function terminalUI(panel, name) {
  // A tmux server for each start: one just killed may still be going when the next starts,
  // and a new session would then reach it and end with it.
  let starts = 0;
  let socket = '';
  const tmux = (...args) => execFileSync('tmux', ['-L', socket, ...args], { encoding: 'utf8', env: panel.env });
  // Wine's console takes the terminal out of line mode about when the first frame shows; keys
  // sent before that were echoed by the terminal ("^[[B") and never reached the program. So the
  // first keys of each start wait (up to 10 s) for the terminal's raw mode.
  let raw = false;
  const untilRaw = () => {
    if (raw) return;
    const tty = tmux('display-message', '-p', '-t', 'tui', '#{pane_tty}').trim();
    const deadline = Date.now() + 10000;
    while (!raw && Date.now() < deadline) {
      raw = / -icanon /.test(` ${spawnSync('stty', ['-F', tty, '-a'], { encoding: 'utf8' }).stdout} `);
      if (!raw) Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 50);
    }
  };
  const ui = {
    screen: () => tmux('capture-pane', '-p', '-t', 'tui'),
    keys: (...k) => {
      untilRaw();
      tmux('send-keys', '-t', 'tui', ...k);
    },
    // Literal text, as typed.
    type: (text) => {
      untilRaw();
      tmux('send-keys', '-t', 'tui', '-l', text);
    },
    async waitFor(text, ms = 30000) {
      const deadline = Date.now() + ms;
      for (;;) {
        const s = ui.screen();
        if (s.includes(text)) return s;
        assert.ok(Date.now() < deadline, `waiting for ${JSON.stringify(text)} on:\n${s}`);
        await new Promise((r) => setTimeout(r, 200));
      }
    },
    // kestrova.exe in a new tmux window of 124 x 40; its exit code is left on the screen
    // ("exit=N") and in `<root>/tui-exit`.
    start() {
      ui.kill();
      raw = false;
      socket = `kv-wine-${name}-${process.pid}-${++starts}`;
      const exe = path.join(WINE_BUILD, 'tests/support/program/kestrova.exe');
      const script = path.join(panel.root, `${name}.sh`);
      rmSync(ui.exitFile, { force: true });
      // Wine's console leaves Ctrl+C to the terminal, which signals the whole window: the shell
      // waits it out for the program, which takes it as its Ctrl+C event.
      writeFileSync(script, `trap : INT\n'${WINE}' '${exe}'\ncode=$?\necho $code > '${ui.exitFile}'\necho "exit=$code"\nsleep 120\n`);
      tmux('new-session', '-d', '-s', 'tui', '-x', '124', '-y', '40', `sh '${script}'`);
    },
    exitFile: path.join(panel.root, `${name}-exit`),
    async untilExited(ms = 20000) {
      const deadline = Date.now() + ms;
      while (!existsSync(ui.exitFile)) {
        if (Date.now() >= deadline) {
          const ps = spawnSync('ps', ['-eo', 'pid,ppid,pgid,tpgid,stat,wchan:20,args'], { encoding: 'utf8' }).stdout
            .split('\n').filter((l, i) => i === 0 || /\.exe|\.sh|wine/i.test(l)).join('\n');
          assert.fail(`the terminal UI did not end; screen:\n${ui.screen()}\nprocesses:\n${ps}`);
        }
        await new Promise((r) => setTimeout(r, 200));
      }
      return readFileSync(ui.exitFile, 'utf8').trim();
    },
    kill: () => socket && spawnSync('tmux', ['-L', socket, 'kill-server']),
  };
  return ui;
}

// fake_lock_holder.exe holding `file` (a path of this system) until release().
export async function holdLock(panel, file) {
  const holder = startUnderWine(path.join(WINE_BUILD, 'tests/fake_lock_holder.exe'), [daemonPath(file)], panel.env);
  try {
    await holder.waitFor(/^held$/m, 30000);
  } catch (e) {
    holder.child.stdin.end();
    await holder.stop();
    throw e;
  }
  return {
    async release() {
      holder.child.stdin.end();
      const deadline = Date.now() + 20000;
      while (!holder.state.exited) {
        assert.ok(Date.now() < deadline, 'the holder ends once its input does');
        await new Promise((r) => setTimeout(r, 100));
      }
    },
    async stop() {
      holder.child.stdin.end();
      await holder.stop();
    },
  };
}
