// A Paper server's plugins in the browser against the real panel of a kestrova daemon, the local
// stand-in cloud (which keeps the installed-plugin records as the account service does) and a
// stand-in Modrinth on 127.0.0.1 whose releases the test publishes.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

// Modrinth's search, project versions and file downloads, with the project's releases set by
// the test (newest first) and every request counted.
function startModrinth() {
  const state = { base: '', releases: { cp1: ['1.0'], fp1: ['1.0'] }, requests: [] };
  const projects = {
    cp1: { slug: 'coolplug', title: 'Cool Plug', description: 'Makes things cool.', file: (n) => `coolplug-${n}.jar` },
    fp1: { slug: 'fastplug', title: 'Fast Plug', description: 'Makes things fast.', file: (n) => `fastplug-${n}.jar` },
    bp1: { slug: 'brokenplug', title: 'Broken Plug', description: 'Its file is gone.', file: () => 'missing.jar' },
  };
  const bytes = (name) => Buffer.from(`jar ${name}`);
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://x');
    state.requests.push(url.pathname + url.search);
    const json = (body, status = 200) => {
      res.writeHead(status, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (url.pathname === '/v2/search') {
      return json({
        hits: Object.entries(projects).map(([id, p]) => ({ project_id: id, slug: p.slug, title: p.title, description: p.description, author: 'alice', downloads: 42, project_type: 'plugin' })),
        total_hits: Object.keys(projects).length,
      });
    }
    const m = /^\/v2\/project\/([^/]+)\/version$/.exec(url.pathname);
    if (m && projects[m[1]]) {
      const loaders = JSON.parse(url.searchParams.get('loaders') || '[]');
      if (!loaders.includes('paper')) return json([]);
      const p = projects[m[1]];
      const list = state.releases[m[1]] || ['1.0'];
      return json(list.map((n) => {
        const name = p.file(n);
        const sha512 = createHash('sha512').update(bytes(name)).digest('hex');
        return { version_number: n, version_type: 'release', files: [{ url: `${state.base}/files/${name}`, filename: name, primary: true, hashes: { sha512 } }] };
      }));
    }
    const f = /^\/files\/((?:cool|fast)plug-[0-9.]+\.jar)$/.exec(url.pathname);
    if (f) {
      res.writeHead(200, { 'Content-Type': 'application/java-archive' });
      return res.end(bytes(f[1]));
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      state.base = `http://127.0.0.1:${server.address().port}`;
      resolve({ state, close: () => new Promise((r) => server.close(r)) });
    });
  });
}

let panel;
let modrinth;
before(async () => {
  modrinth = await startModrinth();
  panel = await startPanel({
    game: 'minecraft',
    serverType: 'paper',
    gameVersion: '1.20.4',
    env: { KESTROVA_MODRINTH_API_URL: modrinth.state.base, KV_TEST_CATALOGUE_HTTP: '1' },
  });
});
after(async () => {
  await panel?.close();
  await modrinth?.close();
});

const T = { timeout: 180000 };

