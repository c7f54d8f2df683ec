// The runtime's frame: .env, configuration and state files, hot reload, message rendering,
// branding and slash commands.
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { discord, runtimeModule, tempDir } from './harness.js';
import { fakeGuild, fakeInteraction, settle, world } from './stub_discord.js';

const { loadDotEnv } = runtimeModule('dotenv');
const { slashName } = runtimeModule('commands');
const { discordRestOptions, readyEventName } = runtimeModule('gateway');
const { createRuntime } = runtimeModule('runtime');

const ZWSP = '\u200B';
const line = (text) => '[Kestrova] ' + text;

test('.env lines set variables the environment does not already have', (t) => {
  const dir = tempDir(t);
  const file = path.join(dir, '.env');
  fs.writeFileSync(
    file,
    ['DISCORD_BOT_TOKEN = abc.def  ', 'SET_BEFORE=file', '  SPACED   =   value with  spaces', '1BAD=x', 'no equals', 'QUOTED="q"', 'EMPTY='].join('\r\n'),
  );
  const env = { SET_BEFORE: 'environment' };
  loadDotEnv(file, env);
  assert.deepEqual(env, {
    DISCORD_BOT_TOKEN: 'abc.def  ',
    SET_BEFORE: 'environment',
    SPACED: 'value with  spaces',
    QUOTED: '"q"',
    EMPTY: '',
  });
  const untouched = {};
  loadDotEnv(path.join(dir, 'missing.env'), untouched);
  assert.deepEqual(untouched, {});
});

test('slash names', () => {
  const cases = [
    ['Ping', 'ping'],
    ['  Server Info!  ', 'server-info'],
    ['--a__b--c--', 'a__b-c'],
    ['!!!', ''],
    ['🎉 party', 'party'],
    [undefined, ''],
    ['x'.repeat(40), 'x'.repeat(32)],
  ];
  for (const [trigger, want] of cases) assert.equal(slashName(trigger), want, String(trigger));
});

test('the Discord base address splits into the library options', () => {
  assert.deepEqual(discordRestOptions('http://127.0.0.1:5000/api/v10/'), { api: 'http://127.0.0.1:5000/api', version: '10' });
  assert.deepEqual(discordRestOptions('http://127.0.0.1:5000/api'), { api: 'http://127.0.0.1:5000/api' });
  assert.equal(discordRestOptions('  '), null);
  assert.equal(discordRestOptions(undefined), null);
});

test('the ready event follows the library version', () => {
  assert.equal(readyEventName({ version: '14.22.0' }), 'clientReady');
  assert.equal(readyEventName({ version: '15.0.0' }), 'clientReady');
  assert.equal(readyEventName({ version: '14.21.9' }), 'ready');
  assert.equal(readyEventName({}), 'ready');
  assert.equal(readyEventName(discord), 'clientReady');
});

test('configuration files that hold no object load as an empty configuration without touching Discord', async (t) => {
  for (const text of ['[1,2]', 'not json', '', 'null']) {
    const w = world(t, { config: text });
    assert.deepEqual(w.rt.cfg, { modules: {} }, text);
    assert.match(w.lines[0], /^\[Kestrova\] Could not read bot-config\.json/);
    await w.ready();
    assert.deepEqual(w.guild.commands.sets, [], text);
    assert.deepEqual(w.client.user.avatars, []);
    assert.deepEqual(w.client.application.edits, []);
  }
  const fresh = world(t);
  assert.deepEqual(fresh.rt.cfg, { modules: {} });
  await fresh.ready();
  assert.deepEqual(fresh.guild.commands.sets, [[]]);
});

test('a save that cannot be read keeps the last good configuration and the bot as it is', async (t) => {
  const config = { branding: { avatarUrl: 'https://img.test/a.png' }, modules: { commands: { items: [{ trigger: 'ping' }] } } };
  const w = world(t, { config });
  await w.ready();
  assert.equal(w.guild.commands.sets.length, 1);
  for (const broken of ['', '{"modules": {"comm', 'null']) {
    await w.save(broken);
    assert.deepEqual(w.rt.cfg.modules, config.modules);
    assert.match(w.lines.at(-1), /keeping the last good configuration\.$/);
  }
  fs.rmSync(path.join(w.dir, 'bot-config.json'));
  w.rt.onConfigFileEvent('bot-config.json');
  await w.clock.advance(400);
  assert.deepEqual(w.rt.cfg.modules, config.modules);
  assert.equal(w.guild.commands.sets.length, 1);
  assert.deepEqual(w.client.user.avatars, ['https://img.test/a.png']);
  assert.ok(!w.lines.includes(line('Config reloaded.')));
});

