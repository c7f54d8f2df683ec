// kestrova.exe daemon under Wine, where only Windows behaves so: the servers' kill-on-close
// jobs, the adoption of a server left running, the daemon lock between two kestrova.exe, and
// secrets protected for the user and read back by the next process. Run by
// tools/windows/e2e-wine.sh, with KV_WINE_BUILD_DIR naming the Windows build.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { OWNER, WINDOWS, daemonPath, runUnderWine, signIn, startPanel, startUnderWine } from '../e2e/harness.js';

const T = { timeout: 120000, skip: !WINDOWS && 'needs KV_WINE_BUILD_DIR: the Windows daemon' };
let panel;
let page;

before(async () => {
  if (!WINDOWS) return;
  panel = await startPanel();
  page = await panel.browser.newPage();
  await signIn(page, panel.url, OWNER);
});

after(async () => {
  await panel?.close();
});

async function api(method, route, body) {
  return page.evaluate(
    async ([m, r, b]) => {
      const res = await fetch(r, { method: m, headers: { 'Content-Type': 'application/json' }, body: b === undefined ? undefined : JSON.stringify(b) });
      return { status: res.status, body: await res.text() };
    },
    [method, route, body],
  );
}

// The Windows command lines of this panel's processes that run its copy of the game server, or
// name its start script, as ps shows Wine's processes.
function processes() {
  const folder = daemonPath(panel.root);
  return execFileSync('ps', ['-eo', 'args='], { encoding: 'utf8' })
    .split('\n')
    .filter((l) => l.includes(folder));
}

async function until(what, check, ms = 20000) {
  const deadline = Date.now() + ms;
  for (;;) {
    const v = await check();
    if (v) return v;
    assert.ok(Date.now() < deadline, `${what}; processes:\n${processes().join('\n')}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Whether the panel lists the demo server as running.
async function running() {
  const { servers } = JSON.parse((await api('GET', '/api/servers')).body);
  return servers.find((s) => s.id === panel.serverId).running;
}

const daemonPid = () => Number(/web panel on http:\/\/\S+ \(pid (\d+)\)/.exec(panel.daemon.state.out)[1]);
const serverLines = () => processes().filter((l) => /fake_game_server\.exe/i.test(l) && !/--sleep-forever/.test(l));
const grandchildLines = () => processes().filter((l) => /--sleep-forever/.test(l));

test('killing the daemon ends its server and the server\'s child, both in its kill-on-close job', T, async () => {
  assert.equal((await api('POST', `/api/server/${panel.serverId}/power`, { action: 'start' })).status, 200);
  await until('the server runs', () => serverLines().length === 1);
  // The start script runs through cmd.exe, without AutoRun commands, named from the server
  // folder cmd.exe runs in (so its line holds no folder: this file runs alone, so the only one).
  const all = execFileSync('ps', ['-eo', 'args='], { encoding: 'utf8' }).split('\n');
  assert.ok(all.some((l) => /cmd\.exe.* \/d .*\/c .*\.\\start\.bat/i.test(l)), all.filter((l) => /cmd\.exe/i.test(l)).join('\n'));
  assert.equal((await api('POST', `/api/server/${panel.serverId}/command`, { command: 'spawn' })).status, 200);
  await until('the server started a child', () => grandchildLines().length === 1);

  const killed = await runUnderWine('taskkill', ['/F', '/PID', String(daemonPid())]);
  assert.equal(killed.code, 0, killed.out + killed.err);
  await until('the daemon ends', () => panel.daemon.state.exited);
  await until('the server and its child end', () => processes().length === 0, 15000);
  await panel.stopDaemon();

  // The next daemon finds the run gone and shows the server stopped.
  await panel.startDaemon();
  assert.equal(await running(), false);
});

test('a second kestrova.exe daemon is refused while the first holds the lock, and starts once it is gone', T, async () => {
  const second = await runUnderWine(path.join(process.env.KV_WINE_BUILD_DIR, 'tests/support/program/kestrova.exe'), ['daemon'], panel.env);
  assert.equal(second.code, 1, second.out + second.err);
  assert.match(second.err, /another kestrova daemon is already running/);
  // The first one goes on serving.
  assert.equal((await api('GET', '/api/me')).status, 200);
  await panel.stopDaemon();
  await panel.startDaemon();
  assert.equal((await api('GET', '/api/me')).status, 200);
});

test('a secret saved by one daemon is stored protected and read back by the next process', T, async () => {
  const secret = 'dpapi-secret-7f3a';
  const saved = await api('POST', '/api/general-settings/mysql', { user: 'root', host: '127.0.0.1', port: 9, password: secret });
  assert.equal(saved.status, 200, saved.body);
  assert.equal(JSON.parse(saved.body).mysql.passwordSet, true);
  const prefs = readFileSync(path.join(panel.configDir, 'prefs.json'), 'utf8');
  assert.ok(!prefs.includes(secret), prefs);
  assert.ok(!prefs.includes(Buffer.from(secret).toString('base64')), prefs);

  await panel.stopDaemon();
  await panel.startDaemon();
  const read = JSON.parse((await api('GET', '/api/general-settings/mysql')).body);
  assert.equal(read.mysql.passwordSet, true, JSON.stringify(read));

  // A protected value that is not this user's reads as no password at all.
  await panel.stopDaemon();
  const bad = prefs.replace(/("mysql_manager_password"\s*:\s*")[^"]+"/, '$1AAAAAAAA"');
  assert.notEqual(bad, prefs, prefs);
  writeFileSync(path.join(panel.configDir, 'prefs.json'), bad);
  await panel.startDaemon();
  const after = JSON.parse((await api('GET', '/api/general-settings/mysql')).body);
  assert.equal(after.mysql.passwordSet, false, JSON.stringify(after));
});

test('a daemon started after a clean stop adopts a server left running from running.json, and stops it', T, async () => {
  await panel.stopDaemon();
  // A run the last daemon could not put in its job outlives it; here it is started by hand.
  const left = startUnderWine(path.join(panel.root, 'fake_game_server.exe'), ['--banner', 'left running']);
  try {
    await left.waitFor(/^left running$/m, 20000);
    left.child.stdin.write('identity\n');
    const [, pid, created] = await left.waitFor(/^identity (\d+) (\d+)\r?$/m, 10000);
    const runningFile = path.join(panel.configDir, 'running.json');
    writeFileSync(runningFile, JSON.stringify([{
      server_id: panel.serverId,
      pid: Number(pid),
      proc_name: 'fake_game_server.exe',
      start_token: `${created}@windows`,
      script: daemonPath(path.join(panel.serverFolder, 'start.bat')),
      game_slug: 'terraria',
      port: 7777,
      started_at: new Date().toISOString(),
    }], null, 2));

    await panel.startDaemon();
    await panel.daemon.waitFor(/recovered 1 running server\(s\) from a previous session/, 10000);
    await until('the panel shows it running', running);

    assert.equal((await api('POST', `/api/server/${panel.serverId}/power`, { action: 'stop' })).status, 200);
    await until('the adopted run ends', () => left.state.exited, 15000);
    await until('running.json forgets it', () => !readFileSync(runningFile, 'utf8').includes(`"pid": ${pid}`), 10000);
  } finally {
    await left.stop();
  }
});
