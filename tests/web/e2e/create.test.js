// The owner's create-server dialog against the real panel: a Minecraft Bedrock server from the
// stand-in cloud's release installs with its progress streamed to the end, shows in the list and
// starts; the form's own checks and the panel's refusals are shown; a second server of the same
// name gets a folder of its own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, BEDROCK_PROGRAM, FRIEND, OWNER, daemonJoin, hostPath, signIn, startPanel } from './harness.js';

const T = { timeout: 180000 };
const KEYS = [
  'gameId', 'slug', 'name', 'port', 'loader', 'version', 'crossplay', 'webFramework', 'cfxKey', 'txAdmin', 'enhanced',
  'botToken', 'path', 'pathExplicit', 'importExisting', 'artifactPath', 'modpackSource', 'modpackId', 'modpackSlug',
  'modpackName',
];

let panel;
before(async () => {
  panel = await startPanel();
});
after(async () => {
  await panel?.close();
});

async function openPage(who = OWNER) {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 860 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  // Every create request the page sends, as sent.
  const creates = [];
  page.on('request', (req) => {
    if (req.method() === 'POST' && new URL(req.url()).pathname === '/api/create/server') creates.push(req.postData());
  });
  await signIn(page, panel.url, who);
  return { context, page, errors, creates };
}

async function listServers(page) {
  return page.evaluate(async () => (await (await fetch('/api/servers')).json()).servers);
}

// Records what the install step shows: every bar value and every phase text.
async function watchInstall(page) {
  await page.evaluate(() => {
    window.seenPct = [];
    window.seenPhases = [];
    // Records come in batches: each one's own value is taken, not the element's current one.
    new MutationObserver((records) => {
      for (const r of records) {
        if (r.type === 'attributes' && r.target.matches('.cd-bar')) window.seenPct.push(Number(r.oldValue));
        if (r.type !== 'childList' || r.target.nodeType !== 1) continue;
        for (const n of r.addedNodes) {
          let phase = null;
          if (r.target.matches('.cd-phase')) phase = n;
          else if (n.nodeType === 1) phase = n.matches('.cd-phase') ? n : n.querySelector('.cd-phase');
          if (phase && window.seenPhases.at(-1) !== phase.textContent) window.seenPhases.push(phase.textContent);
        }
      }
    }).observe(document.body, { subtree: true, childList: true, attributes: true, attributeOldValue: true, attributeFilter: ['aria-valuenow'] });
  });
}

async function chooseBedrock(page) {
  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]');
  await dialog.waitFor();
  await dialog.locator('.cd-game[data-slug="minecraft_bedrock"]').click();
  await dialog.locator('input[data-field="name"]').waitFor();
  return dialog;
}

