// bot.js run as an installed bot runs it (node bot.js in its folder, with discord.js from npm)
// against the stand-in Discord on 127.0.0.1.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { startFakeDiscord } from './fake_discord.js';
import { makeBotFolder } from './harness.js';

const here = path.dirname(fileURLToPath(import.meta.url));
const TOKEN = 'MTAx.fake.bot-token';

async function waitFor(what, check, timeoutMs = 60000) {
  const until = Date.now() + timeoutMs;
  for (;;) {
    const value = check();
    if (value) return value;
    if (Date.now() > until) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 20));
  }
}

// Starts `node bot.js` in `dir`; the Discord address comes from the environment as the panel's
// process passes it on.
function runBot(t, dir, apiUrl, { warp = false } = {}) {
  const env = { ...process.env, KESTROVA_DISCORD_API_URL: apiUrl };
  delete env.DISCORD_BOT_TOKEN;
  const args = warp ? ['--require', path.join(here, 'clock_warp.cjs'), 'bot.js'] : ['bot.js'];
  const child = spawn(process.execPath, args, { cwd: dir, env, stdio: ['ignore', 'pipe', 'pipe'] });
  const out = { stdout: '', stderr: '', code: null };
  child.stdout.on('data', (d) => (out.stdout += d));
  child.stderr.on('data', (d) => (out.stderr += d));
  out.exited = new Promise((resolve) => child.on('exit', (code) => resolve((out.code = code))));
  t.after(async () => {
    if (out.code === null) {
      child.kill('SIGKILL');
      await out.exited;
    }
  });
  out.child = child;
  out.lines = () => out.stdout.split('\n').filter(Boolean);
  return out;
}

function writeJSON(dir, name, value) {
  fs.writeFileSync(path.join(dir, name), JSON.stringify(value, null, 2));
}