test('a configuration without modules gets an empty modules object', (t) => {
  const w = world(t, { config: { version: 1, branding: { footerText: 'x' } } });
  assert.deepEqual(w.rt.cfg.modules, {});
});

test('the reload waits for 400 ms of quiet and runs once', async (t) => {
  const w = world(t, { config: { modules: {} } });
  await w.ready();
  fs.writeFileSync(path.join(w.dir, 'bot-config.json'), JSON.stringify({ modules: { commands: { items: [{ trigger: 'a' }] } } }));
  w.rt.onConfigFileEvent('bot-config.json');
  await w.clock.advance(300);
  w.rt.onConfigFileEvent('bot-config.json');
  w.rt.onConfigFileEvent('bot-state.json');
  await w.clock.advance(300);
  assert.equal(w.lines.filter((l) => l === line('Config reloaded.')).length, 0);
  await w.clock.advance(100);
  assert.equal(w.lines.filter((l) => l === line('Config reloaded.')).length, 1);
  assert.deepEqual(w.guild.commands.sets.at(-1), [{ name: 'a', description: 'Reply with a', type: 1 }]);
});

test('the folder watch reloads on a real save', async (t) => {
  const w = world(t, { config: { modules: {} } });
  w.rt.watchConfig();
  // The watch runs on real time; the reload's 400 ms on the fake clock.
  fs.writeFileSync(path.join(w.dir, 'bot-config.json'), JSON.stringify({ modules: { welcome: { enabled: true } } }));
  for (let i = 0; i < 200 && w.clock.timers.length === 0; i++) await new Promise((r) => setTimeout(r, 25));
  await w.clock.advance(400);
  assert.equal(w.rt.cfg.modules.welcome.enabled, true);
});

test('state loads over the defaults and is saved whole, replacing the file', (t) => {
  const w = world(t, { state: { ticketCount: 3, giveaways: 'broken', appliedAbout: 'x' } });
  assert.equal(w.rt.state.ticketCount, 3);
  assert.deepEqual(w.rt.state.giveaways, []);
  assert.deepEqual(w.rt.state.tempChannels, []);
  const file = path.join(w.dir, 'bot-state.json');
  const before = fs.statSync(file).ino;
  // A reader that has the old file open keeps reading it whole.
  const fd = fs.openSync(file, 'r');
  w.rt.state.ticketCount = 4;
  w.rt.saveState();
  assert.notEqual(fs.statSync(file).ino, before);
  assert.equal(JSON.parse(fs.readFileSync(fd, 'utf8')).ticketCount, 3);
  fs.closeSync(fd);
  assert.equal(fs.readFileSync(file, 'utf8'), JSON.stringify(w.rt.state, null, 2));
  assert.deepEqual(fs.readdirSync(w.dir).sort(), ['bot-state.json']);
  const broken = world(t, { state: undefined });
  fs.writeFileSync(path.join(broken.dir, 'bot-state.json'), '{half');
  broken.rt.loadState();
  assert.deepEqual(broken.rt.state.processedGiveaways, []);
});

test('placeholders are replaced everywhere, once', (t) => {
  const w = world(t);
  const member = w.member('{server}');
  const text = '{user} {user.name} {server} {memberCount} {user}';
  assert.equal(w.rt.vars(text, member, w.guild), `<@${member.id}> {server} Test Server 42 <@${member.id}>`);
  assert.equal(w.rt.vars(text, null, null), '    ');
  assert.equal(w.rt.vars(undefined, member, w.guild), '');
});

