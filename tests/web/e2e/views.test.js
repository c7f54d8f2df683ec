// The application's views against stand-in answers for the panel's routes: the page comes
// from the real panel, the /api/ replies and the console socket from the test. This reaches
// the cases a single demo server cannot show (a Discord bot, vanilla Minecraft, updates,
// host metrics, entries of another device) and drives the status poll answer by answer.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { ARTIFACTS, overflowing, startPanel } from './harness.js';

let panel;
before(async () => {
  panel = await startPanel();
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 60000 };
const ALL = { owner: true, power: true, command: true, files: true, schedules: true, plugins: true, database: true, users: true, backups: true };
const ME = { email: 'owner@example.test', isOwner: true, username: 'Owner', avatar: null, avatarBorder: null, user: null, update: null };

function detail(id, over = {}) {
  return {
    id, name: `Server ${id}`, game: 'Minecraft', gameSlug: 'minecraft', gameIcon: '', gameCover: '', gameBanner: '',
    gameVersion: '1.21.4', serverType: 'paper', cover: '', running: false, uptimeSeconds: null, session: true,
    publicIp: '203.0.113.7', hidePublicIp: false, address: '203.0.113.7:25565', addressIsTunnel: false,
    localIp: '192.168.1.20:25565', port: 25565, config: true, perms: ALL,
    // What the server says the game is and offers, as it does for a Minecraft Java server.
    isDiscordBot: false, isMinecraftJava: true, palworldTools: false, forumPlugins: false, stopGraceMs: 120000, palette: 'minecraft',
    ...over,
  };
}

// Answers the panel's routes from `api`: {me, servers, details: {id: [replies...] | reply},
// metrics, openHeld (a promise the session opens wait for), claims: [] (ids), power: [] (actions),
// opens: [] (ids), more(path, req)
// -> {body, status} | null for any other route}. A list of
// detail replies is consumed one per request; the last one repeats. A reply of "down" is no
// answer at all, as when Kestrova is not running.
async function mockPanel(context, api) {
  api.power = [];
  api.claims = [];
  api.opens = [];
  const json = (route, body, status = 200) => route.fulfill({ status, contentType: 'application/json', body: JSON.stringify(body) });
  await context.route('**/api/**', async (route) => {
    const req = route.request();
    const p = new URL(req.url()).pathname;
    let m;
    if (p === '/api/me') return api.me ? json(route, api.me) : json(route, { error: 'Not authenticated.' }, 401);
    if (p === '/api/servers') return json(route, { servers: api.servers || [] });
    if (p === '/api/metrics') return api.metrics ? json(route, api.metrics) : json(route, { error: 'Not available.' }, 501);
    if ((m = /^\/api\/server\/(\d+)\/open$/.exec(p))) {
      api.opens.push(Number(m[1]));
      if (api.openHeld) await api.openHeld;
      return json(route, { ok: true, session: true });
    }
    if ((m = /^\/api\/server\/(\d+)\/players$/.exec(p))) return json(route, api.players || { supported: false });
    if ((m = /^\/api\/server\/(\d+)\/claim$/.exec(p))) {
      api.claims.push(Number(m[1]));
      return json(route, { ok: true });
    }
    if ((m = /^\/api\/server\/(\d+)\/power$/.exec(p))) {
      api.power.push(JSON.parse(req.postData()).action);
      return json(route, { ok: true });
    }
    if (api.more) {
      const extra = api.more(p, req);
      if (extra) return json(route, extra.body, extra.status || 200);
    }
    if ((m = /^\/api\/server\/(\d+)$/.exec(p))) {
      const d = api.details[m[1]];
      if (!d) return json(route, { error: 'Server not found in this account.' }, 404);
      const reply = Array.isArray(d) ? (d.length > 1 ? d.shift() : d[0]) : d;
      if (reply === 'down') return route.abort('connectionrefused');
      return json(route, reply);
    }
    return json(route, { error: 'unexpected' }, 500);
  });
  await context.routeWebSocket(/\/console\/ws$/, (ws) => {
    api.socket = ws;
    for (const line of api.lines || []) ws.send(line);
  });
}

async function open(api, pathName, viewport = { width: 1280, height: 800 }) {
  const context = await panel.browser.newContext({ viewport });
  await mockPanel(context, api);
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.goto(`${panel.url}${pathName}`);
  return { context, page, errors };
}

const navLabels = (page) => page.locator('.side-nav .nav-link').allTextContents();

test('a Discord bot shows the Discord group and no files, plugins, config or database', T, async () => {
  const api = { me: ME, details: { 12: detail(12, { gameSlug: 'discordbot', game: 'Discord Bot', serverType: '', config: false, isDiscordBot: true, isMinecraftJava: false, stopGraceMs: 60000, palette: '' }) } };
  const { context, page, errors } = await open(api, '/server/12/files');
  await page.waitForURL('**/server/12/console');
  assert.deepEqual(await navLabels(page), [
    'Console', 'Schedules', 'Users', 'Backups', 'Welcome & Goodbye', 'Messages', 'Reaction Roles', 'Slash Commands',
    'Ticket Support', 'Temp Channels', 'Giveaways', 'Activity', 'Settings',
  ]);
  assert.equal(await page.locator('.nav-group-label').textContent(), 'Discord');
  await page.locator('.nav-link', { hasText: 'Giveaways' }).click();
  await page.waitForURL('**/server/12/discord/giveaways');
  await page.locator('.dc-page[data-bot-section="giveaways"] h2', { hasText: 'Giveaways' }).waitFor();
  assert.equal(await page.locator('.nav-link.active').textContent(), 'Giveaways');
  assert.deepEqual(errors, []);
  await context.close();
});

test('vanilla Minecraft has no Database section; Paper has one; deep links keep offered tabs', T, async () => {
  const api = { me: ME, details: { 12: detail(12, { serverType: 'Vanilla' }), 13: detail(13, { serverType: 'paper' }) } };
  const { context, page } = await open(api, '/server/12/database');
  await page.waitForURL('**/server/12/console');
  assert.ok(!(await navLabels(page)).includes('Database'));
  await page.goto(`${panel.url}/server/13/settings/integrations`);
  await page.locator('.tab.active', { hasText: 'Integrations' }).waitFor();
  assert.ok((await navLabels(page)).includes('Database'));
  assert.equal(await page.locator('.nav-link.active').textContent(), 'Settings');
  assert.equal(new URL(page.url()).pathname, '/server/13/settings/integrations');
  await context.close();
});

test('one stray offline answer between two online ones keeps the Online badge', T, async () => {
  const on = detail(12, { running: true, uptimeSeconds: 60 });
  const off = detail(12, { running: false });
  // open, then polls every 2.5 s: off (stray), on, off, off (believed).
  const api = { me: ME, details: { 12: [on, off, on, off, off] } };
  const { context, page } = await open(api, '/server/12/console');
  const badge = page.locator('.ws-head .badge');
  await badge.waitFor();
  const seen = [];
  const until = Date.now() + 6000; // the stray answer and the one after it
  while (Date.now() < until) {
    seen.push((await badge.textContent()).trim());
    await page.waitForTimeout(150);
  }
  assert.ok(seen.length > 10 && seen.every((s) => s === 'Online'), seen.join());
  await page.locator('.ws-head .badge-off').waitFor({ timeout: 10000 });
  assert.ok(await page.locator('.chip-uptime').isHidden());
  await context.close();
});

test('entries of another device go last and the owner can claim one', T, async () => {
  const row = (id, over) => ({ id, name: `S${id}`, game: 'Valheim', gameSlug: 'valheim', port: 2456, version: '', serverType: '', running: false, uptimeSeconds: null, onAnotherDevice: false, canClaim: false, deviceName: '', perms: ALL, ...over });
  const api = {
    me: ME,
    details: {},
    servers: [
      row(1, { createdAt: '2025-01-01 10:00' }),
      row(2, { createdAt: '2025-06-01 10:00', onAnotherDevice: true, running: true, canClaim: true, deviceName: 'Gaming PC' }),
      row(3, { createdAt: '2024-01-01 10:00', running: true, uptimeSeconds: 3700 }),
      row(4, { createdAt: '2025-03-01 09:00' }),
      row(5, { createdAt: '2025-03-01 09:00', onAnotherDevice: true }),
    ],
  };
  const { context, page } = await open(api, '/');
  await page.locator('.server-card').first().waitFor();
  const names = await page.locator('.server-card h2').allTextContents();
  assert.deepEqual(names, ['S3', 'S4', 'S1', 'S2', 'S5']);
  assert.match(await page.locator('.server-card', { hasText: 'S3' }).textContent(), /Up 1h 1m/);
  const remote = page.locator('.server-card.remote', { hasText: 'S2' });
  assert.match(await remote.textContent(), /On Gaming PC/);
  assert.equal(await page.locator('.server-card.remote', { hasText: 'S5' }).locator('button').count(), 0);
  page.once('dialog', (d) => d.accept());
  await remote.locator('button', { hasText: 'Move to this PC' }).click();
  await page.locator('.toast', { hasText: 'now runs from this PC' }).waitFor();
  assert.deepEqual(api.claims, [2]);
  await page.screenshot({ path: path.join(ARTIFACTS, 'list-devices.png') });
  await context.close();
});

test('a required update blocks the panel, also for deep links; an available one shows a badge', T, async () => {
  const update = { available: true, required: true, current: '3.37.8.0', latest: '3.40.0.0', url: 'https://example.org/download' };
  const blocked = await open({ me: { ...ME, update }, details: { 12: detail(12) } }, '/server/12/console');
  await blocked.page.locator('#update-block .update-card').waitFor();
  const text = await blocked.page.locator('#update-block').textContent();
  assert.match(text, /3\.37\.8\.0/);
  assert.match(text, /3\.40\.0\.0/);
  assert.equal(await blocked.page.locator('#update-block a').getAttribute('href'), 'https://example.org/download');
  assert.ok(await blocked.page.locator('#shell').isHidden());
  await blocked.context.close();

  const owner = await open({ me: { ...ME, update: { ...update, required: false } }, servers: [] }, '/');
  await owner.page.locator('a.update-badge[href="https://example.org/download"]').waitFor();
  await owner.page.locator('.empty-state', { hasText: 'No servers found on your account.' }).waitFor();
  await owner.context.close();

  const friend = await open({ me: { ...ME, isOwner: false, update: { ...update, required: false } }, servers: [] }, '/');
  await friend.page.locator('span.update-badge', { hasText: 'ask the owner' }).waitFor();
  assert.equal(await friend.page.locator('a.update-badge').count(), 0);
  await friend.context.close();
});

test('the console draws colours and links from text only, with host metrics beside it', T, async () => {
  const api = {
    me: ME,
    details: { 12: detail(12, { running: true, uptimeSeconds: 5, hidePublicIp: true }) },
    players: { supported: true, reachable: true, online: 3, max: 20, players: [] },
    metrics: { cpu: 37, ramPercent: 61, ramUsedGb: 9.8, ramTotalGb: 16, net: 123456, disk: 0, cpuAvailable: true, ramAvailable: true, netAvailable: true, diskAvailable: false, stats: { cpu: true, ram: true, network: true, disk: true } },
    lines: [
      '\x1b[38;5;208morange 256\x1b[0m and \x1b[38;2;10;200;30mtrue colour\x1b[0m',
      '\x1b]0;title\x07\x1b[2J\x1b[Hcursor codes dropped',
      '<script>window.__owned = 1</script><img src=x onerror="window.__owned=2">',
      'javascript:alert(1) and (https://example.org/a_(b)).',
      '\x1b]8;;javascript:alert(3)\x1b\\hidden link\x1b]8;;\x1b\\',
      '[kestrova] Server started.',
    ],
  };
  const { context, page, errors } = await open(api, '/server/12/console');
  await page.locator('.console-out .line', { hasText: 'Server started.' }).waitFor();
  const lines = await page.locator('.console-out .line').allTextContents();
  assert.deepEqual(lines, [
    'orange 256 and true colour',
    'cursor codes dropped',
    '<script>window.__owned = 1</script><img src=x onerror="window.__owned=2">',
    'javascript:alert(1) and (https://example.org/a_(b)).',
    'hidden link',
    '[kestrova] Server started.',
  ]);
  assert.equal(await page.locator('.console-out script, .console-out img').count(), 0);
  assert.equal(await page.evaluate(() => window.__owned), undefined);
  const hrefs = await page.locator('.console-out a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
  assert.deepEqual(hrefs, ['https://example.org/a_(b']);
  assert.equal(await page.locator('.console-out span', { hasText: 'orange 256' }).evaluate((s) => s.style.color), 'rgb(255, 135, 0)');
  assert.equal(await page.locator('.console-out span', { hasText: 'true colour' }).evaluate((s) => s.style.color), 'rgb(10, 200, 30)');
  assert.equal(await page.locator('.line-kestrova').count(), 1);

  // Sending over the socket: trimmed, nothing for blanks.
  const got = [];
  api.socket.onMessage((m) => got.push(m));
  await page.locator('.cmd-input').fill('   ');
  await page.locator('.cmd-input').press('Enter');
  await page.locator('.cmd-input').fill('  list ');
  await page.locator('.cmd-input').press('Enter');
  await page.waitForTimeout(300);
  assert.deepEqual(got, ['list']);

  // Palette suggestions of the game.
  await page.locator('.cmd-input').fill('whi');
  await page.locator('.suggestion', { hasText: 'whitelist' }).waitFor();
  await page.locator('.cmd-input').press('Tab');
  assert.equal(await page.locator('.cmd-input').inputValue(), 'whitelist ');

  // Metrics: the graphs the PC offers; disk is not available here.
  await page.locator('.metric-cpu').waitFor();
  assert.deepEqual(await page.locator('.metric .metric-label').allTextContents(), ['CPU', 'Memory', 'Network']);
  assert.match(await page.locator('.metric-ram').textContent(), /9\.8 \/ 16 GB/);
  // Players while running, and the hidden public address.
  await page.locator('.chip-players', { hasText: '3/20 players' }).waitFor();
  assert.match(await page.locator('.address-row').textContent(), /••••/);
  assert.doesNotMatch(await page.locator('.address-row').textContent(), /203\.0\.113\.7/);
  await page.locator('.cmd-input').fill('');
  await page.screenshot({ path: path.join(ARTIFACTS, 'console-metrics.png') });

  // The socket closes: lines stay and the mark and the notice say so while the page
  // reconnects; the lines replayed then replace the shown ones.
  const first = api.socket;
  await first.close();
  await page.locator('.conn', { hasText: 'Reconnecting…' }).waitFor();
  await page.locator('.console-banner', { hasText: 'Server is disconnected.' }).waitFor();
  assert.equal(await page.locator('.console-out .line').count(), 6);
  await page.locator('.conn-live').waitFor();
  assert.notEqual(api.socket, first);
  await page.locator('.console-banner').waitFor({ state: 'hidden' });
  await page.waitForTimeout(500);
  assert.deepEqual(await page.locator('.console-out .line').allTextContents(), lines);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the console keeps 1500 lines; the modern display shows the last 250', T, async () => {
  const api = { me: ME, details: { 12: detail(12, { running: true, uptimeSeconds: 5 }) }, lines: Array.from({ length: 1600 }, (_, i) => `line ${i}`) };
  const { context, page } = await open(api, '/server/12/console');
  await page.evaluate(() => localStorage.setItem('console_view_mode', 'modern'));
  await page.locator('.console-out .line', { hasText: /^line 1599$/ }).waitFor();
  assert.equal(await page.locator('.console-out .line').count(), 250);
  assert.equal(await page.locator('.console-out .line').first().textContent(), 'line 1350');
  await page.locator('.seg', { hasText: 'Classic' }).click();
  assert.equal(await page.locator('.console-out .line').count(), 1500);
  assert.equal(await page.locator('.console-out .line').first().textContent(), 'line 100');
  // The choice outlives the page.
  await page.reload();
  await page.locator('.console-out .line', { hasText: /^line 1599$/ }).waitFor();
  assert.equal(await page.locator('.console.console-classic').count(), 1);
  assert.equal(await page.locator('.console-out .line').count(), 1500);
  await context.close();
});

test('a session the owner closed sends a shared user back to the list', T, async () => {
  const shared = { power: true, command: true };
  const friend = { ...ME, email: 'friend@example.test', isOwner: false };
  const api = { me: friend, servers: [], details: { 12: [detail(12, { perms: shared }), detail(12, { perms: shared, session: false })] } };
  const { context, page } = await open(api, '/server/12/console');
  await page.locator('.toast', { hasText: 'This session was closed by the owner.' }).waitFor({ timeout: 10000 });
  await page.waitForURL(`${panel.url}/`);
  await context.close();
});

test('after Kestrova was away the page opens a new session and says what happened', T, async () => {
  const shared = { power: true, command: true };
  const friend = { ...ME, email: 'friend@example.test', isOwner: false };
  const on = detail(12, { perms: shared, running: true, uptimeSeconds: 60 });
  const api = { me: friend, servers: [], details: { 12: [on, on, 'down', detail(12, { perms: shared, running: false, session: false }), detail(12, { perms: shared, running: false })] } };
  const { context, page, errors } = await open(api, '/server/12/console');
  await page.locator('.ws-head .badge-on').waitFor();
  // No answer: the state is unknown, not the last one seen.
  await page.locator('.ws-head .badge-unknown', { hasText: 'Unknown' }).waitFor({ timeout: 10000 });
  await page.locator('.ws-notice', { hasText: 'not answering' }).waitFor();
  assert.ok(await page.locator('.chip-uptime').isHidden());
  await page.locator('.toast', { hasText: 'Kestrova restarted on this PC' }).waitFor({ timeout: 10000 });
  // The first answer after the gap counts at once.
  await page.locator('.ws-head .badge-off').waitFor({ timeout: 5000 });
  assert.deepEqual(api.opens, [12, 12]);
  assert.equal(await page.locator('.toast', { hasText: 'closed by the owner' }).count(), 0);
  assert.equal(new URL(page.url()).pathname, '/server/12/console');
  assert.ok(await page.locator('.ws-notice').isHidden());
  assert.deepEqual(errors, []);
  await context.close();
});

test('the badge says what a power action is doing', T, async () => {
  const api = { me: ME, details: { 12: detail(12) } };
  const { context, page } = await open(api, '/server/12/console');
  await page.locator('.ws-head .badge-off').waitFor();
  await page.locator('button[data-action="start"]').click();
  await page.locator('.ws-head .badge-busy', { hasText: 'Starting…' }).waitFor();
  api.details[12] = detail(12, { running: true, uptimeSeconds: 1 });
  await page.locator('.ws-head .badge-on', { hasText: 'Online' }).waitFor({ timeout: 10000 });
  await page.locator('button[data-action="stop"]').click();
  await page.locator('.ws-head .badge-busy', { hasText: 'Stopping…' }).waitFor();
  api.details[12] = detail(12);
  await page.locator('.ws-head .badge-off', { hasText: 'Offline' }).waitFor({ timeout: 10000 });
  assert.deepEqual(api.power, ['start', 'stop']);
  await context.close();
});

test('on a phone the active section is scrolled into view; the loading text sits by its spinner', T, async () => {
  // The session's opening waits until the loading page has been measured.
  let openNow;
  const api = { me: ME, details: { 12: detail(12) }, openHeld: new Promise((r) => (openNow = r)) };
  const { context, page } = await open(api, '/server/12/backups', { width: 390, height: 844 });
  await page.locator('.loading-page p').waitFor();
  const spinner = await page.locator('.loading-page .spinner').boundingBox();
  const text = await page.locator('.loading-page p').boundingBox();
  assert.ok(text.y - (spinner.y + spinner.height) < 30, JSON.stringify({ spinner, text }));
  await page.screenshot({ path: path.join(ARTIFACTS, 'phone-loading.png') });
  openNow();
  const active = page.locator('.nav-link.active', { hasText: 'Backups' });
  await active.waitFor();
  await page.waitForTimeout(800);
  const strip = await page.locator('.side').boundingBox();
  const box = await active.boundingBox();
  assert.ok(box.x >= strip.x && box.x + box.width <= strip.x + strip.width, JSON.stringify({ strip, box }));
  await page.screenshot({ path: path.join(ARTIFACTS, 'phone-section.png') });
  await context.close();
});

test('on a phone the Integrations tab shows an extra port\'s whole address, and the webhooks have their styles', T, async () => {
  const long = 'mc-eu-west-1.tunnels.farwire.example';
  const api = {
    me: ME,
    details: { 12: detail(12) },
    more: (p) => {
      if (p === '/api/server/12/integrations') return { body: { farwireConnected: true, farwireEnabled: true, address: `${long}:41234` } };
      if (p === '/api/server/12/farwire/extra-ports') return { body: { ports: [{ id: 1, remotePort: 45678, localPort: 25575, labelDisplay: 'RCON for the admins', protocolDisplay: 'TCP and UDP' }], limit: 5 } };
      if (p === '/api/server/12/webhooks') return { body: { webhooks: [{ id: 'w1', name: 'Alerts for the admin channel', events: ['server.online', 'server.crash'], enabled: true }] } };
      return null;
    },
  };
  const { context, page, errors } = await open(api, '/server/12/settings/integrations', { width: 390, height: 844 });
  const address = page.locator('.tunnel-port-address');
  await address.waitFor();
  assert.equal((await address.textContent()).trim(), `${long}:45678`);
  // Not cut: the whole text fits its box, and the box fits the card.
  const fit = await address.evaluate((el) => {
    const card = el.closest('.tunnel-card').getBoundingClientRect();
    const r = el.getBoundingClientRect();
    return { inside: r.left >= card.left && r.right <= card.right + 0.5, whole: el.scrollWidth <= el.clientWidth + 1 };
  });
  assert.deepEqual(fit, { inside: true, whole: true });
  assert.ok(await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth), (await overflowing(page)).join('\n'));

  const hook = page.locator('.wh-row');
  await hook.waitFor();
  const look = await hook.evaluate((el) => {
    const s = getComputedStyle(el);
    const input = getComputedStyle(document.querySelector('.wh-form input[name="url"]'));
    return { padding: parseFloat(s.paddingLeft), border: s.borderTopStyle, radius: parseFloat(s.borderTopLeftRadius), inputHeight: parseFloat(input.height) };
  });
  assert.ok(look.padding >= 8 && look.border === 'solid' && look.radius >= 8 && look.inputHeight >= 32, JSON.stringify(look));
  await page.screenshot({ path: path.join(ARTIFACTS, 'phone-integrations.png'), fullPage: true });
  assert.deepEqual(errors, []);
  await context.close();
});
