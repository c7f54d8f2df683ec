import { test } from 'node:test';
import assert from 'node:assert/strict';
import { navigationFor, offeredSections, pickSection, isVanillaMinecraft } from '../../../src/webpanel/wwwroot/js/sections.js';

const ALL = { owner: true, power: true, command: true, files: true, schedules: true, plugins: true, database: true, users: true, backups: true };
const NONE = { owner: false, power: false, command: false, files: false, schedules: false, plugins: false, database: false, users: false, backups: false };

const server = (over = {}) => ({ id: 12, gameSlug: 'minecraft', isMinecraftJava: true, serverType: 'paper', config: true, perms: ALL, ...over });
// What the server's reply says of a Discord bot server.
const BOT = { gameSlug: 'discordbot', isDiscordBot: true, isMinecraftJava: false };
const ids = (detail) => navigationFor(detail).map((i) => i.id ?? i.group);

test('the owner of a Paper server sees every section in navigation order', () => {
  assert.deepEqual(ids(server()), [
    'console', 'config', 'files', 'plugins', 'schedules', 'database', 'users', 'backups', 'settings/logs', 'settings/server',
  ]);
  const settings = navigationFor(server()).at(-1);
  assert.equal(settings.label, 'Settings');
  assert.deepEqual(settings.tabs.map((t) => t.label), ['Server', 'Integrations']);
});

test('vanilla Minecraft has no Database section, even for the owner', () => {
  for (const serverType of ['', 'vanilla', 'Vanilla', 'VANILLA', null, undefined]) {
    assert.ok(!ids(server({ serverType })).includes('database'), `serverType ${serverType}`);
  }
  for (const serverType of ['paper', 'fabric', 'forge']) {
    assert.ok(ids(server({ serverType })).includes('database'), `serverType ${serverType}`);
  }
  // Only Minecraft Java counts as vanilla, as the reply says; Bedrock with an empty type keeps
  // its databases, and a slug alone decides nothing.
  assert.ok(ids(server({ gameSlug: 'minecraft_bedrock', isMinecraftJava: false, serverType: '' })).includes('database'));
  assert.equal(isVanillaMinecraft({ gameSlug: 'minecraft', serverType: '' }), false);
});

test('a Discord bot shows the Discord group and no files, plugins, config or database', () => {
  const nav = navigationFor(server({ ...BOT, serverType: '' }));
  const flat = ids({ ...server(BOT) });
  for (const hidden of ['files', 'plugins', 'config', 'database']) assert.ok(!flat.includes(hidden), hidden);
  const group = nav.find((i) => i.group === 'discord');
  assert.equal(group.label, 'Discord');
  assert.deepEqual(group.items.map((i) => [i.id, i.label]), [
    ['discord/welcome', 'Welcome & Goodbye'],
    ['discord/messages', 'Messages'],
    ['discord/reactionroles', 'Reaction Roles'],
    ['discord/commands', 'Slash Commands'],
    ['discord/tickets', 'Ticket Support'],
    ['discord/tempchannels', 'Temp Channels'],
    ['discord/giveaways', 'Giveaways'],
  ]);
  assert.deepEqual(flat, ['console', 'schedules', 'users', 'backups', 'discord', 'settings/logs', 'settings/server']);
  assert.ok(!ids(server()).includes('discord'));
});

test('each section follows its own permission', () => {
  const cases = [
    ['files', { files: true }, 'files'],
    ['plugins', { plugins: true }, 'plugins'],
    ['schedules', { schedules: true }, 'schedules'],
    ['database', { database: true }, 'database'],
    ['users', { users: true }, 'users'],
    ['backups', { backups: true }, 'backups'],
  ];
  for (const [name, perms, section] of cases) {
    const got = ids(server({ perms: { ...NONE, ...perms } }));
    assert.deepEqual(got, ['console', section], name);
  }
  assert.deepEqual(ids(server({ perms: NONE })), ['console']);
  assert.deepEqual(ids(server({ perms: undefined })), ['console']);
});

test('config needs the owner and the detail flag', () => {
  assert.ok(!ids(server({ config: false })).includes('config'));
  assert.ok(!ids(server({ perms: { ...ALL, owner: false } })).includes('config'));
  assert.ok(!ids(server({ perms: { ...ALL, owner: false } })).includes('settings/server'));
  assert.ok(!ids(server({ perms: { ...ALL, owner: false } })).includes('settings/logs'));
});

test('a deep link to a section the caller is not offered opens the console', () => {
  const shared = navigationFor(server({ perms: { ...NONE, power: true, command: true } }));
  assert.equal(pickSection(shared, 'files'), 'console');
  assert.equal(pickSection(shared, 'settings/server'), 'console');
  assert.equal(pickSection(shared, 'nonsense'), 'console');
  assert.equal(pickSection(shared, ''), 'console');

  const owner = navigationFor(server());
  assert.equal(pickSection(owner, 'files'), 'files');
  assert.equal(pickSection(owner, 'settings/integrations'), 'settings/integrations');
  assert.equal(pickSection(owner, 'settings'), 'settings/server');
  assert.equal(pickSection(owner, 'discord/welcome'), 'console');

  const bot = navigationFor(server(BOT));
  assert.equal(pickSection(bot, 'discord/giveaways'), 'discord/giveaways');
  assert.equal(pickSection(bot, 'discord'), 'discord/welcome');
  assert.equal(pickSection(bot, 'files'), 'console');
  assert.ok(offeredSections(bot).has('settings/integrations'));
});