test('message records render as the bot sends them', (t) => {
  const w = world(t);
  const m = w.member('bob');
  const build = (record) => w.rt.buildMessage(record, m, w.guild);
  assert.equal(build(null), null);
  assert.equal(build({ type: 'text', content: '' }), null);
  assert.deepEqual(build({ type: 'text', content: 'hi {user.name}', embed: { title: 'ignored' } }), { content: 'hi bob' });
  assert.deepEqual(build({ type: 'embed', embed: {} }), { embeds: [{ color: 0x5865f2 }] });
  assert.deepEqual(build({ type: 'embed', embed: { color: 'not a colour' } }), { embeds: [{}] });
  const full = build({
    type: 'embed',
    content: 'to {user}',
    embed: {
      title: 'Hi {user.name}',
      description: 'on {server}',
      color: '#ff0000',
      authorName: '{user.name}',
      authorIconUrl: 'https://img.test/{user}.png',
      footerText: 'f {memberCount}',
      footerIconUrl: 'https://img.test/f.png',
      thumbnailUrl: 'https://img.test/t.png',
      imageUrl: 'https://img.test/i.png',
      timestamp: true,
      fields: [
        { name: 'A', value: '{user.name}', inline: true },
        { name: 'no value', value: '' },
        { name: 'B', value: 'b' },
      ],
    },
  });
  assert.deepEqual(full, {
    content: `to <@${m.id}>`,
    embeds: [
      {
        title: 'Hi bob',
        description: 'on Test Server',
        color: 0xff0000,
        author: { name: 'bob', icon_url: 'https://img.test/{user}.png' },
        footer: { text: 'f 42', icon_url: 'https://img.test/f.png' },
        thumbnail: { url: 'https://img.test/t.png' },
        image: { url: 'https://img.test/i.png' },
        fields: [
          { name: 'A', value: 'bob', inline: true },
          { name: 'B', value: 'b', inline: false },
        ],
        timestamp: new Date(w.clock.now()).toISOString(),
      },
    ],
  });
  const many = build({ type: 'embed', embed: { fields: Array.from({ length: 30 }, (_, i) => ({ name: 'n' + i, value: 'v' })) } });
  assert.equal(many.embeds[0].fields.length, 25);
  assert.equal(many.embeds[0].fields.at(-1).name, 'n24');
});

test('footers: own text, own icon alone, branding, switched off', (t) => {
  const cases = [
    [undefined, { footerIconUrl: 'https://img.test/own.png' }, { text: ZWSP, icon_url: 'https://img.test/own.png' }],
    [undefined, {}, undefined],
    [{ footerText: 'Brand', footerIconUrl: 'https://img.test/b.png' }, {}, { text: 'Brand', icon_url: 'https://img.test/b.png' }],
    [{ footerIconUrl: 'https://img.test/b.png' }, {}, { text: ZWSP, icon_url: 'https://img.test/b.png' }],
    [{ footerText: 'Brand', footerDisabled: true }, {}, undefined],
    [{ footerText: 'Brand', footerDisabled: true }, { footerText: 'Own' }, { text: 'Own' }],
    [{ footerText: 'Brand' }, { footerText: 'x'.repeat(3000) }, { text: 'x'.repeat(2048) }],
  ];
  for (const [branding, embed, want] of cases) {
    const w = world(t, { config: { branding, modules: {} } });
    const payload = w.rt.buildMessage({ type: 'embed', embed }, null, null);
    assert.deepEqual(payload.embeds[0].footer, want, JSON.stringify([branding, embed]));
  }
});

test('sendTo prints a refused send and goes on', async (t) => {
  const w = world(t);
  w.text.sendError = new Error('Missing Access');
  assert.equal(await w.rt.sendTo(w.text, { content: 'x' }, null, w.guild), null);
  assert.deepEqual(w.lines, [line('send failed: Missing Access')]);
  assert.equal(await w.rt.sendTo(w.text, { content: '' }, null, w.guild), null);
  assert.equal(w.lines.length, 1);
});

test('without branding: playing Kestrova, description cleared once, avatar set once to the logo', async (t) => {
  const w = world(t, { config: { modules: {} } });
  await w.ready();
  assert.deepEqual(w.client.user.presences, [{ activities: [{ name: 'Kestrova', type: 0 }], status: 'online' }]);
  assert.deepEqual(w.client.application.edits, [{ description: '' }]);
  assert.equal(w.client.user.avatars.length, 1);
  assert.match(w.client.user.avatars[0], /^https:\/\/kestrova\.com\/.+\.png$/);
  assert.ok(w.lines.includes(line('Bot About Me updated.')));
  assert.ok(w.lines.includes(line('Bot avatar updated.')));
  await w.save({ modules: { welcome: {} } });
  assert.equal(w.client.application.edits.length, 1);
  assert.equal(w.client.user.avatars.length, 1);
  assert.equal(w.savedState().appliedAvatar, w.client.user.avatars[0]);
  // A restart with the same state changes nothing.
  const again = world(t, { config: { modules: {} }, state: w.savedState() });
  await again.ready();
  assert.deepEqual(again.client.application.edits, []);
  assert.deepEqual(again.client.user.avatars, []);
});

