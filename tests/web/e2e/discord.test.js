// A Discord bot server from the browser against the real panel of a kestrova daemon, the
// stand-in cloud and its stand-in Discord: the owner creates the bot from the create dialog (a
// real `npm install` of discord.js, from the npm cache under the build folder once it holds
// it), then sets it up in the Discord sections: the guild's channels and roles load, every
// section's settings are saved into the bot's configuration, and messages, panels and their
// reactions are posted through the bot, as the stand-in Discord records.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { ARTIFACTS, BUILD_DIR, OWNER, WINDOWS, signIn, startPanel } from './harness.js';

// The bot runs on Node.js, which a Windows daemon under Wine has no Windows build of.
const T = { timeout: 600000, skip: WINDOWS && 'the Discord bot needs Node.js for Windows, which the Wine prefix has none of' };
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
  if (T.skip) return;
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

// A message posted straight to the stand-in Discord as the bot (as the running bot would).
async function postAsBot(channel, body) {
  const r = await fetch(`${panel.discord.url}/channels/${channel}/messages`, {
    method: 'POST',
    headers: { Authorization: `Bot ${panel.discord.token}`, 'Content-Type': 'application/json' },
    body: JSON.stringify(body),
  });
  assert.equal(r.status, 200);
  return r.json();
}

// Creates a bot server through the create route as the signed-in page; its id and folder.
async function createBot(page, name) {
  const done = await page.evaluate(async ({ name, token }) => {
    const r = await fetch('/api/create/server', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ gameId: 4, slug: 'discordbot', name, port: 0, loader: 'vanilla', version: null, botToken: token, path: '', pathExplicit: false }),
    });
    const lines = (await r.text()).split('\n').filter((l) => l.trim() !== '').map((l) => JSON.parse(l));
    return lines.find((l) => l.type === 'done') || { lines };
  }, { name, token: panel.discord.token });
  assert.equal(done.ok, true, JSON.stringify(done));
  const servers = await page.evaluate(async () => (await (await fetch('/api/servers')).json()).servers);
  return { id: done.serverId, folder: servers.find((s) => s.id === done.serverId).path };
}

const config = (folder) => JSON.parse(readFileSync(path.join(folder, 'bot-config.json'), 'utf8'));

