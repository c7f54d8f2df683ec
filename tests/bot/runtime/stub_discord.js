// A small stand-in for the part of discord.js the runtime touches (client, guilds, channels,
// members, interactions), recording what the bot asks of Discord, with a clock the test moves.
// The library's own builders, constants and modal field reader are used as they are.
import fs from 'node:fs';
import path from 'node:path';
import { discord, runtimeModule, tempDir } from './harness.js';

const { createRuntime } = runtimeModule('runtime');

let lastId = 100000;
export const snowflake = () => String(++lastId);

// Lets every promise chain that is ready to run finish.
export async function settle() {
  for (let i = 0; i < 30; i++) await new Promise((resolve) => setImmediate(resolve));
}

export class FakeClock {
  constructor(start = Date.UTC(2025, 0, 1, 12)) {
    this.t = start;
    this.timers = [];
    this.seq = 0;
    this.now = () => this.t;
    this.api = {
      setTimeout: (fn, ms) => this.add(fn, ms, 0),
      clearTimeout: (id) => this.remove(id),
      setInterval: (fn, ms) => this.add(fn, ms, ms),
      clearInterval: (id) => this.remove(id),
    };
  }

  add(fn, ms, every) {
    const id = ++this.seq;
    this.timers.push({ id, at: this.t + ms, fn, every });
    return id;
  }

  remove(id) {
    this.timers = this.timers.filter((t) => t.id !== id);
  }

  // Moves time forward, running each timer that falls due on the way.
  async advance(ms) {
    const end = this.t + ms;
    for (;;) {
      const due = this.timers.filter((t) => t.at <= end).sort((a, b) => a.at - b.at || a.id - b.id)[0];
      if (!due) break;
      this.t = due.at;
      if (due.every) due.at += due.every;
      else this.remove(due.id);
      due.fn();
      await settle();
    }
    this.t = end;
    await settle();
  }
}

export function fakeUser({ id = snowflake(), username = 'alice', bot: isBot = false } = {}) {
  const user = {
    id,
    username,
    tag: username,
    bot: isBot,
    dms: [],
    refusesDMs: false,
    async send(payload) {
      if (user.refusesDMs) throw new Error('Cannot send messages to this user');
      user.dms.push(payload);
      return { id: snowflake() };
    },
    displayAvatarURL: ({ size } = {}) => `https://cdn.test/avatars/${id}.png?size=${size}`,
  };
  return user;
}

function fakeRoles(initial) {
  const roles = {
    cache: new Set(initial),
    added: [],
    removed: [],
    refuse: new Set(),
    async add(id) {
      if (roles.refuse.has(id)) throw new Error('Missing Permissions');
      roles.cache.add(id);
      roles.added.push(id);
    },
    async remove(id) {
      if (roles.refuse.has(id)) throw new Error('Missing Permissions');
      roles.cache.delete(id);
      roles.removed.push(id);
    },
  };
  return roles;
}

function fakeMessage(payload, channel) {
  const message = {
    id: snowflake(),
    channel,
    payload,
    embeds: (payload.embeds || []).map((e) => ({ ...e })),
    edits: [],
    async edit(p) {
      message.edits.push(p);
      return message;
    },
  };
  return message;
}

export function fakeChannel({ id = snowflake(), type = 0, guild = null, name = 'general', parentId = null } = {}) {
  const byId = new Map();
  const channel = {
    id,
    type,
    name,
    guild,
    parentId,
    sent: [],
    members: new Map(),
    deleted: false,
    sendError: null,
    messages: {
      async fetch(messageId) {
        const m = byId.get(messageId);
        if (!m) throw new Error('Unknown Message');
        return m;
      },
    },
    async send(payload) {
      if (channel.sendError) throw channel.sendError;
      const m = fakeMessage(payload, channel);
      channel.sent.push(payload);
      byId.set(m.id, m);
      return m;
    },
    async delete() {
      channel.deleted = true;
      if (guild) guild.channels.cache.delete(id);
    },
    forget(messageId) {
      byId.delete(messageId);
    },
    message(messageId) {
      return byId.get(messageId);
    },
  };
  return channel;
}

export function fakeGuild({ id = snowflake(), name = 'Test Server', memberCount = 42 } = {}) {
  const guild = {
    id,
    name,
    memberCount,
    roles: { everyone: { id } },
    channels: {
      cache: new Map(),
      created: [],
      createError: null,
      async create(options) {
        if (guild.channels.createError) throw guild.channels.createError;
        guild.channels.created.push(options);
        const ch = fakeChannel({ type: options.type, guild, name: options.name, parentId: options.parent });
        ch.options = options;
        guild.channels.cache.set(ch.id, ch);
        return ch;
      },
    },
    commands: {
      sets: [],
      error: null,
      async set(list) {
        if (guild.commands.error) throw guild.commands.error;
        guild.commands.sets.push(list);
        return list;
      },
    },
    members: {
      cache: new Map(),
      async fetch(userId) {
        const m = guild.members.cache.get(userId);
        if (!m) throw new Error('Unknown Member');
        return m;
      },
    },
  };
  return guild;
}

