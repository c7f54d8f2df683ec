// The browser application against the real panel of a kestrova daemon and the local stand-in
// cloud: sign in, list, open a server, power it, follow and type into its console, sign out;
// keep the console through lost connections and a restart of Kestrova; the owner's settings.
// The console's connections pass through a relay that can cut or stall them.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { closeSync, fstatSync, openSync, readSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, freePort, signIn, startPanel } from './harness.js';

let panel;

before(async () => {
  panel = await startPanel({ relay: true });
});

after(async () => {
  await panel?.close();
});

const T = { timeout: 120000 };

// The bodies of the power requests the page sends.
function recordPower(page) {
  const actions = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && /\/api\/server\/\d+\/power$/.test(new URL(req.url()).pathname)) {
      actions.push(JSON.parse(req.postData() || '{}').action);
    }
  });
  return actions;
}

test('the owner signs in, starts the server, uses its console, stops it and signs out', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const dialogs = [];
  page.on('dialog', async (d) => {
    dialogs.push(d.message());
    await d.dismiss();
  });
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const actions = recordPower(page);

  await signIn(page, panel.url, OWNER);
  const card = page.locator('a.server-card', { hasText: 'Demo World' });
  await card.waitFor();
  assert.match(await card.textContent(), /Offline/);
  assert.match(await page.locator('.user-chip').textContent(), /Demo Owner/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'list.png') });

  await card.click();
  await page.waitForURL(`**/server/${panel.serverId}/console`);
  // The side navigation is drawn after the URL changes; read it once its last entry is there.
  await page.locator('.side-nav .nav-link', { hasText: 'Settings' }).waitFor();
  const nav = await page.locator('.side-nav .nav-link').allTextContents();
  assert.deepEqual(nav, ['Console', 'Config', 'Files', 'Plugins', 'Schedules', 'Database', 'Users', 'Backups', 'Activity', 'Settings']);
  await page.locator('.conn-live').waitFor();
  const badge = page.locator('.ws-head .badge');
  assert.equal((await badge.textContent()).trim(), 'Offline');

  // Start: the button spins until the server runs; its output arrives on the socket.
  await page.locator('button[data-action="start"]').click();
  await page.locator('.console-out .line', { hasText: 'Server started. Type a command or stop.' }).waitFor({ timeout: 30000 });
  await page.locator('.ws-head .badge-on').waitFor({ timeout: 15000 });
  await page.locator('button[data-action="start"]:not(.busy)').waitFor({ timeout: 15000 });
  assert.ok(await page.locator('.ws-head .chip-uptime').isVisible());

  // Colours become styles, never escape codes on screen; addresses become links.
  const green = page.locator('.console-out .line span.fg-2.ansi-bold', { hasText: 'Starting the demo world' });
  await green.waitFor();
  const allText = await page.locator('.console-out').textContent();
  assert.ok(!allText.includes('\x1b') && !allText.includes('[0m'), allText);
  const link = page.locator('.console-out a[href="https://example.org/kestrova-demo"]');
  assert.equal(await link.first().textContent(), 'https://example.org/kestrova-demo');

  // A command goes over the socket and comes back as the game's echo.
  const input = page.locator('.cmd-input');
  await input.fill('  say hello from the browser  ');
  await input.press('Enter');
  await page.locator('.console-out .line', { hasText: 'echo: say hello from the browser' }).waitFor();
  assert.equal(await input.inputValue(), '');

  // Markup from a game server is shown as text.
  const markup = '<img src=x onerror=alert(1)>';
  await input.fill(markup);
  await page.locator('.send').click();
  const echoed = page.locator('.console-out .line', { hasText: `echo: ${markup}` });
  await echoed.waitFor();
  assert.equal(await echoed.textContent(), `echo: ${markup}`);
  assert.equal(await page.locator('.console-out img').count(), 0);
  await page.waitForTimeout(300);
  assert.deepEqual(dialogs, []);
  await page.screenshot({ path: path.join(ARTIFACTS, 'console.png') });

  // Classic display shows the same lines; the choice is kept in the browser.
  await page.locator('.seg', { hasText: 'Classic' }).click();
  assert.equal(await page.locator('.console.console-classic').count(), 1);
  assert.equal(await page.evaluate(() => localStorage.getItem('console_view_mode')), 'classic');
  await echoed.waitFor();
  await page.locator('.seg', { hasText: 'Modern' }).click();

  // Restart: "stop", then "start" once the stop is seen; one spinning button throughout.
  actions.length = 0;
  const restart = page.locator('button[data-action="restart"]');
  await restart.click();
  await page.locator('button[data-action="restart"].busy').waitFor();
  const spins = [];
  const sampler = setInterval(async () => {
    spins.push(await restart.evaluate((b) => b.classList.contains('busy')).catch(() => null));
  }, 100);
  await page.locator('button[data-action="restart"]:not(.busy)').waitFor({ timeout: 45000 });
  clearInterval(sampler);
  assert.deepEqual(actions, ['stop', 'start']);
  const firstIdle = spins.indexOf(false);
  assert.ok(firstIdle === -1 || spins.slice(firstIdle).every((s) => s !== true), `spins: ${spins}`);
  await page.locator('.ws-head .badge-on').waitFor();
  await page.locator('.console-out .line', { hasText: 'Server started. Type a command or stop.' }).waitFor();

  // Stop.
  actions.length = 0;
  await page.locator('button[data-action="stop"]').click();
  await page.locator('.ws-head .badge-off').waitFor({ timeout: 30000 });
  await page.locator('button[data-action="stop"]:not(.busy)').waitFor({ timeout: 15000 });
  assert.deepEqual(actions, ['stop']);
  assert.ok(await page.locator('.ws-head .chip-uptime').isHidden());

  // Back to the list, which now shows the stopped server; then sign out.
  await page.locator('.back-link').click();
  await page.waitForURL(`${panel.url}/`);
  await page.locator('a.server-card', { hasText: 'Offline' }).waitFor();
  await page.locator('button.signout').click();
  await page.locator('#signin').waitFor({ state: 'visible' });
  assert.equal(new URL(page.url()).pathname, '/');
  const me = await page.evaluate(async () => (await fetch('/api/me')).status);
  assert.equal(me, 401);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a wrong password shows the panel\'s sentence and keeps the form', T, async () => {
  const page = await panel.browser.newPage();
  await page.goto(`${panel.url}/`);
  await page.locator('#signin-email').fill(OWNER.email);
  await page.locator('#signin-password').fill('not the password');
  await page.locator('#signin-submit').click();
  const err = page.locator('#signin-error');
  await err.waitFor({ state: 'visible' });
  assert.equal(await err.textContent(), 'Invalid credentials.');
  assert.equal(await page.locator('#shell').isHidden(), true);
  // Selecting the password again must not scroll the form away.
  const box = await page.locator('.signin-card').boundingBox();
  const width = page.viewportSize().width;
  assert.ok(box.y >= 0 && Math.abs(box.x + box.width / 2 - width / 2) < 2, JSON.stringify(box));
  await page.close();
});