// Runs the action and waits for its notice; the notices of earlier actions are cleared first,
// so that one of them never stands in for it.
async function untilToast(page, text, action) {
  await page.evaluate(() => document.getElementById('toasts')?.replaceChildren());
  await action();
  await page.locator('.toast', { hasText: text }).waitFor();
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

test('commands, temporary channels, tickets, reaction panels, drafts and giveaway cancels reach the bot', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  const { id, folder } = await createBot(page, 'Crew');

  // A configuration written before: a single hub at module level, and a running and an ended
  // giveaway in the bot's state, the running one's card posted by the bot.
  writeFileSync(path.join(folder, 'bot-config.json'), JSON.stringify({ version: 1, modules: { tempChannels: { hubChannelId: 'c-voice', nameTemplate: '{user.name} talks' } } }));
  const card = await postAsBot('c-general', { content: 'GIVEAWAY: Mug' });
  const now = Date.now();
  writeFileSync(path.join(folder, 'bot-state.json'), JSON.stringify({
    giveaways: [
      { id: 'gw-old', messageId: '1', channelId: 'c-general', prize: 'Hat', winners: 1, endAt: now - 60000, entrants: [], ended: true },
      { id: 'gw-mug', messageId: card.id, channelId: 'c-general', prize: 'Mug', winners: 2, endAt: now + 2 * 3600000, entrants: ['u1', 'u2', 'u3'], ended: false },
    ],
  }));

  // Slash commands.
  await page.goto(`${panel.url}/server/${id}/discord/commands`);
  const cmds = page.locator('#dc-commands');
  await page.locator('.dc-note', { hasText: 'channels and 3 roles loaded.' }).waitFor();
  await cmds.getByRole('button', { name: 'Add command' }).click();
  await cmds.getByLabel('Trigger').fill('rules');
  await cmds.getByLabel('Description').fill('Show the rules');
  await cmds.getByLabel('Text', { exact: true }).fill('Be kind.');
  await cmds.getByLabel('Only the member sees the reply').check();
  await cmds.getByLabel('Only in these channels').selectOption(['c-general', 'c-news']);
  await cmds.getByLabel('Give these roles').selectOption(['r-member']);
  await untilToast(page, 'Saved.', () => page.locator('.dc-save').click());
  const command = config(folder).modules.commands.items[0];
  assert.equal(config(folder).modules.commands.enabled, true);
  assert.equal(command.trigger, 'rules');
  assert.equal(command.description, 'Show the rules');
  assert.deepEqual(command.response, { type: 'text', content: 'Be kind.' });
  assert.equal(command.ephemeral, true);
  assert.deepEqual(command.allowedChannelIds, ['c-general', 'c-news']);
  assert.deepEqual(command.addRoles, ['r-member']);
  // The hub written before is still there: a save keeps the other modules.
  assert.equal(config(folder).modules.tempChannels.hubChannelId, 'c-voice');

  // Temporary channels: the single hub shows as the first of the list; only voice channels and
  // categories are offered.
  await page.locator('.nav-group .nav-link', { hasText: 'Temp Channels' }).click();
  const temp = page.locator('#dc-temp');
  const hub = temp.getByLabel('Hub voice channel');
  await hub.waitFor();
  assert.equal(await hub.inputValue(), 'c-voice');
  assert.deepEqual(await hub.locator('option').allTextContents(), ['Choose a channel', '#Lounge']);
  assert.deepEqual(await temp.getByLabel('Category for new channels').locator('option').allTextContents(), ["The hub's category", 'Info']);
  assert.equal(await temp.getByLabel('Channel name').inputValue(), '{user.name} talks');
  await temp.getByLabel('Temporary channels are on').check();
  await temp.getByLabel('User limit (0: none)').fill('4');
  await untilToast(page, 'Saved.', () => page.locator('.dc-save').click());
  const tempSaved = config(folder).modules.tempChannels;
  assert.equal(tempSaved.enabled, true);
  assert.equal(tempSaved.hubs.length, 1);
  assert.equal(tempSaved.hubs[0].hubChannelId, 'c-voice');
  assert.equal(tempSaved.hubs[0].userLimit, 4);

  // Tickets: a menu of topics posted through the bot, its message id kept.
  await page.locator('.nav-group .nav-link', { hasText: 'Ticket Support' }).click();
  await page.locator('#dc-tickets').getByLabel('Tickets are on').check();
  const topics = page.locator('#dc-ticket-topics');
  await topics.getByRole('button', { name: 'Add topic' }).click();
  await topics.getByLabel('Topic').fill('Billing');
  await topics.getByLabel('Emoji').fill('wave:e3');
  await topics.getByLabel('Description').fill('Payments and refunds');
  const ticketPanel = page.locator('#dc-ticket-panel');
  await ticketPanel.getByLabel('Channel', { exact: true }).selectOption('c-news');
  await ticketPanel.getByLabel('Style').selectOption('dropdown');
  await untilToast(page, 'Panel posted.', () => ticketPanel.getByRole('button', { name: 'Post panel' }).click());
  const news = await posted('c-news');
  assert.equal(news.length, 1);
  assert.deepEqual(news[0].components, [{
    type: 1,
    components: [{ type: 3, custom_id: 'kv_ticket_menu', placeholder: 'Open a ticket', options: [{ label: 'Billing', value: 'Billing', description: 'Payments and refunds', emoji: { id: 'e3', name: 'wave' } }] }],
  }]);
  const tickets = config(folder).modules.tickets;
  assert.equal(tickets.enabled, true);
  assert.equal(tickets.postedMessageId, news[0].id);
  assert.deepEqual(tickets.options, [{ label: 'Billing', emoji: 'wave:e3', description: 'Payments and refunds' }]);

  // Reaction roles, reaction style: the message goes out without components and the bot reacts
  // with each pair's emoji, a Unicode one and a guild one.
  await page.locator('.nav-group .nav-link', { hasText: 'Reaction Roles' }).click();
  const rr = page.locator('#dc-rr');
  await rr.getByRole('button', { name: 'Add panel' }).click();
  await rr.getByLabel('Channel', { exact: true }).selectOption('c-general');
  await rr.getByLabel('Text', { exact: true }).fill('React for roles');
  await rr.getByRole('button', { name: 'Add role' }).click();
  await rr.getByRole('button', { name: 'Add role' }).click();
  await rr.getByLabel('Emoji').nth(0).fill('👍');
  await rr.getByLabel('Role', { exact: true }).nth(0).selectOption('r-member');
  await rr.getByLabel('Emoji').nth(1).fill('wave:e3');
  await rr.getByLabel('Role', { exact: true }).nth(1).selectOption('r-mod');
  await untilToast(page, 'Panel posted.', () => rr.getByRole('button', { name: 'Post panel' }).click());
  let general = await posted('c-general');
  const rrMessage = general.at(-1);
  assert.equal(rrMessage.content, 'React for roles');
  assert.equal(rrMessage.components, undefined);
  assert.deepEqual(rrMessage.reactions.map((r) => r.emoji), [{ id: null, name: '👍' }, { id: 'e3', name: 'wave' }]);
  const rrSaved = config(folder).modules.reactionRoles.panels[0];
  assert.equal(rrSaved.style, 'reactions');
  assert.equal(rrSaved.postedMessageId, rrMessage.id);
  assert.deepEqual(rrSaved.pairs.map((p) => [p.emoji, p.roleId]), [['👍', 'r-member'], ['wave:e3', 'r-mod']]);

  // Messages: a draft is saved into the configuration and opens again after a reload.
  await page.locator('.nav-group .nav-link', { hasText: 'Messages' }).click();
  const compose = page.locator('#dc-compose');
  await compose.getByLabel('Text', { exact: true }).fill('Maintenance at noon');
  await compose.getByLabel('Draft name').fill('Maintenance');
  await untilToast(page, 'Draft saved.', () => compose.getByRole('button', { name: 'Save as draft' }).click());
  assert.deepEqual(config(folder).modules.embeds.drafts, [{ name: 'Maintenance', message: { type: 'text', content: 'Maintenance at noon' } }]);
  await page.reload();
  await page.locator('#dc-drafts li', { hasText: 'Maintenance' }).getByRole('button', { name: 'Open' }).click();
  assert.equal(await page.locator('#dc-compose').getByLabel('Text', { exact: true }).inputValue(), 'Maintenance at noon');

  // Giveaways: only the running one is listed; cancelling it queues the cancel for the bot and
  // removes its card from Discord.
  await page.locator('.nav-group .nav-link', { hasText: 'Giveaways' }).click();
  const running = page.locator('#dc-giveaways-running li');
  await running.first().waitFor();
  assert.equal(await running.count(), 1);
  assert.match(await running.textContent(), /^Mug · 2 winner\(s\) · 3 entered · ends in (1 h [1-5]\d|2 h 0) min/);
  await untilToast(page, 'Giveaway cancelled.', () => running.getByRole('button', { name: 'Cancel' }).click());
  assert.deepEqual(config(folder).modules.giveaways.cancel, ['gw-mug']);
  general = await posted('c-general');
  assert.ok(!general.some((m) => m.id === card.id));
  // What the other sections saved is all still there.
  const all = config(folder).modules;
  assert.deepEqual(Object.keys(all).sort(), ['commands', 'embeds', 'giveaways', 'reactionRoles', 'tempChannels', 'tickets']);

  // A guild the bot is not in says so, and its lists stay empty.
  const picker = page.locator('#dc-guild-giveaways');
  await picker.selectOption('g2');
  await page.locator('.dc-note', { hasText: 'The bot is not in this server yet.' }).waitFor();
  assert.equal(await page.locator('.dc-note a', { hasText: 'Invite it' }).getAttribute('href'), 'https://discord.com/oauth2/authorize?client_id=4242&scope=bot%20applications.commands');
  assert.deepEqual(await page.locator('#dc-giveaway-new').getByLabel('Channel', { exact: true }).locator('option').allTextContents(), ['Choose a channel']);

  assert.deepEqual(errors, []);
  await context.close();
});