test('the owner creates a Bedrock server: streamed progress to the end, then it is listed and starts', T, async () => {
  const { context, page, errors, creates } = await openPage();
  await page.locator('a.server-card', { hasText: 'Demo World' }).waitFor();

  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]');
  // The grid: every game of the catalogue, filtered by the search field.
  await dialog.locator('.cd-game').first().waitFor();
  assert.deepEqual(await dialog.locator('.cd-game .cd-game-name').allTextContents(), ['Minecraft', 'Terraria', 'Minecraft Bedrock']);
  assert.equal(await dialog.locator('.cd-game[data-slug="minecraft"] .cd-pill').textContent(), 'POPULAR');
  await page.screenshot({ path: path.join(ARTIFACTS, 'create-games.png') });
  await dialog.locator('.cd-search').fill('BEDROCK');
  assert.deepEqual(await dialog.locator('.cd-game .cd-game-name').allTextContents(), ['Minecraft Bedrock']);
  await dialog.locator('.cd-search').fill('zzz');
  await dialog.locator('.cd-none', { hasText: 'No games match your search.' }).waitFor();
  await dialog.locator('.cd-search').fill('');
  await dialog.locator('.cd-game[data-slug="minecraft_bedrock"]').click();

  // A game with a port of its own asks for none; the folder is the panel's suggestion.
  await dialog.locator('input[data-field="name"]').waitFor();
  assert.equal(await dialog.locator('input[data-field="port"]').count(), 0);
  const folderInput = dialog.locator('input[data-field="path"]');
  await page.waitForFunction(() => /minecraft_bedrock-server$/.test(document.querySelector('input[data-field="path"]')?.value || ''));
  const folder = await folderInput.inputValue();
  assert.match(folder, /Kestrova Servers[\\/]minecraft_bedrock-server$/);
  await dialog.locator('input[data-field="name"]').fill('Bed Rock');
  await page.screenshot({ path: path.join(ARTIFACTS, 'create-form.png') });

  await watchInstall(page);
  await dialog.locator('.cd-form button[type="submit"]').click();
  // The dialog stays while the server installs.
  await dialog.locator('.cd-install').waitFor();
  await page.keyboard.press('Escape');
  await dialog.locator('.cd-phase', { hasText: 'Done! Server created.' }).waitFor({ timeout: 60000 });
  assert.equal(await dialog.locator('.cd-bar').getAttribute('aria-valuenow'), '100');
  await page.screenshot({ path: path.join(ARTIFACTS, 'create-done.png') });
  await page.locator('.toast', { hasText: 'Server “Bed Rock” created' }).waitFor();

  // The panel reports 100 for the install and 98 for the registration after it: the bar stays.
  const seen = await page.evaluate(() => ({ pct: [...window.seenPct, Number(document.querySelector('.cd-bar').getAttribute('aria-valuenow'))], phases: window.seenPhases }));
  assert.equal(seen.pct[0], 0);
  assert.ok(seen.pct.length >= 3, `bar values: ${seen.pct}`);
  for (let i = 1; i < seen.pct.length; i++) assert.ok(seen.pct[i] >= seen.pct[i - 1], `the bar went back: ${seen.pct}`);
  assert.equal(seen.pct.at(-1), 100);
  assert.equal(seen.phases[0], 'Starting…');
  assert.equal(seen.phases.at(-1), 'Done! Server created.');
  const known = ['Starting…', 'Installing…', 'Downloading…', 'Extracting…', 'Configuring the server…', 'Finishing up…', 'Done! Server created.'];
  for (const p of seen.phases) assert.ok(known.includes(p), `phase ${p} of ${seen.phases}`);

  // What was sent: every key, in order.
  assert.equal(creates.length, 1);
  const sent = JSON.parse(creates[0]);
  assert.deepEqual(Object.keys(sent), KEYS);
  assert.equal(sent.slug, 'minecraft_bedrock');
  assert.equal(sent.name, 'Bed Rock');
  assert.equal(sent.port, 19132);
  assert.equal(sent.path, folder);
  assert.equal(sent.pathExplicit, false);
  assert.equal(sent.version, null);

  // The dialog closes and the new server opens.
  await page.waitForURL(/\/server\/\d+/, { timeout: 15000 });
  await page.locator('dialog.cd-dialog[open]').waitFor({ state: 'detached', timeout: 5000 }).catch(() => {});
  assert.equal(await page.locator('dialog.cd-dialog[open]').count(), 0);
  const id = Number(/\/server\/(\d+)/.exec(page.url())[1]);
  const created = (await listServers(page)).find((s) => s.id === id);
  assert.equal(created.name, 'Bed Rock');
  assert.equal(created.gameSlug, 'minecraft_bedrock');
  assert.equal(created.path, folder);
  assert.ok(existsSync(path.join(hostPath(folder), BEDROCK_PROGRAM)));

  // It starts: the stand-in Bedrock server's ready line reaches the console.
  await page.locator('.conn-live').waitFor({ timeout: 15000 });
  await page.locator('button[data-action="start"]').click();
  await page.locator('.console-out .line', { hasText: '[INFO] Server started.' }).waitFor({ timeout: 30000 });
  await page.locator('.ws-head .badge-on').waitFor({ timeout: 15000 });

  // And the list shows it.
  await page.locator('#brand').click();
  await page.locator('a.server-card', { hasText: 'Bed Rock' }).waitFor();
  await page.locator('a.server-card', { hasText: 'Bed Rock' }).locator('.badge-on').waitFor({ timeout: 15000 });

  await page.evaluate(async (sid) => {
    await fetch(`/api/server/${sid}/power`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ action: 'stop' }) });
  }, id);
  assert.deepEqual(errors, []);
  await context.close();
});