test('a shared user without file access who opens a files link lands on the console', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 390, height: 844 }, deviceScaleFactor: 2 });
  const page = await context.newPage();
  await signIn(page, panel.url, FRIEND);
  await page.goto(`${panel.url}/server/${panel.serverId}/files`);
  await page.waitForURL(`**/server/${panel.serverId}/console`);
  assert.deepEqual(await page.locator('.side-nav .nav-link').allTextContents(), ['Console']);
  assert.match(await page.locator('.user-chip').textContent(), /Shared access/);
  await page.locator('.conn-live').waitFor();
  // The share allows power and commands.
  assert.ok(await page.locator('.power').isVisible());
  assert.ok(await page.locator('.cmd-input').isEnabled());
  // The settings of the PC are the owner's.
  assert.equal(await page.locator('.settings-btn').count(), 0);
  await page.screenshot({ path: path.join(ARTIFACTS, 'phone-console.png') });
  await context.close();
});

// The last few kilobytes of a file.
function tail(file) {
  const fd = openSync(file, 'r');
  try {
    const size = fstatSync(fd).size;
    const buf = Buffer.alloc(Math.min(size, 4096));
    readSync(fd, buf, 0, buf.length, size - buf.length);
    return buf.toString('latin1');
  } finally {
    closeSync(fd);
  }
}