test('a configuration over 64 KiB (seven drafted embeds) saves from a section and reads back', T, async () => {
  const context = await panel.browser.newContext({ viewport: { width: 1280, height: 900 } });
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await signIn(page, panel.url, OWNER);
  const { id, folder } = await createBot(page, 'Drafts');
  // Seven drafts of one embed each near Discord's 6,000 characters, some of them quotes that
  // JSON escapes.
  const embed = (i) => ({ title: `Notice ${i}`, description: `${'"Mind the rules." '.repeat(250)}`.slice(0, 4096), fields: [1, 2, 3].map((n) => ({ name: `More ${n}`, value: '€'.repeat(600), inline: false })) });
  const drafts = Array.from({ length: 7 }, (_, i) => ({ name: `Draft ${i + 1}`, message: { content: '', embeds: [embed(i)] } }));
  writeFileSync(path.join(folder, 'bot-config.json'), JSON.stringify({ version: 1, modules: { messages: { drafts } } }));

  const sizes = [];
  page.on('request', (r) => {
    if (r.method() === 'POST' && r.url().endsWith(`/api/server/${id}/bot/config`)) sizes.push(Buffer.byteLength(r.postData() || ''));
  });
  await page.goto(`${panel.url}/server/${id}/discord/commands`);
  const cmds = page.locator('#dc-commands');
  await page.locator('.dc-note', { hasText: 'channels and 3 roles loaded.' }).waitFor();
  await cmds.getByRole('button', { name: 'Add command' }).click();
  await cmds.getByLabel('Trigger').fill('big');
  await cmds.getByLabel('Description').fill('A big one');
  await cmds.getByLabel('Text', { exact: true }).fill('Yes.');
  await untilToast(page, 'Saved.', () => page.locator('.dc-save').click());
  assert.equal(sizes.length, 1);
  assert.ok(sizes[0] > 64 * 1024, `the body was ${sizes[0]} bytes`);
  const read = await page.evaluate(async (sid) => (await fetch(`/api/server/${sid}/bot/config`)).json(), id);
  assert.deepEqual(read.modules.messages.drafts, drafts);
  assert.equal(read.modules.commands.items[0].trigger, 'big');
  assert.deepEqual(config(folder).modules.messages.drafts, drafts);
  assert.deepEqual(errors, []);
  await context.close();
});