test('the form checks what it can and shows what the panel refuses', T, async () => {
  const { context, page, errors, creates } = await openPage();
  await page.locator('#new-server').waitFor();

  // Minecraft without a version to pick.
  await page.route('**/api/create/versions?**', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"versions":[]}' }));
  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]');
  await dialog.locator('.cd-game[data-slug="minecraft"]').click();
  await dialog.locator('.cd-note', { hasText: 'No versions for this loader.' }).waitFor();
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.form-error', { hasText: 'Pick a version.' }).waitFor();
  assert.equal(creates.length, 0);
  await page.unroute('**/api/create/versions?**');

  // A folder name loses what folders cannot hold, and nothing left is no name.
  await dialog.locator('.cd-actions button', { hasText: 'Games' }).click();
  await dialog.locator('.cd-game[data-slug="minecraft_bedrock"]').click();
  await dialog.locator('input[data-field="name"]').fill('Taken');
  await dialog.locator('.cd-path button', { hasText: 'Browse' }).click();
  const name = dialog.locator('input[data-field="folderName"]');
  await name.waitFor();
  // The browser opens the folder that holds the suggested one.
  await page.waitForFunction(() => document.querySelector('.cd-where')?.textContent.length > 0);
  await name.fill('?*:');
  await dialog.locator('.cd-result', { hasText: 'Enter a folder name' }).waitFor();
  assert.ok(await dialog.locator('.cd-browser .btn-primary').isDisabled());
  await name.fill('my:server*');
  const shown = await dialog.locator('.cd-result').textContent();
  assert.match(shown, /^Will install into: .*[\\/]myserver$/);

  // An explicit folder that already holds files is refused where it is chosen, before any
  // install step.
  const where = (await dialog.locator('.cd-where').textContent()).trim();
  const taken = path.join(hostPath(where), 'myserver');
  mkdirSync(taken, { recursive: true });
  writeFileSync(path.join(taken, 'world.dat'), 'mine');
  await dialog.locator('.cd-browser .btn-primary').click();
  await dialog.locator('.cd-browser .form-error', { hasText: "That folder already exists and isn't empty" }).waitFor();
  assert.equal(await dialog.locator('.cd-install').count(), 0);

  // A folder that fills up after it was chosen is refused in the form, on submit.
  const later = daemonJoin(where, 'later');
  await name.fill('later');
  await dialog.locator('.cd-browser .btn-primary').click();
  await dialog.locator('input[data-field="path"]').waitFor();
  assert.equal(await dialog.locator('input[data-field="path"]').inputValue(), later);
  mkdirSync(hostPath(later), { recursive: true });
  writeFileSync(path.join(hostPath(later), 'world.dat'), 'theirs');
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-form .form-error', { hasText: "That folder already exists and isn't empty" }).waitFor();
  assert.equal(await dialog.locator('.cd-install').count(), 0);
  assert.equal(creates.length, 0);
  assert.equal(await dialog.locator('input[data-field="name"]').inputValue(), 'Taken');
  await page.keyboard.press('Escape');
  await page.locator('dialog.cd-dialog[open]').waitFor({ state: 'detached' });
  assert.ok(!(await listServers(page)).some((s) => s.name === 'Taken'));
  assert.deepEqual(errors, []);
  await context.close();
});