test('the bot logs in, registers and answers a command, runs a giveaway and reloads its configuration', async (t) => {
  const discord = await startFakeDiscord({ token: TOKEN });
  t.after(() => discord.close());
  const dir = makeBotFolder(t);
  fs.writeFileSync(path.join(dir, '.env'), 'DISCORD_BOT_TOKEN=' + TOKEN + '\n');
  const member = discord.addUser('rosa');
  const config = {
    version: 1,
    branding: {
      avatarUrl: discord.base + '/logo.png',
      aboutMe: 'Runs the Fake Guild',
      status: { type: 'watching', text: 'the servers' },
    },
    modules: {
      commands: { items: [{ trigger: 'Ping', description: 'Answers', response: { type: 'text', content: 'Pong {user} from {server}' } }] },
      giveaways: { dmWinner: true, queue: [{ id: 'g1', channelId: discord.channelId, prize: 'Steam key', winners: 1, durationMinutes: 1 }] },
    },
  };
  writeJSON(dir, 'bot-config.json', config);
  const bot = runBot(t, dir, discord.apiUrl, { warp: true });
  const has = (text) => () => bot.lines().includes('[Kestrova] ' + text);
  const request = (method, pattern, pick = () => true) => () =>
    discord.requests.find((r) => r.method === method && pattern.test(r.path) && pick(r));

  await waitFor('the ready lines', has('Serving 1 server(s) — runtime v15'));
  assert.ok(has('Bot online as KestrovaTest')());
  const identify = discord.frames.find((f) => f.op === 2);
  assert.equal(identify.d.token, TOKEN);
  // Guilds, GuildMembers, GuildMessages, GuildMessageReactions, GuildVoiceStates.
  assert.equal(identify.d.intents, 1 | 2 | 512 | 1024 | 128);

  const put = await waitFor('the command registration', request('PUT', /\/applications\/\d+\/guilds\/\d+\/commands$/));
  assert.equal(put.path, `/api/v10/applications/${discord.application.id}/guilds/${discord.guildId}/commands`);
  assert.deepEqual(put.body, [{ name: 'ping', description: 'Answers', type: 1 }]);
  assert.equal(put.headers['user-agent'].includes('DiscordBot'), true);
  await waitFor('the sync line', has('Synced 1 slash command(s).'));

  await waitFor('the avatar', request('PATCH', /\/users\/@me$/));
  assert.match(discord.requests.find((r) => r.path === '/api/v10/users/@me' && r.method === 'PATCH').body.avatar, /^data:image\/\w+;base64,iVBORw0KGgo/);
  await waitFor('the avatar line', has('Bot avatar updated.'));
  const about = await waitFor('the description', request('PATCH', /\/applications\/@me$/));
  assert.deepEqual(about.body, { description: 'Runs the Fake Guild' });
  const presence = await waitFor('the presence', () => discord.frames.find((f) => f.op === 3));
  assert.deepEqual(presence.d.activities, [{ name: 'the servers', type: 3 }]);
  assert.equal(presence.d.status, 'online');

  const callback = discord.command('ping', member);
  const answer = await waitFor('the command answer', request('POST', /\/callback$/, (r) => r.path === callback));
  assert.deepEqual(answer.body.type, 4);
  assert.equal(answer.body.data.content, `Pong <@${member.id}> from Fake Guild`);

  await waitFor('the giveaway line', has('Giveaway started: Steam key'));
  const card = discord.requests.find((r) => r.method === 'POST' && r.path === `/api/v10/channels/${discord.channelId}/messages`);
  assert.equal(card.body.embeds[0].title, '🎉 GIVEAWAY: Steam key');
  assert.deepEqual(card.body.components[0].components[0].custom_id, 'kv_gw_g1');
  const state = JSON.parse(fs.readFileSync(path.join(dir, 'bot-state.json'), 'utf8'));
  const [record] = state.giveaways;
  assert.equal(record.ended, false);

  const entered = discord.button('kv_gw_g1', record.messageId, member);
  const enterAnswer = await waitFor('the entry answer', request('POST', /\/callback$/, (r) => r.path === entered));
  assert.equal(enterAnswer.body.data.content, "🎉 You're in! (1 entered)");
  assert.equal(enterAnswer.body.data.flags, 64);

  // Two minutes on: the next tick draws the only entrant.
  bot.child.kill('SIGUSR2');
  const announced = await waitFor(
    'the winner announcement',
    request('POST', /\/channels\/\d+\/messages$/, (r) => r.body && r.body.content === `🎉 **Steam key**. Congratulations <@${member.id}>!`),
  );
  assert.equal(announced.path, `/api/v10/channels/${discord.channelId}/messages`);
  const edit = await waitFor('the closed card', request('PATCH', new RegExp(`/messages/${record.messageId}$`)));
  assert.equal(edit.body.embeds[0].description, `Ended · winner(s): <@${member.id}>`);
  assert.deepEqual(edit.body.components, []);
  const dm = await waitFor('the private message', request('POST', /\/channels\/\d+\/messages$/, (r) => r.body && /^🎉 You won/.test(r.body.content)));
  assert.equal(dm.body.content, '🎉 You won **Steam key** in **Fake Guild**! Congratulations!');
  await waitFor('the saved end', () => JSON.parse(fs.readFileSync(path.join(dir, 'bot-state.json'), 'utf8')).giveaways[0].ended);

  // A save by the panel: one more command, the rest unchanged.
  config.modules.commands.items.push({ trigger: 'rules' });
  writeJSON(dir, 'bot-config.json', config);
  await waitFor('the reload', has('Config reloaded.'));
  await waitFor('the second registration', has('Synced 2 slash command(s).'));
  assert.equal(discord.requests.filter((r) => r.method === 'PATCH' && r.path === '/api/v10/users/@me').length, 1);
  assert.equal(discord.requests.filter((r) => r.method === 'PATCH' && r.path === '/api/v10/applications/@me').length, 1);
  assert.equal(discord.requests.filter((r) => r.method === 'POST' && r.body && r.body.embeds && r.body.embeds[0].title === '🎉 GIVEAWAY: Steam key').length, 1);
  await waitFor('an acknowledged heartbeat', () => discord.acks > 0);
  assert.equal(bot.code, null, bot.stderr);
  assert.doesNotMatch(bot.stderr, /Error|Warning/, bot.stderr);
  // Stopped before its folder goes.
  bot.child.kill('SIGTERM');
  await bot.exited;
});

test('a refused token ends the bot with the login failure lines', async (t) => {
  const discord = await startFakeDiscord({ token: 'the-real-token' });
  t.after(() => discord.close());
  const dir = makeBotFolder(t);
  fs.writeFileSync(path.join(dir, '.env'), 'DISCORD_BOT_TOKEN = wrong-token\n');
  const bot = runBot(t, dir, discord.apiUrl);
  assert.equal(await bot.exited, 1);
  const lines = bot.stderr.split('\n').filter(Boolean);
  assert.match(lines[0], /^\[Kestrova\] Login failed: .+/);
  assert.deepEqual(lines.slice(1), [
    '[Kestrova] Check the bot token in the .env file — and make sure',
    '[Kestrova] SERVER MEMBERS intent is enabled at',
    '[Kestrova] https://discord.com/developers → your app → Bot → Privileged Gateway Intents.',
  ]);
  assert.equal(discord.requests[0].headers.authorization, 'Bot wrong-token');
});

test('without a token the bot stops before it loads the library', async (t) => {
  const dir = makeBotFolder(t);
  fs.rmSync(path.join(dir, 'node_modules'));
  fs.writeFileSync(path.join(dir, '.env'), 'OTHER=1\nDISCORD_BOT_TOKEN=\n');
  const bot = runBot(t, dir, '');
  assert.equal(await bot.exited, 1);
  assert.equal(bot.stderr, '[Kestrova] DISCORD_BOT_TOKEN missing in .env\n');
});
