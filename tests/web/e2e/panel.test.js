// The browser application against the real panel of a kestrova daemon and the local stand-in
// cloud: sign in, list, open a server, power it, follow and type into its console, sign out.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

let panel;

before(async () => {
  panel = await startPanel();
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
  await page.screenshot({ path: path.join(ARTIFACTS, 'phone-console.png') });
  await context.close();
});