test('a second Bedrock server is offered the next free port; on a phone the folder path reads in lines', T, async () => {
  const { context, page, errors, creates } = await openPage();
  await page.locator('#new-server').waitFor();
  const dialog = await chooseBedrock(page);
  // "Bed Rock" of the first test has 19132, and its IPv6 side 19133.
  const port = dialog.locator('input[data-field="port"]');
  await port.waitFor();
  assert.equal(await port.inputValue(), '19134');
  assert.equal(await dialog.locator('.cd-port-note').textContent(), 'Port 19132 is used by “Bed Rock” on this PC, so 19134 is suggested.');
  await page.route('**/api/create/server', (route) => route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Stopped here."}' }));
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-phase', { hasText: 'Failed: Stopped here.' }).waitFor();
  assert.equal(JSON.parse(creates[0]).port, 19134);
  await dialog.locator('button', { hasText: 'Back to form' }).click();

  await page.setViewportSize({ width: 390, height: 844 });
  await dialog.locator('.cd-path button', { hasText: 'Browse' }).click();
  const where = dialog.locator('.cd-where');
  await page.waitForFunction(() => document.querySelector('.cd-where')?.textContent.length > 0);
  const box = await where.boundingBox();
  const lineHeight = await where.evaluate((el) => parseFloat(getComputedStyle(el).lineHeight) || 18);
  const chars = (await where.textContent()).length;
  // Most of the dialog's width, so a path of this length takes a few lines, not dozens.
  assert.ok(box.width > 250, `path box ${JSON.stringify(box)}`);
  assert.ok(box.height / lineHeight <= Math.ceil(chars / 25) + 1, `path box ${JSON.stringify(box)} for ${chars} characters`);
  await page.screenshot({ path: path.join(ARTIFACTS, 'create-phone-browser.png') });

  // Escape leaves the folder browser only: the form comes back with what was typed.
  await page.keyboard.press('Escape');
  await dialog.locator('.cd-browser').waitFor({ state: 'detached' });
  assert.equal(await page.locator('dialog.cd-dialog[open]').count(), 1);
  assert.equal(await port.inputValue(), '19134');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a modpack search that fails says so in short; the detail goes to the log', T, async () => {
  const { context, page, errors } = await openPage();
  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]').first();
  await dialog.locator('.cd-game[data-slug="minecraft"]').click();
  await dialog.locator('button', { hasText: 'Install a modpack' }).click();
  const picker = page.locator('dialog.cd-packs-dialog[open]');
  const error = picker.locator('.form-error');
  await error.waitFor({ timeout: 30000 });
  assert.equal(await error.textContent(), "Modpacks can't be searched right now. Try again in a moment.");
  const deadline = Date.now() + 10000;
  while (!/modpack search: .*127\.0\.0\.1:9/.test(panel.daemon.state.err) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
  assert.match(panel.daemon.state.err, /kestrova daemon: modpack search: .*127\.0\.0\.1:9/);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a second server of the same name gets a folder of its own', T, async () => {
  const { context, page, errors } = await openPage();
  const paths = [];
  for (let i = 0; i < 2; i++) {
    await page.goto(`${panel.url}/`);
    await page.locator('#new-server').waitFor();
    const dialog = await chooseBedrock(page);
    await page.waitForFunction(() => /minecraft_bedrock-server[^\\/]*$/.test(document.querySelector('input[data-field="path"]')?.value || ''));
    await dialog.locator('input[data-field="name"]').fill('Twin');
    await dialog.locator('.cd-form button[type="submit"]').click();
    await dialog.locator('.cd-phase', { hasText: 'Done! Server created.' }).waitFor({ timeout: 60000 });
    await page.waitForURL(/\/server\/\d+/, { timeout: 15000 });
    const id = Number(/\/server\/(\d+)/.exec(page.url())[1]);
    paths.push((await listServers(page)).find((s) => s.id === id).path);
  }
  assert.notEqual(paths[0], paths[1]);
  for (const p of paths) assert.ok(existsSync(path.join(hostPath(p), BEDROCK_PROGRAM)), p);
  assert.equal((await listServers(page)).filter((s) => s.name === 'Twin').length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('a modpack replaces loader and version, and only the newest search answer shows', T, async () => {
  const { context, page, errors } = await openPage();
  await page.route('**/api/create/modpacks?**', async (route) => {
    const q = new URL(route.request().url()).searchParams.get('q');
    const json = (modpacks) => route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ modpacks, hasMore: false }) });
    if (q === '') {
      // The first search answers last.
      await new Promise((r) => setTimeout(r, 1500));
      return json([{ source: 'modrinth', externalId: 'old', slug: 'old-pack', name: 'Old Pack', author: 'A', downloads: 5 }]);
    }
    return json([
      { source: 'modrinth', externalId: 'sky1', slug: 'sky-pack', name: 'Sky Pack', icon: '', author: 'Ann', downloads: 1234 },
      { source: 'curseforge', externalId: '42', slug: 'cf-pack', name: 'Cf Pack', icon: '', author: 'Bob', downloads: 0 },
    ]);
  });
  let sent = null;
  await page.route('**/api/create/server', (route) => {
    sent = route.request().postData();
    return route.fulfill({ status: 500, contentType: 'application/json', body: '{"error":"Stopped here."}' });
  });
  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]').first();
  await dialog.locator('.cd-game[data-slug="minecraft"]').click();
  // The stand-in version host's releases, newest first; Paper offers cross-play.
  const version = dialog.locator('select[data-field="version"]');
  await page.waitForFunction(() => !document.querySelector('select[data-field="version"]')?.disabled);
  assert.equal(await version.inputValue(), '1.21.4');
  assert.equal(await dialog.locator('.cd-switch', { hasText: 'Cross-play' }).count(), 0);
  await dialog.locator('select[data-field="loader"]').selectOption('paper');
  await dialog.locator('.cd-switch', { hasText: 'Cross-play' }).waitFor();

  await dialog.locator('button', { hasText: 'Install a modpack' }).click();
  const picker = page.locator('dialog.cd-packs-dialog[open]');
  await picker.locator('.cd-search').fill('sky');
  await picker.locator('.cd-pack', { hasText: 'Sky Pack' }).waitFor();
  await page.waitForTimeout(2000);
  const rows = await picker.locator('.cd-pack').allTextContents();
  assert.deepEqual(rows, ['Sky Pack1.2K downloadsModrinth', 'Cf PackBobCurseForge']);
  await picker.locator('.cd-pack', { hasText: 'Sky Pack' }).click();
  await picker.waitFor({ state: 'hidden' });

  await dialog.locator('.cd-modpack strong', { hasText: 'Sky Pack' }).waitFor();
  assert.equal(await dialog.locator('select[data-field="loader"]').count(), 0);
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-phase', { hasText: 'Failed: Stopped here.' }).waitFor();
  const body = JSON.parse(sent);
  assert.deepEqual(Object.keys(body), KEYS);
  assert.deepEqual([body.loader, body.version, body.crossplay], ['vanilla', null, false]);
  assert.deepEqual([body.modpackSource, body.modpackId, body.modpackSlug, body.modpackName], ['modrinth', 'sky1', 'sky-pack', 'Sky Pack']);
  assert.deepEqual(errors, []);
  await context.close();
});

