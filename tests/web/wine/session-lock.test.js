// The session and preference files that kestrova.exe's terminal UI and the Windows daemon
// share, with their locks held by another Windows program: the UI starting and signing out and
// in while session.json is held, the daemon writing the preferences while prefs.json is held,
// and the daemon starting and its panel signing browsers in and out while session.json is held;
// no process loses or overwrites the other's write, and the panel answers meanwhile.
// Run by tools/windows/e2e-wine.sh, with KV_WINE_BUILD_DIR naming the Windows build.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, renameSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { OWNER, WINE_BUILD, runUnderWine } from '../e2e/harness.js';
import { T, holdLock, panelWithTerminal } from './tui.js';

const run = panelWithTerminal('session');
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

const sessionFile = () => path.join(run.panel.configDir, 'session.json');
const session = () => JSON.parse(readFileSync(sessionFile(), 'utf8'));
const prefs = () => JSON.parse(readFileSync(path.join(run.panel.configDir, 'prefs.json'), 'utf8'));
const api = (route, init = {}) =>
  run.page.evaluate(async ([r, i]) => {
    const started = Date.now();
    const res = await fetch(r, i);
    return { status: res.status, body: await res.json(), ms: Date.now() - started };
  }, [route, init]);

test('the session held by another Windows program while the terminal UI starts: it waits, then goes on with the same session', T, async () => {
  const before = readFileSync(sessionFile(), 'utf8');
  assert.ok(session().token, 'the daemon\'s account is signed in');
  const lock = await holdLock(run.panel, `${sessionFile()}.lock`);
  try {
    run.ui.start();
    await sleep(4000);
    // Nothing drawn on a session it has not read: no sign-in form, no first-run screen.
    const s = run.ui.screen();
    assert.ok(!s.includes('Sign in to manage your servers.') && !s.includes('Welcome to Kestrova'), s);
    await lock.release();
    await run.ui.waitFor('Welcome to Kestrova', 60000);
  } finally {
    await lock.stop();
  }
  // The first-run choice, then the list of the signed-in account.
  run.ui.keys('Down', 'Down', 'Right', 'Down', 'Enter');
  await run.ui.waitFor('1     Demo World');
  // Quit by its key: Ctrl+C, a signal under Wine, has its own test.
  run.ui.keys('q');
  assert.equal(await run.ui.untilExited(), '0');
  assert.equal(readFileSync(sessionFile(), 'utf8'), before);
});

test('the session held past the wait: the terminal UI says it cannot load it, ends with 1 and leaves it as it was', T, async () => {
  const before = readFileSync(sessionFile(), 'utf8');
  const lock = await holdLock(run.panel, `${sessionFile()}.lock`);
  try {
    run.ui.start();
    const s = await run.ui.waitFor('exit=', 90000);
    assert.match(s, /kestrova: failed to load session: \S/, s);
    assert.equal(await run.ui.untilExited(), '1');
    assert.equal(readFileSync(sessionFile(), 'utf8'), before);
  } finally {
    await lock.stop();
  }
});

test('signing out while another Windows program holds the session: the UI waits and answers, signs out once it is freed, and signs in again for the daemon too', T, async () => {
  const before = session();
  run.ui.start();
  await run.ui.waitFor('1     Demo World', 60000);
  const lock = await holdLock(run.panel, `${sessionFile()}.lock`);
  try {
    run.ui.keys('l');
    await run.ui.waitFor('Signing out…');
    // Past the session's wait the list, drawn anew meanwhile, says why it still stands, and the
    // file still names the account: signed out on screen only, the next start would be signed
    // in again.
    await run.ui.waitFor('Waiting for your session, which another program holds', 60000);
    assert.ok(!run.ui.screen().includes('Sign in to manage your servers.'), run.ui.screen());
    assert.deepEqual(session(), before);
    await lock.release();
    await run.ui.waitFor('Sign in to manage your servers.', 30000);
  } finally {
    await lock.stop();
  }
  assert.deepEqual(session(), { device_id: before.device_id });

  // Signed in again from the terminal UI: the daemon follows the new session and its panel lists
  // the account's server.
  run.ui.type(OWNER.email);
  run.ui.keys('Tab');
  run.ui.type(OWNER.password);
  run.ui.keys('Enter');
  await run.ui.waitFor('1     Demo World', 60000);
  const now = session();
  assert.equal(now.email, OWNER.email);
  assert.ok(now.token);
  assert.equal(now.device_id, before.device_id);
  const deadline = Date.now() + 30000;
  for (;;) {
    const r = await api('/api/servers');
    if (r.status === 200 && r.body.servers?.some((x) => x.id === run.panel.serverId)) break;
    assert.ok(Date.now() < deadline, `the panel lists the server again: ${JSON.stringify(r)}`);
    await sleep(500);
  }
  run.ui.keys('q');
  assert.equal(await run.ui.untilExited(), '0');
});