// The lines shown in the console, in order.
const shownLines = (page) => page.locator('.console-out .line').allTextContents();

async function openConsole(viewport) {
  const context = await panel.browser.newContext({ viewport });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  const toasts = [];
  await page.exposeFunction('kvToast', (t) => toasts.push(t));
  await page.addInitScript(() => {
    new MutationObserver((records) => {
      for (const r of records) for (const n of r.addedNodes) if (n.classList?.contains('toast')) window.kvToast(n.textContent);
    }).observe(document, { childList: true, subtree: true });
  });
  await signIn(page, panel.url, OWNER);
  await page.locator('a.server-card', { hasText: 'Demo World' }).click();
  await page.locator('.conn-live').waitFor();
  return { context, page, errors, toasts };
}

async function ensureRunning(page) {
  if (await page.locator('.ws-head .badge-on').count()) return;
  await page.locator('button[data-action="start"]').click();
  await page.locator('.ws-head .badge-on').waitFor({ timeout: 30000 });
  await page.locator('button[data-action="start"]:not(.busy)').waitFor({ timeout: 15000 });
}

async function sendAndSee(page, text) {
  const input = page.locator('.cmd-input');
  await input.fill(text);
  await input.press('Enter');
  await page.locator('.console-out .line', { hasText: `echo: ${text}` }).waitFor({ timeout: 15000 });
}

test('at 1366x768 the command field is on screen below the metrics, and takes typing at once', T, async () => {
  for (const viewport of [{ width: 1366, height: 768 }, { width: 1920, height: 1080 }]) {
    const { context, page, errors } = await openConsole(viewport);
    await page.locator('.metric-cpu').waitFor();
    // Focus is in the command field when the console opens.
    assert.equal(await page.evaluate(() => document.activeElement?.classList.contains('cmd-input')), true);
    const input = await page.locator('.cmd-input').boundingBox();
    const metrics = await page.locator('.metrics').boundingBox();
    const out = await page.locator('.console-out').boundingBox();
    assert.ok(input.y + input.height <= viewport.height, `command field at ${JSON.stringify(input)} in ${viewport.height}`);
    assert.ok(metrics.y + metrics.height <= out.y && out.y + out.height <= input.y, JSON.stringify({ metrics, out, input }));
    assert.ok(out.height >= 250, `console height ${out.height}`);
    assert.equal(await page.evaluate(() => document.scrollingElement.scrollHeight <= innerHeight), true);
    await page.screenshot({ path: path.join(ARTIFACTS, `console-${viewport.width}x${viewport.height}.png`) });
    assert.deepEqual(errors, []);
    await context.close();
  }
});