test('an existing FiveM folder is imported through the host folder dialog', T, async () => {
  const { context, page, errors } = await openPage();
  // A host with its own folder dialog and FiveM in its catalogue.
  await page.route('**/api/create/games', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.games.push({ id: 9, slug: 'fivem', name: 'FiveM', defaultPort: 30120, supported: true, available: true, isSteam: false, isMinecraft: false, isFx: true, fxEdition: true, isBot: false, isWeb: false });
    body.nativeFolderPicker = true;
    return route.fulfill({ response: res, json: body });
  });
  const picks = [];
  const answers = [{ path: '/srv/old-fx', cancelled: false }, { path: '/srv/artifacts', cancelled: false }];
  await page.route('**/api/create/pick-folder', (route) => {
    picks.push(route.request().headers()['x-native-folder-picker']);
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(answers.shift() || { path: '', cancelled: true }) });
  });
  const previews = [];
  await page.route('**/api/create/import-preview', (route) => {
    const asked = JSON.parse(route.request().postData());
    previews.push(asked);
    const reply = asked.artifactPath
      ? { ok: true, rootPath: '/srv/old-fx', port: 30125, enhanced: true, profile: 'default', artifactPath: '/srv/artifacts', summary: 'FiveM server in /srv/old-fx' }
      : { ok: false, needsRuntime: true, error: 'FXServer artifacts not found.' };
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify(reply) });
  });
  let sent = null;
  await page.route('**/api/create/server', (route) => {
    sent = JSON.parse(route.request().postData());
    return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Not on this host."}' });
  });

  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]');
  await dialog.locator('.cd-game[data-slug="fivem"]').click();
  await dialog.locator('input[data-field="cfxKey"]').fill('cfxk_secret');
  await dialog.locator('.cd-modpack button', { hasText: 'Import' }).click();
  await dialog.locator('.cd-import', { hasText: 'FiveM server in /srv/old-fx' }).waitFor();
  assert.deepEqual(picks, ['1', '1']);
  assert.deepEqual(previews, [
    { slug: 'fivem', path: '/srv/old-fx', artifactPath: '' },
    { slug: 'fivem', path: '/srv/old-fx', artifactPath: '/srv/artifacts' },
  ]);
  // The imported server's own settings, locked.
  assert.equal(await dialog.locator('.cd-form button[type="submit"]').textContent(), 'Import server');
  assert.equal(await dialog.locator('input[data-field="path"]').inputValue(), '/srv/old-fx');
  const enhanced = dialog.locator('.cd-switch', { hasText: 'Enhanced' }).locator('input');
  assert.ok(await enhanced.isChecked());
  assert.ok(await enhanced.isDisabled());
  assert.ok(await dialog.locator('.cd-path button', { hasText: 'Browse' }).isDisabled());

  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-phase', { hasText: 'Failed: Not on this host.' }).waitFor();
  assert.deepEqual(Object.keys(sent), KEYS);
  assert.deepEqual(
    [sent.port, sent.path, sent.pathExplicit, sent.importExisting, sent.artifactPath, sent.enhanced, sent.txAdmin, sent.cfxKey],
    [30125, '/srv/old-fx', true, true, '/srv/artifacts', true, true, ''],
  );

  // A host dialog that is already open elsewhere: its refusal shows in the form.
  await dialog.locator('button', { hasText: 'Back to form' }).click();
  await dialog.locator('.cd-actions button', { hasText: 'Games' }).click();
  await page.unroute('**/api/create/pick-folder');
  await page.route('**/api/create/pick-folder', (route) => route.fulfill({ status: 409, contentType: 'application/json', body: '{"error":"A folder picker is already open."}' }));
  await dialog.locator('.cd-game[data-slug="fivem"]').click();
  await dialog.locator('.cd-modpack button', { hasText: 'Import' }).click();
  await dialog.locator('.form-error', { hasText: 'A folder picker is already open.' }).waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});