test('presence follows branding.status', async (t) => {
  const cases = [
    [{ type: 'watching', text: 'the servers' }, { name: 'the servers', type: 3 }],
    [{ type: 'streaming', text: 'live', url: 'https://twitch.test/x' }, { name: 'live', type: 1, url: 'https://twitch.test/x' }],
    [{ type: 'listening', text: 'x', url: 'https://twitch.test/x' }, { name: 'x', type: 2 }],
    [{ type: 'dancing', text: 'y'.repeat(200) }, { name: 'y'.repeat(128), type: 0 }],
    [{ type: 'competing' }, { name: 'Kestrova', type: 0 }],
  ];
  for (const [status, want] of cases) {
    const w = world(t, { config: { branding: { status }, modules: {} } });
    await w.ready();
    assert.deepEqual(w.client.user.presences, [{ activities: [want], status: 'online' }], JSON.stringify(status));
  }
});

test('a refused avatar is tried again on the next reload; the old one stays recorded', async (t) => {
  const w = world(t, { config: { branding: { avatarUrl: 'https://img.test/new.png', aboutMe: 'a'.repeat(500) }, modules: {} } });
  w.client.user.avatarError = new Error('You are changing your avatar too fast');
  await w.ready();
  assert.ok(w.lines.includes(line('Avatar update failed: You are changing your avatar too fast')));
  assert.equal(w.rt.state.appliedAvatar, undefined);
  assert.deepEqual(w.client.application.edits, [{ description: 'a'.repeat(400) }]);
  w.client.user.avatarError = null;
  await w.save({ branding: { avatarUrl: 'https://img.test/new.png', aboutMe: 'a'.repeat(500) }, modules: {} });
  assert.deepEqual(w.client.user.avatars, ['https://img.test/new.png']);
  assert.equal(w.client.application.edits.length, 1);
});

test('slash commands: names, duplicates, descriptions, at most 100', (t) => {
  const items = [
    { trigger: 'Ping', description: '  Pong back  ' },
    { trigger: 'ping!' },
    { trigger: '$$$' },
    { trigger: 'help', description: 'd'.repeat(150) },
    { trigger: 'blank', description: '   ' },
    null,
    ...Array.from({ length: 120 }, (_, i) => ({ trigger: 'c' + i })),
  ];
  const w = world(t, { config: { modules: { commands: { items } } } });
  const list = w.rt.commandList();
  assert.equal(list.length, 100);
  assert.deepEqual(list.slice(0, 3), [
    { name: 'ping', description: 'Pong back', type: 1 },
    { name: 'help', description: 'd'.repeat(100), type: 1 },
    { name: 'blank', description: 'Reply with blank', type: 1 },
  ]);
  const off = world(t, { config: { modules: { commands: { enabled: false, items } } } });
  assert.deepEqual(off.rt.commandList(), []);
});

test('slash commands are sent only when they change, and a failed sync is retried', async (t) => {
  const config = { modules: { commands: { items: [{ trigger: 'ping' }] } } };
  const w = world(t, { config });
  const other = fakeGuild();
  w.client.guilds.cache.set(other.id, other);
  await w.ready();
  assert.equal(w.guild.commands.sets.length, 1);
  assert.equal(other.commands.sets.length, 1);
  assert.ok(w.lines.includes(line('Synced 1 slash command(s).')));
  await w.save({ ...config, branding: { aboutMe: 'changed' } });
  assert.equal(w.guild.commands.sets.length, 1);
  other.commands.error = new Error('Missing Access');
  const two = { modules: { commands: { items: [{ trigger: 'ping' }, { trigger: 'pong' }] } } };
  await w.save(two);
  assert.ok(w.lines.includes(line('Slash-command sync failed: Missing Access')));
  other.commands.error = null;
  await w.save(two);
  assert.equal(other.commands.sets.length, 2);
  assert.ok(w.lines.includes(line('Synced 2 slash command(s).')));
  // Joining a guild sends the list to every guild again.
  w.rt.onGuildJoined();
  await settle();
  assert.equal(w.guild.commands.sets.length, 4);
  assert.equal(other.commands.sets.length, 3);
});

