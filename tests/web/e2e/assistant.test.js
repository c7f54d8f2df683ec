// The assistant drawer in Chromium against a kestrova daemon and the stand-in cloud, whose
// scripted model reads server.properties, proposes a change and applies it once the owner
// approves the diff; the chat is saved and loads again, and a roll-back restores the file. The
// user the server is shared with has no assistant.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, FRIEND, OWNER, signIn, startPanel } from './harness.js';

let panel;
before(async () => {
  panel = await startPanel();
});
after(async () => {
  await panel?.close();
});

const T = { timeout: 180000 };
const ORIGINAL = 'motd=Old World\nmax-players=10\n';

async function openServer(who) {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, who);
  await page.goto(`${panel.url}/server/${panel.serverId}`);
  await page.locator('.ws-head h1').waitFor();
  return { context, page, errors };
}

test('the owner approves a patch, reloads the chat and rolls the change back', T, async () => {
  const file = path.join(panel.serverFolder, 'server.properties');
  writeFileSync(file, ORIGINAL);
  const { context, page, errors } = await openServer(OWNER);
  try {
    await page.locator('#ai-open').click();
    await page.locator('#ai-drawer').waitFor({ state: 'visible' });
    await page.locator('#ai-input').fill('Please set max-players to 20');
    await page.locator('#ai-send').click();

    const card = page.locator('.ai-approval').first();
    await card.waitFor();
    assert.match(await card.locator('strong').textContent(), /Apply patch to server\.properties\?/);
    assert.equal(await card.locator('.ai-del').textContent(), '- max-players=10\n');
    assert.equal(await card.locator('.ai-add').textContent(), '+ max-players=20\n');
    // Nothing changes before the answer.
    assert.equal(readFileSync(file, 'utf8'), ORIGINAL);
    await card.locator('.ai-approve').click();
    await page.locator('#ai-log .ai-text', { hasText: 'Changed server.properties.' }).waitFor();
    assert.equal(readFileSync(file, 'utf8'), 'motd=Old World\nmax-players=20\n');
    await page.locator('#ai-log .ai-tool-done', { hasText: 'apply_file_patch' }).waitFor();
    await page.locator('#ai-quota', { hasText: '1,500 of 100,000 tokens this week' }).waitFor();
    await page.screenshot({ path: path.join(ARTIFACTS, 'assistant-applied.png') });

    // The chat was saved: a new chat empties the drawer, and the saved one comes back.
    const saved = page.locator('#ai-chats option', { hasText: 'Please set max-players to 20' });
    await saved.waitFor({ state: 'attached' });
    await page.locator('#ai-new').click();
    await page.locator('#ai-log .ai-msg').first().waitFor({ state: 'detached' });
    await page.locator('#ai-chats').selectOption({ label: 'Please set max-players to 20' });
    await page.locator('#ai-log .ai-user', { hasText: 'Please set max-players to 20' }).waitFor();
    await page.locator('#ai-log .ai-text', { hasText: 'Changed server.properties.' }).waitFor();

    // The loaded conversation continues: the recovery id it holds rolls the change back.
    await page.locator('#ai-input').fill('Now roll back that change');
    await page.locator('#ai-send').click();
    const rollback = page.locator('.ai-approval', { hasText: 'Roll back patch to server.properties?' });
    await rollback.waitFor();
    await rollback.locator('.ai-approve').click();
    await page.locator('#ai-log .ai-text', { hasText: 'Rolled back server.properties.' }).waitFor();
    assert.equal(readFileSync(file, 'utf8'), ORIGINAL);
    await page.locator('#ai-close').click();
    await page.locator('#ai-drawer').waitFor({ state: 'hidden' });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('an approval card is disabled once its tool line reports that the gate ended', T, async () => {
  const { context, page, errors } = await openServer(OWNER);
  try {
    // The daemon's stream, as it reads when the approval ended without an answer of this page
    // (the turn ran out, or the card's stream was lost and the approval rejected).
    const events = [
      { type: 'approval', id: 'a1', tool: 'send_command', title: 'Run command: say hi?' },
      { type: 'tool', name: 'send_command', summary: 'Rejected by user', status: 'rejected' },
      { type: 'approval', id: 'a2', tool: 'apply_file_patch', title: 'Apply patch to start.sh?', path: 'start.sh', before: 'a', after: 'b' },
      { type: 'text', text: 'Waiting for you.' },
    ];
    let finish;
    const held = new Promise((resolve) => { finish = resolve; });
    await page.route('**/ai/chat', async (route) => {
      await held;
      await route.fulfill({ status: 200, contentType: 'application/x-ndjson', body: events.map((e) => `${JSON.stringify(e)}\n`).join('') });
    });
    await page.locator('#ai-open').click();
    await page.locator('#ai-input').fill('say hi and patch start.sh');
    await page.locator('#ai-send').click();
    finish();
    await page.locator('#ai-log .ai-text', { hasText: 'Waiting for you.' }).waitFor();
    const first = page.locator('.ai-approval', { hasText: 'Run command: say hi?' });
    assert.equal(await first.locator('.ai-approve').isDisabled(), true);
    assert.equal(await first.locator('.ai-reject').isDisabled(), true);
    assert.equal(await first.locator('.ai-answer').textContent(), 'No longer waiting for an answer.');
    // The stream ended too: no card of it can be answered any more.
    const second = page.locator('.ai-approval', { hasText: 'Apply patch to start.sh?' });
    assert.equal(await second.locator('.ai-approve').isDisabled(), true);
    await page.screenshot({ path: path.join(ARTIFACTS, 'assistant-gate-ended.png') });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a file with unsaved edits in the file editor is not patched', T, async () => {
  const file = path.join(panel.serverFolder, 'server.properties');
  writeFileSync(file, ORIGINAL);
  const { context, page, errors } = await openServer(OWNER);
  try {
    await page.goto(`${panel.url}/server/${panel.serverId}/files`);
    const row = page.locator('.fm-item').filter({ has: page.locator('.fm-name').getByText('server.properties', { exact: true }) });
    await row.dblclick();
    const area = page.locator('.fe-text');
    await area.waitFor();
    await page.waitForFunction(() => document.querySelector('.fe-text')?.value.includes('max-players'));
    await area.fill('motd=Typed in the editor\nmax-players=10\n');
    await page.locator('#ai-open').click();
    await page.locator('#ai-input').fill('set max-players to 30');
    await page.locator('#ai-send').click();
    // The editor told the assistant that the file holds unsaved edits: no patch is prepared.
    await page.locator('#ai-log .ai-tool-error', { hasText: 'propose_file_patch: Save or discard your unsaved changes before AI edits this file.' }).waitFor();
    await page.locator('#ai-log .ai-text', { hasText: 'The patch could not be prepared.' }).waitFor();
    assert.equal(await page.locator('.ai-approval').count(), 0);
    assert.equal(readFileSync(file, 'utf8'), ORIGINAL);
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('a user the server is shared with has no assistant and is refused by its routes', T, async () => {
  const { context, page, errors } = await openServer(FRIEND);
  try {
    assert.equal(await page.locator('#ai-open').count(), 0);
    const replies = await page.evaluate(async (id) => {
      const post = (p, body) => fetch(`/api/server/${id}/ai/${p}`, { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
      const chat = await post('chat', { message: 'set max-players to 99' });
      const chats = await fetch(`/api/server/${id}/ai/chats`);
      const quota = await fetch(`/api/server/${id}/ai/quota`);
      return { chat: [chat.status, await chat.json()], chats: chats.status, quota: await quota.json() };
    }, panel.serverId);
    assert.deepEqual(replies.chat, [403, { error: 'The AI Assistant is available to the server owner only.' }]);
    assert.equal(replies.chats, 403);
    assert.deepEqual(replies.quota, { owner: false });
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});

test('"Show AI Assistant" decides whether the drawer and its button are there', T, async () => {
  const { context, page, errors } = await openServer(OWNER);
  try {
    await page.locator('#ai-open').waitFor();
    assert.equal(await page.locator('#ai-drawer').count(), 1);
    // Switched off in the settings: both go at once.
    await page.locator('.settings-btn').click();
    await page.locator('.gs-nav [role=tab]', { hasText: 'General' }).click();
    const toggle = page.getByRole('switch', { name: 'Show AI Assistant' });
    await toggle.uncheck();
    await page.locator('.gs-status', { hasText: 'Saved.' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#ai-open').waitFor({ state: 'detached' });
    assert.equal(await page.locator('#ai-drawer').count(), 0);
    // It stays off after a reload, once the setting is read.
    const read = page.waitForResponse((r) => new URL(r.url()).pathname === '/api/general-settings');
    await page.reload();
    await page.locator('.ws-head h1').waitFor();
    await read;
    await page.waitForTimeout(300);
    assert.equal(await page.locator('#ai-open, #ai-drawer').count(), 0);
    // On again, it comes back.
    await page.locator('.settings-btn').click();
    await page.locator('.gs-nav [role=tab]', { hasText: 'General' }).click();
    await page.getByRole('switch', { name: 'Show AI Assistant' }).check();
    await page.locator('.gs-status', { hasText: 'Saved.' }).waitFor();
    await page.keyboard.press('Escape');
    await page.locator('#ai-open').click();
    await page.locator('#ai-drawer').waitFor();
    assert.deepEqual(errors, []);
  } finally {
    await context.close();
  }
});