export function addChannel(guild, options = {}) {
  const ch = fakeChannel({ ...options, guild });
  guild.channels.cache.set(ch.id, ch);
  return ch;
}

export function addMember(guild, user = fakeUser(), roles = []) {
  const member = {
    id: user.id,
    user,
    guild,
    roles: fakeRoles(roles),
    send: (p) => user.send(p),
    movedTo: null,
    voice: {
      async setChannel(ch) {
        member.movedTo = ch;
      },
    },
  };
  guild.members.cache.set(user.id, member);
  return member;
}

export function fakeClient(guilds) {
  const users = new Map();
  const client = {
    user: {
      ...fakeUser({ username: 'KestrovaBot', bot: true }),
      presences: [],
      avatars: [],
      avatarError: null,
      setPresence(p) {
        client.user.presences.push(p);
      },
      async setAvatar(url) {
        if (client.user.avatarError) throw client.user.avatarError;
        client.user.avatars.push(url);
      },
    },
    application: {
      edits: [],
      async edit(data) {
        client.application.edits.push(data);
      },
    },
    guilds: { cache: new Map(guilds.map((g) => [g.id, g])) },
    channels: {
      cache: {
        get(id) {
          for (const g of client.guilds.cache.values()) {
            const ch = g.channels.cache.get(id);
            if (ch) return ch;
          }
          return undefined;
        },
      },
    },
    users: {
      cache: users,
      async fetch(id) {
        const u = users.get(id);
        if (!u) throw new Error('Unknown User');
        return u;
      },
    },
  };
  return client;
}

// An interaction of one kind: "command", "button", "menu" or "modal".
export function fakeInteraction(kind, { member, guild, channel, customId, commandName, values, fields } = {}) {
  const interaction = {
    customId,
    commandName,
    values,
    fields,
    guild,
    member,
    user: member.user,
    channel,
    channelId: channel ? channel.id : null,
    replies: [],
    modals: [],
    deferred: 0,
    isChatInputCommand: () => kind === 'command',
    isButton: () => kind === 'button',
    isStringSelectMenu: () => kind === 'menu',
    isModalSubmit: () => kind === 'modal',
    inGuild: () => Boolean(guild),
    async reply(payload) {
      interaction.replies.push(payload);
    },
    async deferUpdate() {
      interaction.deferred++;
    },
    async showModal(modal) {
      interaction.modals.push(typeof modal.toJSON === 'function' ? modal.toJSON() : modal);
    },
  };
  return interaction;
}

// The answers of a submitted form as the library hands them to the bot.
export function formFields(components, users) {
  const list = components.map((c) => ({ type: 18, id: 0, component: c }));
  const fields = new discord.ModalSubmitFields(list, null);
  if (users) {
    for (const [customId, ids] of Object.entries(users)) {
      const field = fields.fields.get(customId);
      field.users = new discord.Collection(ids.map((id) => [id, fakeUser({ id })]));
    }
  }
  return fields;
}

// A runtime over one guild with a text channel, a ready client and a fake clock; `config` is
// written to bot-config.json first (undefined: no file).
export function world(t, { config, state, lib = discord, random } = {}) {
  const dir = tempDir(t);
  if (config !== undefined) {
    fs.writeFileSync(path.join(dir, 'bot-config.json'), typeof config === 'string' ? config : JSON.stringify(config));
  }
  if (state !== undefined) fs.writeFileSync(path.join(dir, 'bot-state.json'), JSON.stringify(state));
  const clock = new FakeClock();
  const lines = [];
  const guild = fakeGuild();
  const text = addChannel(guild, { name: 'general' });
  const client = fakeClient([guild]);
  const rt = createRuntime({ dir, lib, log: (line) => lines.push(line), now: clock.now, timers: clock.api, random });
  rt.loadConfig(false);
  rt.loadState();
  // As attach() leaves it before the gateway is ready.
  rt.client = client;
  t.after(() => rt.stop());
  const w = {
    dir,
    clock,
    lines,
    guild,
    text,
    client,
    rt,
    // Starts the bot as the ready event does and lets its start-up tasks finish.
    async ready() {
      rt.onReady(client);
      await settle();
    },
    // Saves a new configuration and lets the reload run.
    async save(next) {
      fs.writeFileSync(path.join(dir, 'bot-config.json'), typeof next === 'string' ? next : JSON.stringify(next));
      rt.onConfigFileEvent('bot-config.json');
      await clock.advance(400);
    },
    savedState() {
      return JSON.parse(fs.readFileSync(path.join(dir, 'bot-state.json'), 'utf8'));
    },
    member(username = 'alice', roles = []) {
      const m = addMember(guild, fakeUser({ username }), roles);
      client.users.cache.set(m.user.id, m.user);
      return m;
    },
  };
  return w;
}