test('using a slash command', async (t) => {
  const response = { type: 'embed', embed: { title: 'Hi {user.name}' } };
  const items = [
    { trigger: 'open', response: { type: 'text', content: 'Hello {user}' } },
    { trigger: 'quiet', ephemeral: true },
    { trigger: 'dm', dm: true, response },
    { trigger: 'here', allowedChannelIds: ['c-other'] },
    { trigger: 'staff', allowedRoleIds: ['r-staff'], addRoles: ['r-x'], removeRoles: ['r-y'] },
    { trigger: 'verify', addRoles: ['r-verified', 'r-refused'], removeRoles: ['r-guest', 'r-absent'] },
  ];
  const w = world(t, { config: { modules: { commands: { items } } } });
  const run = async (commandName, member, extra = {}) => {
    const i = fakeInteraction('command', { member, guild: w.guild, channel: w.text, commandName, ...extra });
    await w.rt.onInteraction(i);
    return i;
  };
  const alice = w.member('alice', ['r-guest']);
  assert.deepEqual((await run('open', alice)).replies, [{ content: `Hello <@${alice.id}>` }]);
  assert.deepEqual((await run('quiet', alice)).replies, [{ content: 'Command completed.', flags: 64 }]);
  assert.deepEqual((await run('dm', alice)).replies, [{ embeds: [{ title: 'Hi alice', color: 0x5865f2 }], flags: 64 }]);
  assert.deepEqual((await run('here', alice)).replies, [{ content: 'This command is not available in this channel.', flags: 64 }]);
  const denied = await run('staff', alice);
  assert.deepEqual(denied.replies, [{ content: 'You do not have permission to use this command.', flags: 64 }]);
  assert.deepEqual(alice.roles.added, []);
  assert.deepEqual(alice.roles.removed, []);
  alice.roles.refuse.add('r-refused');
  assert.deepEqual((await run('verify', alice)).replies, [{ content: 'Command completed.' }]);
  assert.deepEqual(alice.roles.added, ['r-verified']);
  assert.deepEqual(alice.roles.removed, ['r-guest']);
  assert.deepEqual((await run('unknown', alice)).replies, []);
  assert.deepEqual((await run('open', alice, { guild: null })).replies, []);
  const off = world(t, { config: { modules: { commands: { enabled: false, items } } } });
  const i = fakeInteraction('command', { member: alice, guild: off.guild, channel: off.text, commandName: 'open' });
  await off.rt.onInteraction(i);
  assert.deepEqual(i.replies, []);
});

test('a failing handler is printed and the interaction gets nothing more', async (t) => {
  const w = world(t, { config: { modules: { commands: { items: [{ trigger: 'open' }] } } } });
  const i = fakeInteraction('command', { member: w.member(), guild: w.guild, channel: w.text, commandName: 'open' });
  i.reply = async () => {
    throw new Error('Unknown interaction');
  };
  await w.rt.onInteraction(i);
  assert.deepEqual(w.lines, [line('interaction failed: Unknown interaction')]);
  const other = fakeInteraction('button', { member: w.member(), guild: w.guild, channel: w.text, customId: 'someone_else' });
  await w.rt.onInteraction(other);
  assert.deepEqual(other.replies, []);
  assert.equal(other.deferred, 0);
});

test('the client asks for the runtime\'s intents and partials, at the configured Discord address', (t) => {
  const made = [];
  class Client {
    constructor(options) {
      made.push(options);
    }
  }
  const rt = createRuntime({ dir: tempDir(t), lib: { ...discord, Client } });
  rt.createClient({ KESTROVA_DISCORD_API_URL: 'http://127.0.0.1:9/api/v10' });
  rt.createClient({});
  const { GatewayIntentBits: I, Partials: P } = discord;
  const base = {
    intents: [I.Guilds, I.GuildMembers, I.GuildMessages, I.GuildMessageReactions, I.GuildVoiceStates],
    partials: [P.Message, P.Reaction, P.Channel],
  };
  assert.deepEqual(made, [{ ...base, rest: { api: 'http://127.0.0.1:9/api', version: '10' } }, base]);
});

test('the client\'s events reach the runtime; a connection error is printed, not fatal', async (t) => {
  const { EventEmitter } = await import('node:events');
  const w = world(t, { config: { modules: {} } });
  const client = Object.assign(new EventEmitter(), w.client);
  w.rt.attach(client);
  client.emit('error', new Error('socket hang up'));
  assert.deepEqual(w.lines, [line('client error: socket hang up')]);
  client.emit('ready', client);
  assert.equal(w.lines.length, 1);
  client.emit('clientReady', client);
  client.emit('clientReady', client);
  await settle();
  assert.equal(w.lines.filter((l) => l.startsWith(line('Bot online as'))).length, 1);
  assert.ok(w.lines.includes(line('Serving 1 server(s) — runtime v15')));
});
