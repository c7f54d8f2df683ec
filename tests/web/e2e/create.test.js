// The owner's create-server dialog against the real panel: a Minecraft Bedrock server from the
// stand-in cloud's release installs with its progress streamed to the end, shows in the list and
// starts; the form's own checks and the panel's refusals are shown; a second server of the same
// name gets a folder of its own.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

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
  assert.ok(existsSync(path.join(folder, 'bedrock_server')));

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

  // An explicit folder that already holds files is refused by the panel; the bar stays put
  // and the form comes back as it was.
  const where = (await dialog.locator('.cd-where').textContent()).trim();
  const taken = path.join(where, 'myserver');
  mkdirSync(taken, { recursive: true });
  writeFileSync(path.join(taken, 'world.dat'), 'mine');
  await dialog.locator('.cd-browser .btn-primary').click();
  assert.equal(await dialog.locator('input[data-field="path"]').inputValue(), taken);
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-phase.cd-failed').waitFor({ timeout: 30000 });
  assert.match(await dialog.locator('.cd-phase').textContent(), /^Failed: That folder already exists and isn't empty/);
  assert.equal(await dialog.locator('.cd-bar').getAttribute('aria-valuenow'), '0');
  assert.equal(JSON.parse(creates[0]).pathExplicit, true);
  await dialog.locator('button', { hasText: 'Back to form' }).click();
  assert.equal(await dialog.locator('input[data-field="name"]').inputValue(), 'Taken');
  assert.equal(await dialog.locator('input[data-field="path"]').inputValue(), taken);
  // Closing works again once the install has ended.
  await page.keyboard.press('Escape');
  await page.locator('dialog.cd-dialog[open]').waitFor({ state: 'detached' });
  assert.ok(!(await listServers(page)).some((s) => s.name === 'Taken'));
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
  for (const p of paths) assert.ok(existsSync(path.join(p, 'bedrock_server')), p);
  assert.equal((await listServers(page)).filter((s) => s.name === 'Twin').length, 2);
  assert.deepEqual(errors, []);
  await context.close();
});

test('only the owner sees the New server button', T, async () => {
  const { context, page } = await openPage(FRIEND);
  await page.locator('a.server-card', { hasText: 'Demo World' }).waitFor();
  assert.equal(await page.locator('#new-server').count(), 0);
  await context.close();
});