test('the daemon writing preferences that another Windows program holds: the write fails after its wait and says so, the panel answers, and nothing of the terminal UI\'s is lost', T, async () => {
  const mine = prefs();
  assert.ok(mine.ui_pref, 'the terminal UI stored its choice');
  const patch = () =>
    api('/api/general-settings', {
      method: 'PATCH',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ values: { hide_public_ip: true } }),
    });
  const lock = await holdLock(run.panel, path.join(run.panel.configDir, 'prefs.json.lock'));
  try {
    const patched = patch();
    await sleep(1500);
    // The request behind the write waits at most for the write's wait; those after it answer
    // without waiting for the file again.
    let me = await api('/api/me');
    assert.equal(me.status, 200, JSON.stringify(me));
    assert.ok(me.ms < 15000, `the panel answered in ${me.ms} ms`);
    const r = await patched;
    assert.equal(r.status, 500, JSON.stringify(r));
    assert.equal(r.body.error, 'Could not save settings.');
    for (const route of ['/api/me', '/api/servers', '/api/general-settings']) {
      me = await api(route);
      assert.equal(me.status, 200, `${route}: ${JSON.stringify(me)}`);
      assert.ok(me.ms < 3000, `${route} answered in ${me.ms} ms`);
    }
    assert.deepEqual(prefs(), mine, 'nothing written while the file is held');
    await lock.release();
  } finally {
    await lock.stop();
  }
  const r = await patch();
  assert.equal(r.status, 200, JSON.stringify(r));
  assert.equal(r.body.values.hide_public_ip, true, JSON.stringify(r.body.values));
  assert.deepEqual(prefs(), { ...mine, hide_public_ip: 'true' });
});

// session.json written as another program does it, while that program holds its lock.
const writeSession = (s) => {
  const tmp = path.join(run.panel.configDir, `.session-test-${process.pid}.tmp`);
  writeFileSync(tmp, JSON.stringify(s, null, 2));
  renameSync(tmp, sessionFile());
};

test('the daemon started while another Windows program holds the session: it waits and then serves the panel signed in; held past the wait, it says it cannot load it, ends with 1 and leaves the file', T, async () => {
  const before = readFileSync(sessionFile(), 'utf8');
  await run.panel.stopDaemon();
  let lock = await holdLock(run.panel, `${sessionFile()}.lock`);
  try {
    let started = false;
    const starting = run.panel.startDaemon().then(() => (started = true));
    await sleep(4000);
    assert.equal(started, false, 'the daemon went on without the session');
    await lock.release();
    await starting;
  } finally {
    await lock.stop();
  }
  const me = await api('/api/me');
  assert.equal(me.status, 200, JSON.stringify(me));
  assert.equal(me.body.isOwner, true, JSON.stringify(me.body));
  assert.equal(readFileSync(sessionFile(), 'utf8'), before);

  await run.panel.stopDaemon();
  lock = await holdLock(run.panel, `${sessionFile()}.lock`);
  try {
    const exe = path.join(WINE_BUILD, 'tests/support/program/kestrova.exe');
    const r = await runUnderWine(exe, ['daemon'], run.panel.env, 60000);
    assert.equal(r.code, 1, JSON.stringify(r));
    assert.match(r.err, /kestrova: failed to load session: \S/, r.err);
    assert.doesNotMatch(r.out, /web panel on/, r.out);
    assert.equal(readFileSync(sessionFile(), 'utf8'), before);
  } finally {
    await lock.stop();
  }
  // It left nothing behind that keeps the next one out.
  await run.panel.startDaemon();
  assert.equal((await api('/api/me')).status, 200);
});

