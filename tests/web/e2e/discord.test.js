// A Discord bot server from the browser against the real panel of a kestrova daemon, the
// stand-in cloud and its stand-in Discord: the owner creates the bot from the create dialog (a
// real `npm install` of discord.js, from the npm cache under the build folder once it holds
// it), then sets it up in the Discord sections: the guild's channels and roles load, a welcome
// message is saved into the bot's configuration, and messages and a role menu are posted
// through the bot, as the stand-in Discord records.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, BUILD_DIR, OWNER, signIn, startPanel } from './harness.js';

const T = { timeout: 600000 };
const MANIFEST = `{
  "name": "kestrova-discord-bot",
  "version": "1.0.0",
  "private": true,
  "main": "bot.js",
  "scripts": {
    "start": "node bot.js"
  },
  "dependencies": {
    "discord.js": "^14.22.0"
  }
}
`;

let panel;
before(async () => {
  // The bot's packages come from this cache once a run has filled it (./dev test shares it).
  const cache = process.env.npm_config_cache || path.join(BUILD_DIR, 'npm-cache');
  panel = await startPanel({ discord: true, env: { npm_config_cache: cache, npm_config_prefer_offline: 'true', npm_config_update_notifier: 'false' } });
});
after(async () => {
  await panel?.close();
});

// What the stand-in Discord holds for a channel, asked as the bot.
async function posted(channel) {
  const r = await fetch(`${panel.discord.url}/channels/${channel}/messages`, { headers: { Authorization: `Bot ${panel.discord.token}` } });
  assert.equal(r.status, 200);
  return r.json();
}