test('a Discord bot: the linked account first, the token names the bot, the install cannot be closed', T, async () => {
  const { context, page, errors } = await openPage();
  let connected = false;
  await page.route('**/api/create/games', async (route) => {
    const res = await route.fetch();
    const body = await res.json();
    body.games.push({ id: 8, slug: 'discordbot', name: 'Discord Bot', defaultPort: 0, supported: true, available: true, isBot: true, isFx: false, isWeb: false, fxEdition: false, isMinecraft: false });
    body.discordConnected = connected;
    return route.fulfill({ response: res, json: body });
  });
  const tokens = [];
  await page.route('**/api/create/discord-bot', (route) => {
    const { token } = JSON.parse(route.request().postData());
    tokens.push(token);
    if (token.startsWith('bad')) return route.fulfill({ status: 400, contentType: 'application/json', body: '{"error":"Discord rejected this token."}' });
    return route.fulfill({ status: 200, contentType: 'application/json', body: JSON.stringify({ id: '1', name: 'Helper Bot', tag: 'Helper Bot#0001', avatar: '' }) });
  });
  let sent = null;
  await page.route('**/api/create/server', async (route) => {
    sent = JSON.parse(route.request().postData());
    // Long enough for the elapsed time to show.
    await new Promise((r) => setTimeout(r, 6500));
    return route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: '{"type":"progress","pct":40,"msg":"Writing the bot"}\n{"type":"done","ok":false,"error":"Bots are not made here."}\n' });
  });

  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]').first();
  await dialog.locator('.cd-game[data-slug="discordbot"]').click();
  await dialog.locator('.cd-warning', { hasText: 'Connect your Discord account first' }).waitFor();
  assert.equal(await dialog.locator('input[data-field="path"]').count(), 0);
  assert.equal(await dialog.locator('input[data-field="port"]').count(), 0);
  await dialog.locator('.cd-form button[type="submit"]').click();
  const ask = page.locator('dialog.cd-small[open]');
  await ask.locator('h2', { hasText: 'Connect Discord first' }).waitFor();
  await ask.locator('button', { hasText: 'Cancel' }).click();
  assert.equal(tokens.length, 0);

  // Linked meanwhile: the dialog opened again knows it.
  connected = true;
  await dialog.locator('.cd-head button[aria-label="Close"]').click();
  await page.locator('dialog.cd-dialog[open]').waitFor({ state: 'detached' });
  await page.locator('#new-server').click();
  await dialog.locator('.cd-game[data-slug="discordbot"]').click();
  await dialog.locator('input[data-field="name"]').waitFor();
  assert.equal(await dialog.locator('.cd-warning').count(), 0);
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.form-error', { hasText: 'Enter your bot token.' }).waitFor();

  // Short tokens are not sent; a full one names its bot once typing stops.
  const token = dialog.locator('input[data-field="botToken"]');
  await token.pressSequentially('bad-short', { delay: 5 });
  await page.waitForTimeout(800);
  assert.equal(tokens.length, 0);
  await token.fill('bad-token-that-is-long-enough');
  await dialog.locator('.cd-bot-error', { hasText: 'Discord rejected this token.' }).waitFor();
  await token.fill('MTIz.good-token-that-is-long-enough');
  await dialog.locator('.cd-bot-name', { hasText: 'Helper Bot' }).waitFor();
  assert.equal(await dialog.locator('input[data-field="name"]').inputValue(), 'Helper Bot');
  await dialog.locator('input[data-field="name"]').fill('');

  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-install').waitFor();
  assert.equal(await dialog.locator('.cd-elapsed').textContent(), '');
  // Nothing closes the dialog while it installs.
  await page.keyboard.press('Escape');
  await page.mouse.click(5, 5);
  await page.keyboard.press('Escape');
  assert.ok(await dialog.locator('.cd-install').isVisible());
  await page.waitForFunction(() => /^0:0[5-9]$/.test(document.querySelector('.cd-elapsed')?.textContent || ''), null, { timeout: 10000 });
  await dialog.locator('.cd-phase', { hasText: 'Failed: Bots are not made here.' }).waitFor({ timeout: 15000 });
  assert.equal(await dialog.locator('.cd-bar').getAttribute('aria-valuenow'), '40');
  assert.deepEqual(
    [sent.slug, sent.name, sent.port, sent.path, sent.pathExplicit, sent.botToken],
    ['discordbot', 'Helper Bot', 0, '', false, 'MTIz.good-token-that-is-long-enough'],
  );
  assert.equal(tokens.at(-1), 'MTIz.good-token-that-is-long-enough', 'the token is checked once more on submit');
  assert.deepEqual(errors, []);
  await context.close();
});

test('only the owner sees the New server button; without servers it stands in the empty list', T, async () => {
  const friend = await openPage(FRIEND);
  await friend.page.locator('a.server-card', { hasText: 'Demo World' }).waitFor();
  assert.equal(await friend.page.locator('#new-server').count(), 0);
  await friend.context.close();

  const { context, page, errors } = await openPage();
  await page.route('**/api/servers', (route) => route.fulfill({ status: 200, contentType: 'application/json', body: '{"servers":[]}' }));
  await page.reload();
  await page.locator('.empty-state', { hasText: 'No servers found on your account.' }).locator('#new-server-empty').click();
  await page.locator('dialog.cd-dialog[open] .cd-game').first().waitFor();
  assert.deepEqual(errors, []);
  await context.close();
});