test('the panel while another Windows program holds the session: no request waits more than one wait, a sign-in says the host account cannot be loaded, a sign-out goes through, and once freed the panel and the terminal UI go on with the session that program wrote', T, async (t) => {
  const before = session();
  const page = await run.panel.browser.newPage();
  let written;
  let signedOut;
  try {
    // Signed out by that program: a sign-in here is told to sign in on this PC first.
    let lock = await holdLock(run.panel, `${sessionFile()}.lock`);
    writeSession({ device_id: before.device_id });
    await lock.stop();
    await page.goto(`${run.panel.url}/`);
    await page.locator('#signin-email').fill(OWNER.email);
    await page.locator('#signin-password').fill(OWNER.password);
    await page.locator('#signin-submit').click();
    await page.getByText('Open kestrova in this host\'s terminal and sign in first').waitFor();

    // Signed in again by it, which keeps holding the file.
    const login = await fetch(`${run.panel.env.KESTROVA_API_URL}/api/v1/auth/login`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ email: OWNER.email, password: OWNER.password }),
    }).then((r) => r.json());
    assert.ok(login.token, JSON.stringify(login));
    written = { email: OWNER.email, token: login.token, device_id: before.device_id };
    const logFrom = run.panel.daemon.state.err.length;
    lock = await holdLock(run.panel, `${sessionFile()}.lock`);
    try {
      writeSession(written);
      const text = readFileSync(sessionFile(), 'utf8');
      // The requests of a page, the daemon's own reload each second and a sign-in at once:
      // none of them waits behind the others' waits.
      const started = Date.now();
      const mes = [api('/api/me'), api('/api/servers'), api('/api/me')];
      await page.locator('#signin-submit').click();
      const error = page.locator('#signin-error');
      await error.waitFor({ state: 'visible', timeout: 60000 });
      const signIn = { text: await error.textContent(), ms: Date.now() - started };
      const answers = (await Promise.all(mes)).map((r) => ({ status: r.status, ms: r.ms }));
      const seen = JSON.stringify({ signIn, answers });
      t.diagnostic(seen);
      assert.equal(signIn.text, 'Could not load the host account. Please try again.', seen);
      assert.ok(signIn.ms < 15000, seen);
      for (const r of answers) {
        // Without the session there is no signed-in browser.
        assert.equal(r.status, 401, seen);
        assert.ok(r.ms < 15000, seen);
      }
      const again = await api('/api/me');
      assert.equal(again.status, 401, JSON.stringify(again));
      assert.ok(again.ms < 3000, `answered in ${again.ms} ms`);
      assert.ok(await error.isVisible());
      // Signing out needs no session: it goes through at once, and for good.
      const sid = (await run.page.context().cookies()).find((c) => c.name === 'kvp_sid');
      assert.ok(sid, 'the first page is signed in');
      const out = await api('/api/auth/logout', { method: 'POST' });
      assert.equal(out.status, 200, JSON.stringify(out));
      assert.ok(out.ms < 3000, `signed out in ${out.ms} ms`);
      signedOut = sid.value;
      assert.equal(readFileSync(sessionFile(), 'utf8'), text, 'nothing written while the file is held');
      // Its reload fails every second while the file is held; the log says so once.
      await new Promise((r) => setTimeout(r, 3000));
      const log = run.panel.daemon.state.err.slice(logFrom);
      assert.ok((log.match(/session reload:/g) || []).length <= 1, log);
      await lock.release();
    } finally {
      await lock.stop();
    }

    // Freed: the daemon reads the session it was signed out of, and the panel's owner is back.
    await page.locator('#signin-submit').click();
    await page.locator('#shell').waitFor({ state: 'visible' });
    const fresh = await page.evaluate(async () => (await fetch('/api/me')).json());
    assert.equal(fresh.isOwner, true, JSON.stringify(fresh));
    await page.getByText('Demo World').first().waitFor();
    assert.deepEqual(session(), written);
    const stale = await fetch(`${run.panel.directUrl}/api/me`, { headers: { Cookie: `kvp_sid=${signedOut}` } });
    assert.equal(stale.status, 401, 'the page signed out while the file was held is still signed out');
  } finally {
    await page.close();
  }

  // A terminal UI started next is signed in with it too.
  run.ui.start();
  await run.ui.waitFor('1     Demo World', 60000);
  run.ui.keys('q');
  assert.equal(await run.ui.untilExited(), '0');
  assert.deepEqual(session(), written);
});