test('the console reconnects after its connection is cut, without doubling lines, and sends again', T, async () => {
  const { context, page, errors } = await openConsole({ width: 1366, height: 768 });
  await ensureRunning(page);
  const mark = `say before the cut ${Date.now()}`;
  await sendAndSee(page, mark);
  const before = await shownLines(page);

  // Cut while the panel refuses new console connections: the page says it is reconnecting and
  // keeps a typed command instead of losing it.
  panel.relay.refuseSockets(true);
  assert.ok(panel.relay.cutSockets() >= 1);
  await page.locator('.conn', { hasText: 'Reconnecting…' }).waitFor();
  assert.ok(await page.locator('.send').isDisabled());
  const input = page.locator('.cmd-input');
  await input.fill('say typed while away');
  await input.press('Enter');
  await page.waitForTimeout(1500);
  assert.equal(await input.inputValue(), 'say typed while away');
  await page.screenshot({ path: path.join(ARTIFACTS, 'console-reconnecting.png') });

  panel.relay.refuseSockets(false);
  await page.locator('.conn-live').waitFor({ timeout: 20000 });
  assert.ok(await page.locator('.send').isEnabled());
  // The replayed backlog replaced the lines: the ones shown before are there once each.
  await page.waitForTimeout(2000);
  const after = await shownLines(page);
  assert.equal(after.filter((l) => l === `echo: ${mark}`).length, 1, after.join('\n'));
  assert.deepEqual(after.slice(-before.length), before);
  await input.press('Enter');
  await page.locator('.console-out .line', { hasText: 'echo: say typed while away' }).waitFor();
  assert.equal(await input.inputValue(), '');

  // The recalled command history: up gives the newest, then older ones; down comes back.
  await input.fill('draft');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), 'say typed while away');
  await input.press('ArrowUp');
  assert.equal(await input.inputValue(), mark);
  await input.press('ArrowDown');
  await input.press('ArrowDown');
  assert.equal(await input.inputValue(), 'draft');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a console the panel drops for falling behind reconnects to the backlog', T, async () => {
  const { context, page, errors } = await openConsole({ width: 1366, height: 768 });
  await ensureRunning(page);
  await page.locator('.seg', { hasText: 'Classic' }).click();
  let sockets = 0;
  page.on('websocket', () => sockets++);
  // The browser stops reading while the server prints more lines than the panel queues for one
  // console; the panel then ends that connection. What it had queued is of no use any more.
  assert.ok(panel.relay.holdSockets() >= 1);
  await page.locator('.cmd-input').fill('flood 400000');
  await page.locator('.cmd-input').press('Enter');
  const log = path.join(panel.serverFolder, 'logs', 'latest-cli-console.log');
  const deadline = Date.now() + 90000;
  while (!tail(log).includes('flood line 399999 ')) {
    assert.ok(Date.now() < deadline, 'the flood did not end');
    await new Promise((r) => setTimeout(r, 500));
  }
  panel.relay.releaseSockets({ discard: true });
  await page.locator('.console-out .line', { hasText: /^flood line 399999 / }).waitFor({ timeout: 30000 });
  await page.locator('.conn-live').waitFor();
  assert.equal(sockets, 1, 'one new connection');
  await page.waitForTimeout(1000);
  const lines = await shownLines(page);
  // Exactly the panel's buffer of 1000 lines: the newest flood lines, each once.
  assert.equal(lines.length, 1000);
  assert.match(lines[0], /^flood line 399000 /);
  assert.equal(new Set(lines).size, lines.length);
  await sendAndSee(page, 'say after the flood');
  assert.deepEqual(errors, []);
  await page.locator('.seg', { hasText: 'Modern' }).click();
  await context.close();
});

