// A Bedrock server's Port Forward card in the real panel: turning its tunnel off gives back the
// server-udp-ports line the single-port mode had commented out, and the card says that Bedrock
// needs a restart to use it.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 120000 };
const RESTART = 'Managed NetherNet settings were restored on disk. Restart Bedrock to use them.';
const ORIGINAL = 'server-name=Demo\r\ntransport=nethernet\r\nserver-udp-ports=19132\r\n';
const COMMENTED =
  'server-name=Demo\r\ntransport=nethernet\r\n# kestrova: dynamic NetherNet UDP | ' +
  Buffer.from('server-udp-ports=19132\r\n').toString('base64') +
  '\r\n';

let panel;
before(async () => {
  panel = await startPanel({ tunnel: true, game: 'minecraft_bedrock' });
});
after(async () => {
  await panel?.close();
});

test('turning a Bedrock tunnel off restores the file and the card asks for a restart', T, async () => {
  const properties = path.join(panel.serverFolder, 'server.properties');
  writeFileSync(properties, COMMENTED);
  const context = await panel.browser.newContext();
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(String(e)));
  try {
    await signIn(page, panel.url, OWNER);
    await page.goto(`${panel.url}/server/${panel.serverId}/settings/integrations`);
    await page.locator('.tunnel-state[data-state="off"]').waitFor();
    assert.equal(await page.locator('.tunnel-notice').isHidden(), true);

    const status = await page.evaluate(async (id) => {
      const r = await fetch(`/api/server/${id}/farwire`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ enabled: false }) });
      return r.status;
    }, panel.serverId);
    assert.equal(status, 200);

    // The restore runs in the background; the card shows its notice once the panel has it.
    let notice = '';
    for (let i = 0; i < 40 && notice !== RESTART; i++) {
      await page.reload();
      await page.locator('.tunnel-state[data-state="off"]').waitFor();
      const n = page.locator('.tunnel-notice');
      notice = (await n.isVisible()) ? (await n.textContent()).trim() : '';
      if (notice !== RESTART) await new Promise((r) => setTimeout(r, 500));
    }
    assert.equal(notice, RESTART);
    assert.equal(readFileSync(properties, 'utf8'), ORIGINAL);
    assert.deepEqual(errors, []);
  } catch (e) {
    await page.screenshot({ path: path.join(ARTIFACTS, 'bedrock-notice.png') }).catch(() => {});
    throw e;
  } finally {
    await context.close();
  }
});