test('the owner searches, installs, updates and uninstalls a plugin', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/plugins`);
  await page.locator('.plg-empty', { hasText: 'No plugins or mods installed yet' }).waitFor();

  await page.locator('.plg-tabs .tab', { hasText: 'Browse' }).click();
  await page.locator('.plg-query').fill('plug');
  await page.locator('.plg-search button[type="submit"]').click();
  const cool = page.locator('.plg-results .plg-row', { hasText: 'Cool Plug' });
  await cool.waitFor();
  assert.match(await cool.textContent(), /by alice/);

  // The details show the catalogue's text as text.
  await cool.locator('.plg-details').click();
  const dialog = page.locator('dialog.modal');
  await dialog.locator('.plg-detail-body', { hasText: 'Makes things cool.' }).waitFor();
  await dialog.locator('button[aria-label="Close"]').click();
  await dialog.waitFor({ state: 'detached' });

  // A failed install says why in its own row.
  const broken = page.locator('.plg-results .plg-row', { hasText: 'Broken Plug' });
  await broken.locator('.plg-install').click();
  await broken.locator('.form-error', { hasText: 'download returned 404' }).waitFor();

  await cool.locator('.plg-install').click();
  await cool.locator('.plg-install', { hasText: 'Installed' }).waitFor();
  const plugins = path.join(panel.serverFolder, 'plugins');
  assert.equal(readFileSync(path.join(plugins, 'coolplug-1.0.jar'), 'utf8'), 'jar coolplug-1.0.jar');
  await page.screenshot({ path: path.join(ARTIFACTS, 'plugins-browse.png') });

  // The catalogue publishes a newer release; the installed list shows it.
  modrinth.state.releases.cp1 = ['1.1', '1.0'];
  await page.locator('.plg-tabs .tab', { hasText: 'Installed' }).click();
  const row = page.locator('.plg-list .plg-row', { hasText: 'Cool Plug' });
  await row.locator('.plg-state-update', { hasText: 'Update available: 1.1' }).waitFor();
  assert.match(await page.locator('.plg-summary').textContent(), /1 update available/);
  assert.equal(await page.locator('.plg-update-all').count(), 1);
  assert.match(await page.locator('.plg-notice').textContent(), /CurseForge/);
  await page.screenshot({ path: path.join(ARTIFACTS, 'plugins-update.png') });

  await row.locator('.plg-update').click();
  await page.locator('.plg-list .plg-row', { hasText: 'Cool Plug' }).locator('.plg-state-current', { hasText: 'Up to date' }).waitFor();
  assert.ok(existsSync(path.join(plugins, 'coolplug-1.1.jar')));
  assert.ok(!existsSync(path.join(plugins, 'coolplug-1.0.jar')));
  assert.match(await page.locator('.plg-list .plg-row', { hasText: 'Cool Plug' }).textContent(), /Version 1\.1/);

  // A second plugin, then newer releases of both: "Update all" applies one after the other,
  // each applied update ending the report the next one is found in.
  await page.locator('.plg-tabs .tab', { hasText: 'Browse' }).click();
  const fast = page.locator('.plg-results .plg-row', { hasText: 'Fast Plug' });
  await fast.locator('.plg-install').click();
  await fast.locator('.plg-install', { hasText: 'Installed' }).waitFor();
  modrinth.state.releases.cp1 = ['1.2', '1.1', '1.0'];
  modrinth.state.releases.fp1 = ['1.1', '1.0'];
  await page.locator('.plg-tabs .tab', { hasText: 'Installed' }).click();
  await page.locator('.plg-summary', { hasText: '2 updates available' }).waitFor();
  await page.locator('.plg-update-all').click();
  await page.locator('.plg-summary', { hasText: 'Everything is up to date' }).waitFor();
  assert.equal(await page.locator('.plg-list .form-error').count(), 0);
  assert.deepEqual(readdirSync(plugins).sort(), ['coolplug-1.2.jar', 'fastplug-1.1.jar']);
  assert.equal(readFileSync(path.join(plugins, 'fastplug-1.1.jar'), 'utf8'), 'jar fastplug-1.1.jar');

  for (const name of ['Cool Plug', 'Fast Plug']) {
    await page.locator('.plg-list .plg-row', { hasText: name }).locator('.plg-uninstall').click();
    const confirm = page.locator('dialog.modal');
    await confirm.locator('button[type="submit"]', { hasText: 'Uninstall' }).click();
    await confirm.waitFor({ state: 'detached' });
  }
  await page.locator('.plg-empty', { hasText: 'No plugins or mods installed yet' }).waitFor();
  assert.deepEqual(readdirSync(plugins), []);

  // A forum post's HTML keeps only harmless elements and https links.
  const cleaned = await page.evaluate(async () => {
    const m = await import('/js/plugins-logic.js');
    const box = document.createElement('div');
    box.append(m.sanitizedFragment(document, '<p onclick="x()">Hi <b>there</b><script>alert(1)</script><img src=x onerror=alert(1)><a href="javascript:alert(1)">bad</a><a href="https://ok.test/">ok</a><iframe src="https://e.test"></iframe></p>'));
    return box.innerHTML;
  });
  assert.equal(cleaned, '<p>Hi <b>there</b><a>bad</a><a href="https://ok.test/" target="_blank" rel="noopener noreferrer">ok</a></p>');
  assert.deepEqual(errors, []);
  await context.close();
});

test('a shared user without the plugins permission has no section and no route', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await signIn(page, panel.url, FRIEND);
  await page.goto(`${panel.url}/server/${panel.serverId}/plugins`);
  // The section is not offered: the console opens in its place.
  await page.locator('.nav-link', { hasText: 'Console' }).first().waitFor();
  assert.equal(await page.locator('.nav-link', { hasText: 'Plugins' }).count(), 0);
  assert.equal(await page.locator('.plg-page').count(), 0);
  const before = modrinth.state.requests.length;
  const statuses = await page.evaluate(async (id) => {
    const calls = [
      ['GET', ''], ['GET', '/mods'], ['GET', '/updates'], ['POST', '/notify'], ['POST', '/apply-update'],
      ['GET', '/search?q=plug'], ['GET', '/excerpt?key=x'], ['GET', '/details?key=x'], ['POST', '/install'], ['POST', '/1/uninstall'],
    ];
    const out = [];
    for (const [method, p] of calls) {
      const init = { method, headers: { 'Content-Type': 'application/json' } };
      if (method === 'POST') init.body = '{"key":"x","enabled":true}';
      const r = await fetch(`/api/server/${id}/plugins${p}`, init);
      out.push([p, r.status, (await r.json()).error]);
    }
    return out;
  }, panel.serverId);
  for (const [p, status, error] of statuses) {
    assert.equal(status, 403, p);
    assert.equal(error, 'No plugin permission.', p);
  }
  assert.equal(modrinth.state.requests.length, before);
  await context.close();
});