test('while Kestrova restarts the pages say so and show states as unknown, then carry on', T, async () => {
  const { context, page, errors, toasts } = await openConsole({ width: 1366, height: 768 });
  await ensureRunning(page);
  await sendAndSee(page, 'say before the restart');
  const list = await context.newPage();
  await list.goto(`${panel.url}/`);
  await list.locator('a.server-card .badge-on').waitFor();

  await panel.stopDaemon();
  await page.locator('.ws-notice', { hasText: 'not answering' }).waitFor({ timeout: 10000 });
  await page.locator('.ws-head .badge-unknown', { hasText: 'Unknown' }).waitFor();
  await page.locator('.conn', { hasText: 'Reconnecting…' }).waitFor();
  assert.ok(await page.locator('.ws-head .chip-uptime').isHidden());
  assert.ok(await page.locator('button[data-action="stop"]').isDisabled());
  await list.locator('.inline-notice', { hasText: 'not answering' }).waitFor({ timeout: 10000 });
  await list.locator('a.server-card .badge-unknown').waitFor();
  assert.equal(await list.locator('a.server-card .badge-on').count(), 0);
  await page.screenshot({ path: path.join(ARTIFACTS, 'restart-console.png') });
  await list.screenshot({ path: path.join(ARTIFACTS, 'restart-list.png') });

  await panel.startDaemon();
  await page.locator('.conn-live').waitFor({ timeout: 30000 });
  await page.locator('.ws-notice').waitFor({ state: 'hidden', timeout: 10000 });
  // Kestrova stopped the server when it shut down.
  await page.locator('.ws-head .badge-off').waitFor({ timeout: 10000 });
  await list.locator('a.server-card .badge-off').waitFor({ timeout: 10000 });
  assert.ok(await list.locator('.inline-notice').isHidden());
  await page.waitForTimeout(3000);
  assert.equal(new URL(page.url()).pathname, `/server/${panel.serverId}/console`);
  assert.ok(!toasts.some((t) => /closed by the owner/.test(t)), toasts.join('\n'));
  // The new Kestrova had nothing to replay: the lines that tell what happened stay.
  assert.equal(await page.locator('.console-out .line', { hasText: 'echo: say before the restart' }).count(), 1);

  await ensureRunning(page);
  await sendAndSee(page, 'say after the restart');
  assert.deepEqual(errors, []);
  await context.close();
});

test('the owner changes settings in the dialog, and the panel moves to a new port with the page', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1366, height: 768 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.directUrl, OWNER);
  await page.locator('.settings-btn').click();
  const dialog = page.locator('dialog.gs-dialog');
  await dialog.locator('.gs-row[data-setting="app_theme"]').waitFor();

  // A choice is saved at once and the page takes the theme.
  await dialog.locator('.gs-row[data-setting="app_theme"] select').selectOption('light');
  await dialog.locator('.gs-row[data-setting="app_theme"] .gs-status', { hasText: 'Saved.' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  // A row only the desktop app changes is shown, not offered.
  assert.ok(await dialog.locator('.gs-row[data-setting="server_panel_mode"] select').isDisabled());
  await dialog.locator('.gs-tab', { hasText: 'Server panel' }).click();
  const ip = dialog.locator('.gs-row[data-setting="hide_public_ip"] input');
  await ip.check();
  await dialog.locator('.gs-row[data-setting="hide_public_ip"] .gs-status', { hasText: 'Saved.' }).waitFor();
  const stored = await page.evaluate(async () => (await (await fetch('/api/general-settings')).json()).values);
  assert.equal(stored.hide_public_ip, true);
  assert.equal(stored.app_theme, 'light');
  await dialog.locator('.gs-tab', { hasText: 'Integrations' }).click();
  await dialog.locator('.gs-row[data-setting="farwire_account"] .gs-pill').waitFor();
  await page.screenshot({ path: path.join(ARTIFACTS, 'settings-dialog.png') });

  // An out-of-range port cannot be applied.
  const port = dialog.locator('.gs-row[data-setting="webpanel_port"] input');
  const apply = dialog.locator('.gs-row[data-setting="webpanel_port"] button');
  assert.equal(await port.inputValue(), new URL(panel.directUrl).port);
  await port.fill('70000');
  assert.ok(await apply.isDisabled());
  const next = await freePort();
  await port.fill(String(next));
  await apply.click();
  await page.waitForURL(`http://127.0.0.1:${next}/`, { timeout: 20000 });
  await page.locator('a.server-card', { hasText: 'Demo World' }).waitFor();
  assert.equal(await page.evaluate(() => document.documentElement.dataset.theme), 'light');
  assert.deepEqual(errors, []);
  await context.close();
});
