// A stand-in for Discord on 127.0.0.1, enough for discord.js to log in and for the bot runtime
// to work: the REST routes under /api/v10 that the runtime calls, and a gateway WebSocket that
// /gateway/bot hands out (hello, identify, ready, one guild, heartbeats acknowledged). Every
// REST request and every gateway frame from the bot is recorded for the test to look at.
import http from 'node:http';
import { WebSocketServer } from 'ws';

let lastId = 900000000000000000n;
export const snowflake = () => String(++lastId);

// The smallest PNG there is (one transparent pixel), served as the avatar image.
const PNG = Buffer.from(
  'iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNkYPhfDwAChwGA60e6kgAAAABJRU5ErkJggg==',
  'base64',
);

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

export async function startFakeDiscord({ token, heartbeatMs = 300 }) {
  const application = { id: snowflake(), name: 'Kestrova Test', description: '', flags: 0, bot_public: true };
  const botUser = { id: application.id, username: 'KestrovaTest', discriminator: '0', global_name: null, avatar: null, bot: true };
  const guildId = snowflake();
  const channelId = snowflake();
  const joinedAt = new Date().toISOString();
  const users = new Map([[botUser.id, botUser]]);
  const messages = new Map();
  const requests = [];
  const frames = [];
  let acks = 0;
  let socket = null;
  let seq = 0;
  let gatewayUrl = '';

  const guild = {
    id: guildId,
    name: 'Fake Guild',
    icon: null,
    owner_id: snowflake(),
    afk_channel_id: null,
    afk_timeout: 300,
    verification_level: 0,
    default_message_notifications: 0,
    explicit_content_filter: 0,
    roles: [{ id: guildId, name: '@everyone', color: 0, hoist: false, position: 0, permissions: '0', managed: false, mentionable: false, flags: 0 }],
    emojis: [],
    stickers: [],
    features: [],
    mfa_level: 0,
    system_channel_id: null,
    system_channel_flags: 0,
    rules_channel_id: null,
    public_updates_channel_id: null,
    vanity_url_code: null,
    description: null,
    banner: null,
    premium_tier: 0,
    preferred_locale: 'en-US',
    nsfw_level: 0,
    premium_progress_bar_enabled: false,
    joined_at: joinedAt,
    large: false,
    unavailable: false,
    member_count: 1,
    voice_states: [],
    members: [{ user: botUser, roles: [], joined_at: joinedAt, deaf: false, mute: false, flags: 0 }],
    channels: [{ id: channelId, type: 0, name: 'general', position: 0, permission_overwrites: [], parent_id: null, nsfw: false, topic: null, rate_limit_per_user: 0 }],
    threads: [],
    presences: [],
    stage_instances: [],
    guild_scheduled_events: [],
    soundboard_sounds: [],
  };

  function send(res, status, body) {
    if (body === undefined) {
      res.writeHead(status);
      res.end();
      return;
    }
    const text = JSON.stringify(body);
    res.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
    res.end(text);
  }

  function message(channel, body) {
    const m = {
      id: snowflake(),
      channel_id: channel,
      author: botUser,
      content: body.content || '',
      embeds: body.embeds || [],
      components: body.components || [],
      attachments: [],
      mentions: [],
      mention_roles: [],
      mention_everyone: false,
      pinned: false,
      tts: false,
      type: 0,
      timestamp: new Date().toISOString(),
      edited_timestamp: null,
      flags: 0,
    };
    if (channel === channelId) m.guild_id = guildId;
    messages.set(m.id, m);
    return m;
  }

  const routes = [
    ['GET', /^\/api\/v10\/gateway\/bot$/, () => [200, { url: gatewayUrl, shards: 1, session_start_limit: { total: 1000, remaining: 999, reset_after: 0, max_concurrency: 1 } }]],
    [
      'PUT',
      /^\/api\/v10\/applications\/(\d+)\/guilds\/(\d+)\/commands$/,
      (m, body) => [
        200,
        body.map((c) => ({ id: snowflake(), application_id: m[1], guild_id: m[2], version: snowflake(), default_member_permissions: null, nsfw: false, options: [], ...c })),
      ],
    ],
    ['POST', /^\/api\/v10\/interactions\/(\d+)\/([^/]+)\/callback$/, () => [204]],
    ['POST', /^\/api\/v10\/channels\/(\d+)\/messages$/, (m, body) => [200, message(m[1], body)]],
    ['GET', /^\/api\/v10\/channels\/(\d+)\/messages\/(\d+)$/, (m) => (messages.has(m[2]) ? [200, messages.get(m[2])] : [404, { message: 'Unknown Message', code: 10008 }])],
    [
      'PATCH',
      /^\/api\/v10\/channels\/(\d+)\/messages\/(\d+)$/,
      (m, body) => {
        const old = messages.get(m[2]);
        if (!old) return [404, { message: 'Unknown Message', code: 10008 }];
        Object.assign(old, body, { edited_timestamp: new Date().toISOString() });
        return [200, old];
      },
    ],
    [
      'PATCH',
      /^\/api\/v10\/users\/@me$/,
      (m, body) => {
        if (body.avatar) botUser.avatar = 'a1b2c3';
        return [200, botUser];
      },
    ],
    ['PATCH', /^\/api\/v10\/applications\/@me$/, (m, body) => [200, Object.assign(application, body)]],
    ['POST', /^\/api\/v10\/users\/@me\/channels$/, (m, body) => [200, { id: snowflake(), type: 1, recipients: [users.get(body.recipient_id)] }]],
    ['GET', /^\/api\/v10\/users\/(\d+)$/, (m) => (users.has(m[1]) ? [200, users.get(m[1])] : [404, { message: 'Unknown User', code: 10013 }])],
  ];

  const server = http.createServer(async (req, res) => {
    const body = await readBody(req);
    const url = new URL(req.url, 'http://127.0.0.1');
    let parsed = null;
    try {
      parsed = body ? JSON.parse(body) : null;
    } catch {
      parsed = body;
    }
    const record = { method: req.method, path: url.pathname, query: url.search, headers: req.headers, body: parsed };
    requests.push(record);
    if (url.pathname === '/logo.png') {
      res.writeHead(200, { 'Content-Type': 'image/png', 'Content-Length': PNG.length });
      res.end(PNG);
      return;
    }
    // Interaction callbacks carry the interaction's token in the path, not the bot's.
    const open = url.pathname.startsWith('/api/v10/interactions/');
    if (!open && req.headers.authorization !== 'Bot ' + token) {
      send(res, 401, { message: '401: Unauthorized', code: 0 });
      return;
    }
    for (const [method, pattern, handle] of routes) {
      const m = pattern.exec(url.pathname);
      if (m && method === req.method) {
        const [status, reply] = handle(m, parsed);
        send(res, status, reply);
        return;
      }
    }
    send(res, 404, { message: '404: Not Found', code: 0 });
  });

  const wss = new WebSocketServer({ noServer: true });
  server.on('upgrade', (req, sock, head) => {
    if (!req.url.startsWith('/gateway')) {
      sock.destroy();
      return;
    }
    wss.handleUpgrade(req, sock, head, (ws) => wss.emit('connection', ws, req));
  });

  function dispatch(t, d) {
    socket.send(JSON.stringify({ op: 0, t, s: ++seq, d }));
  }

  wss.on('connection', (ws) => {
    socket = ws;
    ws.send(JSON.stringify({ op: 10, d: { heartbeat_interval: heartbeatMs } }));
    ws.on('message', (data) => {
      const frame = JSON.parse(data.toString());
      frames.push(frame);
      if (frame.op === 1) {
        acks++;
        ws.send(JSON.stringify({ op: 11 }));
      } else if (frame.op === 2) {
        if (frame.d.token !== token) {
          ws.close(4004, 'Authentication failed.');
          return;
        }
        dispatch('READY', {
          v: 10,
          user: botUser,
          guilds: [{ id: guildId, unavailable: true }],
          session_id: 'fake-session',
          resume_gateway_url: gatewayUrl,
          application: { id: application.id, flags: 0 },
          shard: [0, 1],
        });
        dispatch('GUILD_CREATE', guild);
      }
    });
  });

  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const base = `http://127.0.0.1:${server.address().port}`;
  gatewayUrl = base.replace('http', 'ws') + '/gateway';

  // A member of the guild who can use commands and buttons.
  function addUser(username) {
    const user = { id: snowflake(), username, discriminator: '0', global_name: null, avatar: null };
    users.set(user.id, user);
    return user;
  }

  function interaction(type, data, user, extra = {}) {
    const id = snowflake();
    const itoken = 'itoken-' + id;
    dispatch('INTERACTION_CREATE', {
      id,
      application_id: application.id,
      type,
      data,
      guild_id: guildId,
      channel_id: channelId,
      channel: { id: channelId, type: 0, guild_id: guildId, name: 'general' },
      member: { user, roles: [], permissions: '2147483647', joined_at: joinedAt, deaf: false, mute: false, flags: 0 },
      token: itoken,
      version: 1,
      app_permissions: '2147483647',
      locale: 'en-US',
      guild_locale: 'en-US',
      entitlements: [],
      authorizing_integration_owners: { 0: guildId },
      context: 0,
      attachment_size_limit: 8388608,
      ...extra,
    });
    return `/api/v10/interactions/${id}/${itoken}/callback`;
  }

  return {
    base,
    apiUrl: base + '/api/v10',
    guildId,
    channelId,
    application,
    botUser,
    requests,
    frames,
    messages,
    get acks() {
      return acks;
    },
    addUser,
    // A slash command use; gives the path its answer goes to.
    command(name, user) {
      return interaction(2, { id: snowflake(), name, type: 1 }, user);
    },
    // A button press on a message the bot sent.
    button(customId, messageId, user) {
      return interaction(3, { custom_id: customId, component_type: 2 }, user, { message: messages.get(messageId) });
    },
    close() {
      for (const client of wss.clients) client.terminate();
      wss.close();
      server.closeAllConnections();
      return new Promise((resolve) => server.close(resolve));
    },
  };
}