test('the owner creates a Discord bot and sets it up from the Discord sections', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);

  // The create dialog: the token names the bot, which names the server.
  await page.locator('#new-server').click();
  const dialog = page.locator('dialog.cd-dialog[open]');
  await dialog.locator('.cd-game[data-slug="discordbot"]').click();
  await dialog.locator('input[data-field="botToken"]').fill(panel.discord.token);
  await dialog.locator('.cd-bot-name', { hasText: 'Helper' }).waitFor({ timeout: 15000 });
  assert.equal(await dialog.locator('input[data-field="name"]').inputValue(), 'Helper');
  await dialog.locator('.cd-form button[type="submit"]').click();
  await dialog.locator('.cd-phase', { hasText: 'Done! Server created.' }).waitFor({ timeout: 480000 });
  await page.waitForURL(/\/server\/\d+/, { timeout: 15000 });
  const id = Number(/\/server\/(\d+)/.exec(page.url())[1]);

  // The folder: the runtime, the manifest, the token readable by its owner only, the packages.
  const servers = await page.evaluate(async () => (await (await fetch('/api/servers')).json()).servers);
  const bot = servers.find((s) => s.id === id);
  assert.equal(bot.gameSlug, 'discordbot');
  const folder = bot.path;
  assert.match(folder, /kestrova[\\/]bots[\\/]Helper$/);
  assert.match(readFileSync(path.join(folder, 'bot.js'), 'utf8'), /KV_BOT_RUNTIME v15/);
  assert.equal(readFileSync(path.join(folder, 'package.json'), 'utf8'), MANIFEST);
  assert.equal(readFileSync(path.join(folder, '.env'), 'utf8'), `DISCORD_BOT_TOKEN=${panel.discord.token}\n`);
  assert.equal(statSync(path.join(folder, '.env')).mode & 0o777, 0o600);
  assert.ok(existsSync(path.join(folder, 'node_modules', 'discord.js', 'package.json')));
  assert.ok(existsSync(path.join(folder, 'start.sh')));

  // Welcome & Goodbye: the linked account's guilds, the bot's guild chosen, its lists loaded.
  await page.locator('.nav-group .nav-link', { hasText: 'Welcome & Goodbye' }).click();
  await page.waitForURL(`**/server/${id}/discord/welcome`);
  const guild = page.locator('#dc-guild-welcome');
  await guild.waitFor();
  assert.equal(await guild.inputValue(), 'g1');
  assert.deepEqual(await guild.locator('option').allTextContents(), ['Fake Guild', 'Other Guild (bot not added)']);
  const join = page.locator('#dc-welcome-join');
  const channel = join.getByLabel('Channel', { exact: true });
  await page.locator('.dc-note', { hasText: '6 channels and 3 roles loaded.' }).waitFor();
  assert.deepEqual(await channel.locator('option').allTextContents(), ['No channel', '#general', '#news', '#refusing', '#silent']);
  assert.deepEqual(await join.getByLabel('Roles for new members').locator('option').allTextContents(), ['@Admin', '@Mod', '@Member']);
  await page.screenshot({ path: path.join(ARTIFACTS, 'discord-welcome.png') });

  await join.getByLabel('Welcome new members').check();
  await channel.selectOption('c-general');
  const welcome = join.locator('fieldset', { hasText: 'Welcome message' });
  await welcome.getByLabel('Text', { exact: true }).fill('Hello {user}, welcome to {server}!');
  await join.getByLabel('Roles for new members').selectOption(['r-member']);
  await page.locator('.dc-save').click();
  await page.locator('.toast', { hasText: 'Saved.' }).waitFor();
  const saved = JSON.parse(readFileSync(path.join(folder, 'bot-config.json'), 'utf8'));
  assert.equal(saved.version, 1);
  assert.equal(saved.modules.welcome.enabled, true);
  assert.equal(saved.modules.welcome.channelId, 'c-general');
  assert.deepEqual(saved.modules.welcome.autoRoles, ['r-member']);
  assert.deepEqual(saved.modules.welcome.joinMessage, { type: 'text', content: 'Hello {user}, welcome to {server}!' });

  // A reload shows what was saved.
  await page.reload();
  await page.locator('#dc-welcome-join').getByLabel('Channel', { exact: true }).waitFor();
  assert.equal(await page.locator('#dc-welcome-join').getByLabel('Channel', { exact: true }).inputValue(), 'c-general');

  // Messages: an embed posted through the bot reaches Discord.
  await page.locator('.nav-group .nav-link', { hasText: 'Messages' }).click();
  const compose = page.locator('#dc-compose');
  await compose.getByLabel('Channel', { exact: true }).selectOption('c-general');
  await compose.getByLabel('Kind').selectOption('embed');
  await compose.getByLabel('Text', { exact: true }).fill('Server news');
  await compose.getByLabel('Title').fill('Patch notes');
  await compose.getByRole('button', { name: 'Send' }).click();
  await page.locator('.toast', { hasText: 'Message sent.' }).waitFor();
  let messages = await posted('c-general');
  assert.equal(messages.length, 1);
  assert.equal(messages[0].content, 'Server news');
  assert.deepEqual(messages[0].embeds, [{ title: 'Patch notes', color: 0x5865f2 }]);

  // Reaction roles: a dropdown panel posts the menu the bot answers, and keeps its message id.
  await page.locator('.nav-group .nav-link', { hasText: 'Reaction Roles' }).click();
  const rr = page.locator('#dc-rr');
  await rr.getByRole('button', { name: 'Add panel' }).click();
  await rr.getByLabel('Channel', { exact: true }).selectOption('c-general');
  await rr.getByLabel('Style').selectOption('dropdown');
  await rr.getByRole('button', { name: 'Add role' }).click();
  await rr.getByLabel('Role', { exact: true }).selectOption('r-admin');
  await rr.getByLabel('Emoji').fill('party:e1');
  await rr.getByRole('button', { name: 'Post panel' }).click();
  await page.locator('.toast', { hasText: 'Panel posted.' }).waitFor();
  messages = await posted('c-general');
  assert.equal(messages.length, 2);
  const menu = messages[1].components[0].components[0];
  assert.equal(menu.type, 3);
  assert.match(menu.custom_id, /^kv_rr_/);
  assert.equal(menu.max_values, 1);
  assert.deepEqual(menu.options, [{ label: 'Admin', value: 'r-admin', emoji: { id: 'e1', name: 'party', animated: true } }]);
  const panelSaved = JSON.parse(readFileSync(path.join(folder, 'bot-config.json'), 'utf8')).modules.reactionRoles.panels[0];
  assert.equal(panelSaved.postedMessageId, messages[1].id);
  assert.equal(`kv_rr_${panelSaved.id}`, menu.custom_id);
  // The welcome saved before is still there: each save sends every module.
  assert.equal(JSON.parse(readFileSync(path.join(folder, 'bot-config.json'), 'utf8')).modules.welcome.channelId, 'c-general');

  // Giveaways: a new one goes into the bot's queue.
  await page.locator('.nav-group .nav-link', { hasText: 'Giveaways' }).click();
  const fresh = page.locator('#dc-giveaway-new');
  await fresh.getByLabel('Channel', { exact: true }).selectOption('c-general');
  await fresh.getByLabel('Prize').fill('Nitro');
  await fresh.getByRole('button', { name: 'Start giveaway' }).click();
  await page.locator('.toast', { hasText: 'Giveaway queued' }).waitFor();
  const queue = JSON.parse(readFileSync(path.join(folder, 'bot-config.json'), 'utf8')).modules.giveaways.queue;
  assert.equal(queue.length, 1);
  assert.equal(queue[0].prize, 'Nitro');
  assert.equal(queue[0].channelId, 'c-general');
  await page.locator('#dc-giveaways-running', { hasText: 'No giveaway is running.' }).waitFor();

  assert.deepEqual(errors, []);
  await context.close();
});
