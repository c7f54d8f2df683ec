// A Minecraft server's settings page in the real panel: the settings load, the start command is
// refused while the server runs and saved once it stopped, an edit moves the port in
// server.properties, and a reinstall from a local stand-in of the version host shows its
// progress in the console.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { existsSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, OWNER, START_SCRIPT, signIn, startPanel } from './harness.js';

const T = { timeout: 120000 };

// The version host: a manifest, one version record and its server jar.
function startVersionHost() {
  const server = http.createServer((req, res) => {
    const base = `http://127.0.0.1:${server.address().port}`;
    const json = (body) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      res.end(JSON.stringify(body));
    };
    if (req.url === '/mc/game/version_manifest_v2.json') {
      return json({
        latest: { release: '1.21.4', snapshot: '1.21.4' },
        versions: [
          { id: '1.21.4', type: 'release', url: `${base}/v1/packages/1.21.4.json`, time: '2024-12-03T10:12:57+00:00' },
          { id: '1.20.1', type: 'release', url: `${base}/v1/packages/1.20.1.json`, time: '2023-06-12T10:12:57+00:00' },
        ],
      });
    }
    const record = /^\/v1\/packages\/([\w.]+)\.json$/.exec(req.url);
    if (record) {
      return json({ id: record[1], downloads: { server: { url: `${base}/jars/${record[1]}/server.jar`, size: 4096 } } });
    }
    if (/^\/jars\/[\w.]+\/server\.jar$/.test(req.url)) {
      res.writeHead(200, { 'Content-Type': 'application/java-archive', 'Content-Length': 4096 });
      return res.end(Buffer.alloc(4096, 7));
    }
    res.writeHead(404);
    res.end();
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(server)));
}

let panel;
let versionHost;
before(async () => {
  versionHost = await startVersionHost();
  panel = await startPanel({
    game: 'minecraft',
    env: { KESTROVA_MOJANG_META_URL: `http://127.0.0.1:${versionHost.address().port}` },
  });
});
after(async () => {
  await panel?.close();
  await new Promise((resolve) => versionHost?.close(resolve));
});

async function openSettings() {
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  page.on('dialog', (d) => d.accept());
  await signIn(page, panel.url, OWNER);
  await page.goto(`${panel.url}/server/${panel.serverId}/settings/server`);
  await page.locator('#settings-args').waitFor();
  return { context, page, errors };
}

async function power(page, action) {
  const status = await page.evaluate(async ({ id, action }) => {
    const r = await fetch(`/api/server/${id}/power`, {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ action }),
    });
    return r.status;
  }, { id: panel.serverId, action });
  assert.equal(status, 200);
}

async function running(page) {
  return page.evaluate(async (id) => (await (await fetch(`/api/server/${id}/settings`)).json()).running, panel.serverId);
}

async function until(check, ms = 20000) {
  const deadline = Date.now() + ms;
  while (!(await check())) {
    if (Date.now() > deadline) throw new Error('condition not reached');
    await new Promise((r) => setTimeout(r, 100));
  }
}

test('start arguments are refused while the server runs and saved once it stopped', T, async () => {
  const { context, page, errors } = await openSettings();
  const script = path.join(panel.serverFolder, START_SCRIPT);
  try {
    const command = await page.locator('#settings-args').inputValue();
    assert.match(command, /--banner/);
    assert.equal(await page.locator('#settings-port').inputValue(), '7777');
    assert.equal(await page.locator('.nav-link.active').textContent(), 'Settings');

    await power(page, 'start');
    await until(() => running(page));
    const before = readFileSync(script, 'utf8');
    await page.locator('#settings-args').fill(command.replace('--banner', '--banner "Changed." --x'));
    await page.locator('#settings-args-save').click();
    await page.locator('#settings-args-error', { hasText: 'Stop the server before editing start arguments.' }).waitFor();
    assert.equal(readFileSync(script, 'utf8'), before);

    await power(page, 'kill');
    await until(async () => !(await running(page)));
    const changed = command.replace(/--banner "[^"]*"/, '--banner "Changed banner"');
    await page.locator('#settings-args').fill(changed);
    await page.locator('#settings-args-save').click();
    await page.locator('.toast', { hasText: 'Start arguments saved.' }).waitFor();
    assert.ok(readFileSync(script, 'utf8').includes('--banner "Changed banner"'));
    assert.ok(await page.locator('#settings-args-error').isHidden());
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'settings-args.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});

test('an edit moves the port in server.properties and renames the server', T, async () => {
  const file = path.join(panel.serverFolder, 'server.properties');
  writeFileSync(file, 'motd=Demo\nserver-port=7777\nquery.port=7777\n');
  const { context, page, errors } = await openSettings();
  try {
    await page.locator('#settings-name').fill('Renamed World');
    await page.locator('#settings-port').fill('25570');
    await page.locator('#settings-edit-save').click();
    await page.locator('.toast', { hasText: 'Server saved.' }).waitFor();
    assert.equal(readFileSync(file, 'utf8'), 'motd=Demo\nserver-port=25570\nquery.port=25570\n');
    // The header and the tab title take the new name at once, and the notice has its colours.
    assert.equal(await page.locator('.ws-head .title-line h1').textContent(), 'Renamed World');
    assert.equal(await page.title(), 'Renamed World · Kestrova');
    const notice = page.locator('.toast-success', { hasText: 'Server saved.' });
    const colours = await notice.evaluate((el) => ({ border: getComputedStyle(el).borderTopColor, icon: getComputedStyle(el.querySelector('.icon')).color, ok: getComputedStyle(document.documentElement).getPropertyValue('--ok').trim() }));
    assert.notEqual(colours.border, await page.locator('.ws-head').evaluate((el) => getComputedStyle(el).borderTopColor));
    assert.equal(colours.icon, await page.evaluate((ok) => {
      const probe = document.createElement('i');
      probe.style.color = ok;
      document.body.append(probe);
      const c = getComputedStyle(probe).color;
      probe.remove();
      return c;
    }, colours.ok));
    await page.reload();
    await page.locator('#settings-args').waitFor();
    assert.equal(await page.locator('#settings-port').inputValue(), '25570');
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'settings-edit.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});

test('a reinstall of a picked version shows its progress in the console', T, async () => {
  const { context, page, errors } = await openSettings();
  try {
    const version = page.locator('#settings-version');
    await version.waitFor();
    await version.selectOption('1.21.4');
    await page.locator('#settings-reinstall').click();
    await page.waitForURL(`**/server/${panel.serverId}/console`);
    const line = (text) => page.locator('.console-out .line', { hasText: text });
    await line('[kestrova] Reinstalling server. Please wait...').waitFor({ timeout: 30000 });
    await line('[kestrova] Reinstall complete.').waitFor({ timeout: 60000 });
    assert.ok(existsSync(path.join(panel.serverFolder, 'server.jar')));
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'settings-reinstall.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
